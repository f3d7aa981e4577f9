// WindowedRms (sliding-window power and RMS per channel) and EnvelopeFollower
// (rectify and smooth with separate attack and release), fed one multichannel
// sample at a time or, for the follower, a (samples, channels) block.
//
// At the fixed channel counts both keep their state inline in the object: the
// largest WindowedRms (64 channels, 128 samples) holds two 32 KiB tables, built in
// place when the object is made. Any other count keeps it, and a buffer for one
// sample, on the heap, allocated once when the object is made. A sample is copied
// into a local array (or that buffer) before the core sees it.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kit/convert.hpp"
#include "kit/format.hpp"
#include "kit/layout.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/envelope.hpp"
#include "tessaline/src/rms.hpp"

namespace vorla {

namespace {

using tessaline::kDynamic;

// Binds two streaming trackers to Python. A call passes through a kit converter and a shape check,
// then std::visit finds the core held in the state's variant and an overload of add_sample or fold
// copies the input for it. Results go into new arrays, so nothing returned to Python points into a
// tracker. The checks come before the core is touched, which is why a rejected sample leaves the
// state as it was. The two create functions at the end tie the method tables, properties and
// constructors to their classes.
void check_sample(std::size_t given, std::size_t channels) {
    if (given != channels) {
        kit::raise_value_error(kit::format("Sample has {} elements, expected {}", given, channels));
    }
}

// ---------------------------------------------------------------- WindowedRms

using tessaline::kRmsChannels;
using tessaline::kRmsWindows;

// Keyed window first: each window size has its own general alternative.
template <std::size_t W, std::size_t C>
using RmsCore = tessaline::WindowedRms<C, W>;

// Counts without a fixed instantiation: the ring, the window sums and the sample
// being added live on the heap, allocated here once; the kDynamic core views them.
template <std::size_t W>
struct GeneralRms {
    using Core = tessaline::WindowedRms<kDynamic, W>;
    // Declared ahead of `core` because members are initialised in declaration order and the core's
    // constructor receives a span over this block. Moving the pointer leaves the block at its
    // address, so a span to it stays valid.
    std::unique_ptr<float[]> state;   // core state
    // Reused by add_sample for each new sample, which keeps the per-sample path free of
    // allocation.
    std::unique_ptr<float[]> sample;  // the sample being added
    Core core;                        // views `state`

    // The blocks are allocated without being zeroed. The sample buffer is filled before it is
    // read, but nothing here gives the state its first values, so that is left to the core's
    // constructor. Both uses of storage_size take the same count, so the span covers exactly what
    // was allocated.
    explicit GeneralRms(std::size_t channels)
        : state(std::make_unique_for_overwrite<float[]>(Core::storage_size(channels))),
          sample(std::make_unique_for_overwrite<float[]>(channels)),
          core(std::span<float>(state.get(), Core::storage_size(channels)), channels) {}
};

using RmsVariant = kit::SizedCountVariant<RmsCore, kRmsWindows, kRmsChannels, GeneralRms>;

// `channels` must agree with the core inside the variant: rms_process checks the input against it,
// and window_values sizes the array that the core writes into by it.
struct RmsState {
    RmsVariant rms;           // the tracker sized for (channels, window_size)
    std::size_t channels;     // as given to the constructor
    std::size_t window_size;  // as given to the constructor
};

RmsState make_rms(std::size_t channels, std::size_t window_size) {
    // Runs ahead of the window check because the class documentation promises that order: channels
    // 0 with window 100 is reported as a channel error.
    kit::check_count(channels, "channels");
    if (!kit::is_fixed<kRmsWindows>(window_size)) kit::raise_value_error("window_size must be 16, 32, 64, or 128");
    // The window size goes first here, although the constructor takes it second, because the
    // variant is keyed by window before channels. The result initialises the member directly,
    // which matters for the largest core, whose tables take 64 * 128 * 4 = 32,768 bytes each.
    return RmsState{kit::make_sized_counted<RmsVariant, kRmsWindows, kRmsChannels>(window_size, channels), channels,
                    window_size};
}

// Chosen for cores with a channel count fixed at compile time. Counts outside that set arrive
// wrapped in GeneralRms and take the overload below.
template <std::size_t C, std::size_t W>
void add_sample(tessaline::WindowedRms<C, W>& r, const float* sample) {
    std::array<float, C> x;
    // Copies exactly C floats, 32 bytes for 8 channels, whatever the length of the caller's array,
    // so check_sample must have passed first. A byte copy also puts no alignment demand on the
    // source.
    std::memcpy(x.data(), sample, sizeof x);
    r.process(x.data());
}

template <std::size_t W>
void add_sample(GeneralRms<W>& g, const float* sample) {
    // The size comes from the core at run time and equals the count the buffer was allocated with,
    // so the copy fills it exactly.
    std::memcpy(g.sample.get(), sample, g.core.channels() * sizeof(float));
    g.core.process(g.sample.get());
}

void rms_process(RmsState& s, const kit::Vector<float>& sample) {
    // Has to precede the visit: once the core has taken a sample in, a late error could no longer
    // leave the window unchanged.
    check_sample(sample.size, s.channels);
    // The generic lambda is compiled once per alternative, and overload resolution then picks the
    // fixed or the heap version of add_sample.
    std::visit([&](auto& r) { add_sample(r, sample.data); }, s.rms);
}

bool rms_ready(const RmsState& s) {
    // core_of lets one lambda serve both kinds of alternative, the bare core and the struct that
    // wraps a core with its buffers.
    return std::visit([](const auto& r) { return kit::core_of(r).ready(); }, s.rms);
}

// None while the window is filling, else a new array from `read`.
template <class Read>
kit::Object window_values(const RmsState& s, Read read) {
    // Tested before the array is made, so polling during the fill creates no array. With a window
    // of 64, the calls after samples 1 to 63 end here.
    if (!rms_ready(s)) return kit::Object::borrow(Py_None);
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    std::visit([&](const auto& r) { read(kit::core_of(r), out.data); }, s.rms);
    // `out.object` is a member, not a local variable, so the return would not move it without
    // being told to.
    return std::move(out.object);
}

// Shares everything with rms_power except the read step: window_values does the readiness test and
// provides the array, and the lambda only names which core function fills it.
kit::Object rms_rms(const RmsState& s) {
    return window_values(s, [](const auto& r, float* out) { r.rms(out); });
}

kit::Object rms_power(const RmsState& s) {
    return window_values(s, [](const auto& r, float* out) { r.power(out); });
}

// Only the core is reset; the channel count and window size stay, so the same tracker can go on
// with a new recording. Until the window has filled again, rms and power return None.
void rms_reset(RmsState& s) {
    std::visit([](auto& r) { kit::core_of(r).reset(); }, s.rms);
}

std::size_t rms_count(const RmsState& s) {
    return std::visit([](const auto& r) { return kit::core_of(r).count(); }, s.rms);
}
bool rms_is_ready(const RmsState& s) { return rms_ready(s); }
std::size_t rms_channels(const RmsState& s) { return s.channels; }
std::size_t rms_window_size(const RmsState& s) { return s.window_size; }

// Readiness is asked of the core at the moment of the call, so the text changes once the window
// fills.
std::string rms_repr(const RmsState& s) {
    return kit::format("WindowedRms(channels={}, window_size={}, is_ready={})", s.channels, s.window_size,
                       rms_ready(s));
}

// The names stand in the order of make_rms's parameters, not in the window-first order used for
// the variant.
constexpr kit::Params<2> kRmsNew{"WindowedRms.__new__()", {"channels", "window_size"}};
constexpr kit::Params<1> kRmsProcess{"WindowedRms.process()", {"sample"}};

// In each text the part before the "--" line is the signature that CPython splits off for
// introspection, and the rest becomes the docstring, so that separator has to stay intact. The
// null entry ends the table.
PyMethodDef kRmsMethods[] = {
    kit::fastcall_def("process", kit::method<kRmsProcess, rms_process>,
                      "process($self, sample)\n--\n\n"
                      "Add one sample (one value per channel) to the window.\n\n"
                      "Once the window is full, each new sample replaces the oldest.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements;\n"
                      "        the tracker is left unchanged.\n"
                      "    TypeError: If sample is not a contiguous 1-D float32 array.\n\n"
                      "Example:\n"
                      "    >>> rms = vorla.WindowedRms(8, 64)\n"
                      "    >>> rms.process(np.zeros(8, dtype=np.float32))\n"),
    kit::noargs_def("rms", kit::method_noargs<rms_rms>,
                    "rms($self)\n--\n\n"
                    "Get the current RMS values.\n\n"
                    "Returns:\n"
                    "    New float32 array of shape (channels,): the square root of the mean\n"
                    "    square of each channel over the window; None until the window is full.\n"),
    kit::noargs_def("power", kit::method_noargs<rms_power>,
                    "power($self)\n--\n\n"
                    "Get the current power values (more efficient than RMS).\n\n"
                    "Returns:\n"
                    "    New float32 array of shape (channels,): the mean square of each channel\n"
                    "    over the window; None until the window is full.\n"),
    kit::noargs_def("reset", kit::method_noargs<rms_reset>,
                    "reset($self)\n--\n\n"
                    "Reset the tracker to initial state.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry supplies a getter and no setter. As with the methods, the null entry marks the end.
PyGetSetDef kRmsProperties[] = {
    kit::property_def("count", kit::getter<rms_count>, "Get the number of samples processed."),
    kit::property_def("is_ready", kit::getter<rms_is_ready>, "Check if window is full (RMS values are ready)."),
    kit::property_def("channels", kit::getter<rms_channels>, "Get the number of channels."),
    kit::property_def("window_size", kit::getter<rms_window_size>, "Get the window size."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The example feeds exactly 64 rows into a window of 64, so the last row completes it. With 63
// rows rms() would return None and the .shape lookup would fail.
constexpr const char* kRmsDoc =
    "WindowedRms(channels, window_size)\n--\n\n"
    "Windowed RMS tracker for EEG power features and amplitude tracking.\n\n"
    "Tracks, sample by sample, the mean power (mean square) and the root mean\n"
    "square of each channel over the last `window_size` samples, at constant cost\n"
    "per sample whatever the window size. Values are available once the window is\n"
    "full. The window's sum is made only of the squares of the samples it holds, so\n"
    "it is never negative and a large burst leaves no trace once it has left the\n"
    "window.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1 (any montage).\n"
    "    window_size: Window length in samples: 16, 32, 64 or 128.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0 or window_size is unsupported (checked in\n"
    "        that order).\n\n"
    "Example:\n"
    "    >>> rms = vorla.WindowedRms(19, 64)\n"
    "    >>> x = np.ones((64, 19), dtype=np.float32)  # (samples, channels)\n"
    "    >>> for sample in x:\n"
    "    ...     rms.process(sample)\n"
    "    >>> rms.rms().shape  # None before 64 samples\n"
    "    (19,)\n";

// ---------------------------------------------------------------- EnvelopeFollower

using tessaline::kEnvelopeChannels;

// Counts without a fixed instantiation: the envelope and the sample being folded in
// live on the heap, allocated here once; the kDynamic core views the envelope.
struct GeneralEnvelope {
    using Core = tessaline::EnvelopeFollower<kDynamic>;
    // Must stay above `core`, whose constructor is given a span over this block. One float per
    // channel is enough, since the follower keeps no past samples.
    std::unique_ptr<float[]> envelope;  // core state
    std::unique_ptr<float[]> sample;    // the sample being folded in
    Core core;                          // views `envelope`

    // The parameters after the channel count match what make_envelope_checked passes on: the two
    // coefficients, already computed from the times, and the rectification kind.
    GeneralEnvelope(std::size_t channels, float attack, float release, tessaline::Rectification kind)
        : envelope(std::make_unique_for_overwrite<float[]>(channels)),
          sample(std::make_unique_for_overwrite<float[]>(channels)),
          core(std::span<float>(envelope.get(), channels), attack, release, kind) {}
};

using EnvelopeVariant = kit::CountVariant<tessaline::EnvelopeFollower, kEnvelopeChannels, GeneralEnvelope>;

// The core is built from coefficients, so the rate and times are kept here as given. The
// properties and the repr can then report them exactly instead of working them back from a rounded
// coefficient.
struct EnvelopeState {
    EnvelopeVariant follower;   // the follower sized for `channels`
    std::size_t channels;       // as given to the constructor
    float sample_rate;          // Hz, as given
    float attack_time;          // seconds, as given
    float release_time;         // seconds, as given
    std::string rectification;  // "absolute" or "squared"
};

// Checks in the order the constructors document: rectification, sample rate,
// times, channel count. A zero time is allowed (no smoothing in that direction);
// a negative or NaN one, or a sample rate that is not positive, would give a
// coefficient outside [0, 1] and an envelope that diverges or turns NaN.
EnvelopeState make_envelope_checked(std::size_t channels, float sample_rate, float attack_time,
                                    float release_time, std::optional<std::string> rectification,
                                    const char* attack_message, const char* release_message) {
    // An omitted rectification becomes the text "absolute" here, so the property later reports the
    // mode in use and not an empty value.
    std::string rect = rectification.value_or("absolute");
    tessaline::Rectification kind;
    if (rect == "absolute") {
        kind = tessaline::Rectification::Absolute;
    } else if (rect == "squared") {
        kind = tessaline::Rectification::Squared;
    } else {
        // `kind` is assigned only on the two accepted branches, so this call must not return;
        // otherwise an unset value would reach the core.
        kit::raise_value_error("rectification must be 'absolute' or 'squared'");
    }
    // Written as a negated comparison so that NaN fails too: NaN > 0 is false and the error is
    // raised, whereas sample_rate <= 0 would let NaN through.
    if (!(sample_rate > 0.0f)) kit::raise_value_error("sample_rate must be positive");
    if (!(attack_time >= 0.0f)) kit::raise_value_error(attack_message);
    // Reached only when the attack time was accepted. For make_symmetric both times are the same
    // value, so this check cannot fail there.
    if (!(release_time >= 0.0f)) kit::raise_value_error(release_message);
    // Checked last although it is the first parameter, so 0 channels with an unknown rectification
    // is reported as a rectification error.
    kit::check_count(channels, "channels");
    // By the formula in the class documentation, 250 Hz with an attack of 0.01 s gives 1 - exp(-2
    // pi / 2.5), about 0.92. A release of 0.1 s gives 1 - exp(-2 pi / 25), about 0.22, so such an
    // envelope rises faster than it falls.
    const float attack = tessaline::envelope_coefficient(sample_rate, attack_time);
    const float release = tessaline::envelope_coefficient(sample_rate, release_time);
    return EnvelopeState{
        kit::make_counted<EnvelopeVariant, kEnvelopeChannels>(channels, attack, release, kind),
        channels,
        sample_rate,
        attack_time,
        release_time,
        std::move(rect)};
}

// Supplies error texts that name the two separate time arguments, while the checks themselves live
// in make_envelope_checked.
EnvelopeState make_envelope(std::size_t channels, float sample_rate, float attack_time, float release_time,
                            std::optional<std::string> rectification) {
    return make_envelope_checked(channels, sample_rate, attack_time, release_time, std::move(rectification),
                                 "attack_time must be non-negative", "release_time must be non-negative");
}

// Uses the one time for both directions. The same message is passed twice so that an error names
// smoothing_time, the argument the caller really gave.
EnvelopeState make_symmetric(std::size_t channels, float sample_rate, float smoothing_time,
                             std::optional<std::string> rectification) {
    return make_envelope_checked(channels, sample_rate, smoothing_time, smoothing_time, std::move(rectification),
                                 "smoothing_time must be non-negative", "smoothing_time must be non-negative");
}

// Folds in `rows` samples of the follower's channel count, one after the other from
// `in`, writing the envelope after each to `out` one after the other.
template <std::size_t C>
void fold(tessaline::EnvelopeFollower<C>& e, const char* in, std::size_t rows, float* out) {
    std::array<float, C> x;
    // Rows must be taken in increasing order because the envelope left by one row is the starting
    // point of the next. With 0 rows the loop does nothing and the envelope stays as it was.
    for (std::size_t r = 0; r < rows; ++r) {
        // The input offset counts bytes and the output offset counts floats. For 8 channels, row 2
        // is read from byte 2 * 32 = 64 and its envelope is written from element 16.
        std::memcpy(x.data(), in + r * sizeof x, sizeof x);
        e.process(x.data(), out + r * C);
    }
}

void fold(GeneralEnvelope& g, const char* in, std::size_t rows, float* out) {
    const std::size_t c = g.core.channels();
    for (std::size_t r = 0; r < rows; ++r) {
        // The same walk with a run-time channel count: the source offset is in bytes, hence the
        // sizeof factor that the output offset lacks.
        std::memcpy(g.sample.get(), in + r * c * sizeof(float), c * sizeof(float));
        g.core.process(g.sample.get(), out + r * c);
    }
}

kit::NewArray<float> envelope_process(EnvelopeState& s, const kit::Vector<float>& sample) {
    check_sample(sample.size, s.channels);
    // Made before the fold, so a call that stops at this step has not changed the envelope.
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    // A single sample is treated as a block of one row. The cast to a byte pointer is there
    // because fold takes its input in bytes, the form in which a block's base is passed as well.
    std::visit([&](auto& e) { fold(e, reinterpret_cast<const char*>(sample.data), 1, out.data); }, s.follower);
    return out;
}

// Checked in this order: the column count, then the layout (only a C-ordered
// block is read), so a block with the wrong width is reported as such whatever
// its layout.
kit::NewArray<float> envelope_process_block(EnvelopeState& s, const kit::Strided<float>& block) {
    if (block.cols != s.channels) {
        kit::raise_value_error(kit::format("Block has {} channels, expected {}", block.cols, s.channels));
    }
    // fold steps from row to row by channels * sizeof(float) and never looks at strides, so a
    // transposed or sliced view would be read from the wrong places.
    kit::require_c_contiguous(block);
    // Takes the row count as it is, so an empty block yields an array of shape (0, channels).
    kit::NewArray<float> out = kit::new_array<float>(block.rows, s.channels);
    std::visit([&](auto& e) { fold(e, block.base, block.rows, out.data); }, s.follower);
    return out;
}

kit::NewArray<float> envelope_current(const EnvelopeState& s) {
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    // Copies the values out, so an array obtained earlier keeps its contents when more samples are
    // folded in or the follower is reset.
    std::visit([&](const auto& e) { std::memcpy(out.data, kit::core_of(e).envelope(), s.channels * sizeof(float)); },
               s.follower);
    return out;
}

// Clears the envelope only; the times, rate and rectification mode remain in force.
void envelope_reset(EnvelopeState& s) {
    std::visit([](auto& e) { kit::core_of(e).reset(); }, s.follower);
}

std::size_t envelope_channels(const EnvelopeState& s) { return s.channels; }
float envelope_sample_rate(const EnvelopeState& s) { return s.sample_rate; }
float envelope_attack_time(const EnvelopeState& s) { return s.attack_time; }
float envelope_release_time(const EnvelopeState& s) { return s.release_time; }
std::string envelope_rectification(const EnvelopeState& s) { return s.rectification; }

std::string envelope_repr(const EnvelopeState& s) {
    return kit::format("EnvelopeFollower(channels={}, sample_rate={}, attack={}, release={}, rectification='{}')",
                       s.channels, s.sample_rate, s.attack_time, s.release_time, s.rectification);
}

// The trailing 4 matches the four leading parameters of make_envelope that are not std::optional,
// and the 3 below does the same for make_symmetric. A new parameter means updating the names, the
// number and the C++ signature together.
constexpr kit::Params<5> kEnvelopeNew{
    "EnvelopeFollower.__new__()", {"channels", "sample_rate", "attack_time", "release_time", "rectification"}, 4};
constexpr kit::Params<4> kEnvelopeSymmetric{
    "EnvelopeFollower.symmetric()", {"channels", "sample_rate", "smoothing_time", "rectification"}, 3};
constexpr kit::Params<1> kEnvelopeProcess{"EnvelopeFollower.process()", {"sample"}};
constexpr kit::Params<1> kEnvelopeProcessBlock{"EnvelopeFollower.process_block()", {"block"}};

// The entry for `symmetric` differs from the others: it is called on the class without an
// instance, so it carries METH_STATIC, goes through kit::factory, and its signature has no $self.
PyMethodDef kEnvelopeMethods[] = {
    kit::fastcall_def("symmetric", kit::factory<kEnvelopeSymmetric, make_symmetric>,
                      "symmetric(channels, sample_rate, smoothing_time, rectification=\"absolute\")\n--\n\n"
                      "Create an envelope follower with symmetric attack/release.\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1 (any montage).\n"
                      "    sample_rate: Sampling rate in Hz, above 0.\n"
                      "    smoothing_time: Attack and release time constant in seconds, at least 0.\n"
                      "    rectification: \"absolute\" (``|x|``) or \"squared\" (x * x).\n\n"
                      "Returns:\n"
                      "    A new EnvelopeFollower whose attack_time and release_time are both\n"
                      "    smoothing_time, with a zero envelope.\n\n"
                      "Raises:\n"
                      "    ValueError: If rectification is not \"absolute\" or \"squared\", sample_rate\n"
                      "        is not above 0, smoothing_time is negative or NaN, or channels is\n"
                      "        0 (checked in that order).\n\n"
                      "Example:\n"
                      "    >>> env = vorla.EnvelopeFollower.symmetric(22, 250.0, 0.05)\n"
                      "    >>> env.attack_time == env.release_time\n"
                      "    True\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kEnvelopeProcess, envelope_process>,
                      "process($self, sample)\n--\n\n"
                      "Fold one sample (one value per channel) into the envelope.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (channels,): the envelope after this sample.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements;\n"
                      "        the envelope is left unchanged.\n"
                      "    TypeError: If sample is not a contiguous 1-D float32 array.\n\n"
                      "Example:\n"
                      "    >>> env = vorla.EnvelopeFollower(8, 250.0, attack_time=0.01, release_time=0.1)\n"
                      "    >>> e = env.process(np.ones(8, dtype=np.float32))\n"),
    kit::fastcall_def("process_block", kit::method<kEnvelopeProcessBlock, envelope_process_block>,
                      "process_block($self, block)\n--\n\n"
                      "Fold a block of samples into the envelope, row by row.\n\n"
                      "Gives exactly what calling process on each row in turn gives.\n\n"
                      "Args:\n"
                      "    block: 2-D C-contiguous float32 array of shape (samples, channels).\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (samples, channels): row i is the envelope\n"
                      "    after input row i. A block with no rows gives shape (0, channels).\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n"
                      "    TypeError: If block is not a C-contiguous 2-D float32 array.\n\n"
                      "Example:\n"
                      "    >>> env = vorla.EnvelopeFollower(8, 250.0, attack_time=0.01, release_time=0.1)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
                      "    >>> envelopes = env.process_block(block)\n"),
    kit::noargs_def("current", kit::method_noargs<envelope_current>,
                    "current($self)\n--\n\n"
                    "Get the current envelope values.\n"),
    kit::noargs_def("reset", kit::method_noargs<envelope_reset>,
                    "reset($self)\n--\n\n"
                    "Reset the envelope to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The times and the rate come from the values stored at construction, not from the core, so
// reading them never involves the variant.
PyGetSetDef kEnvelopeProperties[] = {
    kit::property_def("channels", kit::getter<envelope_channels>, "Get the number of channels."),
    kit::property_def("sample_rate", kit::getter<envelope_sample_rate>, "Get the sample rate in Hz."),
    kit::property_def("attack_time", kit::getter<envelope_attack_time>, "Get the attack time in seconds."),
    kit::property_def("release_time", kit::getter<envelope_release_time>, "Get the release time in seconds."),
    kit::property_def("rectification", kit::getter<envelope_rectification>,
                      "Get the rectification mode ('absolute' or 'squared')."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The order of errors under "Raises" repeats the order of the checks in make_envelope_checked, and
// the text for `symmetric` does so too, so a change to one needs the others changed.
constexpr const char* kEnvelopeDoc =
    "EnvelopeFollower(channels, sample_rate, attack_time, release_time, rectification=\"absolute\")\n--\n\n"
    "Multichannel amplitude envelope follower.\n\n"
    "Each sample is rectified (``|x|`` or x * x), then smoothed by exponential\n"
    "(one-pole) smoothing with separate attack and release time constants: the\n"
    "attack coefficient applies while the rectified input is above the envelope,\n"
    "the release coefficient otherwise. A time constant tau acts as a low-pass with\n"
    "cut-off 1/tau Hz, coefficient 1 - exp(-2 pi / (sample_rate * tau)); a time of 0\n"
    "makes the envelope follow the input at once in that direction. The envelope\n"
    "persists between calls, so a recording can be fed sample by sample or block by\n"
    "block.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1 (any montage).\n"
    "    sample_rate: Sampling rate in Hz, above 0.\n"
    "    attack_time: Attack time constant in seconds, at least 0.\n"
    "    release_time: Release time constant in seconds, at least 0.\n"
    "    rectification: \"absolute\" (default) or \"squared\".\n\n"
    "Raises:\n"
    "    ValueError: If rectification is not \"absolute\" or \"squared\", sample_rate is\n"
    "        not above 0, a time is negative or NaN, or channels is 0 (checked in\n"
    "        that order).\n\n"
    "Example:\n"
    "    >>> env = vorla.EnvelopeFollower(19, 250.0, attack_time=0.01, release_time=0.1)\n"
    "    >>> block = np.ones((100, 19), dtype=np.float32)  # (samples, channels)\n"
    "    >>> env.process_block(block).shape\n"
    "    (100, 19)\n";

}  // namespace

// Returns the class object itself; make_envelope runs later, when Python constructs an instance.
// The tables and the text passed here live at namespace scope, so they outlast the class that
// refers to them.
PyObject* create_envelope_follower(PyObject*) {
    return kit::make_class<EnvelopeState>({.name = "builtins.EnvelopeFollower",
                                           .doc = kEnvelopeDoc,
                                           .constructor = kit::constructor<kEnvelopeNew, make_envelope>,
                                           .repr = kit::repr<envelope_repr>,
                                           .methods = kEnvelopeMethods,
                                           .properties = kEnvelopeProperties});
}

// Follows the same pattern with RmsState as the stored value. The kRmsNew record names the
// arguments, and make_rms validates them before any state exists.
PyObject* create_windowed_rms(PyObject*) {
    return kit::make_class<RmsState>({.name = "builtins.WindowedRms",
                                      .doc = kRmsDoc,
                                      .constructor = kit::constructor<kRmsNew, make_rms>,
                                      .repr = kit::repr<rms_repr>,
                                      .methods = kRmsMethods,
                                      .properties = kRmsProperties});
}

}  // namespace vorla
