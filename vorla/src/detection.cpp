// Placeholder until the classes land; replaced wholesale.
#include "registry.hpp"
namespace vorla {
PyObject* create_threshold_detector(PyObject*) { return Py_NewRef(Py_None); }
PyObject* create_zero_crossing_detector(PyObject*) { return Py_NewRef(Py_None); }
}  // namespace vorla
