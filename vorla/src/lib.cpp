// Module entry point and IirFilter, the single-channel Butterworth biquad cascade.
#include <string>

#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/type.hpp"
#include "registry.hpp"
#include "tessaline/src/filter/iir.hpp"

namespace vorla {

namespace {

// Built only by the three factories below, after their design has passed its error checks. The
// cascade carries both the coefficients and the running delay lines, so one object serves one
// signal: feeding two channels through it in turn would mix their histories.
struct IirFilter {
    tessaline::IirCascade<2> cascade;  // two sections, 4th order
    float sample_rate;                 // Hz, as given to the factory
};

// The lowpass and highpass designs share one pair of refusals.
IirFilter cutoff_design(tessaline::IirDesign design, float sample_rate, float cutoff) {
    // Tested before the general check below, which would also catch this value and wrongly tell
    // the caller that the cutoff is out of range. Here the cutoff may lie inside the range and
    // still fail, so the message names both the cutoff and the rate.
    if (design.error == tessaline::IirDesignError::Unrealisable) {
        kit::raise_value_error(kit::format(
            "Cutoff frequency {} Hz cannot be realised in single precision at sample rate {} Hz", cutoff,
            sample_rate));
    }
    // Every error other than Unrealisable ends here, including any enumerator added later, and is
    // reported as a range error. For a rate of 1000 Hz and a cutoff of 600 Hz the message gives
    // the limit as 500 Hz.
    if (design.error != tessaline::IirDesignError::None) {
        kit::raise_value_error(kit::format("Cutoff frequency must be between 0 and {} Hz (Nyquist)",
                                           tessaline::nyquist(sample_rate)));
    }
    // Reached only with error None, because raise_value_error does not come back; design.sections
    // is not used for a refused design.
    return IirFilter{tessaline::IirCascade<2>(design.sections), sample_rate};
}

// The design is computed first and judged afterwards by cutoff_design. The cutoff is passed on a
// second time only for the error text, while sample_rate also ends up in the filter.
IirFilter butterworth_lowpass(float sample_rate, float cutoff) {
    return cutoff_design(tessaline::butterworth_lowpass(sample_rate, cutoff), sample_rate, cutoff);
}

// Differs from the lowpass only in the design function called, so a change to the checks or
// messages in cutoff_design reaches both.
IirFilter butterworth_highpass(float sample_rate, float cutoff) {
    return cutoff_design(tessaline::butterworth_highpass(sample_rate, cutoff), sample_rate, cutoff);
}

// Does its own checks instead of calling cutoff_design, since its messages must name two band
// edges. The order is the same: the unrealisable case first, then everything else.
IirFilter butterworth_bandpass(float sample_rate, float low_cutoff, float high_cutoff) {
    const tessaline::IirDesign d = tessaline::butterworth_bandpass(sample_rate, low_cutoff, high_cutoff);
    if (d.error == tessaline::IirDesignError::Unrealisable) {
        kit::raise_value_error(kit::format(
            "Band {} to {} Hz cannot be realised in single precision at sample rate {} Hz", low_cutoff,
            high_cutoff, sample_rate));
    }
    // One message covers all the ordering mistakes, so swapped edges such as 12 and 8 Hz, a zero
    // lower edge and an upper edge at Nyquist or above read alike.
    if (d.error != tessaline::IirDesignError::None) {
        kit::raise_value_error(kit::format(
            "Cutoff frequencies must satisfy: 0 < low_cutoff < high_cutoff < {} Hz (Nyquist)",
            tessaline::nyquist(sample_rate)));
    }
    return IirFilter{tessaline::IirCascade<2>(d.sections), sample_rate};
}

// Writes one output sample per input sample into a newly allocated array, leaving the input as it
// was. The call advances the delay lines in f, so blocks must arrive in time order: two calls with
// 32 samples each continue one another and match a single call with 64.
kit::NewArray<float> process(IirFilter& f, const kit::Vector<float>& input) {
    kit::NewArray<float> out = kit::new_array<float>(input.size);
    f.cascade.process(input.data, out.data, input.size);
    return out;
}

// sample_rate lies outside the cascade and so survives; the filter can be used again at once
// without a new design.
void reset(IirFilter& f) { f.cascade.reset(); }

// Returns the stored float, so a rate with more digits than single precision holds reads back
// rounded.
float sample_rate(const IirFilter& f) { return f.sample_rate; }

std::string repr(const IirFilter& f) { return kit::format("IirFilter(sample_rate={} Hz)", f.sample_rate); }

// The parameter names stand in the same order as the parameters of the C++ function each list is
// paired with in kMethods. Changing one side means changing the other, along with the signature
// line in the docstring.
constexpr kit::Params<2> kLowpass{"IirFilter.butterworth_lowpass()", {"sample_rate", "cutoff"}};
constexpr kit::Params<2> kHighpass{"IirFilter.butterworth_highpass()", {"sample_rate", "cutoff"}};
constexpr kit::Params<3> kBandpass{"IirFilter.butterworth_bandpass()",
                                   {"sample_rate", "low_cutoff", "high_cutoff"}};
constexpr kit::Params<1> kProcess{"IirFilter.process()", {"input"}};

// The table must live as long as the class, because CPython's method objects point at these
// entries instead of copying them. The three factories carry METH_STATIC, so they are called
// without an instance or the class; process and reset lack it and receive the filter. The all-null
// entry stops CPython's walk and has to stay last.
PyMethodDef kMethods[] = {
    kit::fastcall_def("butterworth_lowpass", kit::factory<kLowpass, butterworth_lowpass>,
                      "butterworth_lowpass(sample_rate, cutoff)\n--\n\n"
                      "Design a 4th-order Butterworth lowpass filter.\n\n"
                      "Args:\n"
                      "    sample_rate: Sampling rate in Hz.\n"
                      "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and Nyquist.\n\n"
                      "Returns:\n"
                      "    A new 4th-order IirFilter with cleared delay lines.\n\n"
                      "Raises:\n"
                      "    ValueError: If cutoff is not between 0 and sample_rate / 2, or if the\n"
                      "        design cannot be realised with single-precision coefficients: a\n"
                      "        cutoff tiny (or huge) against the sample rate rounds the poles onto\n"
                      "        or outside the unit circle, or moves the gain more than 1 % from\n"
                      "        its design value (at DC for lowpass, Nyquist for highpass). For\n"
                      "        very low cutoffs, decimate first.\n\n"
                      "Example:\n"
                      "    >>> lp = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)\n",
                      METH_STATIC),
    kit::fastcall_def("butterworth_highpass", kit::factory<kHighpass, butterworth_highpass>,
                      "butterworth_highpass(sample_rate, cutoff)\n--\n\n"
                      "Design a 4th-order Butterworth highpass filter.\n\n"
                      "Args:\n"
                      "    sample_rate: Sampling rate in Hz.\n"
                      "    cutoff: Cutoff frequency in Hz (-3 dB point), between 0 and Nyquist.\n\n"
                      "Returns:\n"
                      "    A new 4th-order IirFilter with cleared delay lines.\n\n"
                      "Raises:\n"
                      "    ValueError: If cutoff is not between 0 and sample_rate / 2, or if the\n"
                      "        design cannot be realised with single-precision coefficients: a\n"
                      "        cutoff tiny (or huge) against the sample rate rounds the poles onto\n"
                      "        or outside the unit circle, or moves the gain more than 1 % from\n"
                      "        its design value (at DC for lowpass, Nyquist for highpass). For\n"
                      "        very low cutoffs, decimate first.\n\n"
                      "Example:\n"
                      "    >>> hp = vorla.IirFilter.butterworth_highpass(1000.0, 1.0)\n",
                      METH_STATIC),
    kit::fastcall_def("butterworth_bandpass", kit::factory<kBandpass, butterworth_bandpass>,
                      "butterworth_bandpass(sample_rate, low_cutoff, high_cutoff)\n--\n\n"
                      "Design a 4th-order Butterworth bandpass filter.\n\n"
                      "Args:\n"
                      "    sample_rate: Sampling rate in Hz.\n"
                      "    low_cutoff: Lower band edge in Hz (-3 dB point).\n"
                      "    high_cutoff: Upper band edge in Hz (-3 dB point), below Nyquist.\n\n"
                      "Returns:\n"
                      "    A new 4th-order IirFilter with unit gain at the band centre.\n\n"
                      "Raises:\n"
                      "    ValueError: Unless 0 < low_cutoff < high_cutoff < sample_rate / 2, or if\n"
                      "        the band cannot be realised with single-precision coefficients (its\n"
                      "        poles would reach the unit circle or its centre gain drift more than\n"
                      "        1 %): for a band far below the sample rate, decimate first.\n\n"
                      "Example:\n"
                      "    >>> alpha = vorla.IirFilter.butterworth_bandpass(250.0, 8.0, 12.0)\n",
                      METH_STATIC),
    kit::fastcall_def("process", kit::method<kProcess, process>,
                      "process($self, input)\n--\n\n"
                      "Filter a block of samples, continuing from the previous block.\n\n"
                      "Args:\n"
                      "    input: 1-D contiguous float32 array.\n\n"
                      "Returns:\n"
                      "    New 1-D float32 array of the same length.\n\n"
                      "Example:\n"
                      "    >>> lp = vorla.IirFilter.butterworth_lowpass(1000.0, 40.0)\n"
                      "    >>> y = lp.process(np.zeros(32, dtype=np.float32))\n"),
    kit::noargs_def("reset", kit::method_noargs<reset>,
                    "reset($self)\n--\n\n"
                    "Clear the delay lines, e.g. before a discontinuous segment.\n"),
    {nullptr, nullptr, 0, nullptr},
};

// The setter is null in property_def, so assigning to sample_rate from Python raises
// AttributeError. The rate could not change anyway without a new design.
PyGetSetDef kProperties[] = {
    kit::property_def("sample_rate", kit::getter<sample_rate>, "Get the sample rate of the filter."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Unlike the docstrings in kMethods this one opens without a signature line, since the class
// cannot be called to make an instance.
constexpr const char* kDoc =
    "4th-order Butterworth IIR filter: two cascaded second-order sections.\n\n"
    "Lowpass, highpass and bandpass designs come from the static factories\n"
    "butterworth_lowpass, butterworth_highpass and butterworth_bandpass. The filter\n"
    "keeps its delay lines between calls to process, so a signal fed in blocks gives\n"
    "the same output as the whole signal fed at once.\n\n"
    "Example:\n"
    "    >>> f = vorla.IirFilter.butterworth_bandpass(250.0, 8.0, 12.0)\n"
    "    >>> x = np.random.default_rng(0).standard_normal(1000, dtype=np.float32)\n"
    "    >>> y = f.process(x)\n";

}  // namespace

// No .constructor is given, so create_type installs no_constructor and IirFilter() raises
// TypeError. The state has no traverse or clear, which keeps the class out of cyclic garbage
// collection. The designated initialisers must follow the field order of ClassSpec.
PyObject* create_iir_filter(PyObject*) {
    return kit::make_class<IirFilter>({.name = "builtins.IirFilter",
                                       .doc = kDoc,
                                       .repr = kit::repr<repr>,
                                       .methods = kMethods,
                                       .properties = kProperties});
}

}  // namespace vorla

namespace {

// The method table is null because register_exports adds the module's contents after creation. The
// slots field must stay null too: PyModule_Create refuses a definition that has slots.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "vorla",
    "vorla: High-performance signal processing for BCI research.\n\n"
    "This module provides zero-allocation, real-time signal processing primitives\n"
    "built for speed: filters, spectral analysis, detectors, streaming statistics,\n"
    "spatial filters and clock synchronisation for streamed multichannel recordings.",
    0,  // no per-module state; 0 rather than -1 so a re-import runs init again
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Single-phase initialisation: the function returns a finished module, or nullptr with an
// exception set. Its name must be PyInit_ followed by the module name, or the import system will
// not find it.
PyMODINIT_FUNC PyInit_vorla(void) {
    // Static, so the flag is shared by all interpreters of the process, as are the class objects
    // that make_class keeps in ClassOf.
    static bool initialised = false;  // the module is built at most once per process
    if (initialised) {
        PyErr_SetString(PyExc_ImportError, "vorla cannot be initialised twice in one process");
        return nullptr;
    }
    // Set before the steps that can fail, so an attempt that stops at one of them counts as well,
    // and the next one gets the ImportError above.
    initialised = true;
    // NumPy's C function table has to be loaded before any array call is made, so this precedes
    // the registration of everything that creates arrays.
    if (vorla::kit::import_numpy() < 0) return nullptr;
    vorla::kit::Object module = vorla::kit::Object::steal(PyModule_Create(&module_def));
    // The null test comes first and short-circuits, so register_exports runs only with a real
    // module. On success release() passes the owned reference to the importer.
    if (!module || vorla::register_exports(module.get()) < 0) return nullptr;
    return module.release();
}
