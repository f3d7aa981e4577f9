// What the module exports, in order. Each theme source contributes creators; the
// table in registry.cpp fixes the order of registration and so of __all__.
#pragma once

#include "kit/python.hpp"

namespace vorla {

// Creates one exported object (a class or a module function) for `module`.
// Returns a new reference, or null with an exception set.
using Creator = PyObject* (*)(PyObject* module);

struct Export {
    const char* name;  // attribute name, also the entry in __all__
    Creator create;
};

// Registers every export in order, then __version__. Returns -1 on failure.
int register_exports(PyObject* module);

// ---- creators, by theme ----
PyObject* create_iir_filter(PyObject* module);           // lib.cpp
PyObject* create_fir_filter(PyObject* module);           // filters.cpp
PyObject* create_ac_coupler(PyObject* module);           // filters.cpp
PyObject* create_median_filter(PyObject* module);        // filters.cpp
PyObject* create_lms_filter(PyObject* module);           // filters.cpp
PyObject* create_nlms_filter(PyObject* module);          // filters.cpp
PyObject* create_car(PyObject* module);                  // spatial.cpp
PyObject* create_surface_laplacian(PyObject* module);    // spatial.cpp
PyObject* create_channel_router(PyObject* module);       // spatial.cpp
PyObject* create_online_stats(PyObject* module);         // stats.cpp
PyObject* create_online_cov(PyObject* module);           // stats.cpp
PyObject* create_threshold_detector(PyObject* module);   // detection.cpp
PyObject* create_adaptive_threshold_detector(PyObject* module);  // detection.cpp
PyObject* create_zero_crossing_detector(PyObject* module);  // detection.cpp
PyObject* create_pipeline(PyObject* module);             // pipeline.cpp
PyObject* create_decimator(PyObject* module);            // resampling.cpp
PyObject* create_interpolator(PyObject* module);         // resampling.cpp
PyObject* create_fft(PyObject* module);                  // spectral.cpp
PyObject* create_stft(PyObject* module);                 // spectral.cpp
PyObject* create_multi_band_power(PyObject* module);     // spectral.cpp
PyObject* create_adaptive_csp(PyObject* module);         // csp.cpp
PyObject* create_artifact_detector(PyObject* module);    // artifact.cpp
PyObject* create_zscore_artifact(PyObject* module);      // artifact.cpp
PyObject* create_envelope_follower(PyObject* module);    // analysis.cpp
PyObject* create_windowed_rms(PyObject* module);         // analysis.cpp
PyObject* create_hilbert_transform(PyObject* module);    // spectral.cpp
PyObject* create_cwt(PyObject* module);                  // wavelet.cpp
PyObject* create_streaming_percentile(PyObject* module);  // percentile.cpp
PyObject* create_oasis_deconvolution(PyObject* module);  // deconvolution.cpp
PyObject* create_tangent_space(PyObject* module);        // riemannian.cpp
PyObject* create_clock_offset(PyObject* module);         // sync.cpp
PyObject* create_sample_clock(PyObject* module);         // sync.cpp
PyObject* create_linear_drift(PyObject* module);         // sync.cpp
PyObject* create_offset_buffer(PyObject* module);        // sync.cpp
PyObject* create_xcorr(PyObject* module);                // xcorr.cpp (module functions)
PyObject* create_autocorr(PyObject* module);             // xcorr.cpp
PyObject* create_find_peak(PyObject* module);            // xcorr.cpp
PyObject* create_index_to_lag(PyObject* module);         // xcorr.cpp
PyObject* create_lag_to_index(PyObject* module);         // xcorr.cpp
PyObject* create_apply_window(PyObject* module);         // window.cpp
PyObject* create_window_coefficient(PyObject* module);   // window.cpp
PyObject* create_coherent_gain(PyObject* module);        // window.cpp
PyObject* create_equivalent_noise_bandwidth(PyObject* module);  // window.cpp
PyObject* create_sos_filter(PyObject* module);           // sos.cpp
PyObject* create_covariance(PyObject* module);           // covariance.cpp (module function)

}  // namespace vorla
