// Sliding-window mean power and RMS per channel over the last W samples.
//
// The textbook running sum (add the new square, subtract the one leaving) loses
// everything to rounding once a large burst has passed through the window: the
// sum then holds the burst's rounding error, which can exceed the power of the
// small signal that follows, or even go negative. So nothing is ever subtracted
// here. The window is split at the ring's write position: the rows written since
// the ring last wrapped ("head", one running sum per channel) and the older rows
// still in the window ("tail", a table of suffix sums over the previous turn,
// rebuilt from the ring each time it wraps). Both are sums of squares of samples
// that are in the window now, so the total is accurate to float32 rounding of
// those samples alone, can never be negative, and an inf or NaN sample stops
// affecting the result as soon as it leaves the window. The rebuild costs W
// squares and additions per channel once per W samples, so the work per sample
// stays constant on average.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Channel counts and window sizes with an instantiation (every pair of the two);
// any other channel count uses the kDynamic one at the same window size.
inline constexpr std::array<std::size_t, 6> kRmsChannels{1, 4, 8, 16, 32, 64};
inline constexpr std::array<std::size_t, 4> kRmsWindows{16, 32, 64, 128};

template <std::size_t C, std::size_t W>
class WindowedRms {
    static_assert(C >= 1 && W >= 1 && W != kDynamic, "WindowedRms needs at least one channel and one sample");
    static constexpr std::size_t kCells = C == kDynamic ? kDynamic : W * C;  // ring and tail size

public:
    WindowedRms() requires(C != kDynamic) = default;
    // `storage` holds storage_size(channels) values and must outlive this tracker.
    WindowedRms(std::span<float> storage, std::size_t channels) requires(C == kDynamic)
        : ring_(storage.subspan(0, W * channels)),
          tail_(storage.subspan(W * channels, W * channels)),
          head_(storage.subspan(2 * W * channels, channels)) {}

    // Values of state a tracker of `channels` channels keeps.
    static constexpr std::size_t storage_size(std::size_t channels) { return (2 * W + 1) * channels; }

    constexpr std::size_t channels() const { return head_.size(); }
    static constexpr std::size_t window_size() { return W; }

    // Adds one multichannel sample (channels() values), replacing the oldest once
    // the window is full.
    void process(const float* x) {
        FlushSubnormals guard;
        store(ring_.data() + index_ * channels(), head_.data(), x, channels());
        if (count_ < W) ++count_;
        if (++index_ == W) wrap();
    }

    // Samples seen, saturating at W.
    std::size_t count() const { return count_; }
    bool ready() const { return count_ >= W; }

    // Mean of the squares in the window, per channel. False (out untouched)
    // while the window is still filling.
    bool power(float* out) const {
        if (!ready()) return false;
        const std::size_t n = channels();
        const float* tail = tail_.data() + index_ * n;
        for (std::size_t c = 0; c < n; ++c) out[c] = (head_[c] + tail[c]) * kInvW;
        return true;
    }

    // Square root of power(), per channel.
    bool rms(float* out) const {
        if (!ready()) return false;
        const std::size_t n = channels();
        const float* tail = tail_.data() + index_ * n;
        for (std::size_t c = 0; c < n; ++c) out[c] = std::sqrt((head_[c] + tail[c]) * kInvW);
        return true;
    }

    void reset() {
        ring_.fill(0.0f);
        tail_.fill(0.0f);
        head_.fill(0.0f);
        index_ = 0;
        count_ = 0;
    }

private:
    static constexpr float kInvW = 1.0f / static_cast<float>(W);  // exact: W is a power of two

    // row[c] = x[c] and head[c] += x[c]² for n channels. The three rows never
    // overlap (x is the caller's sample, row a ring row, head its own array); the
    // restrict parameters say so, which clang honours only on parameters: without
    // them it checked the overlap on every sample.
    static void store(float* __restrict row, float* __restrict head, const float* __restrict x, std::size_t n) {
        for (std::size_t c = 0; c < n; ++c) {
            row[c] = x[c];
            head[c] = head[c] + x[c] * x[c];
        }
    }

    // The ring holds exactly the window now: turn it into suffix sums, newest
    // row last, and start a new head. Once per W samples, so out of line: the
    // per-sample part of process() then stays small enough for clang to inline
    // into its caller, which keeps the copied sample in registers.
    [[gnu::noinline]] void wrap() {
        const std::size_t n = channels();
        float* last = tail_.data() + (W - 1) * n;
        const float* ring_last = ring_.data() + (W - 1) * n;
        for (std::size_t c = 0; c < n; ++c) last[c] = ring_last[c] * ring_last[c];
        for (std::size_t r = W - 1; r-- > 0;) {
            float* t = tail_.data() + r * n;
            const float* next = t + n;
            const float* v = ring_.data() + r * n;
            for (std::size_t c = 0; c < n; ++c) t[c] = v[c] * v[c] + next[c];
        }
        head_.fill(0.0f);
        index_ = 0;
    }

    ChannelArray<float, kCells> ring_;  // last W samples, row-major, written at index_
    // tail_[r * C + c]: sum of the squares of ring rows r..W-1 of channel c as they
    // stood at the last wrap; rows >= index_ of the ring still hold those samples.
    // All zero until the first wrap, when the window is not yet full anyway.
    ChannelArray<float, kCells> tail_;
    ChannelArray<float, C> head_;  // sum of the squares of ring rows 0..index_-1
    std::size_t index_ = 0;        // ring row the next sample overwrites
    std::size_t count_ = 0;        // samples seen, saturating at W
};

}  // namespace tessaline
