// ThresholdDetector (spike detection with a refractory hold-off),
// AdaptiveThresholdDetector (the same with a level that follows each channel's noise)
// and ZeroCrossingDetector (sign changes outside a dead band), over (samples, channels)
// blocks in any memory layout.
//
// Each object holds one channel-count variant of its core detector. Every row is
// copied into a buffer sized for the variant before the core sees it, so the core
// always reads one contiguous sample vector whatever the caller's strides are.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/detector.hpp"

namespace vorla {

namespace {

using tessaline::DetectorEvent;
using tessaline::kDetectorChannels;
using tessaline::kDynamic;

// ---- shared by both classes ----

void check_channels(std::size_t configured, std::size_t given) {
    // Strict equality protects both directions. load_row reads the configured number of values
    // from each row, so a narrower block would be read past the end of its rows, and a wider one
    // would lose its extra columns without notice.
    if (given != configured) {
        kit::raise_value_error(kit::format(
            "Channel count mismatch: detector configured for {} channels, got {}", configured, given));
    }
}

// Copies row `r` of `in` into `row` (`channels` values). A row whose channels are
// adjacent in memory (C order, the common case) is one memcpy; anything else goes
// through the strides.
inline void load_row(const kit::Strided<float>& in, std::size_t r, float* row, std::size_t channels) {
    // The row start is kept as a byte pointer because col_step is a distance in bytes, which the
    // comparison with sizeof(float) below relies on.
    const char* src = in.row(r);
    // A C-order float32 block has a step of 4 and takes the single copy. A Fortran-order block of
    // 1000 rows has a step of 4000, every second column of a C-order block gives 8, and reversed
    // columns give -4; these three go through the loop.
    if (in.col_step == static_cast<std::ptrdiff_t>(sizeof(float))) {
        std::memcpy(row, src, channels * sizeof(float));
        return;
    }
    for (std::size_t c = 0; c < channels; ++c) {
        // The index is cast to a signed type so that a negative step walks backwards from the row
        // start: channel 2 at step -4 is read from src - 8. Copying bytes instead of dereferencing
        // a float pointer also keeps the read valid when the source address is not aligned for
        // float.
        std::memcpy(row + c, src + static_cast<std::ptrdiff_t>(c) * in.col_step, sizeof(float));
    }
}

// ---- ThresholdDetector ----

template <std::size_t N>
using ThresholdCore = tessaline::ThresholdDetector<N>;

// The per-call scratch of a general variant of either threshold detector: the row
// being detected and room for one event per channel, allocated once.
struct RowScratch {
    // load_row overwrites this for each row, so no value in it carries over to the next row or the
    // next call.
    std::unique_ptr<float[]> row;
    // One slot per channel is enough because the events are drained after each row, and a channel
    // can fire at most once in a row.
    std::unique_ptr<DetectorEvent[]> events;

    // make_unique zero-fills the row, but nothing depends on that, since each row is loaded before
    // it is read. The channel count must be the one the core is built with, because the core is
    // given bare pointers with no lengths.
    explicit RowScratch(std::size_t channels)
        : row(std::make_unique<float[]>(channels)), events(std::make_unique<DetectorEvent[]>(channels)) {}
};

// Counts without a fixed instantiation: the hold-off counters and the per-call
// scratch live on the heap, allocated here once, and the kDynamic core views them.
struct GeneralThreshold {
    // make_unique zero-fills these counters before the core is built over them. They sit on the
    // heap so that their address survives a move of this struct: moving the unique_ptr hands over
    // the pointer and leaves the array where the core's view expects it.
    std::unique_ptr<std::uint32_t[]> counters;    // core state, one per channel
    RowScratch scratch;
    // Members are initialised in declaration order, so this has to stay below `counters`: its
    // initialiser calls counters.get(). The same order means that the core is destroyed before the
    // memory it views.
    tessaline::ThresholdDetector<kDynamic> core;  // views `counters`

    // The span carries the run-time channel count into the core, which threshold_block later reads
    // back through core.channels().
    GeneralThreshold(std::size_t channels, float threshold, std::uint32_t refractory)
        : counters(std::make_unique<std::uint32_t[]>(channels)),
          scratch(channels),
          core(std::span<std::uint32_t>(counters.get(), channels), threshold, refractory) {}
};

using ThresholdVariant = kit::CountVariant<ThresholdCore, kDetectorChannels, GeneralThreshold>;

// Only the core inside `detector` changes after construction. The other three are copies of the
// constructor arguments, kept so that the getters and the repr need no visit of the variant.
struct ThresholdState {
    ThresholdVariant detector;
    std::size_t channels;      // as given to the constructor
    float threshold;           // the stored single-precision level
    std::uint32_t refractory;  // hold-off after each event, in rows
};

// Picks the variant once, from the run-time count: a count listed in kDetectorChannels gets its
// fixed-size core, any other count gets GeneralThreshold. The choice holds for the life of the
// object, since nothing here reassigns `detector`.
ThresholdState make_threshold(std::uint64_t channels, float threshold, std::uint32_t refractory) {
    // This has to come before the variant is built, so that a count of zero is reported as a
    // ValueError and no core is ever constructed for it.
    kit::check_count(channels, "channels");
    return ThresholdState{kit::make_counted<ThresholdVariant, kDetectorChannels>(channels, threshold, refractory),
                          channels, threshold, refractory};
}

// Appends (row, channel, amplitude). The tuple is filled before it goes into the
// list, so a failure part-way leaves no half-built entry behind.
void append_event(PyObject* list, std::size_t r, const DetectorEvent& e) {
    // Owning the tuple from the start means that a throw from one of the conversions below
    // releases it, along with the items already placed in it.
    kit::Object tuple = kit::Object::steal(kit::check(PyTuple_New(3)));
    // PyTuple_SetItem takes the reference even on failure, and on a new tuple of the
    // right size it cannot fail.
    PyTuple_SetItem(tuple.get(), 0, kit::check(PyLong_FromSize_t(r)));
    // check runs before PyTuple_SetItem is called, so a failed conversion throws and no null item
    // is stored.
    PyTuple_SetItem(tuple.get(), 1, kit::check(PyLong_FromUnsignedLong(e.channel)));
    // Widening float to double is exact, so Python sees precisely the stored sample: a float32 0.1
    // arrives as 0.10000000149011612, not as 0.1.
    PyTuple_SetItem(tuple.get(), 2, kit::check(PyFloat_FromDouble(static_cast<double>(e.amplitude))));
    // PyList_Append adds its own reference instead of taking ours, so `tuple` still drops one when
    // it goes out of scope. On failure the Python error is already set, and the throw only carries
    // that fact outwards.
    if (PyList_Append(list, tuple.get()) < 0) throw kit::PythonError{};
}

// The row loop shared by every variant of both threshold detectors; `channels` is a
// constant for the fixed ones, so the copy and the core call are specialised for the
// count.
template <class Core>
void threshold_rows(Core& core, float* row, DetectorEvent* events, std::size_t channels,
                    const kit::Strided<float>& in, PyObject* list) {
    // Rows must be fed in order and once each, because the core measures hold-offs, and the
    // adaptive core its statistics, in rows seen. A block with no rows leaves the core untouched
    // and the list empty.
    for (std::size_t r = 0; r < in.rows; ++r) {
        // The core call below reads only `row`, so this copy must come first. Without it the core
        // would test the previous row again, or unset stack memory on the first one.
        load_row(in, r, row, channels);
        // The core fills the front of `events` and returns how many entries it wrote. Entries from
        // index n onwards are leftovers of earlier rows or were never set, so they must not be
        // read.
        const std::size_t n = core.process_sample_all(row, events);
        // `r` restarts at 0 in each block, so a caller who wants positions in the whole recording
        // adds the number of rows already fed: row 5 of a third block of 1000 rows is sample 2005.
        for (std::size_t i = 0; i < n; ++i) append_event(list, r, events[i]);
    }
}

// A fixed-count core of either threshold detector: scratch for one row on the stack.
template <template <std::size_t> class Core, std::size_t N>
void threshold_block(Core<N>& core, const kit::Strided<float>& in, PyObject* list) {
    // Deliberately left without an initialiser: load_row writes all N values before the core reads
    // any, so zeroing them on each call would be wasted work.
    std::array<float, N> row;
    std::array<DetectorEvent, N> events;
    // Passing N itself, and not core.channels(), is what lets the compiler see a constant count in
    // the loop and in the copy.
    threshold_rows(core, row.data(), events.data(), N, in, list);
}

// A general variant of either threshold detector: scratch allocated with it.
template <class General>
    requires requires(General& g) { g.scratch; }
// The `scratch` requirement selects the two general structs and keeps this overload away from the
// fixed cores, which go to the template above. Pass the whole struct here and not g.core: kDynamic
// is also a value of N, so the bare core would match the fixed overload and its stack arrays.
void threshold_block(General& g, const kit::Strided<float>& in, PyObject* list) {
    threshold_rows(g.core, g.scratch.row.get(), g.scratch.events.get(), g.core.channels(), in, list);
}

// The event list of one block, ordered by row then channel, from whichever variant
// `detector` holds.
template <class Variant>
kit::Object event_list(Variant& detector, std::size_t channels, const kit::Strided<float>& input) {
    // Checked before any row reaches the core, so a rejected block leaves hold-offs and statistics
    // as they were and the caller can go on with a correct one.
    check_channels(channels, input.cols);
    kit::Object list = kit::Object::steal(kit::check(PyList_New(0)));
    // The generic lambda is compiled once per alternative, and overload resolution then picks the
    // fixed or the general threshold_block. The dispatch therefore costs one visit per block, not
    // one per row.
    std::visit([&](auto& d) { threshold_block(d, input, list.get()); }, detector);
    return list;
}

// The state is taken by mutable reference because detection advances the hold-offs. With
// refractory 30 and blocks of 32 rows, a spike at row 10 silences rows 11 to 31 of its own block,
// which is 21 samples, and rows 0 to 8 of the next one, which are the other 9.
kit::Object threshold_process(ThresholdState& s, const kit::Strided<float>& input) {
    return event_list(s.detector, s.channels, input);
}

// Clears the running state only; the channel count, the level and the refractory length stay, so
// the object can start on a new recording without being rebuilt.
void threshold_reset(ThresholdState& s) {
    // The variant holds either a fixed core directly or a general struct that wraps one. core_of
    // gives the core in both cases, so one lambda serves all alternatives.
    std::visit([](auto& d) { kit::core_of(d).reset(); }, s.detector);
}

std::uint64_t threshold_channels(const ThresholdState& s) { return s.channels; }
// This is the level after rounding to float32, the one samples are compared with, so a value such
// as 0.1 does not read back as exactly the number given.
float threshold_threshold(const ThresholdState& s) { return s.threshold; }
std::uint32_t threshold_refractory(const ThresholdState& s) { return s.refractory; }

// Uses the constructor's parameter names in the constructor's order, so the text reads as the call
// that would build an equal detector, without its running hold-offs.
std::string threshold_repr(const ThresholdState& s) {
    return kit::format("ThresholdDetector(channels={}, threshold={}, refractory={})", s.channels, s.threshold,
                       s.refractory);
}

// The names must stay in the order of make_threshold's parameters, since the two are paired when
// the class is built. Swapping two names here would attach keyword arguments to the wrong
// parameters.
constexpr kit::Params<3> kThresholdNew{"ThresholdDetector.__new__()", {"channels", "threshold", "refractory"}};
// Only the Python-visible argument is named; the state parameter of threshold_process is the
// object itself.
constexpr kit::Params<1> kThresholdProcess{"ThresholdDetector.process()", {"input"}};

// The all-null last entry is required, because CPython walks the table until it meets a null name.
// The table has static storage since the method objects keep pointers into it. In each docstring
// the signature line followed by "--" and a blank line is the form CPython turns into the text
// signature shown by help().
PyMethodDef kThresholdMethods[] = {
    kit::fastcall_def("process", kit::method<kThresholdProcess, threshold_process>,
                      "process($self, input)\n--\n\n"
                      "Detect threshold crossings in a block of samples.\n\n"
                      "Each channel fires when the magnitude of a sample is strictly above the\n"
                      "threshold, then ignores the next `refractory` samples. Hold-offs carry over\n"
                      "from the previous block.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    List of (sample_idx, channel, amplitude) tuples ordered by sample, then\n"
                      "    channel. sample_idx counts from 0 within this block; amplitude is the\n"
                      "    signed sample value.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ThresholdDetector(4, 4.5, 30)\n"
                      "    >>> block = np.zeros((64, 4), dtype=np.float32)\n"
                      "    >>> block[10, 2] = -6.0\n"
                      "    >>> det.process(block)  # (sample_idx, channel, amplitude)\n"
                      "    [(10, 2, -6.0)]\n"),
    kit::noargs_def("reset", kit::method_noargs<threshold_reset>,
                    "reset($self)\n--\n\n"
                    "Re-arm every channel, ending any running hold-off.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// This table also ends at its null entry. The entries are given a getter and no setter, in keeping
// with parameters that are fixed at construction.
PyGetSetDef kThresholdProperties[] = {
    kit::property_def("channels", kit::getter<threshold_channels>, "Get the number of channels."),
    kit::property_def("threshold", kit::getter<threshold_threshold>, "Get the detection threshold."),
    kit::property_def("refractory", kit::getter<threshold_refractory>,
                      "Get the refractory period, in samples."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line and the "--" marker must keep their exact form for CPython to extract the class
// signature, and the parameter names there should match kThresholdNew.
constexpr const char* kThresholdDoc =
    "ThresholdDetector(channels, threshold, refractory)\n--\n\n"
    "Multichannel spike detector: amplitude threshold with a refractory period.\n\n"
    "A channel reports a spike when the magnitude of a sample is strictly above\n"
    "`threshold`, then stays silent for the next `refractory` samples so that one\n"
    "spike is reported once. The hold-offs persist between calls to process, so a\n"
    "recording fed in blocks gives the same spikes as the whole recording at once\n"
    "(with sample indices counted from 0 in each block).\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    threshold: Detection level, stored as float32; compared with ``|sample|``.\n"
    "    refractory: Samples ignored on a channel after each of its spikes.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> det = vorla.ThresholdDetector(32, 4.5, 30)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((1000, 32), dtype=np.float32)\n"
    "    >>> spikes = det.process(block)  # [(sample_idx, channel, amplitude), ...]\n";

// ---- AdaptiveThresholdDetector ----

template <std::size_t N>
using AdaptiveCore = tessaline::AdaptiveThresholdDetector<N>;

// Counts without a fixed instantiation: the hold-off counters, statistics and levels
// and the per-call scratch live on the heap, allocated here once, and the kDynamic
// core views them.
struct GeneralAdaptive {
    using Core = tessaline::AdaptiveThresholdDetector<kDynamic>;

    // The three state arrays and `scratch` must stay above `core`, whose initialiser takes their
    // addresses. They are zero-filled by make_unique before the core sees them.
    std::unique_ptr<std::uint32_t[]> counters;  // core state, one per channel
    // The length is a multiple of the channel count, with the factor taken from the core. How the
    // values are laid out inside is the core's business; this struct only owns the memory.
    std::unique_ptr<double[]> doubles;          // core state, Core::kDoubles per channel
    std::unique_ptr<float[]> floats;            // core state, Core::kFloats per channel
    RowScratch scratch;
    Core core;  // views `counters`, `doubles` and `floats`

    // Each span must have the same length as its allocation. Both sides use Core::kDoubles or
    // Core::kFloats, so a core that changes how much state it keeps per channel needs no edit
    // here.
    GeneralAdaptive(std::size_t channels, float multiplier, std::uint32_t refractory, std::uint64_t min_samples)
        : counters(std::make_unique<std::uint32_t[]>(channels)),
          doubles(std::make_unique<double[]>(Core::kDoubles * channels)),
          floats(std::make_unique<float[]>(Core::kFloats * channels)),
          scratch(channels),
          core(std::span<std::uint32_t>(counters.get(), channels),
               std::span<double>(doubles.get(), Core::kDoubles * channels),
               std::span<float>(floats.get(), Core::kFloats * channels), multiplier, refractory, min_samples) {}
};

using AdaptiveVariant = kit::CountVariant<AdaptiveCore, kDetectorChannels, GeneralAdaptive>;

// Multiplier, refractory and min_samples are not copied here, unlike in ThresholdState; they are
// read back from the core when asked for. The channel count is kept because process checks it
// before it visits the variant.
struct AdaptiveState {
    AdaptiveVariant detector;
    std::size_t channels;  // as given to the constructor
};

// The arguments after the count are forwarded as they stand to whichever alternative is chosen, so
// the fixed core and GeneralAdaptive must accept them in the same order: multiplier, refractory,
// min_samples.
AdaptiveState make_adaptive(std::uint64_t channels, float multiplier, std::uint32_t refractory,
                            std::uint64_t min_samples) {
    kit::check_count(channels, "channels");
    return AdaptiveState{
        kit::make_counted<AdaptiveVariant, kDetectorChannels>(channels, multiplier, refractory, min_samples),
        channels};
}

// Shares the whole path with threshold_process. The level that follows the noise lies entirely in
// the core's process_sample_all, which may update its statistics as well as its hold-offs on each
// row.
kit::Object adaptive_process(AdaptiveState& s, const kit::Strided<float>& input) {
    return event_list(s.detector, s.channels, input);
}

// Detection goes on while frozen; only the levels stop moving. This suits a stretch of large
// artefacts or dense spikes that would otherwise raise sigma, and with it the threshold.
void adaptive_freeze(AdaptiveState& s) {
    std::visit([](auto& d) { kit::core_of(d).freeze(); }, s.detector);
}
// Samples processed while frozen never enter the statistics, so after this call sigma continues
// from the value it had at freeze().
void adaptive_unfreeze(AdaptiveState& s) {
    std::visit([](auto& d) { kit::core_of(d).unfreeze(); }, s.detector);
}
// Since the statistics are dropped, the detector calibrates again and reports nothing until
// min_samples new rows have been absorbed.
void adaptive_reset(AdaptiveState& s) {
    std::visit([](auto& d) { kit::core_of(d).reset(); }, s.detector);
}

// Returns a fresh array on each call, so one the caller has kept does not change when later blocks
// move the levels.
kit::NewArray<float> adaptive_thresholds(const AdaptiveState& s) {
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    // The core writes one float per channel through the bare pointer, so the array must be
    // allocated with the detector's own channel count, as it is above.
    std::visit([&](const auto& d) { kit::core_of(d).thresholds(out.data); }, s.detector);
    return out;
}

// Asks the core each time because the answer changes as rows are processed; a copy in
// AdaptiveState would have to be updated after each block.
bool adaptive_calibrating(const AdaptiveState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).calibrating(); }, s.detector);
}
bool adaptive_frozen(const AdaptiveState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).frozen(); }, s.detector);
}
std::uint64_t adaptive_channels(const AdaptiveState& s) { return s.channels; }
float adaptive_multiplier(const AdaptiveState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).multiplier(); }, s.detector);
}

std::string adaptive_repr(const AdaptiveState& s) {
    // All the format work happens inside the visit because each alternative has a different core
    // type, so the reference to it cannot leave the lambda.
    return std::visit(
        [&](const auto& d) {
            const auto& core = kit::core_of(d);
            return kit::format("AdaptiveThresholdDetector(channels={}, multiplier={}, refractory={}, min_samples={})",
                               s.channels, core.multiplier(), core.refractory(), core.min_samples());
        },
        s.detector);
}

// Four names for the four parameters of make_adaptive, in the same order. There is no default
// among them, so the function takes plain values and no optional.
constexpr kit::Params<4> kAdaptiveNew{"AdaptiveThresholdDetector.__new__()",
                                      {"channels", "multiplier", "refractory", "min_samples"}};
constexpr kit::Params<1> kAdaptiveProcess{"AdaptiveThresholdDetector.process()", {"input"}};

// freeze, unfreeze and reset take no arguments and return nothing, so they are bound through the
// no-argument form, which needs no Params entry.
PyMethodDef kAdaptiveMethods[] = {
    kit::fastcall_def("process", kit::method<kAdaptiveProcess, adaptive_process>,
                      "process($self, input)\n--\n\n"
                      "Detect threshold crossings in a block of samples, with noise-adaptive levels.\n\n"
                      "Each row first updates the running statistics (unless frozen), so a sample is\n"
                      "part of the level it is tested against. Past calibration, a channel fires\n"
                      "when the magnitude of a sample is strictly above multiplier * sigma, then\n"
                      "ignores the next `refractory` samples. Hold-offs and statistics carry over\n"
                      "from the previous block.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    List of (sample_idx, channel, amplitude) tuples ordered by sample, then\n"
                      "    channel. sample_idx counts from 0 within this block; amplitude is the\n"
                      "    signed sample value.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.AdaptiveThresholdDetector(4, 4.0, 30, 1000)\n"
                      "    >>> noise = np.random.default_rng(0).standard_normal((1000, 4), dtype=np.float32)\n"
                      "    >>> det.process(noise)  # calibrating: nothing is reported\n"
                      "    []\n"
                      "    >>> block = np.zeros((32, 4), dtype=np.float32)\n"
                      "    >>> block[5, 1] = 8.0\n"
                      "    >>> det.process(block)\n"
                      "    [(5, 1, 8.0)]\n"),
    kit::noargs_def("freeze", kit::method_noargs<adaptive_freeze>,
                    "freeze($self)\n--\n\n"
                    "Pin the current thresholds and stop updating the statistics.\n\n"
                    "Freezing an already frozen detector keeps the thresholds captured first.\n"
                    "Frozen during calibration, the detector stays calibrating until unfreeze().\n"),
    kit::noargs_def("unfreeze", kit::method_noargs<adaptive_unfreeze>,
                    "unfreeze($self)\n--\n\n"
                    "Resume updating the statistics from where they stopped; the pinned\n"
                    "thresholds are no longer used.\n"),
    kit::noargs_def("reset", kit::method_noargs<adaptive_reset>,
                    "reset($self)\n--\n\n"
                    "Reset all state including statistics.\n\n"
                    "Hold-offs, running statistics and the frozen state are cleared; channels,\n"
                    "multiplier, refractory and min_samples stay.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// thresholds, is_calibrating and is_frozen are live views of the core and can differ from one read
// to the next, while channels and multiplier stay constant.
PyGetSetDef kAdaptiveProperties[] = {
    kit::property_def("thresholds", kit::getter<adaptive_thresholds>,
                      "Get the thresholds now in force as a new float32 array of shape (channels,)."),
    kit::property_def("is_calibrating", kit::getter<adaptive_calibrating>,
                      "Whether fewer than min_samples samples have been absorbed."),
    kit::property_def("is_frozen", kit::getter<adaptive_frozen>, "Whether the thresholds are frozen."),
    kit::property_def("channels", kit::getter<adaptive_channels>, "Get the number of channels."),
    kit::property_def("multiplier", kit::getter<adaptive_multiplier>, "Get the sigma multiplier."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAdaptiveDoc =
    "AdaptiveThresholdDetector(channels, multiplier, refractory, min_samples)\n--\n\n"
    "Multichannel spike detector with a noise-adaptive threshold (N x sigma).\n\n"
    "The threshold of each channel is multiplier x sigma, sigma being the running\n"
    "sample standard deviation (n-1) of that channel's raw samples since\n"
    "construction or reset, e.g. 4 x sigma detection. The sample magnitude is\n"
    "compared with it; the mean is not subtracted. Nothing is detected during the\n"
    "first min_samples samples (calibration). freeze() pins the thresholds and\n"
    "pauses the statistics. A non-finite sample (a dropped-sample NaN, say) counts\n"
    "towards calibration but leaves its channel's statistics as they are.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    multiplier: Sigma multiplier, stored as float32.\n"
    "    refractory: Samples ignored on a channel after each of its spikes.\n"
    "    min_samples: Calibration length, in samples.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> det = vorla.AdaptiveThresholdDetector(32, 4.0, 30, 3000)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((5000, 32), dtype=np.float32)\n"
    "    >>> spikes = det.process(block)  # [(sample_idx, channel, amplitude), ...]\n";

// ---- ZeroCrossingDetector ----

template <std::size_t N>
using CrossingCore = tessaline::ZeroCrossingDetector<N>;

// Counts without a fixed instantiation: the sample history and the per-call scratch
// live on the heap, allocated here once, and the kDynamic core views the history.
struct GeneralCrossing {
    // Holds the last sample of each channel between calls, which is how a sign change across a
    // block boundary is found. It must be declared above `core`, which is built over it.
    std::unique_ptr<float[]> previous;               // core state, one per channel
    std::unique_ptr<float[]> row;                    // the row being tested
    // detect does not need this, because it writes its flags straight into the output array. Only
    // zcr needs somewhere to put a row of flags before adding them up.
    std::unique_ptr<bool[]> crossed;                 // one row of results, for zcr
    // zcr_rows clears these at the start of each call, so they hold no state between blocks even
    // though they live as long as the detector.
    std::unique_ptr<std::size_t[]> counts;           // crossings per channel, for zcr
    tessaline::ZeroCrossingDetector<kDynamic> core;  // views `previous`

    GeneralCrossing(std::size_t channels, float threshold)
        : previous(std::make_unique<float[]>(channels)),
          row(std::make_unique<float[]>(channels)),
          crossed(std::make_unique<bool[]>(channels)),
          counts(std::make_unique<std::size_t[]>(channels)),
          core(std::span<float>(previous.get(), channels), threshold) {}
};

using CrossingVariant = kit::CountVariant<CrossingCore, kDetectorChannels, GeneralCrossing>;

// The history lives inside `detector` and is shared by detect and zcr. Feeding the same block to
// both would therefore test its first row, the second time, against the block's own last row.
struct CrossingState {
    CrossingVariant detector;
    std::size_t channels;  // as given to the constructor
    float threshold;       // the stored single-precision half-width of the band
};

// The threshold is optional because Python callers may leave it out; an absent value becomes 0.0.
CrossingState make_crossing(std::uint64_t channels, std::optional<float> threshold) {
    kit::check_count(channels, "channels");
    // Resolved once, so the core and the copy kept for the getter and the repr are built from the
    // same value and cannot disagree.
    const float t = threshold.value_or(0.0f);
    return CrossingState{kit::make_counted<CrossingVariant, kDetectorChannels>(channels, t), channels, t};
}

// `out` must be contiguous and hold rows * channels flags, whatever the strides of the input; only
// the source side goes through load_row.
template <class Core>
void detect_rows(Core& core, float* row, std::size_t channels, const kit::Strided<float>& in, bool* out) {
    for (std::size_t r = 0; r < in.rows; ++r) {
        load_row(in, r, row, channels);
        // Row r of the output begins at r * channels, so with 8 channels row 3 fills flags 24 to
        // 31. Since only neighbouring samples are compared, the sequence 1, 0.01, -1 with a
        // threshold of 0.05 marks nothing: each pair has a member inside the dead band.
        core.detect(row, out + r * channels);
    }
}

// Crossings are tallied as integers and divided once at the end, so the rate is
// exact up to that one float32 division.
template <class Core>
void zcr_rows(Core& core, float* row, bool* crossed, std::size_t* counts, std::size_t channels,
              const kit::Strided<float>& in, float* out) {
    // Needed on each call: the fixed variant passes an uninitialised stack array, and the general
    // one passes counts left over from its previous call.
    std::fill_n(counts, channels, std::size_t{0});
    for (std::size_t r = 0; r < in.rows; ++r) {
        load_row(in, r, row, channels);
        core.detect(row, crossed);
        // A flag converts to 0 or 1, so adding it counts crossings without a branch.
        for (std::size_t k = 0; k < channels; ++k) counts[k] += static_cast<std::size_t>(crossed[k]);
    }
    const float rows = static_cast<float>(in.rows);  // 0 rows: 0 / 0, NaN by design
    // For the signs + - + - on a fresh detector, the first row only primes the history and the
    // other three cross, giving 3 / 4 = 0.75. With a negative sample left from an earlier block
    // the first row crosses too, and the rate is 1.0.
    for (std::size_t k = 0; k < channels; ++k) out[k] = static_cast<float>(counts[k]) / rows;
}

// Matches the fixed cores. The variant's general alternative is a struct that wraps its core, so
// it goes to the overload below.
template <std::size_t N>
void detect_block(CrossingCore<N>& core, const kit::Strided<float>& in, bool* out) {
    std::array<float, N> row;
    detect_rows(core, row.data(), N, in, out);
}

// Takes the struct and not its core because the scratch row lives beside the core, and the channel
// count is known only at run time.
void detect_block(GeneralCrossing& g, const kit::Strided<float>& in, bool* out) {
    detect_rows(g.core, g.row.get(), g.core.channels(), in, out);
}

template <std::size_t N>
void zcr_block(CrossingCore<N>& core, const kit::Strided<float>& in, float* out) {
    std::array<float, N> row;
    std::array<bool, N> crossed;
    // Integer tallies and not floats, because a float32 sum of ones stops growing at 16777216, a
    // length that a long recording can reach.
    std::array<std::size_t, N> counts;
    zcr_rows(core, row.data(), crossed.data(), counts.data(), N, in, out);
}

// Reuses the buffers allocated with the detector, so a call makes no allocation for scratch
// however many channels there are.
void zcr_block(GeneralCrossing& g, const kit::Strided<float>& in, float* out) {
    zcr_rows(g.core, g.row.get(), g.crossed.get(), g.counts.get(), g.core.channels(), in, out);
}

// After the check input.cols equals the configured count, so the array's width matches the stride
// that detect_rows uses to place each row.
kit::NewArray<bool> crossing_detect(CrossingState& s, const kit::Strided<float>& input) {
    check_channels(s.channels, input.cols);
    // Allocated before any row is processed, so if this throws, the sample history is still that
    // of the previous block.
    kit::NewArray<bool> out = kit::new_array<bool>(input.rows, input.cols);
    std::visit([&](auto& d) { detect_block(d, input, out.data); }, s.detector);
    return out;
}

// The result has one value per channel whatever the number of rows, so an empty block still
// returns a full-length array, filled with NaN, and leaves the history alone.
kit::NewArray<float> crossing_zcr(CrossingState& s, const kit::Strided<float>& input) {
    check_channels(s.channels, input.cols);
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    std::visit([&](auto& d) { zcr_block(d, input, out.data); }, s.detector);
    return out;
}

// Call this between unrelated recordings; otherwise the first row of the new one is compared with
// the last row of the old one and may be marked as a crossing.
void crossing_reset(CrossingState& s) {
    std::visit([](auto& d) { kit::core_of(d).reset(); }, s.detector);
}

std::uint64_t crossing_channels(const CrossingState& s) { return s.channels; }
float crossing_threshold(const CrossingState& s) { return s.threshold; }

std::string crossing_repr(const CrossingState& s) {
    return kit::format("ZeroCrossingDetector(channels={}, threshold={})", s.channels, s.threshold);
}

// The trailing 1 is the number of required arguments: channels must be given, while threshold may
// be omitted and then reaches make_crossing as an empty optional.
constexpr kit::Params<2> kCrossingNew{"ZeroCrossingDetector.__new__()", {"channels", "threshold"}, 1};
constexpr kit::Params<1> kCrossingDetect{"ZeroCrossingDetector.detect()", {"input"}};
constexpr kit::Params<1> kCrossingZcr{"ZeroCrossingDetector.zcr()", {"input"}};

// detect and zcr both advance the shared history, so a caller who needs flags and rates for one
// block should call detect and derive the rates from its result.
PyMethodDef kCrossingMethods[] = {
    kit::fastcall_def("detect", kit::method<kCrossingDetect, crossing_detect>,
                      "detect($self, input)\n--\n\n"
                      "Mark the samples at which each channel changes sign.\n\n"
                      "A crossing needs both the sample and the one before it (possibly the last\n"
                      "sample of the previous block) outside the dead band ``|v| <= threshold``. The\n"
                      "first sample after construction or reset only primes the history.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New bool array of shape (samples, channels), True at each crossing.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> zc = vorla.ZeroCrossingDetector(2)\n"
                      "    >>> block = np.array([[1, 1], [-1, 1], [1, 1], [-1, 1]], dtype=np.float32)\n"
                      "    >>> zc.detect(block)\n"
                      "    array([[False, False],\n"
                      "           [ True, False],\n"
                      "           [ True, False],\n"
                      "           [ True, False]])\n"),
    kit::fastcall_def("zcr", kit::method<kCrossingZcr, crossing_zcr>,
                      "zcr($self, input)\n--\n\n"
                      "Zero-crossing rate of each channel over a block.\n\n"
                      "Runs the same test as detect, with the same effect on the history, and\n"
                      "divides each channel's crossings by the number of samples in the block.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (channels,): crossings per sample; NaN for\n"
                      "    every channel when the block has no samples.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> zc = vorla.ZeroCrossingDetector(2)\n"
                      "    >>> block = np.array([[1, 1], [-1, 1], [1, 1], [-1, 1]], dtype=np.float32)\n"
                      "    >>> zc.zcr(block)\n"
                      "    array([0.75, 0.  ], dtype=float32)\n"),
    kit::noargs_def("reset", kit::method_noargs<crossing_reset>,
                    "reset($self)\n--\n\n"
                    "Forget the sample history; the next sample only primes it again.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Both values are fixed at construction and read from CrossingState, so neither getter has to
// visit the variant.
PyGetSetDef kCrossingProperties[] = {
    kit::property_def("channels", kit::getter<crossing_channels>, "Get the number of channels."),
    kit::property_def("threshold", kit::getter<crossing_threshold>,
                      "Get the half-width of the dead band around zero."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The default shown in the signature line is only text. The value in force comes from value_or in
// make_crossing, so the two have to be changed together.
constexpr const char* kCrossingDoc =
    "ZeroCrossingDetector(channels, threshold=0.0)\n--\n\n"
    "Multichannel zero-crossing detector with a dead band.\n\n"
    "A crossing is a change of sign between consecutive samples of a channel, both\n"
    "outside the band ``|v| <= threshold``, so noise hovering around zero does not\n"
    "chatter. The last sample of each channel is kept between calls, so a crossing\n"
    "between two blocks is found in the first row of the second. detect and zcr\n"
    "share that history.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    threshold: Half-width of the dead band, stored as float32 (default 0.0:\n"
    "        only exact zeros are in the band).\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> zc = vorla.ZeroCrossingDetector(8, threshold=0.05)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((250, 8), dtype=np.float32)\n"
    "    >>> rate = zc.zcr(block)  # crossings per sample, one per channel\n";

}  // namespace

// Defined outside the unnamed namespace so that other translation units can link to it; the
// tables, the state type and the functions it refers to stay private to this one. CPython splits a
// dotted type name at its last dot, so the part before it becomes the class's __module__.
PyObject* create_threshold_detector(PyObject*) {
    return kit::make_class<ThresholdState>({.name = "builtins.ThresholdDetector",
                                            .doc = kThresholdDoc,
                                            .constructor = kit::constructor<kThresholdNew, make_threshold>,
                                            .repr = kit::repr<threshold_repr>,
                                            .methods = kThresholdMethods,
                                            .properties = kThresholdProperties});
}

// The state type given to make_class must be the one that the constructor returns and that the
// repr, methods and getters take as their first parameter; here that is AdaptiveState throughout.
PyObject* create_adaptive_threshold_detector(PyObject*) {
    return kit::make_class<AdaptiveState>({.name = "builtins.AdaptiveThresholdDetector",
                                           .doc = kAdaptiveDoc,
                                           .constructor = kit::constructor<kAdaptiveNew, make_adaptive>,
                                           .repr = kit::repr<adaptive_repr>,
                                           .methods = kAdaptiveMethods,
                                           .properties = kAdaptiveProperties});
}

// Follows the same pattern with CrossingState. A new method or property goes into the tables
// above, before their null entries, and needs no change here.
PyObject* create_zero_crossing_detector(PyObject*) {
    return kit::make_class<CrossingState>({.name = "builtins.ZeroCrossingDetector",
                                           .doc = kCrossingDoc,
                                           .constructor = kit::constructor<kCrossingNew, make_crossing>,
                                           .repr = kit::repr<crossing_repr>,
                                           .methods = kCrossingMethods,
                                           .properties = kCrossingProperties});
}

}  // namespace vorla
