// Fft, Stft, MultiBandPower and HilbertTransform: the classes built on the core FFT.
//
// Each object holds one size variant (two keys for MultiBandPower). Spectra are
// written straight into the arrays handed back to the caller; where a call needs a
// spectrum it does not return (power spectra, the Hilbert transform's analytic
// signal), the scratch lives in the object rather than on the stack. Methods that
// share the object may still use that scratch: every result array is allocated
// before the scratch is touched, and nothing between the first and the last use
// can run Python code, so no other call on the object can interleave.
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
#include "tessaline/src/bandpower.hpp"
#include "tessaline/src/fft.hpp"
#include "tessaline/src/hilbert.hpp"
#include "tessaline/src/window.hpp"
#include "window.hpp"

namespace vorla {

namespace {

using tessaline::kFftSizes;

// A tuple (real, imag) of two new arrays.
kit::Object pair_of(kit::NewArray<float> re, kit::NewArray<float> im) {
    // PyTuple_New gives a tuple with one reference, which Object::steal takes over at the end
    // without adding another. PyTuple_SetItem likewise takes over the reference it is handed, so
    // each array is released from its C++ owner first; keeping the owner as well would drop the
    // same reference twice. Until the tuple exists, re and im still own their arrays.
    PyObject* t = kit::check(PyTuple_New(2));
    PyTuple_SetItem(t, 0, re.object.release());
    PyTuple_SetItem(t, 1, im.object.release());
    return kit::Object::steal(t);
}

// ---- Fft ----

template <std::size_t N>
struct FftSlot {
    // Mutable because the methods take a const FftState, so the visitor sees a const slot and
    // could not write the scratch otherwise. The contents mean nothing between calls;
    // power_spectrum gets both arrays as work space.
    mutable std::array<float, N> re;  // power_spectrum's spectrum
    // Padding that the methods here never read or write. Without it re and im would lie N floats
    // apart, which for N = 1024 is exactly 4096 bytes, so re[k] and im[k] would agree in their low
    // 12 address bits and loads could be held up by unrelated stores. It must stay between the two
    // arrays to have any effect.
    std::array<float, tessaline::kAliasGap> gap_;
    mutable std::array<float, N> im;
};

using FftVariant = kit::CountVariant<FftSlot, kFftSizes>;

// The transform length is kept twice: as the template argument of the active slot, for the core's
// compile-time sizes, and as a plain number, so that length checks, allocations and the size
// property need no visit. The two must agree, because output arrays are allocated from size and
// filled according to N.
struct FftState {
    // A variant reserves room for its largest alternative, so an object of size 64 occupies as
    // much memory as one of size 2048, whose two scratch arrays take 8192 bytes each.
    FftVariant fft;
    std::size_t size;
};

// Turns a run-time length into one of the compiled transform sizes. The membership test has to
// come first, since make_fixed is then only asked for a size that has an alternative; 100, for
// example, stops here with a ValueError.
FftState make_fft(std::uint64_t size) {
    if (!kit::is_fixed<kFftSizes>(size)) kit::raise_value_error("size must be 64, 128, 256, 512, 1024, or 2048");
    return FftState{kit::make_fixed<FftVariant, kFftSizes>(size), size};
}

// The core is handed a bare pointer and reads N samples from it, so this comparison is what ties
// the caller's buffer to the transform length. It demands equality: for size 256, both 255 and 257
// samples are refused, with no padding or truncation.
void check_fft_signal(const FftState& s, const kit::Vector<float>& signal) {
    if (signal.size != s.size) {
        kit::raise_value_error(kit::format("Signal length {} must match FFT size {}", signal.size, s.size));
    }
}

// Transforms straight into the two result arrays and leaves the slot's scratch alone. The variant
// serves only to recover N at compile time, which is why the visitor's slot parameter has no name.
kit::Object fft_forward(const FftState& s, const kit::Vector<float>& signal) {
    check_fft_signal(s, signal);
    kit::NewArray<float> re = kit::new_array<float>(s.size);
    kit::NewArray<float> im = kit::new_array<float>(s.size);
    // The lambda's template parameter N is deduced from the type of the active slot, so one body
    // is compiled for each supported size. The nullptr stands in the place of the imaginary input,
    // as the signal is real.
    std::visit(
        [&]<std::size_t N>(const FftSlot<N>&) { tessaline::Fft<N>::forward(signal.data, nullptr, re.data, im.data); },
        s.fft);
    return pair_of(std::move(re), std::move(im));
}

// Only the one-sided result goes back to the caller, so the full spectrum needs somewhere else to
// live: the slot's re and im. The output has size / 2 + 1 bins, which is 129 for size 256: DC, 127
// bins between, and Nyquist.
kit::NewArray<float> fft_power_spectrum(const FftState& s, const kit::Vector<float>& signal) {
    check_fft_signal(s, signal);
    kit::NewArray<float> out = kit::new_array<float>(s.size / 2 + 1);
    std::visit(
        [&]<std::size_t N>(const FftSlot<N>& slot) {
            // N / 2 + 1 is the length of out again, this time as seen from the compile-time size;
            // it matches the allocation above because s.size equals N.
            tessaline::Fft<N>::power_spectrum(signal.data, out.data, N / 2 + 1, slot.re.data(), slot.im.data());
        },
        s.fft);
    return out;
}

std::uint64_t fft_size(const FftState& s) { return s.size; }

std::string fft_repr(const FftState& s) { return kit::format("Fft(size={})", s.size); }

// The quoted names are the keyword names a Python caller uses, listed in the order of the C++
// parameters of make_fft. The method entries below follow the same pattern, so a renamed or
// reordered argument has to change here, in the C++ function and in the docstring signature
// together.
constexpr kit::Params<1> kFftNew{"Fft.__new__()", {"size"}};
constexpr kit::Params<1> kFftForward{"Fft.forward()", {"signal"}};
constexpr kit::Params<1> kFftPower{"Fft.power_spectrum()", {"signal"}};

// CPython reads this table up to the entry with a null name, so new methods go before the last
// row. Method descriptors keep pointers into the table, which therefore needs static lifetime. The
// opening "name($self, ...)", followed by a "--" line and a blank one, is the form CPython splits
// off as __text_signature__; with a different layout the signature would stay in the help text and
// inspect.signature would not find it.
PyMethodDef kFftMethods[] = {
    kit::fastcall_def("forward", kit::method<kFftForward, fft_forward>,
                      "forward($self, signal)\n--\n\n"
                      "Forward FFT of a real signal.\n\n"
                      "X[k] = sum(x[n] * exp(-2j*pi*k*n/N)), unscaled.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n\n"
                      "Returns:\n"
                      "    Tuple (real, imag) of two new float32 arrays of length size: the\n"
                      "    complex result as real and imaginary components, bin k at index k.\n"
                      "    Bins above size/2 are the negative frequencies (the complex\n"
                      "    conjugates of the bins below).\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> fft = vorla.Fft(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 256.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> re, im = fft.forward(x)\n"
                      "    >>> int(np.argmax(np.hypot(re, im)[:128]))  # bin 10 at 1 Hz per bin\n"
                      "    10\n"),
    kit::fastcall_def("power_spectrum", kit::method<kFftPower, fft_power_spectrum>,
                      "power_spectrum($self, signal)\n--\n\n"
                      "One-sided power spectrum of a real signal.\n\n"
                      "``|X[0]|^2``, then ``2*|X[k]|^2`` for 0 < k < size/2, then\n"
                      "``|X[size/2]|^2``: no division by size, sample rate or window.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n\n"
                      "Returns:\n"
                      "    New float32 array of size/2 + 1 bins, DC first and Nyquist last.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> fft = vorla.Fft(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 256.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> p = fft.power_spectrum(x)\n"
                      "    >>> len(p), int(np.argmax(p))  # fft.size // 2 + 1 bins, peak at bin 10\n"
                      "    (129, 10)\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Only a getter is supplied, as the size is fixed at construction. The all-null row ends the table
// for CPython.
PyGetSetDef kFftProperties[] = {
    kit::property_def("size", kit::getter<fft_size>, "Get the FFT size."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// For a class, CPython recognises the signature line only if it starts with the type's name after
// the last dot, so "Fft(" here has to match the "builtins.Fft" given in create_fft.
constexpr const char* kFftDoc =
    "Fft(size)\n--\n\n"
    "Radix-2 FFT for power-of-two sizes, for frequency-domain analysis of neural\n"
    "signals.\n\n"
    "A decimation-in-time Cooley-Tukey transform in single precision. Objects are\n"
    "immutable; forward and power_spectrum may be called any number of times.\n\n"
    "Args:\n"
    "    size: Transform length: 64, 128, 256, 512, 1024 or 2048.\n\n"
    "Raises:\n"
    "    ValueError: If size is not one of the supported lengths.\n\n"
    "Example:\n"
    "    >>> fft = vorla.Fft(256)\n"
    "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 256.0).astype(np.float32)  # 10 Hz\n"
    "    >>> re, im = fft.forward(x)        # 256 bins each\n"
    "    >>> power = fft.power_spectrum(x)  # 129 bins, DC to Nyquist\n";

// ---- Stft ----

template <std::size_t N>
struct StftSlot {
    // Written once by the constructor and only read afterwards, so unlike the scratch below it is
    // not mutable.
    std::array<float, N> window;      // the window's coefficients, from its formula
    // Holds a single frame at a time, so the scratch stays at 2 * N floats however long the signal
    // is. Each frame overwrites the one before.
    mutable std::array<float, N> re;  // power's spectrum of one frame
    std::array<float, tessaline::kAliasGap> gap_;
    mutable std::array<float, N> im;

    // Computes the coefficients once per object, so that the frames of every later call reuse
    // them. re and im are left uninitialised, and must be written by a transform before they are
    // read.
    explicit StftSlot(tessaline::WindowType type) { tessaline::fill_window(type, window.data(), N); }
};

using StftVariant = kit::CountVariant<StftSlot, kFftSizes>;

// The window's type is not kept: after construction only its coefficients remain, inside the slot.
// hop_size is at least 1, which frame_count relies on when it divides by it.
struct StftState {
    StftVariant stft;
    std::size_t size;
    std::size_t hop_size;
};

// The checks run in the order hop_size, window, size, and the first failure decides the message:
// Stft(100, 0, "foo") complains about hop_size only. A hop of 0 has to be refused here because
// frame_count divides by it without a test of its own.
StftState make_stft(std::uint64_t size, std::uint64_t hop_size, std::optional<std::string> window) {
    if (hop_size == 0) kit::raise_value_error("hop_size must be positive");
    // An omitted window becomes "hann" before parsing, so the default takes the same path as a
    // name given by the caller. An unknown name comes back as an empty optional, and *type below
    // may be read only after that has been ruled out.
    const std::optional<tessaline::WindowType> type = parse_window_name(window.value_or("hann"));
    if (!type) {
        kit::raise_value_error("window must be 'rectangular', 'hann', 'hamming', 'blackman', or 'blackman_harris'");
    }
    if (!kit::is_fixed<kFftSizes>(size)) kit::raise_value_error("size must be 64, 128, 256, 512, 1024, or 2048");
    // make_fixed receives the window type as an extra argument, which ends up in the constructor
    // of the chosen StftSlot.
    return StftState{kit::make_fixed<StftVariant, kFftSizes>(size, *type), size, hop_size};
}

// Counts whole frames only. For size 256 and hop 64, 1024 samples give (1024 - 256) / 64 + 1 = 13,
// while 1023 give 767 / 64 = 11, plus 1, so 12. A length equal to size gives exactly one frame.
// The early return also protects the subtraction, which is unsigned and would wrap to a huge count
// for shorter signals.
std::uint64_t frame_count(const StftState& s, std::uint64_t length) {
    if (length < s.size) return 0;
    return (length - s.size) / s.hop_size + 1;
}

// Where num_frames answers 0 for a short signal, the transforms raise, so their callers always
// have at least one frame. The count returned also keeps every read inside the signal: the last
// frame ends at (frames - 1) * hop_size + size, for example 12 * 64 + 256 = 1024 for 1024 samples.
std::size_t check_frames(const StftState& s, const kit::Vector<float>& signal) {
    if (signal.size < s.size) {
        kit::raise_value_error(
            kit::format("Signal length {} is shorter than window size {}", signal.size, s.size));
    }
    return frame_count(s, signal.size);
}

// Both results are row-major matrices with one row per frame and all N bins in each row. The core
// writes each row in place, so the slot contributes only its window and its scratch is not used.
kit::Object stft_transform(const StftState& s, const kit::Vector<float>& signal) {
    const std::size_t frames = check_frames(s, signal);
    // The product is discarded; the call is made for its check alone and must precede the
    // allocations. With a small hop the result is far larger than the input: 10000 samples at size
    // 256 and hop 1 give 9745 frames, or 2494720 floats per array.
    kit::checked_product(frames, s.size);
    kit::NewArray<float> re = kit::new_array<float>(frames, s.size);
    kit::NewArray<float> im = kit::new_array<float>(frames, s.size);
    std::visit(
        [&]<std::size_t N>(const StftSlot<N>& slot) {
            // Input and output advance by different steps: hop_size samples in the signal, N
            // floats in the results. Frames overlap when hop_size is below N and skip samples when
            // it is above; neither case needs special treatment.
            for (std::size_t f = 0; f < frames; ++f) {
                tessaline::Fft<N>::forward_windowed(signal.data + f * s.hop_size, slot.window.data(), re.data + f * N,
                                                    im.data + f * N);
            }
        },
        s.stft);
    return pair_of(std::move(re), std::move(im));
}

// Works like stft_transform, but each spectrum passes through the slot's scratch and only its
// squared magnitude is stored. That needs one result array in place of two, plus room for one
// frame.
kit::NewArray<float> stft_power(const StftState& s, const kit::Vector<float>& signal) {
    const std::size_t frames = check_frames(s, signal);
    kit::checked_product(frames, s.size);
    kit::NewArray<float> out = kit::new_array<float>(frames, s.size);
    std::visit(
        [&]<std::size_t N>(const StftSlot<N>& slot) {
            // Declared outside the loop so that it lives until the last frame is done and covers
            // the squaring as well as the transform. Squares of small bins readily become
            // subnormal: 1e-20 squared is 1e-40, below the smallest normal float of about 1.2e-38,
            // and arithmetic on such values can be very slow.
            tessaline::FlushSubnormals guard;
            float* re = slot.re.data();
            float* im = slot.im.data();
            for (std::size_t f = 0; f < frames; ++f) {
                tessaline::Fft<N>::forward_windowed(signal.data + f * s.hop_size, slot.window.data(), re, im);
                float* row = out.data + f * N;
                // Runs over all N bins, so the mirrored negative frequencies appear in the row
                // too. This is why nothing is doubled here, in contrast to the one-sided
                // Fft.power_spectrum.
                for (std::size_t k = 0; k < N; ++k) row[k] = re[k] * re[k] + im[k] * im[k];
            }
        },
        s.stft);
    return out;
}

// Uses the same formula as the transforms, so the answer equals the row count they produce for
// that length. It needs no signal, and a length below size is an ordinary input that yields 0.
std::uint64_t stft_num_frames(const StftState& s, std::uint64_t signal_len) { return frame_count(s, signal_len); }
std::uint64_t stft_size(const StftState& s) { return s.size; }
std::uint64_t stft_hop_size(const StftState& s) { return s.hop_size; }

// The window is not shown because the state holds no name for it, only the coefficients.
std::string stft_repr(const StftState& s) {
    return kit::format("Stft(size={}, hop_size={})", s.size, s.hop_size);
}

// The trailing 2 is the number of arguments that must be given, so window may be left out; it
// arrives in make_stft as an empty optional. Parameter lists without this number have no optional
// arguments.
constexpr kit::Params<3> kStftNew{"Stft.__new__()", {"size", "hop_size", "window"}, 2};
constexpr kit::Params<1> kStftTransform{"Stft.transform()", {"signal"}};
constexpr kit::Params<1> kStftPower{"Stft.power()", {"signal"}};
constexpr kit::Params<1> kStftNumFrames{"Stft.num_frames()", {"signal_len"}};

// The shapes in the examples follow from frame_count: (1024 - 256) / 64 + 1 = 13 frames. transform
// and power raise for a signal that is too short, whereas num_frames returns 0, and the texts have
// to keep that difference.
PyMethodDef kStftMethods[] = {
    kit::fastcall_def("transform", kit::method<kStftTransform, stft_transform>,
                      "transform($self, signal)\n--\n\n"
                      "Complex spectra of every frame.\n\n"
                      "Frame f covers samples f*hop_size ... f*hop_size + size - 1, tapered by\n"
                      "the window and transformed unscaled; samples after the last whole frame\n"
                      "are ignored.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of at least size samples.\n\n"
                      "Returns:\n"
                      "    Tuple (real, imag) of two new float32 arrays of shape\n"
                      "    (num_frames, size) each: all size bins of each frame, the mirrored\n"
                      "    negative frequencies included.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal is shorter than size.\n\n"
                      "Example:\n"
                      "    >>> stft = vorla.Stft(256, 64)\n"
                      "    >>> x = np.random.default_rng(0).standard_normal(1024, dtype=np.float32)\n"
                      "    >>> re, im = stft.transform(x)\n"
                      "    >>> re.shape  # (frames, bins)\n"
                      "    (13, 256)\n"),
    kit::fastcall_def("power", kit::method<kStftPower, stft_power>,
                      "power($self, signal)\n--\n\n"
                      "Magnitude-squared spectrogram: re^2 + im^2 of every bin of every frame.\n\n"
                      "Not normalised and not doubled; frames as for transform.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of at least size samples.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (num_frames, size).\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal is shorter than size.\n\n"
                      "Example:\n"
                      "    >>> stft = vorla.Stft(256, 64)\n"
                      "    >>> x = np.random.default_rng(0).standard_normal(1024, dtype=np.float32)\n"
                      "    >>> stft.power(x).shape  # (frames, bins)\n"
                      "    (13, 256)\n"),
    kit::fastcall_def("num_frames", kit::method<kStftNumFrames, stft_num_frames>,
                      "num_frames($self, signal_len)\n--\n\n"
                      "Number of frames for a signal length.\n\n"
                      "0 when signal_len < size, else (signal_len - size) // hop_size + 1.\n\n"
                      "Args:\n"
                      "    signal_len: Signal length in samples.\n\n"
                      "Returns:\n"
                      "    The frame count, an int.\n\n"
                      "Example:\n"
                      "    >>> vorla.Stft(256, 64).num_frames(1024)\n"
                      "    13\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kStftProperties[] = {
    kit::property_def("size", kit::getter<stft_size>, "Get the window size."),
    kit::property_def("hop_size", kit::getter<stft_hop_size>, "Get the hop size."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The error list follows the order of the checks in make_stft. The default shown in the signature
// line is only text; the one that takes effect is the value_or there, so the two have to be
// changed together.
constexpr const char* kStftDoc =
    "Stft(size, hop_size, window=\"hann\")\n--\n\n"
    "Short-time Fourier transform producing a spectrogram.\n\n"
    "Cuts a signal into frames of size samples starting every hop_size samples,\n"
    "tapers each with the window and transforms it with the FFT. Each call\n"
    "processes the whole signal it is given; nothing carries over between calls.\n\n"
    "Args:\n"
    "    size: Frame length and FFT size: 64, 128, 256, 512, 1024 or 2048.\n"
    "    hop_size: Samples between the starts of consecutive frames, at least 1.\n"
    "    window: 'rectangular', 'hann', 'hamming', 'blackman' or 'blackman_harris'\n"
    "        (any case; 'rect', 'hanning' and 'blackmanharris' also accepted).\n\n"
    "Raises:\n"
    "    ValueError: If hop_size is 0, the window is unknown or size unsupported.\n\n"
    "Example:\n"
    "    >>> stft = vorla.Stft(256, 64)\n"
    "    >>> x = np.random.default_rng(0).standard_normal(2500, dtype=np.float32)\n"
    "    >>> spectrogram = stft.power(x)  # (stft.num_frames(len(x)), 256)\n";

// ---- MultiBandPower ----

using tessaline::kBandPowerChannels;
using tessaline::kBandPowerSizes;

// Used for channel counts that are compiled in, with the core held directly in the slot. It offers
// the same two members, core and work, as GeneralBands below, which lets the visitors treat both
// kinds alike.
template <std::size_t N, std::size_t C>
struct BandSlot {
    tessaline::MultiBandPower<N, C> core;
    // Not mutable, unlike the scratch of the other classes: only compute uses it, and compute
    // takes a non-const state because it replaces the PSD anyway.
    typename tessaline::MultiBandPower<N, C>::Work work;

    explicit BandSlot(float sample_rate) : core(sample_rate) {}
};

// Counts without a fixed instantiation: the PSD lives on the heap, allocated here
// once, and the kDynamic core views it; the scratch is that of every count.
template <std::size_t N>
struct GeneralBands {
    using Core = tessaline::MultiBandPower<N, tessaline::kDynamic>;
    // Must stay declared before core. Members are initialised in declaration order, and core's
    // initialiser calls psd.get(). Moving the slot moves the pointer but not the heap block, so
    // the addresses inside the core's view stay valid; the unique_ptr also rules out copies, which
    // would otherwise view another object's buffer.
    std::unique_ptr<float[]> psd;  // core state
    typename Core::Work work;
    Core core;  // views `psd`

    // The allocation and the span use the same storage_size(channels), so the view covers the
    // block exactly. The floats are left uninitialised by make_unique_for_overwrite, so they are
    // not a usable PSD until the core has written them.
    GeneralBands(std::size_t channels, float sample_rate)
        : psd(std::make_unique_for_overwrite<float[]>(Core::storage_size(channels))),
          core(std::span<float>(psd.get(), Core::storage_size(channels)), sample_rate) {}
};

using BandVariant = kit::SizedCountVariant<BandSlot, kBandPowerSizes, kBandPowerChannels, GeneralBands>;

// fft_size and channels repeat what the slot was built with, giving the shape checks and the
// result length without a visit. sample_rate is kept for the property and repr; the core received
// its own at construction.
struct BandState {
    BandVariant bands;
    std::size_t fft_size;
    std::size_t channels;
    float sample_rate;
};

// Checks run in the order sample_rate, fft_size, channels, as the class docstring promises. Only
// fft_size is limited to a fixed list; a channel count outside the compiled ones is still accepted
// and leads to GeneralBands.
BandState make_bands(std::uint64_t fft_size, std::uint64_t channels, float sample_rate) {
    if (sample_rate <= 0.0f) kit::raise_value_error("sample_rate must be positive");
    if (!kit::is_fixed<kBandPowerSizes>(fft_size)) kit::raise_value_error("fft_size must be 256, 512, or 1024");
    kit::check_count(channels, "channels");
    return BandState{
        kit::make_sized_counted<BandVariant, kBandPowerSizes, kBandPowerChannels>(fft_size, channels, sample_rate),
        fft_size, channels, sample_rate};
}

// Replaces the PSD inside the core, which later band_power calls read. Both dimensions are checked
// before the core is entered, so a block of the wrong shape raises and leaves the previous PSD as
// it was.
void bands_compute(BandState& s, const kit::Strided<float>& signals) {
    // Rows are channels. A block passed the wrong way round is usually caught here: with 8
    // channels and fft_size 256, an array of shape (256, 8) reports "expected 8, got 256".
    if (signals.rows != s.channels) {
        kit::raise_value_error(kit::format("Channel count mismatch: expected {}, got {}", s.channels, signals.rows));
    }
    if (signals.cols != s.fft_size) {
        kit::raise_value_error(kit::format("Sample count mismatch: expected {}, got {}", s.fft_size, signals.cols));
    }
    // A generic lambda is used because the slot may be a BandSlot or a GeneralBands. The core asks
    // for its input through the row callback, so the memory layout of the array is dealt with here
    // and the core only ever sees adjacent floats.
    std::visit(
        [&](auto& slot) {
            using Core = decltype(slot.core);
            using Work = typename Core::Work;
            // A row of adjacent floats is read where it lies (the kit's views are
            // aligned); any other layout is copied into the scratch row first.
            auto row = [&](std::size_t c, Work& w) -> const float* {
                // A char pointer, because col_step counts bytes and not floats.
                const char* p = signals.row(c);
                if (signals.col_step == static_cast<std::ptrdiff_t>(sizeof(float))) {
                    return reinterpret_cast<const float*>(p);
                }
                // Gathers one channel. For the transpose of a C-ordered (256, 8) block,
                // neighbouring samples are 8 * 4 = 32 bytes apart, so sample 3 is read at p + 96.
                // The index is cast to a signed type because a reversed view has a negative step,
                // which unsigned arithmetic would not handle as intended.
                for (std::size_t i = 0; i < Core::fft_size(); ++i) {
                    std::memcpy(&w.row[i], p + static_cast<std::ptrdiff_t>(i) * signals.col_step, sizeof(float));
                }
                // There is one scratch row for all channels, so this pointer is good only until
                // row is called for the next channel. A core that held several rows at once would
                // find them all overwritten by the last.
                return w.row.data();
            };
            slot.core.compute(row, slot.work);
        },
        s.bands);
}

// Reads the stored PSD and changes nothing, so any number of bands can be queried after one
// compute. The order test comes first: band_power(-1, -2) is reported as a wrong order, not as a
// negative bound. NaN makes the comparison false and so gets past this line; the core's return
// code then decides.
kit::NewArray<float> bands_band_power(const BandState& s, float low_hz, float high_hz) {
    if (low_hz >= high_hz) kit::raise_value_error("low_hz must be less than high_hz");
    kit::NewArray<float> out = kit::new_array<float>(s.channels);
    // The core reports failure by a code and not by raising, and the visitor returns that same
    // enum for every slot type, as std::visit requires. The values in out may be used only when
    // the code is None.
    const tessaline::BandError e = std::visit(
        [&](const auto& slot) { return slot.core.band_power(tessaline::FrequencyBand{low_hz, high_hz}, out.data); },
        s.bands);
    // The error cases have no break because raise_value_error does not return; control reaches the
    // code after the switch only through None. On an error, out is released as the function is
    // left.
    switch (e) {
        case tessaline::BandError::NegativeLow:
            kit::raise_value_error("Lower frequency bound must be non-negative");
        case tessaline::BandError::NotAboveLow:
            kit::raise_value_error("Upper frequency must be greater than lower frequency");
        case tessaline::BandError::NotComputed:
            kit::raise_value_error("Must call compute() before querying band power");
        case tessaline::BandError::None:
            break;
    }
    return out;
}

// Acts on the core alone: the size, channel count, sample rate and buffers stay, so compute can be
// called again directly.
void bands_reset(BandState& s) {
    std::visit([](auto& slot) { slot.core.reset(); }, s.bands);
}

std::uint64_t bands_fft_size(const BandState& s) { return s.fft_size; }
std::uint64_t bands_channels(const BandState& s) { return s.channels; }
// The rate is held in single precision, so a value that float cannot represent reads back slightly
// changed: 250.0 returns exactly, 0.1 as about 0.1000000015.
float bands_sample_rate(const BandState& s) { return s.sample_rate; }

std::string bands_repr(const BandState& s) {
    return kit::format("MultiBandPower(fft_size={}, channels={}, sample_rate={})", s.fft_size, s.channels,
                       s.sample_rate);
}

constexpr kit::Params<3> kBandsNew{"MultiBandPower.__new__()", {"fft_size", "channels", "sample_rate"}};
constexpr kit::Params<1> kBandsCompute{"MultiBandPower.compute()", {"signals"}};
constexpr kit::Params<2> kBandsBandPower{"MultiBandPower.band_power()", {"low_hz", "high_hz"}};

// compute and reset change the object, while band_power only reads it, so the order of calls
// matters here: compute, then any number of band_power calls, and after a reset another compute.
// The method texts carry that rule for Python callers.
PyMethodDef kBandsMethods[] = {
    kit::fastcall_def("compute", kit::method<kBandsCompute, bands_compute>,
                      "compute($self, signals)\n--\n\n"
                      "Compute the power spectral density of every channel.\n\n"
                      "Each channel is tapered with a Hann window and transformed; the PSD is\n"
                      "``|X[k]|^2 / (sample_rate * sum(w^2))``, doubled for the bins between DC\n"
                      "and Nyquist, in signal^2 per Hz. Replaces the PSD of every channel.\n\n"
                      "Args:\n"
                      "    signals: 2-D float32 array of shape (channels, fft_size), one row per\n"
                      "        channel (note: not (samples, channels)); any memory layout.\n\n"
                      "Raises:\n"
                      "    ValueError: If the row count differs from channels, or the column\n"
                      "        count from fft_size (the channel check comes first).\n\n"
                      "Example:\n"
                      "    >>> mbp = vorla.MultiBandPower(256, 8, 250.0)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((256, 8), dtype=np.float32)\n"
                      "    >>> mbp.compute(block.T)  # block: (fft_size, channels), so block.T is one row per channel\n"),
    kit::fastcall_def("band_power", kit::method<kBandsBandPower, bands_band_power>,
                      "band_power($self, low_hz, high_hz)\n--\n\n"
                      "Power of every channel between two frequencies.\n\n"
                      "Trapezoidal integral of the PSD from bin floor(low_hz / df) to bin\n"
                      "ceil(high_hz / df) (at most fft_size / 2), both end bins weighted one\n"
                      "half, times the bin width df = sample_rate / fft_size; 0 when the range\n"
                      "holds no bin.\n\n"
                      "Args:\n"
                      "    low_hz: Lower edge in Hz, at least 0.\n"
                      "    high_hz: Upper edge in Hz, above low_hz.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (channels,), in signal^2.\n\n"
                      "Raises:\n"
                      "    ValueError: If low_hz >= high_hz, low_hz is negative or NaN, high_hz\n"
                      "        is NaN, or no PSD has been computed since construction or reset.\n\n"
                      "Example:\n"
                      "    >>> mbp = vorla.MultiBandPower(256, 8, 250.0)\n"
                      "    >>> mbp.compute(np.random.default_rng(0).standard_normal((8, 256), dtype=np.float32))\n"
                      "    >>> alpha = mbp.band_power(8.0, 12.0)\n"
                      "    >>> alpha.shape  # one value per channel\n"
                      "    (8,)\n"),
    kit::noargs_def("reset", kit::method_noargs<bands_reset>,
                    "reset($self)\n--\n\n"
                    "Reset internal state.\n\n"
                    "Forgets the computed PSD: band_power needs a new compute first.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBandsProperties[] = {
    kit::property_def("fft_size", kit::getter<bands_fft_size>, "Get the FFT size."),
    kit::property_def("channels", kit::getter<bands_channels>, "Get the number of channels."),
    kit::property_def("sample_rate", kit::getter<bands_sample_rate>, "Get the sample rate."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The order of errors given here is the order of the checks in make_bands, so moving a check there
// makes this text wrong.
constexpr const char* kBandsDoc =
    "MultiBandPower(fft_size, channels, sample_rate)\n--\n\n"
    "Multi-channel band-power extraction with proper PSD normalisation.\n\n"
    "compute turns one block per channel into a Hann-windowed power spectral density\n"
    "with one-sided density scaling; band_power then integrates it over any number\n"
    "of frequency bands until the next compute, typically the EEG bands delta\n"
    "(1-4 Hz), theta (4-8 Hz), alpha (8-12 Hz), beta (12-30 Hz) and gamma (30+ Hz).\n\n"
    "Args:\n"
    "    fft_size: Samples per channel and block: 256, 512 or 1024.\n"
    "    channels: Number of channels, at least 1 (any montage).\n"
    "    sample_rate: Sampling rate in Hz, positive.\n\n"
    "Raises:\n"
    "    ValueError: If sample_rate is not positive, fft_size is unsupported, or\n"
    "        channels is 0 (checked in that order).\n\n"
    "Example:\n"
    "    >>> mbp = vorla.MultiBandPower(256, 19, 250.0)\n"
    "    >>> signals = np.zeros((19, 256), dtype=np.float32)  # (channels, fft_size)\n"
    "    >>> mbp.compute(signals)\n"
    "    >>> mbp.band_power(8.0, 12.0).shape\n"
    "    (19,)\n";

// ---- HilbertTransform ----

template <std::size_t N>
struct HilbertSlot {
    // The work area is the slot's only content, so nothing computed for one block is meant to
    // reach the next. It is mutable for the same reason as the FFT scratch: the methods take a
    // const state.
    mutable typename tessaline::HilbertTransform<N>::Work work;
};

using HilbertVariant = kit::CountVariant<HilbertSlot, tessaline::kHilbertSizes>;

struct HilbertState {
    HilbertVariant hilbert;
    std::size_t size;
};

// As in make_fft, the size is tested before make_fixed picks the alternative. The message also
// names the rejected value.
HilbertState make_hilbert(std::uint64_t size) {
    if (!kit::is_fixed<tessaline::kHilbertSizes>(size)) {
        kit::raise_value_error(kit::format("size must be 64, 128, 256, 512, 1024, or 2048, got {}", size));
    }
    return HilbertState{kit::make_fixed<HilbertVariant, tessaline::kHilbertSizes>(size), size};
}

// Runs `op(core, x, out, work)` for the object's size into a new array of
// `out_len` values.
template <class Op>
kit::NewArray<float> hilbert_call(const HilbertState& s, const kit::Vector<float>& signal, std::size_t out_len,
                                  Op op) {
    // The single length check for all four methods. It compares with the block length and not with
    // out_len, which is one less for the instantaneous frequency.
    if (signal.size != s.size) {
        kit::raise_value_error(kit::format("Signal has {} elements, expected {}", signal.size, s.size));
    }
    kit::NewArray<float> out = kit::new_array<float>(out_len);
    // The transform object is an empty-braced temporary made for each call; what has to persist or
    // be large is in slot.work. Since work is mutable, it reaches op as a non-const object even
    // though the slot is const, and the auto& parameters of the lambdas below depend on that.
    std::visit([&]<std::size_t N>(const HilbertSlot<N>& slot) {
        op(tessaline::HilbertTransform<N>{}, signal.data, out.data, slot.work);
    }, s.hilbert);
    return out;
}

// Like the three methods after it, this supplies only the core call and the output length. The
// lambda is generic because core and w have a different type for each size, so it is instantiated
// once per supported length.
kit::NewArray<float> hilbert_transform(const HilbertState& s, const kit::Vector<float>& signal) {
    return hilbert_call(s, signal, s.size, [](auto core, const float* x, float* out, auto& w) {
        core.transform(x, out, w);
    });
}

kit::NewArray<float> hilbert_amplitude(const HilbertState& s, const kit::Vector<float>& signal) {
    return hilbert_call(s, signal, s.size, [](auto core, const float* x, float* out, auto& w) {
        core.instantaneous_amplitude(x, out, w);
    });
}

// Gives the phase without unwrapping, so neighbouring values can jump by nearly 2*pi where the
// angle passes from pi to -pi. Differences for a frequency should come from hilbert_frequency,
// which works on the unwrapped phase.
kit::NewArray<float> hilbert_phase(const HilbertState& s, const kit::Vector<float>& signal) {
    return hilbert_call(s, signal, s.size, [](auto core, const float* x, float* out, auto& w) {
        core.instantaneous_phase(x, out, w);
    });
}

// Each output comes from two neighbouring phases, so a block of 256 samples gives 255 values; the
// smallest size is 64, so size - 1 cannot wrap. At 250 Hz a phase step of 0.2513 rad becomes
// 0.2513 * 250 / (2*pi), about 10 Hz. The rate is captured by the lambda because hilbert_call's op
// has no parameter for it.
kit::NewArray<float> hilbert_frequency(const HilbertState& s, const kit::Vector<float>& signal, float sample_rate) {
    return hilbert_call(s, signal, s.size - 1, [sample_rate](auto core, const float* x, float* out, auto& w) {
        core.instantaneous_frequency(x, sample_rate, out, w);
    });
}

std::uint64_t hilbert_size(const HilbertState& s) { return s.size; }

std::string hilbert_repr(const HilbertState& s) { return kit::format("HilbertTransform(size={})", s.size); }

constexpr kit::Params<1> kHilbertNew{"HilbertTransform.__new__()", {"size"}};
constexpr kit::Params<1> kHilbertTransform{"HilbertTransform.transform()", {"signal"}};
constexpr kit::Params<1> kHilbertAmplitude{"HilbertTransform.instantaneous_amplitude()", {"signal"}};
constexpr kit::Params<1> kHilbertPhase{"HilbertTransform.instantaneous_phase()", {"signal"}};
// The only Hilbert method with a second argument. The object stores no sample rate, so it is given
// with each call and one object can serve signals of different rates.
constexpr kit::Params<2> kHilbertFrequency{"HilbertTransform.instantaneous_frequency()", {"signal", "sample_rate"}};

// The examples sample a 10 Hz sine at 250 Hz, so 256 samples hold 10.24 cycles and the block does
// not close on itself. The FFT treats it as periodic, which disturbs the values near both ends;
// hence the wording "away from the ends".
PyMethodDef kHilbertMethods[] = {
    kit::fastcall_def("transform", kit::method<kHilbertTransform, hilbert_transform>,
                      "transform($self, signal)\n--\n\n"
                      "Hilbert transform: the imaginary part of the analytic signal.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n\n"
                      "Returns:\n"
                      "    New float32 array of length size: the signal shifted by 90 degrees.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> ht = vorla.HilbertTransform(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> shifted = ht.transform(x)  # the sine becomes minus a cosine\n"),
    kit::fastcall_def("instantaneous_amplitude", kit::method<kHilbertAmplitude, hilbert_amplitude>,
                      "instantaneous_amplitude($self, signal)\n--\n\n"
                      "Instantaneous amplitude (envelope): ``|analytic signal|``.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n\n"
                      "Returns:\n"
                      "    New float32 array of length size.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> ht = vorla.HilbertTransform(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> envelope = ht.instantaneous_amplitude(x)  # close to 1 away from the ends\n"),
    kit::fastcall_def("instantaneous_phase", kit::method<kHilbertPhase, hilbert_phase>,
                      "instantaneous_phase($self, signal)\n--\n\n"
                      "Instantaneous phase: the angle of the analytic signal.\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n\n"
                      "Returns:\n"
                      "    New float32 array of length size, in radians within [-pi, pi].\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> ht = vorla.HilbertTransform(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> phase = ht.instantaneous_phase(x)  # radians, in [-pi, pi]\n"),
    kit::fastcall_def("instantaneous_frequency", kit::method<kHilbertFrequency, hilbert_frequency>,
                      "instantaneous_frequency($self, signal, sample_rate)\n--\n\n"
                      "Instantaneous frequency: the derivative of the unwrapped phase.\n\n"
                      "The phase is unwrapped (a step beyond pi is corrected by 2*pi), then\n"
                      "out[n] = (u[n + 1] - u[n]) * sample_rate / (2*pi).\n\n"
                      "Args:\n"
                      "    signal: 1-D contiguous float32 array of length size.\n"
                      "    sample_rate: Sampling rate in Hz (not validated: it only scales).\n\n"
                      "Returns:\n"
                      "    New float32 array of length size - 1, in Hz.\n\n"
                      "Raises:\n"
                      "    ValueError: If the signal length differs from size.\n\n"
                      "Example:\n"
                      "    >>> ht = vorla.HilbertTransform(256)\n"
                      "    >>> x = np.sin(2 * np.pi * 10.0 * np.arange(256) / 250.0).astype(np.float32)  # 10 Hz\n"
                      "    >>> freq = ht.instantaneous_frequency(x, 250.0)  # close to 10 Hz away from the ends\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kHilbertProperties[] = {
    kit::property_def("size", kit::getter<hilbert_size>, "Get the signal size."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The Hann taper in the example brings the block to zero at both ends, which avoids the jump a
// periodic continuation would otherwise have there.
constexpr const char* kHilbertDoc =
    "HilbertTransform(size)\n--\n\n"
    "Analytic signal through the FFT: Hilbert transform, instantaneous amplitude,\n"
    "phase and frequency of a block, for phase-amplitude coupling and neurofeedback.\n\n"
    "The method assumes a narrowband signal: band-pass filter first, or the\n"
    "amplitude and phase mix the components. Each call works on one whole block and\n"
    "keeps nothing.\n\n"
    "Args:\n"
    "    size: Block length: 64, 128, 256, 512, 1024 or 2048.\n\n"
    "Raises:\n"
    "    ValueError: If size is not one of the supported lengths.\n\n"
    "Example:\n"
    "    >>> ht = vorla.HilbertTransform(256)\n"
    "    >>> t = np.arange(256) / 250.0\n"
    "    >>> alpha_band = (np.sin(2 * np.pi * 10.0 * t) * np.hanning(256)).astype(np.float32)\n"
    "    >>> envelope = ht.instantaneous_amplitude(alpha_band)  # follows the Hann taper\n";

}  // namespace

// Binds the state type, constructor, repr and tables into one Python class. By CPython's
// convention the part of the name before the last dot becomes __module__ and the rest __name__, so
// the class is called Fft. The fields are designated initialisers, which C++20 requires in the
// order the struct declares them. The argument is unused.
PyObject* create_fft(PyObject*) {
    return kit::make_class<FftState>({.name = "builtins.Fft",
                                      .doc = kFftDoc,
                                      .constructor = kit::constructor<kFftNew, make_fft>,
                                      .repr = kit::repr<fft_repr>,
                                      .methods = kFftMethods,
                                      .properties = kFftProperties});
}

// The state type named here has to be the one make_stft returns and the methods and getters take
// as their first parameter; the same holds for each of these factory functions.
PyObject* create_stft(PyObject*) {
    return kit::make_class<StftState>({.name = "builtins.Stft",
                                       .doc = kStftDoc,
                                       .constructor = kit::constructor<kStftNew, make_stft>,
                                       .repr = kit::repr<stft_repr>,
                                       .methods = kStftMethods,
                                       .properties = kStftProperties});
}

// The only one of the four classes whose methods include some that take a non-const state, since a
// computed PSD outlives the call that made it.
PyObject* create_multi_band_power(PyObject*) {
    return kit::make_class<BandState>({.name = "builtins.MultiBandPower",
                                       .doc = kBandsDoc,
                                       .constructor = kit::constructor<kBandsNew, make_bands>,
                                       .repr = kit::repr<bands_repr>,
                                       .methods = kBandsMethods,
                                       .properties = kBandsProperties});
}

// The methods registered here keep no result in the state, so they can be called in any order and
// each depends on its arguments alone.
PyObject* create_hilbert_transform(PyObject*) {
    return kit::make_class<HilbertState>({.name = "builtins.HilbertTransform",
                                          .doc = kHilbertDoc,
                                          .constructor = kit::constructor<kHilbertNew, make_hilbert>,
                                          .repr = kit::repr<hilbert_repr>,
                                          .methods = kHilbertMethods,
                                          .properties = kHilbertProperties});
}

}  // namespace vorla
