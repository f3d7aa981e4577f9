"""Recordings for the examples: any file MNE reads, streamed block by block, and a
built-in synthetic EEG.

vorla itself reads no files; this module is the examples' only door to the disk.
Every example gets its samples the same way, as float32 microvolt blocks of shape
(samples, channels), whether they come from a file or from the synthetic EEG:

    recording = open_recording("subject01.edf")      # or synthetic_recording()
    for block in recording.blocks(32):
        ...

A file that cannot be used raises `RecordingError` with a one-line reason. That
includes a truncated file: MNE only warns when an EDF/BDF header promises more
records than the file holds and then returns what is there, which would pass for a
shorter recording; here it is refused.
"""

from __future__ import annotations

import os
import warnings
from dataclasses import dataclass, field
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

Block = npt.NDArray[np.float32]

# BioSemi's 64-electrode layout (10-10 names); a synthetic EEG with fewer channels
# takes the first ones.
STANDARD_64 = [
    "Fp1", "AF7", "AF3", "F1", "F3", "F5", "F7", "FT7", "FC5", "FC3", "FC1", "C1", "C3", "C5", "T7", "TP7",
    "CP5", "CP3", "CP1", "P1", "P3", "P5", "P7", "P9", "PO7", "PO3", "O1", "Iz", "Oz", "POz", "Pz", "CPz",
    "Fpz", "Fp2", "AF8", "AF4", "AFz", "Fz", "F2", "F4", "F6", "F8", "FT8", "FC6", "FC4", "FC2", "FCz", "Cz",
    "C2", "C4", "C6", "T8", "TP8", "CP6", "CP4", "CP2", "P2", "P4", "P6", "P8", "P10", "PO8", "PO4", "O2",
]

# Seconds of samples read from disk at a time: large reads are fast, and a long file
# never sits in memory whole.
READ_SECONDS = 10.0

# What MNE says (as a warning) when an EDF/BDF file is shorter than its header.
_TRUNCATION_WARNING = "does not match the file size"

# Recordings that are directories, which MNE reads whole (CTF, EGI).
DIRECTORY_FORMATS = (".ds", ".mff")


class RecordingError(Exception):
    """A recording that cannot be used; the message is one line for the user."""


@dataclass
class Recording:
    """Samples of one recording, handed out as float32 µV blocks (samples, channels)."""

    source: str  # the file's path, or a label for data made in memory
    names: list[str]  # channel names, in column order
    sample_rate: float  # Hz
    n_samples: int
    _raw: Any = field(default=None, repr=False)  # an MNE Raw read lazily, or None
    _picks: list[int] = field(default_factory=list, repr=False)  # its EEG channels
    _data: Block | None = field(default=None, repr=False)  # or the samples themselves

    @property
    def duration(self) -> float:
        """Length in seconds."""
        return self.n_samples / self.sample_rate

    @property
    def channels(self) -> int:
        return len(self.names)

    def blocks(self, size: int) -> Iterator[Block]:
        """The recording in consecutive C-ordered blocks of `size` samples (the last
        one may be shorter), read from disk a few seconds at a time."""
        if size < 1:
            raise ValueError("block size must be at least 1")
        chunk = max(size, int(READ_SECONDS * self.sample_rate) // size * size)
        for start in range(0, self.n_samples, chunk):
            samples = self._read(start, min(start + chunk, self.n_samples))
            for offset in range(0, len(samples), size):
                yield samples[offset : offset + size]

    def read_all(self) -> Block:
        """Every sample at once (only for recordings known to be small)."""
        return self._read(0, self.n_samples)

    def _read(self, start: int, stop: int) -> Block:
        if self._data is not None:
            return self._data[start:stop]
        try:
            volts = self._raw.get_data(picks=self._picks, start=start, stop=stop)
        except Exception as e:  # a file damaged past its header fails only here
            raise RecordingError(f"{self.source}: cannot read samples {start}-{stop}: {one_line(e)}") from e
        # µV, rounded once from the double product, written straight into the block
        # (no intermediate copies of a chunk that may be tens of megabytes)
        block = np.empty((volts.shape[1], volts.shape[0]), dtype=np.float32)
        np.multiply(volts.T, 1e6, out=block, casting="unsafe")
        return block


def open_recording(path: str | os.PathLike[str]) -> Recording:
    """A recording MNE reads (EDF, BDF, FIF, BrainVision, EEGLAB, ...), EEG channels only.

    Nothing is loaded yet: samples are read as `blocks()` asks for them. Raises
    RecordingError for a missing, unreadable or truncated file, or one without EEG.
    """
    source = os.fspath(path)
    if not os.path.exists(source):
        raise RecordingError(f"{source}: no such file")
    if os.path.isdir(source) and not source.rstrip("/").endswith(DIRECTORY_FORMATS):
        raise RecordingError(f"{source}: is a directory, not a recording")
    try:
        import mne
    except ImportError as e:
        raise RecordingError("reading recordings needs MNE: pip install 'vorla[examples]'") from e
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            raw = mne.io.read_raw(source, preload=False, verbose="warning")
        except Exception as e:
            raise RecordingError(f"{source}: not a readable recording: {one_line(e)}") from e
    for w in caught:
        if _TRUNCATION_WARNING in str(w.message):
            raise RecordingError(f"{source}: truncated: the file holds fewer samples than its header says")
    picks = [int(i) for i in mne.pick_types(raw.info, eeg=True, exclude=[])]
    if not picks:
        raise RecordingError(f"{source}: no EEG channel")
    if raw.n_times == 0:
        raise RecordingError(f"{source}: holds no samples")
    return Recording(source, [raw.ch_names[i] for i in picks], float(raw.info["sfreq"]), int(raw.n_times),
                     _raw=raw, _picks=picks)


def one_line(e: BaseException) -> str:
    """An exception's message on one line (its type's name when it has none)."""
    text = " ".join(str(e).split())
    return text or type(e).__name__


# ---- the built-in synthetic EEG ----

@dataclass
class SyntheticEeg:
    """A synthetic EEG and what was put into it."""

    data: Block  # (samples, channels) float32 µV
    names: list[str]
    sample_rate: float
    spikes: list[tuple[int, int]]  # (first sample, channel) of each inserted spike
    alpha_channel: int  # the channel with the strongest alpha rhythm

    def recording(self, source: str = "synthetic EEG") -> Recording:
        return Recording(source, self.names, self.sample_rate, len(self.data), _data=self.data)


# A sharp biphasic transient of 13 samples at 250 Hz (about 50 ms), in µV.
def _spike_shape(sample_rate: float) -> npt.NDArray[np.float64]:
    half = max(3, round(6 * sample_rate / 250.0))
    n = np.arange(-half, half + 1, dtype=np.float64) * (250.0 / sample_rate)
    return np.asarray(-200.0 * n / 3.0 * np.exp(0.5 - 0.5 * (n / 3.0) ** 2), dtype=np.float64)


def synthetic_eeg(channels: int = 8, sample_rate: float = 250.0, seconds: float = 60.0, seed: int = 7,
                  spikes: int = 12, line_hz: float = 50.0, alpha_channel: int = 0) -> SyntheticEeg:
    """Alpha rhythm (10 Hz, strongest on `alpha_channel` and weaker with distance
    from it), mains pickup, slow drift, background noise and `spikes` sharp
    transients at random times and channels, away from the first and last second."""
    if not 1 <= channels <= len(STANDARD_64):
        raise ValueError(f"channels must be between 1 and {len(STANDARD_64)}")
    if not 0 <= alpha_channel < channels:
        raise ValueError(f"alpha_channel must be between 0 and {channels - 1}")
    rng = np.random.default_rng(seed)
    n = int(round(seconds * sample_rate))
    t = np.arange(n) / sample_rate
    gains = np.linspace(12.0, 4.0, channels)[np.abs(np.arange(channels) - alpha_channel)]
    x = gains * np.sin(2 * np.pi * 10.0 * t[:, None] + rng.uniform(0, 2 * np.pi, channels))
    x += 30.0 * np.sin(2 * np.pi * line_hz * t[:, None])
    x += 40.0 * np.sin(2 * np.pi * 0.05 * t[:, None] + np.arange(channels))
    x += rng.standard_normal((n, channels)) * 5.0
    shape = _spike_shape(sample_rate)
    margin = int(sample_rate)
    spacing = int(0.5 * sample_rate)  # spikes at least this far apart, so each stays one event
    slots = np.arange(margin, n - margin - shape.size, spacing)
    inserted: list[tuple[int, int]] = []
    if spikes and len(slots) >= spikes:
        jitter = rng.integers(0, spacing - shape.size, spikes)
        starts = np.sort(rng.choice(slots, spikes, replace=False)) + jitter
        for s, c in zip(starts.tolist(), rng.integers(0, channels, spikes).tolist()):
            x[s : s + shape.size, c] += shape
            inserted.append((int(s), int(c)))
    return SyntheticEeg(x.astype(np.float32), STANDARD_64[:channels], float(sample_rate), inserted, alpha_channel)


def synthetic_recording(channels: int = 8, sample_rate: float = 250.0, seconds: float = 60.0,
                        seed: int = 7) -> Recording:
    """The built-in synthetic EEG as a Recording."""
    return synthetic_eeg(channels, sample_rate, seconds, seed).recording()


def write_edf(path: str | os.PathLike[str], data_uv: npt.ArrayLike, names: list[str],
              sample_rate: float) -> None:
    """Writes (samples, channels) µV as an EDF file, to a temporary name first so an
    interrupted write leaves no half file. Needs edfio (the examples extra)."""
    import edfio

    data = np.asarray(data_uv, dtype=np.float64)
    signals = [edfio.EdfSignal(data[:, c], sampling_frequency=sample_rate, label=name,
                               physical_dimension="uV")
               for c, name in enumerate(names)]
    # One-second data records where the length allows, else a single record.
    seconds = len(data) / sample_rate
    record = 1.0 if float(seconds).is_integer() else seconds
    target = os.fspath(path)
    partial = target + ".partial.edf"
    edfio.Edf(signals, data_record_duration=record).write(partial)
    os.replace(partial, target)
