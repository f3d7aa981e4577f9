// Hjorth surface Laplacian: each channel minus the mean of its neighbours in the
// same sample, a spatial high-pass that sharpens local sources and suppresses what
// volume conduction spreads over many electrodes.
//
// Two forms. The fixed-capacity table (C channels, at most K neighbours each)
// stores a weight 1/count per neighbour, computed once, so a sample costs one
// multiply-add per neighbour. The variable table holds neighbour lists of any
// length and divides each neighbour sum by its count. Both give x[i] minus the
// neighbours' mean; they may differ in the last bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

namespace tessaline::filter::laplacian {

// Channel counts with a fixed table for the electrode strip.
inline constexpr std::array<std::size_t, 5> kLinearChannels{4, 8, 16, 32, 64};

inline constexpr std::uint16_t kEmptySlot = 0xFFFF;

enum class TableError : std::uint8_t {
    None,
    NeighborOutOfBounds,  // a filled slot names a channel at or above C
    OwnNeighbor,          // a channel lists itself
};

constexpr const char* message(TableError e) {
    switch (e) {
        case TableError::None: return "";
        case TableError::NeighborOutOfBounds: return "Neighbor index out of bounds";
        case TableError::OwnNeighbor: return "Channel cannot be its own neighbor";
    }
    return "";
}

// Selects the electrode-strip layout in the constructor below.
struct Linear {};

template <std::size_t C, std::size_t K>
class SurfaceLaplacian {
    static_assert(C >= 2 && C < kEmptySlot, "a strip needs two channels; indices must fit below the empty mark");
    static_assert(K >= 1 && K <= 255, "slot counts are stored in 8 bits");

public:
    using Neighbors = std::array<std::array<std::uint16_t, K>, C>;  // kEmptySlot marks a free slot

    // The first broken rule of `neighbors`, if any: for each channel in order and
    // each filled slot in order, an index at or above C, then an index equal to
    // the channel itself.
    static constexpr TableError check(const Neighbors& neighbors) {
        for (std::size_t i = 0; i < C; ++i) {
            for (std::size_t j = 0; j < K; ++j) {
                const std::uint16_t n = neighbors[i][j];
                if (n == kEmptySlot) continue;
                if (n >= C) return TableError::NeighborOutOfBounds;
                if (n == i) return TableError::OwnNeighbor;
            }
        }
        return TableError::None;
    }

    // Equal weights 1/count over the filled slots. Requires check(neighbors) == None.
    static constexpr SurfaceLaplacian unweighted(const Neighbors& neighbors) { return SurfaceLaplacian(neighbors); }

    // The strip 0 - 1 - ... - (C-1): left neighbour first, the ends have one each.
    static constexpr Neighbors linear_neighbors() requires(K >= 2) {
        Neighbors n{};
        for (std::size_t i = 0; i < C; ++i) {
            n[i].fill(kEmptySlot);
            std::size_t s = 0;
            if (i > 0) n[i][s++] = static_cast<std::uint16_t>(i - 1);
            if (i + 1 < C) n[i][s++] = static_cast<std::uint16_t>(i + 1);
        }
        return n;
    }

    constexpr explicit SurfaceLaplacian(const Neighbors& neighbors) : neighbors_(neighbors) {
        for (std::size_t i = 0; i < C; ++i) {
            std::uint8_t count = 0;
            for (std::size_t j = 0; j < K; ++j) count += neighbors[i][j] != kEmptySlot ? 1 : 0;
            counts_[i] = count;
            const float w = count > 0 ? 1.0f / static_cast<float>(count) : 0.0f;
            for (std::size_t j = 0; j < K; ++j) weights_[j][i] = neighbors[i][j] != kEmptySlot ? w : 0.0f;
        }
        if constexpr (K >= 2) strip_ = neighbors == linear_neighbors();
    }
    constexpr explicit SurfaceLaplacian(Linear) requires(K >= 2) : SurfaceLaplacian(linear_neighbors()) {}

    static constexpr std::size_t channels() { return C; }
    const Neighbors& neighbors() const { return neighbors_; }
    float weight(std::size_t i, std::size_t j) const { return weights_[j][i]; }
    std::uint8_t count(std::size_t i) const { return counts_[i]; }

    // One sample of C values: for each channel, acc = 0, then acc + weight · x[n]
    // for each filled slot in slot order, then y = x[i] - acc.
    void apply(const float* x, float* y) const {
        if constexpr (K >= 2) {
            if (strip_) {
                apply_strip(x, y);
                return;
            }
        }
        for (std::size_t i = 0; i < C; ++i) {
            float acc = 0.0f;
            for (std::size_t j = 0; j < K; ++j) {
                const std::uint16_t n = neighbors_[i][j];
                if (n != kEmptySlot) acc = acc + weights_[j][i] * x[n];
            }
            y[i] = x[i] - acc;
        }
    }

    // `rows` samples; `row(r, frame)` returns sample r as C contiguous values,
    // either in place or copied into `frame` (room for C values). `out` receives
    // rows × C values, row-major.
    template <class Row>
    void process(std::size_t rows, Row&& row, float* out) const {
        FlushSubnormals guard;
        std::array<float, C> frame;
        for (std::size_t r = 0; r < rows; ++r) apply(row(r, frame.data()), out + r * C);
    }

private:
    // The same arithmetic as the table walk for the strip layout, whose neighbours
    // are i - 1 then i + 1: written with fixed offsets, the inner channels are
    // adjacent values computed four lanes at a time, then two. Every strip has
    // C - 2 inner channels, two more than a multiple of four; left to vectorise
    // the plain loop, clang took eight channels a step and finished each sample
    // with six scalar ones (a fifth more instructions than GCC's code).
    void apply_strip(const float* x, float* y) const requires(K >= 2) {
        const float* w0 = weights_[0].data();
        const float* w1 = weights_[1].data();
        y[0] = x[0] - (0.0f + w0[0] * x[1]);
        std::size_t i = 1;
        for (; i + 4 < C; i += 4) inner<4>(x, y, w0, w1, i);
        if constexpr ((C - 2) % 4 >= 2) {
            inner<2>(x, y, w0, w1, i);
            i += 2;
        }
        for (; i + 1 < C; ++i) y[i] = x[i] - ((0.0f + w0[i] * x[i - 1]) + w1[i] * x[i + 1]);
        y[C - 1] = x[C - 1] - (0.0f + w0[C - 1] * x[C - 2]);
    }

    // Inner channels i .. i + V - 1, one per lane, each in the scalar order.
    template <std::size_t V>
    static void inner(const float* x, float* y, const float* w0, const float* w1, std::size_t i) {
        using Vec = typename detail::FloatVec<V>::type;
        const auto load = [](const float* p) {
            Vec v;
            std::memcpy(&v, p, sizeof v);
            return v;
        };
        const Vec v = load(x + i) - ((Vec{} + load(w0 + i) * load(x + i - 1)) + load(w1 + i) * load(x + i + 1));
        std::memcpy(y + i, &v, sizeof v);
    }

    Neighbors neighbors_;                            // neighbour indices per channel
    std::array<std::array<float, C>, K> weights_{};  // [slot][channel]: 1/count when filled, else 0
    std::array<std::uint8_t, C> counts_{};           // filled slots per channel
    bool strip_ = false;                             // neighbours are those of linear_neighbors()
};

// Neighbour lists of any length (empty, repeated indices and asymmetric lists
// allowed), stored compactly: channel i's neighbours are
// indices[offsets[i]] ... indices[offsets[i + 1] - 1], in the order given.
// Both spans belong to the owner and must outlive this table.
class NeighborLists {
public:
    // offsets has channels + 1 entries, non-decreasing, starting at 0 and ending
    // at indices.size(); every index is below channels and differs from its own
    // channel.
    NeighborLists(std::span<const std::size_t> offsets, std::span<const std::size_t> indices)
        : offsets_(offsets), indices_(indices) {}

    std::size_t channels() const { return offsets_.size() - 1; }

    // One sample: a channel without neighbours passes through unchanged.
    void apply(const float* x, float* y) const {
        const std::size_t n = channels();
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t begin = offsets_[i];
            const std::size_t end = offsets_[i + 1];
            if (begin == end) {
                y[i] = x[i];
                continue;
            }
            float s = 0.0f;
            for (std::size_t j = begin; j < end; ++j) s = s + x[indices_[j]];
            y[i] = x[i] - s / static_cast<float>(end - begin);
        }
    }

    // As SurfaceLaplacian::process, with `frame` (room for channels() values)
    // supplied by the owner.
    template <class Row>
    void process(std::size_t rows, Row&& row, float* frame, float* out) const {
        FlushSubnormals guard;
        const std::size_t n = channels();
        for (std::size_t r = 0; r < rows; ++r) apply(row(r, frame), out + r * n);
    }

private:
    std::span<const std::size_t> offsets_;  // channels + 1 list boundaries
    std::span<const std::size_t> indices_;  // all lists, back to back
};

}  // namespace tessaline::filter::laplacian
