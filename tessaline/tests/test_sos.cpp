// The multichannel section cascade: every channel count, every vector width and
// every way of feeding gives the bits of a longhand double-precision reference;
// rows are refused for the right reason; the steady state is the one a constant
// input keeps; processing never allocates.
#include "tessaline/src/filter/sos.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

namespace sos = tessaline::filter::sos;
using sos::Cascade;
using sos::Lanes;
using sos::Section;
using tessaline::kDynamic;
using tessaline::test::bits;

// A 2 Hz to 40 Hz band-pass at 1 kHz (scipy's butter(2, (2, 40), "bandpass", fs=1000,
// output="sos")), a 50 Hz notch, and a very low high-pass pole pair, so state runs
// at very different scales.
const std::vector<Section> kSections{
    {0.013359200027856505, 0.02671840005571301, 0.013359200027856505, -1.7236706457402893, 0.7565298776815788},
    {1.0, -2.0, 1.0, -1.9806418335520455, 0.9810156565428005},
    {0.9755282581475768, -1.8553706418578513, 0.9755282581475768, -1.8553706418578513, 0.9510565162951535},
    {0.99955581, -1.99911162, 0.99955581, -1.99911142, 0.99911182},
};

std::vector<float> noise(std::size_t n, unsigned seed) { return tessaline::test::gaussian(n, seed, 100.0f); }

// Each channel on its own, each section over the whole signal in double, in the
// order y = b0·x + z0; z0 = b1·x − a1·y + z1; z1 = b2·x − a2·y.
std::vector<float> reference(const std::vector<Section>& sections, const std::vector<float>& x, std::size_t rows,
                             std::size_t channels) {
    std::vector<float> out(rows * channels);
    std::vector<double> v(rows);
    for (std::size_t c = 0; c < channels; ++c) {
        for (std::size_t r = 0; r < rows; ++r) v[r] = static_cast<double>(x[r * channels + c]);
        for (const Section& s : sections) {
            double z0 = 0.0, z1 = 0.0;
            for (double& t : v) {
                const double y = s.b0 * t + z0;
                z0 = s.b1 * t - s.a1 * y + z1;
                z1 = s.b2 * t - s.a2 * y;
                t = y;
            }
        }
        for (std::size_t r = 0; r < rows; ++r) out[r * channels + c] = static_cast<float>(v[r]);
    }
    return out;
}

void expect_same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(bits(a[i]), bits(b[i])) << "at " << i;
}

std::vector<Lanes> runnable_lanes() {
    std::vector<Lanes> lanes{Lanes::One, Lanes::Two};
    if (::tessaline::isa_allows(::tessaline::Isa::avx)) lanes.push_back(Lanes::Four);
    if (::tessaline::isa_allows(::tessaline::Isa::avx512)) lanes.push_back(Lanes::Eight);
    return lanes;
}

// One cascade over `channels` channels with its own state storage.
template <std::size_t N>
struct Filter {
    std::vector<double> state;
    Cascade<N> cascade;

    explicit Filter(std::size_t channels, const std::vector<Section>& sections = kSections)
        : state(sos::state_size(sections.size(), channels)), cascade(make(channels, sections, state)) {}

    static Cascade<N> make(std::size_t channels, const std::vector<Section>& sections, std::vector<double>& state) {
        if constexpr (N == kDynamic) return Cascade<N>(channels, sections, state);
        else return Cascade<N>(sections, state);
    }
};

// Whole, row by row and in uneven pieces, through every vector width: all equal
// the reference bit for bit.
template <std::size_t N>
void check_feeding(std::size_t channels) {
    const std::size_t rows = 700;
    const std::vector<float> x = noise(rows * channels, 7 + static_cast<unsigned>(channels));
    const std::vector<float> expected = reference(kSections, x, rows, channels);
    const auto ch = static_cast<std::ptrdiff_t>(channels);
    for (Lanes lanes : runnable_lanes()) {
        SCOPED_TRACE(static_cast<int>(lanes));
        std::vector<float> out(x.size());
        Filter<N> whole(channels);
        whole.cascade.process(x.data(), ch, 1, rows, out.data(), lanes);
        expect_same_bits(out, expected);

        Filter<N> single(channels);
        for (std::size_t r = 0; r < rows; ++r) {
            single.cascade.process(x.data() + r * channels, ch, 1, 1, out.data() + r * channels, lanes);
        }
        expect_same_bits(out, expected);

        Filter<N> split(channels);
        const std::size_t cuts[] = {0, 0, 1, 33, 34, 400, 699, rows};
        for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
            split.cascade.process(x.data() + cuts[k] * channels, ch, 1, cuts[k + 1] - cuts[k],
                                  out.data() + cuts[k] * channels, lanes);
        }
        expect_same_bits(out, expected);

        split.cascade.reset();
        split.cascade.process(x.data(), ch, 1, rows, out.data(), lanes);
        expect_same_bits(out, expected);
    }
}

TEST(SosCascade, EveryCountAndWidthMatchesTheReference) {
    tessaline::test::for_each_count<sos::kChannels>([]<std::size_t N>() { check_feeding<N>(N); });
    for (std::size_t channels : {2u, 3u, 7u, 13u, 70u}) check_feeding<kDynamic>(channels);
}

TEST(SosCascade, StridedFramesReadTheSameValues) {
    // Channel-major (Fortran) and reversed rows give the result of the row-major copy.
    const std::size_t rows = 300, channels = 13;
    const std::vector<float> x = noise(rows * channels, 3);
    const std::vector<float> expected = reference(kSections, x, rows, channels);
    std::vector<float> fortran(x.size()), reversed(x.size());
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < channels; ++c) {
            fortran[c * rows + r] = x[r * channels + c];
            reversed[(rows - 1 - r) * channels + c] = x[r * channels + c];
        }
    }
    for (Lanes lanes : runnable_lanes()) {
        std::vector<float> out(x.size());
        Filter<kDynamic> a(channels);
        a.cascade.process(fortran.data(), 1, static_cast<std::ptrdiff_t>(rows), rows, out.data(), lanes);
        expect_same_bits(out, expected);
        Filter<kDynamic> b(channels);
        b.cascade.process(reversed.data() + (rows - 1) * channels, -static_cast<std::ptrdiff_t>(channels), 1, rows,
                          out.data(), lanes);
        expect_same_bits(out, expected);
    }
}

TEST(SosCascade, NonFiniteInputStaysInItsChannel) {
    const std::size_t rows = 50, channels = 16;
    std::vector<float> x = noise(rows * channels, 5);
    x[10 * channels + 3] = std::numeric_limits<float>::quiet_NaN();
    x[20 * channels + 9] = std::numeric_limits<float>::infinity();
    const std::vector<float> expected = reference(kSections, x, rows, channels);
    for (Lanes lanes : runnable_lanes()) {
        Filter<16> f(channels);
        std::vector<float> out(x.size());
        f.cascade.process(x.data(), channels, 1, rows, out.data(), lanes);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::size_t c = i % channels;
            if (c == 3 || c == 9) {
                EXPECT_EQ(std::isnan(out[i]), std::isnan(expected[i]));
            } else {
                ASSERT_EQ(bits(out[i]), bits(expected[i]));
            }
        }
    }
}

// ---- rows ----

struct RowCase {
    std::array<double, 6> row;
    sos::RowError error;
};

TEST(SosRows, RefusalsComeInOrder) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const RowCase cases[] = {
        {{1, 0, 0, 1, 0, 0}, sos::RowError::None},
        {{2, 4, 2, 2, -1, 0.5}, sos::RowError::None},         // divided by a0 = 2
        {{1, 0, 0, -4, 2, 1}, sos::RowError::None},           // a0 < 0: a1 = -0.5, a2 = -0.25
        {{nan, 0, 0, 0, 0, 0}, sos::RowError::NotFinite},     // before a0 == 0
        {{1, 0, 0, 1, inf, 0}, sos::RowError::NotFinite},
        {{1, 0, 0, 0, 0, 0}, sos::RowError::ZeroA0},
        {{1, 0, 0, -0.0, 0, 0}, sos::RowError::ZeroA0},
        {{1e300, 0, 0, 1e-300, 0, 0}, sos::RowError::Overflow},
        {{1, 0, 0, 1, -2, 1}, sos::RowError::Unstable},       // double pole at z = 1
        {{1, 0, 0, 1, 2, 1}, sos::RowError::Unstable},        // double pole at z = -1
        {{1, 0, 0, 1, 0, 1}, sos::RowError::Unstable},        // pair on the unit circle at ±i
        {{1, 0, 0, 1, 0, -1}, sos::RowError::Unstable},       // poles at ±1
        {{1, 0, 0, 1, -1.5, 0.5}, sos::RowError::Unstable},   // poles 1 and 0.5
        {{1, 0, 0, 1, -1.1, 0}, sos::RowError::Unstable},     // one real pole at 1.1
        {{1, 0, 0, 1, -1.9999, 0.9999000025}, sos::RowError::None},    // double pole at 0.99995
        {{1, 0, 0, 1, 0, 0.9999999999}, sos::RowError::None},
    };
    for (const RowCase& c : cases) {
        Section s{};
        EXPECT_EQ(sos::normalise(c.row.data(), s), c.error)
            << c.row[0] << " " << c.row[1] << " " << c.row[2] << " " << c.row[3] << " " << c.row[4] << " " << c.row[5];
    }
    Section s{};
    ASSERT_EQ(sos::normalise(cases[2].row.data(), s), sos::RowError::None);
    EXPECT_EQ(s.b0, -0.25);
    EXPECT_EQ(s.a1, -0.5);
    EXPECT_EQ(s.a2, -0.25);
}

// ---- steady state ----

TEST(SosSteadyState, ConstantInputKeepsItsState) {
    // From the steady state of level L, a constant L gives the cascade's DC gain
    // times L at once, and the state does not move beyond rounding.
    const std::size_t channels = 8;
    const std::array<float, 8> levels{1.0f, -3.5f, 0.0f, 250.0f, 1e-3f, -1e4f, 7.0f, 0.5f};
    double gain = 1.0;
    for (const Section& s : kSections) gain *= (s.b0 + s.b1 + s.b2) / (1.0 + s.a1 + s.a2);
    Filter<8> f(channels);
    f.cascade.steady_state(levels.data());
    const std::vector<double> start(f.cascade.state(), f.cascade.state() + f.state.size());
    std::vector<float> x(20 * channels), out(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = levels[i % channels];
    f.cascade.process(x.data(), channels, 1, 20, out.data());
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double level = levels[i % channels];
        EXPECT_NEAR(out[i], gain * level, 1e-6 * std::fabs(level) + 1e-30);
    }
    for (std::size_t i = 0; i < start.size(); ++i) {
        const double level = levels[i % channels];
        EXPECT_NEAR(f.cascade.state()[i], start[i], 1e-13 * (std::fabs(start[i]) + std::fabs(level)));
    }
    // One level for all channels is the same as that level in each.
    Filter<8> g(channels);
    g.cascade.steady_state(-3.5);
    f.cascade.steady_state(std::array<float, 8>{-3.5f, -3.5f, -3.5f, -3.5f, -3.5f, -3.5f, -3.5f, -3.5f}.data());
    for (std::size_t i = 0; i < g.state.size(); ++i) EXPECT_EQ(g.state[i], f.state[i]);
}

TEST(SosSteadyState, HighPassSectionsHoldMinusB0) {
    // A section with zero DC gain: z0 = -b0, z1 = b2 in its own scale, and every
    // later section at rest.
    const std::vector<Section> sections{kSections[1], kSections[0]};
    std::array<std::array<double, 2>, 2> zi{};
    sos::unit_steady_state(sections.data(), 2, zi.data());
    EXPECT_EQ(zi[0][0], -1.0);
    EXPECT_EQ(zi[0][1], 1.0);
    EXPECT_EQ(zi[1][0], 0.0);
    EXPECT_EQ(zi[1][1], 0.0);
}

// ---- no allocation ----

TEST(SosCascade, ProcessingNeverAllocates) {
    std::vector<float> x = noise(64 * 70, 9), out(x.size());
    Filter<64> fixed(64);
    Filter<kDynamic> general(70);
    const std::size_t before = test_allocation_count();
    for (int k = 0; k < 20; ++k) {
        fixed.cascade.process(x.data(), 64, 1, 64, out.data());
        general.cascade.process(x.data(), 70, 1, 64, out.data());
        general.cascade.process(x.data(), 1, 64, 64, out.data());  // channel-major
    }
    fixed.cascade.steady_state(1.0);
    general.cascade.steady_state(x.data());
    fixed.cascade.reset();
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
