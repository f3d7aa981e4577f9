// Channel routing: every output channel is a copy of one input channel, chosen by
// an index list. Selecting a subset, reordering and duplicating channels are all
// the same operation; no arithmetic is done, so values pass bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <type_traits>

#include "tessaline/src/channels.hpp"

namespace tessaline::router {

// Position of the first index at or above `in_channels`, or `count` when every
// index fits. Routers require every index to fit; owners check with this first.
constexpr std::size_t first_out_of_range(const std::size_t* indices, std::size_t count, std::size_t in_channels) {
    for (std::size_t i = 0; i < count; ++i) {
        if (indices[i] >= in_channels) return i;
    }
    return count;
}

// Routes IN input channels to OUT output channels: output[i] = input[indices[i]].
// IN == OUT == kDynamic is the general router, whose index list lives in storage
// the owner allocated once.
template <std::size_t IN, std::size_t OUT>
class ChannelRouter {
    static_assert((IN == kDynamic) == (OUT == kDynamic), "both counts are fixed or both are dynamic");

public:
    // `indices` holds OUT values, each below IN (see first_out_of_range).
    explicit ChannelRouter(const std::size_t* indices) requires(IN != kDynamic) {
        for (std::size_t i = 0; i < OUT; ++i) indices_[i] = indices[i];
    }
    // `storage` holds one index per output channel and must outlive this router.
    ChannelRouter(std::span<std::size_t> storage, const std::size_t* indices, std::size_t in_channels)
        requires(IN == kDynamic)
        : indices_(storage), in_channels_(in_channels) {
        for (std::size_t i = 0; i < storage.size(); ++i) indices_[i] = indices[i];
    }

    constexpr std::size_t in_channels() const {
        if constexpr (IN == kDynamic) return in_channels_;
        else return IN;
    }
    constexpr std::size_t out_channels() const { return indices_.size(); }
    std::size_t index(std::size_t i) const { return indices_[i]; }

    // One sample: `x` holds in_channels() values, `y` receives out_channels().
    void route(const float* x, float* y) const {
        for (std::size_t i = 0; i < out_channels(); ++i) y[i] = x[indices_[i]];
    }

    // `rows` samples; `read(r, c)` gives input channel c of sample r, so the
    // input may have any layout and only the routed channels are read. `out`
    // receives rows × out_channels() values, row-major.
    template <class Read>
    void process(std::size_t rows, Read&& read, float* out) const {
        const std::size_t n = out_channels();
        if (n == 0) return;  // a (rows, 0) block: nothing to copy, however many rows
        std::size_t r = 0;
        // Four samples per pass share each index load and the loop overhead.
        for (; r + 4 <= rows; r += 4) {
            float* y = out + r * n;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t c = indices_[i];
                y[i] = read(r, c);
                y[n + i] = read(r + 1, c);
                y[2 * n + i] = read(r + 2, c);
                y[3 * n + i] = read(r + 3, c);
            }
        }
        for (; r < rows; ++r) {
            float* y = out + r * n;
            for (std::size_t i = 0; i < n; ++i) y[i] = read(r, indices_[i]);
        }
    }

private:
    struct Empty {};
    ChannelArray<std::size_t, OUT> indices_;  // input channel of each output channel
    [[no_unique_address]] std::conditional_t<IN == kDynamic, std::size_t, Empty> in_channels_{};
};

}  // namespace tessaline::router
