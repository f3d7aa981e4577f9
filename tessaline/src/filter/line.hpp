// The sample history of a single-channel streaming filter, kept as one linear run.
//
// A transversal filter of N taps needs, for each output, the newest sample and the
// N − 1 before it. Keeping them in a circular buffer makes every read a modulo and
// rules out vector loads; keeping them in one run that new samples are appended to
// lets a block of outputs read straight, ascending addresses, several outputs at a
// time. When the run reaches the end of its storage the last `history` samples move
// back to the front (a copy of N − 1 values every `capacity − history` samples).
//
// Storage comes from a ChannelArray, so a fixed capacity is inline and the kDynamic
// one is a view over owner-allocated memory: both run the same code.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include "tessaline/src/channels.hpp"

namespace tessaline {

// Four single-precision lanes; one lane per output sample, never a split of one sum,
// so vector code rounds exactly as the scalar code does.
using f32x4 = float __attribute__((vector_size(16)));

inline f32x4 load4(const float* p) {
    f32x4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, f32x4 v) { std::memcpy(p, &v, sizeof v); }

inline f32x4 splat4(float x) { return f32x4{x, x, x, x}; }

template <std::size_t Capacity>
class SampleLine {
public:
    // `history` samples precede the first new one; they start as zeros.
    explicit SampleLine(std::size_t history) requires(Capacity != kDynamic) : history_(history) {
        static_assert(Capacity >= 1);
        reset();
    }
    // `storage` (more than `history` values) must outlive the line.
    SampleLine(std::span<float> storage, std::size_t history) requires(Capacity == kDynamic)
        : buf_(storage), history_(history) {
        reset();
    }

    // Appends up to n samples (as many as fit before the end of the storage, moving
    // the history to the front first if none fit) and returns how many it took. The
    // first of them is at data()[end() − taken].
    std::size_t append(const float* x, std::size_t n) {
        if (end_ == buf_.size()) rewind();
        const std::size_t m = std::min(n, buf_.size() - end_);
        if (m != 0) std::memcpy(buf_.data() + end_, x, m * sizeof(float));
        end_ += m;
        return m;
    }

    const float* data() const { return buf_.data(); }
    std::size_t end() const { return end_; }  // one past the newest sample
    std::size_t history() const { return history_; }
    std::size_t capacity() const { return buf_.size(); }

    // The newest `history` samples, oldest first.
    const float* recent() const { return buf_.data() + (end_ - history_); }

    // Only the history is ever read before it is written.
    void reset() {
        std::fill_n(buf_.data(), history_, 0.0f);
        end_ = history_;
    }

private:
    void rewind() {
        std::memmove(buf_.data(), buf_.data() + (end_ - history_), history_ * sizeof(float));
        end_ = history_;
    }

    ChannelArray<float, Capacity> buf_;  // history, then the samples appended since
    std::size_t history_;                // samples kept across a rewind
    std::size_t end_ = 0;                // one past the newest sample
};

}  // namespace tessaline
