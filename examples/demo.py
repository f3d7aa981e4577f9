"""Real-time processing of an EEG recording, block by block, with a picture of what
was found.

Without arguments the demo streams the built-in synthetic EEG (8 channels, 60 s at
250 Hz: alpha rhythm, mains pickup, slow drift, noise and a dozen inserted spikes);
`--input FILE` streams a recording of your own instead, anything MNE reads (EDF,
BDF, FIF, BrainVision, EEGLAB, ...), its EEG channels in µV at their own sample
rate, read from disk a few seconds at a time. Every 32-sample block, as an
amplifier would deliver it, goes through the chain of `chain.py`: band-pass and
mains notch on every channel in one `SosFilter` call, spike and artifact
detection, running statistics, band power each second and a spectrogram (`Stft`)
of one channel.

At the end the demo prints a table per channel, writes a figure (`demo.png` unless
`--plot` says otherwise: raw against filtered traces around the largest event, the
spectrogram, band power over time and the events on a time × channel raster) and,
with `--json`, a summary for other programs. A file that cannot be used (missing,
unreadable, truncated, without EEG channels) is one line on stderr and exit
status 2.
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

import cli
import vorla
from chain import BANDS, BLOCK, PASS_BAND, Chain, Recent, bad_channels, fft_size
from recordings import Recording, RecordingError, choose_channels, open_recording, synthetic_eeg

TRACE_S = 1.0  # seconds shown on each side of the featured event
TRACE_CHANNELS = 4
SPECTROGRAM_FRAMES = 1500  # about as many columns as the figure has pixels
RASTER_ROWS = 16  # channels the event raster shows one by one
RASTER_NAMES = 32  # channel names its height holds, at most


FIGURE_FORMATS = (".png", ".pdf", ".svg", ".jpg", ".jpeg", ".tif", ".tiff", ".eps")


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    return cli.run_main("demo.py", lambda: run(args), (RecordingError,))


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = cli.Parser(
        prog="demo.py", description="Stream an EEG recording through vorla's real-time chain: "
        "filters, spike and artifact detection, running statistics, band power, a spectrogram.")
    parser.add_argument("--input", metavar="FILE",
                        help="a recording MNE reads (EDF, BDF, FIF, BrainVision, EEGLAB, ...); "
                        "default: the built-in synthetic EEG")
    parser.add_argument("--channels", type=cli.names, metavar="A,B,...",
                        help="process these channels (default: every EEG channel)")
    parser.add_argument("--exclude", type=cli.names, metavar="A,B,...", help="leave these channels out")
    parser.add_argument("--channel", metavar="NAME",
                        help="channel of the spectrogram (default: the first good one)")
    parser.add_argument("--line", type=cli.number(0.0), default=50.0, metavar="HZ",
                        help="mains frequency to notch out, 0 for none (default: 50)")
    parser.add_argument("--plot", metavar="FILE", help="figure to write, in the format its extension names "
                        f"({', '.join(FIGURE_FORMATS)}; default: demo.png)")
    parser.add_argument("--no-plot", action="store_true", help="write no figure")
    parser.add_argument("--json", metavar="FILE", help="also write a machine-readable summary")
    return parser.parse_args(argv)


def run(args: argparse.Namespace) -> int:
    synthetic = None
    if args.input is None:
        synthetic = synthetic_eeg()
        recording = synthetic.recording()
        if args.channels or args.exclude:
            recording = choose_channels(recording, args.channels, args.exclude)
            synthetic = None  # its spikes' channel numbers no longer apply
    else:
        recording = open_recording(args.input, args.channels, args.exclude)
    line = args.line or None
    plot = not args.no_plot and have_matplotlib(explicit=args.plot is not None)
    figure = cli.output_path(args.plot or "demo.png", "--plot", FIGURE_FORMATS) if plot else None
    json_path = cli.output_path(args.json, "--json")

    # The spectrogram's hop keeps a long recording to about SPECTROGRAM_FRAMES columns.
    size = fft_size(recording.sample_rate)
    hop = min(size, max(size // 4, -(-recording.n_samples // SPECTROGRAM_FRAMES)))
    try:
        Chain(1, recording.sample_rate, line_hz=line)  # a rate it cannot serve: before reading anything
        bad = bad_channels(recording, line)
        channel = pick_channel(recording, args.channel, bad)
        chain = Chain(recording.channels, recording.sample_rate, line_hz=line, spectrogram=(channel, hop), bad=bad)
    except ValueError as e:
        raise cli.UsageError(f"{recording.source}: {e}") from e

    featured = FeaturedEvent(recording.channels, round(TRACE_S * recording.sample_rate))
    for block in progress(recording, recording.blocks(BLOCK)):
        before = len(chain.event_samples)
        filtered = chain.feed(block)
        featured.push(block, filtered, chain, before)
    chain.finish()
    featured.close()

    print_table(recording, chain, synthetic)
    status = 0
    if figure is not None:
        written = write_figure(figure, recording, chain, channel, featured)
        print(f"figure: {written}")
        status |= written != figure
    if json_path is not None:
        written = write_json(json_path, summary(recording, chain))
        print(f"summary: {written}")
        status |= written != json_path
    return cli.FAILED if status else 0


def pick_channel(recording: Recording, name: str | None, bad: dict[int, str]) -> int:
    if name is None:
        return next((c for c in range(recording.channels) if c not in bad), 0)
    for i, n in enumerate(recording.names):
        if n.lower() == name.lower():
            return i
    raise cli.UsageError(f"no channel named {name!r} (channels: {', '.join(recording.names)})")


def have_matplotlib(explicit: bool) -> bool:
    """Whether a figure can be drawn; without matplotlib that is an error only when
    a figure was asked for by name."""
    try:
        import matplotlib
    except ImportError:
        if explicit:
            raise cli.UsageError("--plot needs matplotlib: pip install matplotlib") from None
        print("(no figure: matplotlib is not installed)", file=sys.stderr)
        return False
    matplotlib.use("Agg")  # files only, no display needed
    return True


def progress(recording: Recording, blocks: Iterator[npt.NDArray[np.float32]]) -> Iterator[npt.NDArray[np.float32]]:
    """The blocks, with a progress bar on a terminal once processing takes a few seconds."""
    try:
        from tqdm import tqdm
    except ImportError:
        yield from blocks
        return
    with tqdm(total=round(recording.duration, 1), unit="s", desc="recording", delay=2.0, disable=None,
              bar_format="{desc}: {percentage:3.0f}%|{bar}| {n:.0f}/{total:.0f} s [{elapsed}<{remaining}]") as bar:
        for block in blocks:
            yield block
            bar.update(len(block) / recording.sample_rate)


class FeaturedEvent:
    """Raw and filtered samples around the largest spike seen so far, kept while
    streaming (the recording is never held whole)."""

    def __init__(self, channels: int, half: int) -> None:
        self.half = half
        self.raw = Recent(2 * half + BLOCK, channels)
        self.filtered = Recent(2 * half + BLOCK, channels)
        self.sample = -1  # the event's sample index, channel and amplitude
        self.channel = -1
        self.amplitude = 0.0
        self.start = 0  # first sample of the captured window
        self.window: tuple[npt.NDArray[np.float32], npt.NDArray[np.float32]] | None = None
        self._pending = False

    def push(self, raw: npt.NDArray[np.float32], filtered: npt.NDArray[np.float32], chain: Chain,
             first_new_event: int) -> None:
        self.raw.push(raw)
        self.filtered.push(filtered)
        for i in range(first_new_event, len(chain.event_samples)):
            if abs(chain.event_amplitudes[i]) > abs(self.amplitude):
                self.sample, self.channel = chain.event_samples[i], chain.event_channels[i]
                self.amplitude = chain.event_amplitudes[i]
                self._pending = True
        if self._pending and self.raw.end >= self.sample + self.half:
            self._capture()

    def close(self) -> None:
        if self._pending:
            self._capture()

    def _capture(self) -> None:
        start = max(self.sample - self.half, self.raw.end - self.raw.held)
        stop = min(self.sample + self.half, self.raw.end)
        self.start = start
        self.window = (self.raw.rows(start, stop).copy(), self.filtered.rows(start, stop).copy())
        self._pending = False


def print_table(recording: Recording, chain: Chain, synthetic: Any) -> None:
    fs = recording.sample_rate
    blocks = len(chain.block_seconds)
    print(f"vorla {vorla.__version__}: {recording.source}: {recording.channels} channels, "
          f"{recording.duration:g} s at {fs:g} Hz, {blocks} block{'s' * (blocks != 1)} of {BLOCK} samples")
    notch = f" and {chain.line_hz:g} Hz notch" if chain.line_hz else ""
    print(f"filter: {chain.filter!r}, band-pass {PASS_BAND[0]:g}-{PASS_BAND[1]:g} Hz{notch}; "
          f"band power {chain.band_power_description()}")
    print()
    features = chain.features()
    header = ["channel", "raw std", "rms", *BANDS, "events", "artifact", "dropouts", "bad"]
    units = ["", "µV", "µV", "µV²", *[""] * (len(BANDS) - 1), "", "%", "", ""]
    rows = []
    for c, name in enumerate(recording.names):
        rows.append([name, number(chain.raw_stats[c].std, 2), number(features.rms[c], 2),
                     *(number(features.band_power[b][c], 2) for b in BANDS), str(features.events[c]),
                     number(100 * features.artifact_fraction[c], 3), str(features.dropout_runs[c]),
                     chain.bad.get(c, "")])
    print_columns([header, units, *rows], left={0, len(header) - 1})
    print()
    good = [c for c in range(recording.channels) if c not in chain.bad]
    alpha = features.band_power["alpha"][good]
    if len(alpha) and np.isfinite(alpha).any() and np.nanmax(alpha) > 0:
        print(f"strongest alpha: {recording.names[good[int(np.nanargmax(alpha))]]}")
    if chain.bad:
        print(f"bad channels (no events, no headline): {', '.join(recording.names[c] for c in chain.bad)}")
    events = len(chain.event_samples)
    if synthetic is not None:
        found = sum(1 for s, c in synthetic.spikes
                    if any(ch == c and 0 <= e - s < 20 for e, ch in zip(chain.event_samples, chain.event_channels)))
        print(f"spikes inserted: {len(synthetic.spikes)}, found: {found}; events reported: {events}")
    else:
        print(f"events reported: {events}")
    timing = chain.block_us()
    budget = BLOCK / fs * 1e6
    print(f"processing time per block: median {timing['median']:.1f} µs, p99 {timing['p99']:.1f} µs "
          f"(a block lasts {budget:,.0f} µs: {budget / timing['median']:,.0f}x faster than real time)")


def number(value: float, decimals: int) -> str:
    """A table cell: fixed decimals, never "-0", "-" for a missing value."""
    if not np.isfinite(value):
        return "-"
    text = f"{value:.{decimals}f}"
    return text[1:] if text.startswith("-") and float(text) == 0 else text


def print_columns(rows: list[list[str]], left: set[int]) -> None:
    """Rows of cells in columns as wide as their widest cell, two spaces apart;
    columns in `left` aligned left, the others right."""
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    for row in rows:
        cells = [cell.ljust(w) if i in left else cell.rjust(w) for i, (cell, w) in enumerate(zip(row, widths))]
        print("  ".join(cells).rstrip())


def summary(recording: Recording, chain: Chain) -> dict[str, Any]:
    fs = recording.sample_rate
    band_power = chain.mean_band_power()
    features = chain.features()
    return {
        "sample_rate": fs,
        "duration_s": recording.duration,
        "channels": list(recording.names),
        "bad_channels": [{"channel": recording.names[c], "reason": reason} for c, reason in chain.bad.items()],
        "events": [{"time_s": s / fs, "channel": recording.names[c]}
                   for s, c in zip(chain.event_samples, chain.event_channels)],
        # null where a recording is shorter than one band-power window
        "band_power": {name: [float(v) if np.isfinite(v) else None for v in band_power[name]] for name in BANDS},
        # runs of samples that were not numbers, per channel, and the samples in them
        "dropouts": {"runs": features.dropout_runs.tolist(), "samples": features.dropout_samples.tolist()},
        "block_us": chain.block_us(),
    }


def write_json(path: str, data: dict[str, Any]) -> str:
    """Writes the summary (whole, or to a fallback file); returns the path written."""
    def write(f: Any) -> None:
        json.dump(data, f, indent=1, allow_nan=False)
        f.write("\n")
    return cli.write_atomic(path, write, prog="demo.py")


def write_figure(path: str, recording: Recording, chain: Chain, channel: int, featured: FeaturedEvent) -> str:
    """Draws the figure and writes it in the format its extension names (whole, or
    to a fallback file); returns the path written."""
    import matplotlib.pyplot as plt

    fs = recording.sample_rate
    fig = plt.figure(figsize=(12, 12), layout="constrained")
    grid = fig.add_gridspec(4, 2, width_ratios=[1, 0.13], height_ratios=[1.3, 1, 0.8, 1])
    traces, spectrum, bands, raster = (fig.add_subplot(grid[r, 0]) for r in range(4))
    spectrum.sharex(bands)
    raster.sharex(bands)
    side = [fig.add_subplot(grid[r, 1]) for r in range(4)]
    for ax in side:
        ax.axis("off")
    fig.suptitle(f"{os.path.basename(recording.source)}: {recording.channels} channels, "
                 f"{recording.duration:g} s at {fs:g} Hz", fontsize=13)

    # Raw against filtered, a few channels around the largest event.
    if featured.window is not None:
        raw, filtered = featured.window
        shown = trace_channels(featured.channel, recording.channels)
        t = (featured.start + np.arange(len(raw))) / fs
        raw_c = raw[:, shown] - raw[:, shown].mean(axis=0)
        # Traces as far apart as the background is wide (a robust σ, blind to the event
        # itself, which may reach into its neighbours).
        sigma = [1.4826 * np.median(np.abs(x - np.median(x, axis=0)), axis=0) for x in (raw_c, filtered[:, shown])]
        spacing = 6.0 * max(float(np.max(sigma[0])), float(np.max(sigma[1])), 1e-3)
        for i, c in enumerate(shown):
            offset = -i * spacing
            traces.plot(t, raw_c[:, i] + offset, color="0.65", lw=0.8, label="raw (mean removed)" if i == 0 else None)
            traces.plot(t, filtered[:, c] + offset, color="C0", lw=1.0, label="filtered" if i == 0 else None)
        traces.axvline(featured.sample / fs, color="C3", lw=0.8, ls="--", label="detected event")
        traces.set_yticks([-i * spacing for i in range(len(shown))], [recording.names[c] for c in shown])
        traces.set_xlim(t[0], t[-1])
        traces.set_title(f"largest event: {recording.names[featured.channel]} at {featured.sample / fs:.2f} s, "
                         f"{featured.amplitude:.0f} µV filtered  (traces {spacing:.0f} µV apart)", fontsize=10)
        traces.set_xlabel("time (s)")
        side[0].legend(*traces.get_legend_handles_labels(), loc="center left", fontsize=9, frameon=False)
    else:
        traces.text(0.5, 0.5, "no event detected", ha="center", va="center", transform=traces.transAxes)
        traces.set_yticks([])

    # Spectrogram of the chosen channel, as a density (µV²/Hz, in dB).
    spectrogram = chain.spectrogram
    assert spectrogram is not None
    power = spectrogram.power
    if len(power):
        size = spectrogram.size
        window_energy = 3.0 * (size - 1) / 8.0  # Σw² of the symmetric Hann window
        density = power.astype(np.float64) * 2.0 / (fs * window_energy)
        db = 10.0 * np.log10(np.maximum(density, 1e-12))
        times, freqs = spectrogram.times, spectrogram.frequencies
        hop_s = spectrogram.hop / fs
        image = spectrum.imshow(db.T, origin="lower", aspect="auto", cmap="magma",
                                extent=(times[0] - hop_s / 2, times[-1] + hop_s / 2, freqs[0], freqs[-1]),
                                vmin=float(np.percentile(db, 5)), vmax=float(np.percentile(db, 99.5)))
        bar = fig.colorbar(image, ax=side[1], location="left", fraction=0.5, pad=0.0)
        bar.set_label("PSD (dB re 1 µV²/Hz)")
    spectrum.set_ylabel("frequency (Hz)")
    spectrum.set_title(f"spectrogram of {recording.names[channel]} (filtered)", fontsize=10)
    spectrum.tick_params(labelbottom=False)

    # Band power each second, averaged over the good channels.
    series = chain.band_power_series
    good = [c for c in range(recording.channels) if c not in chain.bad] or list(range(recording.channels))
    seconds = np.asarray(chain.band_power_ends) / fs
    few = len(series) <= 3  # lines of one or two points would not show: points
    for b, name in enumerate(BANDS):
        low, high = BANDS[name]
        bands.plot(seconds, series[:, b, good].mean(axis=1), lw=1.2, marker="o" if few else None,
                   label=f"{name} {low:g}-{high:g} Hz")
    if len(series):
        bands.set_yscale("log")
    else:
        window_s = chain.fft_size / chain.analysis_rate
        bands.text(0.5, 0.5, f"no band power: the recording is shorter than one {window_s:.3g} s window",
                   ha="center", va="center", transform=bands.transAxes)
        bands.set_yticks([])
    bands.set_ylabel("band power (µV²)")
    bands.set_title("band power each second, mean over the good channels", fontsize=10)
    bands.tick_params(labelbottom=False)
    side[2].legend(*bands.get_legend_handles_labels(), loc="center left", fontsize=9, frameon=False)

    # Events on a time × channel raster: every channel when they fit the panel's
    # height (RASTER_ROWS), else only the channels with events, each named.
    events_on = sorted(set(chain.event_channels))
    rows = list(range(recording.channels)) if recording.channels <= RASTER_ROWS else events_on
    row_of = {c: r for r, c in enumerate(rows)}
    raster.scatter(np.asarray(chain.event_samples) / fs, [row_of[c] for c in chain.event_channels], s=40,
                   marker="|", color="C3", linewidths=1.5, clip_on=False)
    raster.set_ylim(max(len(rows), 1) - 0.5, -0.5)
    step = max(1, -(-len(rows) // RASTER_NAMES))
    ticks = list(range(0, len(rows), step))
    raster.set_yticks(ticks, [recording.names[rows[r]] for r in ticks], fontsize=8 if len(ticks) <= 16 else 6)
    raster.set_xlim(0, recording.duration)
    raster.set_xlabel("time (s)")
    where = "" if rows is not events_on else f" on {len(events_on)} of {recording.channels} channels (those shown)"
    raster.set_title(f"{len(chain.event_samples)} event{'s' * (len(chain.event_samples) != 1)}{where}", fontsize=10)
    raster.grid(axis="x", color="0.9")

    try:
        return cli.write_atomic(path, lambda f: fig.savefig(f, format=cli.extension(path)[1:], dpi=100),
                                binary=True, prog="demo.py")
    finally:
        plt.close(fig)


def trace_channels(channel: int, channels: int) -> list[int]:
    """The event's channel with neighbours on either side, at most TRACE_CHANNELS."""
    first = min(max(0, channel - 1), max(0, channels - TRACE_CHANNELS))
    return list(range(first, min(channels, first + TRACE_CHANNELS)))


if __name__ == "__main__":
    sys.exit(main())
