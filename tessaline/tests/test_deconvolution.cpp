#include "tessaline/src/deconvolution.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/tests/alloc_count.hpp"

namespace {

using tessaline::OasisDeconvolution;
using tessaline::OasisError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The pool rule for one channel with a plain vector and std::pow every time,
// under the same flush-to-zero as the core's update.
struct NaiveOasis {
    struct Pool {
        float v, w;
        std::uint32_t l;
    };
    float g, margin, last = 0.0f;
    std::vector<Pool> pools;

    NaiveOasis(float gamma, float lambda) : g(gamma), margin((1.0f - gamma) * lambda) {}

    Pool merged(const Pool& p, const Pool& q) const {
        const float a = std::pow(g, static_cast<float>(p.l));
        const float w = p.w + a * a * q.w;
        return {(p.w * p.v + a * q.w * q.v) / w, w, p.l + q.l};
    }

    std::pair<float, float> update(float f, float b) {
        tessaline::FlushSubnormals guard;
        const float y = f - b;
        if (pools.size() == 256) {
            pools[1] = merged(pools[0], pools[1]);
            pools.erase(pools.begin());
        }
        pools.push_back({std::isfinite(y) ? y - margin : 0.0f, 1.0f, 1});
        while (pools.size() >= 2) {
            const Pool& p = pools[pools.size() - 2];
            const Pool& q = pools.back();
            if (!(q.v < std::pow(g, static_cast<float>(p.l)) * p.v)) break;
            const Pool m = merged(p, q);
            pools.pop_back();
            pools.back() = m;
        }
        const Pool& n = pools.back();
        const float c = (n.v > 0.0f ? n.v : 0.0f) * std::pow(g, static_cast<float>(n.l - 1));
        const float rise = c - g * last;
        last = c;
        return {c, rise > 0.0f ? rise : 0.0f};
    }
};

template <std::size_t N>
std::pair<float, float> step(OasisDeconvolution<N>& o, float f, float b = 0.0f) {
    float calcium, spike;
    o.update(&f, &b, &calcium, &spike);
    return {calcium, spike};
}

TEST(Oasis, ParameterRules) {
    EXPECT_EQ(tessaline::check_oasis(0.5f, 0.1f), OasisError::None);
    EXPECT_EQ(tessaline::check_oasis(0.0f, 0.1f), OasisError::Gamma);
    EXPECT_EQ(tessaline::check_oasis(1.0f, 0.1f), OasisError::Gamma);
    EXPECT_EQ(tessaline::check_oasis(kNaN, 0.1f), OasisError::Gamma);
    EXPECT_EQ(tessaline::check_oasis(0.5f, 0.0f), OasisError::Lambda);
    EXPECT_EQ(tessaline::check_oasis(0.5f, kNaN), OasisError::Lambda);
    EXPECT_EQ(tessaline::check_oasis(2.0f, -1.0f), OasisError::Gamma);  // gamma first
    EXPECT_EQ(tessaline::oasis_gamma_from_tau(30.0f, 1.0f), std::exp((-1.0f / 30.0f) / 1.0f));
}

TEST(Oasis, WorkedExamples) {
    {
        OasisDeconvolution<1> o(0.5f, 0.1f);
        EXPECT_EQ(step(o, 0.0f).first, 0.0f);
        EXPECT_EQ(o.pool_count(0), 1u);
        EXPECT_EQ(step(o, 0.0f).first, 0.0f);
        EXPECT_EQ(o.pool_count(0), 1u);  // a fall below the decay: pooled
        const auto [c, s] = step(o, 4.0f);
        EXPECT_EQ(c, 4.0f - 0.05f);
        EXPECT_EQ(s, c);
        EXPECT_EQ(o.pool_count(0), 2u);  // a rise stays apart
    }
    {
        OasisDeconvolution<1> o(0.5f, 0.1f);
        const float want[] = {3.95f, 1.97f, 0.98333f, 0.49118f};
        const float in[] = {4.0f, 2.0f, 1.0f, 0.5f};
        for (int t = 0; t < 4; ++t) {
            const auto [c, s] = step(o, in[t]);
            EXPECT_NEAR(c, want[t], 1e-5f) << t;
            EXPECT_EQ(s, t == 0 ? c : 0.0f) << t;
            EXPECT_EQ(o.pool_count(0), 1u) << t;
        }
        EXPECT_EQ(o.pool(0, 0).length, 4u);
    }
}

TEST(Oasis, PoolListIsBoundedAndMatchesNaive) {
    // A rise every frame never pools, so the list fills; then a long silence
    // pools backwards into the capacity-merged oldest pools.
    OasisDeconvolution<1> o(0.99f, 0.2f);
    NaiveOasis naive(0.99f, 0.2f);
    for (int t = 0; t < 300; ++t) {
        const auto got = step(o, static_cast<float>(t));
        ASSERT_EQ(got, naive.update(static_cast<float>(t), 0.0f)) << t;
        ASSERT_EQ(o.pool_count(0), t < 256 ? static_cast<std::size_t>(t + 1) : 256u);
    }
    for (int t = 0; t < 20000; ++t) {
        const float f = t % 5000 < 10 ? 50.0f : 0.0f;
        ASSERT_EQ(step(o, f), naive.update(f, 0.0f)) << t;
        ASSERT_EQ(o.pool_count(0), naive.pools.size());
    }
    for (std::size_t i = 0; i < naive.pools.size(); ++i) {
        EXPECT_EQ(o.pool(0, i).value, naive.pools[i].v);
        EXPECT_EQ(o.pool(0, i).length, naive.pools[i].l);
    }
}

// Long noisy traces: pool lengths pass the table of powers and the length
// from which gamma^k is zero; results stay those of std::pow every time.
TEST(Oasis, LongTracesMatchNaive) {
    for (float gamma : {0.5f, 0.95f, 0.99f, 0.999f}) {
        SCOPED_TRACE("gamma " + std::to_string(gamma));
        std::mt19937 rng(static_cast<unsigned>(gamma * 1000));
        std::normal_distribution<float> noise(0.0f, 0.2f);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        auto o = std::make_unique<OasisDeconvolution<4>>(gamma, 0.05f);
        std::vector<NaiveOasis> naive(4, NaiveOasis(gamma, 0.05f));
        std::array<float, 4> level{};
        for (int t = 0; t < 30000; ++t) {
            std::array<float, 4> f, b{}, c, s;
            for (std::size_t k = 0; k < 4; ++k) {
                level[k] = gamma * level[k] + (u(rng) < 0.01f ? 1.0f : 0.0f);
                f[k] = k == 3 ? static_cast<float>(t % 7000) : level[k] + noise(rng);  // channel 3 keeps rising
                if (t % 4999 == 17) f[k] = k == 0 ? kNaN : kInf;
            }
            o->update(f.data(), b.data(), c.data(), s.data());
            for (std::size_t k = 0; k < 4; ++k) {
                const auto want = naive[k].update(f[k], 0.0f);
                ASSERT_EQ(c[k], want.first) << "frame " << t << " channel " << k;
                ASSERT_EQ(s[k], want.second) << "frame " << t << " channel " << k;
            }
        }
    }
}

TEST(Oasis, NonFiniteInputEntersAsZero) {
    OasisDeconvolution<1> o(0.9f, 0.05f);
    step(o, 3.0f);
    for (float bad : {kNaN, kInf, -kInf}) {
        const auto [c, s] = step(o, bad);
        EXPECT_TRUE(std::isfinite(c) && std::isfinite(s));
    }
    float f = 3e38f, b = -3e38f, c, s;
    o.update(&f, &b, &c, &s);
    EXPECT_TRUE(std::isfinite(c));
    EXPECT_EQ(step(o, 2.0f).first, 2.0f - (1.0f - 0.9f) * 0.05f);
}

TEST(Oasis, SetLambdaAndReset) {
    OasisDeconvolution<4> o(0.5f, 0.1f);
    o.set_lambda(0.5f);
    EXPECT_EQ(o.lambda(), 0.5f);
    EXPECT_EQ(o.margin(), (1.0f - 0.5f) * 0.5f);
    std::array<float, 4> f{1, 2, 3, 4}, b{}, c, s;
    o.update(f.data(), b.data(), c.data(), s.data());
    o.reset();
    EXPECT_EQ(o.sample_count(), 0u);
    for (std::size_t k = 0; k < 4; ++k) EXPECT_EQ(o.pool_count(k), 0u);
    std::array<float, 4> c2, s2;
    o.update(f.data(), b.data(), c2.data(), s2.data());
    EXPECT_EQ(c, c2);
    EXPECT_EQ(s, s2);
    EXPECT_EQ(o.gamma(), 0.5f);
}

TEST(NoAlloc, Oasis64) {
    auto o = std::make_unique<OasisDeconvolution<64>>(0.95f, 0.01f);
    std::array<float, 64> f{}, b{}, c{}, s{};
    const std::size_t before = test_allocation_count();
    for (std::size_t t = 0; t < 600; ++t) {
        for (std::size_t k = 0; k < 64; ++k) f[k] = std::sin(static_cast<float>(t + k)) + static_cast<float>(t % 50);
        o->update(f.data(), b.data(), c.data(), s.data());
    }
    o->set_lambda(0.1f);
    o->reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_EQ(o->capacity(), 256u);
}

}  // namespace
