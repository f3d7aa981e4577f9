// Converting Python arguments to C++ values, chosen by the parameter's C++ type.
//
// Converter<T>::convert(obj) returns the value or throws PythonError with the Python
// exception set. The trampoline wraps TypeErrors with the parameter name, once.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kit/borrow.hpp"
#include "kit/errors.hpp"
#include "kit/format.hpp"
#include "kit/object.hpp"
#include "kit/python.hpp"

namespace vorla::kit {

// ---- array views (borrowed from the caller for the duration of one call) ----
//
// Each view holds a strong reference to its array for the whole call. Python code
// can run in the middle of a call (a garbage collection while results are built, a
// caller's __float__), and NumPy refuses to resize or free an array that someone else
// still references, so the memory a view points into stays valid until the call ends.

// A one-dimensional array read as one contiguous run.
template <class T>
struct Vector {
    const T* data;    // first element
    std::size_t size; // number of elements
    bool contiguous;  // checked after all arguments are converted
    Object hold;      // keeps the array alive and unresized for the call
    const T* begin() const { return data; }
    const T* end() const { return data + size; }
};

// A (samples, channels) array read through its strides: any memory layout.
template <class T>
struct Strided {
    const char* base;         // address of element [0, 0]
    std::size_t rows;         // samples
    std::size_t cols;         // channels
    std::ptrdiff_t row_step;  // bytes between samples
    std::ptrdiff_t col_step;  // bytes between channels
    Object hold;              // keeps the array alive and unresized for the call
    bool contiguous;          // the caller's array is C-contiguous (see kit/layout.hpp)
    // Address of element [r, 0].
    const char* row(std::size_t r) const { return base + static_cast<std::ptrdiff_t>(r) * row_step; }
    T operator()(std::size_t r, std::size_t c) const {
        T v;
        __builtin_memcpy(&v, row(r) + static_cast<std::ptrdiff_t>(c) * col_step, sizeof v);
        return v;
    }
};

// A (samples, channels) array read as one C-contiguous block.
template <class T>
struct Block {
    const T* data;     // rows * cols values, row-major
    std::size_t rows;  // samples
    std::size_t cols;  // channels
    bool contiguous;   // checked after all arguments are converted
    Object hold;       // keeps the array alive and unresized for the call
};

// A (count, rows, cols) stack of matrices read as one C-contiguous block.
template <class T>
struct Stack {
    const T* data;      // count * rows * cols values, row-major
    std::size_t count;  // matrices
    std::size_t rows;
    std::size_t cols;
    bool contiguous;    // checked after all arguments are converted
    Object hold;        // keeps the array alive and unresized for the call
    const T* matrix(std::size_t k) const { return data + k * rows * cols; }
};

// Another vorla object of exactly the class wrapping State, held shared for the call.
template <class State>
class Shared {
public:
    Shared(Instance<State>* obj) : obj_(obj), borrow_(obj->borrow) {}
    const State& operator*() const { return obj_->state; }
    const State* operator->() const { return &obj_->state; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(obj_); }

private:
    Instance<State>* obj_;
    SharedBorrow borrow_;
};

// ---- scalar conversion ----

double to_double(PyObject* obj);
// The nearest float; magnitudes beyond the float range become infinities.
float narrow(double d);
float to_float(PyObject* obj);
unsigned long long to_unsigned(PyObject* obj, unsigned long long max);
long long to_signed(PyObject* obj, long long min, long long max);
std::string to_string(PyObject* obj);
[[noreturn]] void cannot_convert(PyObject* obj, std::string_view expected);

template <class T>
struct Converter;

template <>
struct Converter<double> {
    static double convert(PyObject* o) { return to_double(o); }
};
template <>
struct Converter<float> {
    static float convert(PyObject* o) { return to_float(o); }
};
template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
struct Converter<T> {
    static T convert(PyObject* o) {
        return static_cast<T>(to_unsigned(o, std::numeric_limits<T>::max()));
    }
};
template <std::signed_integral T>
struct Converter<T> {
    static T convert(PyObject* o) {
        return static_cast<T>(to_signed(o, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    }
};
template <>
struct Converter<std::string> {
    static std::string convert(PyObject* o) { return to_string(o); }
};

template <class T>
struct Converter<std::optional<T>> {
    static std::optional<T> convert(PyObject* o) {
        if (o == nullptr) return std::nullopt;
        return Converter<T>::convert(o);
    }
};

// The length of `obj`, any sequence except str (TypeError otherwise), unbounded.
std::size_t sequence_size(PyObject* obj);

// The length of `obj`, any sequence except str. More than kMaxSize items is refused
// with ValueError "{name} must have at most 1048576 elements" before any item is read.
std::size_t sequence_length(PyObject* obj, const char* name);

// Sequence of reals: any sequence except str, each item converted as a real.
std::vector<double> to_real_sequence(PyObject* obj, const char* name);

template <class T>
    requires std::is_floating_point_v<T>
struct Converter<std::vector<T>> {
    static std::vector<T> convert(PyObject* o, const char* name) {
        std::vector<double> values = to_real_sequence(o, name);
        if constexpr (std::is_same_v<T, double>) {
            return values;
        } else {
            std::vector<float> out(values.size());
            for (std::size_t i = 0; i < values.size(); ++i) out[i] = narrow(values[i]);
            return out;
        }
    }
};

// Exactly N reals: any sequence except str with N items, each converted as a real.
// Another length is refused with ValueError "{name} must have exactly {N} elements,
// got {}" before any item is read.
void to_reals(PyObject* obj, const char* name, double* out, std::size_t n);

template <class T, std::size_t N>
    requires std::is_floating_point_v<T>
struct Converter<std::array<T, N>> {
    static std::array<T, N> convert(PyObject* o, const char* name) {
        std::array<double, N> values;
        to_reals(o, name, values.data(), N);
        if constexpr (std::is_same_v<T, double>) {
            return values;
        } else {
            std::array<T, N> out;
            for (std::size_t i = 0; i < N; ++i) out[i] = narrow(values[i]);
            return out;
        }
    }
};

// ---- arrays ----

template <class T>
constexpr int npy_type() {
    if constexpr (std::is_same_v<T, float>) return NPY_FLOAT32;
    else if constexpr (std::is_same_v<T, double>) return NPY_FLOAT64;
    else static_assert(sizeof(T) == 0, "no NumPy type for this element");
}

template <class T>
constexpr const char* array_name(int ndim) {
    if constexpr (std::is_same_v<T, float>) {
        return ndim == 1 ? "1-D float32 array" : ndim == 2 ? "2-D float32 array" : "3-D float32 array";
    } else {
        return ndim == 1 ? "1-D float64 array" : ndim == 2 ? "2-D float64 array" : "3-D float64 array";
    }
}

// The array if `obj` is an ndarray with `ndim` dimensions and exactly the element
// type `type_num` in native byte order; otherwise the cannot-be-converted TypeError.
PyArrayObject* exact_array(PyObject* obj, int ndim, int type_num, const char* expected);

// The array a view reads, held for the call. An array whose elements are not aligned
// to their type (a buffer viewed at an odd offset) is read from an aligned copy of the
// same values: the core may load elements as whole, vectorised words.
struct HeldArray {
    PyArrayObject* array;  // what the view reads
    Object hold;           // the caller's array, or the aligned copy
};
HeldArray hold_aligned(PyArrayObject* a);

template <class T>
struct Converter<Vector<T>> {
    static Vector<T> convert(PyObject* o) {
        PyArrayObject* given = exact_array(o, 1, npy_type<T>(), array_name<T>(1));
        HeldArray h = hold_aligned(given);
        PyArrayObject* a = h.array;
        return {static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                PyArray_IS_C_CONTIGUOUS(given) != 0, std::move(h.hold)};
    }
};

template <class T>
struct Converter<Strided<T>> {
    static Strided<T> convert(PyObject* o) {
        PyArrayObject* given = exact_array(o, 2, npy_type<T>(), array_name<T>(2));
        HeldArray h = hold_aligned(given);
        PyArrayObject* a = h.array;
        return {static_cast<const char*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_STRIDE(a, 0), PyArray_STRIDE(a, 1),
                std::move(h.hold), PyArray_IS_C_CONTIGUOUS(given) != 0};
    }
};

template <class T>
struct Converter<Block<T>> {
    static Block<T> convert(PyObject* o) {
        PyArrayObject* given = exact_array(o, 2, npy_type<T>(), array_name<T>(2));
        HeldArray h = hold_aligned(given);
        PyArrayObject* a = h.array;
        return {static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                static_cast<std::size_t>(PyArray_DIM(a, 1)), PyArray_IS_C_CONTIGUOUS(given) != 0,
                std::move(h.hold)};
    }
};

template <class T>
struct Converter<Stack<T>> {
    static Stack<T> convert(PyObject* o) {
        PyArrayObject* given = exact_array(o, 3, npy_type<T>(), array_name<T>(3));
        HeldArray h = hold_aligned(given);
        PyArrayObject* a = h.array;
        return {static_cast<const T*>(PyArray_DATA(a)), static_cast<std::size_t>(PyArray_DIM(a, 0)),
                static_cast<std::size_t>(PyArray_DIM(a, 1)), static_cast<std::size_t>(PyArray_DIM(a, 2)),
                PyArray_IS_C_CONTIGUOUS(given) != 0, std::move(h.hold)};
    }
};

template <class State>
struct Converter<Shared<State>> {
    static Shared<State> convert(PyObject* o) {
        PyTypeObject* type = ClassOf<State>::type;
        if (type == nullptr || !Py_IS_TYPE(o, type)) {
            Object name = Object::steal(type ? PyType_GetName(type) : nullptr);
            Py_ssize_t n = 0;
            const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &n) : nullptr;
            if (text == nullptr) throw PythonError{};
            cannot_convert(o, std::string_view(text, static_cast<std::size_t>(n)));
        }
        return Shared<State>(instance<State>(o));
    }
};

// ---- layout checks, run after every argument has converted ----

[[noreturn]] void not_contiguous();

template <class T>
void check_layout(const T&) {}
template <class T>
void check_layout(const Vector<T>& v) {
    if (!v.contiguous) not_contiguous();
}
template <class T>
void check_layout(const Block<T>& b) {
    if (!b.contiguous) not_contiguous();
}
template <class T>
void check_layout(const Stack<T>& s) {
    if (!s.contiguous) not_contiguous();
}

// Converts `obj` as a T. Converters whose messages name the parameter take it as a
// second argument.
template <class T>
T convert_value(PyObject* obj, const char* name) {
    if constexpr (requires { Converter<T>::convert(obj, name); }) return Converter<T>::convert(obj, name);
    else return Converter<T>::convert(obj);
}

// Converts one argument; a TypeError is re-raised as "argument '{name}': ...".
template <class T>
T convert_argument(PyObject* obj, const char* name) {
    try {
        return convert_value<T>(obj, name);
    } catch (const PythonError&) {
        wrap_argument_error(name);
        throw;
    }
}

}  // namespace vorla::kit
