"""Measurements on rendered audio: the alias-to-signal ratio of a periodic tone, and the magnitude response of a
system from its impulse response."""
import numpy as np
from scipy.signal.windows import blackmanharris


def harmonic_mask(n, rate, f0, width_bins=6):
    """Bins of an n-point real FFT that lie within width_bins of a multiple of f0 (DC excluded)."""
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    bin_width = rate / n
    mask = np.zeros(freqs.size, dtype=bool)
    k = 1
    while k * f0 < rate / 2:
        mask |= np.abs(freqs - k * f0) <= width_bins * bin_width
        k += 1
    return mask


def alias_to_signal_db(signal, rate, f0, width_bins=6):
    """Power outside the harmonics of f0 over power on them, in dB, from a Blackman-Harris windowed spectrum."""
    x = np.asarray(signal, dtype=np.float64)
    x = x - np.mean(x)
    window = blackmanharris(x.size)
    power = np.abs(np.fft.rfft(x * window)) ** 2
    mask = harmonic_mask(x.size, rate, f0, width_bins)
    dc = np.fft.rfftfreq(x.size, 1.0 / rate) <= width_bins * rate / x.size
    harmonic = power[mask].sum()
    alias = power[~mask & ~dc].sum()
    if harmonic <= 0.0:
        return float("inf")
    return 10.0 * np.log10(max(alias, 1e-300) / harmonic)


def magnitude_response(impulse, rate, n_fft=None):
    """(frequencies in Hz, |H| and phase) of a system from its impulse response."""
    h = np.asarray(impulse, dtype=np.float64)
    n = n_fft or h.size
    spectrum = np.fft.rfft(h, n)
    return np.fft.rfftfreq(n, 1.0 / rate), np.abs(spectrum), np.angle(spectrum)


def naive_saw(f0, rate, length):
    """A saw computed without band-limiting: every harmonic above Nyquist folds back."""
    phase = np.mod(np.arange(length) * f0 / rate, 1.0)
    return 2.0 * phase - 1.0


def svf_stage_response(choice, f, d, omega):
    """The state-variable stage's closed form on the unit circle: with D = (1 - z^-1)^2 + f d z^-1 (1 - z^-1)
    + f^2 z^-1, B = f (1 - z^-1) / D, L = f^2 z^-1 / D, H = (1 - z^-1)^2 / D."""
    zi = np.exp(-1j * omega)
    denominator = (1 - zi) ** 2 + f * d * zi * (1 - zi) + f * f * zi
    band = f * (1 - zi) / denominator
    low = f * f * zi / denominator
    high = (1 - zi) ** 2 / denominator
    return {"Lpf": low, "Hpf": high, "Bpf": band, "Notch": low + high, "Peak A": 1 + band, "Peak B": low - high}[choice]
