// Streaming percentile of every channel by the P-square algorithm (Jain and
// Chlamtac): five markers per channel whose heights follow the minimum, the
// p/2, p and (1+p)/2 quantiles and the maximum, moved by piecewise-parabolic
// interpolation as samples arrive. Memory and time per sample are constant and
// no observation is kept beyond the first five.
//
// Layout. Marker positions 0 and 4 never move: position 0 is always 0 and
// position 4 is always count - 1, so only positions 1..3 are stored. Every
// channel receives its samples together, so the desired positions are the
// same for all channels and are kept once. Heights and positions are stored
// marker-major (one row per marker, a value per channel) so the per-sample
// bookkeeping runs across channels in vector registers; only the markers that
// actually move take the scalar interpolation path. Positions are held as doubles: they
// are whole numbers far below 2^53, where double arithmetic on them is exact,
// so every difference matches the integer one converted to double.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "tessaline/src/channels.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/simd.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if TESSALINE_X86_DISPATCH
#include <immintrin.h>
#endif

namespace tessaline {

// Channel counts with a fixed (inline-storage) instantiation; any other count
// uses the kDynamic one.
inline constexpr std::array<std::size_t, 6> kPercentileChannels{1, 4, 8, 16, 32, 64};

// The estimator is defined for 0 < p < 1 only; NaN is outside.
constexpr bool valid_percentile(double p) { return p > 0.0 && p < 1.0; }

template <std::size_t N>
class StreamingPercentile {
    static_assert(N >= 1, "StreamingPercentile needs at least one channel");

public:
    // Precondition: valid_percentile(p) (the caller checks it).
    explicit StreamingPercentile(double p) requires(N != kDynamic)
        : p_(p), increments_{0.0, p / 2.0, p, (1.0 + p) / 2.0, 1.0} {}
    // `storage` holds storage_size(channels) values and must outlive this
    // estimator; it is zeroed here.
    StreamingPercentile(std::span<double> storage, double p) requires(N == kDynamic)
        : p_(p), increments_{0.0, p / 2.0, p, (1.0 + p) / 2.0, 1.0} {
        const std::size_t n = storage.size() / kRows;
        std::size_t row = 0;
        const auto next_row = [&] { return ChannelArray<double, N>(storage.subspan(n * row++, n)); };
        for (auto& r : q_) r = next_row();
        for (auto& r : n_) r = next_row();
        for (auto& r : first_) r = next_row();
    }

    // Values of state an estimator of `channels` channels keeps.
    static constexpr std::size_t storage_size(std::size_t channels) { return kRows * channels; }

    constexpr std::size_t channels() const { return q_[0].size(); }
    double target() const { return p_; }
    std::uint64_t count() const { return count_; }
    bool initialized() const { return filled_ == 5; }

    // Absorbs one sample vector of channels() values.
    //
    // Non-finite samples never become marker heights: NaN falls in the top
    // cell (it compares false everywhere), +inf and -inf in the top and bottom
    // cells, and none of them replaces the minimum or the maximum. A marker
    // height that reached an infinity would turn into NaN (inf - inf) at its
    // next move and stay NaN for the rest of the stream. Among the first five
    // samples, non-finite values are likewise kept out of the heights (see
    // initialise).
    void update(const double* x) {
        FlushSubnormals guard;
        count_ = count_ + 1;
        if (filled_ < 5) {
            for (std::size_t c = 0; c < channels(); ++c) first_[filled_][c] = x[c];
            filled_ = filled_ + 1;
            if (filled_ == 5) initialise();
            return;
        }
#if TESSALINE_X86_DISPATCH
        if (avx_) {
            step_avx(x);
            return;
        }
#endif
        cells(x);
        top_ = top_ + 1.0;
        for (std::size_t i = 0; i < 5; ++i) desired_[i] = desired_[i] + increments_[i];
        // Markers 1, 2, 3 in order; each sees the moves of the one before.
        adjust<1, false>();
        adjust<2, false>();
        adjust<3, false>();
    }

private:
    // The cell bookkeeping of one channel, as the vector paths do it for several:
    // the extremes take only finite samples, the ranks count every sample.
    void count_sample(std::size_t c, double v) {
        const bool below1 = v < q_[1][c];
        const bool below2 = below1 || v < q_[2][c];
        const bool below3 = below2 || v < q_[3][c];
        const bool finite = std::isfinite(v);
        if (finite && v < q_[0][c]) q_[0][c] = v;
        if (finite && v > q_[4][c]) q_[4][c] = v;
        n_[0][c] = n_[0][c] + (below1 ? 1.0 : 0.0);
        n_[1][c] = n_[1][c] + (below2 ? 1.0 : 0.0);
        n_[2][c] = n_[2][c] + (below3 ? 1.0 : 0.0);
    }

    // Cell bookkeeping, branch-free across channels: a sample below marker
    // i's height moves that marker (and every one above it) up one rank.
    // The tests are the cell rule as written (v < q1, then v < q2, ...),
    // so ties go to the higher cell.
    void cells(const double* x) {
        const std::size_t n = channels();
        std::size_t c = 0;
#if defined(__SSE2__)
        {
            const __m128d one = _mm_set1_pd(1.0);
            const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
            const __m128d largest = _mm_set1_pd(std::numeric_limits<double>::max());
            for (; c + 2 <= n; c += 2) {
                const __m128d v = _mm_loadu_pd(x + c);
                const __m128d below1 = _mm_cmplt_pd(v, _mm_loadu_pd(&q_[1][c]));
                const __m128d below2 = _mm_or_pd(below1, _mm_cmplt_pd(v, _mm_loadu_pd(&q_[2][c])));
                const __m128d below3 = _mm_or_pd(below2, _mm_cmplt_pd(v, _mm_loadu_pd(&q_[3][c])));
                const __m128d finite = _mm_cmple_pd(_mm_and_pd(v, magnitude), largest);  // false for NaN
                const __m128d lo = _mm_loadu_pd(&q_[0][c]), hi = _mm_loadu_pd(&q_[4][c]);
                const __m128d new_lo = _mm_and_pd(finite, _mm_cmplt_pd(v, lo));
                const __m128d new_hi = _mm_and_pd(finite, _mm_cmpgt_pd(v, hi));
                _mm_storeu_pd(&q_[0][c], _mm_or_pd(_mm_and_pd(new_lo, v), _mm_andnot_pd(new_lo, lo)));
                _mm_storeu_pd(&q_[4][c], _mm_or_pd(_mm_and_pd(new_hi, v), _mm_andnot_pd(new_hi, hi)));
                _mm_storeu_pd(&n_[0][c], _mm_add_pd(_mm_loadu_pd(&n_[0][c]), _mm_and_pd(below1, one)));
                _mm_storeu_pd(&n_[1][c], _mm_add_pd(_mm_loadu_pd(&n_[1][c]), _mm_and_pd(below2, one)));
                _mm_storeu_pd(&n_[2][c], _mm_add_pd(_mm_loadu_pd(&n_[2][c]), _mm_and_pd(below3, one)));
            }
        }
#endif
        for (; c < n; ++c) count_sample(c, x[c]);
    }

#if TESSALINE_X86_DISPATCH
    // The rest of update() with 256-bit instructions, in one function so that
    // the marker moves run without switching instruction sets.
    // The desired positions move first here (the cells do not read them) so
    // that the cells pass also yields which channels move marker 1.
    [[gnu::target("avx"), gnu::noinline]] void step_avx(const double* x) {
        top_ = top_ + 1.0;
        for (std::size_t i = 0; i < 5; ++i) desired_[i] = desired_[i] + increments_[i];
        const std::uint64_t first = cells_avx(x);
        if (one_word()) {
            move_marked<1>(0, first);
        } else {
            adjust<1, true>();
        }
        adjust<2, true>();
        adjust<3, true>();
    }

    // cells() four channels at a time: the same comparisons, masks and sums.
    // Returns movers<1>(0, channels()) computed from the new positions still in
    // registers (when one_word(); 0 otherwise).
    [[gnu::target("avx"), gnu::always_inline]] inline std::uint64_t cells_avx(const double* x) {
        const std::size_t n = channels();
        const std::size_t whole = n - n % 4;  // channels in groups of four
        std::uint64_t first = 0;
        std::size_t c = 0;
        const __m256d minus_one = _mm256_set1_pd(-1.0), want = _mm256_set1_pd(desired_[1]);
        const __m256d one = _mm256_set1_pd(1.0);
        const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffff));
        const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
        for (; c < whole; c += 4) {
            const __m256d v = _mm256_loadu_pd(x + c);
            const __m256d below1 = _mm256_cmp_pd(v, _mm256_loadu_pd(&q_[1][c]), _CMP_LT_OQ);
            const __m256d below2 = _mm256_or_pd(below1, _mm256_cmp_pd(v, _mm256_loadu_pd(&q_[2][c]), _CMP_LT_OQ));
            const __m256d below3 = _mm256_or_pd(below2, _mm256_cmp_pd(v, _mm256_loadu_pd(&q_[3][c]), _CMP_LT_OQ));
            const __m256d finite = _mm256_cmp_pd(_mm256_and_pd(v, magnitude), largest, _CMP_LE_OQ);  // false for NaN
            const __m256d lo = _mm256_loadu_pd(&q_[0][c]), hi = _mm256_loadu_pd(&q_[4][c]);
            const __m256d new_lo = _mm256_and_pd(finite, _mm256_cmp_pd(v, lo, _CMP_LT_OQ));
            const __m256d new_hi = _mm256_and_pd(finite, _mm256_cmp_pd(v, hi, _CMP_GT_OQ));
            _mm256_storeu_pd(&q_[0][c], _mm256_or_pd(_mm256_and_pd(new_lo, v), _mm256_andnot_pd(new_lo, lo)));
            _mm256_storeu_pd(&q_[4][c], _mm256_or_pd(_mm256_and_pd(new_hi, v), _mm256_andnot_pd(new_hi, hi)));
            const __m256d n1 = _mm256_add_pd(_mm256_loadu_pd(&n_[0][c]), _mm256_and_pd(below1, one));
            const __m256d n2 = _mm256_add_pd(_mm256_loadu_pd(&n_[1][c]), _mm256_and_pd(below2, one));
            _mm256_storeu_pd(&n_[0][c], n1);
            _mm256_storeu_pd(&n_[1][c], n2);
            _mm256_storeu_pd(&n_[2][c], _mm256_add_pd(_mm256_loadu_pd(&n_[2][c]), _mm256_and_pd(below3, one)));
            if (one_word()) {
                // movers<1>: the lower neighbour of marker 1 is marker 0, at position 0
                const __m256d d = _mm256_sub_pd(want, n1);
                const __m256d rise = _mm256_and_pd(_mm256_cmp_pd(d, one, _CMP_GE_OQ),
                                                   _mm256_cmp_pd(_mm256_sub_pd(n2, n1), one, _CMP_GT_OQ));
                const __m256d fall =
                    _mm256_and_pd(_mm256_cmp_pd(d, minus_one, _CMP_LE_OQ),
                                  _mm256_cmp_pd(_mm256_sub_pd(_mm256_setzero_pd(), n1), minus_one, _CMP_LT_OQ));
                first |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_or_pd(rise, fall))) << c;
            }
        }
        if (whole < n) {
            for (; c < n; ++c) count_sample(c, x[c]);
            if (one_word()) {
                for (c = whole; c < n; ++c) first |= static_cast<std::uint64_t>(moves<1>(c)) << c;
            }
        }
        return first;
    }
#endif

public:
    // Whether update may run 256-bit instructions; false makes it take the
    // baseline path whatever the CPU (for tests comparing the two).
    void allow_avx(bool allow) { avx_ = allow && ::tessaline::isa_allows(::tessaline::Isa::avx); }

    // q[2], q[0] and q[4] of each channel; meaningful once initialized().
    void percentile(double* out) const { copy_row(2, out); }
    void min(double* out) const { copy_row(0, out); }
    void max(double* out) const { copy_row(4, out); }

    // Marker state of channel c, for inspection: heights q[0..4], positions n[0..4].
    double height(std::size_t i, std::size_t c) const { return q_[i][c]; }
    double position(std::size_t i, std::size_t c) const {
        return i == 0 ? 0.0 : i == 4 ? top_ : n_[i - 1][c];
    }
    double desired(std::size_t i) const { return desired_[i]; }

    void reset() {
        for (auto& row : q_) row.fill(0.0);
        for (auto& row : n_) row.fill(0.0);
        for (auto& row : first_) row.fill(0.0);
        desired_.fill(0.0);
        top_ = 0.0;
        count_ = 0;
        filled_ = 0;
    }

private:
    // Whether one 64-bit mask holds every channel: a constant at a fixed count.
    constexpr bool one_word() const { return channels() <= 64; }

    void copy_row(std::size_t i, double* out) const {
        for (std::size_t c = 0; c < channels(); ++c) out[c] = q_[i][c];
    }

    // Heights = the five first samples in ascending order. Non-finite ones are
    // ranked (NaN and +inf above every finite value, -inf below) and then take
    // the height of the nearest finite neighbour, so the markers start finite;
    // a channel with no finite first sample starts at zero.
    void initialise() {
        for (std::size_t c = 0; c < channels(); ++c) {
            std::array<double, 5> h;
            for (std::size_t i = 0; i < 5; ++i) h[i] = first_[i][c];
            std::sort(h.begin(), h.end(), [](double a, double b) { return rank(a) < rank(b); });
            double low = 0.0, high = 0.0;  // smallest and largest finite first sample
            bool any = false;
            for (const double v : h) {
                if (!std::isfinite(v)) continue;
                if (!any) low = v;
                high = v;
                any = true;
            }
            for (std::size_t i = 0; i < 5; ++i) {
                const double v = h[i];
                q_[i][c] = std::isfinite(v) ? v : v < 0.0 ? low : high;
            }
            n_[0][c] = 1.0;
            n_[1][c] = 2.0;
            n_[2][c] = 3.0;
        }
        top_ = 4.0;
        desired_ = {0.0, 2.0 * p_, 4.0 * p_, 2.0 + 2.0 * p_, 4.0};
    }

    // Sort key placing NaN above +inf.
    static double rank(double v) { return std::isnan(v) ? HUGE_VAL : v; }

    template <std::size_t I>
    double pos(std::size_t c) const {
        if constexpr (I == 0) return 0.0;
        else if constexpr (I == 4) return top_;
        else return n_[I - 1][c];
    }

    // Moves marker I of every channel whose marker is at least one rank away
    // from where it should be and has room to move. Which channels move is
    // decided for all of them first, as a bit mask, and only those take the
    // interpolation: whether a given marker moves on a given sample is close
    // to a coin toss, so a branch per channel would mostly be mispredicted.
    // Moving channels go two at a time through the vector unit, which divides
    // two doubles in the time of one.
    // Avx: called from step_avx, whose instruction set it takes when inlined there.
    template <std::size_t I, bool Avx>
    [[gnu::always_inline]] inline void adjust() {
        const std::size_t n = channels();
        for (std::size_t base = 0; base < n; base += 64) {
            const std::size_t count = n - base < 64 ? n - base : 64;
#if TESSALINE_X86_DISPATCH
            if constexpr (Avx) move_marked<I>(base, movers_avx<I>(base, count));
            else move_marked<I>(base, movers<I>(base, count));
#else
            move_marked<I>(base, movers<I>(base, count));
#endif
        }
    }

    // Moves marker I of channel base + j for every bit j set in `moving`.
    template <std::size_t I>
    [[gnu::always_inline]] inline void move_marked(std::size_t base, std::uint64_t moving) {
#if defined(__SSE2__)
        while (moving & (moving - 1)) {  // at least two left
            const std::size_t a = base + static_cast<std::size_t>(__builtin_ctzll(moving));
            moving &= moving - 1;
            const std::size_t b = base + static_cast<std::size_t>(__builtin_ctzll(moving));
            moving &= moving - 1;
            move_pair<I>(a, b);
        }
#endif
        while (moving != 0) {
            const std::size_t c = base + static_cast<std::size_t>(__builtin_ctzll(moving));
            moving &= moving - 1;
            move<I>(c, desired_[I] - n_[I - 1][c] >= 0.0 ? 1.0 : -1.0);
        }
    }

#if defined(__SSE2__)
    // move() for channels a (low lane) and b (high lane), the same operations
    // in the same order; a lane whose parabolic height falls outside its
    // neighbours takes the scalar linear step.
    template <std::size_t I>
    void move_pair(std::size_t a, std::size_t b) {
        const auto pair = [](double lo, double hi) { return _mm_set_pd(hi, lo); };
        const __m128d qm = pair(q_[I - 1][a], q_[I - 1][b]), q = pair(q_[I][a], q_[I][b]);
        const __m128d qp = pair(q_[I + 1][a], q_[I + 1][b]);
        const __m128d nm = pair(pos<I - 1>(a), pos<I - 1>(b)), n = pair(pos<I>(a), pos<I>(b));
        const __m128d np = pair(pos<I + 1>(a), pos<I + 1>(b));
        const __m128d up = _mm_cmpge_pd(_mm_sub_pd(_mm_set1_pd(desired_[I]), n), _mm_setzero_pd());
        const __m128d s = _mm_or_pd(_mm_and_pd(up, _mm_set1_pd(1.0)), _mm_andnot_pd(up, _mm_set1_pd(-1.0)));
        const __m128d r = _mm_div_pd(_mm_set1_pd(1.0), _mm_sub_pd(np, nm));
        const __m128d right = _mm_div_pd(_mm_mul_pd(_mm_add_pd(_mm_sub_pd(n, nm), s), _mm_sub_pd(qp, q)),
                                         _mm_sub_pd(np, n));
        const __m128d left = _mm_div_pd(_mm_mul_pd(_mm_sub_pd(_mm_sub_pd(np, n), s), _mm_sub_pd(q, qm)),
                                        _mm_sub_pd(n, nm));
        const __m128d candidate = _mm_add_pd(q, _mm_mul_pd(_mm_mul_pd(s, _mm_add_pd(right, left)), r));
        const int inside = _mm_movemask_pd(_mm_and_pd(_mm_cmplt_pd(qm, candidate), _mm_cmplt_pd(candidate, qp)));
        alignas(16) double c[2], step[2];
        _mm_store_pd(c, candidate);
        _mm_store_pd(step, s);
        const std::size_t lanes[2] = {a, b};
        for (int k = 0; k < 2; ++k) {
            if (inside & (1 << k)) [[likely]] {
                q_[I][lanes[k]] = c[k];
                n_[I - 1][lanes[k]] = pos<I>(lanes[k]) + step[k];
            } else {
                move_linear<I>(lanes[k], step[k]);
            }
        }
    }
#endif

    // Whether channel c must move marker I: at least one rank from where it
    // should be, with room to move.
    template <std::size_t I>
    bool moves(std::size_t c) const {
        const double n = n_[I - 1][c];
        const double d = desired_[I] - n;
        return (d >= 1.0 && pos<I + 1>(c) - n > 1.0) || (d <= -1.0 && pos<I - 1>(c) - n < -1.0);
    }

    // Bit j set when channel base + j (j < count) must move marker I.
    template <std::size_t I>
    std::uint64_t movers(std::size_t base, std::size_t count) const {
        std::uint64_t mask = 0;
        std::size_t j = 0;
#if defined(__SSE2__)
        const double want = desired_[I];
        const __m128d one = _mm_set1_pd(1.0), minus_one = _mm_set1_pd(-1.0), target = _mm_set1_pd(want);
        for (; j + 2 <= count; j += 2) {
            const std::size_t c = base + j;
            const __m128d n = _mm_loadu_pd(&n_[I - 1][c]);
            __m128d next, prev;
            if constexpr (I == 3) next = _mm_set1_pd(top_);
            else next = _mm_loadu_pd(&n_[I][c]);
            if constexpr (I == 1) prev = _mm_setzero_pd();
            else prev = _mm_loadu_pd(&n_[I - 2][c]);
            const __m128d d = _mm_sub_pd(target, n);
            const __m128d rise = _mm_and_pd(_mm_cmpge_pd(d, one), _mm_cmpgt_pd(_mm_sub_pd(next, n), one));
            const __m128d fall = _mm_and_pd(_mm_cmple_pd(d, minus_one), _mm_cmplt_pd(_mm_sub_pd(prev, n), minus_one));
            mask |= static_cast<std::uint64_t>(_mm_movemask_pd(_mm_or_pd(rise, fall))) << j;
        }
#endif
        for (; j < count; ++j) mask |= static_cast<std::uint64_t>(moves<I>(base + j)) << j;
        return mask;
    }

#if TESSALINE_X86_DISPATCH
    // movers() four channels at a time.
    template <std::size_t I>
    [[gnu::target("avx")]] std::uint64_t movers_avx(std::size_t base, std::size_t count) const {
        const double want = desired_[I];
        std::uint64_t mask = 0;
        std::size_t j = 0;
        const __m256d one = _mm256_set1_pd(1.0), minus_one = _mm256_set1_pd(-1.0), target = _mm256_set1_pd(want);
        for (; j + 4 <= count; j += 4) {
            const std::size_t c = base + j;
            const __m256d n = _mm256_loadu_pd(&n_[I - 1][c]);
            __m256d next, prev;
            if constexpr (I == 3) next = _mm256_set1_pd(top_);
            else next = _mm256_loadu_pd(&n_[I][c]);
            if constexpr (I == 1) prev = _mm256_setzero_pd();
            else prev = _mm256_loadu_pd(&n_[I - 2][c]);
            const __m256d d = _mm256_sub_pd(target, n);
            const __m256d rise = _mm256_and_pd(_mm256_cmp_pd(d, one, _CMP_GE_OQ),
                                               _mm256_cmp_pd(_mm256_sub_pd(next, n), one, _CMP_GT_OQ));
            const __m256d fall = _mm256_and_pd(_mm256_cmp_pd(d, minus_one, _CMP_LE_OQ),
                                               _mm256_cmp_pd(_mm256_sub_pd(prev, n), minus_one, _CMP_LT_OQ));
            mask |= static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_or_pd(rise, fall))) << j;
        }
        for (; j < count; ++j) mask |= static_cast<std::uint64_t>(moves<I>(base + j)) << j;
        return mask;
    }
#endif

    template <std::size_t I>
    void move(std::size_t c, double s) {
        const double qm = q_[I - 1][c], q = q_[I][c], qp = q_[I + 1][c];
        const double nm = pos<I - 1>(c), n = pos<I>(c), np = pos<I + 1>(c);
        const double r = 1.0 / (np - nm);
        const double candidate =
            q + s * (((n - nm + s) * (qp - q)) / (np - n) + ((np - n - s) * (q - qm)) / (n - nm)) * r;
        if (qm < candidate && candidate < qp) {
            q_[I][c] = candidate;
            n_[I - 1][c] = n + s;
        } else {
            move_linear<I>(c, s);
        }
    }

    // The linear step, for a parabolic height outside the neighbours.
    template <std::size_t I>
    void move_linear(std::size_t c, double s) {
        const double qm = q_[I - 1][c], q = q_[I][c], qp = q_[I + 1][c];
        const double nm = pos<I - 1>(c), n = pos<I>(c), np = pos<I + 1>(c);
        if (s > 0.0) {
            q_[I][c] = q + ((qp - q) * s) / (np - n);
        } else {
            q_[I][c] = q + ((qm - q) * s) / (nm - n);
        }
        n_[I - 1][c] = n + s;
    }

    double p_;                                  // target percentile, 0 < p < 1
    std::array<double, 5> increments_;          // desired-position growth per sample
    static constexpr std::size_t kRows = 5 + 3 + 5;  // rows of q_, n_ and first_

    std::array<ChannelArray<double, N>, 5> q_{};      // marker heights, marker-major
    std::array<ChannelArray<double, N>, 3> n_{};      // positions of markers 1..3, marker-major
    std::array<ChannelArray<double, N>, 5> first_{};  // first five samples, sample-major
    std::array<double, 5> desired_{};           // desired positions, the same for every channel
    double top_ = 0.0;                          // position of marker 4: count - 1 once initialised
    std::uint64_t count_ = 0;                   // sample vectors absorbed
    std::uint32_t filled_ = 0;                  // first samples stored, 0..5
    bool avx_ = ::tessaline::isa_allows(::tessaline::Isa::avx);              // whether update may run 256-bit instructions, asked once
};

}  // namespace tessaline
