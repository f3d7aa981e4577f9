"""What the example programs share on the command line: one-line errors with one
exit convention, output files checked before the work starts and written whole.

    parser = cli.Parser(prog="demo.py", description=...)   # argparse, errors in one line
    out = cli.output_path(args.json, "--json")              # refused now, not after an hour of work
    ...
    cli.write_atomic(out, lambda f: json.dump(data, f))     # whole or not at all; never lost

Exit status: 0 done, 2 a user error (a bad option, file or output path: one line
on stderr, "prog: error: ..."), 1 a failure the program's own contract names (the
batch: every recording failed; a file that could not be written where asked),
130 interrupted.
"""

from __future__ import annotations

import argparse
import math
import os
import sys
import tempfile
from typing import IO, Any, Callable, Sequence

USAGE = 2
FAILED = 1
INTERRUPTED = 130


class UsageError(Exception):
    """Bad input from the user: one line on stderr, exit status 2."""


class Parser(argparse.ArgumentParser):
    """argparse whose errors are one line ("prog: error: ..."), exit status 2."""

    def error(self, message: str) -> Any:
        fail(self.prog, message)


def fail(prog: str, message: str, status: int = USAGE) -> Any:
    print(f"{prog}: error: {' '.join(message.split())}", file=sys.stderr)
    sys.exit(status)


def run_main(prog: str, body: Callable[[], int], errors: tuple[type[BaseException], ...] = ()) -> int:
    """Runs a program's body: a UsageError (or one of `errors`, the program's own
    one-line failures) is its message and status 2, Ctrl-C status 130."""
    caught: tuple[type[BaseException], ...] = (UsageError, *errors)
    try:
        return body()
    except caught as e:
        print(f"{prog}: error: {' '.join(str(e).split())}", file=sys.stderr)
        return USAGE
    except KeyboardInterrupt:
        print(f"{prog}: interrupted", file=sys.stderr)
        return INTERRUPTED


# ---- numbers from the command line ----

def number(low: float, high: float = math.inf, integer: bool = False,
           low_open: bool = False) -> Callable[[str], float]:
    """An argparse type: a finite number in [low, high] ((low, high] if `low_open`)."""

    def parse(text: str) -> float:
        try:
            value = int(text) if integer else float(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {'an integer' if integer else 'a number'}") from None
        too_low = value <= low if low_open else value < low
        if not math.isfinite(value) or too_low or value > high:
            left = "(" if low_open else "["
            right = "]" if math.isfinite(high) else ")"
            shown = (f"{int(low)}", f"{int(high)}" if math.isfinite(high) else "inf") if integer else (f"{low:g}", f"{high:g}")
            raise argparse.ArgumentTypeError(f"{text} is not in {left}{shown[0]}, {shown[1]}{right}")
        return value

    parse.__name__ = "integer" if integer else "number"
    return parse


def names(text: str) -> list[str]:
    """An argparse type: a comma-separated list of (channel) names."""
    listed = [n.strip() for n in text.split(",") if n.strip()]
    if not listed:
        raise argparse.ArgumentTypeError("expected names separated by commas")
    return listed


# ---- output files ----

def output_path(path: str | None, option: str, extensions: Sequence[str] | None = None) -> str | None:
    """`path` if a file can be written there, checked before any work; None stays
    None. Refuses an empty name, a directory, a missing or read-only folder, a file
    that cannot be replaced, and an extension not in `extensions` (lower case, with
    the dot) when those are given."""
    if path is None:
        return None
    if not path.strip():
        raise UsageError(f"{option}: an empty file name")
    if path.endswith(os.sep) or os.path.isdir(path):
        raise UsageError(f"{option} {path}: is a directory, not a file name")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise UsageError(f"{option} {path}: no such directory")
    try:  # a file made and removed: what permissions, mounts and quotas really allow
        fd, probe = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".probe", dir=folder)
        os.close(fd)
        os.remove(probe)
    except OSError as e:
        raise UsageError(f"{option} {path}: cannot write in that directory ({e.strerror or e})") from None
    if os.path.exists(path) and not os.access(path, os.W_OK):
        raise UsageError(f"{option} {path}: the file is not writable")
    if extensions is not None:
        ext = extension(path)
        if ext not in extensions:
            raise UsageError(f"{option} {path}: unknown format {ext or '(no extension)'!r}; "
                             f"one of {', '.join(extensions)}")
    return path


def extension(path: str) -> str:
    """The name's extension, lower case, with the dot ('' for none)."""
    return os.path.splitext(path)[1].lower()


def write_atomic(path: str, write: Callable[[IO[Any]], None], binary: bool = False, prog: str = "") -> str:
    """Writes a file whole: to a temporary name beside `path`, then renamed over it.
    If that fails (the disk filled up, the folder went away), the same content goes
    to a fallback file in the temporary directory, named on stderr, so that results
    are never lost. Returns the path written; raises OSError only if both fail."""
    try:
        _write_renamed(path, write, binary)
        return path
    except OSError as e:
        reason = e.strerror or str(e)
        stem, ext = os.path.splitext(os.path.basename(path))
        fd, fallback = tempfile.mkstemp(prefix=f"{stem or 'output'}-", suffix=ext)
        with _open(fd, binary) as f:
            write(f)
        print(f"{prog or os.path.basename(sys.argv[0])}: could not write {path} ({reason}); "
              f"written to {fallback} instead", file=sys.stderr)
        return fallback


def _write_renamed(path: str, write: Callable[[IO[Any]], None], binary: bool) -> None:
    folder = os.path.dirname(os.path.abspath(path))
    fd, partial = tempfile.mkstemp(prefix=f".{os.path.basename(path)}.", suffix=".partial", dir=folder)
    try:
        with _open(fd, binary) as f:
            write(f)
        os.chmod(partial, 0o666 & ~_umask())  # as an ordinary open() would have made it
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def _open(fd: int, binary: bool) -> IO[Any]:
    return os.fdopen(fd, "wb") if binary else os.fdopen(fd, "w", encoding="utf-8", newline="")


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask
