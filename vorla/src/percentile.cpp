// StreamingPercentile: one percentile of every channel of a stream, by the P-square
// estimator, without storing the observations.
#include <cstddef>
#include <cstdint>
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
#include "tessaline/src/percentile.hpp"

namespace vorla {

namespace {

using tessaline::kPercentileChannels;

// Counts without a fixed instantiation: the markers and the first samples live on
// the heap, allocated here once; the kDynamic core views them.
struct GeneralPercentile {
    using Core = tessaline::StreamingPercentile<tessaline::kDynamic>;
    // Must be declared before core: members are initialised in declaration order, and core is
    // built from state.get(). Moving the object hands over the pointer while the heap block stays
    // where it is, so the view remains valid. The unique_ptr also rules out copying, which would
    // leave two cores working on one block.
    std::unique_ptr<double[]> state;  // core state
    Core core;                        // views `state`

    // The block is allocated without being zeroed, so its doubles are indeterminate until the core
    // writes them. Both initialisers ask storage_size for the same count, which keeps the span
    // exactly as long as the allocation.
    GeneralPercentile(std::size_t channels, double p)
        : state(std::make_unique_for_overwrite<double[]>(Core::storage_size(channels))),
          core(std::span<double>(state.get(), Core::storage_size(channels)), p) {}
};

using PercentileVariant = kit::CountVariant<tessaline::StreamingPercentile, kPercentileChannels, GeneralPercentile>;

// channels is kept beside the estimator because a fixed alternative carries its count only in its
// type, while the size check, the result arrays and the repr need it at run time. It must agree
// with the alternative held, and nothing changes it after construction.
struct PercentileState {
    PercentileVariant estimator;
    std::size_t channels;  // as given to the constructor
    double target;         // p
};

PercentileState make_percentile(std::uint64_t channels, double percentile) {
    // Checked before the channel count, so a call with 0 channels and a percentile of 1.5 reports
    // the percentile. Both checks precede make_counted, which may allocate in proportion to
    // channels.
    if (!tessaline::valid_percentile(percentile)) {
        kit::raise_value_error("percentile must be in (0.0, 1.0) exclusive");
    }
    kit::check_count(channels, "channels");
    // A count listed in kPercentileChannels selects the StreamingPercentile instantiated for it,
    // built from percentile alone. Any other count selects GeneralPercentile, built from channels
    // and percentile. The variant is constructed in place inside the returned state.
    return PercentileState{kit::make_counted<PercentileVariant, kPercentileChannels>(channels, percentile), channels,
                           percentile};
}

// Goes through make_percentile so that the channel check and the choice of alternative are the
// same as for the constructor. The fixed 0.5 lies inside the open range, which leaves only the
// channel count to be refused.
PercentileState make_median(std::uint64_t channels) { return make_percentile(channels, 0.5); }

void percentile_update(PercentileState& s, const kit::Vector<double>& sample) {
    // The core receives a bare pointer and no length, so this test is what keeps it from reading
    // past a short sample. With 8 channels, a sample of 7 gives "Sample has 7 elements, expected
    // 8". It runs before the update, so a refused sample changes no marker and is not counted.
    if (sample.size != s.channels) {
        kit::raise_value_error(kit::format("Sample has {} elements, expected {}", sample.size, s.channels));
    }
    // The generic lambda is compiled once per alternative, and core_of gives it either the
    // alternative itself or the core inside GeneralPercentile, so both kinds take the same call.
    std::visit([&](auto& e) { kit::core_of(e).update(sample.data); }, s.estimator);
}

// One answer covers the whole object, since each update brings a value for every channel; no
// channel can be ready before another.
bool percentile_initialized(const PercentileState& s) {
    return std::visit([](const auto& e) { return kit::core_of(e).initialized(); }, s.estimator);
}

// One marker row as a new array, or None before five samples.
template <class Read>
kit::Object marker(const PercentileState& s, Read read) {
    // Tested before anything is allocated or read, because the markers mean nothing until the
    // first five samples have set them. None is taken with borrow, not steal, as this function
    // owns no reference to it.
    if (!percentile_initialized(s)) return kit::Object::borrow(Py_None);
    // Sized from s.channels, the number of values that read writes through the bare pointer. The
    // array is new on each call, so a caller can keep one result while later updates move the
    // markers.
    kit::NewArray<double> out = kit::new_array<double>(s.channels);
    std::visit([&](const auto& e) { read(kit::core_of(e), out.data); }, s.estimator);
    // The explicit move is needed because out.object is a member, and a return statement moves
    // only whole local variables on its own.
    return std::move(out.object);
}

// This function and the two below differ only in which row the lambda reads; the None case, the
// allocation and the visit are all in marker.
kit::Object percentile_percentile(const PercentileState& s) {
    return marker(s, [](const auto& e, double* out) { e.percentile(out); });
}
kit::Object percentile_min(const PercentileState& s) {
    return marker(s, [](const auto& e, double* out) { e.min(out); });
}
kit::Object percentile_max(const PercentileState& s) {
    return marker(s, [](const auto& e, double* out) { e.max(out); });
}

// Works on the existing core, so the general alternative keeps its heap block and allocates
// nothing. The alternative, channels and target stay as they are.
void percentile_reset(PercentileState& s) {
    std::visit([](auto& e) { kit::core_of(e).reset(); }, s.estimator);
}

std::uint64_t percentile_count(const PercentileState& s) {
    // Every alternative must return the same type here, as std::visit requires one result type for
    // all of them.
    return std::visit([](const auto& e) { return kit::core_of(e).count(); }, s.estimator);
}
std::uint64_t percentile_channels(const PercentileState& s) { return s.channels; }
double percentile_target(const PercentileState& s) { return s.target; }

// Prints the live count and readiness, so the text changes as samples arrive: after three updates
// it ends with count=3, initialized=False.
std::string percentile_repr(const PercentileState& s) {
    return kit::format("StreamingPercentile(channels={}, percentile={}, count={}, initialized={})", s.channels,
                       s.target, percentile_count(s), percentile_initialized(s));
}

// The names follow the parameter order of make_percentile, make_median and percentile_update, and
// are also what callers may write as keywords, so renaming one breaks such calls.
constexpr kit::Params<2> kPercentileNew{"StreamingPercentile.__new__()", {"channels", "percentile"}};
constexpr kit::Params<1> kMedian{"StreamingPercentile.median()", {"channels"}};
constexpr kit::Params<1> kPercentileUpdate{"StreamingPercentile.update()", {"sample"}};

// Must outlive the class, which points into it, and must end with the all-null entry. Only median
// is static: it creates an estimator, while the rest work on an existing one.
PyMethodDef kPercentileMethods[] = {
    kit::fastcall_def("median", kit::factory<kMedian, make_median>,
                      "median(channels)\n--\n\n"
                      "Create a streaming median estimator (percentile 0.5).\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1 (any montage).\n\n"
                      "Returns:\n"
                      "    StreamingPercentile with target 0.5.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0.\n\n"
                      "Example:\n"
                      "    >>> med = vorla.StreamingPercentile.median(19)\n"
                      "    >>> med.target\n"
                      "    0.5\n",
                      METH_STATIC),
    kit::fastcall_def("update", kit::method<kPercentileUpdate, percentile_update>,
                      "update($self, sample)\n--\n\n"
                      "Add one sample vector (one value per channel).\n\n"
                      "The first five samples initialise the markers; every later one moves them,\n"
                      "and the estimate improves with more data. A NaN counts as larger than every\n"
                      "marker; no non-finite value ever becomes a marker height.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float64 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements;\n"
                      "        the estimator is left unchanged.\n\n"
                      "Example:\n"
                      "    >>> baseline = vorla.StreamingPercentile(8, 0.08)\n"
                      "    >>> for frame in np.random.default_rng(0).standard_normal((1000, 8)):\n"
                      "    ...     baseline.update(frame)\n"
                      "    >>> baseline.percentile().shape\n"
                      "    (8,)\n"),
    kit::noargs_def("percentile", kit::method_noargs<percentile_percentile>,
                    "percentile($self)\n--\n\n"
                    "Current estimate of the target percentile of each channel.\n\n"
                    "Returns:\n"
                    "    New float64 array of shape (channels,), or None before five samples.\n"),
    kit::noargs_def("min", kit::method_noargs<percentile_min>,
                    "min($self)\n--\n\n"
                    "Smallest value seen on each channel.\n\n"
                    "Returns:\n"
                    "    New float64 array of shape (channels,), or None before five samples.\n"),
    kit::noargs_def("max", kit::method_noargs<percentile_max>,
                    "max($self)\n--\n\n"
                    "Largest value seen on each channel.\n\n"
                    "Returns:\n"
                    "    New float64 array of shape (channels,), or None before five samples.\n"),
    kit::noargs_def("reset", kit::method_noargs<percentile_reset>,
                    "reset($self)\n--\n\n"
                    "Back to the freshly constructed state: the next five samples initialise\n"
                    "the markers again. Channels and target stay.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// All four are read-only. is_initialized and count ask the core each time, while channels and
// target return the values stored at construction.
PyGetSetDef kPercentileProperties[] = {
    kit::property_def("is_initialized", kit::getter<percentile_initialized>,
                      "Whether five samples have been absorbed (estimates are available)."),
    kit::property_def("count", kit::getter<percentile_count>,
                      "Get the number of update calls since construction or reset."),
    kit::property_def("channels", kit::getter<percentile_channels>, "Get the number of channels."),
    kit::property_def("target", kit::getter<percentile_target>, "Get the target percentile, in (0, 1)."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the text before the "--" line as the signature shown by help() and inspect, but
// only if it begins with the class's own name, so a rename has to change this line as well.
constexpr const char* kPercentileDoc =
    "StreamingPercentile(channels, percentile)\n--\n\n"
    "Streaming percentile estimator for multiple channels (P-square algorithm).\n\n"
    "Five markers per channel follow the minimum, the p/2, p and (1+p)/2\n"
    "quantiles and the maximum; no observation is stored beyond the first five.\n"
    "Typical use: baseline estimation, e.g. the 8th percentile of calcium imaging\n"
    "fluorescence. percentile(), min() and max() return None before five samples;\n"
    "after that the estimate improves with more data.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1 (any montage).\n"
    "    percentile: Target percentile as a fraction, 0 < percentile < 1.\n\n"
    "Raises:\n"
    "    ValueError: If percentile is not in (0, 1) (checked first) or channels is\n"
    "        0.\n\n"
    "Example:\n"
    "    >>> baseline = vorla.StreamingPercentile(72, 0.08)\n"
    "    >>> for frame in np.random.default_rng(0).standard_normal((100, 72)):\n"
    "    ...     baseline.update(frame)  # frame: (72,) float64\n"
    "    >>> baseline.percentile().shape\n"
    "    (72,)\n";

}  // namespace

// The first call builds the class and later ones return a new reference to the same object.
// Deallocation runs the destructor of PercentileState, which frees the heap block of a general
// alternative. The length field stays null, so len() on an estimator raises TypeError.
PyObject* create_streaming_percentile(PyObject*) {
    return kit::make_class<PercentileState>({.name = "builtins.StreamingPercentile",
                                             .doc = kPercentileDoc,
                                             .constructor = kit::constructor<kPercentileNew, make_percentile>,
                                             .repr = kit::repr<percentile_repr>,
                                             .methods = kPercentileMethods,
                                             .properties = kPercentileProperties});
}

}  // namespace vorla
