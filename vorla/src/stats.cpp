// Placeholder until the classes land; replaced wholesale.
#include "registry.hpp"
namespace vorla {
PyObject* create_online_stats(PyObject*) { return Py_NewRef(Py_None); }
PyObject* create_online_cov(PyObject*) { return Py_NewRef(Py_None); }
}  // namespace vorla
