#include "registry.hpp"

#include <array>

#include "kit/object.hpp"

namespace vorla {

namespace {

constexpr const char* kVersion = "0.1.0";

// Registration order is the order of __all__. This table is the one list of exports: a
// new one goes after the last entry, and the tests then ask for it in the stub's __all__,
// the API summary page (docs/api.rst) and the fixed-input table of compare_builds.py.
constexpr std::array kExports{
    Export{"IirFilter", create_iir_filter},
    Export{"FirFilter", create_fir_filter},
    Export{"AcCoupler", create_ac_coupler},
    Export{"MedianFilter", create_median_filter},
    Export{"LmsFilter", create_lms_filter},
    Export{"NlmsFilter", create_nlms_filter},
    Export{"CAR", create_car},
    Export{"SurfaceLaplacian", create_surface_laplacian},
    Export{"ChannelRouter", create_channel_router},
    Export{"Pipeline", create_pipeline},
    Export{"OnlineStats", create_online_stats},
    Export{"ThresholdDetector", create_threshold_detector},
    Export{"AdaptiveThresholdDetector", create_adaptive_threshold_detector},
    Export{"ZeroCrossingDetector", create_zero_crossing_detector},
    Export{"Decimator", create_decimator},
    Export{"Interpolator", create_interpolator},
    Export{"Fft", create_fft},
    Export{"Stft", create_stft},
    Export{"MultiBandPower", create_multi_band_power},
    Export{"AdaptiveCsp", create_adaptive_csp},
    Export{"ArtifactDetector", create_artifact_detector},
    Export{"ZscoreArtifact", create_zscore_artifact},
    Export{"EnvelopeFollower", create_envelope_follower},
    Export{"WindowedRms", create_windowed_rms},
    Export{"HilbertTransform", create_hilbert_transform},
    Export{"Cwt", create_cwt},
    Export{"StreamingPercentile", create_streaming_percentile},
    Export{"OasisDeconvolution", create_oasis_deconvolution},
    Export{"TangentSpace", create_tangent_space},
    Export{"OnlineCov", create_online_cov},
    Export{"ClockOffset", create_clock_offset},
    Export{"SampleClock", create_sample_clock},
    Export{"LinearDrift", create_linear_drift},
    Export{"OffsetBuffer", create_offset_buffer},
    Export{"xcorr", create_xcorr},
    Export{"autocorr", create_autocorr},
    Export{"find_peak", create_find_peak},
    Export{"index_to_lag", create_index_to_lag},
    Export{"lag_to_index", create_lag_to_index},
    Export{"apply_window", create_apply_window},
    Export{"window_coefficient", create_window_coefficient},
    Export{"coherent_gain", create_coherent_gain},
    Export{"equivalent_noise_bandwidth", create_equivalent_noise_bandwidth},
    // Module functions follow the classes, registered the same way. Classes added
    // since come after them, so the names above keep their places.
    Export{"SosFilter", create_sos_filter},
    Export{"covariance", create_covariance},
};

// Appends `name` to __all__ (creating it on first use), then sets the attribute.
int add_export(PyObject* module, const char* name, PyObject* value) {
    kit::Object all = kit::Object::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = kit::Object::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    kit::Object text = kit::Object::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

}  // namespace

int register_exports(PyObject* module) {
    for (const Export& e : kExports) {
        kit::Object value = kit::Object::steal(e.create(module));
        if (!value || add_export(module, e.name, value.get()) < 0) return -1;
    }
    kit::Object version = kit::Object::steal(PyUnicode_FromString(kVersion));
    if (!version) return -1;
    return add_export(module, "__version__", version.get());
}

}  // namespace vorla
