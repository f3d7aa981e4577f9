/*
 * Checks channel routing and the surface Laplacian against plain loops, comparing results bit for
 * bit instead of within a tolerance. The comparison tests build a seeded noise recording, compute
 * the expected output with a naive helper, run the library through its process callbacks or its
 * per-row calls, and hand both to expect_bits. Fixed-size and runtime-size variants are both
 * covered, so a changed rounding order in either shows up. The last test runs the same paths
 * between two readings of an allocation counter.
 */
#include "tessaline/src/filter/laplacian.hpp"
#include "tessaline/src/router.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::test::for_each_count;
using tessaline::test::bits;

using tessaline::kDynamic;
using tessaline::filter::laplacian::kEmptySlot;
using tessaline::filter::laplacian::Linear;
using tessaline::filter::laplacian::NeighborLists;
using tessaline::filter::laplacian::SurfaceLaplacian;
using tessaline::filter::laplacian::TableError;
using tessaline::router::ChannelRouter;
using tessaline::router::first_out_of_range;

// Bit patterns let a NaN match the same NaN, which == would reject, and tell -0 from +0. A failed
// ASSERT returns only from this helper, not from the calling test.
void expect_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << "at " << i;
}

// Row-major rows x cols of noise with offsets, exact zeros and a few NaNs.
std::vector<float> recording(std::size_t rows, std::size_t cols, std::uint32_t seed) {
    std::mt19937 rng(seed);
    tessaline::test::Normal<float> noise(0.0f, 3.0f);
    tessaline::test::UniformInt<int> pick(0, 99);
    std::vector<float> x(rows * cols);
    for (std::size_t i = 0; i < x.size(); ++i) {
        // About one value in a hundred is an exact zero and one in a hundred a NaN; noise is drawn
        // only for the rest. The offset grows by 10 per column, so column 3 is centred on 30.
        const int p = pick(rng);
        x[i] = p == 0 ? 0.0f : p == 1 ? std::numeric_limits<float>::quiet_NaN()
                                      : noise(rng) + static_cast<float>(i % cols) * 10.0f;
    }
    return x;
}

// ---- router ----

TEST(Router, FirstOutOfRange) {
    const std::array<std::size_t, 4> idx{0, 3, 4, 9};
    // With limit 4, the 4 at position 2 is the first value that doesn't fit. When everything fits
    // the result is the count itself, so an empty list gives 0. With limit 0 even index 0 is out
    // of range.
    EXPECT_EQ(first_out_of_range(idx.data(), 4, 4), 2u);
    EXPECT_EQ(first_out_of_range(idx.data(), 4, 10), 4u);
    EXPECT_EQ(first_out_of_range(idx.data(), 0, 0), 0u);
    EXPECT_EQ(first_out_of_range(idx.data(), 1, 0), 0u);
}

// Draws Out source channels from the In inputs, repeats allowed. The fixed router, the general
// router and the row-at-a-time route call must each reproduce the naive lookup exactly.
template <std::size_t In, std::size_t Out>
void check_router(std::uint32_t seed) {
    std::mt19937 rng(seed);
    tessaline::test::UniformInt<std::size_t> pick(0, In - 1);
    std::array<std::size_t, Out> idx;
    for (auto& i : idx) i = pick(rng);
    const ChannelRouter<In, Out> fixed(idx.data());
    std::vector<std::size_t> storage(Out);
    const ChannelRouter<kDynamic, kDynamic> general(storage, idx.data(), In);
    EXPECT_EQ(fixed.in_channels(), In);
    EXPECT_EQ(general.in_channels(), In);
    EXPECT_EQ(general.out_channels(), Out);

    const std::size_t rows = 23;  // not a multiple of the four rows done per pass
    const std::vector<float> x = recording(rows, In, seed + 1);
    std::vector<float> naive(rows * Out), whole(rows * Out), dyn(rows * Out), per_sample(rows * Out);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t i = 0; i < Out; ++i) naive[r * Out + i] = x[r * In + idx[i]];
    // process asks for samples by row and input channel through this callback, while route takes
    // pointers to one input row and one output row, hence the strides of In and Out.
    const auto read = [&](std::size_t r, std::size_t c) { return x[r * In + c]; };
    fixed.process(rows, read, whole.data());
    general.process(rows, read, dyn.data());
    for (std::size_t r = 0; r < rows; ++r) fixed.route(x.data() + r * In, per_sample.data() + r * Out);
    expect_bits(whole, naive);
    expect_bits(dyn, naive);
    expect_bits(per_sample, naive);
}

TEST(Router, FixedAndGeneralMatchNaive) {
    check_router<4, 4>(1);
    check_router<8, 8>(2);
    check_router<8, 4>(3);
    check_router<16, 16>(4);
    check_router<16, 8>(5);
    check_router<32, 32>(6);
    check_router<64, 64>(7);
}

TEST(Router, EmptyGeneralRouter) {
    std::vector<std::size_t> storage;
    const ChannelRouter<kDynamic, kDynamic> r(storage, nullptr, 0);
    EXPECT_EQ(r.out_channels(), 0u);
    float sink = 1.0f;
    // Five rows of zero outputs must write nothing, so sink keeps its starting value. With no
    // indices to read, the null index pointer does no harm.
    r.process(5, [](std::size_t, std::size_t) { return 0.0f; }, &sink);
    EXPECT_EQ(sink, 1.0f);
}

// ---- Laplacian ----

// The table walk written out plainly: acc = 0, then acc + w * x[n] over the filled
// slots in slot order, w = 1 / count in float.
template <std::size_t C, std::size_t K>
std::vector<float> naive_weighted(const std::array<std::array<std::uint16_t, K>, C>& nb, const std::vector<float>& x,
                                  std::size_t rows) {
    std::vector<float> y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < C; ++i) {
            int count = 0;
            for (std::size_t j = 0; j < K; ++j) count += nb[i][j] != kEmptySlot;
            // A channel with no filled slot gets weight 0 instead of a division by zero, so its
            // output is its own input.
            const float w = count ? 1.0f / static_cast<float>(count) : 0.0f;
            float acc = 0.0f;
            // Slot order matters because float addition rounds at each step. For channel 1 with
            // neighbors 0 and 2, y becomes x1 - (0.5 * x0 + 0.5 * x2).
            for (std::size_t j = 0; j < K; ++j)
                if (nb[i][j] != kEmptySlot) acc = acc + w * x[r * C + nb[i][j]];
            y[r * C + i] = x[r * C + i] - acc;
        }
    }
    return y;
}

// Sums the neighbors first and divides once, where naive_weighted multiplies each term by 1 /
// count. With three neighbors the two can round differently. A repeated index is added and counted
// each time it appears.
std::vector<float> naive_divided(const std::vector<std::vector<std::size_t>>& lists, const std::vector<float>& x,
                                 std::size_t rows) {
    const std::size_t n = lists.size();
    std::vector<float> y(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            if (lists[i].empty()) {
                y[r * n + i] = x[r * n + i];
                continue;
            }
            float s = 0.0f;
            for (std::size_t k : lists[i]) s = s + x[r * n + k];
            y[r * n + i] = x[r * n + i] - s / static_cast<float>(lists[i].size());
        }
    }
    return y;
}

// Compact form of `lists` for NeighborLists.
struct Compact {
    // Holds one more entry than there are channels: the neighbors of channel i sit in indices from
    // offsets[i] up to, not including, offsets[i + 1]. Lists {1,1}, {}, {0,1,3,4} give offsets 0,
    // 2, 2, 6, where the repeated 2 marks the empty list.
    std::vector<std::size_t> offsets{0};
    std::vector<std::size_t> indices;
    explicit Compact(const std::vector<std::vector<std::size_t>>& lists) {
        for (const auto& l : lists) {
            indices.insert(indices.end(), l.begin(), l.end());
            offsets.push_back(indices.size());
        }
    }
    NeighborLists table() const { return NeighborLists(offsets, indices); }
};

// A line of n channels with a single neighbor at either end. For n = 4 the lists are {1}, {0,2},
// {1,3}, {2}; a lone channel gets an empty list.
std::vector<std::vector<std::size_t>> strip(std::size_t n) {
    std::vector<std::vector<std::size_t>> lists(n);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) lists[i].push_back(i - 1);
        if (i + 1 < n) lists[i].push_back(i + 1);
    }
    return lists;
}

// The callback returns a pointer straight into x and ignores the scratch frame it is offered, so
// this covers the path without a copy.
template <class Table>
std::vector<float> run_fixed(const Table& t, const std::vector<float>& x, std::size_t rows) {
    constexpr std::size_t C = Table::channels();
    std::vector<float> y(x.size());
    t.process(rows, [&](std::size_t r, float*) { return x.data() + r * C; }, y.data());
    return y;
}

TEST(Laplacian, LinearTablesMatchTheTableWalkAndTheLists) {
    for_each_count<tessaline::filter::laplacian::kLinearChannels>([]<std::size_t C>() {
        using Table = SurfaceLaplacian<C, 2>;
        const auto nb = Table::linear_neighbors();
        ASSERT_EQ(Table::check(nb), TableError::None);
        const Table t(Linear{});
        EXPECT_EQ(t.neighbors(), nb);
        // End channels have one neighbor and inner ones two, so the weights are 1 and 1/2; an
        // unused slot carries weight 0.
        EXPECT_EQ(t.count(0), 1);
        EXPECT_EQ(t.count(C - 1), 1);
        EXPECT_EQ(t.count(1), 2);
        EXPECT_EQ(t.weight(1, 0), 0.5f);
        EXPECT_EQ(t.weight(0, 1), 0.0f);
        EXPECT_EQ(nb[0][1], kEmptySlot);
        EXPECT_EQ(nb[C - 1][0], C - 2);

        const std::size_t rows = 19;
        const std::vector<float> x = recording(rows, C, C);
        const std::vector<float> whole = run_fixed(t, x, rows);
        expect_bits(whole, naive_weighted<C, 2>(nb, x, rows));
        // Row by row through apply, and through the copying path of process.
        std::vector<float> per_row(x.size()), copied(x.size());
        for (std::size_t r = 0; r < rows; ++r) t.apply(x.data() + r * C, per_row.data() + r * C);
        t.process(
            rows,
            [&](std::size_t r, float* frame) {
                std::memcpy(frame, x.data() + r * C, C * sizeof(float));
                return static_cast<const float*>(frame);
            },
            copied.data());
        expect_bits(per_row, whole);
        expect_bits(copied, whole);

        // Weights 1 and 1/2 are exact, so the divided form agrees too on finite data
        // that does not overflow.
        const Compact lists(strip(C));
        std::vector<float> frame(C), general(x.size());
        lists.table().process(rows, [&](std::size_t r, float*) { return x.data() + r * C; }, frame.data(),
                              general.data());
        expect_bits(general, whole);
    });
}

TEST(Laplacian, OtherTablesTakeTheGeneralWalk) {
    // A ring with a gap in slot 0 of channel 2: filled slots need not come first.
    using Table = SurfaceLaplacian<8, 3>;
    Table::Neighbors nb;
    for (std::size_t i = 0; i < 8; ++i)
        nb[i] = {static_cast<std::uint16_t>((i + 7) % 8), static_cast<std::uint16_t>((i + 1) % 8), kEmptySlot};
    nb[2] = {kEmptySlot, 1, 3};
    // Three filled slots give weight 1/3, which float can't hold exactly, so this channel is
    // sensitive to how the products are rounded and ordered.
    nb[5] = {4, 6, 0};
    ASSERT_EQ(Table::check(nb), TableError::None);
    const Table t = Table::unweighted(nb);
    EXPECT_EQ(t.count(5), 3);
    EXPECT_EQ(t.weight(5, 2), 1.0f / 3.0f);
    EXPECT_EQ(t.weight(2, 0), 0.0f);
    const std::size_t rows = 11;
    const std::vector<float> x = recording(rows, 8, 99);
    expect_bits(run_fixed(t, x, rows), naive_weighted<8, 3>(nb, x, rows));
}

TEST(Laplacian, CheckReportsTheFirstBrokenRule) {
    using Table = SurfaceLaplacian<4, 2>;
    Table::Neighbors nb = Table::linear_neighbors();
    nb[1][1] = 4;
    EXPECT_EQ(Table::check(nb), TableError::NeighborOutOfBounds);
    // The index 4 in channel 1, one past the valid range, is still there, but channel 0 comes
    // first, so its self-reference is what gets reported.
    nb[0][0] = 0;
    EXPECT_EQ(Table::check(nb), TableError::OwnNeighbor);
    EXPECT_STREQ(tessaline::filter::laplacian::message(TableError::OwnNeighbor),
                 "Channel cannot be its own neighbor");
    EXPECT_STREQ(tessaline::filter::laplacian::message(TableError::NeighborOutOfBounds),
                 "Neighbor index out of bounds");
}

TEST(Laplacian, ListsMatchNaive) {
    // Covers a repeated neighbor, an empty list and the same index three times. The offsets become
    // 0, 2, 2, 6, 7, 10.
    const std::vector<std::vector<std::size_t>> lists{{1, 1}, {}, {0, 1, 3, 4}, {2}, {0, 0, 0}};
    const Compact c(lists);
    const std::size_t rows = 13;
    const std::vector<float> x = recording(rows, lists.size(), 7);
    std::vector<float> frame(lists.size()), y(x.size());
    c.table().process(
        rows,
        [&](std::size_t r, float* f) {
            std::memcpy(f, x.data() + r * lists.size(), lists.size() * sizeof(float));
            return static_cast<const float*>(f);
        },
        frame.data(), y.data());
    expect_bits(y, naive_divided(lists, x, rows));
    EXPECT_EQ(c.table().channels(), lists.size());
}

// ---- no allocation while processing ----

TEST(SpatialNoAlloc, ProcessingNeverAllocates) {
    const std::vector<float> x = recording(64, 64, 5);
    std::vector<float> y(x.size());
    std::vector<std::size_t> storage(7), idx{63, 0, 5, 5, 1, 2, 9};
    const Compact lists(strip(64));
    std::vector<float> frame(64);
    // Every output reads input channel 3, so the first routed value of row 0 must be x[3].
    const std::vector<std::size_t> threes(64, 3);
    // Read after the vectors exist and before the routers and the Laplacian are built, so their
    // constructors are held to the same no-allocation rule as process.
    const std::size_t before = test_allocation_count();
    const ChannelRouter<64, 64> fixed_router(threes.data());
    const ChannelRouter<kDynamic, kDynamic> general_router(storage, idx.data(), 64);
    const SurfaceLaplacian<64, 2> lap(Linear{});
    const auto read = [&](std::size_t r, std::size_t c) { return x[r * 64 + c]; };
    const auto row = [&](std::size_t r, float*) { return x.data() + r * 64; };
    fixed_router.process(64, read, y.data());
    // Saved now because the later calls overwrite y.
    const float routed = y[0];
    general_router.process(64, read, y.data());
    lap.process(64, row, y.data());
    lists.table().process(64, row, frame.data(), y.data());
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_EQ(bits(routed), bits(x[3]));
}

}  // namespace
