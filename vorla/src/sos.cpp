// SosFilter: a cascade of second-order sections run over every channel of a
// (samples, channels) stream, over the core's multichannel cascade.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kit/coerce.hpp"
#include "kit/either.hpp"
#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/filter/sos.hpp"
#include "tessaline/src/filter/sos_design.hpp"

namespace vorla {

namespace {

namespace sos = tessaline::filter::sos;
namespace design = tessaline::filter::sos_design;
using tessaline::kDynamic;

// The core templated on its channel count. Its kDynamic form can serve directly as the general
// alternative in SosVariant, since the state memory is supplied from outside for every size.
template <std::size_t N>
using SosCore = sos::Cascade<N>;

using SosVariant = kit::CountVariant<SosCore, sos::kChannels, SosCore<kDynamic>>;

// The C++ value behind one Python SosFilter. The coefficients stay fixed after construction;
// processing, reset and steady_state change the filter memory alone.
struct SosState {
    std::unique_ptr<double[]> state;  // 2 values per section and channel, which `core` views
    // Points into `state` above, so the two must travel together. Moving the struct moves the
    // unique_ptr but not the heap block, which keeps the view valid; copying is ruled out by the
    // unique_ptr.
    SosVariant core;
    // Kept beside the core so that shape checks and the getter need no visit.
    std::uint64_t channels;
    std::size_t sections;
};

// Up to kMaxSections checked, normalised sections.
struct Sections {
    // Capacity for the largest cascade allowed, so collecting sections takes no heap allocation.
    // Entries from `count` upwards carry no meaning.
    std::array<sos::Section, sos::kMaxSections> values;
    // Number of accepted sections, and also the slot the next one goes into. It is raised after a
    // row has passed its checks.
    std::size_t count = 0;
    // A view into this object, limited to the filled entries. It must not be kept beyond the
    // Sections it came from, which in both callers of build is a local variable.
    std::span<const sos::Section> span() const { return {values.data(), count}; }
};

// Row `index` of a cascade, checked and divided by its a0; refusals name the row.
void add_row(Sections& out, const double* row) {
    // There is no bounds test on the slot here. The caller has to make sure beforehand that the
    // rows fit into kMaxSections, as make_sos_filter does.
    const std::size_t index = out.count;
    // Writes the scaled row into its slot and reports what is wrong with it, if anything. The row
    // [1, 0, 0, 2, -1, 0] becomes b0 = 0.5 and a1 = -0.5 with an implied a0 of 1; its poles at 0
    // and 0.5 lie inside the unit circle.
    switch (sos::normalise(row, out.values[index])) {
        // The one case that leaves the switch normally. The others end in raise_value_error, which
        // does not return, so they need no break.
        case sos::RowError::None: break;
        case sos::RowError::NotFinite:
            kit::raise_value_error(kit::format("sos section {} has a non-finite coefficient", index));
        case sos::RowError::ZeroA0: kit::raise_value_error(kit::format("sos section {} has a0 = 0", index));
        case sos::RowError::Overflow:
            kit::raise_value_error(kit::format("sos section {} overflows when divided by its a0", index));
        case sos::RowError::Unstable:
            kit::raise_value_error(
                kit::format("sos section {} is unstable: a pole lies on or outside the unit circle", index));
    }
    // Reached for an accepted row only, so `count` covers valid sections and nothing else.
    out.count = index + 1;
}

// The common last step of the constructor and both design factories. It expects sections that are
// already normalised and allocates the filter memory for them.
SosState build(const Sections& sections, std::uint64_t channels) {
    // Must precede the size computation, which depends on the channel count; a huge or zero value
    // is refused before it can reach the allocation.
    kit::check_count(channels, "channels");
    const std::size_t size = sos::state_size(sections.count, channels);
    // make_unique fills the array with zeros, which is the cleared state a new filter is
    // documented to start with.
    auto state = std::make_unique<double[]>(size);
    // Taken before `state` is moved from, since state.get() would be null afterwards. The span
    // itself remains correct because a move does not relocate the heap block.
    const std::span<double> view(state.get(), size);
    // The initialisers follow the member order of SosState: owner, core, channels, sections.
    // make_counted chooses a fixed-size core when the channel count is listed in sos::kChannels,
    // and the dynamic one otherwise.
    return SosState{std::move(state),
                    kit::make_counted<SosVariant, sos::kChannels>(channels, sections.span(), view), channels,
                    sections.count};
}

// Constructor for coefficients given by the user. The input arrives already converted to doubles,
// so what is left is to check the shape, the number of rows and then each row's values.
SosState make_sos_filter(const kit::Coerced<double>& sos, std::uint64_t channels) {
    // The dimension count is tested first so that dim(1) is read for 2-D input only. A flat list
    // of six coefficients is refused; a single section must be given as shape (1, 6).
    if (sos.ndim != 2 || sos.dim(1) != 6) {
        kit::raise_value_error(
            kit::format("sos must have shape (n_sections, 6), got {}", kit::shape_text(sos.ndim, sos.dims)));
    }
    const std::size_t n = sos.dim(0);
    // Guards the fixed array in Sections as well as the documented limit, so it has to stay ahead
    // of the loop that fills it.
    if (n < 1 || n > sos::kMaxSections) {
        kit::raise_value_error(kit::format("sos must have between 1 and {} sections, got {}", sos::kMaxSections, n));
    }
    Sections sections;
    // The rows are packed, six doubles each, so section s begins at element 6 * s. The first bad
    // row raises, and its number counts from 0.
    for (std::size_t s = 0; s < n; ++s) add_row(sections, sos.data + 6 * s);
    return build(sections, channels);
}

// ---- designs ----

void check_rate(double sample_rate) {
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, while a plain
    // `sample_rate <= 0` would let it through.
    if (!(sample_rate > 0.0)) kit::raise_value_error("sample_rate must be positive");
    // Positive infinity passes the test above and is caught here. Otherwise the Nyquist frequency
    // would be infinite and would no longer limit the cutoffs.
    if (!std::isfinite(sample_rate)) kit::raise_value_error("sample_rate must be finite");
}

// Designed rows, checked like given ones: at frequencies very close to 0 or Nyquist
// even double precision rounds a pole onto the unit circle.
SosState from_design(const design::Section* rows, std::size_t n, const char* parameter,
                     std::optional<std::uint64_t> channels) {
    Sections sections;
    for (std::size_t s = 0; s < n; ++s) {
        // All kinds of row error lead to the same message here. The user did not supply these
        // coefficients, so the text names the frequency argument to change instead of a
        // coefficient.
        if (sos::normalise(rows[s].data(), sections.values[s]) != sos::RowError::None) {
            kit::raise_value_error(kit::format(
                "Designed section {} is not stable in double precision: {} too close to 0 or Nyquist", s,
                parameter));
        }
        sections.count = s + 1;
    }
    // The factories have one channel by default, unlike the constructor, which requires the
    // number.
    return build(sections, channels.value_or(1));
}

// Maps the Python spelling to the core's enum. The match is exact and case-sensitive, so "Lowpass"
// is refused.
design::Band band_of(const std::string& btype) {
    if (btype == "lowpass") return design::Band::Lowpass;
    if (btype == "highpass") return design::Band::Highpass;
    if (btype == "bandpass") return design::Band::Bandpass;
    if (btype == "bandstop") return design::Band::Bandstop;
    // Ends the function without a return value, which is valid because raise_value_error does not
    // come back.
    kit::raise_value_error("btype must be 'lowpass', 'highpass', 'bandpass', or 'bandstop'");
}

// Checks run from the sample rate to the order, type, cutoff and channels, and the first failure
// decides the message. The later ones build on the earlier: the cutoff limits need the rate, and
// the expected form of the cutoff needs the type.
SosState butterworth(std::uint64_t order, const kit::OneOrMany<double, std::array<double, 2>>& cutoff,
                     const std::string& btype, double sample_rate, std::optional<std::uint64_t> channels) {
    check_rate(sample_rate);
    if (order < 1 || order > design::kMaxOrder) {
        kit::raise_value_error(kit::format("order must be between 1 and {}, got {}", design::kMaxOrder, order));
    }
    const design::Band band = band_of(btype);
    // Decides which form `cutoff` must have: a pair for the two band types, a single number for
    // the other two.
    const bool two_edges = band == design::Band::Bandpass || band == design::Band::Bandstop;
    const double nyquist = sample_rate / 2.0;
    // For a lowpass or highpass, `high` stays 0 and is still handed to the design call, together
    // with the band type.
    double low = 0.0, high = 0.0;
    if (!two_edges) {
        // Index 0 of the variant is the single number, index 1 the pair. Testing it first gives a
        // clear message; std::get on the wrong alternative would throw std::bad_variant_access.
        if (cutoff.value.index() != 0) {
            kit::raise_value_error(kit::format("cutoff must be a single frequency for a '{}' filter", btype));
        }
        low = std::get<0>(cutoff.value);
        // Both ends are excluded. At 1000 Hz a cutoff of 499 passes, while 0 and 500 are refused.
        // The negated form also refuses NaN.
        if (!(low > 0.0 && low < nyquist)) {
            kit::raise_value_error(
                kit::format("cutoff must be between 0 and {} Hz (Nyquist), got {}", nyquist, low));
        }
    } else {
        if (cutoff.value.index() != 1) {
            kit::raise_value_error(kit::format("cutoff must be a (low, high) pair for a '{}' filter", btype));
        }
        low = std::get<1>(cutoff.value)[0];
        high = std::get<1>(cutoff.value)[1];
        // One chain covers the order and both limits. At 1000 Hz the pair (1, 40) passes; (40, 1),
        // (40, 40) and (1, 500) fail, as does a pair with NaN in either place.
        if (!(low > 0.0 && low < high && high < nyquist)) {
            kit::raise_value_error(kit::format("cutoff must satisfy 0 < low < high < {} Hz (Nyquist), got ({}, {})",
                                               nyquist, low, high));
        }
    }
    // build checks this again, but testing here means a bad channel count is reported before any
    // design work, and ahead of an error about an unstable designed section.
    if (channels) kit::check_count(*channels, "channels");
    // Lossless, because the order has already been limited to kMaxOrder.
    const auto o = static_cast<std::uint32_t>(order);
    // Large enough for the band types, which produce one section per order and so need the most
    // room. A fourth-order bandpass fills four entries; the rest stay unused, and `n` tells how
    // many count.
    std::array<design::Section, design::kMaxOrder> rows;
    const std::size_t n = design::butterworth(o, band, low, high, sample_rate, rows.data());
    return from_design(rows.data(), n, "cutoff", channels);
}

// Follows the same path as butterworth, with a single row: check the arguments, design, then let
// from_design verify the poles.
SosState notch(double freq, double quality, double sample_rate, std::optional<std::uint64_t> channels) {
    check_rate(sample_rate);
    const double nyquist = sample_rate / 2.0;
    if (!(freq > 0.0 && freq < nyquist)) {
        kit::raise_value_error(kit::format("freq must be between 0 and {} Hz (Nyquist), got {}", nyquist, freq));
    }
    if (!(quality > 0.0)) kit::raise_value_error("quality must be positive");
    // An infinite quality would make the half band 0 and pass the band test below, so it has to be
    // refused on its own.
    if (!std::isfinite(quality)) kit::raise_value_error("quality must be finite");
    // Below this the bilinear design no longer stops the band asked for: the edges
    // fold over 0 or Nyquist and another filter comes out.
    const double half_band = freq / quality / 2.0;
    // With freq 50 and quality 30 the half band is 50 / 30 / 2 = 0.83 Hz, so 49.17 to 50.83 Hz
    // passes. With quality 0.5 it is 50 Hz and the lower edge lands on 0, which is refused. At
    // 1000 Hz, freq 450 with quality 4 reaches 506.25 Hz, above Nyquist.
    if (!(freq - half_band > 0.0 && freq + half_band < nyquist)) {
        kit::raise_value_error(kit::format(
            "quality must be large enough that the stop band freq +/- freq/(2*quality) lies "
            "between 0 and {} Hz (Nyquist), got {}", nyquist, quality));
    }
    if (channels) kit::check_count(*channels, "channels");
    const design::Section row = design::notch(freq, quality, sample_rate);
    // A single section is passed as an array of length 1. The text "freq" ends up in the message
    // if its pole rounds onto the unit circle.
    return from_design(&row, 1, "freq", channels);
}

// ---- processing ----

kit::NewArray<float> sos_process(SosState& s, const kit::Strided<float>& block) {
    // Tested before the empty-block shortcut, so a block with no rows but the wrong number of
    // columns still raises.
    if (block.cols != s.channels) {
        kit::raise_value_error(kit::format("Channel count mismatch: SosFilter configured for {} channels, got {}",
                                           s.channels, block.cols));
    }
    // Allocated before the core runs: if this fails, the filter memory has not advanced and the
    // same block can be passed again.
    kit::NewArray<float> out = kit::new_array<float>(block.rows, block.cols);
    // An empty block yields an empty result of the right width and leaves the state alone.
    if (block.rows == 0) return out;
    // The kit's views are aligned, so both steps are whole floats; a step along an
    // axis of length 1 is never used.
    const auto* first = reinterpret_cast<const float*>(block.base);
    // The view's steps count bytes and the core wants floats. sizeof is cast to a signed type
    // because a reversed view has a negative step: -32 bytes must become -8, while an unsigned
    // division would turn it into a huge positive number.
    const std::ptrdiff_t row_step = block.row_step / static_cast<std::ptrdiff_t>(sizeof(float));
    const std::ptrdiff_t col_step = block.col_step / static_cast<std::ptrdiff_t>(sizeof(float));
    // The input may be strided, but the output is the fresh array, so it needs no steps. The core
    // carries its memory over to the next call, which is what makes consecutive blocks one stream.
    std::visit([&](auto& core) { core.process(first, row_step, col_step, block.rows, out.data); }, s.core);
    return out;
}

// Clears the filter memory through the core, which keeps its coefficients, so the filter can go on
// with a new segment without being rebuilt.
void sos_reset(SosState& s) {
    std::visit([](auto& core) { core.reset(); }, s.core);
}

// Takes one level for all channels or one per channel. Either way the existing state is replaced,
// not added to, so this belongs before the first block of a stream.
void sos_steady_state(SosState& s, const kit::OneOrMany<double, kit::Vector<float>>& level) {
    // Index 0 is the plain number. It is passed on as a double, which selects the core's overload
    // for a shared level; the array form below selects the one taking a pointer.
    if (level.value.index() == 0) {
        const double v = std::get<0>(level.value);
        std::visit([&](auto& core) { core.steady_state(v); }, s.core);
        return;
    }
    const kit::Vector<float>& levels = std::get<1>(level.value);
    // The core gets a bare pointer and reads one value per channel, so the length has to match
    // exactly. An array of one element is not spread over several channels.
    if (levels.size != s.channels) {
        kit::raise_value_error(kit::format("level has {} elements, expected {}", levels.size, s.channels));
    }
    std::visit([&](auto& core) { core.steady_state(levels.data); }, s.core);
}

std::uint64_t sos_channels(const SosState& s) { return s.channels; }
std::uint64_t sos_num_sections(const SosState& s) { return s.sections; }

// Builds a new array on each access, so changing it in Python has no effect on the filter.
kit::NewArray<double> sos_coefficients(const SosState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.sections, 6);
    // Points at the core's own sections, which stay in place while `s` is alive; the values are
    // copied out below before returning.
    const sos::Section* c = std::visit([](const auto& core) { return core.coefficients(); }, s.core);
    for (std::size_t k = 0; k < s.sections; ++k) {
        // The stored sections have no a0 because each was divided by it. Writing 1.0 in its column
        // restores the six-value row form, so the array can be given to the SosFilter constructor
        // again.
        const double row[6] = {c[k].b0, c[k].b1, c[k].b2, 1.0, c[k].a1, c[k].a2};
        for (std::size_t j = 0; j < 6; ++j) out.data[6 * k + j] = row[j];
    }
    return out;
}

// A filter with four sections on 64 channels prints as "SosFilter(num_sections=4, channels=64)".
std::string sos_repr(const SosState& s) {
    return kit::format("SosFilter(num_sections={}, channels={})", s.sections, s.channels);
}

// No count of required arguments is given here, and neither C++ parameter is optional, so both
// must be passed.
constexpr kit::Params<2> kNew{"SosFilter.__new__()", {"sos", "channels"}};
// The trailing 4 makes `channels` the one argument that may be omitted, in line with its
// std::optional type in butterworth. The names follow the order of the C++ parameters.
constexpr kit::Params<5> kButterworth{"SosFilter.butterworth()",
                                      {"order", "cutoff", "btype", "sample_rate", "channels"}, 4};
constexpr kit::Params<4> kNotch{"SosFilter.notch()", {"freq", "quality", "sample_rate", "channels"}, 3};
constexpr kit::Params<1> kProcess{"SosFilter.process()", {"input"}};
constexpr kit::Params<1> kSteadyState{"SosFilter.steady_state()", {"level"}};

// The two factories carry METH_STATIC and are called on the class, since they create a filter
// instead of using one; their signatures therefore have no $self. The other entries work on an
// existing filter. The null row must stay last.
PyMethodDef kMethods[] = {
    kit::fastcall_def("butterworth", kit::factory<kButterworth, butterworth>,
                      "butterworth(order, cutoff, btype, sample_rate, channels=1)\n--\n\n"
                      "Design a Butterworth filter as second-order sections.\n\n"
                      "The same sections as scipy.signal.butter(order, cutoff, btype,\n"
                      "fs=sample_rate, output=\"sos\"), computed in double precision.\n\n"
                      "Args:\n"
                      "    order: Filter order, 1 to 32 (band-pass and band-stop filters have\n"
                      "        twice as many poles, one section per order).\n"
                      "    cutoff: The -3 dB frequency in Hz for 'lowpass' and 'highpass'; a\n"
                      "        (low, high) pair in Hz for 'bandpass' and 'bandstop'.\n"
                      "    btype: 'lowpass', 'highpass', 'bandpass' or 'bandstop'.\n"
                      "    sample_rate: Sampling rate in Hz.\n"
                      "    channels: Number of channels, at least 1.\n\n"
                      "Returns:\n"
                      "    A new SosFilter with cleared state.\n\n"
                      "Raises:\n"
                      "    ValueError: If sample_rate is not positive and finite, order is outside\n"
                      "        1 to 32, btype is unknown, cutoff has the wrong form for btype or\n"
                      "        is not inside (0, sample_rate / 2) with low < high, channels is 0\n"
                      "        or above 1048576, or a cutoff so close to 0 or Nyquist that a\n"
                      "        designed pole rounds onto the unit circle.\n\n"
                      "Example:\n"
                      "    >>> band = vorla.SosFilter.butterworth(4, (1.0, 40.0), \"bandpass\", 1000.0, 64)\n"
                      "    >>> drift = vorla.SosFilter.butterworth(2, 0.1, \"highpass\", 1000.0, 64)\n",
                      METH_STATIC),
    kit::fastcall_def("notch", kit::factory<kNotch, notch>,
                      "notch(freq, quality, sample_rate, channels=1)\n--\n\n"
                      "Design a second-order notch (band-stop) filter, e.g. for mains hum.\n\n"
                      "One section equal to scipy.signal.iirnotch(freq, quality,\n"
                      "fs=sample_rate), computed in double precision.\n\n"
                      "Args:\n"
                      "    freq: Frequency to remove, in Hz.\n"
                      "    quality: Quality factor: freq divided by the -3 dB bandwidth.\n"
                      "    sample_rate: Sampling rate in Hz.\n"
                      "    channels: Number of channels, at least 1.\n\n"
                      "Returns:\n"
                      "    A new SosFilter with one section and cleared state.\n\n"
                      "Raises:\n"
                      "    ValueError: If sample_rate or quality is not positive and finite, freq\n"
                      "        is not inside (0, sample_rate / 2), the stop band freq +/- freq /\n"
                      "        (2 * quality) is not inside (0, sample_rate / 2), channels is 0\n"
                      "        or above 1048576, or freq is so close to 0 or Nyquist that a pole\n"
                      "        rounds onto the unit circle.\n\n"
                      "Example:\n"
                      "    >>> mains = vorla.SosFilter.notch(50.0, 30.0, 1000.0, 64)\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kProcess, sos_process>,
                      "process($self, input)\n--\n\n"
                      "Filter a block of samples on every channel, continuing from the previous block.\n\n"
                      "Each channel runs the sections in order, in double precision, as\n"
                      "scipy.signal.sosfilt does, except that subnormal inputs and outputs are\n"
                      "flushed to zero; the output is rounded to float32 once. A stream\n"
                      "fed whole, in blocks of any size or row by row gives the same samples.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of the same shape.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> f = vorla.SosFilter.butterworth(4, (1.0, 40.0), \"bandpass\", 1000.0, 8)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
                      "    >>> f.process(block).shape\n"
                      "    (32, 8)\n"),
    kit::noargs_def("reset", kit::method_noargs<sos_reset>,
                    "reset($self)\n--\n\n"
                    "Clear the state of every section and channel, e.g. before a discontinuous segment.\n"),
    kit::fastcall_def("steady_state", kit::method<kSteadyState, sos_steady_state>,
                      "steady_state($self, level)\n--\n\n"
                      "Set the state to where a constant input would have brought it.\n\n"
                      "The state becomes scipy.signal.sosfilt_zi(sos) * level, so a stream that\n"
                      "starts at `level` passes without a start-up transient: call it with the\n"
                      "first sample of the stream before processing it.\n\n"
                      "Args:\n"
                      "    level: A number for every channel, or a 1-D contiguous float32 array\n"
                      "        with one value per channel.\n\n"
                      "Raises:\n"
                      "    ValueError: If the array's length differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> f = vorla.SosFilter.butterworth(2, 30.0, \"lowpass\", 1000.0, 8)\n"
                      "    >>> block = np.full((32, 8), 5.0, dtype=np.float32)  # a stream starting at 5 units\n"
                      "    >>> f.steady_state(block[0])\n"
                      "    >>> y = f.process(block)  # no start-up transient: y stays at 5\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Read-only values. `sos` is the costly one, as it allocates and fills an array on every read, so
// Python code that needs it repeatedly should keep the result.
PyGetSetDef kProperties[] = {
    kit::property_def("channels", kit::getter<sos_channels>, "Get the number of channels."),
    kit::property_def("num_sections", kit::getter<sos_num_sections>, "Get the number of second-order sections."),
    kit::property_def("sos", kit::getter<sos_coefficients>,
                      "Get the sections as a new (num_sections, 6) float64 array, each row divided by its a0."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// States limits that are defined elsewhere as constants, such as the 64 sections, as plain text.
// Changing such a constant means updating the wording here.
constexpr const char* kDoc =
    "SosFilter(sos, channels)\n--\n\n"
    "A cascade of second-order IIR sections applied to every channel of a stream.\n\n"
    "The sections come in scipy.signal's sos form, one row [b0, b1, b2, a0, a1, a2]\n"
    "per section (each row is divided by its a0), for example from\n"
    "scipy.signal.butter(..., output=\"sos\"), or from the butterworth and notch\n"
    "factories. Every channel keeps its own state between calls; the arithmetic is\n"
    "double precision (direct form II transposed, in scipy.signal.sosfilt's order),\n"
    "so low cutoffs such as a 0.1 Hz high-pass at 1 kHz stay exact. A Pipeline stage.\n\n"
    "Args:\n"
    "    sos: Array-like of shape (n_sections, 6), 1 to 64 sections, read as\n"
    "        numpy.asarray(sos, dtype=numpy.float64).\n"
    "    channels: Number of channels, at least 1.\n\n"
    "Raises:\n"
    "    ValueError: If sos has another shape or more than 64 sections, or a section\n"
    "        (counted from 0) has a non-finite coefficient, a0 = 0, coefficients that\n"
    "        overflow when divided by a0, or a pole on or outside the unit circle; or\n"
    "        if channels is 0 or above 1048576.\n\n"
    "Example:\n"
    "    >>> import scipy.signal\n"
    "    >>> sos = scipy.signal.butter(4, (1, 40), \"bandpass\", fs=1000, output=\"sos\")\n"
    "    >>> f = vorla.SosFilter(sos, 64)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((32, 64), dtype=np.float32)\n"
    "    >>> y = f.process(block)  # (32, 64) float32\n";

}  // namespace

// Creates the Python type from the tables above. Instances can come from the constructor or from
// the two static factories, and all three go through build, so they share the same checks on the
// channel count.
PyObject* create_sos_filter(PyObject*) {
    return kit::make_class<SosState>({.name = "builtins.SosFilter",
                                      .doc = kDoc,
                                      .constructor = kit::constructor<kNew, make_sos_filter>,
                                      .repr = kit::repr<sos_repr>,
                                      .methods = kMethods,
                                      .properties = kProperties});
}

}  // namespace vorla
