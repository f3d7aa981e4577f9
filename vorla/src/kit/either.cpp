/*
 * Tells collections from single values, testing arrays first because 0-d ones also pass
 * PySequence_Check.
 */
#include "kit/either.hpp"

namespace vorla::kit {

bool is_collection(PyObject* obj) {
    if (PyArray_Check(obj)) return PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj)) > 0;
    return !PyUnicode_Check(obj) && PySequence_Check(obj);
}

}  // namespace vorla::kit
