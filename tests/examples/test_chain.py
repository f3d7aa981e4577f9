"""The examples' processing chain: the same results however a recording is cut into
blocks, and channel counts the module's objects lack run as if channel by channel."""

import numpy as np
import pytest

import vorla
from chain import Chain
from recordings import synthetic_eeg


def feed(data, sizes, **chain_args):
    chain = Chain(data.shape[1], 250.0, **chain_args)
    start, i = 0, 0
    while start < len(data):
        stop = start + sizes[i % len(sizes)]
        chain.feed(data[start:stop])
        start, i = stop, i + 1
    chain.finish()
    return chain


def outcome(chain):
    f = chain.features()
    return {"events": list(zip(chain.event_samples, chain.event_channels, chain.event_amplitudes)),
            "band_power": chain.band_power_series, "rms": f.rms, "artifact": f.artifact_fraction,
            "raw_std": [s.std for s in chain.raw_stats]}


def assert_same(a, b):
    assert a["events"] == b["events"]
    for key in ("band_power", "rms", "artifact", "raw_std"):
        np.testing.assert_array_equal(a[key], b[key], err_msg=key)


def test_block_size_does_not_change_the_results():
    eeg = synthetic_eeg(channels=8, seconds=12.0, seed=4, spikes=5)
    whole = feed(eeg.data, [32], spectrogram=(2, 64))
    assert len(whole.event_samples) == 5
    assert whole.band_power_ends == list(range(750, 3001, 250))  # whole seconds past the first window (2.05 s)
    for sizes in ([1], [7, 300, 2, 1000], [len(eeg.data)]):
        split = feed(eeg.data, sizes, spectrogram=(2, 64))
        assert_same(outcome(whole), outcome(split))
        np.testing.assert_array_equal(split.spectrogram.power, whole.spectrogram.power)

    # The spectrogram kept while streaming is the whole filtered channel's Stft.
    filtered = feed_filtered(eeg.data)
    expected = vorla.Stft(256, 64).power(np.ascontiguousarray(filtered[:, 2]))[:, : whole.spectrogram.bins]
    np.testing.assert_array_equal(whole.spectrogram.power, expected)


@pytest.mark.parametrize("hop", [64, 256, 300])
def test_spectrogram_hops_beyond_the_frame(hop):
    eeg = synthetic_eeg(channels=1, seconds=10.0, seed=5, spikes=0)
    chain = feed(eeg.data, [32, 5, 700], spectrogram=(0, hop))
    filtered = feed_filtered(eeg.data)
    expected = vorla.Stft(256, hop).power(np.ascontiguousarray(filtered[:, 0]))[:, : chain.spectrogram.bins]
    np.testing.assert_array_equal(chain.spectrogram.power, expected)
    assert len(chain.spectrogram.times) == len(expected)


def feed_filtered(data):
    chain = Chain(data.shape[1], 250.0)
    return np.concatenate([chain.feed(data[s : s + 32]) for s in range(0, len(data), 32)])


@pytest.mark.parametrize("channels, picks", [(5, [0, 4]), (70, [0, 63, 64, 69])])
def test_odd_channel_counts_equal_single_channels(channels, picks):
    wide = np.hstack([synthetic_eeg(channels=64, seconds=8.0, seed=6).data,
                      synthetic_eeg(channels=6, seconds=8.0, seed=8).data])[:, :channels]
    together = outcome(feed(np.ascontiguousarray(wide), [32]))
    for c in picks:
        alone = outcome(feed(np.ascontiguousarray(wide[:, c : c + 1]), [32]))
        assert [(s, a) for s, ch, a in together["events"] if ch == c] == [(s, a) for s, _, a in alone["events"]]
        np.testing.assert_array_equal(together["band_power"][:, :, c], alone["band_power"][:, :, 0])
        for key in ("rms", "artifact", "raw_std"):
            assert together[key][c] == alone[key][0], key


def test_refuses_a_sample_rate_too_low_for_its_bands():
    with pytest.raises(ValueError, match="sample rate 64 Hz is below the 100 Hz this chain needs"):
        Chain(4, 64.0)
