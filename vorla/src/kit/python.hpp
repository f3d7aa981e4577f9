// The one place that includes Python and NumPy. Every binding source includes this
// header instead, so the limited-API level and NumPy's import-table macros are the
// same in every object file.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL VORLA_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef VORLA_DEFINE_ARRAY_API  // only numpy_import.cpp owns the table
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace vorla::kit {

// Loads NumPy's C API table. Returns -1 with an exception set on failure.
int import_numpy();

}  // namespace vorla::kit
