// ArtifactDetector (amplitude and gradient limits) and ZscoreArtifact (z-score
// against running statistics), one sample vector per call.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/artifact.hpp"

namespace vorla {

namespace {

using tessaline::kArtifactChannels;
using tessaline::kDynamic;

// Limits are compared strictly, and no float is strictly above +inf, so a test given this limit
// can't flag anything. The core needs no separate on/off switch for either test.
constexpr float kOff = std::numeric_limits<float>::infinity();  // a disabled limit

// The cores receive a bare pointer without a length, so the element count has to be compared here
// first. Each function that takes a sample calls this before it allocates or touches detector
// state, so a rejected sample leaves the detector as it was. For 8 channels, a 7-element sample
// raises "Sample has 7 elements, expected 8".
void check_sample(const kit::Vector<float>& sample, std::size_t channels) {
    // The match must be exact: a longer sample is refused too, not cut to the first channels.
    if (sample.size != channels) {
        kit::raise_value_error(kit::format("Sample has {} elements, expected {}", sample.size, channels));
    }
}

// ---- ArtifactDetector ----

template <std::size_t N>
using ArtifactCore = tessaline::ArtifactDetector<N>;

// Counts without a fixed instantiation: the previous samples and the flags scratch
// live on the heap, allocated here once, and the kDynamic core views them.
struct GeneralArtifact {
    // Must stay declared before core. Members are built in declaration order, and core's
    // constructor takes a span over this block. make_unique fills it with zeros. Moving the struct
    // hands over the same heap block, so the address that core views doesn't change.
    std::unique_ptr<float[]> previous;  // core state, one per channel
    // A plain bool array and not std::vector<bool>, whose packed bits can't be passed as the bool*
    // that detect writes to. Its contents mean nothing between calls.
    std::unique_ptr<bool[]> flags;      // one row of flags, for detect_any / detect_count
    // Holds a view and doesn't own the samples, so it must not outlive previous. Being declared
    // last, it is destroyed first.
    tessaline::ArtifactDetector<kDynamic> core;

    // The span length and the allocation use the same channel count; if they differed, the core
    // could run past the block. The caller must have checked the count already.
    GeneralArtifact(std::size_t channels, float amplitude, float gradient)
        : previous(std::make_unique<float[]>(channels)),
          flags(std::make_unique<bool[]>(channels)),
          core(std::span<float>(previous.get(), channels), amplitude, gradient) {}
};

using ArtifactVariant = kit::CountVariant<ArtifactCore, kArtifactChannels, GeneralArtifact>;

// What one Python ArtifactDetector holds. The count and limits sit beside the variant so that
// length checks, getters and repr can read them without a visit. The functions here set them once,
// in make_artifact, which keeps them equal to what the core was given.
struct ArtifactState {
    ArtifactVariant detector;
    std::size_t channels;  // as given to the constructor
    float amplitude;       // stored limits, +inf when disabled
    float gradient;
};

// Shared by the constructor and both static factories, so the channel checks live in one place.
// They run before make_counted, because the general alternative allocates one float and one bool
// per channel. The two limits are passed on unchecked.
ArtifactState make_artifact(std::uint64_t channels, float amplitude, float gradient) {
    if (channels == 0) kit::raise_value_error("channels must be >= 1");
    kit::check_size(channels, "channels");
    // make_counted picks the variant alternative from the run-time count: a fixed-size core if
    // kArtifactChannels has that count, otherwise GeneralArtifact. Both are built from the same
    // three arguments.
    return ArtifactState{kit::make_counted<ArtifactVariant, kArtifactChannels>(channels, amplitude, gradient),
                         channels, amplitude, gradient};
}

// With threshold 150, a channel going from -100 to 100 is not flagged: both magnitudes are 100,
// and the jump of 200 is compared with +inf.
ArtifactState make_amplitude_only(std::uint64_t channels, float threshold) {
    return make_artifact(channels, threshold, kOff);
}

// With threshold 50, a first value of 400 passes, because the first sample has no jump to judge
// and the amplitude limit is +inf. A following 460 is flagged for its jump of 60.
ArtifactState make_gradient_only(std::uint64_t channels, float threshold) {
    return make_artifact(channels, kOff, threshold);
}

// Flags of one sample into `out`; returns how many are set.
template <std::size_t N>
std::size_t flag(ArtifactCore<N>& core, const float* x, bool* out) {
    // For a fixed count the variant alternative is the core itself, so detect is called on it
    // directly.
    return core.detect(x, out);
}
// Overload for the general alternative, which wraps its core in a struct. Having the same
// signature as the template lets one generic lambda serve both kinds in std::visit.
std::size_t flag(GeneralArtifact& g, const float* x, bool* out) { return g.core.detect(x, out); }

// Flags into a scratch row, for the reductions.
template <std::size_t N>
std::size_t count_flags(ArtifactCore<N>& core, const float* x) {
    // Left uninitialised on purpose: it is just a place for detect to write. The result is the
    // count detect returns, and the flags are not read back here.
    std::array<bool, N> flags;
    return core.detect(x, flags.data());
}
// The count isn't known at compile time, so a stack array won't do. Reusing g.flags spares a heap
// allocation per sample, but it also means that two calls on one detector must not overlap.
std::size_t count_flags(GeneralArtifact& g, const float* x) { return g.core.detect(x, g.flags.get()); }

// Takes the state by non-const reference because detecting also stores the sample as the next
// call's previous one. Samples must therefore arrive in time order, once each.
kit::NewArray<bool> artifact_detect(ArtifactState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    // Allocated before the core runs, so an exception here leaves the previous sample unmoved and
    // the same sample can be passed again.
    kit::NewArray<bool> out = kit::new_array<bool>(s.channels);
    // The lambda's auto& resolves to the matching flag overload for the alternative held. The
    // returned count is dropped, as the caller gets the whole row.
    std::visit([&](auto& d) { flag(d, sample.data, out.data); }, s.detector);
    return out;
}

// Advances the previous sample just as artifact_detect does, so calling both on one frame changes
// the answer. With limits 150 and 50 and a channel going from 0 to 60, the first call flags the
// jump of 60; a second call on the same frame sees a jump of 0 and flags nothing.
std::size_t artifact_detect_count(ArtifactState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    return std::visit([&](auto& d) { return count_flags(d, sample.data); }, s.detector);
}

// Goes through the full count and doesn't stop at the first flagged channel, since each channel's
// previous sample has to move on. Stopping early would leave later channels comparing against an
// older sample.
bool artifact_detect_any(ArtifactState& s, const kit::Vector<float>& sample) {
    return artifact_detect_count(s, sample) > 0;
}

// Makes the next sample count as the first again, so a gap in the recording isn't judged as a
// jump. Channel count and limits stay.
void artifact_reset(ArtifactState& s) {
    std::visit(
        [](auto& d) {
            // GeneralArtifact has no reset of its own, so the call goes to its core. The branch
            // must be if constexpr: with a plain if, both calls would have to compile for each
            // alternative. decay_t is needed because d is a reference, and a reference type would
            // not compare equal to GeneralArtifact. The flags scratch needs no clearing.
            if constexpr (std::is_same_v<std::decay_t<decltype(d)>, GeneralArtifact>) d.core.reset();
            else d.reset();
        },
        s.detector);
}

std::uint64_t artifact_channels(const ArtifactState& s) { return s.channels; }
// Returns the float32 copy, so a limit that float can't hold exactly reads back slightly changed:
// 0.1 comes back as about 0.100000001.
float artifact_amplitude(const ArtifactState& s) { return s.amplitude; }
float artifact_gradient(const ArtifactState& s) { return s.gradient; }

std::string artifact_repr(const ArtifactState& s) {
    return kit::format("ArtifactDetector(channels={}, amplitude={}, gradient={})", s.channels, s.amplitude,
                       s.gradient);
}

// The names line up by position with make_artifact's parameters. Both limits are float, so the
// compiler would not notice if the two names were swapped.
constexpr kit::Params<3> kArtifactNew{"ArtifactDetector.__new__()",
                                      {"channels", "amplitude_threshold", "gradient_threshold"}};
// Here and in gradient_only the Python name is plain threshold; which limit it sets is decided by
// the function the entry is paired with in the method table.
constexpr kit::Params<2> kAmplitudeOnly{"ArtifactDetector.amplitude_only()", {"channels", "threshold"}};
constexpr kit::Params<2> kGradientOnly{"ArtifactDetector.gradient_only()", {"channels", "threshold"}};
// The three detect variants list just sample; the instance arrives separately as the state
// argument.
constexpr kit::Params<1> kArtifactDetect{"ArtifactDetector.detect()", {"sample"}};
constexpr kit::Params<1> kArtifactDetectAny{"ArtifactDetector.detect_any()", {"sample"}};
constexpr kit::Params<1> kArtifactDetectCount{"ArtifactDetector.detect_count()", {"sample"}};

// The table has static storage because CPython keeps pointers to its entries, and the all-null row
// marks its end. The two factories carry METH_STATIC since they run without an instance. In each
// docstring, the signature line followed by "--" and a blank line is what CPython splits off as
// the text signature for help() and inspect.
PyMethodDef kArtifactMethods[] = {
    kit::fastcall_def("amplitude_only", kit::factory<kAmplitudeOnly, make_amplitude_only>,
                      "amplitude_only(channels, threshold)\n--\n\n"
                      "Create a detector that flags large amplitudes only (no gradient test).\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1.\n"
                      "    threshold: Magnitude limit, stored as float32.\n\n"
                      "Returns:\n"
                      "    ArtifactDetector whose gradient threshold is inf.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ArtifactDetector.amplitude_only(8, 150.0)\n",
                      METH_STATIC),
    kit::fastcall_def("gradient_only", kit::factory<kGradientOnly, make_gradient_only>,
                      "gradient_only(channels, threshold)\n--\n\n"
                      "Create a detector that flags large jumps only (no amplitude test).\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1.\n"
                      "    threshold: Limit on ``|sample - previous sample|``, stored as float32.\n\n"
                      "Returns:\n"
                      "    ArtifactDetector whose amplitude threshold is inf.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ArtifactDetector.gradient_only(8, 50.0)\n",
                      METH_STATIC),
    kit::fastcall_def("detect", kit::method<kArtifactDetect, artifact_detect>,
                      "detect($self, sample)\n--\n\n"
                      "Flag the channels of one sample that are artifacts.\n\n"
                      "A channel is flagged when ``|sample|`` is strictly above the amplitude\n"
                      "threshold or ``|sample - previous sample|`` strictly above the gradient\n"
                      "threshold. The first sample after construction or reset is judged on\n"
                      "amplitude alone. Every channel's previous sample moves on, flagged or not.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New bool array of shape (channels,), True where an artifact is flagged.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ArtifactDetector(8, 150.0, 50.0)\n"
                      "    >>> frame = np.array([10, -20, 400, 5, 0, 0, 0, 0], dtype=np.float32)\n"
                      "    >>> det.detect(frame)\n"
                      "    array([False, False,  True, False, False, False, False, False])\n"),
    kit::fastcall_def("detect_any", kit::method<kArtifactDetectAny, artifact_detect_any>,
                      "detect_any($self, sample)\n--\n\n"
                      "Whether any channel of one sample is an artifact.\n\n"
                      "Runs the same test as detect on every channel, with the same effect on\n"
                      "the previous sample.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    True if at least one channel is flagged.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ArtifactDetector(8, 150.0, 50.0)\n"
                      "    >>> frame = np.array([10, -20, 400, 5, 0, 0, 0, 0], dtype=np.float32)\n"
                      "    >>> det.detect_any(frame)\n"
                      "    True\n"),
    kit::fastcall_def("detect_count", kit::method<kArtifactDetectCount, artifact_detect_count>,
                      "detect_count($self, sample)\n--\n\n"
                      "Number of channels of one sample that are artifacts.\n\n"
                      "Runs the same test as detect on every channel, with the same effect on\n"
                      "the previous sample.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    The number of flagged channels, an int.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ArtifactDetector(8, 150.0, 50.0)\n"
                      "    >>> frame = np.array([10, -20, 400, 5, 0, 0, 0, 0], dtype=np.float32)\n"
                      "    >>> det.detect_count(frame)\n"
                      "    1\n"),
    kit::noargs_def("reset", kit::method_noargs<artifact_reset>,
                    "reset($self)\n--\n\n"
                    "Forget the previous sample; the next one is judged on amplitude alone.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry supplies a getter and no setter, so the limits can't be changed from Python; a new
// limit needs a new detector. The all-null row ends the table.
PyGetSetDef kArtifactProperties[] = {
    kit::property_def("channels", kit::getter<artifact_channels>, "Get the number of channels."),
    kit::property_def("amplitude_threshold", kit::getter<artifact_amplitude>,
                      "Get the amplitude threshold (inf when disabled)."),
    kit::property_def("gradient_threshold", kit::getter<artifact_gradient>,
                      "Get the gradient threshold (inf when disabled)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The opening signature line follows the same "--" convention as the method docstrings. A negative
// amplitude limit flags even a 0.0 sample, since a magnitude is at least 0, while NaN escapes
// because comparisons with it are false.
constexpr const char* kArtifactDoc =
    "ArtifactDetector(channels, amplitude_threshold, gradient_threshold)\n--\n\n"
    "Per-sample artifact detector by amplitude and gradient.\n\n"
    "A channel's sample is an artifact when its magnitude is strictly above\n"
    "amplitude_threshold, or when its jump from the channel's previous sample is\n"
    "strictly above gradient_threshold. An infinite threshold disables its test\n"
    "(see amplitude_only and gradient_only). Thresholds are not validated: a\n"
    "negative amplitude threshold flags every sample that is not NaN.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    amplitude_threshold: Magnitude limit, stored as float32.\n"
    "    gradient_threshold: Limit on ``|sample - previous sample|``, stored as\n"
    "        float32.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> det = vorla.ArtifactDetector(8, 150.0, 50.0)\n"
    "    >>> frame = np.array([10, -20, 400, 5, 0, 0, 0, 0], dtype=np.float32)\n"
    "    >>> bad = det.detect(frame)  # one flag per channel\n";

// ---- ZscoreArtifact ----

template <std::size_t N>
using ZscoreCore = tessaline::ZscoreArtifact<N>;

// Counts without a fixed instantiation: the statistics live on the heap, allocated
// here once, and the kDynamic core views them.
struct GeneralZscore {
    using Core = tessaline::ZscoreArtifact<kDynamic>;

    // One zero-filled block for all channels; how it is divided is the core's business. It must
    // stay declared before core, which takes a span over it during construction.
    std::unique_ptr<double[]> doubles;  // core state, Core::kDoubles per channel
    Core core;                          // views `doubles`

    // The same product sizes the allocation and the span, so a change to one has to be made to the
    // other. The count must be checked beforehand, as the multiplication is not guarded here.
    GeneralZscore(std::size_t channels, float threshold, std::uint64_t min_samples)
        : doubles(std::make_unique<double[]>(Core::kDoubles * channels)),
          core(std::span<double>(doubles.get(), Core::kDoubles * channels), threshold, min_samples) {}
};

using ZscoreVariant = kit::CountVariant<ZscoreCore, kArtifactChannels, GeneralZscore>;

// Unlike ArtifactState, this keeps no copy of the threshold: threshold, sample count and the
// calibrating and frozen states are asked of the core, so there is nothing to keep in step.
struct ZscoreState {
    ZscoreVariant detector;
    std::size_t channels;  // as given to the constructor
};

// The channel check comes first because GeneralZscore multiplies the count to size its block.
// threshold and min_samples go to the core as given.
ZscoreState make_zscore(std::uint64_t channels, float threshold, std::uint64_t min_samples) {
    kit::check_count(channels, "channels");
    return ZscoreState{kit::make_counted<ZscoreVariant, kArtifactChannels>(channels, threshold, min_samples),
                       channels};
}

// core_of yields the core whether the alternative is one itself or wraps one, so these functions
// need no overload pair like flag. While the detector is frozen the call is accepted but the
// sample is dropped, without an error.
void zscore_update(ZscoreState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    std::visit([&](auto& d) { kit::core_of(d).update(sample.data); }, s.detector);
}

// Const, unlike artifact_detect: testing a sample leaves the statistics alone, so repeating the
// call gives the same flags. During calibration the caller still gets a full array, all False,
// where zscore_zscore returns None.
kit::NewArray<bool> zscore_detect(const ZscoreState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    kit::NewArray<bool> out = kit::new_array<bool>(s.channels);
    std::visit([&](const auto& d) { kit::core_of(d).detect(sample.data, out.data); }, s.detector);
    return out;
}

// The sample joins the statistics before it is tested, which pulls the mean towards it and widens
// sigma. Against n samples that include it, a score can't exceed (n-1)/sqrt(n): 4.90 for n=26 and
// 5.004 for n=27. A threshold of 5.0 therefore can't flag anything before the 27th sample. While
// frozen, the sample is left out and this limit doesn't apply.
kit::NewArray<bool> zscore_update_and_detect(ZscoreState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    kit::NewArray<bool> out = kit::new_array<bool>(s.channels);
    std::visit([&](auto& d) { kit::core_of(d).update_and_detect(sample.data, out.data); }, s.detector);
    return out;
}

// Returns a generic Object because the result is either None or an array. Scores keep their sign:
// with mean 10 and sigma 2, a sample of 16 gives 3.0 and 4 gives -3.0, while detect compares the
// absolute value.
kit::Object zscore_zscore(const ZscoreState& s, const kit::Vector<float>& sample) {
    check_sample(sample, s.channels);
    const bool ready = std::visit([](const auto& d) { return !kit::core_of(d).calibrating(); }, s.detector);
    // None and not a row of zeros, because 0.0 is a real score (a sample equal to the mean, or
    // sigma 0) and callers must be able to tell the cases apart.
    if (!ready) return kit::Object::borrow(Py_None);
    // float64 although samples are float32, matching the double statistics the scores are computed
    // from.
    kit::NewArray<double> out = kit::new_array<double>(s.channels);
    std::visit([&](const auto& d) { kit::core_of(d).zscore(sample.data, out.data); }, s.detector);
    // The explicit move matters: out.object is a member, not a local variable, so a plain return
    // would copy it.
    return std::move(out.object);
}

// Afterwards detect, zscore, mean and std_dev work from the captured values. Freezing too early
// blocks detection: the count can't rise while updates are ignored, so calibration can't finish.
void zscore_freeze(ZscoreState& s) {
    std::visit([](auto& d) { kit::core_of(d).freeze(); }, s.detector);
}
// Samples passed while frozen are not caught up on. After 600 absorbed samples, a freeze, 100
// updates and this call, the count is still 600.
void zscore_unfreeze(ZscoreState& s) {
    std::visit([](auto& d) { kit::core_of(d).unfreeze(); }, s.detector);
}
// Also ends a freeze and starts calibration over, so min_samples new samples are needed before
// anything is flagged again.
void zscore_reset(ZscoreState& s) {
    std::visit([](auto& d) { kit::core_of(d).reset(); }, s.detector);
}

// Needs no sample and doesn't look at calibration, so it gives values even while zscore_zscore
// still returns None.
kit::NewArray<double> zscore_mean(const ZscoreState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.channels);
    std::visit([&](const auto& d) { kit::core_of(d).mean(out.data); }, s.detector);
    return out;
}

// For a channel that has seen 1 and 3, the mean is 2 and the result is sqrt(2 / (2-1)), about
// 1.414. Below two samples the n-1 divisor would be zero or less, hence the fixed 0.0, which in
// turn keeps detect from flagging that channel.
kit::NewArray<double> zscore_std_dev(const ZscoreState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.channels);
    std::visit([&](const auto& d) { kit::core_of(d).std_dev(out.data); }, s.detector);
    return out;
}

bool zscore_calibrating(const ZscoreState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).calibrating(); }, s.detector);
}
// Independent of zscore_calibrating: both are true for a detector frozen before it has absorbed
// min_samples.
bool zscore_frozen(const ZscoreState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).frozen(); }, s.detector);
}
// Counts samples, not usable values per channel. A sample with NaN in one channel still raises it
// by one, though that channel's mean doesn't move, so such a channel may leave calibration with
// fewer real values behind it.
std::uint64_t zscore_sample_count(const ZscoreState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).count(); }, s.detector);
}
std::uint64_t zscore_channels(const ZscoreState& s) { return s.channels; }
float zscore_threshold(const ZscoreState& s) {
    return std::visit([](const auto& d) { return kit::core_of(d).threshold(); }, s.detector);
}

// Includes the calibration state, so the text for one object changes during its life; don't use it
// as a key.
std::string zscore_repr(const ZscoreState& s) {
    return kit::format("ZscoreArtifact(channels={}, threshold={}, is_calibrating={})", s.channels,
                       zscore_threshold(s), zscore_calibrating(s));
}

// Same order as make_zscore's parameters; threshold is a float and min_samples an unsigned
// integer.
constexpr kit::Params<3> kZscoreNew{"ZscoreArtifact.__new__()", {"channels", "threshold", "min_samples"}};
constexpr kit::Params<1> kZscoreUpdate{"ZscoreArtifact.update()", {"sample"}};
constexpr kit::Params<1> kZscoreDetect{"ZscoreArtifact.detect()", {"sample"}};
constexpr kit::Params<1> kZscoreUpdateAndDetect{"ZscoreArtifact.update_and_detect()", {"sample"}};
constexpr kit::Params<1> kZscoreZscore{"ZscoreArtifact.zscore()", {"sample"}};

// No entry is static here, so each needs an instance. The five that take no argument use
// noargs_def and therefore have no Params constant above.
PyMethodDef kZscoreMethods[] = {
    kit::fastcall_def("update", kit::method<kZscoreUpdate, zscore_update>,
                      "update($self, sample)\n--\n\n"
                      "Add one sample to the running statistics (ignored while frozen).\n\n"
                      "A non-finite value leaves its channel's mean and spread as they are; the\n"
                      "sample still counts towards calibration.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ZscoreArtifact(8, 5.0, 500)\n"
                      "    >>> det.update(np.random.default_rng(0).standard_normal(8, dtype=np.float32))\n"),
    kit::fastcall_def("detect", kit::method<kZscoreDetect, zscore_detect>,
                      "detect($self, sample)\n--\n\n"
                      "Flag the channels of one sample whose z-score is above the threshold.\n\n"
                      "A channel is flagged when sigma > 0 and ``|(sample - mean) / sigma|`` is\n"
                      "strictly above the threshold. Nothing is flagged while calibrating. The\n"
                      "statistics are not changed.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New bool array of shape (channels,).\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ZscoreArtifact(8, 5.0, 500)\n"
                      "    >>> frame = np.random.default_rng(0).standard_normal(8, dtype=np.float32)\n"
                      "    >>> bad = det.detect(frame)\n"),
    kit::fastcall_def("update_and_detect", kit::method<kZscoreUpdateAndDetect, zscore_update_and_detect>,
                      "update_and_detect($self, sample)\n--\n\n"
                      "update(sample), then detect(sample).\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New bool array of shape (channels,).\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ZscoreArtifact(8, 5.0, 500)\n"
                      "    >>> frame = np.random.default_rng(0).standard_normal(8, dtype=np.float32)\n"
                      "    >>> bad = det.update_and_detect(frame)\n"),
    kit::fastcall_def("zscore", kit::method<kZscoreZscore, zscore_zscore>,
                      "zscore($self, sample)\n--\n\n"
                      "z-scores of one sample against the statistics in use.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (channels,): (sample - mean) / sigma, 0.0 where\n"
                      "    sigma is 0; None while calibrating.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> det = vorla.ZscoreArtifact(8, 5.0, 500)\n"
                      "    >>> frame = np.random.default_rng(0).standard_normal(8, dtype=np.float32)\n"
                      "    >>> z = det.zscore(frame)\n"),
    kit::noargs_def("freeze", kit::method_noargs<zscore_freeze>,
                    "freeze($self)\n--\n\n"
                    "Capture the current mean and standard deviation and stop updating.\n\n"
                    "Frozen during calibration, the detector stays calibrating until unfreeze().\n"),
    kit::noargs_def("unfreeze", kit::method_noargs<zscore_unfreeze>,
                    "unfreeze($self)\n--\n\n"
                    "Discard the captured values; the running statistics resume from where\n"
                    "they stopped.\n"),
    kit::noargs_def("reset", kit::method_noargs<zscore_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the statistics and the frozen values; threshold, min_samples and\n"
                    "channels stay.\n"),
    kit::noargs_def("mean", kit::method_noargs<zscore_mean>,
                    "mean($self)\n--\n\n"
                    "Means in use: the frozen ones when frozen, else the running ones.\n\n"
                    "Returns:\n"
                    "    New float64 array of shape (channels,).\n"),
    kit::noargs_def("std_dev", kit::method_noargs<zscore_std_dev>,
                    "std_dev($self)\n--\n\n"
                    "Standard deviations in use (n-1): the frozen ones when frozen, else the\n"
                    "running ones (0.0 below two samples).\n\n"
                    "Returns:\n"
                    "    New float64 array of shape (channels,).\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Apart from channels, these are read from the core on each access. is_calibrating, is_frozen and
// sample_count can therefore differ between two reads if an update, freeze or reset came in
// between.
PyGetSetDef kZscoreProperties[] = {
    kit::property_def("is_calibrating", kit::getter<zscore_calibrating>,
                      "Whether fewer than min_samples samples have been absorbed."),
    kit::property_def("is_frozen", kit::getter<zscore_frozen>, "Whether the statistics are frozen."),
    kit::property_def("sample_count", kit::getter<zscore_sample_count>,
                      "Get the number of samples absorbed into the statistics."),
    kit::property_def("channels", kit::getter<zscore_channels>, "Get the number of channels."),
    kit::property_def("threshold", kit::getter<zscore_threshold>, "Get the z-score threshold."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// In the example, frames 1 to 499 can't be flagged. The 500th update brings the count to
// min_samples, and since the test follows the update, frame 500 is the first one judged.
constexpr const char* kZscoreDoc =
    "ZscoreArtifact(channels, threshold, min_samples)\n--\n\n"
    "Per-sample artifact detector by z-score against running statistics.\n\n"
    "Three operation modes:\n\n"
    "- calibrating: fewer than min_samples samples absorbed; nothing is flagged\n"
    "  and zscore() returns None.\n"
    "- adapting: every update moves each channel's running mean and standard\n"
    "  deviation (n-1); update_and_detect includes the sample before testing.\n"
    "- frozen: freeze() captures mean and standard deviation; updates are\n"
    "  ignored until unfreeze() or reset().\n\n"
    "A non-finite sample value leaves its channel's statistics as they are.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    threshold: z-score limit, stored as float32.\n"
    "    min_samples: Calibration length, in samples.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> det = vorla.ZscoreArtifact(8, 5.0, 500)\n"
    "    >>> for frame in np.random.default_rng(0).standard_normal((1000, 8), dtype=np.float32):\n"
    "    ...     bad = det.update_and_detect(frame)  # one flag per channel\n";

}  // namespace

// Defined outside the unnamed namespace so that other source files can link to it; the tables and
// functions it wires together stay private to this one. CPython takes the part of the name before
// the last dot as __module__, so the class reports builtins as its module. The unused parameter is
// there for the signature.
PyObject* create_artifact_detector(PyObject*) {
    return kit::make_class<ArtifactState>({.name = "builtins.ArtifactDetector",
                                           .doc = kArtifactDoc,
                                           .constructor = kit::constructor<kArtifactNew, make_artifact>,
                                           .repr = kit::repr<artifact_repr>,
                                           .methods = kArtifactMethods,
                                           .properties = kArtifactProperties});
}

// Same wiring for ZscoreState. This class has no static factories, so the constructor, and with it
// make_zscore's channel check, is the one way here to create an instance.
PyObject* create_zscore_artifact(PyObject*) {
    return kit::make_class<ZscoreState>({.name = "builtins.ZscoreArtifact",
                                         .doc = kZscoreDoc,
                                         .constructor = kit::constructor<kZscoreNew, make_zscore>,
                                         .repr = kit::repr<zscore_repr>,
                                         .methods = kZscoreMethods,
                                         .properties = kZscoreProperties});
}

}  // namespace vorla
