// Channel routing: every output channel is a copy of one input channel, chosen by
// an index list. Selecting a subset, reordering and duplicating channels are all
// the same operation; no arithmetic is done, so values pass bit for bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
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
        if (out_channels() == 0) return;  // a (rows, 0) block: nothing to copy, however many rows
        // Four samples per pass share each index load and the loop overhead.
        const std::size_t passes = rows / 4;
        for (std::size_t p = 0; p < passes; ++p) route_rows<4>(4 * p, read, out);
        for (std::size_t r = 4 * passes; r < rows; ++r) route_rows<1>(r, read, out);
    }

private:
    // Samples r ... r + R - 1. Outputs go out four at a time: one 16-byte store
    // instead of four single ones, the store being what limits a pure copy.
    template <std::size_t R, class Read>
    void route_rows(std::size_t r, Read& read, float* out) const {
        const std::size_t n = out_channels();
        float* y = out + r * n;
        const std::size_t quads = n / 4;
        for (std::size_t q = 0; q < quads; ++q) {
            const std::size_t i = 4 * q;
            const std::size_t a = indices_[i], b = indices_[i + 1], c = indices_[i + 2], d = indices_[i + 3];
            for (std::size_t k = 0; k < R; ++k) {
                store4(y + k * n + i, read(r + k, a), read(r + k, b), read(r + k, c), read(r + k, d));
            }
        }
        for (std::size_t i = 4 * quads; i < n; ++i) {
            const std::size_t c = indices_[i];
            for (std::size_t k = 0; k < R; ++k) y[k * n + i] = read(r + k, c);
        }
    }

    // Moves bits only (no arithmetic), so NaN payloads and signed zeros survive.
    static void store4(float* y, float a, float b, float c, float d) {
#if defined(__GNUC__)
        typedef float Quad __attribute__((vector_size(16)));
        const Quad v = {a, b, c, d};
        std::memcpy(y, &v, sizeof v);
#else
        y[0] = a;
        y[1] = b;
        y[2] = c;
        y[3] = d;
#endif
    }

    struct Empty {};
    ChannelArray<std::size_t, OUT> indices_;  // input channel of each output channel
    [[no_unique_address]] std::conditional_t<IN == kDynamic, std::size_t, Empty> in_channels_{};
};

}  // namespace tessaline::router
