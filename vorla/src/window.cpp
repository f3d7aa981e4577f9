// The window functions: apply_window, window_coefficient, coherent_gain and
// equivalent_noise_bandwidth, and the window-name parser Stft shares.
#include "window.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kit/convert.hpp"
#include "kit/format.hpp"
#include "kit/layout.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "registry.hpp"

namespace vorla {

namespace {

using tessaline::WindowType;

// One accepted spelling and the window it selects. Several spellings may share a type.
struct WindowName {
    // A view is enough because the names are string literals, which live as long as the program.
    std::string_view name;
    WindowType type;
};

// Names must be in lower case, since parse_window_name compares them with lowered text. The count
// must match the rows: a larger one would compile and leave entries with an empty name, which an
// empty window name would then match.
constexpr std::array<WindowName, 8> kWindowNames{{
    {"rectangular", WindowType::Rectangular},
    {"rect", WindowType::Rectangular},
    {"hann", WindowType::Hann},
    {"hanning", WindowType::Hann},
    {"hamming", WindowType::Hamming},
    {"blackman", WindowType::Blackman},
    {"blackman_harris", WindowType::BlackmanHarris},
    {"blackmanharris", WindowType::BlackmanHarris},
}};

// Unicode lowercasing. ASCII text (every accepted name) is lowered here; anything
// else goes through str.lower, since a non-ASCII letter can lower to ASCII (the
// Kelvin sign lowers to 'k').
std::string lowercase(const std::string& text) {
    // Starts true, so empty text counts as ASCII and comes back empty without a call into Python.
    bool ascii = true;
    // The cast matters where char is signed: a byte such as 0xE2 would be negative there, compare
    // as below 0x80 and pass for ASCII.
    for (char ch : text) ascii &= static_cast<unsigned char>(ch) < 0x80;
    if (ascii) {
        std::string out = text;
        for (char& ch : out) {
            // Plain arithmetic keeps the result independent of the C locale, unlike std::tolower.
            // 'H' is 72, and 72 - 65 + 97 = 104, which is 'h'.
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    // This path calls Python, so the thread must hold the GIL. Both calls return new references;
    // steal takes them over, so they are released on return and also when a later step throws.
    kit::Object s = kit::Object::steal(
        kit::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict")));
    // With the Kelvin sign in place of its k, "blackman" lowers to the plain ASCII name and is
    // accepted.
    kit::Object lowered = kit::Object::steal(kit::check(PyObject_CallMethod(s.get(), "lower", nullptr)));
    return kit::to_string(lowered.get());
}

// Exact text of the caller, not lowercased.
WindowType parse_or_raise(const std::string& text) {
    // Turns the empty result into a Python ValueError for the functions in this module. The
    // message lists one spelling per window and leaves out the aliases.
    if (std::optional<WindowType> t = parse_window_name(text)) return *t;
    kit::raise_value_error(kit::format(
        "Unknown window type '{}'. Use: 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'",
        text));
}

}  // namespace

// Defined outside the unnamed namespace, which is closed and reopened around it, so that other
// source files can link to it. An unknown name gives nullopt, leaving the wording of the error to
// the caller.
std::optional<WindowType> parse_window_name(const std::string& text) {
    const std::string lower = lowercase(text);
    for (const WindowName& n : kWindowNames) {
        // The whole name must match: "HANN" is lowered and found, while "hann " with a trailing
        // space is not.
        if (n.name == lower) return n.type;
    }
    return std::nullopt;
}

namespace {

// The window name is checked before the layout: a bad name is reported first.
kit::NewArray<float> apply_window(const kit::Unchecked<kit::Vector<float>>& signal, const std::string& window_type) {
    const WindowType type = parse_or_raise(window_type);
    // The view arrives unchecked, so its size and data may be used only after this call.
    kit::check_layout(signal.view);
    const std::size_t n = signal.view.size;
    kit::NewArray<float> out = kit::new_array<float>(n);
    // Writes to the new array and leaves the caller's signal as it was. For five samples and
    // "hann", index 1 is taken at 1/4 of the window: 0.5 - 0.5 cos(pi/2) = 0.5.
    tessaline::apply_window(type, signal.view.data, out.data, n);
    return out;
}

// Has no upper limit on length, unlike the two functions below, because it computes a single
// coefficient.
float window_coefficient(const std::string& window_type, std::uint64_t index, std::uint64_t length) {
    const WindowType type = parse_or_raise(window_type);
    // The raising cases have no break because raise_value_error does not return. For length 5,
    // index 4 is the last one accepted and 5 is refused; length 0 is reported as an empty window.
    // After the switch, index is known to be below length.
    switch (tessaline::check_window_index(index, length)) {
        case tessaline::WindowError::EmptyWindow:
            kit::raise_value_error("Window length must be positive");
        case tessaline::WindowError::IndexOutOfRange:
            kit::raise_value_error("Index must be less than length");
        case tessaline::WindowError::None:
            break;
    }
    return tessaline::window_coefficient(type, index, length);
}

// Both figures walk every coefficient, so the length is bounded like any size.
double coherent_gain(const std::string& window_type, std::uint64_t length) {
    const WindowType type = parse_or_raise(window_type);
    kit::check_size(length, "length");
    // For "hann" and 256, the cosine term cancels over indices 0 to 254 and index 255 adds one
    // more 1, so the sum is 128 - 0.5 = 127.5, and 127.5 / 256 = 0.498, the documented 255/512.
    return tessaline::coherent_gain(type, length);
}

// Checks in the same order as coherent_gain, so an unknown name is reported even if the length is
// also too large.
double equivalent_noise_bandwidth(const std::string& window_type, std::uint64_t length) {
    const WindowType type = parse_or_raise(window_type);
    kit::check_size(length, "length");
    // For "hann" and 256, the squares sum to 95.625 and the coefficients to 127.5, so 256 * 95.625
    // / 127.5^2 is about 1.5059. A "hann" of length 2 has two zero coefficients, the documented
    // case that gives 0.0.
    return tessaline::equivalent_noise_bandwidth(type, length);
}

// Each list follows the parameter order of the function it is bound to. apply_window takes the
// signal first, while the other three start with the window name.
constexpr kit::Params<2> kApplyWindow{"apply_window()", {"signal", "window_type"}};
constexpr kit::Params<3> kWindowCoefficient{"window_coefficient()", {"window_type", "index", "length"}};
constexpr kit::Params<2> kCoherentGain{"coherent_gain()", {"window_type", "length"}};
constexpr kit::Params<2> kEnbw{"equivalent_noise_bandwidth()", {"window_type", "length"}};

// A macro because adjacent string literals are joined at compile time, which a named constant
// could not take part in. It is undefined again after its last use.
#define VORLA_WINDOW_NAMES                                                                         \
    "Window names (any case): 'rectangular' or 'rect', 'hann' or 'hanning', 'hamming',\n"          \
    "'blackman', 'blackman_harris' or 'blackmanharris'. Every window is symmetric: index i\n"      \
    "of a length-N window is computed at i / (N - 1) in double precision and rounded to\n"         \
    "float32; negative values are clamped to 0.\n\n"

// Not const and not local: create_apply_window hands out its address, and a CPython function
// object keeps that pointer for as long as it lives. The same holds for the three definitions that
// follow.
PyMethodDef kApplyWindowDef = kit::fastcall_def(
    "apply_window", kit::function<kApplyWindow, apply_window>,
    "apply_window(signal, window_type)\n--\n\n"
    "Multiply a signal by a window of the same length.\n\n" VORLA_WINDOW_NAMES
    "Args:\n"
    "    signal: 1-D contiguous float32 array.\n"
    "    window_type: Window name.\n\n"
    "Returns:\n"
    "    New float32 array: sample i times coefficient i of the window whose length is\n"
    "    the signal's length (float32 products). An empty signal gives an empty array.\n\n"
    "Raises:\n"
    "    ValueError: If the window name is unknown.\n\n"
    "Example:\n"
    "    >>> frame = np.ones(5, dtype=np.float32)\n"
    "    >>> vorla.apply_window(frame, \"hann\")\n"
    "    array([0. , 0.5, 1. , 0.5, 0. ], dtype=float32)\n");

PyMethodDef kWindowCoefficientDef = kit::fastcall_def(
    "window_coefficient", kit::function<kWindowCoefficient, window_coefficient>,
    "window_coefficient(window_type, index, length)\n--\n\n"
    "One coefficient of a window.\n\n" VORLA_WINDOW_NAMES
    "Args:\n"
    "    window_type: Window name.\n"
    "    index: Coefficient index, below length.\n"
    "    length: Window length, at least 1 (a window of length 1 is 1.0).\n\n"
    "Returns:\n"
    "    The float32 coefficient, as a float.\n\n"
    "Raises:\n"
    "    ValueError: If the window name is unknown, length is 0 or index >= length.\n\n"
    "Example:\n"
    "    >>> vorla.window_coefficient(\"hamming\", 0, 5)  # 0.08 in float32\n"
    "    0.07999999821186066\n");

PyMethodDef kCoherentGainDef = kit::fastcall_def(
    "coherent_gain", kit::function<kCoherentGain, coherent_gain>,
    "coherent_gain(window_type, length)\n--\n\n"
    "Coherent gain of a window: the sum of its coefficients divided by the length.\n\n"
    "The amplitude of a bin-centred sinusoid in a windowed spectrum is scaled by this\n"
    "factor. Summed in double precision, coefficients in index order.\n\n" VORLA_WINDOW_NAMES
    "Args:\n"
    "    window_type: Window name.\n"
    "    length: Window length, at most 1048576; 0 gives 0.0.\n\n"
    "Returns:\n"
    "    The gain, as a float (1.0 for the rectangular window).\n\n"
    "Raises:\n"
    "    ValueError: If the window name is unknown or length is above 1048576.\n\n"
    "Example:\n"
    "    >>> vorla.coherent_gain(\"hann\", 256)  # 255/512 up to float32 coefficients\n"
    "    0.4980468757274821\n");

PyMethodDef kEnbwDef = kit::fastcall_def(
    "equivalent_noise_bandwidth", kit::function<kEnbw, equivalent_noise_bandwidth>,
    "equivalent_noise_bandwidth(window_type, length)\n--\n\n"
    "Equivalent noise bandwidth of a window, in bins: N * sum(w^2) / sum(w)^2.\n\n"
    "The width of the rectangular filter that passes as much white-noise power as\n"
    "one bin of the windowed spectrum. Summed in double precision.\n\n" VORLA_WINDOW_NAMES
    "Args:\n"
    "    window_type: Window name.\n"
    "    length: Window length, at most 1048576; 0 gives 0.0.\n\n"
    "Returns:\n"
    "    The bandwidth in bins, as a float (0.0 when the coefficients sum to 0).\n\n"
    "Raises:\n"
    "    ValueError: If the window name is unknown or length is above 1048576.\n\n"
    "Example:\n"
    "    >>> vorla.equivalent_noise_bandwidth(\"hann\", 256)  # 384/255 bins up to float32 coefficients\n"
    "    1.5058823547053273\n");

#undef VORLA_WINDOW_NAMES

}  // namespace

// The four creators sit outside the unnamed namespace so that other source files can call them.
// Each returns a function object made from its static definition and the given module.
PyObject* create_apply_window(PyObject* module) { return kit::make_function(module, &kApplyWindowDef); }
PyObject* create_window_coefficient(PyObject* module) { return kit::make_function(module, &kWindowCoefficientDef); }
PyObject* create_coherent_gain(PyObject* module) { return kit::make_function(module, &kCoherentGainDef); }
PyObject* create_equivalent_noise_bandwidth(PyObject* module) { return kit::make_function(module, &kEnbwDef); }

}  // namespace vorla
