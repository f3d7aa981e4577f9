// AdaptiveCsp: common spatial patterns for two-class problems, trained
// incrementally from labelled trials, over the core's fixed (channels, filters)
// instances and, for other counts, its run-time-shaped one.
//
// Each instance carries its eigen solver's workspace, so an object is a few
// hundred KiB at 64 channels; the kit builds it in place in the Python object.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/layout.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/csp.hpp"

namespace vorla {

namespace {

using tessaline::csp::CspError;

// Every (channels, filters) of kCspChannels x kCspFilters with filters <= channels.
constexpr auto kCspPairs = [] {
    // In each pair, first is the channel count and second the filter count.
    constexpr auto& all = kit::cartesian<tessaline::csp::kCspChannels, tessaline::csp::kCspFilters>;
    // The count is worked out in a pass of its own because the size of a std::array must be a
    // constant before the array can be declared.
    constexpr std::size_t count = [] {
        std::size_t n = 0;
        for (const kit::Pair& p : all) n += p.second <= p.first ? 1 : 0;
        return n;
    }();
    std::array<kit::Pair, count> pairs{};
    std::size_t k = 0;
    for (const kit::Pair& p : all) {
        // Must stay the same test as in the counting loop. A looser one would write past the end
        // of pairs, a stricter one would leave {0, 0} entries at the tail. As an example, (4, 4)
        // is kept and (4, 6) is dropped.
        if (p.second <= p.first) pairs[k++] = p;
    }
    return pairs;
}();

// Presents the core as a template over two numbers, the form in which PairVariant receives it
// together with the list of pairs.
template <std::size_t C, std::size_t K>
using CspCore = tessaline::csp::AdaptiveCsp<C, K>;

// Other counts: the accumulators, filters and eigen-solver workspace live in two heap
// blocks, allocated here once, which the run-time-shaped core views.
struct GeneralCsp {
    using Core = tessaline::csp::AdaptiveCsp<tessaline::kDynamic, tessaline::kDynamic>;
    // Both blocks must be declared before core: members are initialised in declaration order, and
    // core's initialiser reads doubles.get() and indices.get(). Destruction runs in reverse, so
    // the core goes before the memory it views.
    std::unique_ptr<double[]> doubles;
    std::unique_ptr<std::size_t[]> indices;
    // Its spans point at the heap blocks and not into this struct, so they do not depend on where
    // the struct itself lies.
    Core core;

    // Each length is computed twice, once for the allocation and once for the span, from the same
    // Core function with the same arguments. Change both places together, or the span will no
    // longer match its block. std::make_unique also zeroes the arrays before the core sees them.
    GeneralCsp(std::size_t channels, std::size_t filters, const tessaline::csp::CspConfig& config)
        : doubles(std::make_unique<double[]>(Core::storage_doubles(channels, filters))),
          indices(std::make_unique<std::size_t[]>(Core::storage_indices(channels))),
          core(config, channels, filters,
               std::span<double>(doubles.get(), Core::storage_doubles(channels, filters)),
               std::span<std::size_t>(indices.get(), Core::storage_indices(channels))) {}
};

using CspVariant = kit::PairVariant<CspCore, kCspPairs, GeneralCsp>;

// Both limits are inclusive. The lower one fits the smallest filter count, 2, which may not exceed
// the channel count.
constexpr std::uint64_t kMinCspChannels = 2;
constexpr std::uint64_t kMaxCspChannels = 128;

// The state held by one Python object. The two counts sit beside the variant so that shape checks
// and result sizes can use them without visiting it; no function here changes them after
// construction.
struct CspState {
    CspVariant csp;
    std::size_t channels;      // as given to the constructor
    std::size_t filters;       // as given to the constructor
};

// Validates the shape and then builds the state in the return statement, so the large object is
// created directly in its destination instead of being copied there.
CspState make_csp(std::uint64_t channels, std::uint64_t filters, std::optional<std::uint64_t> min_samples,
                  std::optional<double> regularization) {
    if (channels < kMinCspChannels || channels > kMaxCspChannels) {
        kit::raise_value_error(kit::format("channels must be between {} and {} for AdaptiveCsp, got {}",
                                           kMinCspChannels, kMaxCspChannels, channels));
    }
    // Filters are taken in equal halves from both ends of the eigenvalue range, hence the even
    // counts. With 4 channels, 2 and 4 pass, 5 fails the first test and 6 fails the second.
    if ((filters != 2 && filters != 4 && filters != 6) || filters > channels) {
        kit::raise_value_error(kit::format("filters must be 2, 4, or 6 and at most channels, got {}", filters));
    }
    tessaline::csp::CspConfig config;
    // The fallbacks 100 and 1e-6 are repeated in the signature and argument text of kCspDoc, so a
    // change here needs the same change there.
    config.min_samples = min_samples.value_or(100);
    config.regularization = regularization.value_or(1e-6);
    // This setting and the next two are fixed here; the Python constructor has no parameter for
    // them.
    config.update_interval = 0;
    config.max_eigen_iterations = 30;
    config.eigen_tolerance = 1e-10;
    // A pair listed in kCspPairs gets its fixed-size core, and any other accepted pair, such as 3
    // channels with 2 filters if 3 is not in the list, gets GeneralCsp. The same config goes to
    // either kind.
    return CspState{kit::make_pair_counted<CspVariant, kCspPairs>(channels, filters, config), channels, filters};
}

// Channel count first, then layout: a trial with the wrong width is reported as
// such whatever its memory order.
void check_block(const CspState& s, const kit::Strided<double>& block, const char* what) {
    // The message in what must have two placeholders, the received width first and the expected
    // one second: a (250, 7) trial given to an 8-channel object fills them with 7 and 8.
    if (block.cols != s.channels) {
        kit::raise_value_error(kit::format(what, block.cols, s.channels));
    }
    // From here on the rows lie end to end in memory, which is why the callers can pass the core a
    // bare pointer and a row count without any strides.
    kit::require_c_contiguous(block);
}

// Adds the rows to the first class only. The filters in use do not change until csp_recompute
// runs, so training and projecting can alternate.
void csp_update_class1(CspState& s, const kit::Strided<double>& trial) {
    check_block(s, trial, "Trial has {} channels, expected {}");
    const auto* data = reinterpret_cast<const double*>(trial.base);
    // kit::core_of gives the tessaline core for both kinds of alternative, the fixed instances and
    // the one wrapped in GeneralCsp, so one generic lambda serves them all. The other functions
    // here rely on the same pattern.
    std::visit([&](auto& c) { kit::core_of(c).update_class1(data, trial.rows); }, s.csp);
}

// Twin of csp_update_class1 for the second accumulator; keep the checks and the message of the two
// in step.
void csp_update_class2(CspState& s, const kit::Strided<double>& trial) {
    check_block(s, trial, "Trial has {} channels, expected {}");
    const auto* data = reinterpret_cast<const double*>(trial.base);
    std::visit([&](auto& c) { kit::core_of(c).update_class2(data, trial.rows); }, s.csp);
}

// The core reports failure through a return code, which is turned into a ValueError carrying the
// code's name. With min_samples at 100, having 500 rows of one class and 99 of the other still
// ends in InsufficientData, because each class must reach the minimum by itself.
void csp_recompute(CspState& s) {
    const CspError e = std::visit([](auto& c) { return kit::core_of(c).recompute_filters(); }, s.csp);
    if (e != CspError::None) {
        kit::raise_value_error(kit::format("Failed to compute CSP filters: {}", tessaline::csp::name(e)));
    }
}

// Shared by the early readiness tests and the checks on the core's own result, so both routes give
// the same wording. Being [[noreturn]], it lets callers go on without an else branch.
[[noreturn]] void apply_failed(CspError e) {
    kit::raise_value_error(kit::format("CSP apply failed: {}", tessaline::csp::name(e)));
}

// Asks the core each time instead of keeping a flag in CspState, so there is no second copy to
// update after a recompute or a reset.
bool csp_ready(const CspState& s) {
    return std::visit([](const auto& c) { return kit::core_of(c).ready(); }, s.csp);
}

// Tests the length before readiness: a sample of the wrong size is reported as such even when no
// filters exist yet.
kit::NewArray<double> csp_apply(const CspState& s, const kit::Vector<double>& sample) {
    if (sample.size != s.channels) {
        kit::raise_value_error(kit::format("Sample has {} elements, expected {}", sample.size, s.channels));
    }
    // Tested ahead of the allocation, so a call made too early costs no new array. The core's
    // return code is still checked afterwards for any other failure.
    if (!csp_ready(s)) apply_failed(CspError::FiltersNotReady);
    kit::NewArray<double> out = kit::new_array<double>(s.filters);
    // The core writes straight into the new array, one value per filter, so no intermediate buffer
    // is copied.
    const CspError e = std::visit([&](const auto& c) { return kit::core_of(c).apply(sample.data, out.data); }, s.csp);
    if (e != CspError::None) apply_failed(e);
    return out;
}

// The width check comes first and applies to empty blocks too: for 8 channels, a (0, 7) block
// raises, while a (0, 8) block gives a (0, filters) array.
kit::NewArray<double> csp_apply_block(const CspState& s, const kit::Strided<double>& block) {
    check_block(s, block, "Block has {} channels, expected {}");
    // The row test exempts an empty block from needing filters, since there is nothing to project.
    if (block.rows != 0 && !csp_ready(s)) apply_failed(CspError::FiltersNotReady);
    kit::NewArray<double> out = kit::new_array<double>(block.rows, s.filters);
    const auto* data = reinterpret_cast<const double*>(block.base);
    // Leaves before the core is called, so the result for an empty block does not depend on what
    // the core would return for zero rows or missing filters.
    if (block.rows == 0) return out;
    // Fills block.rows * filters values, one row of features per sample; a (32, 8) block with 4
    // filters gives 128.
    const CspError e =
        std::visit([&](const auto& c) { return kit::core_of(c).apply_block(data, block.rows, out.data); }, s.csp);
    if (e != CspError::None) apply_failed(e);
    return out;
}

// Returns a generic object because the result is either None or an array. The array is a copy, so
// changes made to it in Python do not reach the filters in use.
kit::Object csp_filters(const CspState& s) {
    // Uses borrow and not steal because this code owns no reference to None that it could hand
    // over.
    if (!csp_ready(s)) return kit::Object::borrow(Py_None);
    kit::NewArray<double> out = kit::new_array<double>(s.filters, s.channels);
    std::visit(
        [&](const auto& c) {
            const auto& f = kit::core_of(c).filters();
            // A flat copy, which works because both sides hold filters * channels values with one
            // filter after another. With 4 filters of 8 channels, the weight of filter 1 for
            // channel 3 is element 1 * 8 + 3 = 11 of 32. The loop bound comes from the core, so
            // the size of out must match it.
            for (std::size_t e = 0; e < f.data.size(); ++e) out.data[e] = f.data[e];
        },
        s.csp);
    // The explicit move is needed because a member of a local variable is not moved implicitly on
    // return.
    return std::move(out.object);
}

// Clears both accumulators and the filters inside the core. The channel and filter counts stay, so
// the object can be trained again at once, and applying needs a new csp_recompute first.
void csp_reset(CspState& s) {
    std::visit([](auto& c) { kit::core_of(c).reset(); }, s.csp);
}

std::uint64_t csp_channels(const CspState& s) { return s.channels; }
std::uint64_t csp_num_filters(const CspState& s) { return s.filters; }
// Counts samples, not trials: two trials of 250 rows give 500. This is the number that recomputing
// holds against min_samples.
std::uint64_t csp_class1_count(const CspState& s) {
    return std::visit([](const auto& c) { return kit::core_of(c).class1_count(); }, s.csp);
}
std::uint64_t csp_class2_count(const CspState& s) {
    return std::visit([](const auto& c) { return kit::core_of(c).class2_count(); }, s.csp);
}

// Readiness is read at the time of the call, so the text for one object changes after a successful
// recompute or a reset.
std::string csp_repr(const CspState& s) {
    return kit::format("AdaptiveCsp(channels={}, filters={}, is_ready={})", s.channels, s.filters, csp_ready(s));
}

// The trailing 2 makes channels and filters required. The other two arrive in make_csp as empty
// optionals when left out.
constexpr kit::Params<4> kCspNew{
    "AdaptiveCsp.__new__()", {"channels", "filters", "min_samples", "regularization"}, 2};
// No required count is given for this and the next three lists, as their single parameter cannot
// be left out.
constexpr kit::Params<1> kCspUpdate1{"AdaptiveCsp.update_class1()", {"trial"}};
constexpr kit::Params<1> kCspUpdate2{"AdaptiveCsp.update_class2()", {"trial"}};
constexpr kit::Params<1> kCspApply{"AdaptiveCsp.apply()", {"sample"}};
constexpr kit::Params<1> kCspApplyBlock{"AdaptiveCsp.apply_block()", {"block"}};

// CPython reads the table until the all-null entry, so new methods go before it. The type's method
// descriptors point into this array, which therefore has static storage. Methods without arguments
// use the noargs form and need no Params object.
PyMethodDef kCspMethods[] = {
    kit::fastcall_def("update_class1", kit::method<kCspUpdate1, csp_update_class1>,
                      "update_class1($self, trial)\n--\n\n"
                      "Add a trial of class 1 (e.g., left hand) to its covariance estimate.\n\n"
                      "Every row is one sample; the running covariance absorbs the rows in\n"
                      "order, so a trial may be given in pieces. Filters already computed stay\n"
                      "in use until recompute_filters() is called again.\n\n"
                      "Args:\n"
                      "    trial: 2-D C-contiguous float64 array of shape (samples, channels).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the trial does not have `channels` columns.\n"
                      "    TypeError: If the trial is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
                      "    >>> left_trial = np.random.default_rng(0).standard_normal((250, 8))\n"
                      "    >>> csp.update_class1(left_trial)\n"
                      "    >>> csp.class1_count\n"
                      "    250\n"),
    kit::fastcall_def("update_class2", kit::method<kCspUpdate2, csp_update_class2>,
                      "update_class2($self, trial)\n--\n\n"
                      "Add a trial of class 2 (e.g., right hand) to its covariance estimate.\n\n"
                      "Every row is one sample; the running covariance absorbs the rows in\n"
                      "order, so a trial may be given in pieces. Filters already computed stay\n"
                      "in use until recompute_filters() is called again.\n\n"
                      "Args:\n"
                      "    trial: 2-D C-contiguous float64 array of shape (samples, channels).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the trial does not have `channels` columns.\n"
                      "    TypeError: If the trial is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
                      "    >>> right_trial = np.random.default_rng(0).standard_normal((250, 8))\n"
                      "    >>> csp.update_class2(right_trial)\n"
                      "    >>> csp.class2_count\n"
                      "    250\n"),
    kit::noargs_def("recompute_filters", kit::method_noargs<csp_recompute>,
                    "recompute_filters($self)\n--\n\n"
                    "Compute the spatial filters from all trials accumulated so far.\n\n"
                    "Must be called after training, before filters are applied (and again\n"
                    "whenever new trials should be taken into account). Solves\n"
                    "S1 w = lambda (S1 + S2 + r I) w, S1 and S2 the class covariances. The\n"
                    "ridge r is relative to the data's scale: r = regularization * trace(S1 + S2)\n"
                    "/ channels (regularization itself when the trace is 0), so a covariance in\n"
                    "volts^2 is regularised as lightly as one in unit scale. The first\n"
                    "filters / 2 filters maximise class-1 variance (largest eigenvalue first),\n"
                    "the last filters / 2 minimise it (smallest eigenvalue last).\n\n"
                    "Returns:\n"
                    "    None.\n\n"
                    "Raises:\n"
                    "    ValueError: 'Failed to compute CSP filters: InsufficientData' when either\n"
                    "        class has fewer than min_samples samples;\n"
                    "        'Failed to compute CSP filters: EigenDecompositionFailed' when the\n"
                    "        eigenproblem cannot be solved. The previous filters stay in use.\n\n"
                    "Example:\n"
                    "    >>> rng = np.random.default_rng(0)\n"
                    "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
                    "    >>> csp.update_class1(rng.standard_normal((500, 8)) * np.linspace(3.0, 1.0, 8))\n"
                    "    >>> csp.update_class2(rng.standard_normal((500, 8)) * np.linspace(1.0, 3.0, 8))\n"
                    "    >>> csp.recompute_filters()\n"
                    "    >>> csp.is_ready\n"
                    "    True\n"),
    kit::fastcall_def("apply", kit::method<kCspApply, csp_apply>,
                      "apply($self, sample)\n--\n\n"
                      "Project one sample onto the spatial filters.\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float64 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (filters,): the filtered values (not\n"
                      "    log-variances); feature k = filters()[k] @ sample.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have `channels` elements, or\n"
                      "        'CSP apply failed: FiltersNotReady' before the filters exist.\n"
                      "    TypeError: If the sample is not contiguous.\n\n"
                      "Example:\n"
                      "    >>> rng = np.random.default_rng(0)\n"
                      "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
                      "    >>> csp.update_class1(rng.standard_normal((500, 8)) * np.linspace(3.0, 1.0, 8))\n"
                      "    >>> csp.update_class2(rng.standard_normal((500, 8)) * np.linspace(1.0, 3.0, 8))\n"
                      "    >>> csp.recompute_filters()\n"
                      "    >>> features = csp.apply(rng.standard_normal(8))\n"
                      "    >>> features.shape\n"
                      "    (4,)\n"),
    kit::fastcall_def("apply_block", kit::method<kCspApplyBlock, csp_apply_block>,
                      "apply_block($self, block)\n--\n\n"
                      "Project every sample of a block onto the spatial filters.\n\n"
                      "Args:\n"
                      "    block: 2-D C-contiguous float64 array of shape (samples, channels).\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (samples, filters); row r is apply(block[r]).\n"
                      "    A block without rows gives an empty (0, filters) array, ready or not.\n\n"
                      "Raises:\n"
                      "    ValueError: If the block does not have `channels` columns, or\n"
                      "        'CSP apply failed: FiltersNotReady' before the filters exist.\n"
                      "    TypeError: If the block is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> rng = np.random.default_rng(0)\n"
                      "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
                      "    >>> csp.update_class1(rng.standard_normal((500, 8)) * np.linspace(3.0, 1.0, 8))\n"
                      "    >>> csp.update_class2(rng.standard_normal((500, 8)) * np.linspace(1.0, 3.0, 8))\n"
                      "    >>> csp.recompute_filters()\n"
                      "    >>> features = csp.apply_block(rng.standard_normal((32, 8)))\n"
                      "    >>> features.shape\n"
                      "    (32, 4)\n"),
    kit::noargs_def("filters", kit::method_noargs<csp_filters>,
                    "filters($self)\n--\n\n"
                    "Get the spatial filters.\n\n"
                    "Returns:\n"
                    "    None before the filters exist; otherwise a new float64 array of shape\n"
                    "    (filters, channels) whose row k is filter k (unit length).\n"),
    kit::noargs_def("reset", kit::method_noargs<csp_reset>,
                    "reset($self)\n--\n\n"
                    "Reset all state (training data and filters).\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Each entry names a getter and no setter, so these are read-only from Python. The all-null entry
// ends the table here as well. is_ready goes through csp_ready, the same test the apply functions
// make.
PyGetSetDef kCspProperties[] = {
    kit::property_def("channels", kit::getter<csp_channels>, "Get the number of channels."),
    kit::property_def("num_filters", kit::getter<csp_num_filters>, "Get the number of filters."),
    kit::property_def("is_ready", kit::getter<csp_ready>, "Check if filters are ready for use."),
    kit::property_def("class1_count", kit::getter<csp_class1_count>,
                      "Get the number of samples accumulated for class 1."),
    kit::property_def("class2_count", kit::getter<csp_class2_count>,
                      "Get the number of samples accumulated for class 2."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line, up to the "--" and the blank line, is the form from which CPython takes
// __text_signature__; without it, inspect.signature() would have no signature to show.
constexpr const char* kCspDoc =
    "AdaptiveCsp(channels, filters, min_samples=100, regularization=1e-6)\n--\n\n"
    "Adaptive common spatial patterns (CSP) for two-class problems, such as\n"
    "two-class motor imagery (left versus right hand).\n\n"
    "The filters are spatial projections whose output variance is large for one\n"
    "class and small for the other. Labelled trials feed two running covariance\n"
    "accumulators; recompute_filters() solves the generalized eigenproblem from\n"
    "everything accumulated so far, and apply()/apply_block() project new samples.\n"
    "Training is incremental: trials can be added at any time and the filters\n"
    "recomputed. The features are the filtered samples themselves (one value per\n"
    "filter per sample), not log-variances.\n\n"
    "Args:\n"
    "    channels: Number of channels, 2 to 128.\n"
    "    filters: Number of filters: 2, 4 or 6, at most channels.\n"
    "    min_samples: Samples each class needs before filters can be computed.\n"
    "    regularization: Ridge added to the composite covariance, relative to its\n"
    "        mean variance (trace / channels).\n\n"
    "Raises:\n"
    "    ValueError: If channels is below 2 or above 128, or filters is not 2, 4\n"
    "        or 6 or is above channels.\n\n"
    "Example:\n"
    "    >>> csp = vorla.AdaptiveCsp(8, 4)\n"
    "    >>> rng = np.random.default_rng(0)\n"
    "    >>> left_trial = rng.standard_normal((500, 8)) * np.linspace(3.0, 1.0, 8)\n"
    "    >>> right_trial = rng.standard_normal((500, 8)) * np.linspace(1.0, 3.0, 8)\n"
    "    >>> csp.update_class1(left_trial)\n"
    "    >>> csp.update_class2(right_trial)\n"
    "    >>> csp.recompute_filters()\n"
    "    >>> block = rng.standard_normal((32, 8))\n"
    "    >>> features = csp.apply_block(block)  # (32, 4)\n";

}  // namespace

// The part of the name before the last dot becomes the type's __module__, so Python reports this
// class as belonging to builtins. The module argument is not needed and stays unnamed.
PyObject* create_adaptive_csp(PyObject*) {
    return kit::make_class<CspState>({.name = "builtins.AdaptiveCsp",
                                      .doc = kCspDoc,
                                      .constructor = kit::constructor<kCspNew, make_csp>,
                                      .repr = kit::repr<csp_repr>,
                                      .methods = kCspMethods,
                                      .properties = kCspProperties});
}

}  // namespace vorla
