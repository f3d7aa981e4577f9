// Butterworth and notch designs against scipy's sections (sos_design_reference.hpp,
// written by make_sos_design_reference.py), and the properties every design must
// have whatever scipy says: poles inside the unit circle, unit gain in the pass
// band, half power at the cutoffs, a notch's zero on its frequency.
#include "tessaline/src/filter/sos_design.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/sos_design_reference.hpp"

namespace {

namespace sd = tessaline::filter::sos_design;
using sd::Band;
using sd::Section;
using tessaline_test::sos_reference::ButterworthCase;
using tessaline_test::sos_reference::kButterworthCases;
using tessaline_test::sos_reference::kButterworthSections;
using tessaline_test::sos_reference::kNotchCases;

constexpr std::array<Band, 4> kBands{Band::Lowpass, Band::Highpass, Band::Bandpass, Band::Bandstop};

static_assert(sd::butterworth_sections(1, Band::Lowpass) == 1);
static_assert(sd::butterworth_sections(7, Band::Highpass) == 4);
static_assert(sd::butterworth_sections(32, Band::Lowpass) == 16);
static_assert(sd::butterworth_sections(7, Band::Bandpass) == 7);
static_assert(sd::butterworth_sections(32, Band::Bandstop) == 32);

bool two_edges(Band band) { return band == Band::Bandpass || band == Band::Bandstop; }

// Coefficients agree to 1e-12 relative; one below a thousandth of the largest in
// its half of the row (numerator or denominator) is measured against that
// thousandth, since it is a difference of larger terms.
bool close(const Section& mine, const Section& theirs) {
    for (std::size_t half = 0; half < 6; half += 3) {
        double scale = 0.0;
        for (std::size_t i = half; i < half + 3; ++i) scale = std::max(scale, std::fabs(theirs[i]));
        for (std::size_t i = half; i < half + 3; ++i) {
            const double reference = std::max(std::fabs(theirs[i]), 1e-3 * scale);
            if (!(std::fabs(mine[i] - theirs[i]) <= 1e-12 * reference)) return false;
        }
    }
    return true;
}

std::vector<Section> design(std::uint32_t order, Band band, double low, double high, double rate) {
    std::vector<Section> out(sd::butterworth_sections(order, band));
    EXPECT_EQ(sd::butterworth(order, band, low, high, rate, out.data()), out.size());
    return out;
}

std::vector<Section> design(const ButterworthCase& c) { return design(c.order, c.band, c.low, c.high, c.sample_rate); }

std::span<const Section> reference(const ButterworthCase& c) { return {kButterworthSections + c.first, c.count}; }

// The cascade's response at digital frequency w (radians per sample).
std::complex<double> response(std::span<const Section> sections, double w) {
    const std::complex<double> zi = std::polar(1.0, -w);
    std::complex<double> h = 1.0;
    for (const Section& s : sections) {
        h *= (s[0] + s[1] * zi + s[2] * zi * zi) / (s[3] + s[4] * zi + s[5] * zi * zi);
    }
    return h;
}

// The second-order stability triangle: both roots of 1 + a1·z⁻¹ + a2·z⁻² inside
// the unit circle.
bool stable(const Section& s) { return s[3] == 1.0 && std::fabs(s[5]) < 1.0 && std::fabs(s[4]) < 1.0 + s[5]; }

TEST(SosDesign, ButterworthMatchesScipySectionBySection) {
    for (const ButterworthCase& c : kButterworthCases) {
        if (c.tied) continue;
        SCOPED_TRACE(testing::Message() << "order " << c.order << " band " << int(c.band) << " edges " << c.low
                                        << ", " << c.high << " at " << c.sample_rate);
        const std::vector<Section> mine = design(c);
        const std::span<const Section> theirs = reference(c);
        ASSERT_EQ(mine.size(), theirs.size());
        for (std::size_t s = 0; s < mine.size(); ++s) EXPECT_TRUE(close(mine[s], theirs[s])) << "section " << s;
    }
}

// A section with its numerator scaled to b0 = 1, and the scale it carried.
Section monic_numerator(const Section& s) { return {1.0, s[1] / s[0], s[2] / s[0], s[3], s[4], s[5]}; }

double overall_gain(std::span<const Section> sections) {
    double k = 1.0;
    for (const Section& s : sections) k *= s[0];
    return k;
}

// Bands symmetric about a quarter of the sample rate: mirror-image sections tie for
// their place, and the first section also carries the gain. So each of ours, its
// numerator scaled to b0 = 1, must match a distinct one of scipy's, and the
// overall gains must agree.
TEST(SosDesign, TiedButterworthSectionsMatchScipyInSomeOrder) {
    for (const ButterworthCase& c : kButterworthCases) {
        if (!c.tied) continue;
        SCOPED_TRACE(testing::Message() << "order " << c.order << " band " << int(c.band) << " edges " << c.low
                                        << ", " << c.high << " at " << c.sample_rate);
        const std::vector<Section> mine = design(c);
        const std::span<const Section> theirs = reference(c);
        ASSERT_EQ(mine.size(), theirs.size());
        EXPECT_NEAR(overall_gain(mine) / overall_gain(theirs), 1.0, 1e-12);
        std::vector<bool> used(theirs.size(), false);
        for (std::size_t s = 0; s < mine.size(); ++s) {
            std::size_t match = 0;
            while (match < theirs.size() &&
                   (used[match] || !close(monic_numerator(mine[s]), monic_numerator(theirs[match])))) {
                ++match;
            }
            ASSERT_LT(match, theirs.size()) << "section " << s << " has no counterpart";
            used[match] = true;
        }
    }
}

TEST(SosDesign, NotchMatchesScipy) {
    for (const auto& c : kNotchCases) {
        EXPECT_TRUE(close(sd::notch(c.freq, c.quality, c.sample_rate), c.section))
            << c.freq << " Hz, Q " << c.quality << " at " << c.sample_rate;
    }
}

TEST(SosDesign, EveryTabledDesignIsStable) {
    for (const ButterworthCase& c : kButterworthCases) {
        for (const Section& s : design(c)) EXPECT_TRUE(stable(s)) << c.order << " " << c.low << " " << c.sample_rate;
    }
}

// Every order and band at moderate edges: stable, unit gain where the band passes
// and half power at each (pre-warped) edge, as the analogue prototype has them.
TEST(SosDesign, ButterworthGainAndHalfPowerPoints) {
    const double rate = 1000.0, low = 50.0, high = 200.0;
    const double pi = std::numbers::pi;
    const auto edge = [&](double f) { return 2.0 * pi * f / rate; };
    const double centre = 2.0 * std::atan(std::sqrt(std::tan(pi * low / rate) * std::tan(pi * high / rate)));
    for (Band band : kBands) {
        for (std::uint32_t order = 1; order <= sd::kMaxOrder; ++order) {
            SCOPED_TRACE(testing::Message() << "order " << order << " band " << int(band));
            const std::vector<Section> s = design(order, band, low, high, rate);
            for (const Section& section : s) EXPECT_TRUE(stable(section));
            const auto gain = [&](double w) { return std::abs(response(s, w)); };
            switch (band) {
                case Band::Lowpass: EXPECT_NEAR(gain(0.0), 1.0, 1e-12); break;
                case Band::Highpass: EXPECT_NEAR(gain(pi), 1.0, 1e-12); break;
                case Band::Bandpass: EXPECT_NEAR(gain(centre), 1.0, 1e-12); break;
                case Band::Bandstop:
                    EXPECT_NEAR(gain(0.0), 1.0, 1e-12);
                    EXPECT_NEAR(gain(pi), 1.0, 1e-12);
                    break;
            }
            EXPECT_NEAR(gain(edge(low)), std::numbers::sqrt2 / 2.0, 1e-12);
            if (two_edges(band)) {
                EXPECT_NEAR(gain(edge(high)), std::numbers::sqrt2 / 2.0, 1e-12);
            }
        }
    }
}

TEST(SosDesign, NotchRemovesItsFrequencyAndPassesTheEnds) {
    for (const auto& c : kNotchCases) {
        const std::array<Section, 1> s{sd::notch(c.freq, c.quality, c.sample_rate)};
        SCOPED_TRACE(testing::Message() << c.freq << " Hz, Q " << c.quality << " at " << c.sample_rate);
        EXPECT_TRUE(stable(s[0]));
        // Zero up to the rounding of its coefficients, magnified by the poles beside it.
        EXPECT_NEAR(std::abs(response(s, 2.0 * std::numbers::pi * c.freq / c.sample_rate)), 0.0, 1e-9);
        EXPECT_NEAR(std::abs(response(s, 0.0)), 1.0, 1e-12);
        EXPECT_NEAR(std::abs(response(s, std::numbers::pi)), 1.0, 1e-12);
    }
}

TEST(SosDesign, DesigningAllocatesNothing) {
    std::array<Section, sd::kMaxOrder> out;
    const std::size_t before = test_allocation_count();
    for (Band band : kBands) sd::butterworth(sd::kMaxOrder, band, 1.0, 40.0, 1000.0, out.data());
    out[0] = sd::notch(50.0, 30.0, 1000.0);
    EXPECT_EQ(test_allocation_count(), before);
}

}  // namespace
