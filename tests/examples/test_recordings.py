"""The examples' reader on files with channels at different sample rates (normal in
sleep recordings): read in whole data records, the same as the whole file read at
once, whatever the block size."""

import numpy as np
import pytest

mne = pytest.importorskip("mne")
edfio = pytest.importorskip("edfio")

import realistic  # noqa: E402
from recordings import open_recording  # noqa: E402


def write_mixed(path, seconds=24):
    """Fz, Cz, Pz at 100 Hz and Oz at 50 Hz (which MNE upsamples), one-second records."""
    signals = []
    for name, rate, seed in (("Fz", 100, 1), ("Cz", 100, 2), ("Pz", 100, 3), ("Oz", 50, 4)):
        x = realistic.eeg(1, rate, seconds, seed=seed, blinks=False)[:, 0]
        signals.append(edfio.EdfSignal(x, sampling_frequency=rate, label=name, physical_dimension="uV"))
    edfio.Edf(signals, data_record_duration=1.0).write(str(path))


@pytest.mark.parametrize("block", [32, 7, 1000])
def test_mixed_rates_read_as_the_whole_file(tmp_path, block):
    path = tmp_path / "sleep.edf"
    write_mixed(path)
    whole = mne.io.read_raw_edf(path, preload=True, verbose="error").get_data().T * 1e6
    recording = open_recording(path)
    assert recording.names == ["Fz", "Cz", "Pz", "Oz"] and recording.sample_rate == 100.0
    read = np.concatenate(list(recording.blocks(block)))
    np.testing.assert_array_equal(read, whole.astype(np.float32))
    np.testing.assert_array_equal(recording.head(150), whole[:150].astype(np.float32))


def test_the_demo_processes_a_mixed_rate_file_without_complaint(run_example, tmp_path):
    write_mixed(tmp_path / "sleep.edf")
    result = run_example("demo.py", "--input", "sleep.edf", "--no-plot")
    assert result.returncode == 0 and result.stderr == "", result.stderr
