// Decimator and Interpolator: integer-factor sample-rate changes of (samples,
// channels) streams, over the core's resampling types.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/rows.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/interpolate.hpp"

namespace vorla {

namespace {

using tessaline::kDynamic;
using tessaline::kResampleChannels;

// Shared by both constructors and run before a core is built. It rejects only zero; the upper
// limits that the interpolator needs are checked separately in make_interpolator. The factor is
// tested first, so (0, 0) reports the factor.
void check_factor_and_channels(std::uint64_t factor, std::uint64_t channels) {
    if (factor == 0) kit::raise_value_error("factor must be at least 1");
    if (channels == 0) kit::raise_value_error("channels must be at least 1");
}

// ---------------------------------------------------------------- Decimator

template <std::size_t N>
using DecimatorCore = tessaline::Decimator<N>;

using DecimatorVariant = kit::CountVariant<DecimatorCore, kResampleChannels, DecimatorCore<kDynamic>>;

// The core carries the phase from block to block. factor and channels repeat what it was built
// with, so that the column check, the getters and the repr need no visit of the variant; neither
// changes after construction.
struct DecimatorState {
    DecimatorVariant core;
    std::uint64_t factor;
    std::uint64_t channels;
};

// The channel count picks the variant alternative, and the factor is passed on to the core it
// builds. make_counted therefore takes channels first, the reverse of the Python argument order.
DecimatorState make_decimator(std::uint64_t factor, std::uint64_t channels) {
    check_factor_and_channels(factor, channels);
    // No per-channel state: a count without a fixed instantiation allocates nothing.
    return DecimatorState{kit::make_counted<DecimatorVariant, kResampleChannels>(channels, factor), factor,
                          channels};
}

// Takes the state by mutable reference because each block moves the phase on.
kit::NewArray<float> decimator_process(DecimatorState& s, const kit::Strided<float>& input) {
    // The result is allocated with the input's column count while the core was built for
    // s.channels, so the two must agree before any row is written. A rejected block throws before
    // the core is touched and leaves the phase as it was.
    if (input.cols != s.channels) {
        kit::raise_value_error(kit::format("Channel count mismatch: Decimator configured for {} channels, got {}",
                                           s.channels, input.cols));
    }
    return std::visit(
        [&](auto& core) {
            // The row count depends on the phase, so it is asked for before process moves that
            // phase on. With factor 4, a fresh core given 10 rows keeps rows 0, 4 and 8; the next
            // 10 rows are stream rows 10 to 19, of which 12 and 16 are kept, so the result has 3
            // rows and then 2. A failed allocation throws before process runs.
            kit::NewArray<float> out = kit::new_array<float>(core.kept(input.rows), input.cols);
            // Kept rows go straight from the caller's array into the result.
            core.process(input.rows, [&](std::size_t r, float* dst) { kit::copy_row(input, r, dst); }, out.data);
            return out;
        },
        s.core);
}

// Only the phase goes back to the start; the factor and the channel count stay.
void decimator_reset(DecimatorState& s) {
    std::visit([](auto& core) { core.reset(); }, s.core);
}

std::uint64_t decimator_factor(const DecimatorState& s) { return s.factor; }
std::uint64_t decimator_channels(const DecimatorState& s) { return s.channels; }

std::string decimator_repr(const DecimatorState& s) {
    return kit::format("Decimator(factor={}, channels={})", s.factor, s.channels);
}

constexpr kit::Params<2> kDecimatorNew{"Decimator.__new__()", {"factor", "channels"}};
constexpr kit::Params<1> kDecimatorProcess{"Decimator.process()", {"input"}};

// CPython reads the table up to the all-null entry, so new methods go before it. The first
// docstring line together with the "--" line is what CPython turns into the text signature, so
// that layout has to be kept.
PyMethodDef kDecimatorMethods[] = {
    kit::fastcall_def("process", kit::method<kDecimatorProcess, decimator_process>,
                      "process($self, input)\n--\n\n"
                      "Keep every factor-th sample of a block, continuing the phase of the last block.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (kept, channels). A fresh decimator keeps rows\n"
                      "    0, factor, 2*factor, ... (ceil(samples / factor) rows); later blocks keep\n"
                      "    the rows that continue that pattern across the block boundary.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> dec = vorla.Decimator(4, 8)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((1000, 8), dtype=np.float32)\n"
                      "    >>> dec.process(block).shape\n"
                      "    (250, 8)\n"),
    kit::noargs_def("reset", kit::method_noargs<decimator_reset>,
                    "reset($self)\n--\n\n"
                    "Restart the phase: the next sample is kept.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Only getters are supplied: the core was built from these values, and changing the copies in the
// state would not change the core.
PyGetSetDef kDecimatorProperties[] = {
    kit::property_def("factor", kit::getter<decimator_factor>, "Get the decimation factor."),
    kit::property_def("channels", kit::getter<decimator_channels>, "Get the number of channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No upper limit is documented because make_decimator rejects only zero.
constexpr const char* kDecimatorDoc =
    "Decimator(factor, channels)\n--\n\n"
    "Lower the sample rate by an integer factor, keeping every Nth sample.\n\n"
    "No filtering is done: put an anti-aliasing lowpass (cutoff below the new\n"
    "Nyquist frequency) before the decimator. The phase carries over between calls,\n"
    "so blocks of any size give the same samples as the whole stream at once.\n\n"
    "Args:\n"
    "    factor: Keep one sample in `factor`, at least 1.\n"
    "    channels: Number of channels, at least 1.\n\n"
    "Raises:\n"
    "    ValueError: If factor or channels is 0.\n\n"
    "Example:\n"
    "    >>> dec = vorla.Decimator(4, 8)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((1000, 8), dtype=np.float32)\n"
    "    >>> low = dec.process(block)  # (1000, 8) -> (250, 8)\n";

// ---------------------------------------------------------------- Interpolator

template <std::size_t N>
using InterpolatorCore = tessaline::Interpolator<N>;

// Counts without a fixed instantiation: the previous frame and two scratch rows
// live on the heap, allocated here once, and the kDynamic core views the former.
struct GeneralInterpolator {
    // Declared before core because members are initialised in declaration order and core's
    // constructor receives a span over this buffer. Moving the struct moves the pointer but not
    // the heap block, so the span stays valid.
    std::unique_ptr<float[]> previous;
    // Room for two rows of channels floats, used by interpolate_rows only when the input's columns
    // are not adjacent in memory. Nothing in it has to survive between calls.
    std::unique_ptr<float[]> scratch;
    tessaline::Interpolator<kDynamic> core;

    // The parameter order matches what make_counted passes on: the count, then the factor and the
    // method.
    GeneralInterpolator(std::size_t channels, std::size_t factor, tessaline::InterpolationMethod method)
        : previous(std::make_unique<float[]>(channels)),
          scratch(std::make_unique<float[]>(2 * channels)),
          core(std::span<float>(previous.get(), channels), factor, method) {}
};

using InterpolatorVariant = kit::CountVariant<InterpolatorCore, kResampleChannels, GeneralInterpolator>;


// The core remembers the previous input row across blocks. method is kept beside it for the getter
// and the repr, which turn it back into text through method_name.
struct InterpolatorState {
    InterpolatorVariant core;
    std::uint64_t factor;
    std::uint64_t channels;
    tessaline::InterpolationMethod method;
};

// The inverse of the string comparisons in make_interpolator: a new method needs a branch there
// and a case here, with the same spelling.
constexpr const char* method_name(tessaline::InterpolationMethod m) {
    switch (m) {
        case tessaline::InterpolationMethod::ZeroOrder: return "zero_order";
        case tessaline::InterpolationMethod::Linear: return "linear";
        case tessaline::InterpolationMethod::ZeroInsert: return "zero_insert";
    }
    // Reached only by a value outside the three enumerators, which make_interpolator does not
    // store; it keeps control from running off the end of the function.
    return "linear";
}

// Checks run in a fixed order: zero values, then the method name, then the upper limits. An
// unknown method together with a factor that is too large therefore reports the method.
InterpolatorState make_interpolator(std::uint64_t factor, std::uint64_t channels,
                                    const std::optional<std::string>& method) {
    check_factor_and_channels(factor, channels);
    const std::string name = method.value_or("linear");
    // Left unset here because each branch below either assigns it or throws. The comparison is
    // exact, so "Linear" is rejected.
    tessaline::InterpolationMethod m;
    if (name == "zero_order") {
        m = tessaline::InterpolationMethod::ZeroOrder;
    } else if (name == "linear") {
        m = tessaline::InterpolationMethod::Linear;
    } else if (name == "zero_insert") {
        m = tessaline::InterpolationMethod::ZeroInsert;
    } else {
        kit::raise_value_error("method must be 'zero_order', 'linear', or 'zero_insert'");
    }
    // Each output block is factor × the input's rows; the general variant
    // allocates per channel.
    kit::check_size(factor, "factor");
    // Must come before make_counted, since the general variant allocates three floats per channel:
    // at the documented limit of 1048576 channels that is 12 MiB.
    kit::check_size(channels, "channels");
    return InterpolatorState{kit::make_counted<InterpolatorVariant, kResampleChannels>(channels, factor, m), factor,
                             channels, m};
}

// Rows of the input for the core: the array's own memory when a row is contiguous
// (the kit's views are aligned), else a copy in one of two scratch rows used in turn
// (the core reads the row before the current one).
template <class Core>
void interpolate_rows(Core& core, const kit::Strided<float>& in, float* scratch, float* out) {
    // col_step is a signed distance in bytes. A C-ordered float32 array has 4 and is read in
    // place; taking every second column gives 8 and reversed columns give -4, and both go through
    // scratch. The spacing between rows does not matter, since in.row(r) finds each row.
    const bool direct = in.col_step == static_cast<std::ptrdiff_t>(sizeof(float));
    if (direct) {
        core.process(in.rows, [&](std::size_t r) { return reinterpret_cast<const float*>(in.row(r)); }, out);
    } else {
        core.process(
            in.rows,
            [&](std::size_t r) {
                // Even rows use the first half and odd rows the second. With 8 columns, rows 0, 1
                // and 2 go to offsets 0, 8 and 0, so copying row 2 overwrites row 0 while row 1,
                // still needed as the previous row, stays intact.
                float* dst = scratch + (r % 2) * in.cols;
                kit::copy_row(in, r, dst);
                return static_cast<const float*>(dst);
            },
            out);
    }
}

// Chosen for the fixed channel counts. The column check in interpolator_process ensures that
// in.cols equals N, so 2 * N floats hold both scratch rows on the stack; the array starts
// uninitialised, and each row is copied in before the core sees it.
template <std::size_t N>
void interpolate_block(InterpolatorCore<N>& core, const kit::Strided<float>& in, float* out) {
    std::array<float, 2 * N> scratch;
    interpolate_rows(core, in, scratch.data(), out);
}

// Chosen for the other counts, where the size is known only at run time; it reuses the buffer
// allocated at construction instead of allocating for each block.
void interpolate_block(GeneralInterpolator& g, const kit::Strided<float>& in, float* out) {
    interpolate_rows(g.core, in, g.scratch.get(), out);
}

kit::NewArray<float> interpolator_process(InterpolatorState& s, const kit::Strided<float>& input) {
    // Both scratch sizes and the core's row width rest on this equality, so it is checked before
    // anything else.
    if (input.cols != s.channels) {
        kit::raise_value_error(kit::format(
            "Channel count mismatch: Interpolator configured for {} channels, got {}", s.channels, input.cols));
    }
    // The output row count: 100 input rows at factor 4 give 400.
    const std::size_t rows = kit::checked_product(input.rows, s.factor);
    // Called only for its overflow check; the product itself is not needed. In the same example,
    // 400 rows of 8 channels make 3200 floats.
    kit::checked_product(rows, input.cols);
    // Allocated before the core runs, so a failure here leaves the remembered previous row
    // unchanged.
    kit::NewArray<float> out = kit::new_array<float>(rows, input.cols);
    // Overload resolution on the active alternative selects stack or heap scratch.
    std::visit([&](auto& core) { interpolate_block(core, input, out.data); }, s.core);
    return out;
}

// core_of is needed because GeneralInterpolator only wraps its core and has no reset of its own.
// The scratch rows need no clearing, as they are written before they are read.
void interpolator_reset(InterpolatorState& s) {
    std::visit([](auto& core) { kit::core_of(core).reset(); }, s.core);
}

std::uint64_t interpolator_factor(const InterpolatorState& s) { return s.factor; }
std::uint64_t interpolator_channels(const InterpolatorState& s) { return s.channels; }
std::string interpolator_method(const InterpolatorState& s) { return method_name(s.method); }

std::string interpolator_repr(const InterpolatorState& s) {
    return kit::format("Interpolator(factor={}, channels={}, method='{}')", s.factor, s.channels,
                       method_name(s.method));
}

// factor and channels are required while method may be left out, which is why make_interpolator
// takes it as an optional and falls back to "linear".
constexpr kit::Params<3> kInterpolatorNew{"Interpolator.__new__()", {"factor", "channels", "method"}, 2};
constexpr kit::Params<1> kInterpolatorProcess{"Interpolator.process()", {"input"}};

// Worked example of the linear formula with factor 4: after a previous sample 2, the sample 6
// yields 2, 3, 4, 5, and the 6 itself appears first in the output of the next sample. As the very
// first sample, 6 yields 6, 6, 6, 6.
PyMethodDef kInterpolatorMethods[] = {
    kit::fastcall_def("process", kit::method<kInterpolatorProcess, interpolator_process>,
                      "process($self, input)\n--\n\n"
                      "Emit factor output samples for every input sample of a block.\n\n"
                      "zero_order repeats each sample; zero_insert follows it with factor - 1\n"
                      "zeros; linear ramps from the previous sample towards the current one\n"
                      "(o[k] = t * (x - p) + p with t = k / factor, so the output lags the input by\n"
                      "one sample) and holds the very first sample. The previous sample carries\n"
                      "over between calls.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (samples * factor, channels).\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n"
                      "    MemoryError: If the output would be too large to allocate.\n\n"
                      "Example:\n"
                      "    >>> up = vorla.Interpolator(4, 8)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((100, 8), dtype=np.float32)\n"
                      "    >>> up.process(block).shape\n"
                      "    (400, 8)\n"),
    kit::noargs_def("reset", kit::method_noargs<interpolator_reset>,
                    "reset($self)\n--\n\n"
                    "Forget the previous sample: the next one is held again, as at the start.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kInterpolatorProperties[] = {
    kit::property_def("factor", kit::getter<interpolator_factor>, "Get the interpolation factor."),
    kit::property_def("channels", kit::getter<interpolator_channels>, "Get the number of channels."),
    kit::property_def("method", kit::getter<interpolator_method>, "Get the interpolation method."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The 1048576 limits stated here are enforced by the check_size calls in make_interpolator, so the
// text and those checks have to change together.
constexpr const char* kInterpolatorDoc =
    "Interpolator(factor, channels, method=\"linear\")\n--\n\n"
    "Raise the sample rate by an integer factor (upsampling).\n\n"
    "Methods: 'zero_order' (hold each sample), 'linear' (ramp from the previous\n"
    "sample, one input sample of delay) and 'zero_insert' (the sample, then zeros;\n"
    "scale by factor after the lowpass to keep the amplitude). No filtering is done:\n"
    "put an anti-imaging lowpass after the interpolator.\n\n"
    "Args:\n"
    "    factor: Output samples per input sample, 1 to 1048576.\n"
    "    channels: Number of channels, 1 to 1048576.\n"
    "    method: 'zero_order', 'linear' or 'zero_insert' (exact spelling).\n\n"
    "Raises:\n"
    "    ValueError: If factor or channels is 0 or above 1048576, or the method is\n"
    "        unknown.\n\n"
    "Example:\n"
    "    >>> up = vorla.Interpolator(4, 8)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((100, 8), dtype=np.float32)\n"
    "    >>> high = up.process(block)  # (100, 8) -> (400, 8)\n";

}  // namespace

// Called by register_exports through the kExports table, which takes over the returned reference;
// the module argument is not used.
PyObject* create_decimator(PyObject*) {
    return kit::make_class<DecimatorState>({.name = "builtins.Decimator",
                                            .doc = kDecimatorDoc,
                                            .constructor = kit::constructor<kDecimatorNew, make_decimator>,
                                            .repr = kit::repr<decimator_repr>,
                                            .methods = kDecimatorMethods,
                                            .properties = kDecimatorProperties});
}

// Ties the pieces above into one class: kInterpolatorNew names the arguments in the same order as
// the parameters of make_interpolator, so a change to one needs the same change in the other.
PyObject* create_interpolator(PyObject*) {
    return kit::make_class<InterpolatorState>({.name = "builtins.Interpolator",
                                               .doc = kInterpolatorDoc,
                                               .constructor = kit::constructor<kInterpolatorNew, make_interpolator>,
                                               .repr = kit::repr<interpolator_repr>,
                                               .methods = kInterpolatorMethods,
                                               .properties = kInterpolatorProperties});
}

}  // namespace vorla
