"""Measurements on rendered audio: the alias-to-signal ratio of a periodic tone, and the magnitude response of a
system from its impulse response."""
import numpy as np
from scipy.signal.windows import blackmanharris, kaiser

# A Kaiser window of beta 26: its sidelobes lie some 200 dB down, far below any figure quoted (a Blackman-Harris
# window's floor, about -92 dB, met the true figures at 5 and 10 kHz). Its main lobe is wider: about 9 bins on
# each side, so the harmonic bands are 12 bins wide.
KAISER_BETA = 26.0
KAISER_BINS = 12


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


def off_grid(period, closest=0.03, denominators=16):
    """Whether q x period lies at least `closest` from a whole number for every q up to `denominators` (the period
    at least closest / q from any p / q). The q-th fold of a table's images lands q x period (mod 1) of a harmonic
    spacing from a harmonic: near a ratio of small numbers the folds that carry the alias land on harmonics and a
    measurement that tells them apart by frequency reads nothing (a period of 39.077 samples, near 508/13, read
    -82.7 dB where its neighbours read -70)."""
    return all(abs(period * q - round(period * q)) >= closest for q in range(1, denominators + 1))


def off_grid_pitch(f0, rate, points=1 << 17):
    """The nearest pitch at or above f0, in steps of 0.01 Hz (so that the pitch printed is the pitch measured),
    whose period is off the grid (off_grid) and whose first two folds also land clear of the harmonics' bands of a
    measurement over `points` points (by 1.5 times their half width; at 50 Hz a period of 881.965 samples passes
    off_grid but puts the first fold 1.8 Hz from a harmonic, inside its 4 Hz band, and read -65 dB for -49)."""
    clearance = 1.5 * KAISER_BINS * rate / points
    start = round(float(f0), 2)
    for step in range(0, 100000):
        f = round(start + 0.01 * step, 2)
        period = rate / f
        if off_grid(period) and all(abs(q * period - round(q * period)) * f >= clearance for q in (1, 2)):
            return f
    raise ValueError(f"no off-grid pitch near {f0} Hz")


def scan_pitches(rate, low=40.0, high=400.0, count=240):
    """A fine scan of off-grid pitches from low to high, geometrically spaced: where a table's images are largest
    (low pitches, many harmonics) the worst case is found rather than sampled."""
    return [off_grid_pitch(f, rate) for f in np.geomspace(low, high, count)]


def harmonic_level_db(signal, rate, f0, k):
    """The level of harmonic k of f0 against k times the fundamental's, in dB, from the Kaiser-windowed signal's
    projection on each: a saw's harmonics fall as 1/k, so 0 dB is a harmonic at its full amplitude."""
    x = np.asarray(signal, dtype=np.float64)
    w = kaiser(x.size, KAISER_BETA)
    n = np.arange(x.size)
    level = lambda h: np.abs(np.sum(x * w * np.exp(-2j * np.pi * h * f0 * n / rate)))
    return 20.0 * np.log10(k * level(k) / level(1))


def a_weighting(freqs):
    """The A-weighting curve (IEC 61672) as a power gain at each frequency in Hz, 1 at 1 kHz."""
    f2 = np.asarray(freqs, dtype=np.float64) ** 2
    ra = (12194.0 ** 2 * f2 ** 2) / ((f2 + 20.6 ** 2) * np.sqrt((f2 + 107.7 ** 2) * (f2 + 737.9 ** 2)) * (f2 + 12194.0 ** 2))
    return (ra / 0.7943282347242815) ** 2  # R_A(1 kHz) = 10^(-2/20)


def alias_to_signal_db(signal, rate, f0, width_bins=KAISER_BINS, window="kaiser", weighting=None):
    """Power outside the harmonics of f0 over power on them, in dB, from a Kaiser (beta 26) windowed spectrum
    (or Blackman-Harris, for comparison with older figures); with weighting="A" both powers A-weighted, as the ear
    hears them."""
    x = np.asarray(signal, dtype=np.float64)
    x = x - np.mean(x)
    window = kaiser(x.size, KAISER_BETA) if window == "kaiser" else blackmanharris(x.size)
    power = np.abs(np.fft.rfft(x * window)) ** 2
    if weighting == "A":
        power = power * a_weighting(np.fft.rfftfreq(x.size, 1.0 / rate))
    mask = harmonic_mask(x.size, rate, f0, width_bins)
    dc = np.fft.rfftfreq(x.size, 1.0 / rate) <= width_bins * rate / x.size
    harmonic = power[mask].sum()
    alias = power[~mask & ~dc].sum()
    if harmonic <= 0.0:
        return float("inf")
    return 10.0 * np.log10(max(alias, 1e-300) / harmonic)


def last_harmonic(f0, limit_hz, harmonics=256):
    """The highest harmonic of f0 the harmonic limit lets through: the limit over the pitch, at least the
    fundamental, at most the harmonics asked for; in Hz."""
    count = max(1, min(harmonics, int(limit_hz // f0)))
    return count * f0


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
