// Subnormal flushing: on inside the guard's scope, the caller's mode restored after it,
// and a filter left to decay on silence puts out exact zeros instead of crawling
// through subnormal values.
#include "tessaline/src/fpenv.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tessaline/src/filter/iir.hpp"
#include "tessaline/tests/support.hpp"

namespace {

float product(float a, float b) {
    volatile float x = a, y = b;  // computed at run time, in the current mode
    return x * y;
}

TEST(FlushSubnormals, FlushesInsideRestoresAfter) {
    const float tiny = std::numeric_limits<float>::min();  // smallest normal
    ASSERT_GT(product(tiny, 0.5f), 0.0f);                  // subnormal result, kept
    {
        tessaline::FlushSubnormals guard;
        EXPECT_EQ(product(tiny, 0.5f), 0.0f);
        {
            tessaline::FlushSubnormals nested;
            EXPECT_EQ(product(tiny, 0.5f), 0.0f);
        }
        EXPECT_EQ(product(tiny, 0.5f), 0.0f);  // the nested guard kept the outer mode
    }
    EXPECT_GT(product(tiny, 0.5f), 0.0f);
}

TEST(FlushSubnormals, FilterDecaysToExactZero) {
    const tessaline::IirDesign d = tessaline::butterworth_lowpass(1000.0f, 40.0f);
    ASSERT_EQ(d.error, tessaline::IirDesignError::None);
    tessaline::IirCascade<2> f(d.sections);
    std::mt19937 gen(7);
    tessaline::test::Normal<float> dist;
    std::vector<float> x(500);
    for (float& v : x) v = dist(gen);
    std::vector<float> y(x.size());
    f.process(x.data(), y.data(), x.size());
    std::vector<float> zeros(100000, 0.0f), out(zeros.size());
    f.process(zeros.data(), out.data(), zeros.size());
    // A section's state may settle into a cycle just above the smallest normal
    // (its products below it are flushed) instead of reaching zero; it never holds
    // a subnormal, and what reaches the output is zero.
    const float tiny = std::numeric_limits<float>::min();
    for (const tessaline::BiquadState& s : f.state()) {
        for (const float v : {s.y1, s.y2}) {
            EXPECT_TRUE(v == 0.0f || std::fabs(v) >= tiny) << v;
            EXPECT_LT(std::fabs(v), 1e3f * tiny);
        }
    }
    EXPECT_EQ(out.back(), 0.0f);
}

}  // namespace
