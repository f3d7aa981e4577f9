"""examples/realtime.py: the chain fed block by block equals the same chain run offline
in one pass; live over LSL (each run in its own loopback-only namespace) the band
powers it pushes equal the offline ones value for value with nothing lost, a stream
from the network is processed by name, and a processor that falls behind drops and
reports instead of lagging; clock drift and jitter through LinearDrift; one-line
refusals."""

import json
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest

import vorla

import chain
import realtime  # examples/, on the path through conftest
import recordings
from loopback import run_confined

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

REALTIME = str(EXAMPLES / "realtime.py")
HARNESS = str(Path(__file__).with_name("lsl_harness.py"))
# Runs that check losslessness, not the catch-up policy, keep it out of the way of a
# machine busy with other work.
PATIENT = ["--max-lag", "5"]
FIGURES = {"samples_pushed", "samples_received", "gaps", "latency_ms", "processing_us", "processing_share",
           "drift_ppm", "jitter_ms", "dropouts"}


def offline_band_powers(samples, rate, line=50.0):
    """The chain's steps over a whole recording at once, with one single-channel
    MultiBandPower per channel, an estimate wherever a block of the live loop passes
    a 250 ms mark: {samples up to the estimate: channels x bands, flattened}."""
    channels = samples.shape[1]
    samples = np.ascontiguousarray(samples, dtype=np.float32)
    referenced = vorla.CAR(channels).process(samples) if channels > 1 else samples
    sos = vorla.SosFilter(chain.design_sos(rate, line if line < rate / 2 else None), channels)
    sos.steady_state(referenced[0])
    q, size = chain.analysis(rate)
    kept = vorla.Decimator(q, channels).process(sos.process(referenced))
    df = rate / q / size
    psd = [vorla.MultiBandPower(size, 1, rate / q) for _ in range(channels)]
    hop, block, estimates = rate * realtime.ESTIMATE_SECONDS, realtime.BLOCK, {}
    for n in range(block, len(samples) + 1, block):
        held = -(-n // q)
        if held < size or round(math.floor(n / hop) * hop) <= n - block or math.floor(n / hop) == 0:
            continue
        features = np.empty((channels, len(realtime.BANDS)), dtype=np.float32)
        for c in range(channels):
            psd[c].compute(kept[held - size : held, c][None, :])
            features[c] = [chain.band_integral(psd[c], low, high, df)[0] for low, high in realtime.BANDS.values()]
        estimates[n] = features.ravel()
    return estimates


def live_band_powers(samples, rate, line=50.0):
    """The live chain fed the samples block by block, as the loop does."""
    chain = realtime.live_chain(samples.shape[1], rate, line)
    estimates = {}
    for n in range(realtime.BLOCK, len(samples) + 1, realtime.BLOCK):
        chain.feed(np.ascontiguousarray(samples[n - realtime.BLOCK : n], dtype=np.float32))
        estimates.update({end: powers.T.astype(np.float32).ravel() for end, powers in chain.new_estimates})
    return estimates


# ---- the chain, without streams ----

@pytest.mark.parametrize("channels, rate, first", [(64, 1000.0, [2272, 2528, 2752, 3008]),
                                                   (70, 250.0, [512, 576, 640, 704]),
                                                   (5, 512.0, [1024, 1152, 1280, 1408])],
                         ids=["64ch-1kHz", "70ch-250Hz", "5ch-512Hz"])
def test_chain_in_blocks_equals_offline(channels, rate, first):
    rng = np.random.default_rng(channels)
    x = (rng.standard_normal((int(4 * rate), channels)) * 20.0).astype(np.float32)
    x += np.sin(np.arange(len(x)) * (2 * np.pi * 10.0 / rate))[:, None].astype(np.float32) * 30.0
    chain = realtime.live_chain(channels, rate, 50.0)
    online = {}
    for n in range(realtime.BLOCK, len(x) + 1, realtime.BLOCK):
        chain.feed(x[n - realtime.BLOCK : n])
        online.update({end: powers.T.astype(np.float32).ravel() for end, powers in chain.new_estimates})
    offline = offline_band_powers(x[: len(x) // realtime.BLOCK * realtime.BLOCK], rate)
    assert list(offline)[:4] == first  # a window full (two seconds or more), then the block past every 250 ms
    assert list(online) == list(offline)
    for n, features in offline.items():
        np.testing.assert_array_equal(online[n], features)
    assert np.all(np.stack(list(offline.values())) > 0)


def test_one_channel_and_low_rates_have_band_powers():
    rng = np.random.default_rng(1)
    for channels, rate in ((1, 1000.0), (4, 100.0)):
        x = (rng.standard_normal((int(4 * rate), channels)) * 5.0).astype(np.float32)
        x[:, 0] += 20.0 * np.sin(np.arange(len(x)) * (2 * np.pi * 10.5 / rate))  # 200 µV², less the CAR's share
        estimates = live_band_powers(x, rate)  # the mains notch at 50 Hz is left out at 100 Hz
        alpha = np.stack(list(estimates.values())).reshape(len(estimates), channels, -1)[:, 0, 2]
        assert len(alpha) and np.all(alpha > 100.0), (channels, rate)


def test_a_dropout_is_over_within_one_window():
    rate, channels = 500.0, 8
    rng = np.random.default_rng(2)
    x = (rng.standard_normal((int(8 * rate), channels)) * 10.0).astype(np.float32)
    holed = x.copy()
    holed[1000:1010, 3] = np.nan
    clean, repaired = live_band_powers(x, rate), live_band_powers(holed, rate)
    window_s = realtime.live_chain(channels, rate, 50.0).fft_size / realtime.live_chain(channels, rate, 50.0).analysis_rate
    for end, features in repaired.items():
        assert np.all(np.isfinite(features))
        if end > 1010 + window_s * rate + 0.5 * rate:  # the filters' memory, then a window: as before
            np.testing.assert_allclose(features, clean[end], rtol=0.02)


@pytest.mark.parametrize("ppm, jitter_ms", [(0.0, 0.0), (40.0, 0.2), (-25.0, 0.05)])
def test_clock_fit_finds_drift_and_jitter(ppm, jitter_ms):
    rate = 500.0
    figures = realtime.Figures(rate, 2000)
    clock = vorla.SampleClock(1000.0, rate)
    index = np.arange(31, 60 * 500, 32)  # the newest sample of each block, a minute
    noise = np.random.default_rng(1).standard_normal(len(index)) * jitter_ms * 1e-3
    stamps = 1000.0 + index / rate * (1 + ppm * 1e-6) + noise
    for i, stamp in zip(index.tolist(), stamps.tolist()):
        figures.add_clock_pair(clock.sample_to_time(i), stamp)
    drift, jitter = figures.clock()
    assert drift == pytest.approx(ppm, abs=1.0)  # stamps gain `ppm` µs per second on the nominal clock
    assert jitter == pytest.approx(jitter_ms, rel=0.1, abs=1e-6)


@pytest.mark.parametrize("args, message", [
    (["--seconds", "0"], "argument --seconds: 0 is not in (0, 604800]"),
    (["--max-lag", "nan"], "argument --max-lag: nan is not in (0, 60]"),
    (["--stream", "EEG' or name='x"], "--stream needs a name without quotes"),
    (["--stream", "amp", "--input", "rec.edf"], "argument --input: not allowed with argument --stream"),
    (["--input", "missing.edf"], "missing.edf: no such file"),
    (["--seconds", "soon"], "argument --seconds: 'soon' is not a number"),
    (["--json", "nowhere/figures.json"], "--json nowhere/figures.json: no such directory"),
], ids=["seconds", "max-lag", "quoted-name", "two-sources", "missing-file", "not-a-number", "json-dir"])
def test_refusals_are_one_line(capsys, args, message):
    try:
        status = realtime.main(args)
    except SystemExit as e:  # argparse's own refusals
        status = e.code
    out, err = capsys.readouterr()
    assert (status, err, out) == (2, f"realtime.py: error: {message}\n", "")


# ---- live, over LSL ----

def line_numbers(stdout, label):
    """The numbers of the report line that starts with `label`."""
    line = next(text for text in stdout.splitlines() if text.startswith(label))
    return [float(x) for x in re.findall(r"-?\d+(?:\.\d+)?", line)]


def write_recording(tmp_path, channels, rate, seconds):
    pytest.importorskip("mne")
    pytest.importorskip("edfio")
    rng = np.random.default_rng(3)
    path = tmp_path / "rec.edf"
    recordings.write_edf(path, rng.standard_normal((int(seconds * rate), channels)) * 30.0,
                         [f"E{c + 1}" for c in range(channels)], rate)
    return path


@pytest.mark.parametrize("source", ["synthetic", "edf-70ch-250Hz"])
def test_live_band_powers_equal_offline(tmp_path, source):
    seconds = 4.0  # windows of two seconds or more, then estimates every 250 ms
    if source == "synthetic":
        rate, args = 1000.0, []
        samples = recordings.synthetic_eeg(64, rate, seconds).data
        decoy = ["--eeg", "vorla-player:64:1000:6"]  # a stranger's stream that looks like ours
    else:
        rate, decoy = 250.0, []
        path = write_recording(tmp_path, 70, rate, seconds)
        args = ["--input", str(path)]
        samples = recordings.open_recording(path).read_all()
    got = tmp_path / "got.npz"
    result = run_confined([HARNESS, str(got), *decoy, "--", sys.executable, REALTIME, *args, *PATIENT,
                           "--seconds", str(seconds), "--json", "figures.json"], tmp_path)
    assert result.returncode == 0, result.stderr

    figures = json.loads((tmp_path / "figures.json").read_text())
    assert set(figures) == FIGURES
    assert figures["samples_pushed"] == figures["samples_received"] == len(samples)
    assert figures["gaps"] == 0
    latency = figures["latency_ms"]
    assert 0 < latency["median"] <= latency["p99"] <= latency["max"]
    assert 0 < figures["processing_us"]["median"] <= figures["processing_us"]["p99"]
    assert 0 < figures["processing_share"]
    assert abs(figures["drift_ppm"]) < 1e-3 and figures["jitter_ms"] < 1e-6  # stamps are nominal
    assert line_numbers(result.stdout, "samples")[:5] == [len(samples), len(samples), 0, 0, 0]

    # Every estimate received equals the offline one its stamp names (the newest
    # input sample's), and they follow each other without a hole.
    received = np.load(got)
    features, stamps = received["features"], received["stamps"]
    offline = offline_band_powers(samples, rate)
    positions = list(offline)
    assert len(features) >= len(positions) // 2
    first = next((n for n in positions if np.array_equal(offline[n], features[0])), None)
    assert first is not None, "the first estimate received matches no offline estimate"
    at = first + np.rint((stamps - stamps[0]) * rate).astype(int)
    start = positions.index(first)
    assert at.tolist() == positions[start : start + len(at)]
    np.testing.assert_array_equal(features, np.stack([offline[n] for n in at]))


def test_named_stream_from_the_network(tmp_path):
    got = tmp_path / "got.npz"
    result = run_confined([HARNESS, str(got), "--eeg", "amp:8:500:8", "--", sys.executable, REALTIME,
                           "--stream", "amp", "--seconds", "4", *PATIENT, "--json", "figures.json"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("amp: 8 channels at 500 Hz -> vorla-bandpower: 8 x 4 band powers")
    figures = json.loads((tmp_path / "figures.json").read_text())
    assert figures["samples_pushed"] is None and figures["samples_received"] > 0
    assert "pushed unknown" in result.stdout
    features = np.load(got)["features"]  # float64 samples, converted for the chain
    assert features.shape[1] == 8 * 4 and len(features) > 0 and np.all(np.isfinite(features))


def test_a_live_dropout_is_counted_and_over_within_a_window(tmp_path):
    pytest.importorskip("mne")
    import realistic

    rate, seconds = 250.0, 6.0
    data = realistic.eeg(4, rate, seconds, seed=8)
    data[500:510, 2] = np.nan
    realistic.write(tmp_path / "holed.fif", data, ["Fz", "Cz", "Pz", "Oz"], rate)
    got = tmp_path / "got.npz"
    result = run_confined([HARNESS, str(got), "--", sys.executable, REALTIME, "--input", "holed.fif", *PATIENT,
                           "--seconds", str(seconds), "--json", "figures.json"], tmp_path)
    assert result.returncode == 0, result.stderr
    figures = json.loads((tmp_path / "figures.json").read_text())
    assert figures["dropouts"] == {"channels": ["Fz", "Cz", "Pz", "Oz"], "runs": [0, 0, 1, 0],
                                   "samples": [0, 0, 10, 0]}
    assert "dropouts    1 runs of samples that were not numbers, held at the last good value (Pz 1)" in result.stdout
    features = np.load(got)["features"]
    assert len(features) > 0 and np.all(np.isfinite(features)) and np.all(features > 0)


def test_joining_a_running_stream_is_no_loss(tmp_path):
    # The stream has been running since before the processor started: what it sent
    # before the processor joined is neither a gap nor a backlog to drop.
    result = run_confined([HARNESS, str(tmp_path / "got.npz"), "--eeg", "amp:8:500:8", "--", sys.executable,
                           REALTIME, "--stream", "amp", "--seconds", "3", "--max-lag", "0.5"], tmp_path)
    assert result.returncode == 0, result.stderr
    # (the harness stamps its samples when it pushes them, so its jitter may count as gaps)
    late, _, dropped = line_numbers(result.stdout, "behind")
    assert line_numbers(result.stdout, "samples")[0] > 1000 and (late, dropped) == (0, 0), result.stdout


def test_falling_behind_drops_and_reports(tmp_path):
    # 60 ms of work per 32 ms block: the processor cannot keep up.
    result = run_confined([REALTIME, "--seconds", "2", "--slow", "60", "--max-lag", "0.1",
                           "--json", "figures.json"], tmp_path)
    assert result.returncode == 0, result.stderr
    figures = json.loads((tmp_path / "figures.json").read_text())
    pushed, received = figures["samples_pushed"], figures["samples_received"]
    late, _, dropped = line_numbers(result.stdout, "behind")
    lost = line_numbers(result.stdout, "samples")[2]
    assert pushed == 2000 and received < pushed
    assert late > 0 and dropped > 0 and figures["gaps"] >= 1
    assert lost == 0  # every sample was processed or reported dropped


def test_ctrl_c_ends_cleanly(tmp_path):
    result = run_confined([HARNESS, str(tmp_path / "got.npz"), "--interrupt", "1.5", "--", sys.executable,
                           REALTIME, "--seconds", "30", *PATIENT, "--json", "figures.json"], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "Traceback" not in result.stderr
    pushed, received, lost = line_numbers(result.stdout, "samples")[:3]
    assert result.stdout.splitlines()[1].endswith("(interrupted)")
    assert 0 < pushed < 30000 and received == pushed and lost == 0
    figures = json.loads((tmp_path / "figures.json").read_text())
    assert (figures["samples_pushed"], figures["samples_received"]) == (pushed, received)


@pytest.mark.parametrize("line, rate, sections", [("0", 1000.0, 4), ("50", 1000.0, 5), ("50", 100.0, 4)],
                         ids=["no-notch", "notch", "mains-at-nyquist"])
def test_line_zero_and_low_rates_mean_no_notch_as_in_the_demo(line, rate, sections):
    args = realtime.parse(["--line", line])
    chain = realtime.live_chain(4, rate, args.line or None)
    assert chain.filter.num_sections == sections  # a 4th-order band-pass is 4 sections, the notch one more
