// TangentSpace: the Riemannian (affine-invariant) tangent space of SPD
// matrices at a fitted reference, at 2 to 128 channels (fixed instantiations at
// the core's counts, a general one for the rest), and riemannian_mean, the
// Karcher mean built on it.
//
// transform and inverse_transform only read the object, yet they run in its
// scratch matrices. They allocate their result before touching the scratch, so
// any Python code that could run during the allocation (a collection, a
// finaliser calling back into this object) is finished before the scratch is
// in use, and nothing else can run until the result is written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kit/format.hpp"
#include "kit/layout.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/riemannian.hpp"

namespace vorla {

namespace {

using tessaline::kDynamic;
using tessaline::linalg::LinalgError;
using tessaline::riemannian::kTangentChannels;
using tessaline::riemannian::kTangentMaxChannels;
using tessaline::riemannian::kTangentMinChannels;

// Narrows the core's class template to the one parameter the count variant expects: a channel
// count known at compile time, or kDynamic for one passed at run time.
template <std::size_t C>
using TangentCore = tessaline::riemannian::TangentSpace<C>;

// Counts without a fixed instantiation: the reference's square roots and the
// scratch of one call live on the heap, allocated here once.
struct GeneralTangent {
    // One block for everything the core stores. It has to be declared before `core`: members are
    // initialised in declaration order, and the core's constructor is handed a span over this
    // block.
    std::unique_ptr<double[]> words;
    // Works in `words` without owning it. Moving a GeneralTangent hands over the heap block at an
    // unchanged address, so the core's view stays valid; the unique_ptr rules out copies, which
    // would leave two cores on one block.
    TangentCore<kDynamic> core;

    // The allocation and the span both take their length from tangent_words(channels), so they
    // agree as long as the two calls keep the same argument. make_unique also zeroes the block.
    explicit GeneralTangent(std::size_t channels)
        : words(std::make_unique<double[]>(tessaline::riemannian::tangent_words(channels))),
          core(channels, std::span<double>(words.get(), tessaline::riemannian::tangent_words(channels))) {}
};

using TangentVariant = kit::CountVariant<TangentCore, kTangentChannels, GeneralTangent>;

// The C++ value behind one Python TangentSpace. riemannian_mean also builds one as a temporary, to
// have a core of the right size to iterate with.
struct TangentState {
    // Holds either a fixed-size core or a GeneralTangent wrapped around a dynamic one. Code that
    // visits it goes through kit::core_of, which yields the core in both cases, so the visitors
    // need no branch of their own.
    TangentVariant ts;
    std::size_t channels;  // as given to the constructor
};

// Elements on and above the diagonal of a channels x channels matrix. One of two neighbouring
// integers is even, so the division is exact: 8 channels give 8 * 9 / 2 = 36, and the upper limit
// of 128 gives 8256, far from overflow.
std::size_t vector_length(const TangentState& s) { return s.channels * (s.channels + 1) / 2; }

// Constructor behind TangentSpace(channels), also called by riemannian_mean. The new state has no
// reference yet; until tangent_fit succeeds, the core answers a transform with an error code.
TangentState make_tangent(std::uint64_t channels) {
    // Both limits are themselves accepted: 2 and 128 pass, 1 and 129 are refused. This has to come
    // before make_counted, because the general variant sizes its heap block from the count.
    if (channels < kTangentMinChannels || channels > kTangentMaxChannels) {
        kit::raise_value_error(kit::format("channels must be between {} and {} for TangentSpace, got {}",
                                           kTangentMinChannels, kTangentMaxChannels, channels));
    }
    // make_counted picks the alternative for this count among the fixed sizes in kTangentChannels,
    // with GeneralTangent for the others. The count is stored beside it so that shape checks need
    // no visit.
    return TangentState{kit::make_counted<TangentVariant, kTangentChannels>(channels), channels};
}

// Turns a core error code into a Python ValueError whose text carries the code's name, such as
// "LinalgError: NotPositiveDefinite". Callers must test for LinalgError::None first, since this
// raises whatever it is given.
[[noreturn]] void linalg_failed(LinalgError e) {
    kit::raise_value_error(kit::format("LinalgError: {}", tessaline::linalg::name(e)));
}

// Shape first, then layout.
void check_matrix(const TangentState& s, const kit::Strided<double>& m) {
    // Comparing rows with the channel count and then cols with rows pins both dimensions. With 8
    // channels, (8, 7) fails on the second test and (7, 7) on the first.
    if (m.rows != s.channels || m.cols != m.rows) {
        kit::raise_value_error(
            kit::format("Expected ({}, {}) matrix, got ({}, {})", s.channels, s.channels, m.rows, m.cols));
    }
    // The callers pass on nothing but the base pointer, so the core cannot see strides. A
    // transposed or sliced view would be read in the wrong element order, or beyond its own
    // elements, if it got past this line.
    kit::require_c_contiguous(m);
}

// Sets the reference that later transforms use. It takes the state by non-const reference because
// the core replaces its stored square roots; the channel count and the chosen variant stay as they
// were.
void tangent_fit(TangentState& s, const kit::Strided<double>& reference) {
    check_matrix(s, reference);
    // The view keeps its base as an untyped address plus steps. After check_matrix the rows are
    // known to be packed, so element (i, j) is simply data[i * channels + j].
    const auto* data = reinterpret_cast<const double*>(reference.base);
    // A generic lambda is compiled once per alternative, so the fixed-size cores keep their
    // compile-time dimension. The error code is carried out of the visit and raised afterwards,
    // which keeps raising out of the numeric code.
    const LinalgError e = std::visit([&](auto& t) { return kit::core_of(t).fit(data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
}

// Logarithm map of one matrix at the fitted reference. If the core refuses the matrix,
// linalg_failed leaves the function before the return, so the caller does not receive the partly
// written array.
kit::NewArray<double> tangent_transform(const TangentState& s, const kit::Strided<double>& matrix) {
    check_matrix(s, matrix);
    kit::NewArray<double> out = kit::new_array<double>(vector_length(s));
    const auto* data = reinterpret_cast<const double*>(matrix.base);
    // The core writes vector_length(s) doubles straight into the result's buffer, with no copy in
    // between. `data` and `out.data` are bare pointers, so the shape check and the allocation size
    // above are what bound this call.
    const LinalgError e = std::visit([&](const auto& t) { return kit::core_of(t).transform(data, out.data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

// Exponential map back from a vector to a full channels x channels matrix. It mirrors
// tangent_transform, but there is no layout call here: the vector is read through its pointer and
// size, with no step.
kit::NewArray<double> tangent_inverse(const TangentState& s, const kit::Vector<double>& vector) {
    const std::size_t length = vector_length(s);
    // The core receives no length, so a shorter vector would be read past its end. For 8 channels
    // exactly 36 values pass; a flattened full matrix of 64 is refused.
    if (vector.size != length) {
        kit::raise_value_error(kit::format("Expected vector of length {}, got {}", length, vector.size));
    }
    kit::NewArray<double> out = kit::new_array<double>(s.channels, s.channels);
    const LinalgError e = std::visit([&](const auto& t) { return kit::core_of(t).inverse_transform(vector.data, out.data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

// call(core, k) for k = 0 … count − 1 on whichever variant `s` holds, stopping at
// the first failure, which is returned.
template <class Call>
LinalgError for_each_item(const TangentState& s, std::size_t count, Call call) {
    // The variant is resolved once, outside the loop, so a large stack pays for one dispatch and
    // the loop body is compiled for the concrete core. `call` must therefore accept every core
    // type, which is why the callers pass generic lambdas.
    return std::visit(
        [&](const auto& t) {
            // Items run one after another because they share the core's scratch matrices;
            // splitting this loop over threads would let them overwrite each other's intermediate
            // values.
            for (std::size_t k = 0; k < count; ++k) {
                const LinalgError r = call(kit::core_of(t), k);
                // Items after k are not attempted, and k itself is not reported. The callers raise
                // on this code, so rows already written before the failure are dropped with the
                // result.
                if (r != LinalgError::None) return r;
            }
            return LinalgError::None;
        },
        s.ts);
}

// Every matrix of the stack, each row of the result exactly what transform()
// gives for that matrix; the first failure raises as transform() would.
kit::NewArray<double> tangent_transform_many(const TangentState& s, const kit::Stack<double>& matrices) {
    // The matrix dimensions are checked once for the whole stack, since the matrices share one
    // shape. The leading dimension is free and may be 0.
    if (matrices.rows != s.channels || matrices.cols != s.channels) {
        kit::raise_value_error(kit::format("Expected (n, {}, {}) matrices, got ({}, {}, {})", s.channels,
                                           s.channels, matrices.count, matrices.rows, matrices.cols));
    }
    const std::size_t length = vector_length(s);
    // An empty stack gives an array of shape (0, length). The loop then makes no core call, so
    // this succeeds even before fit().
    kit::NewArray<double> out = kit::new_array<double>(matrices.count, length);
    // Row k starts k * length doubles into the result. With 3 channels the length is 6, so matrix
    // 0 fills elements 0 to 5 and matrix 1 fills 6 to 11.
    const LinalgError e = for_each_item(s, matrices.count, [&](const auto& core, std::size_t k) {
        return core.transform(matrices.matrix(k), out.data + k * length);
    });
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

// Every row of the block, each matrix exactly what inverse_transform() gives
// for that row.
kit::NewArray<double> tangent_inverse_many(const TangentState& s, const kit::Block<double>& vectors) {
    // Here the vector length is the width of the input; in tangent_transform_many it is the width
    // of the output. Both use the same formula, so a result of one is accepted by the other.
    const std::size_t length = vector_length(s);
    if (vectors.cols != length) {
        kit::raise_value_error(
            kit::format("Expected (n, {}) vectors, got ({}, {})", length, vectors.rows, vectors.cols));
    }
    const std::size_t c = s.channels;
    kit::NewArray<double> out = kit::new_array<double>(vectors.rows, c, c);
    // Input and output advance by different strides: vector k begins at k * length, matrix k at k
    // * c * c. With 3 channels, item 1 reads from element 6 and writes from element 9.
    const LinalgError e = for_each_item(s, vectors.rows, [&](const auto& core, std::size_t k) {
        return core.inverse_transform(vectors.data + k * length, out.data + k * c * c);
    });
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

// The Python getters return a fixed 64-bit type, whatever the width of size_t. The vector length
// is computed on request instead of stored, so it cannot drift from the channel count.
std::uint64_t tangent_channels(const TangentState& s) { return s.channels; }
std::uint64_t tangent_vector_length(const TangentState& s) { return vector_length(s); }

// For 8 channels this reads "TangentSpace(channels=8, vector_length=36)". It does not tell whether
// a reference has been fitted.
std::string tangent_repr(const TangentState& s) {
    return kit::format("TangentSpace(channels={}, vector_length={})", s.channels, vector_length(s));
}

// These descriptors are constexpr because they are passed as template arguments to the kit's
// wrappers. The names are what Python callers use, so they must match the signature line in the
// docstring, and their order must match the C++ parameters after the state.
constexpr kit::Params<1> kTangentNew{"TangentSpace.__new__()", {"channels"}};
constexpr kit::Params<1> kTangentFit{"TangentSpace.fit()", {"reference"}};
constexpr kit::Params<1> kTangentTransform{"TangentSpace.transform()", {"matrix"}};
constexpr kit::Params<1> kTangentInverse{"TangentSpace.inverse_transform()", {"vector"}};
constexpr kit::Params<1> kTangentTransformMany{"TangentSpace.transform_many()", {"matrices"}};
constexpr kit::Params<1> kTangentInverseMany{"TangentSpace.inverse_transform_many()", {"vectors"}};

// Pairs each Python name with its wrapper and docstring. CPython splits the text before "--" off
// as the signature shown by inspect, so that first line has to keep its exact form. The row of
// nulls ends the table; a new method goes above it.
PyMethodDef kTangentMethods[] = {
    kit::fastcall_def("fit", kit::method<kTangentFit, tangent_fit>,
                      "fit($self, reference)\n--\n\n"
                      "Fit the reference point P of the tangent space.\n\n"
                      "Stores P^(1/2) and P^(-1/2). A failed fit keeps any earlier reference.\n\n"
                      "Args:\n"
                      "    reference: 2-D C-contiguous float64 array of shape (channels, channels),\n"
                      "        symmetric positive definite (e.g. a mean covariance).\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If the shape is not (channels, channels); 'LinalgError:\n"
                      "        NotPositiveDefinite' if an eigenvalue is not positive;\n"
                      "        'LinalgError: ConvergenceFailed' if the eigendecomposition fails\n"
                      "        (non-finite input included).\n"
                      "    TypeError: If the array is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> ts = vorla.TangentSpace(8)\n"
                      "    >>> rng = np.random.default_rng(0)\n"
                      "    >>> covs = [np.cov(rng.standard_normal((8, 500))) for _ in range(10)]\n"
                      "    >>> ts.fit(np.mean(covs, axis=0))  # the arithmetic mean as a simple reference\n"),
    kit::fastcall_def("transform", kit::method<kTangentTransform, tangent_transform>,
                      "transform($self, matrix)\n--\n\n"
                      "Project an SPD matrix to the tangent space at the reference.\n\n"
                      "S = P^(1/2) log(P^(-1/2) X P^(-1/2)) P^(1/2), returned as its upper\n"
                      "triangle row by row: S[0,0], S[0,1], ..., S[0,C-1], S[1,1], ...,\n"
                      "S[C-1,C-1], off-diagonal elements unscaled.\n\n"
                      "Args:\n"
                      "    matrix: 2-D C-contiguous float64 array of shape (channels, channels),\n"
                      "        symmetric positive definite.\n\n"
                      "Returns:\n"
                      "    New float64 array of length C*(C+1)/2.\n\n"
                      "Raises:\n"
                      "    ValueError: If the shape is not (channels, channels); 'LinalgError:\n"
                      "        NumericalInstability' before fit(); 'LinalgError:\n"
                      "        NotPositiveDefinite' or 'LinalgError: ConvergenceFailed' when the\n"
                      "        matrix has no logarithm here.\n"
                      "    TypeError: If the array is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> ts = vorla.TangentSpace(8)\n"
                      "    >>> ts.fit(np.eye(8))\n"
                      "    >>> cov = np.cov(np.random.default_rng(0).standard_normal((8, 500)))\n"
                      "    >>> ts.transform(cov).shape  # C*(C+1)/2 values\n"
                      "    (36,)\n"),
    kit::fastcall_def("inverse_transform", kit::method<kTangentInverse, tangent_inverse>,
                      "inverse_transform($self, vector)\n--\n\n"
                      "Reconstruct an SPD matrix from a tangent-space vector.\n\n"
                      "X = P^(1/2) exp(P^(-1/2) S P^(-1/2)) P^(1/2), S the symmetric matrix whose\n"
                      "upper triangle is the vector (the layout transform() returns).\n\n"
                      "Args:\n"
                      "    vector: 1-D contiguous float64 array of length C*(C+1)/2.\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (channels, channels).\n\n"
                      "Raises:\n"
                      "    ValueError: If the length is not C*(C+1)/2; 'LinalgError:\n"
                      "        NumericalInstability' before fit(); 'LinalgError: ConvergenceFailed'\n"
                      "        if the eigendecomposition fails.\n"
                      "    TypeError: If the vector is not contiguous.\n\n"
                      "Example:\n"
                      "    >>> ts = vorla.TangentSpace(8)\n"
                      "    >>> ts.fit(np.eye(8))\n"
                      "    >>> cov = np.cov(np.random.default_rng(0).standard_normal((8, 500)))\n"
                      "    >>> back = ts.inverse_transform(ts.transform(cov))\n"
                      "    >>> np.allclose(back, cov)\n"
                      "    True\n"),
    kit::fastcall_def("transform_many", kit::method<kTangentTransformMany, tangent_transform_many>,
                      "transform_many($self, matrices)\n--\n\n"
                      "Project a stack of SPD matrices to the tangent space, in one call.\n\n"
                      "Row k of the result is exactly (bit for bit) transform(matrices[k]).\n\n"
                      "Args:\n"
                      "    matrices: 3-D C-contiguous float64 array of shape (n, channels,\n"
                      "        channels), each matrix symmetric positive definite.\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (n, C*(C+1)/2).\n\n"
                      "Raises:\n"
                      "    ValueError: If the shape is not (n, channels, channels); the first\n"
                      "        matrix that transform() would refuse raises what it raises.\n"
                      "    TypeError: If the array is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> ts = vorla.TangentSpace(3)\n"
                      "    >>> ts.fit(np.eye(3))\n"
                      "    >>> ts.transform_many(np.stack([np.eye(3), 2.0 * np.eye(3)])).shape\n"
                      "    (2, 6)\n"),
    kit::fastcall_def("inverse_transform_many", kit::method<kTangentInverseMany, tangent_inverse_many>,
                      "inverse_transform_many($self, vectors)\n--\n\n"
                      "Reconstruct a stack of SPD matrices from tangent vectors, in one call.\n\n"
                      "Matrix k of the result is exactly (bit for bit)\n"
                      "inverse_transform(vectors[k]).\n\n"
                      "Args:\n"
                      "    vectors: 2-D C-contiguous float64 array of shape (n, C*(C+1)/2).\n\n"
                      "Returns:\n"
                      "    New float64 array of shape (n, channels, channels).\n\n"
                      "Raises:\n"
                      "    ValueError: If the shape is not (n, C*(C+1)/2); the first vector that\n"
                      "        inverse_transform() would refuse raises what it raises.\n"
                      "    TypeError: If the array is not C-contiguous.\n\n"
                      "Example:\n"
                      "    >>> ts = vorla.TangentSpace(3)\n"
                      "    >>> ts.fit(np.eye(3))\n"
                      "    >>> ts.inverse_transform_many(np.zeros((2, 6))).shape\n"
                      "    (2, 3, 3)\n"),
    {nullptr, nullptr, 0, nullptr},
};

// Properties without a setter, so assigning to them fails in Python. As with the methods, CPython
// finds the end of the table by the null row.
PyGetSetDef kTangentProperties[] = {
    kit::property_def("channels", kit::getter<tangent_channels>, "Number of channels (matrix dimension)."),
    kit::property_def("vector_length", kit::getter<tangent_vector_length>,
                      "Length of the tangent space vector, C*(C+1)/2."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The text must begin with the class's own name and an opening parenthesis, and keep the "--"
// line, for CPython to recognise the signature. Renaming the class means changing this string as
// well.
constexpr const char* kTangentDoc =
    "TangentSpace(channels)\n--\n\n"
    "Riemannian tangent space of symmetric positive definite (SPD) matrices.\n\n"
    "Projects SPD matrices (typically covariance matrices of signal windows) to\n"
    "the tangent space at a reference point, so that Euclidean classifiers can be\n"
    "used on Riemannian manifold data, and maps tangent vectors back. The mapping\n"
    "is the affine-invariant logarithm map S = P^(1/2) log(P^(-1/2) X P^(-1/2))\n"
    "P^(1/2); a vector is the upper triangle of S, row by row, unscaled.\n\n"
    "Args:\n"
    "    channels: Matrix dimension, 2 to 128.\n\n"
    "Raises:\n"
    "    ValueError: If channels is below 2 or above 128.\n\n"
    "Example:\n"
    "    >>> ts = vorla.TangentSpace(8)\n"
    "    >>> rng = np.random.default_rng(0)\n"
    "    >>> covs = [np.cov(rng.standard_normal((8, 500))) for _ in range(10)]\n"
    "    >>> ts.fit(np.mean(covs, axis=0))  # reference: (8, 8) SPD float64\n"
    "    >>> v = ts.transform(covs[0])  # shape (36,)\n"
    "    >>> back = ts.inverse_transform(v)\n"
    "    >>> np.allclose(back, covs[0])\n"
    "    True\n";

// ---- riemannian_mean ----

constexpr double kMeanTolerance = 1e-8;
// Used when the caller omits max_iter. This value and the tolerance above are repeated in the
// function's docstring signature, so a change here has to be made there too.
constexpr std::uint64_t kMeanIterations = 50;

kit::NewArray<double> riemannian_mean(const kit::Stack<double>& matrices, std::optional<double> tol,
                                      std::optional<std::uint64_t> max_iter) {
    const std::size_t c = matrices.rows;
    // The matrices set their own channel count here, as there is no object to compare with.
    // Squareness is tested first so that `c` stands for both dimensions from here on.
    if (matrices.cols != c) {
        kit::raise_value_error(kit::format("Expected (n, C, C) matrices, got ({}, {}, {})", matrices.count,
                                           matrices.rows, matrices.cols));
    }
    // make_tangent would refuse the same counts, but its message names TangentSpace. Testing here
    // lets the error name the function the user called.
    if (c < kTangentMinChannels || c > kTangentMaxChannels) {
        kit::raise_value_error(kit::format("channels must be between {} and {} for riemannian_mean, got {}",
                                           kTangentMinChannels, kTangentMaxChannels, c));
    }
    // With no matrices there is no arithmetic mean to start from. An input of shape (0, 200, 200)
    // fails on its channel count before it gets here.
    if (matrices.count == 0) kit::raise_value_error("riemannian_mean needs at least one matrix");
    // Resolved once because the number is needed twice: as the limit given to the core and in the
    // message when that limit is reached.
    const std::uint64_t iterations = max_iter.value_or(kMeanIterations);
    // A private state for this call, so no TangentSpace held by the user is refitted by the
    // iteration.
    TangentState state = make_tangent(c);
    // Two work vectors of one triangle each in a single allocation. For 8 channels that is 72
    // doubles, with the second vector starting at element 36.
    std::vector<double> scratch(2 * vector_length(state));
    kit::NewArray<double> out = kit::new_array<double>(c, c);
    const tessaline::riemannian::MeanResult r = std::visit(
        [&](auto& t) {
            // The core is passed as non-const because the iteration maps at a new point in each
            // step. The two halves of `scratch` must not overlap, so the offset here and the
            // factor 2 in its size belong together.
            return tessaline::riemannian::riemannian_mean(kit::core_of(t), matrices.data, matrices.count,
                                                          tol.value_or(kMeanTolerance), iterations, out.data,
                                                          scratch.data(), scratch.data() + vector_length(state));
        },
        state.ts);
    using Kind = tessaline::riemannian::MeanResult::Kind;
    // The mean reports failure through its own result type instead of a LinalgError, so
    // linalg_failed is not used here. `index` is read for this kind alone, to name the offending
    // matrix.
    if (r.kind == Kind::NotSpd) {
        kit::raise_value_error(kit::format("matrix {} is not symmetric positive definite", r.index));
    }
    // The last iterate is not returned in this case: the caller gets an error, not a matrix that
    // misses the tolerance.
    if (r.kind == Kind::NotConverged) {
        kit::raise_value_error(kit::format("riemannian_mean did not converge in {} iterations", iterations));
    }
    return out;
}

// The trailing 1 is the number of required arguments. It matches the C++ signature, where `tol`
// and `max_iter` are std::optional and may be left out.
constexpr kit::Params<3> kRiemannianMean{"riemannian_mean()", {"matrices", "tol", "max_iter"}, 1};

// Kept in static storage because CPython function objects hold a pointer to their definition
// instead of a copy. It has to live as long as the function does.
PyMethodDef kRiemannianMeanDef = kit::fastcall_def(
    "riemannian_mean", kit::function<kRiemannianMean, riemannian_mean>,
    "riemannian_mean(matrices, tol=1e-08, max_iter=50)\n--\n\n"
    "Affine-invariant (Karcher) mean of symmetric positive definite matrices.\n\n"
    "The matrix M minimising the sum of squared affine-invariant distances to\n"
    "the inputs, found by the fixed-point iteration\n"
    "M <- M^(1/2) exp(mean_k log(M^(-1/2) X_k M^(-1/2))) M^(1/2) from the\n"
    "arithmetic mean: each step is TangentSpace's logarithm map at M, the\n"
    "average of the tangent vectors, and the exponential map back. It stops at\n"
    "the first M where the Frobenius norm of the average tangent matrix is at\n"
    "most tol times the Frobenius norm of M. Equal to pyriemann's mean_riemann\n"
    "to about 1e-8 relative. Any channel count TangentSpace takes: 2 to 128.\n\n"
    "Args:\n"
    "    matrices: 3-D C-contiguous float64 array of shape (n, C, C), n >= 1,\n"
    "        each matrix symmetric (mirrored elements within 1e-10 of its largest\n"
    "        diagonal element) and positive definite.\n"
    "    tol: Relative size of the last step at which the iteration stops.\n"
    "    max_iter: Most tangent-space averages computed.\n\n"
    "Returns:\n"
    "    New float64 array of shape (C, C).\n\n"
    "Raises:\n"
    "    ValueError: 'matrix {k} is not symmetric positive definite' for the first\n"
    "        such input (non-finite included); 'riemannian_mean did not converge\n"
    "        in {max_iter} iterations'; if the matrices are not square, C is not\n"
    "        2 to 128, or n is 0.\n"
    "    TypeError: If the array is not C-contiguous.\n\n"
    "Example:\n"
    "    >>> m = vorla.riemannian_mean(np.stack([np.eye(2), 4.0 * np.eye(2)]))\n"
    "    >>> np.allclose(m, 2.0 * np.eye(2))\n"
    "    True\n");

}  // namespace

// Adds no state of its own: it wraps the static definition above in a function object tied to the
// given module.
PyObject* create_riemannian_mean(PyObject* module) { return kit::make_function(module, &kRiemannianMeanDef); }

// Joins the tables and wrappers above into the Python type whose instances carry a TangentState.
// The module argument goes unused, unlike in create_riemannian_mean.
PyObject* create_tangent_space(PyObject*) {
    return kit::make_class<TangentState>({.name = "builtins.TangentSpace",
                                          .doc = kTangentDoc,
                                          .constructor = kit::constructor<kTangentNew, make_tangent>,
                                          .repr = kit::repr<tangent_repr>,
                                          .methods = kTangentMethods,
                                          .properties = kTangentProperties});
}

}  // namespace vorla
