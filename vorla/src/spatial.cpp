// Spatial filters: CAR (common average reference), SurfaceLaplacian (each channel
// minus the mean of its neighbours) and ChannelRouter (select, reorder or duplicate
// channels). All three mix the channels of one sample at a time, keep no state,
// read (samples, channels) float32 blocks in any memory layout and return new
// C-ordered blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/format.hpp"
#include "kit/limits.hpp"
#include "kit/method.hpp"
#include "kit/sequence.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/channels.hpp"
#include "tessaline/src/filter/laplacian.hpp"
#include "tessaline/src/fpenv.hpp"
#include "tessaline/src/router.hpp"

namespace vorla {

namespace {

using tessaline::kDynamic;
namespace lap = tessaline::filter::laplacian;

// ---- reading rows of a block in any layout ----

// Whether the channels of a row are adjacent floats (C order, the common case). The
// kit's views are always aligned, so such a row is read where it lies.
bool rows_in_place(const kit::Strided<float>& in) {
    // In a C-ordered float32 block col_step is 4. A Fortran-ordered block of 32 rows has 128, a
    // view of every second column 8, and a view with its columns reversed -4, so those three are
    // copied or read through the stride.
    return in.col_step == static_cast<std::ptrdiff_t>(sizeof(float));
}

// Copies row `r` of `in` (`channels` values) into `dst`.
void copy_row(const kit::Strided<float>& in, std::size_t r, float* dst, std::size_t channels) {
    // src points at channel 0 of the row. Other channels are found from it in bytes, which is why
    // it is a char pointer.
    const char* src = in.row(r);
    // Adjacent channels form one run of bytes, so a single memcpy moves the whole row.
    if (in.col_step == static_cast<std::ptrdiff_t>(sizeof(float))) {
        std::memcpy(dst, src, channels * sizeof(float));
        return;
    }
    // The channel number is cast to signed because col_step can be negative. With a step of -4,
    // channel 3 lies 12 bytes before channel 0.
    for (std::size_t c = 0; c < channels; ++c) {
        std::memcpy(dst + c, src + static_cast<std::ptrdiff_t>(c) * in.col_step, sizeof(float));
    }
}

// Row r of `in` as `channels` contiguous values: in place when the layout allows,
// otherwise copied into `frame`.
struct RowReader {
    // Held by reference, so the view must outlive the reader. laplacian_process builds both uses
    // within one call and never stores the reader.
    const kit::Strided<float>& in;
    std::size_t channels;
    // Decided once per block by rows_in_place, since the stride is the same for all its rows.
    bool in_place;
    // A copied row stays valid until the next call that is given the same frame, because that call
    // overwrites it. A row read in place leaves the frame untouched.
    const float* operator()(std::size_t r, float* frame) const {
        if (in_place) return reinterpret_cast<const float*>(in.row(r));
        copy_row(in, r, frame, channels);
        return frame;
    }
};

// ---------------------------------------------------------------- CAR

inline constexpr std::array<std::size_t, 5> kCarChannels{4, 8, 16, 32, 64};

// CAR has no state besides its channel count: the variant only decides whether a
// row's length is a compile-time constant.
template <std::size_t N>
struct CarFixed {};

// The alternative for counts that kCarChannels does not list, such as 1 or 12. The row length is
// then read at run time.
struct CarGeneral {
    // Built from the count by the variant; a constructor rather than an aggregate,
    // since clang before 16 cannot initialise an aggregate with parentheses.
    explicit CarGeneral(std::size_t count) : channels(count) {}
    // Handed to car_rows as runtime_channels, where it is both the row length and the divisor of
    // the mean.
    std::size_t channels;
};

using CarVariant = kit::CountVariant<CarFixed, kCarChannels, CarGeneral>;

// The count is stored beside the variant because CarFixed carries it only in its type. The shape
// check, the getter and the repr can then read it without a visit.
struct CarState {
    CarVariant variant;
    std::size_t channels;  // as given to the constructor
};

// The count is checked before the variant is built, so a rejected value never gets as far as
// choosing an alternative.
CarState make_car(std::size_t channels) {
    kit::check_count(channels, "channels");
    return CarState{kit::make_counted<CarVariant, kCarChannels>(channels), channels};
}

// Rows handled together: their sums are independent, so interleaving them keeps
// the adder busy while each sum still runs in channel order.
constexpr std::size_t kCarRows = 8;

// `out` holds `rows` rows of `channels` values (copies of the input); each row
// becomes itself minus its mean, in place. The sum runs in channel order in f32.
template <std::size_t N>
void car_rows(float* out, std::size_t rows, std::size_t runtime_channels) {
    // With a fixed N this is a compile-time constant and the runtime argument is ignored, which
    // lets the compiler unroll the channel loops below.
    const std::size_t n = N == kDynamic ? runtime_channels : N;
    const float count = static_cast<float>(n);
    std::size_t r = 0;
    // Takes full groups of kCarRows rows and leaves the rest to the loop after it. With 20 rows,
    // this loop handles rows 0 to 7 and 8 to 15, and rows 16 to 19 are done one at a time.
    for (; r + kCarRows <= rows; r += kCarRows) {
        float* y = out + r * n;
        float sum[kCarRows] = {};
        // The channel loop is the outer one, so each step adds channel c of eight different rows
        // to eight separate sums. Swapping the loops would give the same sums but make each
        // addition wait for the one before it.
        for (std::size_t c = 0; c < n; ++c) {
            for (std::size_t k = 0; k < kCarRows; ++k) sum[k] = sum[k] + y[k * n + c];
        }
        // Subtraction starts only when the sums are complete. The rows are changed in place, so
        // subtracting earlier would feed altered values into the sums.
        for (std::size_t k = 0; k < kCarRows; ++k) {
            const float mean = sum[k] / count;
            for (std::size_t c = 0; c < n; ++c) y[k * n + c] = y[k * n + c] - mean;
        }
    }
    // Handles the last rows, fewer than kCarRows, with the same operations in the same order as
    // the grouped loop, so a row's result does not depend on which loop it falls into. For
    // example, the row 1, 2, 3, 6 sums to 12, has mean 3 and becomes -2, -1, 0, 3.
    for (; r < rows; ++r) {
        float* y = out + r * n;
        float sum = 0.0f;
        for (std::size_t c = 0; c < n; ++c) sum = sum + y[c];
        const float mean = sum / count;
        for (std::size_t c = 0; c < n; ++c) y[c] = y[c] - mean;
    }
}

// The empty tag is passed only so that overload resolution can deduce N from the active
// alternative.
template <std::size_t N>
void car_block(CarFixed<N>, float* out, std::size_t rows) {
    car_rows<N>(out, rows, N);
}
// kDynamic makes car_rows take the row length from its last argument instead of from the template.
void car_block(const CarGeneral& g, float* out, std::size_t rows) { car_rows<kDynamic>(out, rows, g.channels); }

// Copies the input to the output first and then works in place there, so car_rows needs to handle
// just one layout, packed rows, and the caller's array is left unmodified.
kit::NewArray<float> car_process(const CarState& s, const kit::Strided<float>& input) {
    // This must come before the copy. Everything below steps by s.channels, so a narrower block
    // would be read past the end of its rows.
    if (input.cols != s.channels) {
        kit::raise_value_error(kit::format("Channel count mismatch: CAR configured for {} channels, got {}",
                                           s.channels, input.cols));
    }
    kit::NewArray<float> out = kit::new_array<float>(input.rows, input.cols);
    // Row r starts at r * s.channels because the output is packed. With no rows the loop does
    // nothing and the empty array is returned.
    for (std::size_t r = 0; r < input.rows; ++r) copy_row(input, r, out.data + r * s.channels, s.channels);
    // The guard lives until the function returns, so it covers the arithmetic but not the row
    // copies above, which move bits without computing.
    tessaline::FlushSubnormals guard;
    // The visit happens once per block, so the choice between fixed and general row length costs
    // nothing per row.
    std::visit([&](const auto& v) { car_block(v, out.data, input.rows); }, s.variant);
    return out;
}

// There is nothing to clear, since car_process takes the state as const and carries nothing from
// one block to the next.
void car_reset(const CarState&) {}

std::uint64_t car_channels(const CarState& s) { return s.channels; }

std::string car_repr(const CarState& s) { return kit::format("CAR(channels={})", s.channels); }

// These descriptors are template arguments of the binding wrappers, so they have to be constant
// expressions. The names stand in the same order as the parameters of the bound function.
constexpr kit::Params<1> kCarNew{"CAR.__new__()", {"channels"}};
constexpr kit::Params<1> kCarProcess{"CAR.process()", {"input"}};

// CPython keeps pointers into this table, so it must have static storage, and it finds the end by
// the all-null entry. The first line of each doc string, up to the "--" line, is split off by
// CPython as the text signature, so its form must be kept.
PyMethodDef kCarMethods[] = {
    kit::fastcall_def("process", kit::method<kCarProcess, car_process>,
                      "process($self, input)\n--\n\n"
                      "Subtract from every sample the mean of its channels.\n\n"
                      "Each row is handled on its own: its channels are summed in order in\n"
                      "float32, the sum is divided by the channel count, and that mean is\n"
                      "subtracted from every channel of the row.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of the same shape; each row has a mean of zero up to\n"
                      "    rounding.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> car = vorla.CAR(32)\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((32, 32), dtype=np.float32)\n"
                      "    >>> y = car.process(block)\n"
                      "    >>> bool(np.allclose(y.mean(axis=1), 0.0, atol=1e-6))\n"
                      "    True\n"),
    kit::noargs_def("reset", kit::method_noargs<car_reset>,
                    "reset($self)\n--\n\n"
                    "CAR is stateless, so this is a no-op. Provided for API consistency.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Ends with an all-null entry in the same way as the method table; without it CPython would read
// past the array.
PyGetSetDef kCarProperties[] = {
    kit::property_def("channels", kit::getter<car_channels>, "Get the number of channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Opens with a signature line because CAR is constructed directly. The other two classes are made
// through static factories, so their class texts have none.
constexpr const char* kCarDoc =
    "CAR(channels)\n--\n\n"
    "Common average reference: every channel minus the mean of all channels.\n\n"
    "Subtracting the instantaneous mean across channels removes noise common to\n"
    "all electrodes (mains pickup, reference drift, movement) and makes a\n"
    "recording independent of the reference electrode it was taken against. Each\n"
    "sample is handled on its own, so the filter keeps no state.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0.\n\n"
    "Example:\n"
    "    >>> car = vorla.CAR(64)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((32, 64), dtype=np.float32)\n"
    "    >>> referenced = car.process(block)  # (32, 64) float32\n";

// ---------------------------------------------------------------- SurfaceLaplacian

template <std::size_t C>
using StripTable = lap::SurfaceLaplacian<C, 2>;

// Any other layout: neighbour lists of any length, stored back to back, with a
// frame for rows that cannot be read in place.
struct GeneralLaplacian {
    // The declaration order matters. Members are initialised in this order, and the initialiser of
    // table calls get() on offsets and indices, so both must be declared before it. Moving the
    // object keeps the views valid, because a moved unique_ptr still points at the same heap
    // block.
    std::unique_ptr<std::size_t[]> offsets;  // channels + 1 list boundaries
    std::unique_ptr<std::size_t[]> indices;  // every list, in channel order
    std::unique_ptr<float[]> frame;          // one row, when copied
    lap::NeighborLists table;                // views offsets and indices

    // Allocates the arrays and points the table at them while they still hold zeros. The two
    // constructors below delegate here and then fill the arrays, so the table sees the final lists
    // without being rebuilt. Channel i owns indices[offsets[i]] up to, but not including,
    // indices[offsets[i + 1]].
    GeneralLaplacian(std::size_t channels, std::size_t total)
        : offsets(std::make_unique<std::size_t[]>(channels + 1)),
          indices(std::make_unique<std::size_t[]>(total)),
          frame(std::make_unique<float[]>(channels)),
          table(std::span<const std::size_t>(offsets.get(), channels + 1),
                std::span<const std::size_t>(indices.get(), total)) {}

    // The electrode strip: left neighbour first, one neighbour at each end.
    GeneralLaplacian(std::size_t channels, lap::Linear) : GeneralLaplacian(channels, 2 * channels - 2) {
        // k is the next free slot in indices. For 4 channels the loop writes indices 1, 0, 2, 1,
        // 3, 2 and offsets 0, 1, 3, 5, 6. That is 2 * 4 - 2 = 6 entries, exactly what was
        // allocated: two per channel, less one at each end.
        std::size_t k = 0;
        for (std::size_t i = 0; i < channels; ++i) {
            offsets[i] = k;
            // The test keeps i - 1 from wrapping around to a huge unsigned value at channel 0.
            if (i > 0) indices[k++] = i - 1;
            if (i + 1 < channels) indices[k++] = i + 1;
        }
        // The closing boundary gives the last channel's list its end.
        offsets[channels] = k;
    }

    // Lists already validated against the channel count.
    GeneralLaplacian(std::size_t channels, std::size_t total, const std::vector<std::vector<std::size_t>>& lists)
        : GeneralLaplacian(channels, total) {
        // total must equal the sum of the list lengths, as laplacian_custom computes it, or the
        // writes would run past indices. For the lists {1}, {}, {0, 1} the offsets become 0, 1, 1,
        // 3 and the indices 1, 0, 1. The empty list shows as two equal boundaries.
        std::size_t k = 0;
        for (std::size_t i = 0; i < channels; ++i) {
            offsets[i] = k;
            // Order and repetitions are kept as given: the order fixes how the float sum rounds,
            // and a repeated index weighs that neighbour more.
            for (std::size_t n : lists[i]) indices[k++] = n;
        }
        offsets[channels] = k;
    }
};

using LaplacianVariant = kit::CountVariant<StripTable, lap::kLinearChannels, GeneralLaplacian>;

// The count is repeated here for the same reason as in CarState: a fixed strip holds it only in
// its type.
struct LaplacianState {
    LaplacianVariant variant;
    std::size_t channels;  // as given to the factory
};

LaplacianState laplacian_linear(std::size_t channels) {
    // Must come first, because a strip of one electrode would have no neighbours, and with 0
    // channels the list size 2 * channels - 2 would wrap around.
    if (channels < 2) kit::raise_value_error("Linear Laplacian requires at least 2 channels");
    kit::check_size(channels, "channels");
    // The Linear tag picks the strip constructor when the count falls to GeneralLaplacian, as 12
    // channels would.
    return LaplacianState{kit::make_counted<LaplacianVariant, lap::kLinearChannels>(channels, lap::Linear{}),
                          channels};
}

// Does all the validation for custom lists, since the constructor it ends in copies the indices
// without looking at them.
LaplacianState laplacian_custom(std::size_t channels, const std::vector<std::vector<std::size_t>>& neighbors) {
    kit::check_count(channels, "channels");
    // Checked before the loop, which reads neighbors[i] for every i below channels.
    if (neighbors.size() != channels) {
        kit::raise_value_error(kit::format("neighbors list length ({}) must match channels ({})",
                                           neighbors.size(), channels));
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < channels; ++i) {
        for (std::size_t n : neighbors[i]) {
            // An index past the last channel would make the filter read outside the row. For 4
            // channels the valid indices are 0 to 3.
            if (n >= channels) {
                kit::raise_value_error(kit::format("Invalid neighbor index {} for {} channels", n, channels));
            }
            // Only direct self-reference is refused. Lists need not mirror each other, so channel
            // 0 may list 1 while 1 does not list 0.
            if (n == i) kit::raise_value_error(kit::format("Channel {} cannot be its own neighbor", i));
        }
        total += neighbors[i].size();  // at most 2^20 in all: the converter's bound
    }
    // Names the general alternative outright, since caller-given lists can have any shape. Lists
    // that happen to describe a strip of 8 therefore also take this path and not the fixed table
    // of laplacian_linear.
    return LaplacianState{LaplacianVariant(std::in_place_type<GeneralLaplacian>, channels, total, neighbors),
                          channels};
}

// The reader is passed on as a callable, and the table asks it for one row at a time. No frame is
// handed over here, unlike in the general overload.
template <std::size_t C>
void laplacian_block(const StripTable<C>& t, const RowReader& read, std::size_t rows, float* out) {
    t.process(rows, read, out);
}
void laplacian_block(const GeneralLaplacian& g, const RowReader& read, std::size_t rows, float* out) {
    // The frame belongs to the object, so no call has to allocate it. It holds exactly one row of
    // the configured channel count, which is the most that RowReader copies.
    g.table.process(rows, read, g.frame.get(), out);
}

// Unlike car_process, it writes to a separate output without copying the input there first: a
// channel's neighbours must be read at their original values, and in-place updates would overwrite
// them.
kit::NewArray<float> laplacian_process(const LaplacianState& s, const kit::Strided<float>& input) {
    // The reader and the frame are both sized by s.channels, so the block's width has to match
    // before any row is read.
    if (input.cols != s.channels) {
        kit::raise_value_error(kit::format(
            "Channel count mismatch: SurfaceLaplacian configured for {} channels, got {}", s.channels, input.cols));
    }
    kit::NewArray<float> out = kit::new_array<float>(input.rows, input.cols);
    // Refers to input, which outlives it here, and fixes the choice between reading in place and
    // copying for the whole block.
    const RowReader read{input, s.channels, rows_in_place(input)};
    std::visit([&](const auto& v) { laplacian_block(v, read, input.rows, out.data); }, s.variant);
    return out;
}

// Neither the lists nor the weights change after construction, and the frame is scratch space that
// is refilled before use, so there is nothing to reset.
void laplacian_reset(const LaplacianState&) {}

std::uint64_t laplacian_channels(const LaplacianState& s) { return s.channels; }

// Shows only the count, so linear(4) and custom(4, ...) print the same text.
std::string laplacian_repr(const LaplacianState& s) {
    return kit::format("SurfaceLaplacian(channels={})", s.channels);
}

// For the factories as for process, the names follow the parameter order of the bound function, so
// kCustom must change together with laplacian_custom.
constexpr kit::Params<1> kLinear{"SurfaceLaplacian.linear()", {"channels"}};
constexpr kit::Params<2> kCustom{"SurfaceLaplacian.custom()", {"channels", "neighbors"}};
constexpr kit::Params<1> kLaplacianProcess{"SurfaceLaplacian.process()", {"input"}};

// linear and custom carry METH_STATIC because they are called on the class, before any instance
// exists; process and reset are called on an instance.
PyMethodDef kLaplacianMethods[] = {
    kit::fastcall_def("linear", kit::factory<kLinear, laplacian_linear>,
                      "linear(channels)\n--\n\n"
                      "Laplacian for a linear array of electrodes (a strip).\n\n"
                      "Each electrode has at most two neighbours, the one to its left and the\n"
                      "one to its right; the two edge electrodes have only one neighbour each.\n\n"
                      "Args:\n"
                      "    channels: Number of electrodes along the strip, at least 2.\n\n"
                      "Returns:\n"
                      "    A new SurfaceLaplacian.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is below 2.\n\n"
                      "Example:\n"
                      "    >>> lap = vorla.SurfaceLaplacian.linear(16)\n",
                      METH_STATIC),
    kit::fastcall_def("custom", kit::factory<kCustom, laplacian_custom>,
                      "custom(channels, neighbors)\n--\n\n"
                      "Laplacian with neighbour lists given by the caller.\n\n"
                      "Each channel becomes itself minus the mean of the channels in its list,\n"
                      "summed in list order and divided by the list's length. Lists may be\n"
                      "empty (the channel passes through unchanged), may repeat an index (it\n"
                      "then counts that many times) and need not be symmetric.\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1.\n"
                      "    neighbors: List of neighbour index lists, one per channel, in\n"
                      "        channel order; at most 1048576 indices in all.\n\n"
                      "Returns:\n"
                      "    A new SurfaceLaplacian.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0, the number of lists differs from\n"
                      "        channels, an index is not below channels, or a channel lists\n"
                      "        itself.\n\n"
                      "Example:\n"
                      "    >>> lap = vorla.SurfaceLaplacian.custom(4, [[1], [0, 2], [1, 3], [2]])\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kLaplacianProcess, laplacian_process>,
                      "process($self, input)\n--\n\n"
                      "Apply the Laplacian to every sample of a block.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of the same shape: each channel minus the mean of its\n"
                      "    neighbours in the same sample.\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from the channel count.\n\n"
                      "Example:\n"
                      "    >>> lap = vorla.SurfaceLaplacian.linear(4)\n"
                      "    >>> block = np.array([[1, 2, 4, 8]], dtype=np.float32)\n"
                      "    >>> lap.process(block)\n"
                      "    array([[-1. , -0.5, -1. ,  4. ]], dtype=float32)\n"),
    kit::noargs_def("reset", kit::method_noargs<laplacian_reset>,
                    "reset($self)\n--\n\n"
                    "SurfaceLaplacian is stateless, so this is a no-op. Provided for API consistency.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kLaplacianProperties[] = {
    kit::property_def("channels", kit::getter<laplacian_channels>, "Get the number of channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No signature line here, since the class is given no constructor; the signatures stand in the
// texts of linear and custom.
constexpr const char* kLaplacianDoc =
    "Surface Laplacian (Hjorth): each channel minus the mean of its neighbours.\n\n"
    "An estimate of the second spatial derivative of the potential, which reduces\n"
    "the blurring of volume conduction and improves spatial resolution. Objects\n"
    "come from the factories linear (an electrode strip) and custom (neighbour\n"
    "lists of your own). Each sample is handled on its own, so the filter keeps no\n"
    "state. Strips of 4, 8, 16, 32 or 64 electrodes multiply by precomputed\n"
    "weights, other layouts divide each neighbour sum by its count, so the two may\n"
    "differ in the last bit.\n\n"
    "Example:\n"
    "    >>> lap = vorla.SurfaceLaplacian.linear(8)\n"
    "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
    "    >>> y = lap.process(block)  # (32, 8) float32\n";

// ---------------------------------------------------------------- ChannelRouter

inline constexpr std::array<kit::Pair, 7> kRouterPairs{
    {{4, 4}, {8, 8}, {8, 4}, {16, 16}, {16, 8}, {32, 32}, {64, 64}}};

// Binds the core to the two-parameter template shape that PairVariant expects, with the input
// count first and the output count second.
template <std::size_t In, std::size_t Out>
using RouterCore = tessaline::router::ChannelRouter<In, Out>;

// Any other pair, the empty router included: the index list on the heap.
struct GeneralRouter {
    // Declared before core, whose initialiser calls storage.get(). The heap block keeps its
    // address when the router is moved, so the core's view stays valid.
    std::unique_ptr<std::size_t[]> storage;  // one index per output channel
    RouterCore<kDynamic, kDynamic> core;     // views `storage`

    // The index list has to live in storage, because the caller's may not last: router_identity
    // passes one held in a local vector.
    GeneralRouter(std::size_t in, std::size_t out, const std::size_t* indices)
        : storage(std::make_unique<std::size_t[]>(out)),
          core(std::span<std::size_t>(storage.get(), out), indices, in) {}
};

using RouterVariant = kit::PairVariant<RouterCore, kRouterPairs, GeneralRouter>;


// The counts are kept outside the variant so that the shape check, the allocation and the getters
// need no visit.
struct RouterState {
    RouterVariant variant;
    std::size_t in_channels;
    std::size_t out_channels;
};

// Every index has been checked against in_channels.
RouterState make_router(std::size_t in_channels, const std::vector<std::size_t>& indices) {
    // The output count is simply the length of the index list. Six inputs and three indices give
    // the pair (6, 3), which is not in kRouterPairs and so becomes a GeneralRouter, while 8 inputs
    // and 4 indices use the fixed (8, 4) core.
    return RouterState{
        kit::make_pair_counted<RouterVariant, kRouterPairs>(in_channels, indices.size(), indices.data()),
        in_channels, indices.size()};
}

// Runs once when a router is built, so that routing a block needs no bounds test per value.
void check_indices(const std::vector<std::size_t>& indices, std::size_t in_channels) {
    const std::size_t i = tessaline::router::first_out_of_range(indices.data(), indices.size(), in_channels);
    // A position equal to the list's length means that no bad index was found. An empty list
    // passes for the same reason.
    if (i < indices.size()) {
        kit::raise_value_error(kit::format("Index {} out of bounds: indices[{}] = {} (must be < {})", i, i,
                                           indices[i], in_channels));
    }
}

RouterState router_identity(std::size_t channels) {
    // Checked before the vector is allocated, since its size comes straight from the caller.
    kit::check_count(channels, "channels");
    std::vector<std::size_t> indices(channels);
    for (std::size_t i = 0; i < channels; ++i) indices[i] = i;
    return make_router(channels, indices);
}

RouterState router_select(std::size_t in_channels, const std::vector<std::size_t>& indices) {
    // Zero outputs are refused here, while router_permute accepts them for 0 channels.
    if (indices.empty()) kit::raise_value_error("indices must not be empty");
    // Once a non-empty list passes, in_channels is at least 1, because no index is below 0. That
    // is why the size check after it need not look for zero.
    check_indices(indices, in_channels);
    kit::check_size(in_channels, "in_channels");  // the same bound as every channel count
    return make_router(in_channels, indices);
}

// Despite the name, distinct indices are not required: permute(3, [0, 0, 1]) is accepted and drops
// channel 2. With 0 channels and an empty list the pair (0, 0) goes to GeneralRouter.
RouterState router_permute(std::size_t channels, const std::vector<std::size_t>& indices) {
    if (indices.size() != channels) {
        kit::raise_value_error(
            kit::format("indices length ({}) must match channels ({})", indices.size(), channels));
    }
    // Only range is tested here. The channel count needs no bound of its own, since it equals the
    // length of a list that already exists.
    check_indices(indices, channels);
    return make_router(channels, indices);
}

// Channels are read straight through the strides, so only the routed ones are
// touched, with a separate path for adjacent channels (the common C order).
template <class Core>
void route_block(const Core& core, const kit::Strided<float>& in, float* out) {
    // The layout is tested once, outside the loops, so each path gives the core a lambda without a
    // branch. Here the channel number indexes the row directly, with no multiplication by a
    // run-time step.
    if (rows_in_place(in)) {
        core.process(
            in.rows, [&](std::size_t r, std::size_t c) { return reinterpret_cast<const float*>(in.row(r))[c]; },
            out);
    } else {
        // The stride counted in floats instead of bytes, which is exact because the views are
        // aligned. A stride of -8 bytes gives a step of -2, so channel 3 is read 6 floats before
        // channel 0.
        const std::ptrdiff_t step = in.col_step / static_cast<std::ptrdiff_t>(sizeof(float));
        core.process(
            in.rows,
            [&](std::size_t r, std::size_t c) {
                // The cast to signed keeps the product negative when the step is.
                return reinterpret_cast<const float*>(in.row(r))[static_cast<std::ptrdiff_t>(c) * step];
            },
            out);
    }
}

kit::NewArray<float> router_process(const RouterState& s, const kit::Strided<float>& input) {
    // The indices were checked against in_channels, not against this block, so a block of another
    // width would break that guarantee.
    if (input.cols != s.in_channels) {
        kit::raise_value_error(
            kit::format("Channel count mismatch: ChannelRouter configured for {} input channels, got {}",
                        s.in_channels, input.cols));
    }
    // The output can be far larger than the input, because indices may repeat: one input channel
    // routed to 1000 outputs grows the block a thousandfold. The size is therefore checked before
    // the allocation. CAR and SurfaceLaplacian return the input's shape and have no such step.
    kit::checked_product(input.rows, s.out_channels);
    kit::NewArray<float> out = kit::new_array<float>(input.rows, s.out_channels);
    // core_of gives route_block the same interface for both kinds of alternative: a fixed pair is
    // itself a core, while GeneralRouter wraps one next to its storage.
    std::visit([&](const auto& v) { route_block(kit::core_of(v), input, out.data); }, s.variant);
    return out;
}

// The index list is fixed at construction and is the router's whole configuration, so a reset
// leaves it alone.
void router_reset(const RouterState&) {}

std::uint64_t router_in_channels(const RouterState& s) { return s.in_channels; }
std::uint64_t router_out_channels(const RouterState& s) { return s.out_channels; }

// Gives the two counts but not the index list, so routers with different indices can print alike.
std::string router_repr(const RouterState& s) {
    return kit::format("ChannelRouter(in_channels={}, out_channels={})", s.in_channels, s.out_channels);
}

// The factories name their first argument differently: select can change the channel count and
// says in_channels, while identity and permute keep it and say channels.
constexpr kit::Params<1> kIdentity{"ChannelRouter.identity()", {"channels"}};
constexpr kit::Params<2> kSelect{"ChannelRouter.select()", {"in_channels", "indices"}};
constexpr kit::Params<2> kPermute{"ChannelRouter.permute()", {"channels", "indices"}};
constexpr kit::Params<1> kRouterProcess{"ChannelRouter.process()", {"input"}};

// The three static factories each return a new router and all end in make_router; they differ only
// in what they check first.
PyMethodDef kRouterMethods[] = {
    kit::fastcall_def("identity", kit::factory<kIdentity, router_identity>,
                      "identity(channels)\n--\n\n"
                      "Router that passes every channel through in order.\n\n"
                      "Args:\n"
                      "    channels: Number of input and output channels, at least 1.\n\n"
                      "Returns:\n"
                      "    A new ChannelRouter with indices 0, 1, ..., channels - 1.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0.\n\n"
                      "Example:\n"
                      "    >>> r = vorla.ChannelRouter.identity(8)\n",
                      METH_STATIC),
    kit::fastcall_def("select", kit::factory<kSelect, router_select>,
                      "select(in_channels, indices)\n--\n\n"
                      "Router that picks channels, in any order, repetitions allowed.\n\n"
                      "indices[i] = j means output channel i comes from input channel j.\n\n"
                      "Args:\n"
                      "    in_channels: Number of channels of the input blocks.\n"
                      "    indices: Sequence of input channel indices, one per output channel.\n\n"
                      "Returns:\n"
                      "    A new ChannelRouter with len(indices) output channels.\n\n"
                      "Raises:\n"
                      "    ValueError: If indices is empty or an index is not below in_channels.\n\n"
                      "Example:\n"
                      "    >>> motor = vorla.ChannelRouter.select(64, [8, 10, 12])\n",
                      METH_STATIC),
    kit::fastcall_def("permute", kit::factory<kPermute, router_permute>,
                      "permute(channels, indices)\n--\n\n"
                      "Router that reorders channels, keeping their number.\n\n"
                      "indices[i] = j means output channel i comes from input channel j.\n"
                      "The indices need not be distinct, so channels may also be repeated or\n"
                      "left out. channels 0 with an empty list gives a router with no channels.\n\n"
                      "Args:\n"
                      "    channels: Number of input and output channels.\n"
                      "    indices: Sequence of exactly `channels` input channel indices.\n\n"
                      "Returns:\n"
                      "    A new ChannelRouter.\n\n"
                      "Raises:\n"
                      "    ValueError: If len(indices) differs from channels or an index is not\n"
                      "        below channels.\n\n"
                      "Example:\n"
                      "    >>> reversed_ = vorla.ChannelRouter.permute(4, [3, 2, 1, 0])\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kRouterProcess, router_process>,
                      "process($self, input)\n--\n\n"
                      "Route every sample of a block.\n\n"
                      "Values are copied bit for bit: output[:, i] = input[:, indices[i]].\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, in_channels), any memory\n"
                      "        layout.\n\n"
                      "Returns:\n"
                      "    New float32 array of shape (samples, out_channels).\n\n"
                      "Raises:\n"
                      "    ValueError: If the number of columns differs from in_channels.\n\n"
                      "Example:\n"
                      "    >>> r = vorla.ChannelRouter.select(4, [2, 0])\n"
                      "    >>> block = np.array([[10, 11, 12, 13]], dtype=np.float32)\n"
                      "    >>> r.process(block)\n"
                      "    array([[12., 10.]], dtype=float32)\n"),
    kit::noargs_def("reset", kit::method_noargs<router_reset>,
                    "reset($self)\n--\n\n"
                    "ChannelRouter is stateless, so this is a no-op. Provided for API consistency.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Two counts are exposed instead of one channels property, because select can make them differ.
PyGetSetDef kRouterProperties[] = {
    kit::property_def("in_channels", kit::getter<router_in_channels>, "Get the number of input channels."),
    kit::property_def("out_channels", kit::getter<router_out_channels>, "Get the number of output channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kRouterDoc =
    "Channel router: select, permute or duplicate channels between processing stages.\n\n"
    "Every output channel is a copy of one input channel, chosen by an index list.\n"
    "Objects come from the factories identity, select and permute. Each sample is\n"
    "handled on its own, so the router keeps no state.\n\n"
    "Example:\n"
    "    >>> r = vorla.ChannelRouter.select(8, [0, 2, 4])\n"
    "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
    "    >>> y = r.process(block)  # (32, 8) float32 -> (32, 3)\n";

}  // namespace

// The only one of the three classes that passes a constructor. The method and property tables are
// handed over by pointer and live as long as the program.
PyObject* create_car(PyObject*) {
    return kit::make_class<CarState>({.name = "builtins.CAR",
                                      .doc = kCarDoc,
                                      .constructor = kit::constructor<kCarNew, make_car>,
                                      .repr = kit::repr<car_repr>,
                                      .methods = kCarMethods,
                                      .properties = kCarProperties});
}

// No constructor is passed, so objects come from linear and custom, which validate their arguments
// before a LaplacianState is built.
PyObject* create_surface_laplacian(PyObject*) {
    return kit::make_class<LaplacianState>({.name = "builtins.SurfaceLaplacian",
                                            .doc = kLaplacianDoc,
                                            .repr = kit::repr<laplacian_repr>,
                                            .methods = kLaplacianMethods,
                                            .properties = kLaplacianProperties});
}

// Also built without a constructor: identity, select and permute are the ways in, and the latter
// two check the caller's indices before make_router relies on them.
PyObject* create_channel_router(PyObject*) {
    return kit::make_class<RouterState>({.name = "builtins.ChannelRouter",
                                         .doc = kRouterDoc,
                                         .repr = kit::repr<router_repr>,
                                         .methods = kRouterMethods,
                                         .properties = kRouterProperties});
}

}  // namespace vorla
