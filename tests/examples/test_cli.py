"""What the programs share on the command line: every user error is one line and
exit status 2, before any work and without hanging; outputs are checked before the
work starts, written whole in the format their name says, and never lost when
writing fails after the work."""

import json
import os
import sys

import pytest

import batch  # examples/, on the path through conftest
import cli

REFUSALS = [
    ("batch.py", ["--scheduler-file", "/missing.json"], "--scheduler-file /missing.json: not a Dask scheduler file"),
    ("batch.py", ["--scheduler-file", "malformed.json"], "--scheduler-file malformed.json: not a Dask scheduler file"),
    ("batch.py", ["--scheduler-file", "no-address.json"], "--scheduler-file no-address.json: holds no scheduler"),
    ("batch.py", ["--scheduler", "notaurl"], "--scheduler notaurl: not a scheduler address"),
    ("batch.py", ["--synthetic", "1", "--seconds", "nan"], "argument --seconds: nan is not in"),
    ("batch.py", ["--synthetic", "1", "--seconds", "inf"], "argument --seconds: inf is not in"),
    ("batch.py", ["--synthetic", "1", "--seconds", "0.001"], "argument --seconds: 0.001 is not in"),
    ("batch.py", ["--synthetic", "1", "--rate", "inf"], "argument --rate: inf is not in"),
    ("batch.py", ["--synthetic", "1", "--synthetic-channels", "65"], "argument --synthetic-channels: 65 is not in [1, 64]"),
    ("batch.py", ["--workers", "0"], "argument --workers: 0 is not in"),
    ("batch.py", ["--synthetic", "1", "--out", "."], "--out .: is a directory, not a file name"),
    ("batch.py", ["--synthetic", "1", "--out", ""], "--out: an empty file name"),
    ("batch.py", ["--synthetic", "1", "--out", "a-file/x.csv"], "--out a-file/x.csv: no such directory"),
    ("batch.py", ["--synthetic", "1", "--out", "/proc/x.csv"], "--out /proc/x.csv: cannot write in that directory"),
    ("batch.py", ["--synthetic", "1", "--out", "x.txt"], "--out x.txt: unknown format '.txt'"),
    ("demo.py", ["--json", "."], "--json .: is a directory, not a file name"),
    ("demo.py", ["--json", "/proc/x.json"], "--json /proc/x.json: cannot write in that directory"),
    ("demo.py", ["--plot", "/proc/x.png"], "--plot /proc/x.png: cannot write in that directory"),
    ("demo.py", ["--plot", "figure.gif2"], "--plot figure.gif2: unknown format '.gif2'"),
    ("demo.py", ["--line", "nan"], "argument --line: nan is not in"),
    ("demo.py", ["--input"], "argument --input: expected one argument"),
    ("realtime.py", ["--seconds", "1e12"], "argument --seconds: 1e12 is not in (0, 604800]"),
    ("realtime.py", ["--max-lag", "1e9"], "argument --max-lag: 1e9 is not in (0, 60]"),
    ("realtime.py", ["--seconds", "inf"], "argument --seconds: inf is not in"),
    ("realtime.py", ["--slow", "-1"], "argument --slow: -1 is not in"),
    ("realtime.py", ["--json", ""], "--json: an empty file name"),
]


@pytest.mark.parametrize("program, args, message", REFUSALS,
                         ids=[f"{p[:-3]}-{'-'.join(a)[:40]}" for p, a, _ in REFUSALS])
def test_a_user_error_is_one_line_and_status_2(run_example, tmp_path, program, args, message):
    if sys.platform == "win32" and "/proc/" in args[-1]:
        pytest.skip("/proc, a directory that exists and refuses writes even to root, is Linux's")
    # run_example's timeout guards against the hangs some of these once were
    (tmp_path / "malformed.json").write_text("{not json")
    (tmp_path / "no-address.json").write_text(json.dumps({"type": "Scheduler"}))
    (tmp_path / "a-file").write_text("")
    before = set(os.listdir(tmp_path))
    result = run_example(program, *args)
    assert result.returncode == 2, (result.stdout, result.stderr)
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith(f"{program}: error: {message}"), result.stderr
    assert set(os.listdir(tmp_path)) == before  # refused before any work: nothing written


MAGIC = {".pdf": b"%PDF", ".svg": b"<?xml", ".jpg": b"\xff\xd8\xff", ".png": b"\x89PNG", ".tiff": b"II*\x00"}


@pytest.mark.parametrize("ext", list(MAGIC))
def test_the_figure_is_in_the_format_its_name_says(run_example, tmp_path, ext):
    pytest.importorskip("matplotlib")
    result = run_example("demo.py", "--plot", f"figure{ext}")
    assert result.returncode == 0, result.stderr
    assert (tmp_path / f"figure{ext}").read_bytes().startswith(MAGIC[ext])
    assert sorted(os.listdir(tmp_path)) == [f"figure{ext}"]  # no temporary file left beside it


def failing_rename(monkeypatch):
    """Writing beside the target fails after the work (the disk filled up)."""
    def refuse(path, write, binary):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(cli, "_write_renamed", refuse)


def fallback_of(err, target):
    line = next(line for line in err.splitlines() if f"could not write {target}" in line)
    assert "No space left on device" in line
    return line.rsplit(" written to ", 1)[1].removesuffix(" instead")


def test_a_table_that_cannot_be_written_goes_to_a_fallback_file(tmp_path, monkeypatch, capsys):
    pytest.importorskip("mne")
    pytest.importorskip("edfio")
    failing_rename(monkeypatch)
    out = str(tmp_path / "features.csv")
    status = batch.main(["--synthetic", "2", "--seconds", "3", "--serial", "--out", out])
    captured = capsys.readouterr()
    assert status == 1
    fallback = fallback_of(captured.err, out)
    try:
        assert not os.path.exists(out)
        rows = open(fallback, encoding="utf-8").read().splitlines()
        assert rows[0].startswith("path,") and len(rows) == 1 + 2 * 8
        assert captured.out.splitlines()[-1].startswith(f"2 recordings, 16 channel rows written to {fallback}")
    finally:
        os.remove(fallback)


def test_write_atomic_writes_whole_files_or_falls_back(tmp_path, monkeypatch, capsys):
    target = tmp_path / "summary.json"
    target.write_text("old")
    os.chmod(target, 0o644)
    assert cli.write_atomic(str(target), lambda f: f.write("new")) == str(target)
    assert target.read_text() == "new" and os.listdir(tmp_path) == ["summary.json"]
    assert os.stat(target).st_mode & 0o777 == 0o666 & ~cli._umask()  # as open() makes files

    def half_then_fail(f):
        f.write("half")
        raise OSError(5, "Input/output error")
    with pytest.raises(OSError):
        cli._write_renamed(str(target), half_then_fail, False)
    assert target.read_text() == "new" and os.listdir(tmp_path) == ["summary.json"]  # old file intact

    failing_rename(monkeypatch)
    written = cli.write_atomic(str(target), lambda f: f.write("results"), prog="demo.py")
    try:
        assert written != str(target) and open(written).read() == "results"
        assert fallback_of(capsys.readouterr().err, target) == written
    finally:
        os.remove(written)
