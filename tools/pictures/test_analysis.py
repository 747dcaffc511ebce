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
        self.assertLess(analysis.alias_to_signal_db(tone, rate, f0), -150)  # the Kaiser window's floor is far below
        self.assertLess(analysis.alias_to_signal_db(tone, rate, f0, 6, "blackmanharris"), -85)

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


    def test_a_pitch_dividing_the_rate_is_moved_off_the_grid(self):
        # 100 Hz at 44.1 kHz (441 samples a period): a naive saw's aliases all land on harmonics and the measurement
        # reads almost nothing; at the off-grid pitch the same saw reads its true, large alias figure.
        rate, n = 44100, 1 << 17
        on_grid = analysis.alias_to_signal_db(analysis.naive_saw(100.0, rate, n), rate, 100.0)
        f = analysis.off_grid_pitch(100.0, rate)
        self.assertTrue(analysis.off_grid(rate / f))
        self.assertLess(abs(f - 100.0), 0.5)
        off_grid = analysis.alias_to_signal_db(analysis.naive_saw(f, rate, n), rate, f)
        self.assertLess(on_grid, -80)
        self.assertGreater(off_grid, -60)

    def test_periods_near_a_ratio_of_small_numbers_are_on_the_grid(self):
        # 1128.5 Hz at 44.1 kHz: 39.077 samples, near 508/13, where the figure once dipped 12 dB below its neighbours.
        self.assertFalse(analysis.off_grid(44100 / 1128.5))
        self.assertFalse(analysis.off_grid(4410 / 11))  # 110 Hz
        self.assertFalse(analysis.off_grid(441.0))
        self.assertTrue(analysis.off_grid(44100 / 110.5))
        pitches = analysis.scan_pitches(44100)
        self.assertEqual(len(pitches), 240)
        self.assertTrue(all(analysis.off_grid(44100 / f) for f in pitches))

    def test_an_alias_near_the_old_windows_floor(self):
        # An alias 95 dB down: under the Blackman-Harris window's floor, clear with the Kaiser window.
        rate, f0, n = 44100, 441.7, 1 << 17
        t = np.arange(n) / rate
        tone = np.sin(2 * np.pi * f0 * t) + 10 ** (-95 / 20) * np.sin(2 * np.pi * 5362.3 * t)
        self.assertAlmostEqual(analysis.alias_to_signal_db(tone, rate, f0), -95.0, delta=1.0)

    def test_the_last_harmonic_follows_the_limit(self):
        self.assertEqual(analysis.last_harmonic(440.0, 20000.0), 45 * 440.0)
        self.assertEqual(analysis.last_harmonic(440.0, 20000.0, harmonics=1), 440.0)
        self.assertEqual(analysis.last_harmonic(30000.0, 20000.0), 30000.0)  # the fundamental always sounds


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
