// The correlation functions: xcorr, autocorr, find_peak, index_to_lag, lag_to_index.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "registry.hpp"
#include "tessaline/src/xcorr.hpp"

namespace vorla {

namespace {

using tessaline::Normalization;

// The caller's name, lower-cased as Python's str.lower does (full Unicode rules).
std::string lower(const std::string& name) {
    // The bytes are decoded as UTF-8 into a Python str so that lowercasing follows Unicode rules
    // rather than the C locale. The length is passed explicitly, so a NUL inside the name does not
    // cut it short. These are interpreter calls, so the GIL must be held.
    kit::Object text = kit::Object::steal(
        kit::check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
    kit::Object lowered = kit::Object::steal(kit::check(PyObject_CallMethod(text.get(), "lower", nullptr)));
    Py_ssize_t size = 0;
    // The returned pointer refers to a buffer owned by the lowered str, so the bytes must be
    // copied out before that object is released at the end of the function. A null result means
    // the text could not be encoded and a Python exception is already set, which PythonError
    // carries on.
    const char* utf8 = PyUnicode_AsUTF8AndSize(lowered.get(), &size);
    if (utf8 == nullptr) throw kit::PythonError{};
    return std::string(utf8, static_cast<std::size_t>(size));
}

// Maps the optional name to the mode used by both xcorr and autocorr. An absent name means the
// same as "none". Matching is on the whole lowercased text without trimming, so "BIASED" is
// accepted while " biased" and the empty string are rejected.
Normalization parse_normalization(const std::optional<std::string>& given) {
    if (!given) return Normalization::None;
    const std::string name = lower(*given);
    if (name == "none") return Normalization::None;
    if (name == "biased") return Normalization::Biased;
    if (name == "unbiased") return Normalization::Unbiased;
    if (name == "coeff" || name == "coefficient") return Normalization::Coeff;
    // The message quotes the caller's own spelling, not the lowercased copy. No return follows, so
    // this call must throw.
    kit::raise_value_error(
        kit::format("Unknown normalization '{}'. Use: 'none', 'biased', 'unbiased', or 'coeff'", *given));
}

kit::NewArray<float> xcorr(const kit::Vector<float>& x, const kit::Vector<float>& y,
                           const std::optional<std::string>& normalization) {
    // The name is parsed before the sizes are looked at, so an unknown normalization is reported
    // even when a signal is empty.
    const Normalization mode = parse_normalization(normalization);
    // The length formula below holds only when both signals have samples: for sizes 0 and 4 it
    // would give 3 positions although no samples pair, and for two empty signals it would drop
    // below zero.
    if (x.size == 0 || y.size == 0) return kit::new_array<float>(0);
    // One slot per lag from -(N - 1) to M - 1. Sizes 3 and 5 give 7 slots, for lags -2 to 4.
    kit::NewArray<float> out = kit::new_array<float>(x.size + y.size - 1);
    // Argument order matters: x is the reference and y the signal that is shifted. Swapping them
    // would negate every lag and so reverse the result.
    tessaline::xcorr(x.data, x.size, y.data, y.size, mode, out.data);
    return out;
}

kit::NewArray<float> autocorr(const kit::Vector<float>& x, const std::optional<std::string>& normalization) {
    const Normalization mode = parse_normalization(normalization);
    if (x.size == 0) return kit::new_array<float>(0);
    // The doubling is checked before 1 is subtracted; the early return above guarantees a product
    // of at least 2. Four samples give 7 slots, with lag 0 at position 3.
    kit::NewArray<float> out = kit::new_array<float>(kit::checked_product(x.size, 2) - 1);
    tessaline::autocorr(x.data, x.size, mode, out.data);
    return out;
}

std::tuple<std::uint64_t, float> find_peak(const kit::Vector<float>& correlation) {
    // An empty array has no position to report, so it is rejected before the search.
    if (correlation.size == 0) kit::raise_value_error("Correlation array is empty");
    // The search is for the largest signed value, not the largest magnitude: {-5, 1} gives index
    // 1. The index is a position, not a lag; index_to_lag converts it.
    const tessaline::Peak p = tessaline::find_peak(correlation.data, correlation.size);
    return {p.index, p.value};
}

// Inverse of lag_to_index for the same m. With m = 8, position 0 is lag -7, position 7 is lag 0
// and position 9 is lag 2. Passing the second signal's length instead shifts the lag by the
// difference in lengths.
std::int32_t index_to_lag(std::uint64_t index, std::uint64_t m) { return tessaline::index_to_lag(index, m); }

// The result is signed so that a lag before the start shows up as negative: with m = 8, lag -7
// gives 0 but lag -8 gives -1. Python would read -1 as the last element, so callers should check
// the sign before indexing.
std::int32_t lag_to_index(std::int32_t lag, std::uint64_t m) { return tessaline::lag_to_index(lag, m); }

// The names follow the order of the C++ parameters and must agree with the signature in the
// docstring. The trailing 2 matches the two arguments that have no default there.
constexpr kit::Params<3> kXcorr{"xcorr()", {"x", "y", "normalization"}, 2};
constexpr kit::Params<2> kAutocorr{"autocorr()", {"x", "normalization"}, 1};
constexpr kit::Params<1> kFindPeak{"find_peak()", {"correlation"}};
constexpr kit::Params<2> kIndexToLag{"index_to_lag()", {"index", "m"}};
constexpr kit::Params<2> kLagToIndex{"lag_to_index()", {"lag", "m"}};

// The first docstring line, closed by "--" and a blank line, is the form CPython reads as the text
// signature. The default shown there is only text; the real one comes from parse_normalization
// receiving no value.
PyMethodDef kXcorrDef = kit::fastcall_def(
    "xcorr", kit::function<kXcorr, xcorr>,
    "xcorr(x, y, normalization=\"none\")\n--\n\n"
    "Cross-correlation of two signals at every lag, by the direct sum (no FFT).\n\n"
    "r[lag] = sum over n of x[n] * y[n + lag], over every n where both samples\n"
    "exist, summed in increasing n in float32; a positive lag means y is x delayed.\n"
    "Position k of the result holds lag k - (N - 1), N being the length of x, so\n"
    "the lags run from -(N - 1) to M - 1: every lag at which some samples pair,\n"
    "whatever the two lengths. The result equals scipy.signal.correlate(y, x)\n"
    "up to float32 rounding.\n\n"
    "Args:\n"
    "    x: 1-D contiguous float32 array of N samples.\n"
    "    y: 1-D contiguous float32 array of M samples.\n"
    "    normalization: Case-insensitive: 'none' (the sums), 'biased' (divided by\n"
    "        max(N, M)), 'unbiased' (divided by the number of pairs in each sum; 0\n"
    "        where there is none) or 'coeff' / 'coefficient' (divided by\n"
    "        sqrt(Ex * Ey), Ex and Ey the signals' energies summed in float32;\n"
    "        by sqrt(Ex) * sqrt(Ey) when Ex * Ey overflows; by 1 when the divisor\n"
    "        is not above 1e-10).\n\n"
    "Returns:\n"
    "    New float32 array of N + M - 1 values; empty when x or y is empty.\n\n"
    "Raises:\n"
    "    ValueError: If the normalization is unknown.\n\n"
    "Example:\n"
    "    >>> x = np.random.default_rng(0).standard_normal(256, dtype=np.float32)\n"
    "    >>> y = np.concatenate([np.zeros(5, np.float32), x[:-5]])  # x delayed by 5 samples\n"
    "    >>> r = vorla.xcorr(x, y)\n"
    "    >>> vorla.index_to_lag(vorla.find_peak(r)[0], len(x))\n"
    "    5\n");

PyMethodDef kAutocorrDef = kit::fastcall_def(
    "autocorr", kit::function<kAutocorr, autocorr>,
    "autocorr(x, normalization=\"none\")\n--\n\n"
    "Autocorrelation of a signal: its correlation with itself at every lag.\n\n"
    "Only the N non-negative lags are summed (as xcorr sums them); the negative\n"
    "lags mirror them, so the result is exactly symmetric: it equals its own\n"
    "reverse, and lag 0 sits at position N - 1.\n\n"
    "Args:\n"
    "    x: 1-D contiguous float32 array of N samples.\n"
    "    normalization: As for xcorr; 'coeff' divides by the energy itself, so lag 0\n"
    "        is 1 for any signal with energy above 1e-10.\n\n"
    "Returns:\n"
    "    New float32 array of 2N - 1 values; empty when x is empty.\n\n"
    "Raises:\n"
    "    ValueError: If the normalization is unknown.\n\n"
    "Example:\n"
    "    >>> x = np.random.default_rng(0).standard_normal(256, dtype=np.float32)\n"
    "    >>> r = vorla.autocorr(x, \"coeff\")\n"
    "    >>> r[len(x) - 1]\n"
    "    np.float32(1.0)\n");

PyMethodDef kFindPeakDef = kit::fastcall_def(
    "find_peak", kit::function<kFindPeak, find_peak>,
    "find_peak(correlation)\n--\n\n"
    "Position and value of the maximum of a correlation, for time-delay estimation.\n\n"
    "Ties go to the earliest position; NaN never wins, so an array holding only\n"
    "NaN or -inf gives (0, -inf).\n\n"
    "Args:\n"
    "    correlation: 1-D contiguous float32 array, not empty.\n\n"
    "Returns:\n"
    "    (peak_index, peak_value) as (int, float).\n\n"
    "Raises:\n"
    "    ValueError: If the array is empty.\n\n"
    "Example:\n"
    "    >>> x = np.random.default_rng(0).standard_normal(256, dtype=np.float32)\n"
    "    >>> y = np.concatenate([np.zeros(5, np.float32), x[:-5]])  # x delayed by 5 samples\n"
    "    >>> index, value = vorla.find_peak(vorla.xcorr(x, y))\n"
    "    >>> index - (len(x) - 1)  # the lag at the peak\n"
    "    5\n");

PyMethodDef kIndexToLagDef = kit::fastcall_def(
    "index_to_lag", kit::function<kIndexToLag, index_to_lag>,
    "index_to_lag(index, m)\n--\n\n"
    "Lag held at a position of a correlation: index - m + 1.\n\n"
    "Computed in 32-bit two's-complement arithmetic on the low 32 bits of both\n"
    "arguments.\n\n"
    "Args:\n"
    "    index: Position in the correlation array.\n"
    "    m: Length of the first signal (x in xcorr(x, y); for autocorr, or signals\n"
    "        of equal length, either length).\n\n"
    "Returns:\n"
    "    The lag, an int.\n\n"
    "Example:\n"
    "    >>> vorla.index_to_lag(9, 8)\n"
    "    2\n");

PyMethodDef kLagToIndexDef = kit::fastcall_def(
    "lag_to_index", kit::function<kLagToIndex, lag_to_index>,
    "lag_to_index(lag, m)\n--\n\n"
    "Position of a lag in a correlation: lag + m - 1.\n\n"
    "Computed in 32-bit two's-complement arithmetic with the low 32 bits of m; a lag\n"
    "below -(m - 1) gives a negative position.\n\n"
    "Args:\n"
    "    lag: The lag, a signed 32-bit integer.\n"
    "    m: Length of the first signal (x in xcorr(x, y); for autocorr, or signals\n"
    "        of equal length, either length).\n\n"
    "Returns:\n"
    "    The position, an int.\n\n"
    "Raises:\n"
    "    OverflowError: If lag is outside the signed 32-bit range.\n\n"
    "Example:\n"
    "    >>> vorla.lag_to_index(2, 8)\n"
    "    9\n");

}  // namespace

// The definition is passed by address, and it has static storage, so it outlives the function
// object that refers to it.
PyObject* create_xcorr(PyObject* module) { return kit::make_function(module, &kXcorrDef); }
PyObject* create_autocorr(PyObject* module) { return kit::make_function(module, &kAutocorrDef); }
PyObject* create_find_peak(PyObject* module) { return kit::make_function(module, &kFindPeakDef); }
PyObject* create_index_to_lag(PyObject* module) { return kit::make_function(module, &kIndexToLagDef); }
PyObject* create_lag_to_index(PyObject* module) { return kit::make_function(module, &kLagToIndexDef); }

}  // namespace vorla
