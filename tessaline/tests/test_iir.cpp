// The biquad cascade's streaming promise and its designs' core-level contracts:
// feeding whole, per sample and in split blocks gives the same bits as a naive
// direct-form-I reference, and designs report refusals as values.
#include "tessaline/src/filter/iir.hpp"
#include "tessaline/tests/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace {

using tessaline::BiquadCoeffs;
using tessaline::IirCascade;
using tessaline::IirDesignError;

std::vector<float> noise(std::size_t n, unsigned seed) { return tessaline::test::gaussian(n, seed); }

// The recursion written out longhand, one section at a time over the whole signal.
std::vector<float> reference(const std::array<BiquadCoeffs, 2>& sections, std::vector<float> x) {
    // Each section starts from zero history and overwrites x with its output, which then becomes
    // the input of the next section.
    for (const BiquadCoeffs& c : sections) {
        float x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (float& v : x) {
            // The five terms are added one at a time in this order. Floating-point addition is not
            // associative, so another grouping could change the last bits and fail the exact
            // comparisons.
            float acc = c.b0 * v;
            acc = acc + c.b1 * x1;
            acc = acc + c.b2 * x2;
            acc = acc - c.a1 * y1;
            acc = acc - c.a2 * y2;
            // The older history value must be saved before the newer one is replaced. The input
            // goes into x1 before v is overwritten, otherwise the feedforward history would hold
            // outputs.
            x2 = x1;
            x1 = v;
            y2 = y1;
            y1 = acc;
            v = acc;
        }
    }
    return x;
}

// Picks one design per test parameter; the default branch serves 2, the last value instantiated
// below. The band-pass is specified by two edges, the others by one cutoff.
std::array<BiquadCoeffs, 2> design(int which) {
    switch (which) {
        case 0: return tessaline::butterworth_lowpass(1000.0f, 40.0f).sections;
        case 1: return tessaline::butterworth_highpass(250.0f, 1.0f).sections;
        default: return tessaline::butterworth_bandpass(250.0f, 8.0f, 12.0f).sections;
    }
}

// The parameter is the index handed to design(), so the feeding checks run once per filter type.
class IirFeeding : public ::testing::TestWithParam<int> {};

// Three cascades start from the same sections and see the same 4000 samples in different block
// sizes. Equal output means that the state carried between calls is complete.
TEST_P(IirFeeding, WholePerSampleAndSplitAreBitIdentical) {
    const auto sections = design(GetParam());
    const std::vector<float> x = noise(4000, 11);
    const std::vector<float> expected = reference(sections, x);

    IirCascade<2> whole(sections);
    std::vector<float> out(x.size());
    whole.process(x.data(), out.data(), x.size());
    EXPECT_EQ(out, expected);

    IirCascade<2> single(sections);
    for (std::size_t i = 0; i < x.size(); ++i) single.process(&x[i], &out[i], 1);
    EXPECT_EQ(out, expected);

    IirCascade<2> split(sections);
    // These cuts give blocks of 0, 1, 32, 967, 1999 and 1001 samples. The empty first block must
    // leave the state as it was.
    const std::size_t cuts[] = {0, 0, 1, 33, 1000, 2999, x.size()};
    for (std::size_t k = 0; k + 1 < std::size(cuts); ++k) {
        split.process(x.data() + cuts[k], out.data() + cuts[k], cuts[k + 1] - cuts[k]);
    }
    EXPECT_EQ(out, expected);

    // The cascade still carries the history of 4000 samples here. Only after reset() can the same
    // object repeat the output that starts from silence.
    split.reset();
    split.process(x.data(), out.data(), x.size());
    EXPECT_EQ(out, expected);
}

INSTANTIATE_TEST_SUITE_P(Designs, IirFeeding, ::testing::Values(0, 1, 2));

TEST(IirDesign, RefusalsAreValues) {
    struct Case {
        IirDesignError got;
        IirDesignError want;
    };
    // The upper limit is half the sample rate and is itself refused: at 1000 Hz a cutoff of 500
    // fails while 499.9 passes. Zero is refused as well, and a band needs its lower edge strictly
    // below its upper one.
    const Case cases[] = {
        {tessaline::butterworth_lowpass(1000.0f, 500.0f).error, IirDesignError::CutoffOutOfRange},
        {tessaline::butterworth_lowpass(1000.0f, 0.0f).error, IirDesignError::CutoffOutOfRange},
        {tessaline::butterworth_highpass(-1.0f, 1.0f).error, IirDesignError::CutoffOutOfRange},
        {tessaline::butterworth_lowpass(1000.0f, 499.9f).error, IirDesignError::None},
        {tessaline::butterworth_lowpass(1000.0f, NAN).error, IirDesignError::None},
        {tessaline::butterworth_bandpass(1000.0f, 12.0f, 8.0f).error, IirDesignError::BandOutOfRange},
        {tessaline::butterworth_bandpass(1000.0f, 10.0f, 10.0f).error, IirDesignError::BandOutOfRange},
        {tessaline::butterworth_bandpass(1000.0f, 0.0f, 10.0f).error, IirDesignError::BandOutOfRange},
        {tessaline::butterworth_bandpass(1000.0f, 1.0f, 500.0f).error, IirDesignError::BandOutOfRange},
        {tessaline::butterworth_bandpass(1000.0f, 1.0f, 499.0f).error, IirDesignError::None},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// Gain of one section at angular frequency w.
double section_gain(const BiquadCoeffs& c, double w) {
    // z1 is a delay of one sample at frequency w. The denominator adds the feedback terms that
    // reference() subtracts, because they have moved to the other side of the equation. At w = 0
    // the delay is 1 and the gain is the plain ratio of the coefficient sums.
    const std::complex<double> z1 = std::polar(1.0, -w);
    const std::complex<double> num = double{c.b0} + double{c.b1} * z1 + double{c.b2} * z1 * z1;
    const std::complex<double> den = 1.0 + double{c.a1} * z1 + double{c.a2} * z1 * z1;
    return std::abs(num / den);
}

TEST(IirDesign, ButterworthGainsAtPassbandAndEdges) {
    const double pi = std::numbers::pi;
    // Sections run in series, so their gains multiply; one section alone need not meet the limits
    // tested below.
    const auto gain = [&](const std::array<BiquadCoeffs, 2>& s, double w) {
        return section_gain(s[0], w) * section_gain(s[1], w);
    };
    const auto lp = tessaline::butterworth_lowpass(1000.0f, 40.0f).sections;
    EXPECT_NEAR(gain(lp, 0.0), 1.0, 1e-5);
    // A Butterworth filter passes half the power at its cutoff, a gain of about 0.7071. Here 40 Hz
    // at 1000 Hz is w = 0.2513 radians per sample.
    EXPECT_NEAR(gain(lp, 2 * pi * 40.0 / 1000.0), std::sqrt(0.5), 1e-5);
    const auto hp = tessaline::butterworth_highpass(1000.0f, 40.0f).sections;
    // The high-pass is measured at w = pi, half the sample rate, the far end of its passband.
    EXPECT_NEAR(gain(hp, pi), 1.0, 1e-5);
    EXPECT_NEAR(gain(hp, 2 * pi * 40.0 / 1000.0), std::sqrt(0.5), 1e-5);
    const auto bp = tessaline::butterworth_bandpass(1000.0f, 20.0f, 80.0f).sections;
    EXPECT_NEAR(gain(bp, 2 * pi * 20.0 / 1000.0), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(gain(bp, 2 * pi * 80.0 / 1000.0), std::sqrt(0.5), 1e-4);
    EXPECT_NEAR(gain(bp, 0.0), 0.0, 1e-6);
    // Each section is stable: poles strictly inside the unit circle.
    for (const auto* s : {&lp, &hp, &bp}) {
        // The last denominator coefficient is the product of the two poles. For a complex pair
        // that is the squared radius, so a magnitude below 1 puts both inside the circle.
        for (const BiquadCoeffs& c : *s) EXPECT_LT(std::abs(double{c.a2}), 1.0);
    }
}

}  // namespace
