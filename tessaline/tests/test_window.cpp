// Window coefficients are their closed forms, rounded once; the figures of merit
// follow from them.
#include "tessaline/src/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "spectral_reference.hpp"

namespace {

using namespace tessaline;
using namespace tessaline_test;

// Checks the window functions first at their edges, where a closed form divides by zero or leaves
// a rounding residue, then at interior points, and last through the gain and bandwidth figures
// computed from whole windows.
TEST(Window, CoefficientsAreTheClosedForms) {
    EXPECT_EQ(check_window_index(0, 0), WindowError::EmptyWindow);
    EXPECT_EQ(check_window_index(7, 0), WindowError::EmptyWindow);
    EXPECT_EQ(check_window_index(5, 5), WindowError::IndexOutOfRange);
    EXPECT_EQ(check_window_index(4, 5), WindowError::None);
    for (WindowType t : {WindowType::Rectangular, WindowType::Hann, WindowType::Hamming, WindowType::Blackman,
                         WindowType::BlackmanHarris}) {
        // A single-point window has a span of n - 1 = 0, so index / span is undefined and the
        // coefficient is fixed at 1.
        EXPECT_EQ(window_coefficient(t, 0, 1), 1.0f);
    }
    EXPECT_EQ(window_coefficient(WindowType::Blackman, 0, 256), 0.0f);
    // 0.42 - 0.5 + 0.08 can round to a tiny negative number, so the sign bit is checked too.
    EXPECT_FALSE(std::signbit(window_coefficient(WindowType::Blackman, 255, 256)));
    EXPECT_EQ(window_coefficient(WindowType::Hann, 1, 3), 1.0f);
    const double c = 3.0 / 9.0;
    EXPECT_EQ(window_coefficient(WindowType::Hamming, 3, 10),
              static_cast<float>(std::cos(c * 6.283185307179586) * (-0.46) + 0.54));
    std::array<float, 10> table;
    fill_window(WindowType::BlackmanHarris, table.data(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i], window_coefficient(WindowType::BlackmanHarris, i, table.size()));
    }
    EXPECT_EQ(coherent_gain(WindowType::Rectangular, 1000), 1.0);
    // Both points of a two-point Hann window are 0, which would make the bandwidth 0 / 0.
    EXPECT_EQ(equivalent_noise_bandwidth(WindowType::Hann, 2), 0.0);
    // The 256 coefficients sum to 255 / 2, and dividing by 256 gives 255 / 512.
    EXPECT_NEAR(coherent_gain(WindowType::Hann, 256), 255.0 / 512.0, 1e-8);
    EXPECT_NEAR(equivalent_noise_bandwidth(WindowType::Hann, 256), 384.0 / 255.0, 1e-6);
}

}  // namespace
