// Array-likes read the way numpy.asarray(obj, dtype=...) reads them: nested lists and
// tuples, scalars, objects with __array__, arrays of any element type (cast as NumPy
// casts them, with its warnings). NumPy's own errors come through: its TypeErrors are
// wrapped with the parameter's name like any conversion error, the rest (a ragged
// list's ValueError) pass unchanged. The shape is not checked here: each class says
// which shapes it takes, in its own words.
#pragma once

#include <cstddef>
#include <string>

#include "kit/convert.hpp"

namespace vorla::kit {

// Any number of dimensions, C-contiguous, aligned, native byte order: a view of the
// caller's array when it already is one of T, else NumPy's converted copy.
template <class T>
struct Coerced {
    const T* data;          // size() values, row-major
    int ndim;               // number of dimensions, 0 for a scalar
    const npy_intp* dims;   // ndim sizes, owned by the held array
    Object hold;            // the array `data` points into

    std::size_t dim(int i) const { return static_cast<std::size_t>(dims[i]); }
    std::size_t size() const {
        std::size_t n = 1;
        for (int i = 0; i < ndim; ++i) n *= dim(i);
        return n;
    }
};

// numpy.asarray(obj, dtype=<type_num>) as a C-contiguous, aligned array (new reference).
Object coerce_array(PyObject* obj, int type_num);

// The shape as Python writes the tuple: "(2, 5)", "(6,)", "()".
std::string shape_text(int ndim, const npy_intp* dims);

template <class T>
struct Converter<Coerced<T>> {
    static Coerced<T> convert(PyObject* o) {
        Object a = coerce_array(o, npy_type<T>());
        auto* arr = reinterpret_cast<PyArrayObject*>(a.get());
        return {static_cast<const T*>(PyArray_DATA(arr)), PyArray_NDIM(arr), PyArray_DIMS(arr), std::move(a)};
    }
};

}  // namespace vorla::kit
