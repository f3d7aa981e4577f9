/*
 * Turns Python objects into C++ numbers, strings, sequences of reals and checked arrays, throwing
 * PythonError with the Python exception set when one does not fit. The scalar functions use
 * Python's own number protocol, so a caller's __float__ or __index__ can run inside them. The
 * sequence readers settle the length first and then pass items one by one through to_double. The
 * array functions convert no elements: exact_array accepts or refuses, and hold_aligned copies
 * only for alignment.
 */
#include "kit/convert.hpp"

#include "kit/limits.hpp"

namespace vorla::kit {

double to_double(PyObject* obj) {
    const double d = PyFloat_AsDouble(obj);
    // -1.0 is also a valid result, so only the error indicator tells a failure from a real -1.0.
    if (d == -1.0 && PyErr_Occurred()) throw PythonError{};
    return d;
}

float narrow(double d) {
    // Halfway between FLT_MAX and 2^128: from here on, round-to-nearest gives infinity.
    // Done by hand because a float cast of an out-of-range double is undefined in C++.
    if (std::fabs(d) >= 0x1.ffffffp+127) {
        return std::signbit(d) ? -std::numeric_limits<float>::infinity()
                               : std::numeric_limits<float>::infinity();
    }
    // NaN fails the comparison above and is cast here, staying NaN.
    return static_cast<float>(d);
}

float to_float(PyObject* obj) { return narrow(to_double(obj)); }

unsigned long long to_unsigned(PyObject* obj, unsigned long long max) {
    // An int (or bool) is read directly: a per-call count or index should cost no
    // more than the call itself. Anything else goes through __index__.
    Object index = PyLong_Check(obj) ? Object::borrow(obj) : Object::steal(check(PyNumber_Index(obj)));
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
    // Applies the limit of a narrower type: with max 255, 256 reads without error above and is
    // refused here. Negative values have already failed in the read.
    if (v > max) raise_overflow_error("out of range integral type conversion attempted");
    return v;
}

long long to_signed(PyObject* obj, long long min, long long max) {
    Object index = Object::steal(check(PyNumber_Index(obj)));
    const long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw PythonError{};
    if (v < min || v > max) raise_overflow_error("out of range integral type conversion attempted");
    return v;
}

[[noreturn, gnu::cold]] void cannot_convert(PyObject* obj, std::string_view expected) {
    raise_type_error(format("'{}' object cannot be converted to '{}'", type_name(obj), expected));
}

std::string to_string(PyObject* obj) {
    if (!PyUnicode_Check(obj)) cannot_convert(obj, "str");
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) throw PythonError{};
    // Copied by size, so embedded null characters survive and the result does not depend on obj
    // staying alive.
    return std::string(text, static_cast<std::size_t>(size));
}

std::size_t sequence_size(PyObject* obj) {
    // Tested first because a str passes PySequence_Check and would be read character by character.
    if (PyUnicode_Check(obj)) raise_type_error("a 'str' cannot be taken as a sequence of values");
    if (!PySequence_Check(obj)) cannot_convert(obj, "Sequence");
    const Py_ssize_t n = PySequence_Size(obj);
    if (n < 0) throw PythonError{};
    return static_cast<std::size_t>(n);
}

std::size_t sequence_length(PyObject* obj, const char* name) {
    const std::size_t n = sequence_size(obj);
    if (n > kMaxSize) raise_value_error(format("{} must have at most {} elements", name, kMaxSize));
    return n;
}

std::vector<double> to_real_sequence(PyObject* obj, const char* name) {
    const Py_ssize_t n = static_cast<Py_ssize_t>(sequence_length(obj, name));
    std::vector<double> values;
    values.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // The item is held by its own reference while to_double runs, since a __float__ may change
        // the sequence. If that shortens a list, the next fetch fails with IndexError and does not
        // read past the end.
        Object item = Object::steal(check(PySequence_GetItem(obj, i)));
        values.push_back(to_double(item.get()));
    }
    return values;
}

void to_reals(PyObject* obj, const char* name, double* out, std::size_t n) {
    const std::size_t length = sequence_length(obj, name);
    if (length != n) raise_value_error(format("{} must have exactly {} elements, got {}", name, n, length));
    for (std::size_t i = 0; i < n; ++i) {
        Object item = Object::steal(check(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i))));
        // Items are written as they convert, so a failure at item i leaves the first i values in
        // out.
        out[i] = to_double(item.get());
    }
}

PyArrayObject* exact_array(PyObject* obj, int ndim, int type_num, const char* expected) {
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        // The type number is the same for both byte orders, so swapped arrays need their own test.
        if (PyArray_NDIM(a) == ndim && PyArray_TYPE(a) == type_num && PyArray_ISNOTSWAPPED(a)) return a;
    }
    cannot_convert(obj, expected);
}

HeldArray hold_aligned(PyArrayObject* a) {
    auto* obj = reinterpret_cast<PyObject*>(a);
    if (PyArray_ISALIGNED(a)) return {a, Object::borrow(obj)};
    Object copy = Object::steal(check(PyArray_NewCopy(a, NPY_KEEPORDER)));
    // Braced initialisers are evaluated left to right, so the pointer is read before copy is moved
    // from.
    return {reinterpret_cast<PyArrayObject*>(copy.get()), std::move(copy)};
}

void not_contiguous() { raise_type_error("The given array is not contiguous"); }

}  // namespace vorla::kit
