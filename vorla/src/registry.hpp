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
PyObject* create_online_stats(PyObject* module);         // stats.cpp
PyObject* create_online_cov(PyObject* module);           // stats.cpp
PyObject* create_threshold_detector(PyObject* module);   // detection.cpp
PyObject* create_zero_crossing_detector(PyObject* module);  // detection.cpp
PyObject* create_adaptive_csp(PyObject* module);         // csp.cpp
PyObject* create_tangent_space(PyObject* module);        // riemannian.cpp

}  // namespace vorla
