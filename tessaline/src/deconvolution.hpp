// Online OASIS deconvolution of calcium fluorescence (Friedrich, Zhou and
// Paninski, 2017) for a first-order autoregressive calcium decay: per frame
// and channel, an estimated calcium level and a non-negative spike amplitude.
//
// Each channel keeps a list of pools, runs of frames that share one calcium
// trajectory: a pool with value v and length L stands for calcium v, v*g,
// v*g^2, ... over its L frames (g the decay factor per frame). Every frame
// appends a pool; while the newest pool falls faster than the decay allows
// (its value below g^L times the value of the pool before it), the two are
// pooled into one, which is the pool-adjacent-violators step of OASIS. A rise
// is a spike and stays a separate pool.
//
// The list is bounded: at 256 pools the two oldest are merged before a new
// one is appended, so memory is fixed and no update allocates. Pools live in
// a ring, so appending, dropping the newest and merging the oldest are all
// constant time.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tessaline/src/fpenv.hpp"

namespace tessaline {

// Channel counts with an instantiation.
inline constexpr std::array<std::size_t, 6> kOasisChannels{1, 4, 8, 16, 32, 64};
// Pools kept per channel (the ring's index arithmetic relies on this being 256).
inline constexpr std::size_t kOasisPools = 256;

enum class OasisError : std::uint8_t { None, Gamma, Lambda };

// The parameter rules: 0 < gamma < 1 and lambda > 0 (NaN fails both).
constexpr OasisError check_oasis(float gamma, float lambda) {
    if (!(gamma > 0.0f && gamma < 1.0f)) return OasisError::Gamma;
    if (!(lambda > 0.0f)) return OasisError::Lambda;
    return OasisError::None;
}

// exp((-1 / sample_rate) / tau) in float: the decay per frame of a time
// constant tau (seconds) sampled at sample_rate (Hz).
inline float oasis_gamma_from_tau(float sample_rate, float tau) { return std::exp((-1.0f / sample_rate) / tau); }

struct OasisPool {
    float value;           // calcium at the pool's first frame
    float weight;          // sum of squared decay factors of its frames
    std::uint32_t length;  // frames pooled, saturating
};

template <std::size_t N>
class OasisDeconvolution {
public:
    // Precondition: check_oasis(gamma, lambda) == OasisError::None.
    OasisDeconvolution(float gamma, float lambda) : gamma_(gamma), vanish_(vanishing_length(gamma)) {
        for (std::size_t k = 0; k < kPowers; ++k) powers_[k] = std::pow(gamma, static_cast<float>(k));
        set_lambda(lambda);
    }

    static constexpr std::size_t channels() { return N; }
    static constexpr std::size_t capacity() { return kOasisPools; }

    // One frame: fluorescence f and baseline b (N values each) in; calcium
    // and spike (N values each) out.
    //
    // A non-finite f - b (a dropped-sample NaN, an infinity, an overflow)
    // enters as a pool of value 0: an infinite pool would absorb every later
    // pool of its channel and report infinite calcium for the rest of the
    // stream.
    void update(const float* f, const float* b, float* calcium, float* spike) {
        FlushSubnormals guard;
        sample_count_ = sample_count_ + 1;
        for (std::size_t c = 0; c < N; ++c) {
            std::array<OasisPool, kOasisPools>& pools = pools_[c];
            std::uint32_t head = head_[c], count = count_[c];
            const float y = f[c] - b[c];
            if (count == kOasisPools) {
                // Pool the two oldest; the merged pool takes the second slot.
                OasisPool& second = pools[slot(head, 1)];
                second = merged(pools[head], second);
                head = slot(head, 1);
                count = count - 1;
            }
            // The newest pool stays in registers while it is pooled backwards
            // and is stored once, at the end.
            const OasisPool fresh{std::isfinite(y) ? y - margin_ : 0.0f, 1.0f, 1};
            OasisPool top = fresh;
            std::uint32_t newest = slot(head, count);
            count = count + 1;
            if (count >= 2) {
                // The first test goes either way about half the time on noisy
                // data, so both outcomes are computed and one is kept without a
                // branch; the loop below then usually stops at its first test.
                const std::uint32_t before = slot(newest, kOasisPools - 1);
                const OasisPool p = pools[before];
                const bool fall = fresh.value < power(p.length) * p.value;
                const OasisPool m = merged(p, fresh);
                top = OasisPool{fall ? m.value : fresh.value, fall ? m.weight : fresh.weight,
                                fall ? m.length : fresh.length};
                count = count - static_cast<std::uint32_t>(fall);
                newest = fall ? before : newest;
            }
            while (count >= 2) {
                const std::uint32_t before = slot(newest, kOasisPools - 1);
                const OasisPool p = pools[before];
                if (!(top.value < power(p.length) * p.value)) break;
                top = merged(p, top);
                count = count - 1;
                newest = before;
            }
            pools[newest] = top;
            head_[c] = head;
            count_[c] = count;
            const float level = top.value > 0.0f ? top.value : 0.0f;
            const float now = level * power(top.length - 1);
            const float rise = now - gamma_ * last_[c];
            calcium[c] = now;
            spike[c] = rise > 0.0f ? rise : 0.0f;
            last_[c] = now;
        }
    }

    // Replaces lambda and the merge margin (1 - gamma) * lambda; the pools stay.
    // Precondition: lambda > 0.
    void set_lambda(float lambda) {
        lambda_ = lambda;
        margin_ = (1.0f - gamma_) * lambda;
    }

    float gamma() const { return gamma_; }
    float lambda() const { return lambda_; }
    float margin() const { return margin_; }
    std::uint64_t sample_count() const { return sample_count_; }
    std::size_t pool_count(std::size_t c) const { return count_[c]; }
    // Pool i of channel c, oldest first.
    const OasisPool& pool(std::size_t c, std::size_t i) const {
        return pools_[c][slot(head_[c], static_cast<std::uint32_t>(i))];
    }

    void reset() {
        head_.fill(0);
        count_.fill(0);
        last_.fill(0.0f);
        sample_count_ = 0;
    }

private:
    static constexpr std::size_t kPowers = 4096;  // gamma^k tabulated below this k

    static std::uint32_t slot(std::uint32_t at, std::uint32_t offset) {
        return (at + offset) & static_cast<std::uint32_t>(kOasisPools - 1);
    }

    // gamma^k in float, the length converted to float: from the table when k is
    // small, which holds exactly what std::pow gives; zero once gamma^k is far
    // below the smallest normal float, where update's flush-to-zero makes
    // std::pow return zero too. The oldest pool grows by one frame per update
    // once the list is full, so without the cut-off every update would pay for
    // a std::pow per channel for the rest of the stream.
    float power(std::uint32_t k) const {
        if (k < kPowers) return powers_[k];
        if (k >= vanish_) return 0.0f;
        return std::pow(gamma_, static_cast<float>(k));
    }

    // The first length k whose exact gamma^k is below FLT_MIN / e, so that any
    // faithful std::pow result is below FLT_MIN and flushed to zero. Lengths
    // beyond 2^24 are not all representable in float: no cut-off there.
    static std::uint32_t vanishing_length(float gamma) {
        const double per_frame = std::log(static_cast<double>(gamma));  // < 0
        const double bound = std::log(static_cast<double>(std::numeric_limits<float>::min())) - 1.0;
        const double k = std::ceil(bound / per_frame) + 1.0;
        return k < 16777216.0 ? static_cast<std::uint32_t>(k) : std::numeric_limits<std::uint32_t>::max();
    }

    // q pooled into its predecessor p: with g = gamma^len(p), weight
    // w(p) + g*g*w(q) and value (w(p)*v(p) + g*w(q)*v(q)) / weight.
    OasisPool merged(const OasisPool& p, const OasisPool& q) const {
        const float g = power(p.length);
        const float w = p.weight + g * g * q.weight;
        const float v = (p.weight * p.value + g * q.weight * q.value) / w;
        const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - p.length;
        return OasisPool{v, w, q.length > room ? std::numeric_limits<std::uint32_t>::max() : p.length + q.length};
    }

    // Per channel: a ring of pools, oldest at head_; the small fields are kept
    // apart from the rings so that all of them share a few cache lines.
    std::array<std::array<OasisPool, kOasisPools>, N> pools_{};
    std::array<std::uint32_t, N> head_{};  // slot of the oldest pool
    std::array<std::uint32_t, N> count_{};  // pools in use, 0..256
    std::array<float, N> last_{};          // calcium reported by the previous frame
    std::array<float, kPowers> powers_;   // powers_[k] = gamma^k
    std::uint64_t sample_count_ = 0;      // frames since construction or reset
    float gamma_;                         // decay per frame, 0 < gamma < 1
    std::uint32_t vanish_;                // gamma^k is zero from this length on
    float lambda_ = 0.0f;                 // sparsity penalty, > 0
    float margin_ = 0.0f;                 // (1 - gamma) * lambda, taken off every new pool
};

}  // namespace tessaline
