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
//
// Where the CPU runs AVX-512, channels in whole groups of 16 are updated one
// per vector lane, and the three pools nearly every update touches (the
// oldest, the newest and the one before it) move out of the ring into dense
// per-channel arrays, so that the common update reads one pool from the ring
// and writes at most one. The arithmetic is the scalar update's, operation
// for operation, so both paths give the same bits.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

#if TESSALINE_X86_DISPATCH
#include <immintrin.h>
#endif

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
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

using OasisRing = std::array<OasisPool, kOasisPools>;  // one channel's pools

template <std::size_t N>
class OasisDeconvolution {
public:
    // Precondition: check_oasis(gamma, lambda) == OasisError::None.
    OasisDeconvolution(float gamma, float lambda) requires(N != kDynamic)
        : gamma_(gamma), vanish_(vanishing_length(gamma)) {
        start(lambda);
    }
    // Per-channel storage, outliving this estimator: one ring per channel in
    // `rings` (their number is the channel count), kWords 32-bit words and
    // kFloats floats per channel in `words` and `floats`.
    OasisDeconvolution(std::span<OasisRing> rings, std::span<std::uint32_t> words, std::span<float> floats,
                       float gamma, float lambda) requires(N == kDynamic)
        : pools_(rings),
          head_(part(words, 0)),
          count_(part(words, 1)),
          last_(part(floats, 0)),
          gamma_(gamma),
          vanish_(vanishing_length(gamma)),
          oldest_(part(floats, 1), part(floats, 2), part(words, 2)),
          prior_(part(floats, 3), part(floats, 4), part(words, 3)),
          newest_(part(floats, 5), part(floats, 6), part(words, 4)),
          prior_power_(part(floats, 7)),
          newest_power_(part(floats, 8)) {
        start(lambda);
    }

    static constexpr std::size_t kWords = 5;   // head, count, and the lengths of the three dense pools
    static constexpr std::size_t kFloats = 9;  // last calcium, the three dense pools' values and
                                               // weights, and the two cached powers

    constexpr std::size_t channels() const { return pools_.size(); }
    static constexpr std::size_t capacity() { return kOasisPools; }

    // One frame: fluorescence f and baseline b (channels() values each) in;
    // calcium and spike (channels() values each) out.
    //
    // A non-finite f - b (a dropped-sample NaN, an infinity, an overflow)
    // enters as a pool of value 0: an infinite pool would absorb every later
    // pool of its channel and report infinite calcium for the rest of the
    // stream.
    void update(const float* f, const float* b, float* calcium, float* spike) {
        FlushSubnormals guard;
        sample_count_ = sample_count_ + 1;
        std::size_t c = 0;
#if TESSALINE_X86_DISPATCH
        if constexpr (N == kDynamic || N >= kLanes) {
            if (avx512_) c = update_avx512(f, b, calcium, spike);
        }
#endif
        for (; c < channels(); ++c) {
            OasisRing& pools = pools_[c];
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
    OasisPool pool(std::size_t c, std::size_t i) const {
        if (avx512_ && c < grouped()) {
            const std::size_t n = count_[c];
            if (i + 1 == n) return newest_.at(c);
            if (i + 2 == n) return prior_.at(c);
            if (i == 0) return oldest_.at(c);
        }
        return pools_[c][slot(head_[c], static_cast<std::uint32_t>(i))];
    }

    // For tests: false keeps update on the baseline path even where the CPU
    // runs AVX-512. The pools move between the layouts of the two paths.
    void allow_avx(bool allow) {
        const bool avx512 = allow && grouped() > 0 && ::tessaline::isa_allows(::tessaline::Isa::avx512);
        if (avx512 == avx512_) return;
        FlushSubnormals guard;  // as in update, for the powers cached by to_dense
        for (std::size_t c = 0; c < grouped(); ++c) avx512 ? to_dense(c) : to_ring(c);
        avx512_ = avx512;
    }

    void reset() {
        head_.fill(0);
        count_.fill(0);
        last_.fill(0.0f);
        sample_count_ = 0;
    }

private:
    static constexpr std::size_t kPowers = 4096;  // gamma^k tabulated below this k

    static constexpr std::size_t kLanes = 16;  // channels per AVX-512 group

    // Channels in whole groups.
    constexpr std::size_t grouped() const { return channels() / kLanes * kLanes; }

    // Block `i` of `storage`, one value per channel.
    template <class T>
    std::span<T> part(std::span<T> storage, std::size_t i) const {
        return channel_block(storage, i, channels());
    }

    void start(float lambda) {
        for (std::size_t k = 0; k < kPowers; ++k) powers_[k] = std::pow(gamma_, static_cast<float>(k));
        set_lambda(lambda);
    }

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

    // Pools per channel in parallel arrays, for whole vectors of channels.
    struct PoolColumns {
        PoolColumns() requires(N != kDynamic) = default;
        PoolColumns(std::span<float> v, std::span<float> w, std::span<std::uint32_t> l) requires(N == kDynamic)
            : value(v), weight(w), length(l) {}

        ChannelArray<float, N> value;
        ChannelArray<float, N> weight;
        ChannelArray<std::uint32_t, N> length;

        OasisPool at(std::size_t c) const { return OasisPool{value[c], weight[c], length[c]}; }
        void put(std::size_t c, const OasisPool& p) {
            value[c] = p.value;
            weight[c] = p.weight;
            length[c] = p.length;
        }
    };

    // Channel c's newest pool, the one before it and (from three pools on)
    // its oldest out of the ring into the dense arrays, and back. The ring's
    // slots keep their meaning; only the copies there go stale.
    void to_dense(std::size_t c) {
        const OasisRing& pools = pools_[c];
        const std::uint32_t head = head_[c], n = count_[c];
        if (n >= 1) {
            newest_.put(c, pools[slot(head, n - 1)]);
            newest_power_[c] = power(newest_.length[c]);
        }
        if (n >= 2) {
            prior_.put(c, pools[slot(head, n - 2)]);
            prior_power_[c] = power(prior_.length[c]);
        }
        if (n >= 3) oldest_.put(c, pools[head]);
    }
    void to_ring(std::size_t c) {
        OasisRing& pools = pools_[c];
        const std::uint32_t head = head_[c], n = count_[c];
        if (n >= 1) pools[slot(head, n - 1)] = newest_.at(c);
        if (n >= 2) pools[slot(head, n - 2)] = prior_.at(c);
        if (n >= 3) pools[head] = oldest_.at(c);
    }

#if TESSALINE_X86_DISPATCH
    TESSALINE_INTRINSICS_BEGIN
    // One pool per lane.
    struct Lanes {
        __m512 value, weight;
        __m512i length;
    };

    // update() for the channels in whole groups, one channel per lane. With n
    // pools, a channel's newest is in newest_ (n >= 1), the one before it in
    // prior_ (n >= 2), the oldest in oldest_ (n >= 3) and pools 1 .. n - 3 in
    // their ring slots; newest_power_ and prior_power_ hold power() of the two
    // lengths. Every lane runs the scalar loop's operations in its order, lanes
    // leaving a step through masks. Returns the channels done.
    [[gnu::target("avx512f")]] std::size_t update_avx512(const float* f, const float* b, float* calcium,
                                                         float* spike) {
        static_assert(sizeof(OasisPool) == 12, "a pool is three 32-bit words");
        const __m512i ring_mask = _mm512_set1_epi32(static_cast<int>(kOasisPools - 1));
        const __m512i one = _mm512_set1_epi32(1), two = _mm512_set1_epi32(2), three = _mm512_set1_epi32(3);
        const __m512i full_count = _mm512_set1_epi32(static_cast<int>(kOasisPools));
        const __m512i exponent = _mm512_set1_epi32(0x7f800000);
        const __m512 zero = _mm512_setzero_ps(), unit = _mm512_set1_ps(1.0f);
        const __m512 margin = _mm512_set1_ps(margin_), gamma = _mm512_set1_ps(gamma_);
        const __m512 power0 = _mm512_set1_ps(powers_[0]), power1 = _mm512_set1_ps(powers_[1]);
        // Word index of slot 0 of each lane's ring, from the group's first ring.
        const __m512i base =
            _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                               _mm512_set1_epi32(static_cast<int>(3 * kOasisPools)));
        const std::size_t grouped = this->grouped();
        for (std::size_t c = 0; c < grouped; c += kLanes) {
            float* const words = reinterpret_cast<float*>(&pools_[c]);
            __m512i head = _mm512_loadu_si512(&head_[c]);
            __m512i count = _mm512_loadu_si512(&count_[c]);
            Lanes oldest = load(oldest_, c), prior = load(prior_, c), newest = load(newest_, c);
            __m512 prior_power = _mm512_loadu_ps(&prior_power_[c]);
            const __m512 newest_power = _mm512_loadu_ps(&newest_power_[c]);
            const __m512 y = _mm512_sub_ps(_mm512_loadu_ps(f + c), _mm512_loadu_ps(b + c));

            // Full rings pool their two oldest; the oldest stays dense.
            const __mmask16 full = _mm512_cmpeq_epi32_mask(count, full_count);
            if (full) {
                const Lanes second = gather(words, word_index(base, ring_mask, _mm512_add_epi32(head, one)), full);
                oldest = blend(full, oldest, merge(oldest, second, power(oldest.length, full)));
                head = _mm512_mask_and_epi32(head, full, _mm512_add_epi32(head, one), ring_mask);
                count = _mm512_mask_sub_epi32(count, full, count, one);
            }

            // The fresh pool against the newest: a fall pools the two, anything
            // else pushes the fresh pool, the prior one leaving the dense arrays
            // for the ring or, with two pools, for the oldest.
            const __mmask16 finite =
                _mm512_cmpneq_epi32_mask(_mm512_and_si512(_mm512_castps_si512(y), exponent), exponent);
            const Lanes fresh{_mm512_maskz_sub_ps(finite, y, margin), unit, one};
            const __mmask16 some = _mm512_test_epi32_mask(count, count);
            const __mmask16 fall =
                _mm512_mask_cmp_ps_mask(some, fresh.value, _mm512_mul_ps(newest_power, newest.value), _CMP_LT_OQ);
            const __mmask16 push = static_cast<__mmask16>(~fall);
            const __mmask16 spilled = _mm512_mask_cmpge_epu32_mask(push, count, three);
            if (spilled) {
                scatter(words, word_index(base, ring_mask, _mm512_add_epi32(head, _mm512_sub_epi32(count, two))),
                        prior, spilled);
            }
            oldest = blend(_mm512_mask_cmpeq_epi32_mask(push, count, two), oldest, prior);
            prior = blend(push & some, prior, newest);
            prior_power = _mm512_mask_mov_ps(prior_power, push & some, newest_power);
            const __m512i fell_from = newest.length;  // the newest pool's length before this frame
            newest = blend(fall, fresh, merge(newest, fresh, newest_power));
            count = _mm512_mask_add_epi32(count, push, count, one);

            // Further merges: rare, lanes drop out as they stop.
            __mmask16 open = _mm512_mask_cmp_ps_mask(_mm512_mask_cmpge_epu32_mask(fall, count, two), newest.value,
                                                     _mm512_mul_ps(prior_power, prior.value), _CMP_LT_OQ);
            while (open) {
                newest = blend(open, newest, merge(prior, newest, prior_power));
                count = _mm512_mask_sub_epi32(count, open, count, one);
                const __mmask16 from_ring = _mm512_mask_cmpge_epu32_mask(open, count, three);
                if (from_ring) {
                    const __m512i top = _mm512_add_epi32(head, _mm512_sub_epi32(count, two));
                    prior = blend(from_ring, prior, gather(words, word_index(base, ring_mask, top), from_ring));
                }
                prior = blend(_mm512_mask_cmpeq_epi32_mask(open, count, two), prior, oldest);
                const __mmask16 paired = _mm512_mask_cmpge_epu32_mask(open, count, two);
                prior_power = _mm512_mask_mov_ps(prior_power, paired, power(prior.length, paired));
                open = _mm512_mask_cmp_ps_mask(paired, newest.value, _mm512_mul_ps(prior_power, prior.value),
                                               _CMP_LT_OQ);
            }

            // power(length - 1) for the output: 1 for a fresh pool and, after
            // one merge, the power the fall test used.
            const __m512i before = _mm512_sub_epi32(newest.length, one);
            const __mmask16 once = _mm512_mask_cmpeq_epi32_mask(fall, before, fell_from);
            __m512 now_power = _mm512_mask_mov_ps(power0, once, newest_power);
            if (const __mmask16 other = fall & static_cast<__mmask16>(~once)) {
                now_power = _mm512_mask_mov_ps(now_power, other, power(before, other));
            }
            _mm512_storeu_ps(&newest_power_[c], _mm512_mask_mov_ps(power1, fall, power(newest.length, fall)));
            _mm512_storeu_ps(&prior_power_[c], prior_power);
            store(oldest_, c, oldest);
            store(prior_, c, prior);
            store(newest_, c, newest);
            _mm512_storeu_si512(&head_[c], head);
            _mm512_storeu_si512(&count_[c], count);

            const __m512 level = _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(newest.value, zero, _CMP_GT_OQ), newest.value);
            const __m512 now = _mm512_mul_ps(level, now_power);
            const __m512 rise = _mm512_sub_ps(now, _mm512_mul_ps(gamma, _mm512_loadu_ps(&last_[c])));
            _mm512_storeu_ps(calcium + c, now);
            _mm512_storeu_ps(spike + c, _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(rise, zero, _CMP_GT_OQ), rise));
            _mm512_storeu_ps(&last_[c], now);
        }
        return grouped;
    }

    [[gnu::target("avx512f")]] static Lanes load(const PoolColumns& p, std::size_t c) {
        return Lanes{_mm512_loadu_ps(&p.value[c]), _mm512_loadu_ps(&p.weight[c]), _mm512_loadu_si512(&p.length[c])};
    }
    [[gnu::target("avx512f")]] static void store(PoolColumns& p, std::size_t c, const Lanes& l) {
        _mm512_storeu_ps(&p.value[c], l.value);
        _mm512_storeu_ps(&p.weight[c], l.weight);
        _mm512_storeu_si512(&p.length[c], l.length);
    }
    // b in the lanes of m, a in the others.
    [[gnu::target("avx512f")]] static Lanes blend(__mmask16 m, const Lanes& a, const Lanes& b) {
        return Lanes{_mm512_mask_mov_ps(a.value, m, b.value), _mm512_mask_mov_ps(a.weight, m, b.weight),
                     _mm512_mask_mov_epi32(a.length, m, b.length)};
    }

    // The word index of ring slot `offset` mod 256: the ring's base plus three words per slot.
    [[gnu::target("avx512f")]] static __m512i word_index(__m512i base, __m512i ring_mask, __m512i offset) {
        const __m512i slot = _mm512_and_si512(offset, ring_mask);
        return _mm512_add_epi32(base, _mm512_add_epi32(slot, _mm512_add_epi32(slot, slot)));
    }
    [[gnu::target("avx512f")]] static Lanes gather(const float* words, __m512i at, __mmask16 lanes) {
        const __m512i w1 = _mm512_add_epi32(at, _mm512_set1_epi32(1)), w2 = _mm512_add_epi32(at, _mm512_set1_epi32(2));
        return Lanes{_mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, at, words, 4),
                     _mm512_mask_i32gather_ps(_mm512_setzero_ps(), lanes, w1, words, 4),
                     _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, w2, words, 4)};
    }
    // Value and weight go as one 64-bit element: scatters cost by the element.
    [[gnu::target("avx512f")]] static void scatter(float* words, __m512i at, const Lanes& p, __mmask16 lanes) {
        const __m512i low = _mm512_setr_epi32(0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
        const __m512i high = _mm512_add_epi32(low, _mm512_set1_epi32(8));
        _mm512_mask_i32scatter_pd(words, static_cast<__mmask8>(lanes), _mm512_castsi512_si256(at),
                                  _mm512_castps_pd(_mm512_permutex2var_ps(p.value, low, p.weight)), 4);
        _mm512_mask_i32scatter_pd(words, static_cast<__mmask8>(lanes >> 8), _mm512_extracti64x4_epi64(at, 1),
                                  _mm512_castps_pd(_mm512_permutex2var_ps(p.value, high, p.weight)), 4);
        _mm512_mask_i32scatter_epi32(words, lanes, _mm512_add_epi32(at, _mm512_set1_epi32(2)), p.length, 4);
    }

    // power() in the lanes of `lanes`, zero in the others. The table is read
    // only when some lane needs it: long pools are past it on every update.
    // Lengths between the table's end and the vanishing length are rare, and
    // marking them so matters: the std::pow call there clobbers every vector
    // register, and without the hint clang kept update_avx512's pools in 13
    // registers and stored them to the stack on every update, in case the call
    // came (a fifth slower than GCC, which spills only on that path).
    [[gnu::target("avx512f")]] __m512 power(__m512i k, __mmask16 lanes) const {
        const __mmask16 tabled = _mm512_mask_cmplt_epu32_mask(lanes, k, _mm512_set1_epi32(static_cast<int>(kPowers)));
        __m512 g = _mm512_setzero_ps();
        if (tabled) g = _mm512_mask_i32gather_ps(g, tabled, k, powers_.data(), 4);
        const __mmask16 computed =
            _mm512_mask_cmplt_epu32_mask(lanes & static_cast<__mmask16>(~tabled), k,
                                         _mm512_set1_epi32(static_cast<int>(vanish_)));
        if (computed) [[unlikely]] {
            alignas(64) std::uint32_t ks[kLanes];
            alignas(64) float gs[kLanes];
            _mm512_store_si512(ks, k);
            _mm512_store_ps(gs, g);
            for (unsigned r = computed; r != 0; r &= r - 1) {
                const unsigned j = static_cast<unsigned>(__builtin_ctz(r));
                gs[j] = power(ks[j]);
            }
            g = _mm512_load_ps(gs);
        }
        return g;
    }

    // merged() per lane.
    [[gnu::target("avx512f")]] static Lanes merge(const Lanes& p, const Lanes& q, __m512 g) {
        const __m512 w = _mm512_add_ps(p.weight, _mm512_mul_ps(_mm512_mul_ps(g, g), q.weight));
        const __m512 v = _mm512_div_ps(
            _mm512_add_ps(_mm512_mul_ps(p.weight, p.value), _mm512_mul_ps(_mm512_mul_ps(g, q.weight), q.value)), w);
        const __m512i room = _mm512_sub_epi32(_mm512_set1_epi32(-1), p.length);
        const __mmask16 saturated = _mm512_cmpgt_epu32_mask(q.length, room);
        return Lanes{v, w,
                     _mm512_mask_mov_epi32(_mm512_add_epi32(p.length, q.length), saturated, _mm512_set1_epi32(-1))};
    }
    TESSALINE_INTRINSICS_END
#endif

    // Per channel: a ring of pools, oldest at head_; the small fields are kept
    // apart from the rings so that all of them share a few cache lines.
    ChannelArray<OasisRing, N> pools_;
    ChannelArray<std::uint32_t, N> head_;  // slot of the oldest pool
    ChannelArray<std::uint32_t, N> count_;  // pools in use, 0..256
    ChannelArray<float, N> last_;          // calcium reported by the previous frame
    std::array<float, kPowers> powers_;   // powers_[k] = gamma^k
    std::uint64_t sample_count_ = 0;      // frames since construction or reset
    float gamma_;                         // decay per frame, 0 < gamma < 1
    std::uint32_t vanish_;                // gamma^k is zero from this length on
    float lambda_ = 0.0f;                 // sparsity penalty, > 0
    float margin_ = 0.0f;                 // (1 - gamma) * lambda, taken off every new pool
    // The AVX-512 path's pools out of the ring, for the channels below grouped() (see update_avx512).
    PoolColumns oldest_, prior_, newest_;
    ChannelArray<float, N> prior_power_, newest_power_;
    // Whether update runs AVX-512 instructions, asked once; with no pools yet both layouts agree.
    bool avx512_ = grouped() > 0 && ::tessaline::isa_allows(::tessaline::Isa::avx512);
};

}  // namespace tessaline
