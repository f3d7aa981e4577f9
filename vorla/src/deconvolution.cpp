// OasisDeconvolution: online calcium deconvolution, one frame per call.
//
// The state of the 64-channel variant is about 200 KiB of pools; it is built in
// place in the Python object (the constructor body returns it as a prvalue) and
// never passes through the stack. Other counts keep their pools on the heap,
// allocated once at construction.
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
#include "tessaline/src/deconvolution.hpp"

namespace vorla {

namespace {

using tessaline::kDynamic;
using tessaline::kOasisChannels;
using tessaline::OasisError;

// Counts without a fixed instantiation: the pools and the per-channel fields live on
// the heap, allocated here once, and the kDynamic core views them.
struct GeneralOasis {
    using Core = tessaline::OasisDeconvolution<kDynamic>;

    // The three blocks must be declared before core, whose initialiser reads their pointers. They
    // are also destroyed after it, so the core's views do not outlive their memory.
    std::unique_ptr<tessaline::OasisRing[]> rings;  // one ring of pools per channel
    std::unique_ptr<std::uint32_t[]> words;         // Core::kWords per channel
    std::unique_ptr<float[]> floats;                // Core::kFloats per channel
    Core core;                                      // views the three

    // Each block grows linearly with the channel count: 3 channels take 3 rings, 3 * kWords words
    // and 3 * kFloats floats. The lengths are repeated in the spans and have to match the
    // allocations. std::make_unique value-initialises the elements, so the words and floats start
    // at zero.
    GeneralOasis(std::size_t channels, float gamma, float lambda)
        : rings(std::make_unique<tessaline::OasisRing[]>(channels)),
          words(std::make_unique<std::uint32_t[]>(Core::kWords * channels)),
          floats(std::make_unique<float[]>(Core::kFloats * channels)),
          core(std::span<tessaline::OasisRing>(rings.get(), channels),
               std::span<std::uint32_t>(words.get(), Core::kWords * channels),
               std::span<float>(floats.get(), Core::kFloats * channels), gamma, lambda) {}
};

using OasisVariant = kit::CountVariant<tessaline::OasisDeconvolution, kOasisChannels, GeneralOasis>;

// The state behind one Python object. The channel count is kept next to the variant so that input
// lengths can be checked without visiting it.
struct OasisState {
    OasisVariant oasis;
    std::size_t channels;  // as given to the constructor
};

// The comparison is negated so that NaN fails as well: NaN > 0 is false, whereas a test for lambda
// <= 0 would let it through. Only oasis_set_lambda uses this check; construction relies on
// tessaline::check_oasis.
void check_lambda(float lambda) {
    if (!(lambda > 0.0f)) kit::raise_value_error("lambda must be positive");
}

// Common path of the constructor and from_tau. The channel count is checked before gamma and
// lambda, so a zero count is reported first even when the others are bad too.
OasisState make_oasis(std::uint64_t channels, float gamma, float lambda) {
    kit::check_count(channels, "channels");
    // The raising cases need no break because kit::raise_value_error does not return, so Gamma
    // cannot fall through into Lambda.
    switch (tessaline::check_oasis(gamma, lambda)) {
        case OasisError::Gamma: kit::raise_value_error(kit::format("gamma must be in (0, 1), got {}", gamma));
        case OasisError::Lambda: kit::raise_value_error(kit::format("lambda must be positive, got {}", lambda));
        case OasisError::None: break;
    }
    // Counts in kOasisChannels get a fixed-size core and others get GeneralOasis. Building the
    // state in the return statement keeps the large pools off the stack.
    return OasisState{kit::make_counted<OasisVariant, kOasisChannels>(channels, gamma, lambda), channels};
}

// Does not test sample_rate or tau itself but leaves that to the gamma range check. At 30 Hz and
// tau 1, gamma is exp(-1/30), about 0.967. With tau -1 it is about 1.034, with an infinite tau 1
// and with a rate of 0 it is 0, and these three are rejected. The error message then speaks of
// gamma, not of the argument given.
OasisState make_from_tau(std::uint64_t channels, float sample_rate, float tau, float lambda) {
    return make_oasis(channels, tessaline::oasis_gamma_from_tau(sample_rate, tau), lambda);
}

// Writes both results straight into the arrays handed back.
kit::Object oasis_update(OasisState& s, const kit::Vector<float>& fluorescence, const kit::Vector<float>& baseline) {
    // The core receives bare pointers and no lengths, so this test is what keeps it from reading
    // beyond either input. Both lengths appear in the message, whichever one is wrong.
    if (fluorescence.size != s.channels || baseline.size != s.channels) {
        kit::raise_value_error(kit::format("Expected {} channels, got fluorescence={}, baseline={}", s.channels,
                                           fluorescence.size, baseline.size));
    }
    // The arrays and the tuple are allocated before the core runs. If one of these allocations
    // fails, the pools and the sample count are unchanged and the same frame can be given again.
    kit::NewArray<float> calcium = kit::new_array<float>(s.channels);
    kit::NewArray<float> spike = kit::new_array<float>(s.channels);
    kit::Object pair = kit::Object::steal(kit::check(PyTuple_New(2)));
    // Advances every channel by one frame, so frames must be given once each and in time order.
    std::visit([&](auto& o) { kit::core_of(o).update(fluorescence.data, baseline.data, calcium.data, spike.data); }, s.oasis);
    // PyTuple_SetItem takes the reference; on a new tuple of the right size it cannot fail.
    PyTuple_SetItem(pair.get(), 0, calcium.object.release());
    // release() gives up the array's reference as the tuple takes it over. Passing the pointer
    // without releasing it would drop the same reference twice.
    PyTuple_SetItem(pair.get(), 1, spike.object.release());
    return pair;
}

void oasis_set_lambda(OasisState& s, float lambda) {
    check_lambda(lambda);
    std::visit([&](auto& o) { kit::core_of(o).set_lambda(lambda); }, s.oasis);
}

// Starts a new recording with the same settings: a penalty set through oasis_set_lambda is kept
// and does not go back to the constructor's value.
void oasis_reset(OasisState& s) {
    std::visit([](auto& o) { kit::core_of(o).reset(); }, s.oasis);
}

// Returns the stored float32, so a gamma given as 0.95 reads back in Python as about 0.949999988.
float oasis_gamma(const OasisState& s) {
    return std::visit([](const auto& o) { return kit::core_of(o).gamma(); }, s.oasis);
}
// Read from the core and not from a copy in OasisState, because oasis_set_lambda changes the value
// there.
float oasis_lambda(const OasisState& s) {
    return std::visit([](const auto& o) { return kit::core_of(o).lambda(); }, s.oasis);
}
// Counts frames, not channel values: ten updates of a 64-channel object give 10.
std::uint64_t oasis_sample_count(const OasisState& s) {
    return std::visit([](const auto& o) { return kit::core_of(o).sample_count(); }, s.oasis);
}
std::uint64_t oasis_channels(const OasisState& s) { return s.channels; }

// Shows the penalty now in force, which may differ from the one given at construction.
std::string oasis_repr(const OasisState& s) {
    return kit::format("OasisDeconvolution(channels={}, gamma={}, lambda={})", s.channels, oasis_gamma(s),
                       oasis_lambda(s));
}

// The Python name is lambda_ because lambda is a reserved word there and could not be used as a
// keyword argument. No required count is given, so all three must be passed.
constexpr kit::Params<3> kOasisNew{"OasisDeconvolution.__new__()", {"channels", "gamma", "lambda_"}};
constexpr kit::Params<4> kFromTau{"OasisDeconvolution.from_tau()", {"channels", "sample_rate", "tau", "lambda_"}};
constexpr kit::Params<2> kOasisUpdate{"OasisDeconvolution.update()", {"fluorescence", "baseline"}};
constexpr kit::Params<1> kSetLambda{"OasisDeconvolution.set_lambda()", {"lambda_"}};

// from_tau is marked METH_STATIC and wrapped by kit::factory: it has no instance to work on and
// returns a new one, which is why its signature lacks $self. The null entry at the end stops
// CPython's scan of the table.
PyMethodDef kOasisMethods[] = {
    kit::fastcall_def("from_tau", kit::factory<kFromTau, make_from_tau>,
                      "from_tau(channels, sample_rate, tau, lambda_)\n--\n\n"
                      "Create a deconvolver from the calcium decay time constant.\n\n"
                      "gamma = exp(-1 / (sample_rate * tau)), computed in float32 as\n"
                      "exp((-1 / sample_rate) / tau).\n\n"
                      "Args:\n"
                      "    channels: Number of channels, at least 1.\n"
                      "    sample_rate: Frame rate in Hz.\n"
                      "    tau: Decay time constant in seconds.\n"
                      "    lambda_: Sparsity penalty, > 0.\n\n"
                      "Returns:\n"
                      "    OasisDeconvolution with that gamma.\n\n"
                      "Raises:\n"
                      "    ValueError: If channels is 0, the resulting gamma is not in\n"
                      "        (0, 1) (tau or sample_rate zero, negative or infinite), or ``lambda_``\n"
                      "        is not positive.\n\n"
                      "Example:\n"
                      "    >>> oasis = vorla.OasisDeconvolution.from_tau(64, 30.0, 1.0, 0.01)\n",
                      METH_STATIC),
    kit::fastcall_def("update", kit::method<kOasisUpdate, oasis_update>,
                      "update($self, fluorescence, baseline)\n--\n\n"
                      "Process one sample of fluorescence data.\n\n"
                      "Each channel's baseline-subtracted value y = fluorescence - baseline opens\n"
                      "a new pool of value y - (1 - gamma) * ``lambda_``; while the newest pool falls\n"
                      "faster than the decay allows, it is pooled with the one before it. A\n"
                      "non-finite y enters as 0.\n\n"
                      "Args:\n"
                      "    fluorescence: 1-D contiguous float32 array of shape (channels,).\n"
                      "    baseline: 1-D contiguous float32 array of shape (channels,).\n\n"
                      "Returns:\n"
                      "    Tuple (calcium, spike) of new float32 arrays of shape (channels,): the\n"
                      "    estimated calcium level now, and the non-negative spike amplitude\n"
                      "    max(calcium - gamma * previous calcium, 0).\n\n"
                      "Raises:\n"
                      "    ValueError: If either array does not have exactly `channels` elements.\n\n"
                      "Example:\n"
                      "    >>> oasis = vorla.OasisDeconvolution(64, 0.95, 0.01)\n"
                      "    >>> frame = np.random.default_rng(0).random(64, dtype=np.float32)\n"
                      "    >>> baseline = np.zeros(64, dtype=np.float32)\n"
                      "    >>> calcium, spike = oasis.update(frame, baseline)\n"),
    kit::fastcall_def("set_lambda", kit::method<kSetLambda, oasis_set_lambda>,
                      "set_lambda($self, lambda_)\n--\n\n"
                      "Replace the sparsity penalty; the pools are kept.\n\n"
                      "Args:\n"
                      "    lambda_: New penalty, > 0.\n\n"
                      "Returns:\n"
                      "    None.\n\n"
                      "Raises:\n"
                      "    ValueError: If ``lambda_`` is not positive (or NaN).\n\n"
                      "Example:\n"
                      "    >>> oasis = vorla.OasisDeconvolution(64, 0.95, 0.01)\n"
                      "    >>> oasis.set_lambda(0.05)\n"),
    kit::noargs_def("reset", kit::method_noargs<oasis_reset>,
                    "reset($self)\n--\n\n"
                    "Empty every channel's pools and zero the sample count; gamma, ``lambda_``\n"
                    "and channels stay.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// lambda_ has a getter only, so the penalty is changed through set_lambda(), where its range is
// checked.
PyGetSetDef kOasisProperties[] = {
    kit::property_def("gamma", kit::getter<oasis_gamma>, "Get the calcium decay factor per frame."),
    kit::property_def("lambda_", kit::getter<oasis_lambda>, "Get the sparsity penalty."),
    kit::property_def("sample_count", kit::getter<oasis_sample_count>,
                      "Get the number of frames processed since construction or reset."),
    kit::property_def("channels", kit::getter<oasis_channels>, "Get the number of channels."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kOasisDoc =
    "OasisDeconvolution(channels, gamma, lambda_)\n--\n\n"
    "Online OASIS deconvolution of calcium imaging fluorescence.\n\n"
    "Per channel and frame, estimates the calcium level and a non-negative spike\n"
    "amplitude under a first-order autoregressive decay c[t] = gamma * c[t-1] +\n"
    "s[t], with sparsity penalty ``lambda_``. Each channel keeps at most 256 pools\n"
    "(runs of frames sharing one decaying calcium trajectory); the two oldest are\n"
    "pooled when the list is full, so memory is fixed.\n\n"
    "Args:\n"
    "    channels: Number of channels, at least 1.\n"
    "    gamma: Decay factor per frame, 0 < gamma < 1, stored as float32.\n"
    "    lambda_: Sparsity penalty, > 0, stored as float32.\n\n"
    "Raises:\n"
    "    ValueError: If channels is 0 (checked first), gamma is not in\n"
    "        (0, 1), or ``lambda_`` is not positive.\n\n"
    "Example:\n"
    "    >>> oasis = vorla.OasisDeconvolution(64, 0.95, 0.01)\n"
    "    >>> frame = np.random.default_rng(0).random(64, dtype=np.float32)\n"
    "    >>> baseline = np.zeros(64, dtype=np.float32)\n"
    "    >>> calcium, spike = oasis.update(frame, baseline)  # (64,) float32 each\n";

}  // namespace

// The constructor and from_tau both end in make_oasis, so an object is validated the same way
// whichever is used. The method and property tables are passed by pointer and have static storage,
// as the type goes on using them.
PyObject* create_oasis_deconvolution(PyObject*) {
    return kit::make_class<OasisState>({.name = "builtins.OasisDeconvolution",
                                        .doc = kOasisDoc,
                                        .constructor = kit::constructor<kOasisNew, make_oasis>,
                                        .repr = kit::repr<oasis_repr>,
                                        .methods = kOasisMethods,
                                        .properties = kOasisProperties});
}

}  // namespace vorla
