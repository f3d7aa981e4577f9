// Clock synchronisation between a recording host and a device: offset
// measurements from request/response exchanges, a ring of recent measurements,
// a least-squares drift line, and the sample-index / time map of a stream with a
// constant rate. Everything is in seconds (or samples, or Hz), double precision.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace tessaline::sync {

// One exchange: the remote clock's offset from the local one, when it was taken
// (local clock), and the round trip that bounds its error.
struct ClockOffset {
    double offset = 0.0;      // remote minus local, seconds
    double local_time = 0.0;  // local time of the measurement, seconds
    double rtt = 0.0;         // round-trip time, seconds

    // From an NTP-style exchange: client send t1, server receive t2, server send
    // t3, client receive t4.
    static constexpr ClockOffset from_ntp(double t1, double t2, double t3, double t4) {
        return ClockOffset{((t2 - t1) + (t3 - t4)) * 0.5, t4, (t4 - t1) - (t3 - t2)};
    }

    // 1 / rtt; a zero, negative or NaN round trip is treated as perfect (+inf).
    double quality() const { return rtt > 0.0 ? 1.0 / rtt : std::numeric_limits<double>::infinity(); }
};

inline constexpr std::array<std::size_t, 5> kOffsetBufferCapacities{8, 16, 32, 64, 128};

// The most recent N measurements, oldest overwritten first.
template <std::size_t N>
class OffsetBuffer {
    static_assert(N >= 1);

public:
    void add(const ClockOffset& m) {
        slots_[head_] = m;
        head_ = (head_ + 1) % N;
        if (count_ < N) ++count_;
    }

    // Lowest round trip; ties keep the lower slot. A NaN round trip loses to any
    // number, so it is chosen only when every stored round trip is NaN.
    std::optional<ClockOffset> best() const {
        if (count_ == 0) return std::nullopt;
        std::size_t best = 0;
        for (std::size_t i = 1; i < count_; ++i) {
            const double b = slots_[best].rtt;
            const double c = slots_[i].rtt;
            if (b > c || (std::isnan(b) && !std::isnan(c))) best = i;
        }
        return slots_[best];
    }

    std::optional<ClockOffset> latest() const {
        if (count_ == 0) return std::nullopt;
        return slots_[head_ == 0 ? N - 1 : head_ - 1];
    }

    // The stored measurement whose offset is the median (the upper middle one for
    // an even count), the first in slot order when several share it; none when NaN
    // offsets leave no stored value equal to the selected one.
    std::optional<ClockOffset> median() const {
        if (count_ == 0) return std::nullopt;
        std::array<double, N> v;
        for (std::size_t i = 0; i < count_; ++i) v[i] = slots_[i].offset;
        // Exchange sort: the selected value is defined by this exact order of
        // comparisons, which matters only once NaNs make the order partial.
        for (std::size_t j = 0; j + 1 < count_; ++j) {
            for (std::size_t k = j + 1; k < count_; ++k) {
                if (v[k] < v[j]) {
                    const double t = v[j];
                    v[j] = v[k];
                    v[k] = t;
                }
            }
        }
        const double m = v[count_ / 2];
        for (std::size_t i = 0; i < count_; ++i) {
            if (slots_[i].offset == m) return slots_[i];
        }
        return std::nullopt;
    }

    std::size_t count() const { return count_; }
    static constexpr std::size_t capacity() { return N; }
    void reset() {
        head_ = 0;
        count_ = 0;
    }

private:
    std::array<ClockOffset, N> slots_{};  // the ring, filled in insertion order
    std::size_t head_ = 0;                // slot of the next measurement
    std::size_t count_ = 0;               // stored measurements, at most N
};

// Least-squares line offset(t) = slope · t + intercept through every measurement.
// Sums are kept relative to the first measurement, so timestamps far from zero
// (epoch seconds) do not drown the spread between measurements. The line is
// refitted on every measurement, so correcting a timestamp is one multiply and
// two additions.
class LinearDrift {
public:
    void add(double time, double offset) {
        if (count_ == 0) {
            t0_ = time;
            o0_ = offset;
            count_ = 1;
            intercept_ = offset;
            return;
        }
        const double dt = time - t0_;
        const double d_o = offset - o0_;
        sum_dt_ += dt;
        sum_do_ += d_o;
        sum_dt2_ += dt * dt;
        sum_dtdo_ += dt * d_o;
        ++count_;
        fit();
    }

    // 0 with fewer than two measurements, or when the times hardly spread
    // (variance below 1e-12 s²).
    double slope() const { return slope_; }
    // 0 with no measurement, the offset itself with one.
    double intercept() const { return intercept_; }

    // The local time plus the offset the line predicts for it.
    double correct(double t) const { return (slope_ * t) + (intercept_ + t); }

    std::uint64_t count() const { return count_; }
    void reset() { *this = LinearDrift{}; }

private:
    // Means of dt and do over all measurements (the first contributes zeros); the
    // co-moments are formed from the sums before dividing, which keeps small
    // integer data exact.
    void fit() {
        const double n = static_cast<double>(count_);
        const double mt = sum_dt_ / n;
        const double mo = sum_do_ / n;
        const double sxx = sum_dt2_ - sum_dt_ * mt;
        slope_ = sxx / n < 1e-12 ? 0.0 : (sum_dtdo_ - sum_dt_ * mo) / sxx;
        intercept_ = ((o0_ + mo) - mt * slope_) - slope_ * t0_;
    }

    std::uint64_t count_ = 0;
    double t0_ = 0.0;         // time of the first measurement
    double o0_ = 0.0;         // offset of the first measurement
    double sum_dt_ = 0.0;     // Σ (t - t0)
    double sum_do_ = 0.0;     // Σ (o - o0)
    double sum_dt2_ = 0.0;    // Σ (t - t0)²
    double sum_dtdo_ = 0.0;   // Σ (t - t0)(o - o0)
    double slope_ = 0.0;      // of the current fit
    double intercept_ = 0.0;  // of the current fit
};

// Sample index <-> time for a stream with a constant rate that started at
// start_time.
class SampleClock {
public:
    // NaN and non-positive rates are refused: owners check with this first.
    static constexpr bool valid_rate(double rate) { return rate > 0.0; }

    // Requires valid_rate(sample_rate).
    SampleClock(double start_time, double sample_rate)
        : start_(start_time), rate_(sample_rate), period_(1.0 / sample_rate) {}

    double start_time() const { return start_; }
    double sample_rate() const { return rate_; }
    double period() const { return period_; }

    double sample_to_time(std::uint64_t i) const { return (static_cast<double>(i) * period_) + start_; }

    double time_to_sample_frac(double t) const { return (t - start_) * rate_; }

    // The latest sample at or before t: the largest i with sample_to_time(i) <= t,
    // 0 before the start (or for NaN), 2^64 - 1 beyond the range. (t - start) · rate
    // truncated is off by one when rounding lands it just below or just above a
    // whole number; checking the neighbours against sample_to_time makes the two
    // conversions exact inverses: time_to_sample(sample_to_time(i)) == i.
    std::uint64_t time_to_sample(double t) const {
        constexpr double kTwo64 = 18446744073709551616.0;
        constexpr std::uint64_t kMax = ~std::uint64_t{0};
        const double v = (t - start_) * rate_;
        if (!(v > 0.0)) return 0;
        if (v >= kTwo64) return kMax;
        auto i = static_cast<std::uint64_t>(v);
        if (i < kMax && sample_to_time(i + 1) <= t) return i + 1;
        if (i > 0 && sample_to_time(i) > t) return i - 1;
        return i;
    }

private:
    double start_;   // time of sample 0, seconds
    double rate_;    // samples per second, > 0
    double period_;  // 1 / rate, seconds
};

}  // namespace tessaline::sync
