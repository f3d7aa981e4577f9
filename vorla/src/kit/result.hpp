// Turning C++ results into new Python objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "kit/errors.hpp"
#include "kit/object.hpp"
#include "kit/python.hpp"

namespace vorla::kit {

// A new, C-contiguous, writeable array that owns its buffer, and a pointer to fill it.
template <class T>
struct NewArray {
    Object object;  // the array, handed to the caller
    // Points into the array's buffer, so it is valid only while a reference to the array is held;
    // moving object leaves it valid.
    T* data;        // its first element
};

// Maps an element type to its NumPy type number at compile time. The assertion depends on T, so it
// fires only when an unsupported type is actually used.
template <class T>
constexpr int result_type() {
    if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else if constexpr (std::is_same_v<T, bool>) return NPY_BOOL;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element");
}

// PyArray_SimpleNew does not clear the buffer, so the caller must write all n elements before the
// array reaches Python.
template <class T>
NewArray<T> new_array(std::size_t n) {
    npy_intp dims[1] = {static_cast<npy_intp>(n)};
    Object a = Object::steal(check(PyArray_SimpleNew(1, dims, result_type<T>())));
    T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    return {std::move(a), data};
}

// Element (r, c) is at data[r * cols + c].
template <class T>
NewArray<T> new_array(std::size_t rows, std::size_t cols) {
    npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    Object a = Object::steal(check(PyArray_SimpleNew(2, dims, result_type<T>())));
    T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    return {std::move(a), data};
}

// Element (k, r, c) is at data[(k * rows + r) * cols + c]: for shape (2, 3, 4), element (1, 2, 3)
// is at 23, the last of 24.
template <class T>
NewArray<T> new_array(std::size_t count, std::size_t rows, std::size_t cols) {
    npy_intp dims[3] = {static_cast<npy_intp>(count), static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
    Object a = Object::steal(check(PyArray_SimpleNew(3, dims, result_type<T>())));
    T* data = static_cast<T*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(a.get())));
    return {std::move(a), data};
}

// ---- scalars and aggregates ----

inline PyObject* to_python(Object o) { return o.release(); }
// Gives the array's one reference to the caller; the data pointer is simply dropped.
inline PyObject* to_python(NewArray<float> a) { return a.object.release(); }
inline PyObject* to_python(NewArray<double> a) { return a.object.release(); }
inline PyObject* to_python(NewArray<bool> a) { return a.object.release(); }

template <class T>
PyObject* to_python(const T& v) {
    // Must come before the unsigned branch: std::is_unsigned_v<bool> is true, so a bool would
    // otherwise become the integer 0 or 1.
    if constexpr (std::is_same_v<T, bool>) {
        return Py_NewRef(v ? Py_True : Py_False);
    } else if constexpr (std::is_floating_point_v<T>) {
        return check(PyFloat_FromDouble(static_cast<double>(v)));
    } else if constexpr (std::is_unsigned_v<T>) {
        return check(PyLong_FromUnsignedLongLong(v));
    } else if constexpr (std::is_integral_v<T>) {
        return check(PyLong_FromLongLong(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
        // The explicit length keeps embedded NUL bytes. The bytes must be valid UTF-8, or the call
        // fails and check throws.
        return check(PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size())));
    } else {
        static_assert(sizeof(T) == 0, "no Python form for this result");
    }
}

// An empty optional becomes None; a value is converted by the overload for its own type.
template <class T>
PyObject* to_python(const std::optional<T>& v) {
    if (!v) return Py_NewRef(Py_None);
    return to_python(*v);
}

template <class... T>
PyObject* to_python(const std::tuple<T...>& v) {
    // Held by an Object while it is filled, so if converting an item throws, the tuple and the
    // items already placed are released.
    Object t = Object::steal(check(PyTuple_New(sizeof...(T))));
    std::apply(
        [&](const auto&... item) {
            // The comma fold runs left to right, so i follows the order of the items.
            // PyTuple_SetItem takes over each new reference, so nothing is released here.
            Py_ssize_t i = 0;
            ((PyTuple_SetItem(t.get(), i++, to_python(item))), ...);
        },
        v);
    return t.release();
}

}  // namespace vorla::kit
