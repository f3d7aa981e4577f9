"""Features of many recordings at once, on Dask: one machine's cores or a cluster.

    python examples/batch.py recordings/ 'study/**/*.bdf' --out features.csv

A study has hundreds of recordings. vorla's objects neither pickle nor release the
interpreter lock, so the unit of work is a whole recording: each task opens one
file, streams it through the demo's chain (`chain.py`: band-pass and notch,
spike and artifact detection, running statistics, band power) and returns a row
of features per channel: mean band power (delta, theta, alpha, beta, µV²), spike
events, artifact fraction and RMS. The rows of every recording, sorted by path,
make one tidy table: CSV, or Parquet when the name ends in `.parquet`.

A recording that fails (unreadable, truncated, no EEG channel) becomes a row with
its error text and the batch goes on; the last line counts the failures, and the
exit status is 1 only when every recording failed. Dask runs the tasks on a
`LocalCluster` of worker processes, one thread each (`--workers`, default: the
machine's cores), or on a running cluster (`--scheduler tcp://host:8786`, or
`--scheduler-file` on HPC, where the files must be on a shared filesystem). A
worker that dies mid-task is replaced and its task run again. `--serial` runs the
same task in a plain loop, without Dask. `--synthetic N` makes N synthetic
recordings (seeded, written as EDF first, so they take the same reading path), and
`--bench` measures recordings per second serially and on 1 and 2 workers.
"""

from __future__ import annotations

import argparse
import csv
import glob
import json
import math
import os
import re
import sys
import tempfile
import time
from contextlib import ExitStack, contextmanager
from typing import Any, Callable, Iterable, Iterator, TypeVar

import cli
from chain import BANDS, run
from recordings import DIRECTORY_FORMATS, RecordingError, one_line, open_recording, synthetic_eeg, write_edf

# What MNE's read_raw opens by extension (a directory is searched for these). A
# ".eeg" file is a Nihon Kohden recording, unless a BrainVision header beside it
# makes it that recording's data file.
EXTENSIONS = (".edf", ".bdf", ".gdf", ".fif", ".fif.gz", ".vhdr", ".ahdr", ".set", ".cnt", ".nxe", ".eeg")
BRAINVISION_HEADERS = (".vhdr", ".ahdr")
COLUMNS = ["path", "duration_s", "sample_rate", "channel", *BANDS, "events", "artifact_fraction", "rms",
           "dropouts", "dropout_samples", "bad", "error"]
SHORTEST_S = 2.0  # a synthetic recording's: a band-power window and a spike after the first second
FEED_BLOCK = 1024  # samples per call into the chain: its results do not depend on it

Row = dict[str, Any]
T = TypeVar("T")


UsageError = cli.UsageError
TABLE_FORMATS = (".csv", ".parquet")


def recording_features(path: str, line_hz: float | None = 50.0, channels: list[str] | None = None,
                       exclude: list[str] | None = None) -> list[Row]:
    """The task: one recording in, its rows out (a single error row if it fails). A
    bad channel's row names the reason in `bad`; its spikes are not counted.

    Runs inside a worker: everything vorla makes is made here, since it cannot be
    pickled across processes."""
    try:
        recording = open_recording(path, channels, exclude)
        chain = run(recording, FEED_BLOCK, line_hz=line_hz, raw_stats=False)
    except RecordingError as e:
        return [error_row(path, str(e))]
    except Exception as e:  # noqa: BLE001 - one bad file must not stop a study
        return [error_row(path, described(e))]
    features = chain.features()
    rows = []
    for c, name in enumerate(recording.names):
        row: Row = {"path": path, "duration_s": recording.duration, "sample_rate": recording.sample_rate,
                    "channel": name}
        row.update({band: float(features.band_power[band][c]) for band in BANDS})
        row.update(events=int(features.events[c]), artifact_fraction=float(features.artifact_fraction[c]),
                   rms=float(features.rms[c]), dropouts=int(features.dropout_runs[c]),
                   dropout_samples=int(features.dropout_samples[c]), bad=chain.bad.get(c, ""), error="")
        rows.append(row)
    return rows


def error_row(path: str, error: str) -> Row:
    row: Row = {column: None for column in COLUMNS}
    row.update(path=path, error=error)
    return row


def main(argv: list[str] | None = None) -> int:
    args = parse_args(argv)
    return cli.run_main("batch.py", lambda: study(args))


def study(args: argparse.Namespace) -> int:
    with ExitStack() as stack:
        cli.output_path(args.out, "--out", TABLE_FORMATS)
        check_scheduler(args)
        paths = find_recordings(args.inputs)
        folder = None
        if args.synthetic:
            # Beside the output, which on a cluster is where the workers can read too.
            folder = stack.enter_context(tempfile.TemporaryDirectory(
                prefix=".synthetic-", dir=os.path.dirname(os.path.abspath(args.out))))
            paths += write_synthetic(folder, args.synthetic, args.synthetic_channels, args.seconds, args.rate)
        if not paths:
            raise UsageError("no recordings found in " + " ".join(args.inputs))
        if args.bench:
            bench(paths, args)
            return 0
        task = TaskArgs(args.line or None, args.channels, args.exclude)
        if args.serial:
            results = [task(p) for p in with_progress(paths, len(paths))]
        else:
            client = stack.enter_context(connect(args))
            results = run_on_dask(client, paths, task)
    if folder is not None:  # the temporary folder is gone: name those by file
        for row in (row for rows in results for row in rows):
            if row["path"].startswith(folder + os.sep):
                row["path"] = "synthetic/" + os.path.basename(row["path"])
    rows = sorted_rows(results)
    written = write_table(args.out, rows)
    failed = sum(1 for r in results if r and r[0]["error"])
    print(f"{len(paths)} recordings, {len(rows) - failed} channel rows written to {written}; "
          f"failed: {failed}")
    return cli.FAILED if failed == len(paths) or written != args.out else 0


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    parser = cli.Parser(
        prog="batch.py", description="Per-channel features of many EEG recordings, on Dask.")
    parser.add_argument("inputs", nargs="*", metavar="DIR_OR_GLOB",
                        help="recordings: files, directories (searched recursively) or glob patterns")
    parser.add_argument("--out", default="features.csv", help="table to write, .csv or .parquet, checked before the work starts "
                        "(default: features.csv)")
    parser.add_argument("--channels", type=cli.names, metavar="A,B,...",
                        help="process these channels of every recording (default: every EEG channel)")
    parser.add_argument("--exclude", type=cli.names, metavar="A,B,...", help="leave these channels out")
    parser.add_argument("--line", type=cli.number(0.0), default=50.0, metavar="HZ", help="mains frequency, 0 for none (default: 50)")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--workers", type=cli.number(1, integer=True), default=os.cpu_count() or 1, metavar="N",
                       help="local worker processes (default: the machine's cores)")
    where.add_argument("--scheduler", metavar="ADDR", help="a running Dask scheduler, e.g. tcp://host:8786")
    where.add_argument("--scheduler-file", metavar="FILE", help="a Dask scheduler file (HPC)")
    where.add_argument("--serial", action="store_true", help="a plain loop, no Dask")
    synthetic = parser.add_argument_group("synthetic recordings")
    synthetic.add_argument("--synthetic", type=cli.number(0, integer=True), default=0, metavar="N",
                           help="make N of them")
    synthetic.add_argument("--synthetic-channels", type=cli.number(1, 64, integer=True), default=8, metavar="N",
                           help="1-64 (default: 8)")
    synthetic.add_argument("--seconds", type=cli.number(SHORTEST_S, 24 * 3600.0), default=60.0,
                           help=f"{SHORTEST_S:g} s to a day (default: 60)")
    synthetic.add_argument("--rate", type=cli.number(100.0, 100_000.0), default=250.0, metavar="HZ",
                           help="100 Hz to 100 kHz (default: 250)")
    parser.add_argument("--bench", action="store_true", help="recordings per second: serial, 1 and 2 workers")
    parser.add_argument("--repeat", type=cli.number(1, integer=True), default=1, metavar="R", help="--bench runs (default: 1)")
    return parser.parse_args(argv)


def check_scheduler(args: argparse.Namespace) -> None:
    """A scheduler named by file or address, refused now if it cannot be one (Dask
    itself would wait for a missing file to appear, and take any text as a host)."""
    if args.scheduler_file is not None:
        try:
            with open(args.scheduler_file, encoding="utf-8") as f:
                address = json.load(f).get("address")
        except (OSError, ValueError, AttributeError) as e:
            raise UsageError(f"--scheduler-file {args.scheduler_file}: not a Dask scheduler file "
                             f"({one_line(e)})") from None
        if not isinstance(address, str) or not address:
            raise UsageError(f"--scheduler-file {args.scheduler_file}: holds no scheduler address")
    if args.scheduler is not None:
        if not re.fullmatch(r"[a-z][a-z0-9+.-]*://\S+|[^\s:/]+:\d+", args.scheduler):
            raise UsageError(f"--scheduler {args.scheduler}: not a scheduler address such as tcp://host:8786")


def find_recordings(inputs: list[str]) -> list[str]:
    """Every recording named, found in a named directory, or matched by a pattern; a
    name that matches nothing stays, to fail as its own row."""
    found: set[str] = set()
    for item in inputs:
        if os.path.isdir(item) and not is_directory_recording(item):
            for folder, dirs, files in os.walk(item):
                found.update(os.path.join(folder, d) for d in dirs if is_directory_recording(d))
                dirs[:] = [d for d in dirs if not is_directory_recording(d)]  # not searched inside
                found.update(os.path.join(folder, f) for f in files if is_recording_file(folder, f))
        elif glob.has_magic(item):
            found.update(p for p in glob.glob(item, recursive=True)
                         if os.path.isfile(p) or is_directory_recording(p))
        else:
            found.add(item)
    return sorted(found)


def is_directory_recording(path: str) -> bool:
    return path.rstrip("/").lower().endswith(DIRECTORY_FORMATS)


def is_recording_file(folder: str, name: str) -> bool:
    """A file a directory search takes: one MNE reads, except a BrainVision data file
    (its header stands for it)."""
    lower = name.lower()
    if lower.endswith(".eeg"):
        stem = os.path.join(folder, name[: -len(".eeg")])
        return not any(os.path.exists(stem + header) for header in BRAINVISION_HEADERS)
    return lower.endswith(EXTENSIONS)


def described(e: BaseException) -> str:
    """An unexpected failure as an error row says it: its type, then its message."""
    return f"{type(e).__name__}: {' '.join(str(e).split())}"


def write_synthetic(folder: str, count: int, channels: int, seconds: float, rate: float) -> list[str]:
    """`count` synthetic recordings, seeded by their number, as EDF files."""
    paths = []
    for i in with_progress(range(count), count, "writing"):
        eeg = synthetic_eeg(channels, rate, seconds, seed=i, spikes=max(1, int(seconds / 5)))
        path = os.path.join(folder, f"synthetic_{i:04d}.edf")
        write_edf(path, eeg.data, eeg.names, eeg.sample_rate)
        paths.append(path)
    return paths


class TaskArgs:
    """`recording_features` with the batch's settings bound: a plain picklable object."""

    def __init__(self, line_hz: float | None, channels: list[str] | None = None,
                 exclude: list[str] | None = None) -> None:
        self.line_hz = line_hz
        self.channels = channels
        self.exclude = exclude

    def __call__(self, path: str) -> list[Row]:
        return recording_features(path, self.line_hz, self.channels, self.exclude)


def distributed() -> Any:
    """dask.distributed, imported only when used (not for --serial)."""
    try:
        import distributed as dask_distributed
    except ImportError:
        raise UsageError("batch needs dask.distributed: pip install '.[examples]' (or use --serial)") from None
    return dask_distributed


def local_cluster(workers: int) -> Any:
    """A LocalCluster of `workers` processes with one thread each (vorla holds the
    interpreter lock while it computes, so threads would take turns).

    Its workers keep glibc's own malloc tuning: Dask sets MALLOC_TRIM_THRESHOLD_ for
    them, which also fixes the mmap threshold, so every block of 128 KiB or more
    is mapped afresh and page-faulted in; that cost 40 % more CPU per recording here.
    """
    import dask

    with dask.config.set({"distributed.nanny.pre-spawn-environ.MALLOC_TRIM_THRESHOLD_": None}):
        return distributed().LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                          dashboard_address=None)


@contextmanager
def connect(args: argparse.Namespace) -> Iterator[Any]:
    """A Dask client: to the named scheduler, or to a new LocalCluster."""
    dist = distributed()
    Client = dist.Client
    with ExitStack() as stack:
        try:
            if args.scheduler:
                client = stack.enter_context(Client(args.scheduler, timeout="20s"))
            elif args.scheduler_file:
                client = stack.enter_context(Client(scheduler_file=args.scheduler_file, timeout="20s"))
            else:
                cluster = stack.enter_context(local_cluster(args.workers))
                client = stack.enter_context(Client(cluster))
        except (OSError, ValueError, TypeError) as e:
            raise UsageError(f"cannot reach the Dask scheduler: {one_line(e)}") from None
        if args.scheduler or args.scheduler_file:
            # Workers elsewhere import the chain's modules from copies sent to them (to
            # the workers only: the scheduler runs no task), when a task first needs
            # them: a worker that has them already keeps its own.
            here = os.path.dirname(os.path.abspath(__file__))
            for module in ("recordings.py", "chain.py"):
                client.register_plugin(dist.diagnostics.plugin.UploadFile(os.path.join(here, module), load=False))
        yield client


def run_on_dask(client: Any, paths: list[str], task: Callable[[str], list[Row]]) -> list[list[Row]]:
    """Every path through `task` on the cluster, results in the order of `paths`. A
    task whose worker keeps dying (Dask retries it on another worker first) gives
    an error row."""
    as_completed = distributed().as_completed
    futures = client.map(task, paths, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    results: list[list[Row]] = [[] for _ in paths]
    for future in with_progress(as_completed(futures), len(paths)):
        i = index[future.key]
        try:
            results[i] = future.result()
        except Exception as e:  # noqa: BLE001 - KilledWorker and the like: the file stays a row
            results[i] = [error_row(paths[i], described(e))]
    return results


def with_progress(iterator: Iterable[T], total: int, what: str = "recordings") -> Iterator[T]:
    """The items, with a progress bar on a terminal when tqdm is there."""
    try:
        from tqdm import tqdm
    except ImportError:
        return iter(iterator)
    return iter(tqdm(iterator, total=total, desc=what, delay=1.0, disable=None))


def sorted_rows(results: list[list[Row]]) -> list[Row]:
    """Rows by path, each recording's channels in their recorded order."""
    return [row for rows in sorted(results, key=lambda r: r[0]["path"]) for row in rows]


def write_table(path: str, rows: list[Row]) -> str:
    """CSV, or Parquet for a .parquet name, written whole (or to a fallback file
    named on stderr); returns the path written."""
    if cli.extension(path) == ".parquet":
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = pa.Table.from_pylist(rows, schema=_schema())
        return cli.write_atomic(path, lambda f: pq.write_table(table, f), binary=True, prog="batch.py")

    def write_csv(f: Any) -> None:
        writer = csv.DictWriter(f, fieldnames=COLUMNS)
        writer.writeheader()
        writer.writerows({k: _cell(v) for k, v in row.items()} for row in rows)
    return cli.write_atomic(path, write_csv, prog="batch.py")


def _cell(value: Any) -> Any:
    """Floats written to read back as the same double; missing values (None, and a
    band power a recording too short for one window has not got) empty."""
    if value is None or (isinstance(value, float) and not math.isfinite(value)):
        return ""
    if isinstance(value, float):
        return repr(value)
    return value


def _schema() -> Any:
    import pyarrow as pa

    types = {"path": pa.string(), "channel": pa.string(), "error": pa.string(), "bad": pa.string(),
             "events": pa.int64(), "dropouts": pa.int64(), "dropout_samples": pa.int64()}
    return pa.schema([(c, types.get(c, pa.float64())) for c in COLUMNS])


def bench(paths: list[str], args: argparse.Namespace) -> None:
    """Recordings per second serially and on LocalClusters of 1 and 2 processes,
    and what Dask itself costs per task."""
    Client = distributed().Client
    task = TaskArgs(args.line or None)
    print(f"{len(paths)} recordings; {args.repeat} run(s) each; {os.cpu_count()} cores")
    task(paths[0])  # imports (MNE's among them) are no part of the rate
    serial = [_timed(lambda: [task(p) for p in paths]) for _ in range(args.repeat)]
    report = {"serial": serial}
    overhead: list[float] = []
    for workers in (1, 2):
        with local_cluster(workers) as cluster, Client(cluster) as client:
            client.gather(client.map(task, paths[:workers], pure=False))  # the workers' imports
            report[f"{workers} worker{'s' if workers > 1 else ''}"] = [
                _timed(lambda: run_on_dask(client, paths, task)) for _ in range(args.repeat)]
            if workers == 1:
                overhead = [_timed(lambda: client.gather(client.map(_nothing, range(200), pure=False))) / 200
                            for _ in range(args.repeat)]
    n = len(paths)
    for name, times in report.items():
        rates = sorted(n / t for t in times)
        print(f"{name:>10}: {rates[0]:.2f}-{rates[-1]:.2f} recordings/s (median {rates[len(rates) // 2]:.2f})")
    efficiency = sorted(s / t for s, t in zip(serial, report["2 workers"]))
    print(f"2 workers / serial: {efficiency[0]:.2f}-{efficiency[-1]:.2f}x")
    per_recording = min(serial) / n
    print(f"Dask overhead per task (an empty task, 1 worker): {1e3 * min(overhead):.2f}-{1e3 * max(overhead):.2f} ms, "
          f"against {per_recording:.2f} s of work per recording")


def _nothing(x: int) -> int:
    return x


def _timed(work: Callable[[], Any]) -> float:
    t0 = time.perf_counter()
    work()
    return time.perf_counter() - t0


if __name__ == "__main__":  # required: Dask's worker processes import this file
    sys.exit(main())
