"""The measurement functions on signals whose answer is known."""
import unittest

import numpy as np
from scipy import signal as sp

import analysis


class AliasToSignal(unittest.TestCase):
    def test_pure_harmonics_have_no_alias(self):
        rate, f0, n = 44100, 441.0, 1 << 14
        t = np.arange(n) / rate
        tone = sum(np.sin(2 * np.pi * k * f0 * t) / k for k in range(1, 20))
        self.assertLess(analysis.alias_to_signal_db(tone, rate, f0), -85)  # the window's leakage floor

    def test_a_known_alias_ratio(self):
        rate, f0, n = 44100, 441.0, 1 << 14
        t = np.arange(n) / rate
        alias_amplitude = 0.01  # -40 dB against the unit fundamental
        tone = np.sin(2 * np.pi * f0 * t) + alias_amplitude * np.sin(2 * np.pi * 1234.5 * t)
        self.assertAlmostEqual(analysis.alias_to_signal_db(tone, rate, f0), -40.0, delta=0.5)

    def test_a_naive_saw_aliases_more_at_higher_pitch(self):
        rate, n = 44100, 1 << 14
        low = analysis.alias_to_signal_db(analysis.naive_saw(100.0, rate, n), rate, 100.0)
        high = analysis.alias_to_signal_db(analysis.naive_saw(5000.0, rate, n), rate, 5000.0)
        self.assertGreater(high, low + 10)


class MagnitudeResponse(unittest.TestCase):
    def test_a_known_filter(self):
        rate = 48000
        b, a = sp.butter(2, 1000, fs=rate)
        impulse = np.zeros(8192)
        impulse[0] = 1.0
        h = sp.lfilter(b, a, impulse)
        freqs, magnitude, _ = analysis.magnitude_response(h, rate)
        _, expected = sp.freqz(b, a, worN=freqs, fs=rate)
        self.assertLess(np.max(np.abs(magnitude - np.abs(expected))), 1e-6)
        cutoff = np.argmin(np.abs(freqs - 1000))
        self.assertAlmostEqual(magnitude[cutoff], 1 / np.sqrt(2), delta=0.01)

    def test_the_closed_form_of_the_stage_matches_its_difference_equations(self):
        f, d, n = 0.3, 0.5, 8192
        band = low = 0.0
        out = np.zeros(n)
        for i in range(n):
            x = 1.0 if i == 0 else 0.0
            low += f * band
            high = x - low - d * band
            band += f * high
            out[i] = low
        freqs, magnitude, _ = analysis.magnitude_response(out, 2 * np.pi)
        omega = freqs[1:200]
        expected = np.abs(analysis.svf_stage_response("Lpf", f, d, omega))
        self.assertLess(np.max(np.abs(magnitude[1:200] - expected)), 1e-6)


if __name__ == "__main__":
    unittest.main()
