// Single-channel streaming filters: FirFilter, AcCoupler, MedianFilter, LmsFilter and
// NlmsFilter. Each keeps its history between calls to process, so a signal fed in
// blocks gives the same output as the whole signal fed at once.
//
// The tap-count classes hold one variant of their core filter: inline storage for the
// fixed counts, heap storage allocated here once for any other count.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/filter/ac.hpp"
#include "tessaline/src/filter/fir.hpp"
#include "tessaline/src/filter/lms.hpp"
#include "tessaline/src/filter/median.hpp"
#include "tessaline/src/filter/nlms.hpp"

namespace vorla {

namespace {

using tessaline::kAdaptiveTaps;
using tessaline::kDynamic;
using tessaline::kFirTaps;
using tessaline::kMedianWindows;

// Array make_unique value-initialises, so every element starts at 0.0f, which a plain new float[n]
// would not give. A failed allocation throws std::bad_alloc instead of returning null, so callers
// use the result unchecked.
std::unique_ptr<float[]> zeroed(std::size_t n) { return std::make_unique<float[]>(n); }

// ---------------------------------------------------------------- FirFilter

template <std::size_t N>
using FirCore = tessaline::FirFilter<N>;

// Tap counts without a fixed instantiation: taps and history on the heap, allocated
// here once, viewed by the kDynamic core.
struct GeneralFir {
    // Declared before `core` on purpose: members are initialised in declaration order, and `core`
    // is built from spans over this array and `line`. Moving `core` above them would hand it
    // pointers that are not yet set.
    std::unique_ptr<float[]> taps;     // n values
    // The length comes from fir_line_capacity(n), not from n. The allocation and the span in the
    // constructor each compute it from the same n, so a change to one must be made to the other.
    std::unique_ptr<float[]> line;     // fir_line_capacity(n) values
    // Works on memory owned by the two pointers above. Moving a GeneralFir hands over the heap
    // blocks without relocating them, so the spans stay valid; with arrays stored inside the
    // struct they would dangle after a move.
    tessaline::FirFilter<kDynamic> core;

    // `values` must point to n floats. They have to be taken over during construction, because
    // callers pass short-lived memory: fir_moving_average, for one, passes a local array that is
    // gone once the filter is returned.
    GeneralFir(std::size_t n, const float* values)
        : taps(zeroed(n)),
          line(zeroed(tessaline::fir_line_capacity(n))),
          core(std::span<float>(taps.get(), n), std::span<float>(line.get(), tessaline::fir_line_capacity(n)),
               values) {}
};

using FirVariant = kit::CountVariant<FirCore, kFirTaps, GeneralFir>;


// The C++ state behind one Python FirFilter object; the functions below receive it by reference.
struct FirState {
    FirVariant filter;
    // Kept beside the variant so that the getter and the repr can read the count without visiting
    // the filter. It is set once in make_fir and has to equal the count the filter was built with.
    std::size_t num_taps;
};

// Common end of both constructors. The count n picks the variant's alternative at run time: a
// count listed in kFirTaps gets the fixed core, any other a GeneralFir. n itself is not checked
// here, so callers must pass at least 1 and a pointer to n readable floats.
FirState make_fir(const float* taps, std::size_t n) {
    return FirState{kit::make_counted<FirVariant, kFirTaps>(n, taps), n};
}

FirState fir_new(const std::vector<float>& taps) {
    // Has to come before make_fir, which does not test the count. An empty vector would give it
    // zero taps and a data() pointer that may be null.
    if (taps.empty()) kit::raise_value_error("taps must have at least 1 element");
    return make_fir(taps.data(), taps.size());
}

// Builds an ordinary FIR filter, so process, reset and the getters need no special case for it.
// Size 4, for example, gives the four taps 0.25, 0.25, 0.25, 0.25.
FirState fir_moving_average(std::uint64_t size) {
    // The limit of 64 is the length of the stack array below: a larger size would make make_fir
    // read past its end, so the two numbers and the docstring must change together. Refusing 0
    // also keeps 1 / size finite.
    if (size == 0 || size > 64) kit::raise_value_error("size must be between 1 and 64 for moving_average");
    std::array<float, 64> taps;
    // Fills all 64 slots, but only the first `size` are passed on. For size 5 the array holds 64
    // copies of 0.2f and the filter is told to read 5.
    taps.fill(1.0f / static_cast<float>(size));
    return make_fir(taps.data(), size);
}

// The output array is allocated before the filter runs. If that allocation fails, the delay line
// has not moved and the caller can send the same block again without a gap or a repeat in the
// history.
kit::NewArray<float> fir_process(FirState& s, const kit::Vector<float>& input) {
    kit::NewArray<float> out = kit::new_array<float>(input.size);
    // core_of lets one generic lambda serve both kinds of alternative: a fixed core, and a
    // GeneralFir whose filter sits in its `core` member.
    std::visit([&](auto& f) { kit::core_of(f).process(input.data, out.data, input.size); }, s.filter);
    return out;
}

// Only the history goes; the filter keeps the tap count and coefficients it was built with.
// Contrast lms_reset and nlms_reset, which also discard the weights.
void fir_reset(FirState& s) {
    std::visit([](auto& f) { kit::core_of(f).reset(); }, s.filter);
}

std::uint64_t fir_num_taps(const FirState& s) { return s.num_taps; }

std::string fir_repr(const FirState& s) { return kit::format("FirFilter(num_taps={})", s.num_taps); }

// The name list must follow the parameters of the function it is paired with, here fir_new, and
// the template argument must equal the number of names.
constexpr kit::Params<1> kFirNew{"FirFilter.__new__()", {"taps"}};
constexpr kit::Params<1> kFirMovingAverage{"FirFilter.moving_average()", {"size"}};
constexpr kit::Params<1> kFirProcess{"FirFilter.process()", {"input"}};

// CPython reads entries until it meets a null name, so the all-null row must stay last. The type's
// methods keep pointing into this table rather than copying it, hence its namespace scope, which
// keeps it alive as long as the process. In each docstring, the first line up to "--" is the
// signature that CPython splits off for introspection; moving_average is static and so has no
// $self there.
PyMethodDef kFirMethods[] = {
    kit::fastcall_def("moving_average", kit::factory<kFirMovingAverage, fir_moving_average>,
                      "moving_average(size)\n--\n\n"
                      "Create a moving-average filter: `size` equal taps of 1/size.\n\n"
                      "Each output is the mean of the newest `size` samples (zeros before the\n"
                      "first sample), with the weight 1/size rounded to float32 (size 3 gives\n"
                      "taps of 0.33333334).\n\n"
                      "Args:\n"
                      "    size: Number of samples averaged, 1 to 64.\n\n"
                      "Returns:\n"
                      "    A new FirFilter with `size` taps and a cleared delay line.\n\n"
                      "Raises:\n"
                      "    ValueError: If size is 0 or greater than 64.\n\n"
                      "Example:\n"
                      "    >>> smooth = vorla.FirFilter.moving_average(5)\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kFirProcess, fir_process>,
                      "process($self, input)\n--\n\n"
                      "Filter a block of samples, continuing from the previous block.\n\n"
                      "Output t is the sum over j of taps[j] * x[t - j], in order of j, with\n"
                      "samples before the first one (after construction or reset) taken as 0.\n\n"
                      "Args:\n"
                      "    input: 1-D contiguous float32 array.\n\n"
                      "Returns:\n"
                      "    New 1-D float32 array of the same length.\n\n"
                      "Example:\n"
                      "    >>> fir = vorla.FirFilter([0.25, 0.5, 0.25])\n"
                      "    >>> fir.process(np.array([4, 0, 0, 0], dtype=np.float32))\n"
                      "    array([1., 2., 1., 0.], dtype=float32)\n"),
    kit::noargs_def("reset", kit::method_noargs<fir_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the delay line, e.g. before a discontinuous segment.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// As with the method table, a row with a null name ends the list. No setter is supplied, since the
// count is fixed once the filter is built.
PyGetSetDef kFirProperties[] = {
    kit::property_def("num_taps", kit::getter<fir_num_taps>, "Get the number of filter taps."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kFirDoc =
    "FirFilter(taps)\n--\n\n"
    "Direct-form FIR filter with arbitrary coefficients.\n\n"
    "A transversal filter is always stable, and has linear phase when its taps are\n"
    "symmetric. The delay line persists between calls to process, so a signal fed\n"
    "in blocks gives the same output as the whole signal fed at once.\n\n"
    "Args:\n"
    "    taps: Sequence of coefficients (list, tuple or array), converted to\n"
    "        float32; taps[0] multiplies the newest sample. At least 1 and at most\n"
    "        1048576 of them.\n\n"
    "Raises:\n"
    "    ValueError: If taps is empty or has more than 1048576 elements.\n\n"
    "Example:\n"
    "    >>> fir = vorla.FirFilter([0.25, 0.5, 0.25])\n"
    "    >>> x = np.random.default_rng(0).standard_normal(1000, dtype=np.float32)\n"
    "    >>> y = fir.process(x)\n";

// ---------------------------------------------------------------- AcCoupler

struct AcState {
    // Built from the pole alone; it is not given the sample rate or the cutoff.
    tessaline::AcCoupler coupler;
    // Serves the getter and the repr only, as does `cutoff`. The pole is derived from both once,
    // in ac_new, so writing to these fields later would change what is reported but not how the
    // signal is filtered.
    float sample_rate;  // Hz, as given
    float cutoff;       // Hz, as given
};

// Validation and design are one step: ac_coupler_pole returns either a pole or an error, and the
// coupler is built only when there is no error. For 1000 Hz and 0.1 Hz the pole is exp(-2*pi*0.1 /
// 1000), about 0.99937.
AcState ac_new(float sample_rate, float cutoff) {
    const tessaline::AcCouplerDesign d = tessaline::ac_coupler_pole(sample_rate, cutoff);
    // The error cases have no break because raise_value_error does not return; were it to return,
    // control would run on into the next case's message. There is no default label, so a compiler
    // that checks enum switches can point out an enumerator added later and not handled here.
    switch (d.error) {
        case tessaline::AcCouplerError::None: break;
        case tessaline::AcCouplerError::SampleRate: kit::raise_value_error("sample_rate must be positive");
        case tessaline::AcCouplerError::Cutoff:
            // The message quotes the limit for the caller's own rate: a sample_rate of 1000 gives
            // an upper bound of 500 Hz.
            kit::raise_value_error(
                kit::format("cutoff must be between 0 and {} Hz (Nyquist)", 0.5f * sample_rate));
        // Reached when the pole would round to 1. Floats just below 1 are 2^-24 apart, so this
        // happens once 2*pi*cutoff / sample_rate falls under about 3e-8. At 1000 Hz a cutoff of
        // 1e-6 Hz gives about 6.3e-9, which is too small, while 0.1 Hz gives 6.3e-4 and is far
        // from the limit.
        case tessaline::AcCouplerError::Unrealisable:
            kit::raise_value_error(kit::format(
                "Cutoff frequency {} Hz cannot be realised in single precision at sample rate {} Hz", cutoff,
                sample_rate));
    }
    return AcState{tessaline::AcCoupler(d.alpha), sample_rate, cutoff};
}

// Allocates first, so a failure leaves the stored previous input and output as they were. As a
// trace, a block of ones with a pole of 0.99937 gives 1, then 0.99937, then about 0.99874: only
// the first step differs from the sample before it, and the rest is decay.
kit::NewArray<float> ac_process(AcState& s, const kit::Vector<float>& input) {
    kit::NewArray<float> out = kit::new_array<float>(input.size);
    s.coupler.process(input.data, out.data, input.size);
    return out;
}

// The pole, the sample rate and the cutoff stay, so the object can be used for the next segment
// without being built again.
void ac_reset(AcState& s) { s.coupler.reset(); }

float ac_sample_rate(const AcState& s) { return s.sample_rate; }
float ac_cutoff(const AcState& s) { return s.cutoff; }

std::string ac_repr(const AcState& s) {
    return kit::format("AcCoupler(sample_rate={}, cutoff={})", s.sample_rate, s.cutoff);
}

// The order must match the parameters of ac_new. Both are float, so a swap would not show up as a
// type error; it would only mix up the rate and the cutoff.
constexpr kit::Params<2> kAcNew{"AcCoupler.__new__()", {"sample_rate", "cutoff"}};
constexpr kit::Params<1> kAcProcess{"AcCoupler.process()", {"input"}};

PyMethodDef kAcMethods[] = {
    kit::fastcall_def("process", kit::method<kAcProcess, ac_process>,
                      "process($self, input)\n--\n\n"
                      "Remove the DC offset from a block of samples, continuing from the\n"
                      "previous block.\n\n"
                      "Args:\n"
                      "    input: 1-D contiguous float32 array.\n\n"
                      "Returns:\n"
                      "    New 1-D float32 array of the same length.\n\n"
                      "Example:\n"
                      "    >>> ac = vorla.AcCoupler(1000.0, 0.1)\n"
                      "    >>> y = ac.process(np.ones(32, dtype=np.float32))\n"),
    kit::noargs_def("reset", kit::method_noargs<ac_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the previous input and output; call it before a new signal segment\n"
                    "to avoid a transient from the old one.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Both getters return the constructor's arguments after their conversion to float32, so a value
// such as 0.1 comes back as the nearest float, not as the original double.
PyGetSetDef kAcProperties[] = {
    kit::property_def("sample_rate", kit::getter<ac_sample_rate>, "Get the sample rate."),
    kit::property_def("cutoff", kit::getter<ac_cutoff>, "Get the cutoff frequency."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kAcDoc =
    "AcCoupler(sample_rate, cutoff)\n--\n\n"
    "Single-pole high-pass filter for AC coupling (DC removal).\n\n"
    "y[t] = alpha * y[t-1] + (x[t] - x[t-1]) with alpha = exp(-2*pi*cutoff /\n"
    "sample_rate), all in float32: cheaper than a general IIR filter when only the\n"
    "offset has to go. The first sample after construction or reset passes\n"
    "unchanged; a constant input then decays by alpha per sample.\n\n"
    "Args:\n"
    "    sample_rate: Sampling rate in Hz, positive.\n"
    "    cutoff: -3 dB frequency in Hz, between 0 and sample_rate / 2.\n\n"
    "Raises:\n"
    "    ValueError: If sample_rate is not positive, if cutoff is not between 0 and\n"
    "        the Nyquist frequency, or if the cutoff is so low against the sample\n"
    "        rate that alpha rounds to 1 in float32 (the filter would remove\n"
    "        nothing).\n\n"
    "Example:\n"
    "    >>> ac = vorla.AcCoupler(1000.0, 0.1)\n"
    "    >>> x = 5.0 + np.random.default_rng(0).standard_normal(1000, dtype=np.float32)\n"
    "    >>> y = ac.process(x)\n";

// ---------------------------------------------------------------- MedianFilter

template <std::size_t W>
using MedianCore = tessaline::MedianFilter<W>;

using MedianVariant = kit::CountVariant<MedianCore, kMedianWindows>;

// Unlike the other variants here, this one has no general alternative: a window outside
// kMedianWindows has nothing to hold it. That is why median_new refuses such sizes instead of
// falling back to the heap.
struct MedianState {
    MedianVariant filter;
    std::size_t window_size;
};

MedianState median_new(std::uint64_t window_size) {
    // Must run before make_fixed, which has only the fixed windows to choose from. The test
    // follows kMedianWindows, but the message and the class docstring spell the sizes out, so a
    // new window size means editing those as well.
    if (!kit::is_fixed<kMedianWindows>(window_size)) {
        kit::raise_value_error("window_size must be 3, 5, or 7 (optimized sorting network sizes)");
    }
    return MedianState{kit::make_fixed<MedianVariant, kMedianWindows>(window_size), window_size};
}

// Each output depends on the window ending at that sample, with zeros standing in for samples not
// yet seen. For window 3 and input 1, 1, 100 the windows are {0, 0, 1}, {0, 1, 1} and {1, 1, 100},
// whose medians are 0, 1 and 1: the spike never reaches the output.
kit::NewArray<float> median_process(MedianState& s, const kit::Vector<float>& input) {
    kit::NewArray<float> out = kit::new_array<float>(input.size);
    // No core_of here: with no heap-backed alternative, each member of the variant is itself a
    // core and can be called directly.
    std::visit([&](auto& f) { f.process(input.data, out.data, input.size); }, s.filter);
    return out;
}

// After this the next window_size - 1 outputs are again computed with padding zeros, so a signal
// with a large offset shows a short start-up step.
void median_reset(MedianState& s) {
    std::visit([](auto& f) { f.reset(); }, s.filter);
}

std::uint64_t median_window_size(const MedianState& s) { return s.window_size; }

std::string median_repr(const MedianState& s) {
    return kit::format("MedianFilter(window_size={})", s.window_size);
}

constexpr kit::Params<1> kMedianNew{"MedianFilter.__new__()", {"window_size"}};
constexpr kit::Params<1> kMedianProcess{"MedianFilter.process()", {"input"}};

PyMethodDef kMedianMethods[] = {
    kit::fastcall_def("process", kit::method<kMedianProcess, median_process>,
                      "process($self, input)\n--\n\n"
                      "Replace each sample with the median of the last window_size samples.\n\n"
                      "The window continues from the previous block. The first window_size - 1\n"
                      "outputs after construction or reset use zero-padding: the samples not\n"
                      "yet seen count as zeros.\n\n"
                      "Args:\n"
                      "    input: 1-D contiguous float32 array.\n\n"
                      "Returns:\n"
                      "    New 1-D float32 array of the same length.\n\n"
                      "Example:\n"
                      "    >>> vorla.MedianFilter(3).process(np.array([1, 1, 100, 1, 1], np.float32))\n"
                      "    array([0., 1., 1., 1., 1.], dtype=float32)\n"),
    kit::noargs_def("reset", kit::method_noargs<median_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the window; the zero-padding phase starts again.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kMedianProperties[] = {
    kit::property_def("window_size", kit::getter<median_window_size>, "Get the window size."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kMedianDoc =
    "MedianFilter(window_size)\n--\n\n"
    "Sliding-window median filter over the last 3, 5 or 7 samples.\n\n"
    "Removes salt-and-pepper noise, electrode pops, motion spikes and other\n"
    "outliers while keeping edges (edge-preserving smoothing). Each median comes\n"
    "from a fixed compare-and-swap network, with no sorting and no allocation per\n"
    "sample. The window persists between calls to process.\n\n"
    "Args:\n"
    "    window_size: 3, 5 or 7.\n\n"
    "Raises:\n"
    "    ValueError: If window_size is not 3, 5 or 7.\n\n"
    "Example:\n"
    "    >>> med = vorla.MedianFilter(5)\n"
    "    >>> x = np.random.default_rng(0).standard_normal(1000, dtype=np.float32)\n"
    "    >>> y = med.process(x)\n";

// ---------------------------------------------------------------- LmsFilter and NlmsFilter

// Checks shared by both constructors, in their order: the count, then the step.
void check_adaptive(std::uint64_t taps, float mu) {
    // The count is settled before anything is allocated, since both constructors size their
    // storage from it. Zero is tested separately to give it its own message.
    if (taps == 0) kit::raise_value_error("taps must be at least 1");
    // Enforces the upper limit on the count, before a huge request can reach the allocator.
    kit::check_size(taps, "taps");
    // Written as a negated comparison so that NaN is refused too: every ordered comparison with
    // NaN is false, so a test for mu <= 0 would let it through.
    if (!(mu > 0.0f)) kit::raise_value_error("mu must be positive");
}

// Weights and history of a tap count without a fixed instantiation.
struct AdaptiveStorage {
    // Starts at zero, so an untrained filter outputs 0 and its error equals the desired signal.
    std::unique_ptr<float[]> weights;  // n values
    // As with the FIR line, the length is a function of n and not n itself; the constructor and
    // line_span must use the same function.
    std::unique_ptr<float[]> line;     // adaptive_line_capacity(n) values

    // n is not stored. Whoever asks for the spans has to pass the same n again, as GeneralAdaptive
    // does; a larger one would describe memory beyond the arrays.
    explicit AdaptiveStorage(std::size_t n)
        : weights(zeroed(n)), line(zeroed(tessaline::adaptive_line_capacity(n))) {}
    // A const method that still gives a writable span: constness of a unique_ptr covers the
    // pointer, not the floats it points to.
    std::span<float> weight_span(std::size_t n) const { return {weights.get(), n}; }
    std::span<float> line_span(std::size_t n) const {
        return {line.get(), tessaline::adaptive_line_capacity(n)};
    }
};

// Tap counts without a fixed instantiation, for either rule: weights and history on
// the heap, allocated here once, viewed by the kDynamic core.
template <class Rule>
struct GeneralAdaptive {
    // Has to stay above `core`, which is constructed from spans into it. The arrays live on the
    // heap, so those spans also survive a move of this struct.
    AdaptiveStorage storage;
    tessaline::AdaptiveFilter<kDynamic, Rule> core;

    // The trailing parameters go to the rule unchanged and in order: mu alone for LmsRule, mu and
    // then epsilon for NlmsRule. This is what lets one template serve both filters.
    template <class... P>
    GeneralAdaptive(std::size_t n, P... rule_params)
        : storage(n), core(storage.weight_span(n), storage.line_span(n), rule_params...) {}
};

// CountVariant is given a template over the count alone, so these aliases name the LMS and NLMS
// cores in that form. Both variants use the same list of fixed counts, and only the rule of the
// general alternative differs.
template <std::size_t N>
using LmsCore = tessaline::LmsFilter<N>;
template <std::size_t N>
using NlmsCore = tessaline::NlmsFilter<N>;
using LmsVariant = kit::CountVariant<LmsCore, kAdaptiveTaps, GeneralAdaptive<tessaline::LmsRule>>;
using NlmsVariant = kit::CountVariant<NlmsCore, kAdaptiveTaps, GeneralAdaptive<tessaline::NlmsRule>>;

// `taps` and `mu` repeat what the filter was built with, for the getters and the repr. The filter
// receives its own mu at construction, so changing the field here would not change the step.
struct LmsState {
    LmsVariant filter;
    std::size_t taps;
    float mu;
};

// Filled by position in nlms_new, so the field order matters: mu and epsilon are both float, and
// exchanging them would still compile.
struct NlmsState {
    NlmsVariant filter;
    std::size_t taps;
    float mu;
    float epsilon;
};

// Validates first, then lets the count choose between inline and heap storage, in the same way as
// make_fir.
LmsState lms_new(std::uint64_t taps, float mu) {
    check_adaptive(taps, mu);
    return LmsState{kit::make_counted<LmsVariant, kAdaptiveTaps>(taps, mu), taps, mu};
}

// The shared checks run first, so mu is already known to be positive when it is used to judge
// epsilon.
NlmsState nlms_new(std::uint64_t taps, float mu, float epsilon) {
    check_adaptive(taps, mu);
    // A subnormal ε, or one against which μ / ε overflows, would turn the weights NaN
    // on the first silent window: refused like a non-positive one.
    if (!(epsilon > 0.0f) || !tessaline::nlms_epsilon_usable(mu, epsilon)) {
        // With a silent window the power is 0 and the step is mu / epsilon. If that is infinite,
        // multiplying it by a zero sample gives NaN, which then stays in the weights. An epsilon
        // of 1e-39 is refused as subnormal; 1.2e-38 is a normal float, but with mu = 5 the
        // quotient is about 4.2e38, above the float32 maximum of about 3.4e38. NaN fails the first
        // comparison and is refused as well.
        kit::raise_value_error("epsilon must be positive");
    }
    return NlmsState{kit::make_counted<NlmsVariant, kAdaptiveTaps>(taps, mu, epsilon), taps, mu, epsilon};
}

// Both output arrays exist before the filter moves, so a failed allocation changes
// nothing. The shorter input sets the length.
template <class Variant>
kit::Object adaptive_process(Variant& filter, const kit::Vector<float>& input, const kit::Vector<float>& desired) {
    // With 100 input and 80 desired samples, n is 80 and the last 20 inputs are neither filtered
    // nor stored in the history. A caller who streams uneven blocks has to carry that remainder
    // over.
    const std::size_t n = input.size < desired.size ? input.size : desired.size;
    kit::NewArray<float> out = kit::new_array<float>(n);
    kit::NewArray<float> err = kit::new_array<float>(n);
    // The tuple is created before the filter runs for the same reason as the arrays: it is one
    // more allocation that can fail. Moving it below the visit would lose a block after the
    // weights had already adapted to it.
    kit::Object result = kit::Object::steal(kit::check(PyTuple_New(2)));
    std::visit([&](auto& f) { kit::core_of(f).process(input.data, desired.data, out.data, err.data, n); }, filter);
    // PyTuple_SetItem takes the reference, and on a new tuple of the right size it
    // cannot fail.
    PyTuple_SetItem(result.get(), 0, out.object.release());
    // release() gives up the array's own reference, which the tuple now holds; using get() instead
    // would leave two owners for one reference. The slot order, output and then error, is the
    // order callers unpack.
    PyTuple_SetItem(result.get(), 1, err.object.release());
    // Both slots are filled by now, so Python code does not see a tuple with null entries.
    return result;
}

// Gives a snapshot: the weights are written into a new array, so later calls to process do not
// alter it and edits to it do not reach the filter. `taps` must be the filter's own count, because
// the core is given only a pointer and writes without knowing the array's length.
template <class Variant>
kit::NewArray<float> adaptive_weights(const Variant& filter, std::size_t taps) {
    kit::NewArray<float> out = kit::new_array<float>(taps);
    std::visit([&](const auto& f) { kit::core_of(f).weights(out.data); }, filter);
    return out;
}

// With one tap, mu = 0.1, input 2 and desired 1, the first output is 0 and the error 1, so the
// weight becomes 0.1 * 1 * 2 = 0.2. The same pair again gives output 0.4 and error 0.6. With mu =
// 0.5 the weight would jump to 1 and the error to -1, so it would swing without settling.
kit::Object lms_process(LmsState& s, const kit::Vector<float>& input, const kit::Vector<float>& desired) {
    return adaptive_process(s.filter, input, desired);
}

// Discards what the filter has learned as well as its history, so the following block starts to
// adapt from zero. To bridge separate recordings while keeping the weights, there is no call here
// that clears the history alone.
void lms_reset(LmsState& s) {
    std::visit([](auto& f) { kit::core_of(f).reset(); }, s.filter);
}

// Takes the count from the state so that it matches the filter, as adaptive_weights requires.
kit::NewArray<float> lms_weights(const LmsState& s) { return adaptive_weights(s.filter, s.taps); }
std::uint64_t lms_num_taps(const LmsState& s) { return s.taps; }
float lms_mu(const LmsState& s) { return s.mu; }

std::string lms_repr(const LmsState& s) { return kit::format("LmsFilter(taps={}, mu={})", s.taps, s.mu); }

// With one tap, mu = 0.5 and a negligible epsilon, input 2 and desired 1 give a power of 4 and a
// weight of 2 * (0.5 / 4) * 1 = 0.25. The same pair again gives output 0.5 and error 0.5. The
// error halves whatever the input's scale, which plain LMS does not offer.
kit::Object nlms_process(NlmsState& s, const kit::Vector<float>& input, const kit::Vector<float>& desired) {
    return adaptive_process(s.filter, input, desired);
}

// Returns the weights to zero together with the history; mu and epsilon keep their values.
void nlms_reset(NlmsState& s) {
    std::visit([](auto& f) { kit::core_of(f).reset(); }, s.filter);
}

kit::NewArray<float> nlms_weights(const NlmsState& s) { return adaptive_weights(s.filter, s.taps); }
std::uint64_t nlms_num_taps(const NlmsState& s) { return s.taps; }
float nlms_mu(const NlmsState& s) { return s.mu; }
float nlms_epsilon(const NlmsState& s) { return s.epsilon; }

std::string nlms_repr(const NlmsState& s) {
    return kit::format("NlmsFilter(taps={}, mu={}, epsilon={})", s.taps, s.mu, s.epsilon);
}

constexpr kit::Params<2> kLmsNew{"LmsFilter.__new__()", {"taps", "mu"}};
// Both arguments are float32 arrays, so swapping these names against the parameters of lms_process
// would compile and quietly exchange the reference and the signal to be cleaned.
constexpr kit::Params<2> kLmsProcess{"LmsFilter.process()", {"input", "desired"}};
// Must list mu before epsilon, as nlms_new does, since the two share a type.
constexpr kit::Params<3> kNlmsNew{"NlmsFilter.__new__()", {"taps", "mu", "epsilon"}};
constexpr kit::Params<2> kNlmsProcess{"NlmsFilter.process()", {"input", "desired"}};

// Used by both method tables, so the text has to stay true for both rules; anything specific to
// one update formula belongs in the class docstrings.
constexpr const char* kAdaptiveProcessDoc =
    "process($self, input, desired)\n--\n\n"
    "Adapt the filter sample by sample and cancel what it predicts.\n\n"
    "For each sample the filter output (its estimate, from the reference signal\n"
    "`input`, of the artifact or noise in `desired`) is subtracted from the desired\n"
    "sample; that error is the cleaned signal, and the weights then move to reduce\n"
    "it. Weights and delay line carry over to the next call. Only the first\n"
    "min(len(input), len(desired)) samples are used.\n\n"
    "Args:\n"
    "    input: Reference signal, 1-D contiguous float32 array.\n"
    "    desired: Signal to clean, 1-D contiguous float32 array.\n\n"
    "Returns:\n"
    "    Tuple (output, error) of new 1-D float32 arrays: the artifact estimate and\n"
    "    the cleaned signal.\n\n"
    "Example:\n"
    "    >>> t = np.arange(2000) / 1000.0\n"
    "    >>> reference = np.sin(2 * np.pi * 50.0 * t).astype(np.float32)\n"
    "    >>> recording = (0.5 * np.sin(2 * np.pi * 50.0 * t + 0.3)).astype(np.float32)\n"
    "    >>> f = vorla.LmsFilter(16, 0.05)  # or vorla.NlmsFilter(16, 0.5, 1e-6)\n"
    "    >>> artifact, cleaned = f.process(reference, recording)\n";

// Separate from the NLMS table although the entries look alike, because each wrapper is
// instantiated for a function that takes one particular state type.
PyMethodDef kLmsMethods[] = {
    kit::fastcall_def("process", kit::method<kLmsProcess, lms_process>, kAdaptiveProcessDoc),
    kit::noargs_def("reset", kit::method_noargs<lms_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the delay line and set every weight back to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kNlmsMethods[] = {
    kit::fastcall_def("process", kit::method<kNlmsProcess, nlms_process>, kAdaptiveProcessDoc),
    kit::noargs_def("reset", kit::method_noargs<nlms_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the delay line and set every weight back to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Reading `weights` allocates and fills a new array each time, unlike the scalar properties, so a
// loop over single weights should read the property once and keep the result.
PyGetSetDef kLmsProperties[] = {
    kit::property_def("weights", kit::getter<lms_weights>, "Get the current filter weights."),
    kit::property_def("num_taps", kit::getter<lms_num_taps>, "Get the number of taps."),
    kit::property_def("mu", kit::getter<lms_mu>, "Get the step size (mu)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyGetSetDef kNlmsProperties[] = {
    kit::property_def("weights", kit::getter<nlms_weights>, "Get the current filter weights."),
    kit::property_def("num_taps", kit::getter<nlms_num_taps>, "Get the number of taps."),
    kit::property_def("mu", kit::getter<nlms_mu>, "Get the step size (mu)."),
    kit::property_def("epsilon", kit::getter<nlms_epsilon>, "Get the regularization constant (epsilon)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kLmsDoc =
    "LmsFilter(taps, mu)\n--\n\n"
    "Least-mean-squares adaptive filter for noise cancellation and artifact removal.\n\n"
    "A reference signal (EOG, ECG, accelerometer, line noise...) goes through an FIR\n"
    "filter whose weights adapt sample by sample so that its output tracks the\n"
    "artifact in the desired signal; the error, desired minus output, is the cleaned\n"
    "signal. Update: w[j] += (mu * error) * d[j], d[j] the reference j samples back.\n"
    "Weights and delay line persist between calls.\n\n"
    "Args:\n"
    "    taps: Number of filter taps, 1 to 1048576.\n"
    "    mu: Step size, positive (float32); too large a step diverges.\n\n"
    "Raises:\n"
    "    ValueError: If taps is 0 or above 1048576, or mu is not positive.\n\n"
    "Example:\n"
    "    >>> lms = vorla.LmsFilter(32, 0.01)\n"
    "    >>> t = np.arange(2000) / 1000.0\n"
    "    >>> reference = np.sin(2 * np.pi * 50.0 * t).astype(np.float32)\n"
    "    >>> recording = (0.5 * np.sin(2 * np.pi * 50.0 * t + 0.3)).astype(np.float32)\n"
    "    >>> artifact, cleaned = lms.process(reference, recording)\n";

constexpr const char* kNlmsDoc =
    "NlmsFilter(taps, mu, epsilon)\n--\n\n"
    "Normalised LMS adaptive filter for noise cancellation and artifact removal.\n\n"
    "Like LmsFilter, but each step is divided by the power of the reference samples\n"
    "in the delay line (plus epsilon), which gives better convergence across signal\n"
    "amplitudes: w[j] += d[j] * (mu / (power + epsilon)) * error. Weights and delay\n"
    "line persist between calls.\n\n"
    "Args:\n"
    "    taps: Number of filter taps, 1 to 1048576.\n"
    "    mu: Step size, positive (float32); 0 < mu < 2 converges.\n"
    "    epsilon: Regularization constant, positive (float32): keeps the step finite\n"
    "        when the delay line is silent.\n\n"
    "Raises:\n"
    "    ValueError: If taps is 0 or above 1048576, if mu is not positive, or if\n"
    "        epsilon is not positive, is subnormal, or is so small that mu / epsilon\n"
    "        overflows float32.\n\n"
    "Example:\n"
    "    >>> nlms = vorla.NlmsFilter(32, 0.5, 1e-6)\n"
    "    >>> t = np.arange(2000) / 1000.0\n"
    "    >>> reference = np.sin(2 * np.pi * 50.0 * t).astype(np.float32)\n"
    "    >>> recording = (0.5 * np.sin(2 * np.pi * 50.0 * t + 0.3)).astype(np.float32)\n"
    "    >>> artifact, cleaned = nlms.process(reference, recording)\n";

}  // namespace

// Ties the pieces together: the state type, the constructor with its argument names, the repr and
// the two tables. The designated initialisers must keep the order in which the fields are
// declared, as C++20 demands.
PyObject* create_fir_filter(PyObject*) {
    return kit::make_class<FirState>({.name = "builtins.FirFilter",
                                      .doc = kFirDoc,
                                      .constructor = kit::constructor<kFirNew, fir_new>,
                                      .repr = kit::repr<fir_repr>,
                                      .methods = kFirMethods,
                                      .properties = kFirProperties});
}

PyObject* create_ac_coupler(PyObject*) {
    return kit::make_class<AcState>({.name = "builtins.AcCoupler",
                                     .doc = kAcDoc,
                                     .constructor = kit::constructor<kAcNew, ac_new>,
                                     .repr = kit::repr<ac_repr>,
                                     .methods = kAcMethods,
                                     .properties = kAcProperties});
}

// The state type given to make_class must be the one median_new returns and the table entries
// accept; the same pairing holds for the other classes here.
PyObject* create_median_filter(PyObject*) {
    return kit::make_class<MedianState>({.name = "builtins.MedianFilter",
                                         .doc = kMedianDoc,
                                         .constructor = kit::constructor<kMedianNew, median_new>,
                                         .repr = kit::repr<median_repr>,
                                         .methods = kMedianMethods,
                                         .properties = kMedianProperties});
}

PyObject* create_lms_filter(PyObject*) {
    return kit::make_class<LmsState>({.name = "builtins.LmsFilter",
                                      .doc = kLmsDoc,
                                      .constructor = kit::constructor<kLmsNew, lms_new>,
                                      .repr = kit::repr<lms_repr>,
                                      .methods = kLmsMethods,
                                      .properties = kLmsProperties});
}

// Differs from the LMS class in its state, constructor, tables and docstring, while the processing
// itself goes through the shared adaptive_process template.
PyObject* create_nlms_filter(PyObject*) {
    return kit::make_class<NlmsState>({.name = "builtins.NlmsFilter",
                                       .doc = kNlmsDoc,
                                       .constructor = kit::constructor<kNlmsNew, nlms_new>,
                                       .repr = kit::repr<nlms_repr>,
                                       .methods = kNlmsMethods,
                                       .properties = kNlmsProperties});
}

}  // namespace vorla
