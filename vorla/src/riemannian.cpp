// TangentSpace: the Riemannian (affine-invariant) tangent space of SPD
// matrices at a fitted reference, over the core's fixed channel counts.
//
// transform and inverse_transform only read the object, yet they run in its
// scratch matrices. They allocate their result before touching the scratch, so
// any Python code that could run during the allocation (a collection, a
// finaliser calling back into this object) is finished before the scratch is
// in use, and nothing else can run until the result is written.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "kit/format.hpp"
#include "kit/layout.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "kit/variant.hpp"
#include "registry.hpp"
#include "tessaline/src/riemannian.hpp"

namespace vorla {

namespace {

using tessaline::linalg::LinalgError;
using tessaline::riemannian::kTangentChannels;

template <std::size_t C>
using TangentCore = tessaline::riemannian::TangentSpace<C>;

using TangentVariant = kit::CountVariant<TangentCore, kTangentChannels>;

struct TangentState {
    TangentVariant ts;
    std::size_t channels;  // as given to the constructor
};

std::size_t vector_length(const TangentState& s) { return s.channels * (s.channels + 1) / 2; }

TangentState make_tangent(std::uint64_t channels) {
    if (!kit::is_fixed<kTangentChannels>(channels)) {
        kit::raise_value_error("channels must be 4, 8, 16, or 32");
    }
    return TangentState{kit::make_fixed<TangentVariant, kTangentChannels>(channels), channels};
}

[[noreturn]] void linalg_failed(LinalgError e) {
    kit::raise_value_error(kit::format("LinalgError: {}", tessaline::linalg::name(e)));
}

// Shape first, then layout.
void check_matrix(const TangentState& s, const kit::Strided<double>& m) {
    if (m.rows != s.channels || m.cols != m.rows) {
        kit::raise_value_error(
            kit::format("Expected ({}, {}) matrix, got ({}, {})", s.channels, s.channels, m.rows, m.cols));
    }
    kit::require_c_contiguous(m);
}

void tangent_fit(TangentState& s, const kit::Strided<double>& reference) {
    check_matrix(s, reference);
    const auto* data = reinterpret_cast<const double*>(reference.base);
    const LinalgError e = std::visit([&](auto& t) { return t.fit(data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
}

kit::NewArray<double> tangent_transform(const TangentState& s, const kit::Strided<double>& matrix) {
    check_matrix(s, matrix);
    kit::NewArray<double> out = kit::new_array<double>(vector_length(s));
    const auto* data = reinterpret_cast<const double*>(matrix.base);
    const LinalgError e = std::visit([&](const auto& t) { return t.transform(data, out.data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

kit::NewArray<double> tangent_inverse(const TangentState& s, const kit::Vector<double>& vector) {
    const std::size_t length = vector_length(s);
    if (vector.size != length) {
        kit::raise_value_error(kit::format("Expected vector of length {}, got {}", length, vector.size));
    }
    kit::NewArray<double> out = kit::new_array<double>(s.channels, s.channels);
    const LinalgError e = std::visit([&](const auto& t) { return t.inverse_transform(vector.data, out.data); }, s.ts);
    if (e != LinalgError::None) linalg_failed(e);
    return out;
}

std::uint64_t tangent_channels(const TangentState& s) { return s.channels; }
std::uint64_t tangent_vector_length(const TangentState& s) { return vector_length(s); }

std::string tangent_repr(const TangentState& s) {
    return kit::format("TangentSpace(channels={}, vector_length={})", s.channels, vector_length(s));
}

constexpr kit::Params<1> kTangentNew{"TangentSpace.__new__()", {"channels"}};
constexpr kit::Params<1> kTangentFit{"TangentSpace.fit()", {"reference"}};
constexpr kit::Params<1> kTangentTransform{"TangentSpace.transform()", {"matrix"}};
constexpr kit::Params<1> kTangentInverse{"TangentSpace.inverse_transform()", {"vector"}};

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
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kTangentProperties[] = {
    kit::property_def("channels", kit::getter<tangent_channels>, "Number of channels (matrix dimension)."),
    kit::property_def("vector_length", kit::getter<tangent_vector_length>,
                      "Length of the tangent space vector, C*(C+1)/2."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kTangentDoc =
    "TangentSpace(channels)\n--\n\n"
    "Riemannian tangent space of symmetric positive definite (SPD) matrices.\n\n"
    "Projects SPD matrices (typically covariance matrices of signal windows) to\n"
    "the tangent space at a reference point, so that Euclidean classifiers can be\n"
    "used on Riemannian manifold data, and maps tangent vectors back. The mapping\n"
    "is the affine-invariant logarithm map S = P^(1/2) log(P^(-1/2) X P^(-1/2))\n"
    "P^(1/2); a vector is the upper triangle of S, row by row, unscaled.\n\n"
    "Args:\n"
    "    channels: Matrix dimension: 4, 8, 16 or 32.\n\n"
    "Raises:\n"
    "    ValueError: If channels is not one of the supported counts.\n\n"
    "Example:\n"
    "    >>> ts = vorla.TangentSpace(8)\n"
    "    >>> rng = np.random.default_rng(0)\n"
    "    >>> covs = [np.cov(rng.standard_normal((8, 500))) for _ in range(10)]\n"
    "    >>> ts.fit(np.mean(covs, axis=0))  # reference: (8, 8) SPD float64\n"
    "    >>> v = ts.transform(covs[0])  # shape (36,)\n"
    "    >>> back = ts.inverse_transform(v)\n"
    "    >>> np.allclose(back, covs[0])\n"
    "    True\n";

}  // namespace

PyObject* create_tangent_space(PyObject*) {
    return kit::make_class<TangentState>({.name = "builtins.TangentSpace",
                                          .doc = kTangentDoc,
                                          .constructor = kit::constructor<kTangentNew, make_tangent>,
                                          .repr = kit::repr<tangent_repr>,
                                          .methods = kTangentMethods,
                                          .properties = kTangentProperties});
}

}  // namespace vorla
