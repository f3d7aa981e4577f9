"""Runs a command next to an LSL consumer of "vorla-bandpower" (and, on request, EEG
streams of our own), inside the caller's loopback-only namespace.

    python lsl_harness.py OUT.npz [--eeg NAME:CHANNELS:RATE:SECONDS ...] [--interrupt SECONDS]
                          -- COMMAND...

Writes what the consumer received to OUT.npz (features, stamps), relays the
command's output and exits with its status. An --eeg stream pushes random float64
samples in real time from the start, stamped when pushed, like a host-stamped
amplifier driver. --interrupt sends Ctrl-C (SIGINT to the command's process group,
as a terminal does) that long after the command printed its first line.
"""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pylsl
from pylsl.util import LostError


def serve_eeg(spec: str, ready: threading.Event) -> None:
    name, channels, rate, seconds = spec.split(":")
    n, fs = int(channels), float(rate)
    info = pylsl.StreamInfo(name, "EEG", n, fs, "double64", f"harness-{name}")
    outlet = pylsl.StreamOutlet(info)
    ready.set()
    rng = np.random.default_rng(5)
    start, pushed, total = pylsl.local_clock(), 0, round(float(seconds) * fs)
    while pushed < total:
        due = min(int((pylsl.local_clock() - start) * fs) + 1, total) - pushed
        if due > 0:
            outlet.push_chunk(rng.standard_normal((due, n)) * 10.0)
            pushed += due
        time.sleep(0.002)
    time.sleep(2.0)  # stay discoverable while the processor finishes


def main() -> int:
    out = sys.argv[1]
    split = sys.argv.index("--")
    options, command = sys.argv[2:split], sys.argv[split + 1 :]
    interrupt = None
    for option, value in zip(options[::2], options[1::2]):
        if option == "--interrupt":
            interrupt = float(value)
            continue
        ready = threading.Event()
        threading.Thread(target=serve_eeg, args=(value, ready), daemon=True).start()
        ready.wait()
    program = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True,
                               preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    first_line = ""
    if interrupt is not None:
        first_line = program.stdout.readline()
        threading.Timer(interrupt, os.killpg, (program.pid, signal.SIGINT)).start()
    inlet = None
    while inlet is None and program.poll() is None:
        found = pylsl.resolve_byprop("name", "vorla-bandpower", 1, 0.2)
        if found:
            inlet = pylsl.StreamInlet(found[0], recover=False)
            inlet.open_stream(5.0)
    features, stamps = [], []
    while inlet is not None:
        ended = program.poll() is not None
        try:
            chunk, ts = inlet.pull_chunk(timeout=0.2, max_samples=64, as_numpy=True)
        except LostError:  # the program closed its outlet
            break
        features.append(chunk)
        stamps.append(ts)
        if ended and not len(ts):
            break
    stdout, stderr = program.communicate()
    sys.stdout.write(first_line + stdout)
    sys.stderr.write(stderr)
    width = inlet.channel_count if inlet is not None else 0
    np.savez(out, features=np.concatenate(features) if features else np.zeros((0, width), np.float32),
             stamps=np.concatenate(stamps) if stamps else np.zeros(0))
    return program.returncode


if __name__ == "__main__":
    sys.exit(main())
