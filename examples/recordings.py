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

Which channels: EEG only. Formats that type every channel EEG (EDF, BDF,
BrainVision) get their types from the channel names, as clinical files and BioSemi
name them: `ECG ...`, `EOG ...`, `EMG ...`, respiration, temperature, BioSemi's
auxiliary inputs (EXG, Erg, Ana, GSR, Resp, Plet, Temp) are not EEG. Trigger and
status channels are never processed. `channels=[...]` takes the named channels
instead (any but trigger channels), `exclude=[...]` leaves named ones out. The
channels the file marks bad are in `marked_bad`.

A file whose channels have different sample rates (sleep recordings) is read whole,
in one call, on the first read: MNE brings the slower channels to the fastest
rate, and what it returns for them depends on where a partial read starts and
ends (zeros or wrong values, with only a warning). Such files are refused beyond
WHOLE_LIMIT bytes of samples.
"""

from __future__ import annotations

import os
import re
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

# Samples (float32) of a mixed-rate file, which is read whole, at most.
WHOLE_LIMIT = 2 * 2**30

# Recordings that are directories, which MNE reads whole (CTF, EGI).
DIRECTORY_FORMATS = (".ds", ".mff")

# A channel name that says the sensor is not on the scalp (its first word, in any
# case): clinical prefixes and BioSemi's auxiliary inputs.
NOT_EEG_NAME = re.compile(
    r"(ECG|EKG|EOG|HEOG|VEOG|EMG|RESP|RESPIRATION|SPO2|SAO2|PLETH|PLET|PULSE|TEMP|GSR|EXG|ERG|ANA|ACC|ACCEL"
    r"|STATUS|TRIG|TRIGGER|EVENT|EVENTS|MARKER|ANNOTATIONS)(?![A-Z])", re.IGNORECASE)
# MNE's channel types that are never samples to process.
TRIGGER_TYPES = ("stim", "syst")


class RecordingError(Exception):
    """A recording that cannot be used; the message is one line for the user."""


@dataclass
class Recording:
    """Samples of one recording, handed out as float32 µV blocks (samples, channels)."""

    source: str  # the file's path, or a label for data made in memory
    names: list[str]  # channel names, in column order
    sample_rate: float  # Hz
    n_samples: int
    marked_bad: list[str] = field(default_factory=list)  # the channels the file marks bad
    _raw: Any = field(default=None, repr=False)  # an MNE Raw read lazily, or None
    _picks: list[int] = field(default_factory=list, repr=False)  # its EEG channels
    _data: Block | None = field(default=None, repr=False)  # or the samples themselves
    _whole: bool = field(default=False, repr=False)  # read the file whole on the first read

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

    def head(self, samples: int) -> Block:
        """The first `samples` samples (all there are, if fewer)."""
        return self._read(0, min(samples, self.n_samples))

    def read_all(self) -> Block:
        """Every sample at once (only for recordings known to be small)."""
        return self._read(0, self.n_samples)

    def _read(self, start: int, stop: int) -> Block:
        if self._whole and self._data is None:
            self._data = self._read_raw(0, self.n_samples)
        if self._data is not None:
            return self._data[start:stop]
        return self._read_raw(start, stop)

    def _read_raw(self, start: int, stop: int) -> Block:
        try:
            volts = self._raw.get_data(picks=self._picks, start=start, stop=stop)
        except Exception as e:  # a file damaged past its header fails only here
            raise RecordingError(f"{self.source}: cannot read samples {start}-{stop}: {one_line(e)}") from e
        # µV, rounded once from the double product, written straight into the block
        # (no intermediate copies of a chunk that may be tens of megabytes)
        block = np.empty((volts.shape[1], volts.shape[0]), dtype=np.float32)
        np.multiply(volts.T, 1e6, out=block, casting="unsafe")
        return block


def open_recording(path: str | os.PathLike[str], channels: list[str] | None = None,
                   exclude: list[str] | None = None) -> Recording:
    """A recording MNE reads (EDF, BDF, FIF, BrainVision, EEGLAB, ...): its EEG
    channels, or the `channels` named, less those in `exclude` (names in any case).

    Nothing is loaded yet: samples are read as `blocks()` asks for them. Raises
    RecordingError for a missing, unreadable or truncated file, one without EEG, or
    a channel named that it does not have.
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
    picks = pick_channels(source, raw.ch_names, raw.get_channel_types(), channels, exclude)
    if raw.n_times == 0:
        raise RecordingError(f"{source}: holds no samples")
    names = [raw.ch_names[i] for i in picks]
    whole = mixed_rates(raw, picks)
    if whole and raw.n_times * len(picks) * 4 > WHOLE_LIMIT:
        raise RecordingError(f"{source}: channels at different sample rates, and too long to read whole "
                             f"(over {WHOLE_LIMIT / 2**30:g} GiB); --channels can pick those at one rate")
    return Recording(source, names, float(raw.info["sfreq"]), int(raw.n_times),
                     marked_bad=[n for n in names if n in raw.info["bads"]], _raw=raw, _picks=picks,
                     _whole=whole)


def pick_channels(source: str, names: list[str], types: list[str], wanted: list[str] | None,
                  exclude: list[str] | None) -> list[int]:
    """Indices of the channels to process (see the module's text)."""
    data = [i for i, t in enumerate(types) if t not in TRIGGER_TYPES]
    if all(types[i] == "eeg" for i in data):  # a format without types: by name
        types = ["misc" if NOT_EEG_NAME.match(n) else t for n, t in zip(names, types)]
    lower = {n.lower(): i for i, n in enumerate(names)}
    for name in (*(wanted or []), *(exclude or [])):
        if name.lower() not in lower:
            raise RecordingError(f"{source}: no channel named {name!r} (channels: {', '.join(names)})")
    if wanted:
        picks = [lower[n.lower()] for n in dict.fromkeys(wanted)]
        triggers = [names[i] for i in picks if types[i] in TRIGGER_TYPES]
        if triggers:
            raise RecordingError(f"{source}: {', '.join(triggers)}: a trigger channel, not samples")
    else:
        picks = [i for i, t in enumerate(types) if t == "eeg"]
    dropped = {lower[n.lower()] for n in exclude or []}
    picks = [i for i in picks if i not in dropped]
    if not picks:
        raise RecordingError(f"{source}: no EEG channel" + (" left" if wanted or exclude else ""))
    return picks


def choose_channels(recording: Recording, channels: list[str] | None, exclude: list[str] | None) -> Recording:
    """An in-memory recording with only the channels chosen, as `open_recording`
    chooses them from a file."""
    if recording._data is None:
        raise ValueError("choose_channels takes a recording held in memory")
    picks = pick_channels(recording.source, recording.names, ["eeg"] * recording.channels, channels, exclude)
    return Recording(recording.source, [recording.names[i] for i in picks], recording.sample_rate,
                     recording.n_samples, _data=np.ascontiguousarray(recording._data[:, picks]))


def mixed_rates(raw: Any, picks: list[int]) -> bool:
    """Whether some picked channel is stored at another rate than the one MNE gives
    (EDF, BDF, GDF: samples per data record differ)."""
    extras = (getattr(raw, "_raw_extras", None) or [None])[0] or {}
    n_samps = extras.get("n_samps")
    if n_samps is None or len(n_samps) != len(raw.ch_names):
        return False
    return {int(n_samps[i]) for i in picks} != {int(max(n_samps))}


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
