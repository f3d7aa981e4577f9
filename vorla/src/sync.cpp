// Clock synchronisation: ClockOffset (one request/response measurement),
// OffsetBuffer (the recent ones, and the best, latest or median of them),
// LinearDrift (a least-squares line through offsets over time) and SampleClock
// (sample index <-> timestamp). All in double precision, seconds.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/instance.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/sync.hpp"

namespace vorla {

namespace {

namespace sync = tessaline::sync;

// ---------------------------------------------------------------- ClockOffset

struct OffsetState {
    // Three plain doubles held by value. None of the functions bound to ClockOffset modifies them,
    // which is what makes a measurement immutable from Python.
    sync::ClockOffset m;
};

// Takes the values as they are: a zero, negative or NaN round trip is accepted and shows up only
// as an infinite quality. All three arguments are doubles, so a swapped pair would compile without
// complaint.
OffsetState make_offset(double offset, double local_time, double rtt) {
    return OffsetState{sync::ClockOffset{offset, local_time, rtt}};
}

OffsetState offset_from_ntp(double t1, double t2, double t3, double t4) {
    return OffsetState{sync::ClockOffset::from_ntp(t1, t2, t3, t4)};
}

double offset_offset(const OffsetState& s) { return s.m.offset; }
double offset_local_time(const OffsetState& s) { return s.m.local_time; }
double offset_rtt(const OffsetState& s) { return s.m.rtt; }
// Computed from rtt on each call rather than stored, so the two cannot disagree. A round trip of
// 0.002 s gives 500.
double offset_quality(const OffsetState& s) { return s.m.quality(); }

// Leaves out local_time, so two measurements that print alike may still have been taken at
// different times.
std::string offset_repr(const OffsetState& s) {
    return kit::format("ClockOffset(offset={}, rtt={}, quality={})", kit::fixed(s.m.offset, 6),
                       kit::fixed(s.m.rtt, 6), kit::fixed(s.m.quality(), 2));
}

// A new ClockOffset holding a copy of `m`, or None.
kit::Object offset_object(const std::optional<sync::ClockOffset>& m) {
    // An empty optional is how the buffer's queries say they found nothing. It becomes None, so
    // Python callers test for None rather than catch an exception.
    if (!m) return kit::Object::borrow(Py_None);
    // The new object owns its copy. When the ring later overwrites the slot the measurement came
    // from, the object already handed out keeps its values.
    return kit::new_instance<OffsetState>([&] { return OffsetState{*m}; });
}

// The order offset, local_time, rtt is that of make_offset and of the ClockOffset initialiser
// inside it; the three have to change together.
constexpr kit::Params<3> kOffsetNew{"ClockOffset.__new__()", {"offset", "local_time", "rtt"}};
constexpr kit::Params<4> kFromNtp{"ClockOffset.from_ntp()", {"t1", "t2", "t3", "t4"}};

// METH_STATIC makes from_ntp callable on the class without an instance. That is why its signature
// line has no $self, why offset_from_ntp takes no state and why the entry uses kit::factory
// instead of kit::method.
PyMethodDef kOffsetMethods[] = {
    kit::fastcall_def("from_ntp", kit::factory<kFromNtp, offset_from_ntp>,
                      "from_ntp(t1, t2, t3, t4)\n--\n\n"
                      "Measurement from the four timestamps of an NTP-style exchange.\n\n"
                      "offset = ((t2 - t1) + (t3 - t4)) / 2, rtt = (t4 - t1) - (t3 - t2), and\n"
                      "local_time = t4.\n\n"
                      "Args:\n"
                      "    t1: Client send time (local clock), seconds.\n"
                      "    t2: Server receive time (remote clock), seconds.\n"
                      "    t3: Server send time (remote clock), seconds.\n"
                      "    t4: Client receive time (local clock), seconds.\n\n"
                      "Returns:\n"
                      "    A new ClockOffset.\n\n"
                      "Example:\n"
                      "    >>> m = vorla.ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0)\n"
                      "    >>> m.offset, m.rtt\n"
                      "    (0.5, 3.0)\n",
                      METH_STATIC),
    {nullptr, nullptr, 0, nullptr},
};

// Getters only, in keeping with immutable measurements: to change a value, Python code builds a
// new ClockOffset.
PyGetSetDef kOffsetProperties[] = {
    kit::property_def("offset", kit::getter<offset_offset>, "Estimated clock offset in seconds."),
    kit::property_def("local_time", kit::getter<offset_local_time>, "Local time of measurement in seconds."),
    kit::property_def("rtt", kit::getter<offset_rtt>, "Round-trip time in seconds."),
    kit::property_def("quality", kit::getter<offset_quality>, "Quality metric (inverse of RTT). Higher is better."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The sign convention matters to all users of an offset: remote minus local, so adding the offset
// to a local time gives the remote time. LinearDrift relies on the same convention in correct().
constexpr const char* kOffsetDoc =
    "ClockOffset(offset, local_time, rtt)\n--\n\n"
    "One clock-offset measurement from a synchronisation exchange.\n\n"
    "Holds the estimated offset of the remote (device) clock relative to the local\n"
    "clock, the local time at which it was measured and the round-trip time of the\n"
    "exchange, which bounds its error. Measurements are immutable; quality is\n"
    "1 / rtt, or +inf when the round trip is zero, negative or NaN.\n\n"
    "Args:\n"
    "    offset: Remote minus local clock, seconds.\n"
    "    local_time: Local time of the measurement, seconds.\n"
    "    rtt: Round-trip time, seconds.\n\n"
    "Example:\n"
    "    >>> m = vorla.ClockOffset(0.0015, 100.0, 0.002)\n"
    "    >>> m\n"
    "    ClockOffset(offset=0.001500, rtt=0.002000, quality=500.00)\n";

// ---------------------------------------------------------------- OffsetBuffer

using BufferVariant = kit::CountVariant<sync::OffsetBuffer, sync::kOffsetBufferCapacities>;

// The capacity is part of the ring's type, so the variant's current alternative is the only record
// of it. Unlike CovVariant in the statistics code, this variant is given no general fallback type.
struct BufferState {
    BufferVariant buffer;
};

BufferState make_buffer(std::optional<std::size_t> capacity) {
    // Only a missing argument turns into 32. An explicit 0 stays 0 and is refused below.
    const std::size_t c = capacity.value_or(32);
    // This test has to come before make_fixed, since a capacity outside the list has no
    // alternative to build.
    if (!kit::is_fixed<sync::kOffsetBufferCapacities>(c)) {
        // The values in the message are written out by hand, so they need the same edit whenever
        // kOffsetBufferCapacities changes.
        kit::raise_value_error("capacity must be 8, 16, 32, 64, or 128");
    }
    // Turns the run-time number into the matching compile-time size. From here on, the other
    // functions reach the ring through std::visit and need not know its capacity.
    return BufferState{kit::make_fixed<BufferVariant, sync::kOffsetBufferCapacities>(c)};
}

void buffer_add(BufferState& s, const kit::Shared<OffsetState>& offset) {
    // Takes a copy of the measurement first, so the ring keeps values and no link to the Python
    // object, which may be dropped right after the call.
    const sync::ClockOffset m = offset->m;
    std::visit([&](auto& b) { b.add(m); }, s.buffer);
}

// The lowest round trip wins because the offset's error is bounded by it. After a wrap the earlier
// slot can hold the newer value: with capacity 8 the ninth measurement lands in the first slot and
// wins a tie against the older ones.
kit::Object buffer_best(const BufferState& s) {
    // std::visit requires the lambda to return the same type for every capacity. The optional it
    // yields holds a measurement by value, so it can go straight to offset_object once the visit
    // is over.
    return offset_object(std::visit([](const auto& b) { return b.best(); }, s.buffer));
}
// Goes by order of insertion and not by local_time, so a measurement added late with an older
// timestamp still counts as the latest.
kit::Object buffer_latest(const BufferState& s) {
    return offset_object(std::visit([](const auto& b) { return b.latest(); }, s.buffer));
}
// Returns a measurement that was really stored, with its own time and round trip, never an average
// of two. For the offsets 4, 1, 3, 2 the sorted middle pair is 2 and 3, and the result is the
// measurement with offset 3.
kit::Object buffer_median(const BufferState& s) {
    return offset_object(std::visit([](const auto& b) { return b.median(); }, s.buffer));
}

// Clears the ring inside the current alternative instead of assigning a new variant, which is how
// the capacity survives.
void buffer_reset(BufferState& s) {
    std::visit([](auto& b) { b.reset(); }, s.buffer);
}

std::uint64_t buffer_count(const BufferState& s) {
    // Spelling out no return type works here for the same reason as in the queries above: count()
    // has one type whatever the capacity.
    return std::visit([](const auto& b) { return b.count(); }, s.buffer);
}

// Goes through buffer_count, so the text and the count property agree. The capacity is not shown.
std::string buffer_repr(const BufferState& s) { return kit::format("OffsetBuffer(count={})", buffer_count(s)); }

// The trailing 0, which the other Params here do not have, belongs with the std::optional
// parameter of make_buffer: capacity may be left out, and the default of 32 is then filled in
// there. The signature line in kBufferDoc repeats that 32 and must follow it.
constexpr kit::Params<1> kBufferNew{"OffsetBuffer.__new__()", {"capacity"}, 0};
constexpr kit::Params<1> kBufferAdd{"OffsetBuffer.add()", {"offset"}};

// The three queries and reset take no arguments, so they are bound through noargs_def and need no
// Params constant. Each query returns a new object per call, so two calls give equal values but
// not the same object.
PyMethodDef kBufferMethods[] = {
    kit::fastcall_def("add", kit::method<kBufferAdd, buffer_add>,
                      "add($self, offset)\n--\n\n"
                      "Store a copy of a measurement, overwriting the oldest when full.\n\n"
                      "Args:\n"
                      "    offset: A ClockOffset.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Example:\n"
                      "    >>> buf = vorla.OffsetBuffer(16)\n"
                      "    >>> buf.add(vorla.ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0))  # t1, t2, t3, t4\n"),
    kit::noargs_def("best_offset", kit::method_noargs<buffer_best>,
                    "best_offset($self)\n--\n\n"
                    "The stored measurement with the lowest round-trip time.\n\n"
                    "Ties go to the earlier slot (the older measurement until the ring wraps).\n"
                    "A NaN round trip is chosen only when every stored round trip is NaN.\n\n"
                    "Returns:\n"
                    "    A new ClockOffset, or None when the buffer is empty.\n"),
    kit::noargs_def("latest_offset", kit::method_noargs<buffer_latest>,
                    "latest_offset($self)\n--\n\n"
                    "The most recently added measurement.\n\n"
                    "Returns:\n"
                    "    A new ClockOffset, or None when the buffer is empty.\n"),
    kit::noargs_def("median_offset", kit::method_noargs<buffer_median>,
                    "median_offset($self)\n--\n\n"
                    "The measurement with the median offset.\n\n"
                    "With an even count the upper of the two middle offsets is used; among\n"
                    "equal offsets the earliest slot wins.\n\n"
                    "Returns:\n"
                    "    A new ClockOffset, or None when the buffer is empty (or when NaN\n"
                    "    offsets leave no measurement equal to the selected value).\n"),
    kit::noargs_def("reset", kit::method_noargs<buffer_reset>,
                    "reset($self)\n--\n\n"
                    "Forget every measurement; the capacity stays.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBufferProperties[] = {
    kit::property_def("count", kit::getter<buffer_count>, "Number of measurements stored."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the example the first exchange has a round trip of 4 - 1 = 3 s and the second one of 0.2 -
// 0.1 = 0.1 s, so the second is the best. The rounding is needed because times such as 10.2 have
// no exact binary form.
constexpr const char* kBufferDoc =
    "OffsetBuffer(capacity=32)\n--\n\n"
    "Circular buffer of recent clock-offset measurements.\n\n"
    "Keeps the last `capacity` measurements and gives the best one (lowest RTT, so\n"
    "the tightest error bound), the latest one or the one with the median offset.\n\n"
    "Args:\n"
    "    capacity: Number of measurements kept: 8, 16, 32, 64 or 128.\n\n"
    "Raises:\n"
    "    ValueError: If capacity is not one of the supported values.\n\n"
    "Example:\n"
    "    >>> buf = vorla.OffsetBuffer(16)\n"
    "    >>> buf.add(vorla.ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0))  # t1, t2, t3, t4\n"
    "    >>> buf.add(vorla.ClockOffset.from_ntp(10.0, 10.6, 10.7, 10.2))\n"
    "    >>> best = buf.best_offset()  # the measurement with the shortest round trip\n"
    "    >>> round(best.rtt, 6)\n"
    "    0.1\n";

// ---------------------------------------------------------------- LinearDrift

struct DriftState {
    // Holds running sums rather than the measurements, so its size does not grow with the stream
    // and a single measurement cannot be taken out again; only a reset removes them.
    sync::LinearDrift drift;
};

DriftState make_drift() { return DriftState{}; }

// Time comes first here, while the ClockOffset constructor takes the offset first. Both are
// doubles, so the compiler does not catch a mix-up.
void drift_add(DriftState& s, double time, double offset) { s.drift.add(time, offset); }

// Uses the measurement's time and offset and drops its round trip: a slow exchange weighs as much
// in the fit as a fast one. Callers who want only good measurements can pick them first, for
// example with best_offset().
void drift_add_offset(DriftState& s, const kit::Shared<OffsetState>& offset) {
    s.drift.add(offset->m.local_time, offset->m.offset);
}

// Reads the fit without changing it. With the points (0, 0.001) and (10, 0.002) the slope is
// 0.0001 and the intercept 0.001, so 12.5 becomes 12.5 + 0.00125 + 0.001 = 12.50225.
double drift_correct(const DriftState& s, double local_time) { return s.drift.correct(local_time); }

// After this, correct() returns times unchanged until a measurement is added.
void drift_reset(DriftState& s) { s.drift.reset(); }

double drift_slope(const DriftState& s) { return s.drift.slope(); }
// This is the fitted line's value at time 0, not at the first measurement. For the points (1000,
// 0.5) and (1010, 0.501) the slope is 0.0001 and the intercept 0.5 - 0.1 = 0.4, although no
// measured offset was near that value.
double drift_intercept(const DriftState& s) { return s.drift.intercept(); }
// Counts the measurements behind the fit. Below two, a slope of 0 means that there is no estimate
// yet, not that the clocks agree.
std::uint64_t drift_count(const DriftState& s) { return s.drift.count(); }

// Exponent notation keeps small drifts visible: a slope of 2e-8 would print as 0.000000 with six
// fixed decimals.
std::string drift_repr(const DriftState& s) {
    return kit::format("LinearDrift(count={}, slope={}, intercept={})", s.drift.count(),
                       kit::exponent(s.drift.slope(), 6), kit::exponent(s.drift.intercept(), 6));
}

constexpr kit::Params<0> kDriftNew{"LinearDrift.__new__()", {}};
// The order time, offset is that of drift_add, and Python callers who pass the arguments by
// position depend on it.
constexpr kit::Params<2> kDriftAdd{"LinearDrift.add_measurement()", {"time", "offset"}};
constexpr kit::Params<1> kDriftAddOffset{"LinearDrift.add_offset()", {"offset"}};
constexpr kit::Params<1> kDriftCorrect{"LinearDrift.correct()", {"local_time"}};

// add_measurement and add_offset feed the same sums, so the two can be mixed freely on one object.
PyMethodDef kDriftMethods[] = {
    kit::fastcall_def("add_measurement", kit::method<kDriftAdd, drift_add>,
                      "add_measurement($self, time, offset)\n--\n\n"
                      "Add one offset measurement.\n\n"
                      "Args:\n"
                      "    time: Local time of the measurement, seconds.\n"
                      "    offset: Measured offset (remote minus local), seconds.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Example:\n"
                      "    >>> drift = vorla.LinearDrift()\n"
                      "    >>> drift.add_measurement(10.0, 0.0021)\n"),
    kit::fastcall_def("add_offset", kit::method<kDriftAddOffset, drift_add_offset>,
                      "add_offset($self, offset)\n--\n\n"
                      "Add a ClockOffset: its local_time as the time, its offset as the offset.\n\n"
                      "Args:\n"
                      "    offset: A ClockOffset.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Example:\n"
                      "    >>> buf = vorla.OffsetBuffer(16)\n"
                      "    >>> buf.add(vorla.ClockOffset.from_ntp(0.0, 2.0, 3.0, 4.0))\n"
                      "    >>> drift = vorla.LinearDrift()\n"
                      "    >>> drift.add_offset(buf.best_offset())\n"),
    kit::fastcall_def("correct", kit::method<kDriftCorrect, drift_correct>,
                      "correct($self, local_time)\n--\n\n"
                      "Correct a local timestamp for the estimated drift.\n\n"
                      "Returns the local time plus the offset the fitted line predicts for it:\n"
                      "(slope * local_time) + (intercept + local_time). With no measurements the\n"
                      "time is returned unchanged; with one, shifted by that offset.\n\n"
                      "Args:\n"
                      "    local_time: Local timestamp, seconds.\n\n"
                      "Returns:\n"
                      "    The corrected time (on the remote clock), seconds.\n\n"
                      "Example:\n"
                      "    >>> drift = vorla.LinearDrift()\n"
                      "    >>> drift.add_measurement(0.0, 0.001)\n"
                      "    >>> drift.add_measurement(10.0, 0.002)\n"
                      "    >>> remote = drift.correct(12.5)  # about 12.50225\n"),
    kit::noargs_def("reset", kit::method_noargs<drift_reset>,
                    "reset($self)\n--\n\n"
                    "Forget every measurement: count, slope and intercept return to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kDriftProperties[] = {
    kit::property_def("slope", kit::getter<drift_slope>, "Estimated drift slope (seconds of offset per second)."),
    kit::property_def("intercept", kit::getter<drift_intercept>, "Estimated intercept (initial offset in seconds)."),
    kit::property_def("count", kit::getter<drift_count>, "Number of measurements added."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Why the sums are kept relative to the first time: an epoch time of 1.7e9 squared is about
// 2.9e18, where neighbouring doubles lie 512 apart, so the spread of a few seconds would vanish in
// it. In the example the times deviate by -10, 0, 10 and the offsets by -0.001, 0, 0.001, which
// gives 0.02 / 200 = 0.0001.
constexpr const char* kDriftDoc =
    "LinearDrift()\n--\n\n"
    "Linear regression on clock-offset measurements, to estimate and correct drift.\n\n"
    "Two clocks that run at slightly different rates drift apart linearly. This\n"
    "fits offset = slope * time + intercept by ordinary least squares through every\n"
    "measurement added (the same line as numpy.polyfit(time, offset, 1)), keeping\n"
    "running sums relative to the first measurement so that large timestamps such\n"
    "as epoch seconds lose no precision. The slope is 0 with fewer than two\n"
    "measurements or when their times hardly spread (variance below 1e-12 s^2).\n\n"
    "Example:\n"
    "    >>> drift = vorla.LinearDrift()\n"
    "    >>> drift.add_measurement(0.0, 0.001)\n"
    "    >>> drift.add_measurement(10.0, 0.002)\n"
    "    >>> drift.add_measurement(20.0, 0.003)\n"
    "    >>> round(drift.slope, 12)  # 1e-4 up to rounding\n"
    "    0.0001\n";

// ---------------------------------------------------------------- SampleClock

struct ClockState {
    // Start time and rate are fixed at construction; the functions below only read them, so a
    // conversion gives the same answer whenever it is made.
    sync::SampleClock clock;
};

ClockState make_clock(double start_time, double sample_rate) {
    // Checked before the clock is built, because the rate is a divisor in sample_to_time. Asking
    // whether the rate is valid, rather than whether it is at or below zero, also catches NaN, for
    // which every ordered comparison is false. The start time is not checked.
    if (!sync::SampleClock::valid_rate(sample_rate)) kit::raise_value_error("sample_rate must be positive");
    return ClockState{sync::SampleClock(start_time, sample_rate)};
}

// At 250 Hz from 0.0, sample 1000 is at 1000 / 250 = 4.0 s. The result is a double, so with an
// epoch start near 1.7e9 the representable times are about 0.24 microseconds apart, which limits
// how finely samples can be told apart.
double clock_sample_to_time(const ClockState& s, std::uint64_t sample_index) {
    return s.clock.sample_to_time(sample_index);
}
// The unsigned result has no room for negative indices, so a time before the start gives 0, the
// same answer as the start itself. Callers who must tell the two apart can look at the sign of
// time_to_sample_frac. At 250 Hz, 3.999 s is position 999.75 and gives 999.
std::uint64_t clock_time_to_sample(const ClockState& s, double time) { return s.clock.time_to_sample(time); }
// Neither clamped nor truncated. Cutting its result down to an integer is no substitute for
// time_to_sample: rounding in the subtraction and the product can land just below a whole index
// and lose one sample.
double clock_time_to_sample_frac(const ClockState& s, double time) { return s.clock.time_to_sample_frac(time); }

double clock_start_time(const ClockState& s) { return s.clock.start_time(); }
double clock_sample_rate(const ClockState& s) { return s.clock.sample_rate(); }

// Both numbers go to the formatter without a fixed number of decimals, unlike in the other reprs
// here, so an epoch start time or a fractional rate is not cut to a set precision.
std::string clock_repr(const ClockState& s) {
    return kit::format("SampleClock(start_time={}, sample_rate={} Hz)", s.clock.start_time(),
                       s.clock.sample_rate());
}

constexpr kit::Params<2> kClockNew{"SampleClock.__new__()", {"start_time", "sample_rate"}};
// sample_index is bound to an unsigned 64-bit parameter, which is why a negative integer raises
// OverflowError before the clock is asked.
constexpr kit::Params<1> kSampleToTime{"SampleClock.sample_to_time()", {"sample_index"}};
constexpr kit::Params<1> kTimeToSample{"SampleClock.time_to_sample()", {"time"}};
constexpr kit::Params<1> kTimeToSampleFrac{"SampleClock.time_to_sample_frac()", {"time"}};

// The table has no method that changes the clock: a stream whose rate or start differs needs a new
// SampleClock.
PyMethodDef kClockMethods[] = {
    kit::fastcall_def("sample_to_time", kit::method<kSampleToTime, clock_sample_to_time>,
                      "sample_to_time($self, sample_index)\n--\n\n"
                      "Timestamp of a sample: sample_index / sample_rate + start_time.\n\n"
                      "Args:\n"
                      "    sample_index: Sample index, a non-negative integer.\n\n"
                      "Returns:\n"
                      "    Time in seconds.\n\n"
                      "Raises:\n"
                      "    OverflowError: If sample_index is negative.\n\n"
                      "Example:\n"
                      "    >>> vorla.SampleClock(0.0, 250.0).sample_to_time(1000)\n"
                      "    4.0\n"),
    kit::fastcall_def("time_to_sample", kit::method<kTimeToSample, clock_time_to_sample>,
                      "time_to_sample($self, time)\n--\n\n"
                      "Index of the latest sample at or before a time.\n\n"
                      "This is the largest index i with sample_to_time(i) <= time (truncation, not\n"
                      "rounding to the nearest sample), so time_to_sample(sample_to_time(i)) == i.\n"
                      "Times before the start (and NaN) give 0; times beyond the range give\n"
                      "2**64 - 1.\n\n"
                      "Args:\n"
                      "    time: Time in seconds.\n\n"
                      "Returns:\n"
                      "    Sample index, an int >= 0.\n\n"
                      "Example:\n"
                      "    >>> vorla.SampleClock(0.0, 250.0).time_to_sample(3.999)\n"
                      "    999\n"),
    kit::fastcall_def("time_to_sample_frac", kit::method<kTimeToSampleFrac, clock_time_to_sample_frac>,
                      "time_to_sample_frac($self, time)\n--\n\n"
                      "Fractional sample index of a time: (time - start_time) * sample_rate.\n\n"
                      "Args:\n"
                      "    time: Time in seconds.\n\n"
                      "Returns:\n"
                      "    Fractional index as a float; negative before the start.\n\n"
                      "Example:\n"
                      "    >>> vorla.SampleClock(0.0, 250.0).time_to_sample_frac(0.002)\n"
                      "    0.5\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Returns the constructor's values, so a clock can be rebuilt from these two properties.
PyGetSetDef kClockProperties[] = {
    kit::property_def("start_time", kit::getter<clock_start_time>, "Start time in seconds."),
    kit::property_def("sample_rate", kit::getter<clock_sample_rate>, "Sample rate in Hz."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The round trip in the example, 1000 to 4.0 and back to 1000, holds because time_to_sample is
// defined through sample_to_time rather than by a separate rounding rule.
constexpr const char* kClockDoc =
    "SampleClock(start_time, sample_rate)\n--\n\n"
    "Conversion between sample indices and timestamps of a constant-rate stream.\n\n"
    "Sample 0 is at start_time and sample i at i / sample_rate seconds later.\n\n"
    "Args:\n"
    "    start_time: Time of sample 0, seconds.\n"
    "    sample_rate: Samples per second, > 0.\n\n"
    "Raises:\n"
    "    ValueError: If sample_rate is not positive (zero, negative or NaN).\n\n"
    "Example:\n"
    "    >>> clock = vorla.SampleClock(0.0, 250.0)\n"
    "    >>> clock.sample_to_time(1000), clock.time_to_sample(4.0)\n"
    "    (4.0, 1000)\n";

}  // namespace

// Builds the class on OffsetState, the same type that offset_object instantiates and that
// buffer_add and drift_add_offset accept. That shared type is what lets a measurement pass from
// one class to another.
PyObject* create_clock_offset(PyObject*) {
    return kit::make_class<OffsetState>({.name = "builtins.ClockOffset",
                                         .doc = kOffsetDoc,
                                         .constructor = kit::constructor<kOffsetNew, make_offset>,
                                         .repr = kit::repr<offset_repr>,
                                         .methods = kOffsetMethods,
                                         .properties = kOffsetProperties});
}

// The PyObject* parameter is unnamed because nothing here uses it; it stays so that the create
// functions share one signature.
PyObject* create_sample_clock(PyObject*) {
    return kit::make_class<ClockState>({.name = "builtins.SampleClock",
                                        .doc = kClockDoc,
                                        .constructor = kit::constructor<kClockNew, make_clock>,
                                        .repr = kit::repr<clock_repr>,
                                        .methods = kClockMethods,
                                        .properties = kClockProperties});
}

// As with the other classes, the name after the last dot must match the start of the signature
// line in the doc, or CPython will not recognise it as a text signature.
PyObject* create_linear_drift(PyObject*) {
    return kit::make_class<DriftState>({.name = "builtins.LinearDrift",
                                        .doc = kDriftDoc,
                                        .constructor = kit::constructor<kDriftNew, make_drift>,
                                        .repr = kit::repr<drift_repr>,
                                        .methods = kDriftMethods,
                                        .properties = kDriftProperties});
}

// The constructor wrapper pairs kBufferNew with make_buffer, so the optional capacity is declared
// in the one and given its default in the other.
PyObject* create_offset_buffer(PyObject*) {
    return kit::make_class<BufferState>({.name = "builtins.OffsetBuffer",
                                         .doc = kBufferDoc,
                                         .constructor = kit::constructor<kBufferNew, make_buffer>,
                                         .repr = kit::repr<buffer_repr>,
                                         .methods = kBufferMethods,
                                         .properties = kBufferProperties});
}

}  // namespace vorla
