#include "tessaline/src/covariance.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <span>
#include <vector>

#include "tessaline/tests/support.hpp"

namespace {

namespace cov = tessaline::covariance;
using tessaline::test::gaussian;

// Every element of the product is one sum in sample order, so the tiles of
// every width and a plain loop give the same bits.
TEST(EpochCovariance, ProductIsTheSampleOrderSumOnEveryPath) {
    constexpr std::size_t samples = 97, width = 24;
    const std::vector<double> x = gaussian<double>(samples * width, 7);
    const auto stride = static_cast<std::ptrdiff_t>(width);
    for (const tessaline::Isa isa : tessaline::test::cpu_isas()) {
        SCOPED_TRACE(tessaline::test::isa_name(isa));
        tessaline::IsaLimit limit(isa);
        std::vector<double> product(width * width, -1.0);
        cov::detail::gram<false>(x.data(), samples, stride, width, nullptr, product.data());
        for (std::size_t i = 0; i < width; ++i) {
            for (std::size_t j = i; j < width; ++j) {
                double sum = 0.0;
                for (std::size_t t = 0; t < samples; ++t) sum = sum + x[t * width + i] * x[t * width + j];
                EXPECT_EQ(product[i * width + j], sum) << i << "," << j;
            }
        }
    }
}

// An epoch read in place (channels adjacent, a whole number of tiles) and the
// same epoch read through the centred copy (channels apart) give the same bits,
// for every estimator, rows in either order.
TEST(EpochCovariance, InPlaceAndCopiedEpochsAgreeBitForBit) {
    constexpr std::size_t samples = 53, c = 16;
    std::mt19937_64 gen(9);
    tessaline::test::Normal<double> normal;
    std::vector<double> rows(samples * c), columns(samples * c);
    for (std::size_t t = 0; t < samples; ++t) {
        for (std::size_t k = 0; k < c; ++k) {
            const double v = 1e3 + normal(gen) * (1.0 + static_cast<double>(k));
            rows[t * c + k] = v;
            columns[k * samples + t] = v;
        }
    }
    const auto sc = static_cast<std::ptrdiff_t>(c), ss = static_cast<std::ptrdiff_t>(samples);
    const cov::Epoch in_place{rows.data(), samples, c, sc, 1};
    const cov::Epoch reversed{rows.data() + (samples - 1) * c, samples, c, -sc, 1};
    const cov::Epoch copied{columns.data(), samples, c, 1, ss};
    const cov::Epoch copied_reversed{columns.data() + samples - 1, samples, c, -1, ss};
    ASSERT_TRUE(cov::read_in_place(in_place) && cov::read_in_place(reversed));
    ASSERT_FALSE(cov::read_in_place(copied));
    EXPECT_LT(cov::workspace_size(in_place), cov::workspace_size(copied));
    for (const auto e : {cov::Estimator::Scm, cov::Estimator::LedoitWolf, cov::Estimator::Oas}) {
        std::vector<double> a(c * c), b(c * c), work(cov::workspace_size(samples, c));
        cov::estimate(in_place, e, std::span<double>(work.data(), cov::workspace_size(in_place)), a.data());
        cov::estimate(copied, e, work, b.data());
        EXPECT_EQ(a, b);
        cov::estimate(reversed, e, work, a.data());
        cov::estimate(copied_reversed, e, work, b.data());
        EXPECT_EQ(a, b);
    }
}

// The shrunk estimates keep the sample covariance's trace: (1 − s)·tr(S) + s·p·μ = tr(S).
TEST(EpochCovariance, ShrinkageKeepsTheTrace) {
    constexpr std::size_t samples = 40, c = 5;
    const std::vector<double> epoch = gaussian<double>(samples * c, 8);
    std::vector<double> work(cov::workspace_size(samples, c));
    const cov::Epoch view{epoch.data(), samples, c, static_cast<std::ptrdiff_t>(c), 1};
    std::vector<double> scm(c * c), shrunk(c * c);
    cov::estimate(view, cov::Estimator::Scm, work, scm.data());
    for (const auto e : {cov::Estimator::LedoitWolf, cov::Estimator::Oas}) {
        cov::estimate(view, e, work, shrunk.data());
        double a = 0.0, b = 0.0;
        for (std::size_t i = 0; i < c; ++i) {
            a += scm[i * c + i];
            b += shrunk[i * c + i];
            for (std::size_t j = 0; j < c; ++j) {
                if (i != j) {
                    // Off-diagonal elements only shrink, towards 0, keeping their sign.
                    EXPECT_LE(std::abs(shrunk[i * c + j]), std::abs(scm[i * c + j]));
                    EXPECT_GE(shrunk[i * c + j] * scm[i * c + j], 0.0);
                }
            }
        }
        EXPECT_NEAR(a, b, 1e-13 * a);
    }
}

}  // namespace
