// Cwt: Morlet continuous wavelet transform of a fixed-length block, as a
// (num_scales, size) map of magnitude or power.
//
// Each object holds the core transform for its (size, num_scales) pair together
// with that size's per-call buffers (up to 28 KiB), so a call needs no large
// stack frame and allocates nothing but its result.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include "kit/convert.hpp"
#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/wavelet.hpp"

namespace vorla {

namespace {

// The transform and its buffers. The buffers are scratch, written under the
// shared borrow that transforms (being queries) take: a call fills and consumes
// them only after its result array exists, and from there on runs no Python code,
// so a nested call (say from a finaliser run by the allocation) has finished with
// them before the outer call starts using them.
template <std::size_t N, std::size_t S>
struct CwtUnit {
    // Held by value, so each pair gets its own type and the block length and scale count are fixed
    // when the code is compiled.
    tessaline::Cwt<N, S> core;
    // Declared mutable because queries receive a const CwtState and std::visit then hands them a
    // const unit, while the transform still has to write here.
    mutable tessaline::CwtWorkspace<N> work{};

    // Takes just the four floats that make_paired forwards. Block length and scale count are
    // template arguments, so they are settled by the choice of alternative and not passed again.
    CwtUnit(float sample_rate, float min_freq, float max_freq, float omega0)
        : core(sample_rate, min_freq, max_freq, omega0) {}
};

// The single table of supported pairs: the variant's alternatives, the is_paired test and
// make_paired all read it, so a pair that passes the test has an alternative to build. Five sizes
// and four scale counts, as make_cwt's error text lists them, give 20 alternatives.
constexpr const auto& kCwtPairs = kit::cartesian<tessaline::kCwtSizes, tessaline::kCwtScales>;
using CwtVariant = kit::PairVariant<CwtUnit, kCwtPairs>;

// What one Python Cwt object holds. make_cwt fills it by position, so a field added or moved here
// must be added or moved in that return statement too; the neighbouring floats would swap without
// a compile error.
struct CwtState {
    CwtVariant cwt;          // the transform sized for (size, num_scales)
    std::size_t size;        // samples per block, as given
    std::size_t num_scales;  // as given
    float sample_rate;       // Hz, as given
    float min_freq;          // Hz, as given
    float max_freq;          // Hz, as given
    float omega0;            // as given
};

// Words the core's own range check for make_cwt's internal error. The switch has no default, which
// lets a compiler warn when CwtError gains a value that has no text here.
const char* range_message(tessaline::CwtError e) {
    switch (e) {
        case tessaline::CwtError::MinFreqNotPositive: return "min_freq must be positive";
        case tessaline::CwtError::MaxFreqNotAboveMin: return "max_freq must be greater than min_freq";
        case tessaline::CwtError::MaxFreqAboveNyquist: return "max_freq must not exceed Nyquist frequency";
        case tessaline::CwtError::None: break;
    }
    // Reached for None, which make_cwt does not pass, and needed so that every path returns a
    // valid string.
    return "";
}

// The frequency tests come first (each refuses NaN as well), then the wavelet's
// own parameters, then the size pair, then the scales the parameters give. An
// infinite sample rate or omega0, or extreme frequencies, would pass the range
// tests yet make the transform NaN, so they are refused too.
CwtState make_cwt(std::size_t size, std::size_t num_scales, float sample_rate, float min_freq, float max_freq,
                  std::optional<float> omega0_arg) {
    // The default is written out again in the signature line of kCwtDoc, and the two have to
    // agree.
    const float omega0 = omega0_arg.value_or(6.0f);
    // Written as a negated comparison because every comparison with NaN is false: NaN > 0 is
    // false, so the negation refuses it, where min_freq <= 0 would let it through.
    if (!(min_freq > 0.0f)) kit::raise_value_error("min_freq must be positive");
    if (!(max_freq > min_freq)) kit::raise_value_error("max_freq must be greater than min_freq");
    // This also covers the sample rate. Zero, negative or NaN gives a limit that max_freq, already
    // known to be above 0, cannot meet. At 250 Hz the limit is 125, and 125 itself is accepted.
    if (!(max_freq <= 0.5f * sample_rate)) kit::raise_value_error("max_freq must not exceed Nyquist frequency");
    // An infinite rate passes the test above, even with an infinite max_freq. Once it is refused
    // here, the rate and both frequencies are known to be finite.
    if (std::isinf(sample_rate)) kit::raise_value_error("sample_rate must be finite");
    // NaN is refused here by the same negated form, so the next test has only positive infinity
    // left to catch.
    if (!(omega0 > 0.0f)) kit::raise_value_error("omega0 must be positive");
    if (std::isinf(omega0)) kit::raise_value_error("omega0 must be finite");
    // Has to come before the scales are computed: it bounds num_scales, which is used below as the
    // count for a fixed array, and make_paired needs a pair from the table. (256, 8) passes, while
    // (256, 5) is refused.
    if (!kit::is_paired<kCwtPairs>(size, num_scales)) {
        kit::raise_value_error(kit::format("Unsupported size/num_scales: ({}, {}). Sizes: 64, 128, 256, 512, "
                                           "1024. Scales: 4, 8, 16, 32.",
                                           size, num_scales));
    }
    // Sized by the last entry of kCwtScales, which must therefore stay the largest. It is left
    // uninitialised, so the calls below are given num_scales and not the array's full length.
    std::array<float, tessaline::kCwtScales.back()> scales;
    // A trial run of the scales, done before any transform is built. By the documented relation
    // scale = omega0 / (2 pi f), omega0 = 6 with 8 to 30 Hz gives about 0.0318 s at the 30 Hz end
    // and 0.1194 s at the 8 Hz end.
    tessaline::cwt_scales(scales.data(), num_scales, min_freq, max_freq, omega0);
    // Finite, positive arguments can still fail here. With omega0 = 6 and a min_freq of 1e-40,
    // which float32 can hold as a subnormal, the scale would be near 1e39, above the float32
    // maximum of about 3.4e38.
    if (!tessaline::cwt_scales_usable(scales.data(), num_scales)) {
        kit::raise_value_error("min_freq, max_freq and omega0 give scales outside the float32 range");
    }
    // The core's precondition, already guaranteed by the tests above.
    const tessaline::CwtError e = tessaline::cwt_range_error(sample_rate, min_freq, max_freq);
    // Raised as an internal error and not a ValueError, because getting here would mean that the
    // tests above and the core's check no longer agree, which no caller can put right.
    if (e != tessaline::CwtError::None) kit::raise_internal("cwt frequency range", range_message(e));
    // make_paired turns the two run-time numbers into the matching CwtUnit<N, S> and passes the
    // four floats to its constructor in the order written here. The remaining values follow
    // CwtState's field order.
    return CwtState{kit::make_paired<CwtVariant, kCwtPairs>(size, num_scales, sample_rate, min_freq, max_freq,
                                                            omega0),
                    size,
                    num_scales,
                    sample_rate,
                    min_freq,
                    max_freq,
                    omega0};
}

// Shared body of magnitude and power: checks the length, allocates the result, then lets
// std::visit pick the unit whose compiled sizes match the object. Only the output kind differs
// between the two callers.
kit::NewArray<float> cwt_transform(const CwtState& s, const kit::Vector<float>& signal,
                                   tessaline::CwtOutput kind) {
    // The copy below takes its length from the work buffer and not from the signal, so a shorter
    // signal would be read past its end and a longer one silently cut.
    if (signal.size != s.size) {
        kit::raise_value_error(kit::format("Signal has {} elements, expected {}", signal.size, s.size));
    }
    // One row per scale and one column per sample: a (256, 8) object returns 8 rows of 256, or
    // 2048 floats.
    kit::NewArray<float> out = kit::new_array<float>(s.num_scales, s.size);
    std::visit(
        [&](const auto& u) {
            // The byte count is that of the whole buffer, 1024 bytes for a block of 256 float32
            // samples. It is right only because the signal's length was compared with s.size, the
            // N this unit was chosen by.
            std::memcpy(u.work.signal.data(), signal.data, sizeof u.work.signal);
            u.core.transform(u.work, out.data, kind);
        },
        s.cwt);
    return out;
}

// Along with cwt_power, fixes the output kind so that the Python method takes the signal alone;
// each is bound by name as a template argument in kCwtMethods.
kit::NewArray<float> cwt_magnitude(const CwtState& s, const kit::Vector<float>& signal) {
    return cwt_transform(s, signal, tessaline::CwtOutput::Magnitude);
}

kit::NewArray<float> cwt_power(const CwtState& s, const kit::Vector<float>& signal) {
    return cwt_transform(s, signal, tessaline::CwtOutput::Power);
}

// Asks the core for the values, and leaves the work buffers alone. The order is that of the
// transform's rows: with 8 to 30 Hz, the first entry is about 30 and the last about 8.
kit::NewArray<float> cwt_frequencies(const CwtState& s) {
    kit::NewArray<float> out = kit::new_array<float>(s.num_scales);
    std::visit([&](const auto& u) { u.core.frequencies(out.data); }, s.cwt);
    return out;
}

// Copies the scales the core stores. This shares its name with the core's free function, which is
// why make_cwt writes tessaline:: in front of its call.
kit::NewArray<float> cwt_scales(const CwtState& s) {
    kit::NewArray<float> out = kit::new_array<float>(s.num_scales);
    // sizeof does not evaluate its operand, so scales() runs once, for the data pointer. The byte
    // count is the whole array's, and has to match the num_scales floats allocated above: 32 bytes
    // for 8 scales.
    std::visit([&](const auto& u) { std::memcpy(out.data, u.core.scales().data(), sizeof u.core.scales()); },
               s.cwt);
    return out;
}

// The getters return the stored arguments and do not ask the core, so min_freq reads back as the
// float32 that was given, while the last value of frequencies() is worked out from a scale and may
// differ by rounding.
std::size_t cwt_size(const CwtState& s) { return s.size; }
std::size_t cwt_num_scales(const CwtState& s) { return s.num_scales; }
float cwt_sample_rate(const CwtState& s) { return s.sample_rate; }
float cwt_min_freq(const CwtState& s) { return s.min_freq; }
float cwt_max_freq(const CwtState& s) { return s.max_freq; }
float cwt_omega0(const CwtState& s) { return s.omega0; }

// Shows the range as min then max, the reverse of the row order. omega0 is not printed, so two
// objects that differ only in it look alike here.
std::string cwt_repr(const CwtState& s) {
    return kit::format("Cwt(size={}, num_scales={}, sample_rate={}, freq_range=[{}, {}] Hz)", s.size, s.num_scales,
                       s.sample_rate, s.min_freq, s.max_freq);
}

// The names stand in the order of make_cwt's parameters. The final 5 is the number of required
// arguments, which leaves omega0 as the one that may be omitted and then arrives as an empty
// optional.
constexpr kit::Params<6> kCwtNew{
    "Cwt.__new__()", {"size", "num_scales", "sample_rate", "min_freq", "max_freq", "omega0"}, 5};
constexpr kit::Params<1> kCwtMagnitude{"Cwt.magnitude()", {"signal"}};
constexpr kit::Params<1> kCwtPower{"Cwt.power()", {"signal"}};

// CPython reads such a table up to the all-null entry, so that entry must stay last. The table
// needs static storage because method objects keep pointers into it. In each text, the first line
// up to the "--" is the signature that CPython splits off for inspect, so its form matters.
PyMethodDef kCwtMethods[] = {
    kit::fastcall_def("magnitude", kit::method<kCwtMagnitude, cwt_magnitude>,
                      "magnitude($self, signal)\n--\n\n"
                      "Magnitude of the wavelet transform (absolute value of the coefficients).\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length `size`.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (num_scales, size): ``|W|``, one row per scale,\n"
                      "    highest frequency first.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from `size`.\n"
                      "    TypeError: If signal is not a contiguous 1-D float32 array.\n\n"
                      "Example:\n"
                      "    >>> cwt = vorla.Cwt(256, 8, 250.0, 8.0, 30.0)\n"
                      "    >>> x = np.random.default_rng(0).standard_normal(256, dtype=np.float32)\n"
                      "    >>> cwt.magnitude(x).shape  # (num_scales, size)\n"
                      "    (8, 256)\n"),
    kit::fastcall_def("power", kit::method<kCwtPower, cwt_power>,
                      "power($self, signal)\n--\n\n"
                      "Power of the wavelet transform (magnitude squared).\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length `size`.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (num_scales, size): ``|W|^2``, one row per\n"
                      "    scale, highest frequency first.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from `size`.\n"
                      "    TypeError: If signal is not a contiguous 1-D float32 array.\n\n"
                      "Example:\n"
                      "    >>> cwt = vorla.Cwt(256, 8, 250.0, 8.0, 30.0)\n"
                      "    >>> x = np.random.default_rng(0).standard_normal(256, dtype=np.float32)\n"
                      "    >>> tf = cwt.power(x)\n"),
    kit::noargs_def("frequencies", kit::method_noargs<cwt_frequencies>,
                    "frequencies($self)\n--\n\n"
                    "Get the pseudo-frequencies of the scales.\n\n"
                    "Returns:\n"
                    "    New float32 array of shape (num_scales,): omega0 / (2 pi scale) in Hz for\n"
                    "    each scale, from max_freq down to min_freq.\n"),
    kit::noargs_def("scales", kit::method_noargs<cwt_scales>,
                    "scales($self)\n--\n\n"
                    "Get the wavelet scales.\n\n"
                    "Returns:\n"
                    "    New float32 array of shape (num_scales,): the scales in seconds,\n"
                    "    increasing, evenly spaced on a logarithmic axis.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Ends with an all-null entry for the same reason as the method table. Each property is given a
// getter and no setter, in keeping with a transform whose scales are fixed at construction.
PyGetSetDef kCwtProperties[] = {
    kit::property_def("size", kit::getter<cwt_size>, "Get the block size in samples."),
    kit::property_def("num_scales", kit::getter<cwt_num_scales>, "Get the number of scales."),
    kit::property_def("sample_rate", kit::getter<cwt_sample_rate>, "Get the sample rate in Hz."),
    kit::property_def("min_freq", kit::getter<cwt_min_freq>, "Get the lowest analysed frequency in Hz."),
    kit::property_def("max_freq", kit::getter<cwt_max_freq>, "Get the highest analysed frequency in Hz."),
    kit::property_def("omega0", kit::getter<cwt_omega0>, "Get the Morlet centre angular frequency."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The sizes and scale counts are spelled out here and once more in make_cwt's error text. Neither
// is derived from kCwtSizes or kCwtScales, so a change to those lists means editing both texts.
constexpr const char* kCwtDoc =
    "Cwt(size, num_scales, sample_rate, min_freq, max_freq, omega0=6.0)\n--\n\n"
    "Morlet continuous wavelet transform for time-frequency analysis.\n\n"
    "Transforms a block of `size` samples at `num_scales` scales whose\n"
    "pseudo-frequencies are spaced logarithmically from max_freq down to min_freq,\n"
    "giving a (num_scales, size) time-frequency map, as used to follow\n"
    "event-related synchronisation and desynchronisation (ERS/ERD) in BCI work.\n"
    "Each coefficient is the direct correlation of the block with the conjugate of\n"
    "the Morlet wavelet exp(i omega0 t) exp(-t^2 / 2) at that scale, time in\n"
    "seconds, scaled by 1/sqrt(scale) and cut off at about four scales from its\n"
    "centre; near the block edges the sum covers only the samples inside the block.\n\n"
    "Args:\n"
    "    size: Block length: 64, 128, 256, 512 or 1024.\n"
    "    num_scales: Number of scales: 4, 8, 16 or 32.\n"
    "    sample_rate: Sampling rate in Hz.\n"
    "    min_freq: Lowest pseudo-frequency in Hz, above 0.\n"
    "    max_freq: Highest pseudo-frequency in Hz, above min_freq and at most\n"
    "        sample_rate / 2.\n"
    "    omega0: Morlet centre angular frequency (default 6.0), above 0.\n\n"
    "Raises:\n"
    "    ValueError: If the frequencies, sample rate or omega0 are out of range (or\n"
    "        NaN), or the pair (size, num_scales) is not supported.\n\n"
    "Example:\n"
    "    >>> cwt = vorla.Cwt(256, 8, 250.0, 8.0, 30.0)\n"
    "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)\n"
    "    >>> tf = cwt.magnitude(x)  # tf: (8, 256), one row per scale\n";

}  // namespace

// Ties the state type, constructor, methods and properties into one Python class. The parameter is
// unnamed because building the class does not need it; the window functions' creators do pass
// theirs on.
PyObject* create_cwt(PyObject*) {
    return kit::make_class<CwtState>({.name = "builtins.Cwt",
                                      .doc = kCwtDoc,
                                      .constructor = kit::constructor<kCwtNew, make_cwt>,
                                      .repr = kit::repr<cwt_repr>,
                                      .methods = kCwtMethods,
                                      .properties = kCwtProperties});
}

}  // namespace vorla
