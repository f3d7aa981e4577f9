"""The processing chain the examples share, built once per recording and fed its
blocks in order.

    chain = Chain(recording.channels, recording.sample_rate)
    for block in recording.blocks(BLOCK):
        filtered = chain.feed(block)
    features = chain.features()

Each block (samples, channels) of float32 µV goes through:
  - dropout repair: a sample that is not a number (NaN, ±inf: the amplifier lost
    the electrode or the link) holds the channel's last good value, so one gap
    cannot poison the filter's state for the rest of the run; runs are counted
    per channel;
  - one `SosFilter` over every channel: a Butterworth band-pass and a mains notch,
    started at the first sample's level so the stream opens without a transient;
  - a noise-adaptive spike detector (a filtered sample beyond SPIKE_SIGMA times its
    channel's running standard deviation, after a second of calibration);
  - an artifact count (filtered samples beyond ±ARTIFACT_UV, the usual rejection
    level for scalp EEG);
  - running statistics of the raw and the filtered signal per channel;
  - at every whole second (every `estimate_s`), the band power (delta, theta, alpha,
    beta) per channel in µV², from the latest two to four seconds of filtered
    samples. To make it the same at any sample rate, the filtered signal is first
    brought to an analysis rate between 100 and 200 Hz (`vorla.Decimator`: one
    sample in q; the band-pass's 40 Hz edge is the anti-aliasing filter), so every
    recording's window spans at least two seconds and its bins are at most 0.5 Hz
    apart: a sine's power stays in its band whatever the recording's rate;
  - optionally a spectrogram of one channel, computed as the samples arrive.

Bad channels (`bad_channels`: marked in the file, flat, or far out of line with the
others, see there) still run through the chain, but their events are not reported
and they take no part in the headlines.

The demo prints and plots what the chain accumulated; the batch program turns it
into a row of features per channel. Results do not depend on how the recording is
cut into blocks: every per-second quantity is taken at exact sample boundaries.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

import vorla

Block = npt.NDArray[np.float32]
Floats = npt.NDArray[np.float64]

BLOCK = 32  # samples per block, as an amplifier would deliver them
PASS_BAND = (1.0, 40.0)  # Hz
ORDER = 4  # of the Butterworth band-pass
NOTCH_QUALITY = 30.0  # mains notch: about 1.7 Hz wide at 50 Hz
SPIKE_SIGMA = 5.0
REFRACTORY_S = 0.25  # one event per spike: a filtered spike rings for a few cycles
CALIBRATION_S = 1.0  # samples the spike detector learns the noise from before it reports
ARTIFACT_UV = 150.0
BANDS: dict[str, tuple[float, float]] = {
    "delta": (1.0, 4.0), "theta": (4.0, 8.0), "alpha": (8.0, 13.0), "beta": (13.0, 30.0),
}
MIN_SAMPLE_RATE = 100.0  # Hz: below it the pass band and the bands do not fit
STATS_ROWS = 1024  # rows gathered before the running statistics absorb them
# Bad channels: a channel's robust amplitude (1.4826 x the median absolute deviation
# of its band-passed samples, blind to blinks and spikes) over the first QUALITY_S
# seconds, against the median of every channel's. Flat below FLAT_UV or 1/OUTLIER_RATIO
# of the median; far out of line above OUTLIER_RATIO x the median. Scalp channels of
# one recording stay well within a factor of 5 of each other; an unplugged electrode,
# a near-flat auxiliary input or one picking up movement do not.
QUALITY_S = 60.0
QUALITY_POINTS = 10_000
FLAT_UV = 0.5
OUTLIER_RATIO = 5.0

_FFT_SIZES = (256, 512, 1024)


WINDOW_S = 2.0  # the band power's shortest window, s
ANALYSIS_RATES = (100.0, 128.0)  # Hz: the analysis rate preferred, when an integer factor reaches it


def analysis(sample_rate: float) -> tuple[int, int]:
    """(q, FFT size) of the band power: the filtered signal keeps one sample in q
    (an analysis rate from 100 Hz, at most 128 Hz where a factor allows, else below
    200 Hz), and the window is the shortest FFT size spanning WINDOW_S seconds."""
    low, high = ANALYSIS_RATES
    q = math.ceil(sample_rate / high)
    if sample_rate / q < low:
        q = max(1, math.floor(sample_rate / low))
    rate = sample_rate / q
    size = next((n for n in _FFT_SIZES if n >= WINDOW_S * rate), _FFT_SIZES[-1])
    return q, size


def band_integral(band_power: Any, low: float, high: float, df: float) -> Floats:
    """The PSD's integral from exactly `low` to `high` Hz, per channel: `band_power`
    over the whole bins inside, plus the share of the bin pair each edge falls in.
    (`MultiBandPower.band_power` itself reaches out to the bins around the edges,
    which takes in more or less beyond them with every bin width.)"""
    a, b = low / df, high / df
    first, last = math.ceil(a), math.floor(b)
    nudge = 1e-6  # keeps a whole bin number from rounding to the next one

    def between(k0: int, k1: int) -> Floats:
        return np.asarray(band_power.band_power((k0 + nudge) * df, (k1 - nudge) * df), dtype=np.float64)

    if last < first:  # both edges between the same two bins
        return (b - a) * between(first - 1, first)
    total = between(first, last) if last > first else 0.0
    if first > a:
        total = total + (first - a) * between(first - 1, first)
    if b > last:
        total = total + (b - last) * between(last, last + 1)
    return np.asarray(total, dtype=np.float64)


def fft_size(sample_rate: float) -> int:
    """The spectrogram's frame: the smallest FFT size holding a second, at most 1024."""
    second = round(sample_rate)
    return next((n for n in _FFT_SIZES if n >= second), _FFT_SIZES[-1])


def design_sos(sample_rate: float, line_hz: float | None) -> Floats:
    """Band-pass sections, then the mains notch (when the line lies below Nyquist)."""
    low, high = PASS_BAND
    sos = vorla.SosFilter.butterworth(ORDER, (low, high), "bandpass", sample_rate).sos
    if line_hz is not None and line_hz < 0.5 * sample_rate:
        sos = np.vstack([sos, vorla.SosFilter.notch(line_hz, NOTCH_QUALITY, sample_rate).sos])
    return np.asarray(sos, dtype=np.float64)


class Recent:
    """The newest block of a stream and at least `keep` rows before it, addressed by
    absolute sample index."""

    def __init__(self, keep: int, channels: int) -> None:
        self._buf = np.zeros((2 * keep, channels), dtype=np.float32)
        self._keep = keep
        self._fill = 0
        self.end = 0  # absolute index one past the newest row held

    def push(self, block: Block) -> None:
        n = len(block)
        if self._fill + n > len(self._buf):
            kept = self._buf[self._fill - min(self._fill, self._keep) : self._fill]
            if self._keep + n > len(self._buf):
                self._buf = np.zeros((2 * (self._keep + n), self._buf.shape[1]), dtype=np.float32)
            self._buf[: len(kept)] = kept  # numpy copies overlapping slices as if through a buffer
            self._fill = len(kept)
        self._buf[self._fill : self._fill + n] = block
        self._fill += n
        self.end += n

    @property
    def held(self) -> int:
        """Rows held, the newest block's included."""
        return self._fill

    def rows(self, start: int, stop: int) -> Block:
        """Rows start..stop (absolute); they must still be held."""
        first = self.end - self._fill
        if start < first or stop > self.end:
            raise IndexError(f"rows {start}-{stop} are no longer held ({first}-{self.end})")
        return self._buf[start - first : stop - first]


class Spectrogram:
    """The power spectrogram of one channel, frame by frame as its samples arrive
    (frames equal the whole signal's `Stft.power`), keeping bins up to `max_hz`."""

    def __init__(self, sample_rate: float, size: int, hop: int, max_hz: float) -> None:
        self.stft = vorla.Stft(size, hop, "hann")
        self.size = size  # samples per frame
        self.hop = hop  # samples between frame starts
        self.sample_rate = sample_rate
        self.bins = int(min(size // 2, math.floor(max_hz * size / sample_rate))) + 1
        self._pending = np.zeros(0, dtype=np.float32)  # samples not yet in a frame
        self._skip = 0  # samples to drop before the next frame starts (hop > size)
        self._frames: list[Block] = []

    def push(self, samples: Block) -> None:
        if self._skip:
            dropped = min(self._skip, len(samples))
            samples = samples[dropped:]
            self._skip -= dropped
        pending = np.concatenate([self._pending, samples])
        size, hop = self.size, self.hop
        frames = self.stft.num_frames(len(pending))
        if frames:
            used = (frames - 1) * hop + size
            self._frames.append(self.stft.power(pending[:used])[:, : self.bins])
            consumed = frames * hop
            self._skip = max(0, consumed - len(pending))
            pending = pending[consumed:]
        self._pending = np.ascontiguousarray(pending)

    @property
    def power(self) -> Block:
        """(frames, bins), |X|² of the Hann-windowed frame (two-sided spectrum's
        non-negative half)."""
        if not self._frames:
            return np.zeros((0, self.bins), dtype=np.float32)
        return np.concatenate(self._frames)

    @property
    def times(self) -> Floats:
        """Centre of each frame, s."""
        n = sum(len(f) for f in self._frames)
        return (np.arange(n, dtype=np.float64) * self.hop + self.size / 2) / self.sample_rate

    @property
    def frequencies(self) -> Floats:
        return np.arange(self.bins, dtype=np.float64) * self.sample_rate / self.size


@dataclass
class Features:
    """Per-channel features of a whole recording (each array has one value per channel)."""

    band_power: dict[str, Floats]  # mean over the recording's seconds, µV²
    events: npt.NDArray[np.int64]  # spikes detected
    artifact_fraction: Floats  # share of samples flagged as artifact
    rms: Floats  # of the filtered signal, µV
    dropout_runs: npt.NDArray[np.int64]  # runs of samples that were not numbers
    dropout_samples: npt.NDArray[np.int64]  # and the samples in them


def bad_channels(recording: Any, line_hz: float | None = 50.0) -> dict[int, str]:
    """The recording's bad channels, {index: reason}: marked bad in the file, without
    a single number (NaN throughout), flat, or far out of line with the others (see
    QUALITY_S). Reads the first QUALITY_S seconds (a small part of a long file)."""
    names = list(recording.names)
    bad = {names.index(n): "marked bad in the file" for n in getattr(recording, "marked_bad", [])}
    look = max(1, min(recording.n_samples, round(QUALITY_S * recording.sample_rate)))
    samples = recording.head(look)
    for empty in np.flatnonzero(~np.isfinite(samples).any(axis=0)).tolist():
        bad.setdefault(empty, "no samples: not a number throughout")
    samples = Dropouts(recording.channels).repair(samples)
    try:
        sos = design_sos(recording.sample_rate, line_hz if line_hz and line_hz < 0.5 * recording.sample_rate else None)
        band_pass = vorla.SosFilter(sos, recording.channels)
        band_pass.steady_state(np.ascontiguousarray(samples[0]))
        samples = band_pass.process(samples)
    except ValueError:  # a rate too low for the band-pass: judged unfiltered
        pass
    # The median absolute deviation of every channel, from at most QUALITY_POINTS samples
    # each (spread over the stretch read), a channel to a row.
    rows = np.ascontiguousarray(samples[:: max(1, len(samples) // QUALITY_POINTS)].T)
    rows = np.abs(rows - np.median(rows, axis=1, keepdims=True))
    amplitude = 1.4826 * np.median(rows, axis=1)
    judged = [c for c in range(recording.channels) if c not in bad]
    typical = float(np.median(amplitude[judged])) if judged else 0.0
    for c in judged:
        if amplitude[c] < FLAT_UV or amplitude[c] * OUTLIER_RATIO < typical:
            bad[c] = f"flat: {amplitude[c]:.2g} µV against {typical:.2g} µV for the median channel"
        elif amplitude[c] > OUTLIER_RATIO * typical:
            bad[c] = (f"far out of line: {amplitude[c]:.3g} µV, {amplitude[c] / typical:.0f}x the median "
                      f"channel's {typical:.2g} µV")
    return dict(sorted(bad.items()))


class Dropouts:
    """Repairs samples that are not numbers by holding each channel's last good
    value (0 before the first), and counts the runs and samples repaired."""

    def __init__(self, channels: int) -> None:
        self.last = np.zeros(channels, dtype=np.float32)
        self.out = np.zeros(channels, dtype=bool)  # inside a run at the end of the last block
        self.runs = np.zeros(channels, dtype=np.int64)
        self.samples = np.zeros(channels, dtype=np.int64)

    def repair(self, block: Block) -> Block:
        """`block` itself when every sample is a number, else a repaired copy."""
        missing = ~np.isfinite(block)
        if len(block) == 0 or not missing.any():
            if len(block):
                self.last[:] = block[-1]
                self.out[:] = False
            return block
        block = block.copy()
        for c in np.flatnonzero(missing.any(axis=0)):
            gap = missing[:, c]
            starts = gap & ~np.concatenate([[self.out[c]], gap[:-1]])
            self.runs[c] += int(np.count_nonzero(starts))
            self.samples[c] += int(np.count_nonzero(gap))
            # the index of the newest good sample at or before each row, -1 for none
            held = np.maximum.accumulate(np.where(gap, -1, np.arange(len(gap))))
            column = block[:, c]
            column[:] = np.where(held >= 0, column[np.maximum(held, 0)], self.last[c])
        self.last[:] = block[-1]
        self.out[:] = missing[-1]
        return block


class Chain:
    """The chain for one recording of `channels` channels at `sample_rate` Hz.

    `spectrogram` = (channel index, hop in samples) also keeps that channel's
    spectrogram; `raw_stats` keeps statistics of the raw signal besides those of the
    filtered one (a third of the chain's time on a 64-channel recording); `bad` are
    the bad channels, {index: reason}, whose events are not reported. `estimate_s`
    is the time between band-power estimates; `reference` applies a common average
    reference (of the good channels, to every channel) before the filter, when
    there are two good channels or more. A `live` chain computes band powers only
    and keeps none but the newest (`new_estimates`), for a stream without end; its
    estimates end with the block that passes an `estimate_s` mark, on the freshest
    samples (an offline chain ends them on the mark itself).
    Raises ValueError for a sample rate the chain cannot serve.
    """

    def __init__(self, channels: int, sample_rate: float, line_hz: float | None = 50.0,
                 spectrogram: tuple[int, int] | None = None, raw_stats: bool = True,
                 bad: dict[int, str] | None = None, estimate_s: float = 1.0, reference: bool = False,
                 live: bool = False) -> None:
        if not sample_rate >= MIN_SAMPLE_RATE:
            raise ValueError(f"sample rate {sample_rate:g} Hz is below the {MIN_SAMPLE_RATE:g} Hz "
                             f"this chain needs")
        if channels < 1:
            raise ValueError("no channels")
        self.channels = channels
        self.sample_rate = sample_rate
        self.bad = dict(bad or {})
        self._good = np.ones(channels, dtype=bool)
        self._good[list(self.bad)] = False
        self.dropouts = Dropouts(channels)
        self.live = live
        good = np.flatnonzero(self._good)
        self.reference = reference and len(good) >= 2
        self._car = vorla.CAR(len(good)) if self.reference else None
        self._car_columns = None if len(good) == channels else good
        self.line_hz = line_hz if line_hz is not None and line_hz < 0.5 * sample_rate else None  # notched
        self.filter = vorla.SosFilter(design_sos(sample_rate, self.line_hz), channels)
        calibration = round(CALIBRATION_S * sample_rate)
        refractory = round(REFRACTORY_S * sample_rate)
        self._spikes = vorla.AdaptiveThresholdDetector(channels, SPIKE_SIGMA, refractory, calibration)
        self._artifacts = vorla.ThresholdDetector(channels, ARTIFACT_UV, 0)
        self.decimation, self.fft_size = analysis(sample_rate)
        self.analysis_rate = sample_rate / self.decimation
        self._decimator = vorla.Decimator(self.decimation, channels)
        self._band_power = vorla.MultiBandPower(self.fft_size, channels, self.analysis_rate)
        self._hop = estimate_s * sample_rate  # samples between estimates
        self._next_estimate = 1  # the number of the next one
        self._history = Recent(self.fft_size, channels)  # at the analysis rate
        # The recording's mean band power: Welch's average over windows a quarter
        # window apart, where the Hann window's squares sum to a constant, so a
        # blink counts the same wherever it falls (windows a second apart would
        # weigh it by its place on their grid, by up to a third).
        self._welch_step = self.fft_size // 4
        self._next_welch = self.fft_size  # analysis samples the next Welch window ends at
        self._welch_sum = np.zeros((len(BANDS), channels))
        self._welch_count = 0
        self.raw_stats = [vorla.OnlineStats() for _ in range(channels)] if raw_stats else []
        self.filtered_stats = [vorla.OnlineStats() for _ in range(channels)]
        self._stats_pending: list[tuple[Block, Block]] = []
        self._stats_rows = 0
        self.spectrogram: Spectrogram | None = None
        self._spectrogram_channel = 0
        if spectrogram is not None:
            self._spectrogram_channel, hop = spectrogram
            max_hz = min(PASS_BAND[1] + 10.0, 0.5 * sample_rate)
            self.spectrogram = Spectrogram(sample_rate, fft_size(sample_rate), hop, max_hz)

        self.samples = 0  # fed so far
        self.event_samples: list[int] = []  # spike events, in order: sample index,
        self.event_channels: list[int] = []  # channel,
        self.event_amplitudes: list[float] = []  # and filtered amplitude (µV)
        self.artifact_counts = np.zeros(channels, dtype=np.int64)
        self.band_power_seconds: list[Floats] = []  # one (bands, channels) array per estimate
        self.band_power_ends: list[int] = []  # the sample each of them ends at
        self.new_estimates: list[tuple[int, Floats]] = []  # (end, band powers) of the last feed
        self.block_seconds: list[float] = []  # processing time of each block

    def feed(self, block: Block) -> Block:
        """Processes the next block (samples, channels) float32 µV; returns it filtered."""
        t0 = time.perf_counter()
        block = self.dropouts.repair(block)
        referenced = self._referenced(block) if self._car is not None else block
        if self.samples == 0 and len(block):
            self.filter.steady_state(np.ascontiguousarray(referenced[0], dtype=np.float32))
        filtered: Block = self.filter.process(referenced)
        start = self.samples
        if not self.live:
            self._detect(filtered, start)
        self._history.push(self._decimator.process(filtered))  # samples 0, q, 2q, ...
        while not self.live and self._next_welch <= self._history.end:
            self._welch_sum += self._band_powers(self._history.rows(self._next_welch - self.fft_size,
                                                                    self._next_welch))
            self._welch_count += 1
            self._next_welch += self._welch_step
        self.samples += len(block)
        self.new_estimates.clear()
        while (mark := round(self._next_estimate * self._hop)) <= self.samples:
            end = self.samples if self.live else mark
            kept = -(-end // self.decimation)  # analysis samples before `end`
            if kept >= self.fft_size and not (self.live and self.new_estimates):
                powers = self._band_powers(self._history.rows(kept - self.fft_size, kept))
                self.new_estimates.append((end, powers))
                if not self.live:
                    self.band_power_seconds.append(powers)
                    self.band_power_ends.append(end)
            self._next_estimate += 1
        if not self.live:
            self._stats_pending.append((block, filtered))
            self._stats_rows += len(block)
            if self._stats_rows >= STATS_ROWS:
                self._absorb_stats()
        if self.spectrogram is not None:
            self.spectrogram.push(np.ascontiguousarray(filtered[:, self._spectrogram_channel]))
        if not self.live:
            self.block_seconds.append(time.perf_counter() - t0)
        return filtered

    def _referenced(self, block: Block) -> Block:
        """The block less the mean of its good channels, sample by sample."""
        assert self._car is not None
        if self._car_columns is None:
            return self._car.process(block)
        good = self._car.process(np.ascontiguousarray(block[:, self._car_columns]))
        out = block - (block[:, self._car_columns[0]] - good[:, 0])[:, None]
        out[:, self._car_columns] = good
        return out

    def _detect(self, filtered: Block, start: int) -> None:
        """Spike events (not on bad channels) and artifact counts."""
        for row, channel, amplitude in self._spikes.process(filtered):
            if self._good[channel]:
                self.event_samples.append(start + row)
                self.event_channels.append(channel)
                self.event_amplitudes.append(amplitude)
        flagged = self._artifacts.process(filtered)
        if flagged:
            self.artifact_counts += np.bincount([c for _, c, _ in flagged], minlength=self.channels)

    def band_power_description(self) -> str:
        q = f" (one sample in {self.decimation}: {self.analysis_rate:.4g} Hz)" if self.decimation > 1 else ""
        return (f"from {self.fft_size / self.analysis_rate:.3g} s windows{q} every "
                f"{self._hop / self.sample_rate:g} s")

    def _band_powers(self, window: Block) -> Floats:
        """(bands, channels) µV² of one window of analysis samples."""
        powers = np.zeros((len(BANDS), self.channels))
        self._band_power.compute(window.T)  # takes (channels, samples), any layout
        for b, (low, high) in enumerate(BANDS.values()):
            powers[b] = band_integral(self._band_power, low, high, self.analysis_rate / self.fft_size)
        return powers

    def _absorb_stats(self) -> None:
        if not self._stats_pending:
            return
        pairs = [(self.filtered_stats, [f for _, f in self._stats_pending])]
        if self.raw_stats:
            pairs.append((self.raw_stats, [r for r, _ in self._stats_pending]))
        for stats, blocks in pairs:
            columns = np.empty((self._stats_rows, self.channels), dtype=np.float64, order="F")
            np.concatenate(blocks, out=columns)  # one pass into contiguous columns
            for c in range(self.channels):
                stats[c].update_batch(columns[:, c])
        self._stats_pending.clear()
        self._stats_rows = 0

    def finish(self) -> None:
        """Absorbs what is still pending; call once the last block is fed."""
        self._absorb_stats()

    @property
    def band_power_series(self) -> Floats:
        """(seconds, bands, channels) µV², the band powers taken at each whole second."""
        if not self.band_power_seconds:
            return np.zeros((0, len(BANDS), self.channels))
        return np.stack(self.band_power_seconds)

    def mean_band_power(self) -> dict[str, Floats]:
        """Per band, the recording's band power per channel (µV²): the mean over
        windows a quarter window apart; NaN when the recording is shorter than one."""
        if self._welch_count == 0:
            return {name: np.full(self.channels, np.nan) for name in BANDS}
        mean = self._welch_sum / self._welch_count
        return {name: mean[b] for b, name in enumerate(BANDS)}

    def rms(self) -> Floats:
        """Root mean square of the filtered signal per channel, µV."""
        out = np.zeros(self.channels)
        for c, s in enumerate(self.filtered_stats):
            if s.count:
                out[c] = math.sqrt(s.mean * s.mean + s.variance * (s.count - 1) / s.count)
        return out

    def features(self) -> Features:
        self.finish()
        events = np.bincount(np.asarray(self.event_channels, dtype=np.int64), minlength=self.channels)
        return Features(self.mean_band_power(), events.astype(np.int64),
                        self.artifact_counts / max(self.samples, 1), self.rms(),
                        self.dropouts.runs.copy(), self.dropouts.samples.copy())

    def block_us(self) -> dict[str, float]:
        """Median and 99th percentile of the processing time per block, µs."""
        if not self.block_seconds:
            return {"median": 0.0, "p99": 0.0}
        us = np.asarray(self.block_seconds) * 1e6
        return {"median": float(np.median(us)), "p99": float(np.percentile(us, 99))}


def run(recording: Any, block_size: int = BLOCK, **chain_args: Any) -> Chain:
    """Feeds a whole recording through a new chain, `block_size` samples at a time
    (its bad channels found first, unless `bad` is given)."""
    if "bad" not in chain_args:
        chain_args["bad"] = bad_channels(recording, chain_args.get("line_hz", 50.0))
    chain = Chain(recording.channels, recording.sample_rate, **chain_args)
    for block in recording.blocks(block_size):
        chain.feed(block)
    chain.finish()
    return chain
