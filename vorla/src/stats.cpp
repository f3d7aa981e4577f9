// OnlineStats and OnlineCov: running mean, variance and covariance by Welford's
// recurrence, wrapping the core accumulators.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/rows.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/stats.hpp"

namespace vorla {

namespace {

// ---------------------------------------------------------------- OnlineStats

// The one-channel core accumulator, so a scalar stream runs exactly the recurrence
// the detectors and artifact rejectors use.
struct OnlineStatsState {
    // One channel fixes the size at compile time, so the state needs no channel count of its own
    // and the accessors below pass or index channel 0.
    tessaline::OnlineStats<1> acc;
};

// The empty braces start the accumulator with no samples, the state in which mean and variance
// read 0.0.
OnlineStatsState make_online_stats() { return OnlineStatsState{}; }

// Folds in one value. Feeding 1, 2, 3 moves the mean through 1, 1.5, 2 and the sum of squared
// deviations through 0, 0.5, 2, so the sample variance ends at 2 / (3 - 1) = 1.
void stats_update(OnlineStatsState& s, double value) { s.acc.update(value); }

// Walks the caller's buffer in place, one value at a time, so a batch is
// indistinguishable from the same values given to update() one by one.
void stats_update_batch(OnlineStatsState& s, const kit::Vector<double>& values) {
    // The order must stay front to back: each step rounds against the mean so far, so another
    // order, or summing in parts, could change the last bits. An empty buffer skips the loop and
    // leaves the state as it was.
    for (const double v : values) s.acc.update(v);
}

// Keeps the object usable: updates after a reset start a new stream on the same accumulator.
void stats_reset(OnlineStatsState& s) { s.acc.reset(); }

// These getters derive their result from the accumulator when called and change nothing, so they
// can be read between updates without disturbing the stream.
double stats_mean(const OnlineStatsState& s) { return s.acc.mean(0); }
double stats_variance(const OnlineStatsState& s) { return s.acc.variance(0); }
// The core gives standard deviations per channel, hence the index, where mean and variance take
// the channel as an argument.
double stats_std(const OnlineStatsState& s) { return s.acc.std_dev()[0]; }
std::uint64_t stats_count(const OnlineStatsState& s) { return s.acc.count(); }

std::string stats_repr(const OnlineStatsState& s) {
    // Mean and deviation are cut to four decimals for display only. After 1, 2, 3, 4, 5 this gives
    // OnlineStats(count=5, mean=3.0000, std=1.5811).
    return kit::format("OnlineStats(count={}, mean={}, std={})", s.acc.count(), kit::fixed(s.acc.mean(0), 4),
                       kit::fixed(s.acc.std_dev()[0], 4));
}

// The Params constants are template arguments of the kit wrappers, so they must be constexpr
// objects that outlive the calls. Their names follow the order of the bound function's parameters,
// leaving out the state.
constexpr kit::Params<0> kStatsNew{"OnlineStats.__new__()", {}};
constexpr kit::Params<1> kStatsUpdate{"OnlineStats.update()", {"value"}};
constexpr kit::Params<1> kStatsUpdateBatch{"OnlineStats.update_batch()", {"values"}};

// Python reads this table up to the entry with a null name, so that entry has to stay last. The
// first line of each docstring, up to the "--", is what CPython turns into the text signature, so
// it must agree with the Params names.
PyMethodDef kStatsMethods[] = {
    kit::fastcall_def("update", kit::method<kStatsUpdate, stats_update>,
                      "update($self, value)\n--\n\n"
                      "Add one value to the running statistics.\n\n"
                      "Args:\n"
                      "    value: The new observation.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Example:\n"
                      "    >>> stats = vorla.OnlineStats()\n"
                      "    >>> stats.update(3.5)\n"),
    kit::fastcall_def("update_batch", kit::method<kStatsUpdateBatch, stats_update_batch>,
                      "update_batch($self, values)\n--\n\n"
                      "Add every value of an array, in array order.\n\n"
                      "The result is exactly that of calling update() once per element;\n"
                      "an empty array changes nothing.\n\n"
                      "Args:\n"
                      "    values: 1-D contiguous float64 array.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    TypeError: If values is not a contiguous 1-D float64 array.\n\n"
                      "Example:\n"
                      "    >>> stats = vorla.OnlineStats()\n"
                      "    >>> stats.update_batch(np.array([1.0, 2.0, 3.0]))\n"
                      "    >>> stats.count\n"
                      "    3\n"),
    kit::noargs_def("reset", kit::method_noargs<stats_reset>,
                    "reset($self)\n--\n\n"
                    "Forget every value: count, mean and variance return to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// No setter is given for these entries, so the values change only through the methods. The
// all-null entry ends the table.
PyGetSetDef kStatsProperties[] = {
    kit::property_def("mean", kit::getter<stats_mean>,
                      "Get the running mean. Returns 0.0 if no samples have been added."),
    kit::property_def("variance", kit::getter<stats_variance>,
                      "Get the sample variance (normalised by n-1); 0.0 until two samples have been added."),
    kit::property_def("std", kit::getter<stats_std>,
                      "Get the sample standard deviation (square root of the n-1 variance)."),
    kit::property_def("count", kit::getter<stats_count>, "Get the number of samples added."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The example can be checked by hand: the deviations from the mean 3 are -2, -1, 0, 1, 2, their
// squares add up to 10, and 10 / (5 - 1) is 2.5.
constexpr const char* kStatsDoc =
    "OnlineStats()\n--\n\n"
    "Running mean and variance of a scalar stream (Welford's algorithm).\n\n"
    "Samples are not stored: each update folds one value into a count, a running\n"
    "mean and a running sum of squared deviations, which stays accurate for long\n"
    "recordings with a large offset. The variance is the sample variance,\n"
    "normalised by n-1.\n\n"
    "Example:\n"
    "    >>> stats = vorla.OnlineStats()\n"
    "    >>> stats.update_batch(np.array([1.0, 2.0, 3.0, 4.0, 5.0]))\n"
    "    >>> stats.mean, stats.variance\n"
    "    (3.0, 2.5)\n";

// ---------------------------------------------------------------- OnlineCov

// The channel counts OnlineCov accepts; the covariance function takes the same.
constexpr std::size_t kMinCovChannels = 2;
// The upper bound caps the memory, which grows with the square of the count: at 256 channels
// GeneralCov allocates 256 × 259 = 66304 doubles, about 530 kB.
constexpr std::size_t kMaxCovChannels = 256;

// Counts without a fixed instantiation: the co-moments, the mean and the update's
// scratch live in one heap block, allocated here once, which the kDynamic core views.
struct GeneralCov {
    // Declared before core because members are initialised in declaration order and core's spans
    // are taken from this pointer. Moving the unique_ptr keeps the heap address, so the spans
    // still point at the right block after a move.
    std::unique_ptr<double[]> storage;  // channels² co-moments, channels means, 2 × channels scratch
    // Holds views, not memory: it is usable only as long as storage keeps its block.
    tessaline::OnlineCov<tessaline::kDynamic> core;

    // Splits channels² + channels + 2 × channels = channels × (channels + 3) doubles. For 5
    // channels that is 40: co-moments in 0 to 24, means in 25 to 29, scratch in 30 to 39. A change
    // to one part's size must be carried into the total and the later offsets. make_unique sets
    // the whole block to zero.
    explicit GeneralCov(std::size_t channels)
        : storage(std::make_unique<double[]>(channels * (channels + 3))),
          core(std::span<double>(storage.get(), channels * channels),
               std::span<double>(storage.get() + channels * channels, channels),
               std::span<double>(storage.get() + channels * (channels + 1), 2 * channels)) {}
};

using CovVariant = kit::CountVariant<tessaline::OnlineCov, tessaline::kOnlineCovChannels, GeneralCov>;

// One accumulator whose type depends on the channel count chosen at construction. The functions
// below reach it through std::visit and kit::core_of, which lets the same lambda serve the fixed
// sizes and GeneralCov.
struct OnlineCovState {
    // The alternative is picked once, in make_online_cov. No other function here assigns it, so it
    // stays in step with `channels`.
    CovVariant cov;                    // the accumulator sized for `channels`
    // The other functions check their input and size their arrays by this number, without having
    // to visit the variant.
    std::size_t channels;              // as given to the constructor
    // Allocated up front with `channels` elements, so that cov_update_block needs no allocation of
    // its own. Its contents mean nothing between calls.
    std::unique_ptr<double[]> row;     // one sample, for blocks whose channels are not adjacent
};

OnlineCovState make_online_cov(std::size_t channels) {
    // Runs before anything is allocated, so a huge count is refused here and cannot overflow the
    // size computation in GeneralCov. Both bounds are allowed values: 2 and 256 pass, 1 and 257
    // raise.
    if (channels < kMinCovChannels || channels > kMaxCovChannels) {
        kit::raise_value_error(kit::format("channels must be between {} and {} for OnlineCov, got {}",
                                           kMinCovChannels, kMaxCovChannels, channels));
    }
    // A count listed in kOnlineCovChannels gets its fixed-size core, any other count in the range
    // gets GeneralCov.
    return OnlineCovState{kit::make_counted<CovVariant, tessaline::kOnlineCovChannels>(channels), channels,
                          std::make_unique<double[]>(channels)};
}

// Shared by both update paths. With 8 channels, a sample of 7 values raises "Expected 8 channels,
// got 7".
void check_cov_channels(const OnlineCovState& s, std::size_t given) {
    if (given != s.channels) kit::raise_value_error(kit::format("Expected {} channels, got {}", s.channels, given));
}

void cov_update(OnlineCovState& s, const kit::Vector<double>& sample) {
    // Has to come first: the core is handed a bare pointer without a length, so a short sample
    // would be read past its end. Raising before the visit also leaves the state unchanged.
    check_cov_channels(s, sample.size);
    std::visit([&](auto& c) { kit::core_of(c).update(sample.data); }, s.cov);
}

// Row by row, in order, exactly as update() would be called on each row. A row
// whose channels are adjacent is read where it lies; any other is gathered first.
void cov_update_block(OnlineCovState& s, const kit::Strided<double>& block) {
    // The column count is the same for all rows, so one check ahead of the loop covers the block,
    // and a wrong shape is refused before its first row is added.
    check_cov_channels(s, block.cols);
    // The step is in bytes. A C-ordered (250, 8) float64 array has a column step of 8 and is read
    // in place; the same array in Fortran order has a step of 250 × 8 = 2000 and goes through
    // `row`. The distance between rows plays no part in the choice.
    const bool in_place = block.col_step == static_cast<std::ptrdiff_t>(sizeof(double));
    // The visit wraps the loop rather than the other way round, so the variant is dispatched once
    // per block and not once per row.
    std::visit(
        [&](auto& c) {
            auto& core = kit::core_of(c);
            for (std::size_t r = 0; r < block.rows; ++r) {
                if (in_place) {
                    core.update(reinterpret_cast<const double*>(block.row(r)));
                } else {
                    // Gathers the scattered channels of row r into adjacent doubles, the layout
                    // update() reads. The buffer is overwritten for each row, which is fine
                    // because the row is folded in before the next copy.
                    kit::copy_row(block, r, s.row.get());
                    core.update(s.row.get());
                }
            }
        },
        s.cov);
}

// Resets the accumulator in place; the variant keeps its alternative, so the channel count and the
// allocated memory stay as they are.
void cov_reset(OnlineCovState& s) {
    std::visit([](auto& c) { kit::core_of(c).reset(); }, s.cov);
}

// Copies the means into a new array rather than exposing the core's own memory, so an array handed
// out earlier does not change with later updates.
kit::NewArray<double> cov_mean(const OnlineCovState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.channels);
    std::visit(
        [&](const auto& c) {
            const double* mean = kit::core_of(c).mean();
            for (std::size_t k = 0; k < s.channels; ++k) out.data[k] = mean[k];
        },
        s.cov);
    return out;
}

// The core writes its matrix straight into the new array, which therefore must hold channels ×
// channels doubles. The work is done on each read, so callers that need the matrix several times
// should keep the result.
kit::NewArray<double> cov_covariance(const OnlineCovState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.channels, s.channels);
    std::visit([&](const auto& c) { kit::core_of(c).covariance(out.data); }, s.cov);
    return out;
}

// Same path as cov_covariance, with the core doing the scaling by the standard deviations.
// Channels that hardly vary come out as zero rows and columns, their diagonal element included,
// instead of a division by almost zero.
kit::NewArray<double> cov_correlation(const OnlineCovState& s) {
    kit::NewArray<double> out = kit::new_array<double>(s.channels, s.channels);
    std::visit([&](const auto& c) { kit::core_of(c).correlation(out.data); }, s.cov);
    return out;
}

// Indices are checked whatever the count, so a bad index is reported the first
// time it is used rather than only once two samples have arrived.
double cov_get(const OnlineCovState& s, std::size_t i, std::size_t j) {
    // Both indices are unsigned, so comparing with the upper bound is enough. For 4 channels, (3,
    // 3) is the last valid pair and (4, 0) raises.
    if (i >= s.channels || j >= s.channels) {
        kit::raise_index_error(
            kit::format("OnlineCov index ({}, {}) out of range for {} channels", i, j, s.channels));
    }
    // Asks the core for the single element, so no matrix is allocated. For the samples 0, 4, 8 in
    // channel 0 and 1, 5, 9 in channel 1 the deviations are -4, 0, 4 in both, and (16 + 0 + 16) /
    // 2 = 16.
    return std::visit([&](const auto& c) { return kit::core_of(c).covariance(i, j); }, s.cov);
}

std::uint64_t cov_count(const OnlineCovState& s) {
    return std::visit([](const auto& c) { return kit::core_of(c).count(); }, s.cov);
}

std::size_t cov_channels(const OnlineCovState& s) { return s.channels; }

// Shows the shape and the count but no matrix values, so its cost does not grow with the number of
// channels.
std::string cov_repr(const OnlineCovState& s) {
    return kit::format("OnlineCov(channels={}, count={})", s.channels, cov_count(s));
}

constexpr kit::Params<1> kCovNew{"OnlineCov.__new__()", {"channels"}};
constexpr kit::Params<1> kCovUpdate{"OnlineCov.update()", {"sample"}};
constexpr kit::Params<1> kCovUpdateBlock{"OnlineCov.update_block()", {"block"}};
// "i" and "j" match the last two parameters of cov_get; both are size_t, so a negative Python
// integer fails in the conversion, before the range check is reached.
constexpr kit::Params<2> kCovGet{"OnlineCov.get()", {"i", "j"}};

// The wrappers bind each Python name to a function above at compile time. A new method needs its
// Params constant, its entry here and a docstring signature that agrees with both, placed ahead of
// the null entry.
PyMethodDef kCovMethods[] = {
    kit::fastcall_def("update", kit::method<kCovUpdate, cov_update>,
                      "update($self, sample)\n--\n\n"
                      "Add one sample vector (one value per channel).\n\n"
                      "Args:\n"
                      "    sample: 1-D contiguous float64 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the sample does not have exactly `channels` elements;\n"
                      "        the state is left unchanged.\n"
                      "    TypeError: If sample is not a contiguous 1-D float64 array.\n\n"
                      "Example:\n"
                      "    >>> cov = vorla.OnlineCov(8)\n"
                      "    >>> cov.update(np.zeros(8))\n"),
    kit::fastcall_def("update_block", kit::method<kCovUpdateBlock, cov_update_block>,
                      "update_block($self, block)\n--\n\n"
                      "Add every row of a block of samples, in row order.\n\n"
                      "The state afterwards is exactly, bit for bit, that of calling update()\n"
                      "on each row in turn; a block of zero rows changes nothing.\n\n"
                      "Args:\n"
                      "    block: 2-D float64 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the block does not have exactly `channels` columns;\n"
                      "        the state is left unchanged.\n"
                      "    TypeError: If block is not a 2-D float64 array.\n\n"
                      "Example:\n"
                      "    >>> cov = vorla.OnlineCov(8)\n"
                      "    >>> cov.update_block(np.zeros((250, 8)))\n"
                      "    >>> cov.count\n"
                      "    250\n"),
    kit::fastcall_def("get", kit::method<kCovGet, cov_get>,
                      "get($self, i, j)\n--\n\n"
                      "Get one element of the sample covariance matrix.\n\n"
                      "Args:\n"
                      "    i: Row (channel) index, 0 <= i < channels.\n"
                      "    j: Column (channel) index, 0 <= j < channels.\n\n"
                      "Returns:\n"
                      "    covariance[i, j] as a float; 0.0 until two samples have been added.\n\n"
                      "Raises:\n"
                      "    IndexError: If i or j is not below the channel count.\n"
                      "    OverflowError: If i or j is negative.\n\n"
                      "Example:\n"
                      "    >>> cov = vorla.OnlineCov(4)\n"
                      "    >>> for sample in np.arange(12.0).reshape(3, 4):  # three samples\n"
                      "    ...     cov.update(sample)\n"
                      "    >>> cov.get(0, 1)\n"
                      "    16.0\n"),
    kit::noargs_def("reset", kit::method_noargs<cov_reset>,
                    "reset($self)\n--\n\n"
                    "Forget every sample: mean, covariance and count return to zero.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The three array properties build a new array on each access, so writing into one does not touch
// the accumulator.
PyGetSetDef kCovProperties[] = {
    kit::property_def("mean", kit::getter<cov_mean>,
                      "Get the running mean as a new float64 array of shape (channels,)."),
    kit::property_def("covariance", kit::getter<cov_covariance>,
                      "Get the sample covariance (normalised by n-1) as a new float64 array of shape "
                      "(channels, channels)."),
    kit::property_def("correlation", kit::getter<cov_correlation>,
                      "Get the Pearson correlation as a new float64 array of shape (channels, channels)."),
    kit::property_def("count", kit::getter<cov_count>, "Get the number of samples added."),
    kit::property_def("channels", kit::getter<cov_channels>, "Get the number of channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kCovDoc =
    "OnlineCov(channels)\n--\n\n"
    "Running mean vector and covariance matrix of a multichannel stream.\n\n"
    "Each update folds one sample vector into the running mean and the full\n"
    "channels x channels sum of cross-deviation products (Welford's algorithm), so\n"
    "no samples are stored. The covariance is normalised by n-1; in the correlation,\n"
    "a channel whose standard deviation is at or below 1e-10 has an all-zero row and\n"
    "column.\n\n"
    "Args:\n"
    "    channels: Number of channels, 2 to 256.\n\n"
    "Raises:\n"
    "    ValueError: If channels is below 2 or above 256.\n\n"
    "Example:\n"
    "    >>> cov = vorla.OnlineCov(8)\n"
    "    >>> x = np.random.default_rng(0).standard_normal((500, 8))\n"
    "    >>> for sample in x:\n"
    "    ...     cov.update(sample)\n"
    "    >>> cov.update_block(x)  # the same rows again, in one call\n"
    "    >>> c = cov.covariance  # shape (8, 8)\n";

}  // namespace

// Ties the state type, constructor, repr and tables together into a Python class. CPython splits
// such a type name at the last dot, into the module "builtins" and the name "OnlineStats"; the
// signature line in the doc has to start with that second part.
PyObject* create_online_stats(PyObject*) {
    return kit::make_class<OnlineStatsState>({.name = "builtins.OnlineStats",
                                              .doc = kStatsDoc,
                                              .constructor = kit::constructor<kStatsNew, make_online_stats>,
                                              .repr = kit::repr<stats_repr>,
                                              .methods = kStatsMethods,
                                              .properties = kStatsProperties});
}

// The designated initialisers must keep the order in which the fields are declared, as C++20
// requires. The doc and both tables are static data, so they outlive the class made from them.
PyObject* create_online_cov(PyObject*) {
    return kit::make_class<OnlineCovState>({.name = "builtins.OnlineCov",
                                            .doc = kCovDoc,
                                            .constructor = kit::constructor<kCovNew, make_online_cov>,
                                            .repr = kit::repr<cov_repr>,
                                            .methods = kCovMethods,
                                            .properties = kCovProperties});
}

}  // namespace vorla
