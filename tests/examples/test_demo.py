"""The demo on recordings written here, with spikes at known times and a known alpha
channel, read back through its JSON summary; and its refusals of unusable files."""

import json

import numpy as np
import pytest

pytest.importorskip("matplotlib")
mne = pytest.importorskip("mne")
pytest.importorskip("edfio")

from recordings import synthetic_eeg, write_edf  # noqa: E402

ALPHA_CHANNEL = 5


@pytest.fixture(scope="module")
def eeg():
    return synthetic_eeg(channels=8, sample_rate=250.0, seconds=20.0, seed=3, spikes=6, alpha_channel=ALPHA_CHANNEL)


def write_bdf(path, eeg):
    """A real 24-bit BDF (edfio writes EDF whatever the name), checked on reading back."""
    info = mne.create_info(eeg.names, eeg.sample_rate, "eeg")
    raw = mne.io.RawArray(eeg.data.T.astype(np.float64) * 1e-6, info, verbose="error")
    mne.export.export_raw(path, raw, fmt="bdf", verbose="error")
    with open(path, "rb") as f:
        assert f.read(8) == b"\xffBIOSEMI"
    back = mne.io.read_raw_bdf(path, preload=True, verbose="error")
    assert back.n_times == len(eeg.data)
    np.testing.assert_allclose(back.get_data().T * 1e6, eeg.data, atol=0.01)


@pytest.mark.parametrize("fmt", ["edf", "bdf"])
def test_finds_every_spike_once_and_ranks_the_alpha_channel_first(run_example, tmp_path, eeg, fmt):
    path = tmp_path / f"known.{fmt}"
    if fmt == "edf":
        write_edf(path, eeg.data, eeg.names, eeg.sample_rate)
    else:
        write_bdf(path, eeg)

    result = run_example("demo.py", "--input", path, "--json", "summary.json", "--plot", "figure.png")
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())

    assert set(summary) == {"sample_rate", "duration_s", "channels", "bad_channels", "events", "band_power",
                            "dropouts", "block_us"}
    assert summary["bad_channels"] == []
    assert summary["sample_rate"] == 250.0
    assert summary["duration_s"] == 20.0
    assert summary["channels"] == eeg.names
    for start, channel in eeg.spikes:
        matches = [e for e in summary["events"]
                   if e["channel"] == eeg.names[channel] and 0 <= e["time_s"] - start / 250.0 < 0.1]
        assert len(matches) == 1, (start, channel, summary["events"])
    assert len(summary["events"]) == len(eeg.spikes)

    assert set(summary["band_power"]) == {"delta", "theta", "alpha", "beta"}
    for powers in summary["band_power"].values():
        assert len(powers) == 8 and all(p > 0 for p in powers)
    assert int(np.argmax(summary["band_power"]["alpha"])) == ALPHA_CHANNEL
    assert 0 < summary["block_us"]["median"] <= summary["block_us"]["p99"]

    from matplotlib.image import imread

    image = imread(tmp_path / "figure.png")
    assert image.shape[0] >= 800 and image.shape[1] >= 800
    assert len(np.unique(image.reshape(-1, image.shape[2]), axis=0)) > 500  # drawn, not blank
    assert not list(tmp_path.glob("*.partial*"))


def corrupt(path, eeg):
    path.write_bytes(np.random.default_rng(1).integers(0, 256, 5000, dtype=np.uint8).tobytes())


def truncated(path, eeg):
    write_edf(path, eeg.data, eeg.names, eeg.sample_rate)
    data = path.read_bytes()
    path.write_bytes(data[: len(data) * 2 // 3])


def no_eeg(path, eeg):
    info = mne.create_info(["resp", "ecg"], 250.0, "misc")
    mne.io.RawArray(np.zeros((2, 500)), info, verbose="error").save(path, verbose="error")


@pytest.mark.parametrize("make, name, reason", [
    (corrupt, "corrupt.edf", "not a readable recording"),
    (truncated, "truncated.edf", "truncated"),
    (no_eeg, "misc_raw.fif", "no EEG channel"),
    (None, "missing.edf", "no such file"),
])
def test_unusable_file_is_one_line_and_status_2(run_example, tmp_path, eeg, make, name, reason):
    path = tmp_path / name
    if make is not None:
        make(path, eeg)
    result = run_example("demo.py", "--input", path, "--json", "summary.json")
    assert result.returncode == 2
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("demo.py: error: ") and reason in lines[0], result.stderr
    assert not (tmp_path / "summary.json").exists() and not (tmp_path / "demo.png").exists()


def test_default_run_streams_the_synthetic_eeg(run_example, tmp_path):
    result = run_example("demo.py")
    assert result.returncode == 0, result.stderr
    assert "spikes inserted: 12, found: 12; events reported: 12" in result.stdout
    assert "strongest alpha: Fp1" in result.stdout
    assert (tmp_path / "demo.png").stat().st_size > 50_000


@pytest.mark.parametrize("channels, rate, seconds", [(138, 256.0, 8.0), (8, 2048.0, 1.0), (4, 250.0, 3.0)],
                         ids=["138-channels", "one-second-2048Hz", "one-window"])
def test_figures_of_odd_recordings(run_example, tmp_path, channels, rate, seconds):
    import realistic

    realistic.write(tmp_path / "rec.edf", realistic.eeg(channels, rate, seconds, seed=1),
                    realistic.scalp_names(channels), rate)
    result = run_example("demo.py", "--input", "rec.edf", "--json", "summary.json", "--plot", "figure.png")
    assert result.returncode == 0, result.stderr
    summary = json.loads((tmp_path / "summary.json").read_text())
    has_band_power = seconds >= 2.0  # a window spans two seconds or more
    assert all((p is not None) == has_band_power for p in summary["band_power"]["alpha"])
    assert (tmp_path / "figure.png").stat().st_size > 30_000
    assert "-0.00" not in result.stdout and " 1 blocks" not in result.stdout


def test_table_cells_never_run_together(capsys):
    import demo

    demo.print_columns([["channel", "alpha", "bad"], ["EEG Fp1-LE", demo.number(123456.789, 2), ""],
                        ["Cz", demo.number(-0.001, 2), "flat"], ["Oz", demo.number(float("nan"), 2), ""]],
                       left={0, 2})
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["channel         alpha  bad",
                     "EEG Fp1-LE  123456.79",
                     "Cz               0.00  flat",
                     "Oz                  -"]
