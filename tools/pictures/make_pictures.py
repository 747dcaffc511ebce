#!/usr/bin/env python3
"""make pictures: renders patches with vxhost, measures the WAV files and draws the figures of the README.

    make_pictures.py VXHOST OUTPUT_FOLDER [MEASUREMENTS_MD]

Every figure comes from a render of the built modules; nothing is drawn from the modules' own code."""
import concurrent.futures
import json
import multiprocessing
import os
import subprocess
import sys
import tempfile
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy import signal as sp  # noqa: E402
from scipy.io import wavfile  # noqa: E402

import analysis  # noqa: E402

# libsndfile writes a PEAK chunk that scipy does not read; it skips it, rightly.
warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)
FIGURES = ["osc_waveforms.png", "osc_limit_sweep.png", "osc_aliasing.png", "svf_responses.png", "svf_balancing.png",
           "pan_mix_laws.png", "demo.png"]

RATE = 44100
WAVEFORMS = ["Sine", "Saw", "Ramp", "Soft Ramp", "Peak Ramp", "Square", "Triangle", "Peak", "Octava", "Cluster1",
             "Cluster2"]
RESPONSES = ["Lpf", "Hpf", "Bpf", "Notch", "Peak A", "Peak B"]
LAWS = ["Balanced", "Analogue", "Peak1", "Peak2", "Peak3"]


class Renderer:
    def __init__(self, vxhost, folder):
        self.vxhost = vxhost
        self.folder = folder

    def render(self, name, patch):
        path = os.path.join(self.folder, name + ".json")
        out = os.path.join(self.folder, name + ".wav")
        with open(path, "w") as f:
            json.dump(patch, f)
        subprocess.run([self.vxhost, "render", path, "-o", out], check=True, stdout=subprocess.DEVNULL)
        rate, data = wavfile.read(out)
        return data.reshape(data.shape[0], -1).astype(np.float64)


def osc(id_, pins, plugin="audio_osc_a"):
    return {"id": id_, "plugin": plugin, "pins": dict({"Active": "ON"}, **pins)}


def save(fig, folder, name):
    fig.tight_layout()
    fig.savefig(os.path.join(folder, name), dpi=90)
    plt.close(fig)


def last_present_harmonic(name, f0, limit):
    """The highest harmonic the limit lets through that the waveform has at all (Octava holds only the powers of
    two, the Sine only the fundamental)."""
    count = int(round(analysis.last_harmonic(f0, limit) / f0))
    if name == "Sine":
        count = 1
    elif name == "Octava":
        count = 1 << (count.bit_length() - 1)
    elif name in ("Square", "Triangle", "Peak"):
        count -= 1 - count % 2
    elif name == "Cluster1":
        while (count - 1) % 4 not in (0, 1):
            count -= 1
    elif name == "Cluster2":
        while (count - 1) % 4 not in (0, 3):
            count -= 1
    return count * f0


def waveforms(r, folder, notes):
    length = 1 << 15
    data = r.render("waveforms", {"length": length, "modules": [osc(f"w{i}", {"Waveform A": w})
                                                                 for i, w in enumerate(WAVEFORMS)],
                                  "outputs": [f"w{i}:Wave.Out" for i in range(len(WAVEFORMS))]})
    fig, axes = plt.subplots(len(WAVEFORMS), 2, figsize=(11, 2.0 * len(WAVEFORMS)))
    cycle = int(round(RATE / 440.0))
    window = sp.windows.blackmanharris(length)
    freqs = np.fft.rfftfreq(length, 1.0 / RATE)
    for i, name in enumerate(WAVEFORMS):
        x = data[:, i]
        axes[i, 0].plot(np.arange(cycle) / RATE * 1000, x[:cycle])
        axes[i, 0].set_ylabel(name)
        spectrum = 20 * np.log10(np.abs(np.fft.rfft(x * window)) / (window.sum() / 2) + 1e-12)
        axes[i, 1].plot(freqs / 1000, spectrum, linewidth=0.6)
        axes[i, 1].set_ylim(-120, 0)
        axes[i, 1].set_xlim(0, RATE / 2000)
        # The marker: the highest harmonic the 20 kHz limit lets through (from the limit, not from the spectrum,
        # whose skirt and images would move it); the spectrum beside it shows where the energy really stops.
        last = last_present_harmonic(name, 440.0, 20000.0)
        axes[i, 1].axvline(last / 1000, color="red", linewidth=0.5)
        if i < len(WAVEFORMS) - 1:
            axes[i, 0].set_xticklabels([])
            axes[i, 1].set_xticklabels([])
        notes.append(f"- {name} at 440 Hz: the limit lets harmonics through up to {last:.0f} Hz")
    axes[-1, 0].set_xlabel("ms (one cycle)")
    axes[-1, 1].set_xlabel("kHz (the red line: the last harmonic the 20 kHz limit lets through)")
    axes[0, 0].set_title("one cycle at 440 Hz")
    axes[0, 1].set_title("magnitude spectrum (dB), Limit Freq ON at 20 kHz")
    save(fig, folder, "osc_waveforms.png")


def limit_sweep(r, folder):
    seconds = 6
    data = r.render("sweep", {"seconds": seconds, "modules": [osc("saw", {"Waveform A": "Saw",
                                                                          "Pitch": {"ramp": [2.0, 9.5]}})],
                              "outputs": ["saw:Wave.Out"]})
    f, t, s = sp.spectrogram(data[:, 0], RATE, nperseg=2048, noverlap=1536)
    fig, ax = plt.subplots(figsize=(10, 4))
    mesh = ax.pcolormesh(t, f / 1000, 10 * np.log10(s + 1e-14), shading="auto", vmin=-120, vmax=-20)
    fig.colorbar(mesh, ax=ax, label="power spectral density (dB re full scale²/Hz)")
    ax.set_xlabel("s (pitch rising from 2 V, 55 Hz, to 9.5 V, 10 kHz)")
    ax.set_ylabel("kHz")
    ax.set_title("Saw, Limit Freq ON at 20 kHz: the partials stop below the limit as the pitch rises")
    save(fig, folder, "osc_limit_sweep.png")


def aliasing(r, folder, notes):
    # Pitches whose period is not a whole number of samples: at one that divides the rate every alias would fall on
    # a harmonic and read as nothing. Each build of the oscillator (exact "", HQ "h") renders the same saws and syncs.
    pitches = np.array([analysis.off_grid_pitch(f, RATE) for f in np.geomspace(50, 10000, 18)])
    length = 1 << 17
    skip = 2048
    builds = {"": "audio_osc_a", "h": "audio_osc_a_hq"}
    modules, outputs, connections = [], [], []
    for i, f0 in enumerate(pitches):
        for b, plugin in builds.items():
            for limit in ("ON", "OFF"):
                modules.append(osc(f"{b}s{i}{limit}", {"Waveform A": "Saw", "Pitch Mode": "Hz", "Pitch": float(f0),
                                                       "Limit Freq?": limit}, plugin))
                outputs.append(f"{b}s{i}{limit}:Wave.Out")
            modules.append(osc(f"{b}m{i}", {"Pitch Mode": "Hz", "Pitch": float(f0)}, plugin))
            for accuracy in ("Low", "High"):
                modules.append(osc(f"{b}y{i}{accuracy}", {"Waveform A": "Saw", "Pitch Mode": "Hz",
                                                          "Pitch": float(2.37 * f0), "Sync Accuracy": accuracy}, plugin))
                outputs.append(f"{b}y{i}{accuracy}:Wave.Out")
                connections.append({"from": f"{b}m{i}:Wave.Out", "to": f"{b}y{i}{accuracy}:Sync"})
    data = r.render("aliasing", {"length": length + skip, "modules": modules, "connections": connections,
                                 "outputs": outputs})
    names = ("Limit ON", "Limit OFF", "naive saw", "sync Low", "sync High", "HQ Limit ON", "HQ sync High",
             "sync High (A)", "HQ sync High (A)")
    curves = {name: [] for name in names}
    for i, f0 in enumerate(pitches):
        columns = data[skip:, 8 * i:8 * i + 8]  # exact: ON, OFF, Low, High; HQ: the same
        measure = lambda k, weighting=None: analysis.alias_to_signal_db(columns[:, k], RATE, f0, weighting=weighting)
        curves["Limit ON"].append(measure(0))
        curves["Limit OFF"].append(measure(1))
        curves["naive saw"].append(analysis.alias_to_signal_db(analysis.naive_saw(f0, RATE, length), RATE, f0))
        curves["sync Low"].append(measure(2))
        curves["sync High"].append(measure(3))
        curves["HQ Limit ON"].append(measure(4))
        curves["HQ sync High"].append(measure(7))
        curves["sync High (A)"].append(measure(3, "A"))
        curves["HQ sync High (A)"].append(measure(7, "A"))
    scan_notes = []
    saw = worst_cases(r, scan_notes)
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 4.5), sharey=True)
    # The scans as points: where a fold of order above 16 lands near a harmonic (the HQ build's images fold some 18
    # times at 50 Hz) a pitch reads low; the worst cases are the upper edge.
    for name, b in (("Limit ON", "exact"), ("HQ Limit ON", "hq")):
        left.semilogx(*saw[b], ".", markersize=2, label=name + " (scan)")
    for name in ("Limit OFF", "naive saw"):
        left.semilogx(pitches, curves[name], marker="o", markersize=3, label=name)
    for name in ("sync Low", "sync High", "HQ sync High", "sync High (A)", "HQ sync High (A)"):
        right.semilogx(pitches, curves[name], marker="o", markersize=3, label=name,
                       linestyle="--" if name.endswith("(A)") else "-")
    left.set_title("Saw: alias-to-signal ratio (exact and HQ builds)")
    right.set_title("hard sync (slave saw at 2.37 x the master); (A): A-weighted")
    for ax in (left, right):
        ax.set_xlabel("pitch (Hz)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend()
    left.set_ylabel("dB")
    save(fig, folder, "osc_aliasing.png")
    notes.append("\nMeasured at pitches whose period is off the grid (see the scan below), 2^17 points under a Kaiser window "
                 "(beta 26, floor about -200 dB), power outside 12 bins of each harmonic over power on them; (A): both "
                 "powers A-weighted. HQ: the audio_osc_a_hq build.\n")
    notes.append("| pitch (Hz) | " + " | ".join(names) + " |\n|" + "---|" * (len(names) + 1))
    for i, f0 in enumerate(pitches):
        if i % 3 == 0 or i == len(pitches) - 1:
            notes.append(f"| {f0:.2f} | " + " | ".join(f"{curves[n][i]:.1f}" for n in names) + " |")
    band = [i for i, f0 in enumerate(pitches) if 100 <= f0 <= 5000]
    gain = min(curves["sync High (A)"][i] - curves["HQ sync High (A)"][i] for i in band)
    notes.append(f"\nHard sync High, A-weighted, 100 Hz to 5 kHz: the HQ build is at least {gain:.1f} dB cleaner than "
                 "the exact one.")
    sync_by_block_size(r, notes)
    notes.extend(scan_notes)
    limits_plainly(r, notes)


def sync_by_block_size(r, notes):
    # The HQ build corrects a restart on the samples either side of it, but a call cannot reach back into the call
    # before: a restart on a call's first samples keeps part of its step. The smaller the blocks, the more often.
    pitches = [analysis.off_grid_pitch(f, RATE) for f in np.geomspace(100, 5000, 30)]
    length, skip = 1 << 17, 2048
    rows = []
    for block in (1024, 64, 16, 1):
        gains = []
        for plugin in ("audio_osc_a", "audio_osc_a_hq"):
            modules, outputs, connections = [], [], []
            for i, f0 in enumerate(pitches):
                modules.append(osc(f"m{i}", {"Pitch Mode": "Hz", "Pitch": float(f0)}, plugin))
                modules.append(osc(f"y{i}", {"Waveform A": "Saw", "Pitch Mode": "Hz", "Pitch": float(2.37 * f0),
                                             "Sync Accuracy": "High"}, plugin))
                connections.append({"from": f"m{i}:Wave.Out", "to": f"y{i}:Sync"})
                outputs.append(f"y{i}:Wave.Out")
            data = r.render(f"sync_block_{block}", {"length": length + skip, "block_size": block, "modules": modules,
                                                    "connections": connections, "outputs": outputs})
            gains.append([analysis.alias_to_signal_db(data[skip:, i], RATE, f0, weighting="A")
                          for i, f0 in enumerate(pitches)])
        difference = np.array(gains[0]) - np.array(gains[1])
        rows.append(f"| {block} | {difference.min():.1f} | {np.median(difference):.1f} | {difference.max():.1f} |")
    notes.append("\nThe same hard sync at 30 pitches from 100 Hz to 5 kHz, by block size: how much cleaner, A-weighted, the "
                 "HQ build is (a restart at a call's first samples keeps part of its step):\n")
    notes.append("| block size | least (dB) | median (dB) | most (dB) |\n|---|---|---|---|")
    notes.extend(rows)


SCAN_LENGTH, SCAN_SKIP = 1 << 17, 1024


def scan_pitches(rate):
    """The pitches of the worst-case scan: 240 from 40 to 400 Hz, where the tables' images are largest, and 40 more
    up to 10 kHz, each moved off the grid (analysis.off_grid)."""
    return analysis.scan_pitches(rate) + analysis.scan_pitches(rate, 400.0, 10000.0, 41)[1:]


def scan(r, plugin, waveform, rate, pitches, chunk=70):
    """The alias-to-signal ratio of one waveform at each pitch, Limit Freq ON, rendered in chunks of pitches."""
    ratios = []
    for first in range(0, len(pitches), chunk):
        part = pitches[first:first + chunk]
        modules = [osc(f"p{i}", {"Waveform A": waveform, "Pitch Mode": "Hz", "Pitch": float(f0)}, plugin)
                   for i, f0 in enumerate(part)]
        # Scans run side by side in one folder: each render has names of its own, and its files go once read.
        name = f"scan_{plugin}_{waveform.replace(' ', '_')}_{rate}_{first}"
        data = r.render(name, {"sample_rate": rate, "length": SCAN_LENGTH + SCAN_SKIP, "modules": modules,
                               "outputs": [m["id"] + ":Wave.Out" for m in modules]})
        for suffix in (".json", ".wav"):
            os.remove(os.path.join(r.folder, name + suffix))
        ratios += [analysis.alias_to_signal_db(data[SCAN_SKIP:, i], rate, f0) for i, f0 in enumerate(part)]
    return ratios


def scan_job(job):
    vxhost, folder, plugin, waveform, rate, pitches = job
    return scan(Renderer(vxhost, folder), plugin, waveform, rate, pitches)


def worst_cases(r, notes):
    """Each build's worst alias-to-signal ratio over the ten harmonic waveforms and a fine scan of pitches, Limit
    Freq ON, at 44.1 and 48 kHz; answers the Saw's scans at 44.1 kHz for the figure."""
    notes.append("\nWorst alias-to-signal ratio, Limit Freq ON, found by a scan: the ten harmonic waveforms (Saw .. "
                 "Cluster2) at 280 pitches, 240 from 40 to 400 Hz (geometrically spaced) and 40 more up to 10 kHz, "
                 "each moved up in steps of 0.01 Hz to the nearest pitch whose period P is off the grid: q x P at "
                 "least 0.03 from a whole number for every q up to 16 (P at least 0.03 / q from any p / q), and the "
                 "first two folds (P and 2 P) far enough from a whole number that they land 1.5 band widths clear of "
                 "the harmonics' bands, so that the folds that carry the images do not read as harmonics; 2^17 "
                 "points, the window and bands as above. `WorstCases.PublishedFiguresHold` re-measures each of these:\n")
    notes.append("| rate | exact build | where | HQ build | where |\n|---|---|---|---|---|")
    saw = {}
    builds = (("exact", "audio_osc_a"), ("hq", "audio_osc_a_hq"))
    pitches_at = {rate: scan_pitches(rate) for rate in (44100, 48000)}
    # The forty scans are independent renders and FFTs: they run on every core (a scan's figures are the same
    # whichever process computes them), at most eight at once for memory.
    keys = [(rate, plugin, name) for rate in pitches_at for _, plugin in builds for name in WAVEFORMS[1:]]
    workers = max(1, min(8, os.cpu_count() or 1))
    with concurrent.futures.ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("fork")) as pool:
        jobs = [(r.vxhost, r.folder, plugin, name, rate, pitches_at[rate]) for rate, plugin, name in keys]
        results = dict(zip(keys, pool.map(scan_job, jobs)))
    for rate in pitches_at:
        pitches = pitches_at[rate]
        worst = {}
        for b, plugin in builds:
            found = (-1e9, "")
            for name in WAVEFORMS[1:]:
                ratios = results[rate, plugin, name]
                if name == "Saw" and rate == RATE:
                    saw[b] = (pitches, ratios)
                k = int(np.argmax(ratios))
                if ratios[k] > found[0]:
                    found = (ratios[k], f"{name} at {pitches[k]:.2f} Hz")
            worst[b] = found
        notes.append(f"| {rate} Hz | {worst['exact'][0]:.1f} | {worst['exact'][1]} | {worst['hq'][0]:.1f} | "
                     f"{worst['hq'][1]} |")
    return saw


def limits_plainly(r, notes):
    """How far the harmonic limit lets partials go in the sweep of osc_limit_sweep.png, and how much the exact
    build's top harmonics roll off."""
    # The sweep: the count is set from each call's first pitch sample and held for the call (1024 samples here),
    # while the pitch goes on rising; the highest partial of a call is the count times the pitch at its end.
    block, length = 1024, 6 * RATE
    volts = lambda i: 2.0 + 7.5 * i / length  # the ramp's sample i, in volts
    hz = lambda v: 13.75 * 2.0 ** v
    highest = max((20000.0 // hz(volts(s))) * hz(volts(min(s + block - 1, length - 1)))
                  for s in range(0, length, block))
    notes.append(f"\nThe sweep of osc_limit_sweep.png (Saw, 55 Hz to 10 kHz over 6 s, block size {block}): the "
                 f"harmonic count is set from each call's first pitch sample, so within a call the top partial rises "
                 f"past 20 kHz with the pitch, to {highest:.0f} Hz at most.")
    f0, length = 100.0, 1 << 16
    data = r.render("top_harmonic", {"length": length + SCAN_SKIP, "modules": [
        osc(b, {"Waveform A": "Saw", "Pitch Mode": "Hz", "Pitch": f0}, plugin)
        for b, plugin in (("e", "audio_osc_a"), ("h", "audio_osc_a_hq"))], "outputs": ["e:Wave.Out", "h:Wave.Out"]})
    # The exact build's limit is the 20 kHz Freq Limit; the HQ build's is never above 0.45 x the rate (19845 Hz).
    tops = [int(20000.0 // f0), int(min(20000.0, 0.45 * RATE) // f0)]
    levels = [analysis.harmonic_level_db(data[SCAN_SKIP:, c], RATE, f0, tops[c]) for c in range(2)]
    notes.append(f"\nThe Saw's top harmonic at {f0:.0f} Hz against its full 1/k of the fundamental: harmonic {tops[0]} "
                 f"{levels[0]:.1f} dB in the exact build (the linear interpolation of 512 points rolls it off), "
                 f"harmonic {tops[1]} {levels[1]:.2f} dB in the HQ build.")


def filters(r, folder, notes):
    length = 8192
    cutoffs = [0.1, 0.4, 0.9]
    stage_counts = [1, 2, 8]
    modules, outputs, keys = [], [], []
    for stages in stage_counts:
        for response in RESPONSES:
            for f in cutoffs:
                id_ = f"f{len(modules)}"
                modules.append({"id": id_, "plugin": "svar_filter_cascade",
                                "pins": {"Active": "ON", "Filter Choice": response, "Cascade": str(stages),
                                         "Res Balancing": "Manual", "Res 0-10v": 5.0,
                                         "Cutoff (0-10v coeff)": 10.0 * f, "Audio_in": {"samples": [1.0, 0.0]}}})
                outputs.append(f"{id_}:Out")
                keys.append((stages, response, f))
    data = r.render("filters", {"length": length, "modules": modules, "outputs": outputs})
    fig, axes = plt.subplots(len(stage_counts), len(RESPONSES), figsize=(18, 8), sharex=True)
    differences = []
    for column, (stages, response, f) in enumerate(keys):
        ax = axes[stage_counts.index(stages), RESPONSES.index(response)]
        freqs, magnitude, _ = analysis.magnitude_response(data[:, column], RATE)
        d = np.float32(1.0) - np.float32(0.5)
        exact = np.abs(analysis.svf_stage_response(response, np.float32(f), d, 2 * np.pi * freqs / RATE)) ** stages
        band = (freqs > 20) & (freqs < RATE / 2 * 0.98)
        measured_db = 20 * np.log10(magnitude[band] + 1e-12)
        exact_db = 20 * np.log10(exact[band] + 1e-12)
        audible = exact_db > -60
        differences.append(np.abs(measured_db[audible] - exact_db[audible]))
        line, = ax.semilogx(freqs[band], measured_db, linewidth=1.0, label=f"f = {f}")
        ax.semilogx(freqs[band], exact_db, "--", color=line.get_color(), linewidth=0.8)
        ax.set_ylim(-80, 30 if stages < 8 else 90)
        ax.grid(True, which="both", alpha=0.2)
        if stages == stage_counts[0]:
            ax.set_title(response)
        if response == RESPONSES[0]:
            ax.set_ylabel(f"{stages} stage{'s' if stages > 1 else ''}, dB")
    axes[0, 0].legend(fontsize=7)
    for ax in axes[-1]:
        ax.set_xlabel("Hz")
    fig.suptitle("Measured from an impulse through vxhost (solid) and the stage's exact transfer function to the "
                 "power of the stage count (dashed); resonance 5 V, Manual")
    save(fig, folder, "svf_responses.png")
    differences = np.concatenate(differences)
    notes.append(f"- Filter responses (6 responses x 3 cutoffs x 1, 2 and 8 stages, resonance 5 V): measured against "
                 f"exact magnitude wherever the exact one is above -60 dB: median difference "
                 f"{np.median(differences):.1e} dB, 99th percentile {np.percentile(differences, 99):.1e} dB, "
                 f"largest {differences.max():.1e} dB")

    modules, outputs = [], []
    for stages in (1, 2, 4, 8):
        for balancing in ("Manual", "Auto"):
            id_ = f"b{stages}{balancing}"
            modules.append({"id": id_, "plugin": "svar_filter_cascade",
                            "pins": {"Active": "ON", "Cascade": str(stages), "Res Balancing": balancing,
                                     "Res 0-10v": 9.0, "Cutoff (0-10v coeff)": 4.0,
                                     "Audio_in": {"samples": [1.0, 0.0]}}})
            outputs.append(f"{id_}:Out")
    data = r.render("balancing", {"length": 1 << 15, "modules": modules, "outputs": outputs})
    fig, (manual, auto) = plt.subplots(1, 2, figsize=(12, 4), sharey=True)
    for i, stages in enumerate((1, 2, 4, 8)):
        for j, ax in enumerate((manual, auto)):
            freqs, magnitude, _ = analysis.magnitude_response(data[:, 2 * i + j], RATE)
            peak = 20 * np.log10(magnitude.max())
            ax.semilogx(freqs[1:], 20 * np.log10(magnitude[1:] + 1e-12), label=f"{stages} stages (peak {peak:.0f} dB)")
            notes.append(f"- Lpf, resonance 9 V, cutoff 4 V, {stages} stages, {('Manual', 'Auto')[j]}: "
                         f"peak {peak:.1f} dB")
    manual.set_title("Res Balancing Manual, resonance 9 V (8 stages: a gain beyond float precision)")
    auto.set_title("Res Balancing Auto: the resonance scaled by (11 - stages) / 10")
    for ax in (manual, auto):
        ax.set_ylim(-100, 160)
        ax.set_xlabel("Hz")
        ax.grid(True, which="both", alpha=0.2)
        ax.legend(fontsize=8)
    manual.set_ylabel("dB")
    save(fig, folder, "svf_balancing.png")


def laws(r, folder):
    n = 2001
    modules, outputs = [], []
    for law in LAWS:
        modules.append({"id": f"a{law}", "plugin": "x_mix", "pins": {"Mix Mode": law, "Signal_A": 10.0,
                                                                     "Mix +/-5": {"ramp": [-10, 10.01]}}})
        modules.append({"id": f"b{law}", "plugin": "x_mix", "pins": {"Mix Mode": law, "Signal_B": 10.0,
                                                                     "Mix +/-5": {"ramp": [-10, 10.01]}}})
        modules.append({"id": f"p{law}", "plugin": "panner", "pins": {"Pan_Mode": law, "Audio_In": 10.0,
                                                                      "Pan +/-5": {"ramp": [-10, 10.01]}}})
        outputs += [f"a{law}:Out", f"b{law}:Out", f"p{law}:Left", f"p{law}:Right"]
    data = r.render("laws", {"length": n, "modules": modules, "outputs": outputs})
    volts = -10 + 20.01 * np.arange(n) / n
    fig, axes = plt.subplots(1, len(LAWS), figsize=(18, 4), sharey=True)
    for i, law in enumerate(LAWS):
        ga, gb, gl, gr = (data[:, 4 * i + k] for k in range(4))
        ax = axes[i]
        ax.plot(volts, ga, label="mixer: gain of A")
        ax.plot(volts, gb, label="mixer: gain of B")
        ax.plot(volts[::80], gl[::80], "o", markersize=3, label="panner: left")
        ax.plot(volts[::80], gr[::80], "s", markersize=3, label="panner: right")
        ax.plot(volts, ga ** 2 + gb ** 2, "k:", label="sum of powers")
        ax.axvspan(-5, 5, color="grey", alpha=0.08)
        ax.set_title(law)
        ax.set_xlabel("control (V); shaded: the nominal +/-5 V")
        ax.set_ylim(-2, 3)
        ax.grid(True, alpha=0.3)
    axes[0].set_ylabel("gain")
    axes[0].legend(fontsize=7)
    save(fig, folder, "pan_mix_laws.png")


def demo(r, folder):
    out = os.path.join(r.folder, "demo.wav")
    subprocess.run([r.vxhost, "demo", "-o", out], check=True, stdout=subprocess.DEVNULL)
    _, data = wavfile.read(out)
    t = np.arange(data.shape[0]) / RATE
    fig, (wave, sonogram) = plt.subplots(2, 1, figsize=(10, 6))
    wave.plot(t, data[:, 0], linewidth=0.3, label="left")
    wave.plot(t, data[:, 1], linewidth=0.3, alpha=0.7, label="right")
    wave.set_xlim(0, t[-1])
    wave.legend(loc="upper right")
    wave.set_title("demo.wav: two oscillators cross-faded, low-passed with a rising cutoff, panned left to right")
    f, tt, s = sp.spectrogram(data[:, 0], RATE, nperseg=2048, noverlap=1536)
    mesh = sonogram.pcolormesh(tt, f / 1000, 10 * np.log10(s + 1e-14), shading="auto", vmin=-110, vmax=-20)
    fig.colorbar(mesh, ax=sonogram, label="dB re full scale\u00b2/Hz")
    sonogram.set_ylim(0, 12)
    sonogram.set_ylabel("kHz (left channel)")
    sonogram.set_xlabel("s")
    save(fig, folder, "demo.png")


def main():
    vxhost, folder = sys.argv[1], sys.argv[2]
    measurements = sys.argv[3] if len(sys.argv) > 3 else None
    os.makedirs(folder, exist_ok=True)
    notes = []
    with tempfile.TemporaryDirectory() as work:
        r = Renderer(vxhost, work)
        waveforms(r, folder, notes)
        limit_sweep(r, folder)
        aliasing(r, folder, notes)
        filters(r, folder, notes)
        laws(r, folder)
        demo(r, folder)
    if measurements:
        with open(measurements, "w") as f:
            f.write("# Measurements\n\nThe numbers behind the figures, from the same renders (`make pictures`).\n\n")
            f.write("The last harmonic of each waveform is worked out from the 20 kHz limit (the highest harmonic "
                    "of the pitch it lets through that the waveform has). Alias-to-signal ratio (dB): power off the "
                    "harmonics of the pitch over power on them, at 44.1 kHz; the naive saw is computed in the script "
                    "without band-limiting.\n")
            f.write("\n".join(notes) + "\n")
    missing = [name for name in FIGURES if not os.path.isfile(os.path.join(folder, name))]
    if missing:
        sys.exit("figures not produced: " + ", ".join(missing))
    print(f"wrote {len(FIGURES)} figures into {folder}")


if __name__ == "__main__":
    main()
