"""The batch program on a few small EDF files and a truncated one: the rows of a Dask
cluster equal those of a plain loop, value for value; a failure is a row; a worker
that dies mid-task is replaced and its recording still processed."""

import csv
import json
import os

import numpy as np
import pytest

pytest.importorskip("mne")
pytest.importorskip("edfio")
distributed = pytest.importorskip("distributed")

import batch  # noqa: E402
from recordings import synthetic_eeg, write_edf  # noqa: E402

CHANNELS = 8


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """Four small recordings and a truncated one."""
    folder = tmp_path_factory.mktemp("recordings")
    for i in range(4):
        eeg = synthetic_eeg(channels=CHANNELS, seconds=10.0, seed=10 + i, spikes=3)
        write_edf(folder / f"rec{i}.edf", eeg.data, eeg.names, eeg.sample_rate)
    whole = (folder / "rec0.edf").read_bytes()
    (folder / "cut.edf").write_bytes(whole[: len(whole) // 2])
    return folder


@pytest.fixture(scope="module")
def client():
    """The batch's own LocalCluster: two worker processes of one thread each."""
    with batch.connect(batch.parse_args(["--workers", "2"])) as client:
        assert len(client.scheduler_info()["workers"]) == 2
        yield client


@pytest.fixture(scope="module")
def serial(folder, tmp_path_factory, run_in):
    """The rows of --serial: the reference every other run must equal."""
    directory = tmp_path_factory.mktemp("serial")
    result = run_in(directory, "batch.py", folder, "--serial", "--out", "features.csv")
    check_last_line(result, 1)
    return read_csv(directory / "features.csv")


def read_csv(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def check_last_line(result, failed):
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1].endswith(f"failed: {failed}")


def test_serial_rows(serial, folder):
    assert len(serial) == 4 * CHANNELS + 1
    assert [r["path"] for r in serial[::CHANNELS]][:4] == [str(folder / "cut.edf"), *(str(folder / f"rec{i}.edf") for i in range(3))]
    error = serial[0]
    assert "truncated" in error["error"] and error["channel"] == "" and error["alpha"] == ""
    for row in serial[1:]:
        assert row["error"] == "" and float(row["alpha"]) > 0 and float(row["rms"]) > 0
        assert row["duration_s"] == "10.0" and row["sample_rate"] == "250.0"
    assert sum(int(r["events"]) for r in serial[1:]) == 4 * 3  # every inserted spike, once


def test_cluster_at_a_scheduler_address_equals_serial(run_example, tmp_path, folder, client, serial):
    result = run_example("batch.py", folder, "--scheduler", client.scheduler.address, "--out", "dask.csv")
    check_last_line(result, 1)
    assert read_csv(tmp_path / "dask.csv") == serial


def test_a_scheduler_file_reaches_the_same_cluster(client, tmp_path):
    (tmp_path / "scheduler.json").write_text(json.dumps({"address": client.scheduler.address}))
    with batch.connect(batch.parse_args(["--scheduler-file", str(tmp_path / "scheduler.json")])) as other:
        assert other.scheduler.address == client.scheduler.address
        assert other.submit(sum, [1, 2]).result() == 3


def test_parquet_holds_the_same_values(tmp_path, folder, serial):
    pq = pytest.importorskip("pyarrow.parquet")
    rows = batch.sorted_rows([batch.recording_features(str(p)) for p in sorted(folder.iterdir())])
    batch.write_table(str(tmp_path / "features.parquet"), rows)
    table = pq.read_table(tmp_path / "features.parquet")
    assert table.column_names == batch.COLUMNS
    for got, want in zip(table.to_pylist(), serial, strict=True):
        assert {k: "" if v is None else str(v) for k, v in got.items()} == want


def test_a_dying_worker_is_replaced_and_its_task_run_again(folder, client, serial, tmp_path):
    paths = sorted(str(p) for p in folder.iterdir())
    results = batch.run_on_dask(client, paths, DiesOnce(paths[1], str(tmp_path / "died")))
    assert os.path.exists(tmp_path / "died")
    rows = batch.sorted_rows(results)
    assert [{k: str(batch._cell(v)) for k, v in r.items()} for r in rows] == serial


class DiesOnce:
    """The batch's task, except that the first worker to take `victim` exits.

    Workers import this module to run it, so the module imports nothing from a
    conftest (whose name another directory's conftest may take in a worker)."""

    def __init__(self, victim, marker):
        self.victim, self.marker = victim, marker

    def __call__(self, path):
        if path == self.victim and not os.path.exists(self.marker):
            open(self.marker, "w").close()
            os._exit(1)
        return batch.recording_features(path)


def test_exit_status_when_everything_fails_or_nothing_is_found(folder, tmp_path, capsys):
    assert batch.main([str(folder / "cut.edf"), "--serial", "--out", str(tmp_path / "x.csv")]) == 1
    assert capsys.readouterr().out.splitlines()[-1].endswith("failed: 1")
    assert batch.main([f"{folder}/*.nothing", "--serial"]) == 2
    assert capsys.readouterr().err.splitlines() == [f"batch.py: error: no recordings found in {folder}/*.nothing"]
    assert batch.main([str(folder), "--serial", "--out", str(tmp_path / "no" / "x.csv")]) == 2
    assert capsys.readouterr().err.splitlines() == [f"batch.py: error: --out {tmp_path}/no/x.csv: no such directory"]


def test_a_folder_search_finds_each_recording_once(tmp_path):
    # A BrainVision recording is its header (its .eeg beside it is the data); a
    # lone .eeg is a Nihon Kohden recording; EGI and CTF recordings are directories.
    for name in ["bv.vhdr", "bv.vmrk", "bv.eeg", "nk.eeg", "notes.txt", "sub/a.edf",
                 "sub/s.mff/signal1.bin", "sub/s.mff/info.xml", "m.ds/m.meg4"]:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).touch()
    found = [os.path.relpath(p, tmp_path) for p in batch.find_recordings([str(tmp_path)])]
    assert found == ["bv.vhdr", "m.ds", "nk.eeg", "sub/a.edf", "sub/s.mff"]
    assert batch.find_recordings([f"{tmp_path}/sub/*"]) == [f"{tmp_path}/sub/a.edf", f"{tmp_path}/sub/s.mff"]
