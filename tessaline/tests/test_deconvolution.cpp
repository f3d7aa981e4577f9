#include "tessaline/src/deconvolution.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tessaline/src/fpenv.hpp"
#include "tessaline/tests/alloc_count.hpp"
#include "tessaline/tests/support.hpp"

namespace {

using tessaline::kDynamic;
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
        tessaline::test::Normal<float> noise(0.0f, 0.2f);
        tessaline::test::UniformReal<float> u(0.0f, 1.0f);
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

// A stream for the path comparison: frame(t, ...) fills f and b for n channels
// (`level` holds n values of the generator's own, zero at the start).
struct OasisStream {
    const char* name;
    float gamma;
    int frames;
    int reset_at;                 // frame before which the deconvolvers are reset, -1 for none
    std::uint32_t oldest_length;  // channel 0's oldest pool must end longer than this
    void (*frame)(int t, std::mt19937& rng, float* level, float* f, float* b, std::size_t n);
};

// A calcium trace per channel: spikes decaying by gamma under Gaussian noise.
template <int Gamma1000>
void noisy_calcium(int, std::mt19937& rng, float* level, float* f, float* b, std::size_t n) {
    tessaline::test::Normal<float> noise(0.0f, 0.1f);
    tessaline::test::UniformReal<float> u(0.0f, 1.0f);
    for (std::size_t k = 0; k < n; ++k) {
        level[k] = static_cast<float>(Gamma1000) / 1000.0f * level[k] + (u(rng) < 0.1f ? 1.0f : 0.0f);
        f[k] = level[k] + noise(rng);
        b[k] = 0.0f;
    }
}

const OasisStream kOasisStreams[] = {
    // Full rings with an oldest pool past the table of powers: at 0.999 short
    // of the vanishing length (std::pow on every update), at 0.95 beyond it.
    {"noisy calcium, gamma 0.999", 0.999f, 7000, -1, 4096, noisy_calcium<999>},
    {"noisy calcium, gamma 0.95, reset midway", 0.95f, 8000, 2000, 4096, noisy_calcium<950>},
    {"NaN, infinities and huge samples", 0.9f, 3000, -1, 0,
     [](int, std::mt19937& rng, float*, float* f, float* b, std::size_t n) {
         constexpr float kOdd[] = {kNaN, kInf, -kInf, 3e38f, -3e38f, 1e30f, 1e-40f};
         tessaline::test::Normal<float> noise(0.0f, 1.0f);
         for (std::size_t k = 0; k < n; ++k) {
             const unsigned pick = rng() % 64;
             f[k] = pick < 7 ? kOdd[pick] : noise(rng);
             b[k] = pick == 3 ? -3e38f : pick == 8 ? kNaN : 0.0f;
         }
     }},
    // Every frame a rise: no fall, a capacity merge on every update once full.
    {"rises", 0.99f, 2000, -1, 1000,
     [](int t, std::mt19937&, float*, float* f, float* b, std::size_t n) {
         for (std::size_t k = 0; k < n; ++k) {
             f[k] = static_cast<float>(t) * (1.0f + static_cast<float>(k) / 64.0f);
             b[k] = 0.0f;
         }
     }},
    // Rises filling the ring, a deep fall pooling a hundred pools back, then
    // small values with short chains, at a different frame per channel.
    {"falls", 0.97f, 4000, -1, 0,
     [](int t, std::mt19937& rng, float*, float* f, float* b, std::size_t n) {
         for (std::size_t k = 0; k < n; ++k) {
             const int phase = (t + static_cast<int>(k) * 37) % (300 + static_cast<int>(k));
             f[k] = phase < 280    ? static_cast<float>(phase)
                        : phase == 280 ? -1e5f
                                       : static_cast<float>(rng() % 4);
             b[k] = 0.0f;
         }
     }},
};

template <std::size_t N, std::size_t M>
void expect_same_pools(const OasisDeconvolution<N>& a, const OasisDeconvolution<M>& b, int t) {
    ASSERT_EQ(a.channels(), b.channels());
    for (std::size_t k = 0; k < a.channels(); ++k) {
        ASSERT_EQ(a.pool_count(k), b.pool_count(k)) << "frame " << t << " channel " << k;
        for (std::size_t i = 0; i < a.pool_count(k); ++i) {
            const tessaline::OasisPool p = a.pool(k, i), q = b.pool(k, i);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(p.value), std::bit_cast<std::uint32_t>(q.value))
                << "frame " << t << " channel " << k << " pool " << i;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(p.weight), std::bit_cast<std::uint32_t>(q.weight))
                << "frame " << t << " channel " << k << " pool " << i;
            ASSERT_EQ(p.length, q.length) << "frame " << t << " channel " << k << " pool " << i;
        }
    }
}

// The AVX-512 update (where the CPU has it) and the baseline give the same
// bits: results every frame, every pool at intervals and at the end. A third
// deconvolver switches paths every few hundred frames, its pools moving
// between the two layouts.

// An update on the widest path the CPU runs (wide) or on the baseline.
template <class Deconvolver>
void update_on(bool wide, Deconvolver& o, const float* f, const float* b, float* calcium, float* spike) {
    const tessaline::IsaLimit limit(wide ? tessaline::cpu_isa() : tessaline::Isa::base);
    o.update(f, b, calcium, spike);
}

template <std::size_t N>
void check_update_paths() {
    for (const OasisStream& stream : kOasisStreams) {
        SCOPED_TRACE(std::string(stream.name) + ", " + std::to_string(N) + " channels");
        auto vec = std::make_unique<OasisDeconvolution<N>>(stream.gamma, 0.05f);
        auto base = std::make_unique<OasisDeconvolution<N>>(stream.gamma, 0.05f);
        auto both = std::make_unique<OasisDeconvolution<N>>(stream.gamma, 0.05f);
        std::mt19937 rng(static_cast<unsigned>(N));
        std::array<float, N> level{}, f, b, cv, sv, cb, sb, cx, sx;
        for (int t = 0; t < stream.frames; ++t) {
            if (t == stream.reset_at) {
                vec->reset();
                base->reset();
                both->reset();
            }
            stream.frame(t, rng, level.data(), f.data(), b.data(), N);
            update_on(true, *vec, f.data(), b.data(), cv.data(), sv.data());
            update_on(false, *base, f.data(), b.data(), cb.data(), sb.data());
            update_on(t / 350 % 2 == 0, *both, f.data(), b.data(), cx.data(), sx.data());
            for (std::size_t k = 0; k < N; ++k) {
                ASSERT_EQ(std::bit_cast<std::uint32_t>(cv[k]), std::bit_cast<std::uint32_t>(cb[k]))
                    << "frame " << t << " channel " << k;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(sv[k]), std::bit_cast<std::uint32_t>(sb[k]))
                    << "frame " << t << " channel " << k;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(cx[k]), std::bit_cast<std::uint32_t>(cb[k]))
                    << "frame " << t << " channel " << k;
                ASSERT_EQ(std::bit_cast<std::uint32_t>(sx[k]), std::bit_cast<std::uint32_t>(sb[k]))
                    << "frame " << t << " channel " << k;
            }
            if (t % 500 == 499 || t + 1 == stream.frames) {
                expect_same_pools(*vec, *base, t);
                expect_same_pools(*both, *base, t);
            }
        }
        EXPECT_GT(base->pool(0, 0).length, stream.oldest_length);
    }
}

TEST(Oasis, VectorAndBaselineUpdatesAgree) {
    check_update_paths<16>();
    check_update_paths<64>();
    check_update_paths<40>();  // two groups of 16 and a baseline tail
}

// A kDynamic deconvolver with its storage, as the binding holds it.
struct DynamicOasis {
    using Core = OasisDeconvolution<kDynamic>;
    std::vector<tessaline::OasisRing> rings;
    std::vector<std::uint32_t> words;
    std::vector<float> floats;
    Core core;

    DynamicOasis(std::size_t channels, float gamma, float lambda)
        : rings(channels),
          words(Core::kWords * channels),
          floats(Core::kFloats * channels),
          core(rings, words, floats, gamma, lambda) {}
};

// A fixed variant and kDynamic ones of the same count, on the vector path
// (where the CPU has it), the baseline path and switching between them, give
// the same bits: results every frame, every pool at intervals and at the end.
template <std::size_t N>
void check_dynamic_matches_fixed() {
    for (const OasisStream& stream : kOasisStreams) {
        SCOPED_TRACE(std::string(stream.name) + ", " + std::to_string(N) + " channels");
        auto fixed = std::make_unique<OasisDeconvolution<N>>(stream.gamma, 0.05f);
        auto vec = std::make_unique<DynamicOasis>(N, stream.gamma, 0.05f);
        auto base = std::make_unique<DynamicOasis>(N, stream.gamma, 0.05f);
        auto both = std::make_unique<DynamicOasis>(N, stream.gamma, 0.05f);
        ASSERT_EQ(vec->core.channels(), N);
        std::mt19937 rng(static_cast<unsigned>(N));
        std::array<float, N> level{}, f, b, cf, sf;
        std::array<std::array<float, N>, 3> c, s;
        for (int t = 0; t < stream.frames; ++t) {
            if (t == stream.reset_at) {
                fixed->reset();
                vec->core.reset();
                base->core.reset();
                both->core.reset();
            }
            stream.frame(t, rng, level.data(), f.data(), b.data(), N);
            fixed->update(f.data(), b.data(), cf.data(), sf.data());
            update_on(true, vec->core, f.data(), b.data(), c[0].data(), s[0].data());
            update_on(false, base->core, f.data(), b.data(), c[1].data(), s[1].data());
            update_on(t / 350 % 2 == 0, both->core, f.data(), b.data(), c[2].data(), s[2].data());
            for (std::size_t i = 0; i < 3; ++i) {
                for (std::size_t k = 0; k < N; ++k) {
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(c[i][k]), std::bit_cast<std::uint32_t>(cf[k]))
                        << "frame " << t << " channel " << k << " deconvolver " << i;
                    ASSERT_EQ(std::bit_cast<std::uint32_t>(s[i][k]), std::bit_cast<std::uint32_t>(sf[k]))
                        << "frame " << t << " channel " << k << " deconvolver " << i;
                }
            }
            if (t % 500 == 499 || t + 1 == stream.frames) {
                expect_same_pools(vec->core, *fixed, t);
                expect_same_pools(base->core, *fixed, t);
                expect_same_pools(both->core, *fixed, t);
            }
        }
        EXPECT_EQ(vec->core.sample_count(), fixed->sample_count());
    }
}

TEST(Oasis, DynamicMatchesFixed) {
    check_dynamic_matches_fixed<1>();
    check_dynamic_matches_fixed<16>();
    check_dynamic_matches_fixed<40>();  // two groups of 16 and a baseline tail
    check_dynamic_matches_fixed<64>();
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

TEST(NoAlloc, OasisDynamic) {
    DynamicOasis o(37, 0.95f, 0.01f);
    std::vector<float> f(37), b(37), c(37), s(37);
    const std::size_t before = test_allocation_count();
    float sink = 0.0f;
    for (std::size_t t = 0; t < 600; ++t) {
        for (std::size_t k = 0; k < 37; ++k) f[k] = std::sin(static_cast<float>(t + k)) + static_cast<float>(t % 50);
        // Both layouts, the pools moving between them and back at frame 300.
        update_on(t != 300, o.core, f.data(), b.data(), c.data(), s.data());
        sink += s[t % 37];
    }
    o.core.set_lambda(0.1f);
    o.core.reset();
    EXPECT_EQ(test_allocation_count(), before);
    EXPECT_GT(sink, 0.0f);
}

}  // namespace
