"""Process a live LSL stream in real time, and measure the latency.

Lab streaming layer (LSL) is how amplifiers, eye trackers and stimulus programs talk
to each other in BCI labs. This program sits on an EEG stream the way an online BCI
does: it pulls what arrives, rebuffers it into fixed 32-sample blocks and runs each
block through

    dropout repair (a sample that is not a number holds the channel's last good
    value, counted) -> common average reference (two channels or more) -> band-pass
    1-40 Hz and mains notch (one SosFilter over all channels, started in its steady
    state) -> band power per channel and band every 250 ms, over the last two
    seconds or more brought to 100-200 Hz (a Decimator), the same at any rate,

the demo's chain (`chain.py`, `Chain(..., live=True)`),

pushing each estimate as a second LSL stream, "vorla-bandpower" (channels x bands
floats, stamped with the timestamp of the newest input sample it used).

    python examples/realtime.py                    # its own player: synthetic EEG, 64 channels at 1 kHz
    python examples/realtime.py --input rec.edf    # its own player, pushing a recording
    python examples/realtime.py --stream NAME      # an EEG stream already on the network

Without --stream the program starts its own player in a child process. The player
announces its stream under a random per-run identity and the processor connects
only to that child's stream, never to one that somebody else announces; processing
a stream from the network is the user's explicit choice (--stream). The player pushes
the recording at its real rate once the processor is connected, in small chunks as
samples come due, each stamped at its nominal time (the LSL clock at the stream's
start plus index / rate), as an amplifier with its own clock does.

At the end (--seconds, or Ctrl-C) it reports samples pushed and received, gaps, the
end-to-end latency (newest input sample's stamp -> its band powers pushed), the
processing time per block, and the stream clock's drift and jitter, fitted with
vorla's LinearDrift on (timestamp, sample index) pairs through a SampleClock.

Falling behind: a block processed more than --max-lag after its newest sample was
stamped is counted as late; when more than --max-lag of samples wait in the inlet,
they are dropped and counted, and processing goes on with the newest data (a gap,
reported). The inlet's buffer is bounded, so memory stays bounded even if the loop
stalls. --slow MS adds that much work per block, to watch this happen.

Streaming changes nothing but latency: the band powers pushed equal, value for value,
the same chain run offline over the same samples in one pass.
"""

from __future__ import annotations

import argparse
import json
import math
import multiprocessing as mp
import os
import secrets
import signal
import sys
import threading
import time
from dataclasses import dataclass, field
from multiprocessing.connection import Connection
from multiprocessing.synchronize import Event
from typing import Any, Iterator

import numpy as np
import numpy.typing as npt

import cli
import vorla
from chain import BANDS, Chain
from recordings import Block, Recording, RecordingError, one_line, open_recording, synthetic_recording

BLOCK = 32  # samples per processing block
ESTIMATE_SECONDS = 0.25  # one band-power estimate per this much stream time
OUTPUT_NAME = "vorla-bandpower"
SYNTHETIC_CHANNELS, SYNTHETIC_RATE = 64, 1000.0
SYNTHETIC_SECONDS = 60.0  # a longer run repeats the synthetic EEG
PULL_TIMEOUT = 0.1  # s: how long one pull waits for the rest of a block
IDLE_END = 1.0  # s without samples after the player is done: the rest was lost
PLAYER_BUFFER = 2  # s the player holds for a processor that stalls (LSL drops the oldest beyond)
START_TIMEOUT = 30.0  # s for the player to start, announce its stream and see the processor
LONGEST_RUN = 7 * 24 * 3600.0  # s: --seconds at most a week
LONGEST_LAG = 60.0  # s: --max-lag, which sizes the inlet's buffer
RING_BLOCKS = 1 << 18  # per-block measures kept for the report: the latest ~2 h at 1 kHz


class Failure(Exception):
    """Ends the run with a one-line message and an exit status."""

    def __init__(self, message: str, status: int = 1) -> None:
        super().__init__(message)
        self.status = status


# ---- the chain: CAR -> band-pass + notch -> band power (chain.py's, as the demo's) ----

def live_chain(channels: int, rate: float, line_hz: float | None) -> Chain:
    """The demo's chain, band powers only, every ESTIMATE_SECONDS, after a common
    average reference (none for a single channel, whose reference is itself)."""
    return Chain(channels, rate, line_hz=line_hz, estimate_s=ESTIMATE_SECONDS, reference=True, live=True)


# ---- the player (a child process) ----

def play(source: str | None, seconds: float, token: str, conn: Connection, stop: Event, release: Event) -> None:
    """Announces a stream identified by `token`, waits for the processor to connect,
    then pushes the recording in real time until done or `stop`; reports ("announced",
    uid), then ("done", samples pushed), or ("error", message). The stream stays open
    until `release`, so the processor can take all that was pushed."""
    import pylsl

    try:
        recording = open_recording(source) if source else synthetic_recording(
            SYNTHETIC_CHANNELS, SYNTHETIC_RATE, min(seconds, SYNTHETIC_SECONDS))
        rate = recording.sample_rate
        info = pylsl.StreamInfo(f"vorla-player-{token[:8]}", "EEG", recording.channels, rate, "float32", token)
        info.set_channel_labels(recording.names)
        info.set_channel_units("microvolts")
        outlet = pylsl.StreamOutlet(info, max_buffered=PLAYER_BUFFER)
        conn.send(("announced", outlet.get_info().uid()))
        connected = False
        while not stop.is_set() and not connected:
            connected = outlet.wait_for_consumers(0.1)
        total = round(seconds * rate) if source is None else min(round(seconds * rate), recording.n_samples)
        pushed = push_in_real_time(outlet, pieces(recording, source is None), rate, total, stop) if connected else 0
        conn.send(("done", pushed))
        release.wait()
    except RecordingError as e:
        conn.send(("error", str(e)))
    except Exception as e:  # reported by the processor, in one line
        conn.send(("error", f"the player failed: {type(e).__name__}: {e}"))


def pieces(recording: Recording, repeat: bool) -> Iterator[Block]:
    """The recording in one-second pieces, from the start again if `repeat`."""
    while True:
        yield from recording.blocks(max(1, round(recording.sample_rate)))
        if not repeat:
            return


def push_in_real_time(outlet: Any, source: Iterator[Block], rate: float, total: int, stop: Event) -> int:
    """Pushes `total` samples, each as soon as its nominal time has come, stamped with
    that time; returns how many were pushed (fewer if stopped)."""
    import pylsl

    start = pylsl.local_clock()
    pushed = 0
    for piece in source:
        offset = 0
        while offset < len(piece):
            if stop.is_set() or pushed == total:
                return pushed
            now = pylsl.local_clock()
            due = min(int((now - start) * rate) + 1 - pushed, len(piece) - offset, total - pushed)
            if due <= 0:
                time.sleep(max(0.0, start + pushed / rate - now))
                continue
            stamps = start + np.arange(pushed, pushed + due) / rate
            outlet.push_chunk(piece[offset : offset + due], stamps.tolist())
            pushed += due
            offset += due
    return pushed


# ---- figures ----

class Ring:
    """The most recent `capacity` values of a measure, in a buffer made once."""

    def __init__(self, capacity: int) -> None:
        self.data = np.zeros(max(1, capacity))
        self.count = 0

    def add(self, value: float) -> None:
        self.data[self.count % len(self.data)] = value
        self.count += 1

    def values(self) -> npt.NDArray[np.float64]:
        return self.data[: min(self.count, len(self.data))]


@dataclass
class Figures:
    rate: float
    capacity: int  # blocks the run is expected to hold
    samples_pushed: int | None = None  # unknown for a stream from the network
    samples_received: int = 0
    gaps: int = 0
    missing: int = 0  # samples the gaps stand for
    reordered: int = 0
    late_blocks: int = 0
    dropped: int = 0  # samples dropped to catch up
    blocks: int = 0
    estimates: int = 0
    lost_stream: bool = False
    interrupted: bool = False
    latency: Ring = field(init=False)  # s, per estimate
    processing: Ring = field(init=False)  # s, per block
    clock_times: Ring = field(init=False)  # nominal time of each block's newest sample
    clock_stamps: Ring = field(init=False)  # and its timestamp
    drift: Any = field(default_factory=lambda: vorla.LinearDrift())

    def __post_init__(self) -> None:
        kept = min(self.capacity, RING_BLOCKS) + 16
        self.latency = Ring(kept)
        self.processing = Ring(kept)
        self.clock_times = Ring(kept)
        self.clock_stamps = Ring(kept)

    def add_clock_pair(self, nominal: float, stamp: float) -> None:
        """One sample's nominal time (from the SampleClock) and its stamp: the drift is
        fitted to their difference."""
        self.drift.add_measurement(nominal, stamp - nominal)
        self.clock_times.add(nominal)
        self.clock_stamps.add(stamp)

    def clock(self) -> tuple[float | None, float | None]:
        """Drift in ppm of the stamps against the nominal rate, and the RMS of what the
        fitted line leaves over, in ms."""
        if self.drift.count < 3:
            return None, None
        predicted = np.array([self.drift.correct(t) for t in self.clock_times.values()])
        residual = self.clock_stamps.values() - predicted
        return self.drift.slope * 1e6, float(np.sqrt(np.mean(residual * residual))) * 1e3

    def summary(self) -> dict[str, Any]:
        def stat(values: npt.NDArray[np.float64], q: float, scale: float) -> float | None:
            return float(np.percentile(values, q)) * scale if len(values) else None

        latency, processing = self.latency.values(), self.processing.values()
        median_latency, median_processing = stat(latency, 50, 1e3), stat(processing, 50, 1e6)
        share = (median_processing / 1e3 / median_latency
                 if median_processing is not None and median_latency else None)
        drift_ppm, jitter_ms = self.clock()
        return {
            "samples_pushed": self.samples_pushed,
            "samples_received": self.samples_received,
            "gaps": self.gaps,
            "latency_ms": {"median": median_latency, "p99": stat(latency, 99, 1e3),
                           "max": float(latency.max()) * 1e3 if len(latency) else None},
            "processing_us": {"median": median_processing, "p99": stat(processing, 99, 1e6)},
            "processing_share": share,
            "drift_ppm": drift_ppm,
            "jitter_ms": jitter_ms,
        }


def report(figures: Figures, summary: dict[str, Any], max_lag: float) -> None:
    def num(value: float | None, style: str) -> str:
        return "-" if value is None else format(value, style)

    pushed = summary["samples_pushed"]
    lost = "" if pushed is None else f", lost {pushed - figures.samples_received - figures.dropped}"
    ending = " (stream lost)" if figures.lost_stream else " (interrupted)" if figures.interrupted else ""
    print(f"samples     pushed {'unknown' if pushed is None else pushed}, received {figures.samples_received}"
          f"{lost}, gaps {figures.gaps}, out of order {figures.reordered}{ending}")
    print(f"behind      late blocks {figures.late_blocks} (processed over {max_lag * 1e3:g} ms after their "
          f"newest sample), dropped {figures.dropped} samples to catch up")
    lat, proc = summary["latency_ms"], summary["processing_us"]
    print(f"latency     median {num(lat['median'], '.2f')} ms, p99 {num(lat['p99'], '.2f')} ms, "
          f"max {num(lat['max'], '.2f')} ms ({figures.estimates} estimates: newest input stamp -> pushed)")
    share = summary["processing_share"]
    print(f"processing  median {num(proc['median'], '.1f')} µs, p99 {num(proc['p99'], '.1f')} µs per block "
          f"({figures.blocks} blocks), {num(None if share is None else share * 100, '.1f')} % of the latency")
    drift, jitter = summary["drift_ppm"], summary["jitter_ms"]
    rate = "" if drift is None else f" (effective rate {figures.rate / (1 + drift * 1e-6):.4f} Hz)"
    print(f"clock       drift {num(drift, '+.3f')} ppm{rate}, jitter {num(jitter, '.4f')} ms RMS")
    runs = summary["dropouts"]
    hit = [f"{name} {count}" for name, count in zip(runs["channels"], runs["runs"]) if count]
    print(f"dropouts    {sum(runs['runs'])} runs of samples that were not numbers, held at the last good value"
          f"{' (' + ', '.join(hit) + ')' if hit else ''}")


# ---- the processing loop ----

def process_stream(inlet: Any, outlet: Any, chain: Chain, figures: Figures, dtype: Any,
                   seconds: float, max_lag: float, slow: float, player: Connection | None,
                   interrupt: threading.Event) -> None:
    """Pulls, rebuffers into blocks, processes and pushes until the player is done and
    drained (own player), `seconds` have passed (a stream from the network), the
    stream is lost, or `interrupt` (Ctrl-C, seen between two pulls so that nothing
    pulled goes uncounted)."""
    import pylsl
    from pylsl.util import LostError

    rate, channels = chain.sample_rate, chain.channels
    pending = np.zeros((BLOCK, channels), dtype=dtype)  # the block being filled, as pulled
    block = pending if dtype == np.float32 else np.zeros((BLOCK, channels), dtype=np.float32)
    stamps = np.zeros(BLOCK)
    period = 1.0 / rate
    filled, last_stamp = 0, math.nan
    clock: Any = None  # the stream's SampleClock, from its first sample's stamp
    started = pylsl.local_clock()
    pushed: int | None = None  # by the player, once it is done
    idle_since = math.nan
    tty = sys.stderr.isatty()
    try:
        while not interrupt.is_set():
            if inlet.samples_available() > max_lag * rate:
                figures.dropped += inlet.flush()
            _, pulled = inlet.pull_chunk(timeout=PULL_TIMEOUT, max_samples=BLOCK - filled,
                                         dest_obj=pending[filled:], as_numpy=True)
            n = len(pulled)
            if n:
                if clock is None:
                    clock = vorla.SampleClock(float(pulled[0]), rate)
                steps = np.diff(pulled, prepend=last_stamp)
                gaps = steps > 1.5 * period
                if gaps.any():
                    figures.gaps += int(np.count_nonzero(gaps))
                    figures.missing += int(np.rint(steps[gaps] * rate).sum()) - int(np.count_nonzero(gaps))
                figures.reordered += int(np.count_nonzero(steps <= 0.0))
                stamps[filled : filled + n] = pulled
                last_stamp = float(pulled[-1])
                filled += n
                figures.samples_received += n
            if filled == BLOCK:
                filled = 0
                newest = float(stamps[-1])
                began = time.perf_counter()
                if slow:
                    time.sleep(slow)
                if block is not pending:
                    np.copyto(block, pending, casting="unsafe")
                chain.feed(block)
                estimates = [(float(stamps[end - chain.samples - 1]), powers) for end, powers in chain.new_estimates]
                for stamp, powers in estimates:  # stamped with the newest sample each one used
                    outlet.push_chunk(powers.T.astype(np.float32).reshape(1, -1), stamp)  # channels x bands
                done = pylsl.local_clock()
                figures.processing.add(time.perf_counter() - began)
                figures.blocks += 1
                if done - newest > max_lag:
                    figures.late_blocks += 1
                for stamp, _ in estimates:
                    figures.estimates += 1
                    figures.latency.add(done - stamp)
                    if tty and figures.estimates % 4 == 0:
                        status(figures)
                figures.add_clock_pair(clock.sample_to_time(figures.samples_received - 1 + figures.missing),
                                       newest)
            if player is None:
                if pylsl.local_clock() - started >= seconds:
                    return
                continue
            if pushed is None and player.poll():
                kind, value = player.recv()
                if kind == "error":
                    raise Failure(value)
                pushed = figures.samples_pushed = value
            if pushed is not None:
                if figures.samples_received + figures.dropped >= pushed:
                    return
                if n:
                    idle_since = math.nan
                elif math.isnan(idle_since):
                    idle_since = time.monotonic()
                elif time.monotonic() - idle_since > IDLE_END:
                    return  # the rest is not coming: counted as lost
    except LostError:
        figures.lost_stream = True
    finally:
        if tty:
            print(file=sys.stderr)


def status(figures: Figures) -> None:
    latency = figures.latency.values()
    print(f"\r{figures.samples_received} samples, {figures.estimates} estimates, latency median "
          f"{np.median(latency) * 1e3:.2f} ms, gaps {figures.gaps}, late {figures.late_blocks}   ",
          end="", file=sys.stderr, flush=True)


# ---- finding the stream ----

def find_stream(pylsl: Any, name: str, timeout: float) -> Any:
    """The one EEG stream called `name` on the network."""
    found: list[Any] = []
    deadline = time.monotonic() + timeout
    while not found and time.monotonic() < deadline:  # all that answer within a second
        found = pylsl.resolve_bypred(f"name='{name}' and type='EEG'", 0, 1.0)
    if not found:
        raise Failure(f"no EEG stream named {name!r} found within {timeout:g} s")
    if len(found) > 1:
        hosts = ", ".join(sorted(info.hostname() for info in found))
        raise Failure(f"{len(found)} EEG streams named {name!r} (on {hosts}): stop all but one")
    return found[0]


def find_own_stream(pylsl: Any, token: str, uid: str) -> Any:
    """The player child's stream: its per-run source id, and the uid it reported."""
    found = [info for info in pylsl.resolve_bypred(f"source_id='{token}'", 1, 5.0) if info.uid() == uid]
    if len(found) != 1:
        raise Failure("the player's stream was not found on this machine")
    return found[0]


@dataclass
class Player:
    process: Any
    conn: Connection  # its reports
    stop: Event  # stop pushing
    release: Event  # close the stream
    token: str  # its stream's source id, random per run
    uid: str  # its stream's uid

    def end(self) -> None:
        self.stop.set()
        self.release.set()
        self.process.join(5.0)
        if self.process.is_alive():
            self.process.terminate()


def start_player(source: str | None, seconds: float) -> Player:
    context = mp.get_context("spawn")  # no fork of a process that runs LSL threads
    stop, release = context.Event(), context.Event()
    ours, theirs = context.Pipe()
    token = secrets.token_hex(16)
    player = context.Process(target=play, args=(source, seconds, token, theirs, stop, release), daemon=True)
    # Ctrl-C reaches the whole terminal's process group; the child inherits "ignore"
    # from the start and stops when the processor tells it to.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        player.start()
    finally:
        signal.signal(signal.SIGINT, previous)
    if not ours.poll(START_TIMEOUT):
        raise Failure("the player did not start")
    kind, value = ours.recv()
    if kind == "error":
        raise Failure(value)
    return Player(player, ours, stop, release, token, value)


# ---- the program ----

def parse(argv: list[str] | None) -> argparse.Namespace:
    parser = cli.Parser(
        prog="realtime.py", description="Process an LSL EEG stream in real time (CAR -> band-pass + notch -> band power "
                    f"every 250 ms, pushed as {OUTPUT_NAME!r}) and report latency, losses and clock drift.")
    source = parser.add_mutually_exclusive_group()
    source.add_argument("--stream", metavar="NAME", help="process this EEG stream from the network "
                        "(default: start a player of our own)")
    source.add_argument("--input", metavar="FILE", help="recording for our player (any file MNE reads; "
                        "default: synthetic EEG, 64 channels at 1 kHz)")
    parser.add_argument("--seconds", type=cli.number(0.0, LONGEST_RUN, low_open=True), default=30.0,
                        help="how long to run, at most a week (default 30)")
    parser.add_argument("--line", type=cli.number(0.0), default=50.0, metavar="HZ",
                        help="mains frequency to notch out, 0 for none (default 50)")
    parser.add_argument("--max-lag", type=cli.number(0.0, LONGEST_LAG, low_open=True), default=0.25, metavar="S",
                        help="a block processed later than this is late; a backlog longer than this is "
                             f"dropped (default 0.25 s, at most {LONGEST_LAG:g})")
    parser.add_argument("--slow", type=cli.number(0.0, 10_000.0), default=0.0, metavar="MS",
                        help="add this much work per block, to see the processor fall behind")
    parser.add_argument("--json", metavar="FILE", help="also write the figures as JSON")
    args = parser.parse_args(argv)
    # The name goes into a discovery query: quotes would change the query itself.
    if args.stream is not None and (not args.stream or set(args.stream) & set("'\"")):
        parser.error("--stream needs a name without quotes")
    try:
        cli.output_path(args.json, "--json")
    except cli.UsageError as e:
        parser.error(str(e))
    return args


def run(args: argparse.Namespace) -> dict[str, Any]:
    if args.input is not None:
        try:
            open_recording(args.input)  # refuse a bad file before starting anything
        except RecordingError as e:
            raise Failure(str(e), 2) from e
    try:
        import pylsl
    except ImportError as e:
        raise Failure("live streams need pylsl: pip install 'vorla[examples]'") from e
    source = args.stream or args.input or "synthetic EEG"
    player = start_player(args.input, args.seconds) if args.stream is None else None
    try:
        if player is not None:
            info = find_own_stream(pylsl, player.token, player.uid)
            flags = 0  # same machine, same clock
        else:
            info = find_stream(pylsl, args.stream, 5.0)
            flags = pylsl.proc_clocksync  # stamps into this machine's clock, so latency means something
        rate, channels = info.nominal_srate(), info.channel_count()
        dtype = {pylsl.cf_float32: np.float32, pylsl.cf_double64: np.float64, pylsl.cf_int32: np.int32,
                 pylsl.cf_int16: np.int16, pylsl.cf_int8: np.int8}.get(info.channel_format())
        if rate <= 0 or dtype is None:
            raise Failure(f"{source}: needs a regular sample rate and numeric samples", 2)
        try:
            chain = live_chain(channels, rate, args.line or None)
        except ValueError as e:  # a rate too low for the pass band and the bands
            raise Failure(f"{source} at {rate:g} Hz: {e}", 2) from e
        # Everything is ready before the inlet opens: from then on the stream's samples
        # queue up for us. Its labels are in the full description, which discovery
        # does not carry.
        inlet = pylsl.StreamInlet(info, max_buflen=math.ceil(2 * args.max_lag), recover=False,
                                  processing_flags=flags)
        described = inlet.info(5.0).get_channel_labels() or [None] * channels
        labels = [label or f"ch{c + 1}" for c, label in enumerate(described)]
        out = pylsl.StreamInfo(OUTPUT_NAME, "BandPower", channels * len(BANDS), 1 / ESTIMATE_SECONDS,
                               "float32", f"{OUTPUT_NAME} {info.source_id()}")
        out.set_channel_labels([f"{label} {band}" for label in labels for band in BANDS])
        outlet = pylsl.StreamOutlet(out)
        reference = "" if chain.reference else " (no common average reference: one channel)"
        print(f"{source}: {channels} channels at {rate:g} Hz -> {OUTPUT_NAME}: {channels} x "
              f"{len(BANDS)} band powers ({', '.join(BANDS)}) every {ESTIMATE_SECONDS * 1e3:g} ms, "
              f"blocks of {BLOCK} samples, band power {chain.band_power_description()}{reference}", flush=True)
        figures = Figures(rate, int(args.seconds * rate / BLOCK))
        inlet.open_stream(5.0)
        if player is None:
            # Joining a stream that is already running: its first clock offset is
            # measured now, not at the first pull, and what arrived meanwhile is the
            # stream before we joined, not a backlog of ours.
            inlet.time_correction(5.0)
            inlet.flush()
        interrupt = threading.Event()
        previous = signal.signal(signal.SIGINT, lambda *_: interrupt.set())
        try:
            process_stream(inlet, outlet, chain, figures, dtype, args.seconds,
                           args.max_lag, args.slow / 1e3, None if player is None else player.conn, interrupt)
        finally:
            signal.signal(signal.SIGINT, previous)
        if interrupt.is_set():
            figures.interrupted = True
            if player is not None:  # count what it pushed before it stopped
                player.stop.set()
                finish_after_stop(inlet, player.conn, figures)
        inlet.close_stream()  # before the player's outlet goes, so neither side sees a broken link
        del inlet
    finally:
        if player is not None:
            player.end()
    summary = figures.summary()
    summary["dropouts"] = {"channels": labels, "runs": chain.dropouts.runs.tolist(),
                           "samples": chain.dropouts.samples.tolist()}
    report(figures, summary, args.max_lag)
    return summary


def finish_after_stop(inlet: Any, conn: Connection, figures: Figures) -> None:
    """After Ctrl-C: the player's count, and what it pushed that is still on its way
    (counted as received, not processed)."""
    if conn.poll(2.0):
        kind, value = conn.recv()
        if kind == "done":
            figures.samples_pushed = value
    from pylsl.util import LostError

    deadline = time.monotonic() + IDLE_END
    while figures.samples_received + figures.dropped < (figures.samples_pushed or 0):
        if time.monotonic() > deadline:
            break
        try:
            _, stamps = inlet.pull_chunk(timeout=0.1, max_samples=1024, as_numpy=True)
        except LostError:
            break
        figures.samples_received += len(stamps)


def write_json(path: str, summary: dict[str, Any]) -> str:
    """Writes the figures (whole, or to a fallback file); returns the path written."""
    def write(f: Any) -> None:
        json.dump(summary, f, indent=2)
        f.write("\n")
    return cli.write_atomic(path, write, prog="realtime.py")


def main(argv: list[str] | None = None) -> int:
    args = parse(argv)
    try:
        summary = run(args)
        if args.json and write_json(args.json, summary) != args.json:
            return cli.FAILED
    except Failure as e:
        print(f"realtime.py: error: {e}", file=sys.stderr)
        return e.status
    except OSError as e:
        print(f"realtime.py: error: {one_line(e)}", file=sys.stderr)
        return cli.FAILED
    except KeyboardInterrupt:
        print("realtime.py: interrupted", file=sys.stderr)
        return cli.INTERRUPTED
    return 0


if __name__ == "__main__":
    sys.exit(main())
