"""The gallery's figure of examples/batch.py: the table it writes for a small synthetic
study, one row per recording and channel, drawn as band power per channel."""

import csv
import pathlib
import subprocess
import sys
import tempfile

import matplotlib.pyplot as plt
import numpy as np

EXAMPLES = pathlib.Path(__file__).resolve().parents[2] / "examples"
BANDS = ("delta", "theta", "alpha", "beta")

with tempfile.TemporaryDirectory() as scratch:
    table = pathlib.Path(scratch) / "features.csv"
    subprocess.run(
        [sys.executable, str(EXAMPLES / "batch.py"), "--synthetic", "4", "--serial", "--seconds", "20",
         "--out", str(table)],
        cwd=scratch, check=True, capture_output=True, timeout=600)
    with table.open(newline="") as f:
        rows = list(csv.DictReader(f))

recordings = sorted({row["path"] for row in rows})
channels = list(dict.fromkeys(row["channel"] for row in rows))
fig, axes = plt.subplots(1, len(BANDS), figsize=(10, 3.6), layout="constrained", sharey=True)
for ax, band in zip(axes, BANDS):
    power = np.array([[float(row[band]) for row in rows if row["path"] == path] for path in recordings])
    image = ax.imshow(np.log10(power.T), aspect="auto", cmap="viridis")
    ax.set_title(f"{band}, log10 µV²", fontsize=9)
    ax.set_xticks(range(len(recordings)), [str(i) for i in range(len(recordings))])
    ax.set_xlabel("recording")
    fig.colorbar(image, ax=ax, shrink=0.8)
axes[0].set_yticks(range(len(channels)), channels)
axes[0].set_ylabel("channel")
fig.suptitle(f"batch.py over {len(recordings)} synthetic recordings: mean band power per channel "
             "(one row of features.csv per cell)", fontsize=10)
fig.savefig(sys.argv[1] if len(sys.argv) > 1 else "batch.png", dpi=180)
