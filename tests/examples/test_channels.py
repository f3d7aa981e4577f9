"""Which channels the programs process and trust, on recordings shaped like real
ones: auxiliary sensors and clinical ECG/EOG/EMG channels that files type as EEG,
channels marked bad, flat or far out of line, trigger channels, the user's choice;
and dropouts (samples that are not numbers) that must not kill a channel."""

import csv
import json

import numpy as np
import pytest

pytest.importorskip("matplotlib")
mne = pytest.importorskip("mne")
pytest.importorskip("edfio")

import realistic  # noqa: E402
from chain import Dropouts  # noqa: E402

RATE = 256.0


def demo_summary(run_example, tmp_path, *args):
    result = run_example("demo.py", *args, "--json", "summary.json", "--no-plot")
    assert result.returncode == 0, result.stderr
    return json.loads((tmp_path / "summary.json").read_text()), result.stdout


@pytest.mark.parametrize("aux_names", [["Erg1", "EXG1"], ["A129", "A130"]], ids=["biosemi-names", "plain-names"])
def test_auxiliary_sensors_never_headline(run_example, tmp_path, aux_names):
    seconds = 20.0
    scalp = realistic.eeg(128, RATE, seconds, seed=1)
    names = [*realistic.scalp_names(128), *aux_names]
    realistic.write(tmp_path / "cap.bdf", np.hstack([scalp, realistic.biosemi_aux(RATE, seconds, scalp)]), names, RATE)

    summary, stdout = demo_summary(run_example, tmp_path, "--input", "cap.bdf")
    reported = {e["channel"] for e in summary["events"]}
    assert not reported & set(aux_names)
    alpha = summary["band_power"]["alpha"]
    strongest = summary["channels"][int(np.argmax([a if c not in aux_names else -1
                                                   for c, a in zip(summary["channels"], alpha)]))]
    assert f"strongest alpha: {strongest}" in stdout and strongest not in aux_names
    if aux_names[0] == "Erg1":  # BioSemi's auxiliary inputs by name: not EEG, not processed
        assert summary["channels"] == names[:128] and summary["bad_channels"] == []
    else:  # unnamed: found bad by amplitude, still listed, no events, no headline
        assert summary["channels"] == names
        reasons = {b["channel"]: b["reason"] for b in summary["bad_channels"]}
        assert set(reasons) == set(aux_names)
        assert reasons["A129"].startswith("flat") and reasons["A130"].startswith("far out of line")
        table = {line.split()[0]: line for line in stdout.splitlines() if line.startswith("A1")}
        assert table["A129"].endswith(reasons["A129"]) and table["A130"].endswith(reasons["A130"])


def clinical(tmp_path, fmt="edf", bads=()):
    names = ["Fp1", "Fp2", "C3", "C4", "O1", "O2", "ECG EKG", "EOG LOC", "EMG Chin", "Resp"]
    data = np.hstack([realistic.eeg(6, RATE, 12.0, seed=2),
                      np.random.default_rng(3).standard_normal((int(12 * RATE), 4)) * [400, 80, 30, 200]])
    path = tmp_path / f"clinical.{fmt}"
    realistic.write(path, data, names, RATE, bads=bads)
    return path


def test_channel_types_come_from_names_where_the_file_has_none(run_example, tmp_path):
    clinical(tmp_path)
    summary, _ = demo_summary(run_example, tmp_path, "--input", "clinical.edf")
    assert summary["channels"] == ["Fp1", "Fp2", "C3", "C4", "O1", "O2"]

    summary, _ = demo_summary(run_example, tmp_path, "--input", "clinical.edf", "--channels", "fp1,ECG EKG,O2")
    assert summary["channels"] == ["Fp1", "ECG EKG", "O2"]  # chosen by the user: any channel
    summary, _ = demo_summary(run_example, tmp_path, "--input", "clinical.edf", "--exclude", "C3,C4")
    assert summary["channels"] == ["Fp1", "Fp2", "O1", "O2"]


def test_a_channel_marked_bad_in_the_file_is_listed_not_trusted(run_example, tmp_path):
    clinical(tmp_path, "fif", bads=["O2"])
    summary, stdout = demo_summary(run_example, tmp_path, "--input", "clinical.fif")
    assert summary["channels"] == ["Fp1", "Fp2", "C3", "C4", "O1", "O2"]
    assert summary["bad_channels"] == [{"channel": "O2", "reason": "marked bad in the file"}]
    assert "strongest alpha: O1" in stdout  # O2 is the strongest in the data


@pytest.mark.parametrize("args, message", [
    (["--channels", "Cz"], "no channel named 'Cz'"),
    (["--exclude", "Fp1,Fp2,C3,C4,O1,O2"], "no EEG channel left"),
    (["--channels", ","], "argument --channels: expected names separated by commas"),
])
def test_a_wrong_channel_choice_is_one_line(run_example, tmp_path, args, message):
    clinical(tmp_path)
    result = run_example("demo.py", "--input", "clinical.edf", *args, "--no-plot")
    assert result.returncode == 2 and len(result.stderr.splitlines()) == 1 and message in result.stderr


def test_trigger_channels_are_never_processed(run_example, tmp_path):
    data = realistic.eeg(4, RATE, 6.0, seed=4)
    status = np.zeros((len(data), 1))
    status[::256] = 1.0
    names = ["Fz", "Cz", "Pz", "Oz", "STI 014"]
    realistic.write(tmp_path / "t.fif", np.hstack([data, status * 1e6]), names, RATE, types=["eeg"] * 4 + ["stim"])
    summary, _ = demo_summary(run_example, tmp_path, "--input", "t.fif")
    assert summary["channels"] == names[:4]
    result = run_example("demo.py", "--input", "t.fif", "--channels", "Cz,STI 014", "--no-plot")
    assert result.returncode == 2 and "STI 014: a trigger channel, not samples" in result.stderr


# ---- dropouts ----

DROP_CHANNEL, DROP_AT = 3, 2500


@pytest.fixture(scope="module")
def dropout_recordings(tmp_path_factory):
    """The same 8 channels at 250 Hz written clean, with a 10-sample NaN run in one
    channel, and with one channel NaN throughout."""
    folder = tmp_path_factory.mktemp("dropouts")
    names = realistic.scalp_names(8)
    data = realistic.eeg(8, 250.0, 30.0, seed=5)
    holed = data.copy()
    holed[DROP_AT : DROP_AT + 10, DROP_CHANNEL] = np.nan
    dead = data.copy()
    dead[:, 6] = np.nan
    for name, x in (("clean", data), ("holed", holed), ("dead", dead)):
        realistic.write(folder / f"{name}.fif", x, names, 250.0)
    return folder


def test_a_dropout_changes_only_its_own_channel_and_little(run_example, tmp_path, dropout_recordings):
    clean, _ = demo_summary(run_example, tmp_path, "--input", dropout_recordings / "clean.fif")
    holed, stdout = demo_summary(run_example, tmp_path, "--input", dropout_recordings / "holed.fif")
    assert holed["dropouts"] == {"runs": [1 if c == DROP_CHANNEL else 0 for c in range(8)],
                                 "samples": [10 if c == DROP_CHANNEL else 0 for c in range(8)]}
    name = holed["channels"][DROP_CHANNEL]
    assert [e for e in holed["events"] if e["channel"] != name] == [e for e in clean["events"] if e["channel"] != name]
    for band, powers in holed["band_power"].items():
        for c, (got, want) in enumerate(zip(powers, clean["band_power"][band])):
            if c == DROP_CHANNEL:
                assert got == pytest.approx(want, rel=0.05), band
            else:
                assert got == want, (band, c)
    assert holed["bad_channels"] == []
    row = next(line for line in stdout.splitlines() if line.startswith(name + " "))
    assert row.split()[-1] == "1"  # the dropouts column


def test_a_channel_without_numbers_is_bad_and_harms_no_other(run_example, tmp_path, dropout_recordings):
    clean, _ = demo_summary(run_example, tmp_path, "--input", dropout_recordings / "clean.fif")
    dead, _ = demo_summary(run_example, tmp_path, "--input", dropout_recordings / "dead.fif")
    assert dead["bad_channels"] == [{"channel": dead["channels"][6], "reason": "no samples: not a number throughout"}]
    for band, powers in dead["band_power"].items():
        assert [p for c, p in enumerate(powers) if c != 6] == [p for c, p in enumerate(clean["band_power"][band])
                                                              if c != 6]


def test_the_batch_table_counts_dropouts_and_names_bad_channels(run_in, tmp_path, dropout_recordings):
    result = run_in(tmp_path, "batch.py", dropout_recordings, "--serial", "--out", "features.csv")
    assert result.returncode == 0, result.stderr
    with open(tmp_path / "features.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    by = {(r["path"].rsplit("/", 1)[1], r["channel"]): r for r in rows}
    names = realistic.scalp_names(8)
    assert by["holed.fif", names[DROP_CHANNEL]]["dropouts"] == "1"
    assert by["holed.fif", names[DROP_CHANNEL]]["dropout_samples"] == "10"
    assert {r["dropouts"] for k, r in by.items() if k[0] == "clean.fif"} == {"0"}
    assert by["dead.fif", names[6]]["bad"] == "no samples: not a number throughout"
    assert by["dead.fif", names[6]]["events"] == "0"
    assert all(v != "nan" for r in rows for v in r.values())  # missing is empty, as JSON's null


def test_dropout_runs_are_counted_once_across_blocks():
    d = Dropouts(2)
    x = np.arange(24, dtype=np.float32).reshape(12, 2)
    x[3:9, 0] = np.nan  # one run over three blocks
    x[[1, 5], 1] = np.inf  # two runs
    repaired = np.concatenate([d.repair(x[i : i + 4]) for i in range(0, 12, 4)])
    assert d.runs.tolist() == [1, 2] and d.samples.tolist() == [6, 2]
    assert repaired[3:9, 0].tolist() == [x[2, 0]] * 6 and repaired[1, 1] == x[0, 1] and repaired[5, 1] == x[4, 1]
    assert np.isfinite(repaired).all()
