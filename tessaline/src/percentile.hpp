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
// actually move take the interpolation, two channels at a time. Positions are held as doubles: they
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
        dispatch([&]<Isa I>() __attribute__((always_inline)) { step<detail::kDoubleLanes<I>>(x); });
    }

private:
    // The rest of update() over vectors of V channels, in one function so that
    // the marker moves run in the instruction set of the cells pass. The
    // desired positions move first (the cells do not read them) so that the
    // cells pass also yields which channels move marker 1.
    template <std::size_t V>
    [[gnu::always_inline]] inline void step(const double* x) {
        top_ = top_ + 1.0;
        for (std::size_t i = 0; i < 5; ++i) desired_[i] = desired_[i] + increments_[i];
        std::uint64_t first = 0;
        detail::for_blocks<V>(0, channels(), [&]<std::size_t W>(std::size_t c) __attribute__((always_inline)) {
            const unsigned moving = cells<W>(x, c);
            if (one_word()) first |= static_cast<std::uint64_t>(moving) << c;
        });
        // Markers 1, 2, 3 in order; each sees the moves of the one before.
        if (one_word()) {
            move_marked<1>(0, first);
        } else {
            adjust<1, V>();
        }
        adjust<2, V>();
        adjust<3, V>();
    }

    // Cell bookkeeping of channels c .. c + W, branch-free: a sample below
    // marker i's height moves that marker (and every one above it) up one
    // rank. The tests are the cell rule as written (v < q1, then v < q2, ...),
    // so ties go to the higher cell. The extremes take only finite samples
    // (`v - v == 0` is false for NaN and the infinities); the ranks count
    // every sample. Returns movers<1> of these channels when one_word() (from
    // the new positions still in registers), else 0.
    template <std::size_t W>
    [[gnu::always_inline]] inline unsigned cells(const double* x, std::size_t c) {
        using namespace detail;
        using Vec = Doubles<W>;
        const Vec v = load_doubles<W>(x + c);
        const auto below1 = v < load_doubles<W>(&q_[1][c]);
        const auto below2 = below1 | (v < load_doubles<W>(&q_[2][c]));
        const auto below3 = below2 | (v < load_doubles<W>(&q_[3][c]));
        const auto finite = v - v == 0.0;
        const Vec lo = load_doubles<W>(&q_[0][c]), hi = load_doubles<W>(&q_[4][c]);
        store_doubles<W>(&q_[0][c], select<W>(finite & (v < lo), v, lo));
        store_doubles<W>(&q_[4][c], select<W>(finite & (v > hi), v, hi));
        const Vec one = Vec{} + 1.0, zero = Vec{};
        const Vec n1 = load_doubles<W>(&n_[0][c]) + select<W>(below1, one, zero);
        const Vec n2 = load_doubles<W>(&n_[1][c]) + select<W>(below2, one, zero);
        store_doubles<W>(&n_[0][c], n1);
        store_doubles<W>(&n_[1][c], n2);
        store_doubles<W>(&n_[2][c], load_doubles<W>(&n_[2][c]) + select<W>(below3, one, zero));
        if (!one_word()) return 0;
        return moving<W>(desired_[1], n1, n2, zero);
    }

    // Lanes whose marker at position n must move, its neighbours at `next`
    // and `prev`: at least one rank from where it should be (`want`), with
    // room to move.
    template <std::size_t W>
    [[gnu::always_inline]] static inline unsigned moving(double want, const detail::Doubles<W>& n,
                                                         const detail::Doubles<W>& next,
                                                         const detail::Doubles<W>& prev) {
        const detail::Doubles<W> d = want - n;
        return detail::lane_bits<W>(((d >= 1.0) & (next - n > 1.0)) | ((d <= -1.0) & (prev - n < -1.0)));
    }

public:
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
    template <std::size_t I, std::size_t V>
    [[gnu::always_inline]] inline void adjust() {
        const std::size_t n = channels();
        for (std::size_t base = 0; base < n; base += 64) {
            const std::size_t end = n - base < 64 ? n : base + 64;
            std::uint64_t mask = 0;
            detail::for_blocks<V>(base, end, [&]<std::size_t W>(std::size_t c) __attribute__((always_inline)) {
                mask |= static_cast<std::uint64_t>(movers<I, W>(c)) << (c - base);
            });
            move_marked<I>(base, mask);
        }
    }

    // Lane j set when channel c + j must move marker I.
    template <std::size_t I, std::size_t W>
    [[gnu::always_inline]] inline unsigned movers(std::size_t c) const {
        using namespace detail;
        const Doubles<W> n = load_doubles<W>(&n_[I - 1][c]);
        Doubles<W> next, prev;
        if constexpr (I == 3) next = Doubles<W>{} + top_;
        else next = load_doubles<W>(&n_[I][c]);
        if constexpr (I == 1) prev = Doubles<W>{};
        else prev = load_doubles<W>(&n_[I - 2][c]);
        return moving<W>(desired_[I], n, next, prev);
    }

    // Moves marker I of channel base + j for every bit j set in `moving`, two
    // channels at a time through the vector unit, which divides two doubles
    // in the time of one.
    template <std::size_t I>
    [[gnu::always_inline]] inline void move_marked(std::size_t base, std::uint64_t moving) {
        while (moving & (moving - 1)) {  // at least two left
            const std::size_t a = base + static_cast<std::size_t>(__builtin_ctzll(moving));
            moving &= moving - 1;
            const std::size_t b = base + static_cast<std::size_t>(__builtin_ctzll(moving));
            moving &= moving - 1;
            move<I, 2>({a, b});
        }
        if (moving != 0) move<I, 1>({base + static_cast<std::size_t>(__builtin_ctzll(moving))});
    }

    // Marker I of channels c[0 .. W) by one rank towards its desired
    // position, one channel per lane: the parabolic height where it falls
    // strictly between the neighbours, else the linear step.
    template <std::size_t I, std::size_t W>
    [[gnu::always_inline]] inline void move(const std::array<std::size_t, W>& c) {
        using namespace detail;
        using Vec = Doubles<W>;
        const auto height = [&](std::size_t i) { return make_doubles<W>([&](std::size_t j) { return q_[i][c[j]]; }); };
        const auto place = [&](std::size_t i) {
            return make_doubles<W>([&](std::size_t j) { return position(i, c[j]); });
        };
        const Vec qm = height(I - 1), q = height(I), qp = height(I + 1);
        const Vec nm = place(I - 1), n = place(I), np = place(I + 1);
        const Vec s = select<W>(desired_[I] - n >= 0.0, Vec{} + 1.0, Vec{} - 1.0);
        const Vec r = 1.0 / (np - nm);
        const Vec candidate = q + s * (((n - nm + s) * (qp - q)) / (np - n) + ((np - n - s) * (q - qm)) / (n - nm)) * r;
        const unsigned inside = lane_bits<W>((qm < candidate) & (candidate < qp));
        for (std::size_t j = 0; j < W; ++j) {
            if (inside & (1u << j)) [[likely]] {
                q_[I][c[j]] = lane<W>(candidate, j);
                n_[I - 1][c[j]] = lane<W>(n, j) + lane<W>(s, j);
            } else {
                move_linear<I>(c[j], lane<W>(s, j));
            }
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
};

}  // namespace tessaline
