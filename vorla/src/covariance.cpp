// covariance: the covariance of one epoch, plain or shrunk (Ledoit–Wolf, OAS).
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "registry.hpp"
#include "tessaline/src/covariance.hpp"

namespace vorla {

namespace {

namespace cov = tessaline::covariance;

// The channel counts OnlineCov accepts.
constexpr std::size_t kMinChannels = 2;
constexpr std::size_t kMaxChannels = 256;

// Maps the Python name to the core's enum. The match is exact and case-sensitive, so "LWF" is
// rejected like an unknown word. No return follows the last line because kit::raise_value_error
// does not come back.
cov::Estimator parse_estimator(const std::optional<std::string>& given) {
    // The empty case is tested first, so *given is never read from an empty optional. Leaving the
    // argument out therefore means the same as "scm".
    if (!given || *given == "scm") return cov::Estimator::Scm;
    if (*given == "lwf") return cov::Estimator::LedoitWolf;
    if (*given == "oas") return cov::Estimator::Oas;
    kit::raise_value_error(kit::format("Unknown estimator '{}'. Use: 'scm', 'lwf', or 'oas'", *given));
}

// Checks run in the order estimator, channels, samples, and finish before anything is allocated,
// so a call with several bad arguments reports the first of these.
kit::NewArray<double> covariance(const kit::Strided<double>& epoch, const std::optional<std::string>& estimator) {
    const cov::Estimator e = parse_estimator(estimator);
    if (epoch.cols < kMinChannels || epoch.cols > kMaxChannels) {
        kit::raise_value_error(kit::format("channels must be between {} and {} for covariance, got {}",
                                           kMinChannels, kMaxChannels, epoch.cols));
    }
    // A single sample equals its own channel mean, so centring would leave only zeros and an
    // all-zero matrix.
    if (epoch.rows < 2) {
        kit::raise_value_error(kit::format("covariance needs at least 2 samples, got {}", epoch.rows));
    }
    // The view's strides are whole elements: the kit reads misaligned arrays from an aligned copy.
    constexpr auto size = static_cast<std::ptrdiff_t>(sizeof(double));
    // Turns byte steps into element steps. For a C-ordered (750, 16) array the steps 128 and 8
    // become 16 and 1. The divisor is signed so that a negative step, as in a reversed view, stays
    // negative: -128 gives -16.
    const cov::Epoch view{reinterpret_cast<const double*>(epoch.base), epoch.rows, epoch.cols,
                          epoch.row_step / size, epoch.col_step / size};
    const std::size_t words = cov::workspace_size(view);
    // Plain new leaves the doubles uninitialised, where std::make_unique<double[]> would zero them
    // first. The unique_ptr frees the block on any exit, including an exception from the
    // allocation below.
    std::unique_ptr<double[]> work(new double[words]);  // every word is written before it is read
    kit::NewArray<double> out = kit::new_array<double>(epoch.cols, epoch.cols);
    cov::estimate(view, e, std::span<double>(work.get(), words), out.data);
    return out;
}

// The trailing 1 says that only epoch is required; estimator may be left out and then reaches
// covariance() as an empty optional.
constexpr kit::Params<2> kCovariance{"covariance()", {"epoch", "estimator"}, 1};

// Needs static storage: a CPython function object keeps a pointer to its PyMethodDef rather than a
// copy, so the definition must outlive the function.
PyMethodDef kCovarianceDef = kit::fastcall_def(
    "covariance", kit::function<kCovariance, covariance>,
    "covariance(epoch, estimator=\"scm\")\n--\n\n"
    "Covariance matrix of one epoch, plain or shrunk towards a scaled identity.\n\n"
    "The conventions are pyriemann's covariances(epoch.T[None], estimator=...)[0]\n"
    "(scikit-learn's for the shrunk ones): each channel is centred on its epoch\n"
    "mean and S = Xc.T @ Xc / n is normalised by the number of samples n, not\n"
    "n - 1. The shrunk estimates are (1 - s) * S + s * mu * I, mu = trace(S) / p\n"
    "for p channels, the shrinkage s in [0, 1] chosen from the data:\n\n"
    "- 'scm': S itself (s = 0).\n"
    "- 'lwf': Ledoit-Wolf, s = min(b, d) / d with ``b = (sum over samples of\n"
    "  (sum over channels of xc**2)**2 / n - |S|**2) / (p * n)`` and\n"
    "  ``d = (|S|**2 - 2 * mu * trace(S) + p * mu**2) / p``, ``|S|`` the Frobenius\n"
    "  norm (s = 0 when min(b, d) is 0).\n"
    "- 'oas': oracle approximating shrinkage, ``a = |S|**2 / p**2``,\n"
    "  ``s = min((a + mu**2) / ((n + 1) * (a - mu**2 / p)), 1)`` (1 when the\n"
    "  denominator is 0).\n\n"
    "Each element of Xc.T @ Xc is summed in sample order, so the result does not\n"
    "depend on the CPU.\n\n"
    "Args:\n"
    "    epoch: 2-D float64 array of shape (samples, channels), any memory layout;\n"
    "        2 to 256 channels, at least 2 samples.\n"
    "    estimator: 'scm' (the sample covariance), 'lwf' (Ledoit-Wolf) or 'oas'.\n\n"
    "Returns:\n"
    "    New float64 array of shape (channels, channels).\n\n"
    "Raises:\n"
    "    ValueError: If the estimator is unknown, the channels are fewer than 2 or\n"
    "        more than 256, or there are fewer than 2 samples.\n"
    "    TypeError: If epoch is not a 2-D float64 array.\n\n"
    "Example:\n"
    "    >>> epoch = np.random.default_rng(0).standard_normal((750, 16))\n"
    "    >>> c = vorla.covariance(epoch, \"lwf\")\n"
    "    >>> c.shape\n"
    "    (16, 16)\n");

}  // namespace

PyObject* create_covariance(PyObject* module) { return kit::make_function(module, &kCovarianceDef); }

}  // namespace vorla
