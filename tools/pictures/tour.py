#!/usr/bin/env python3
"""make tour: renders every patch of examples/tour with vxhost and draws its spectrogram.

    tour.py VXHOST TOUR_FOLDER OUTPUT_FOLDER

Writes NAME.wav and tour_NAME.png for each examples/tour/NAME.json into OUTPUT_FOLDER."""
import json
import os
import subprocess
import sys
import warnings

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
from scipy import signal as sp  # noqa: E402
from scipy.io import wavfile  # noqa: E402

warnings.filterwarnings("ignore", category=wavfile.WavFileWarning)


def main():
    vxhost, tour, out = sys.argv[1:4]
    os.makedirs(out, exist_ok=True)
    for name in sorted(f[:-5] for f in os.listdir(tour) if f.endswith(".json")):
        patch = os.path.join(tour, name + ".json")
        wav = os.path.join(out, name + ".wav")
        subprocess.run([vxhost, "render", patch, "-o", wav], check=True, stdout=subprocess.DEVNULL)
        rate, data = wavfile.read(wav)
        x = data.reshape(data.shape[0], -1)[:, 0].astype(np.float64)
        f, t, s = sp.spectrogram(x, rate, nperseg=2048, noverlap=1536)
        fig, ax = plt.subplots(figsize=(10, 3.2))
        mesh = ax.pcolormesh(t, f / 1000, 10 * np.log10(s + 1e-14), shading="auto", vmin=-120, vmax=-10)
        fig.colorbar(mesh, ax=ax, label="dB re full scale\u00b2/Hz")
        ax.set_ylim(0, min(rate / 2000, 16))
        ax.set_xlabel("s")
        ax.set_ylabel("kHz")
        with open(patch) as fh:
            ax.set_title(json.load(fh).get("_note", name)[:110], fontsize=9)
        fig.tight_layout()
        fig.savefig(os.path.join(out, "tour_" + name + ".png"), dpi=80)
        plt.close(fig)
        print(f"{name}: {x.size / rate:.1f} s, peak {np.max(np.abs(x)):.3f}")


if __name__ == "__main__":
    main()
