// Owned references and the in-memory shape of every vorla instance.
#pragma once

#include <utility>

#include "kit/python.hpp"

namespace vorla::kit {

// An owned (strong) reference. Null means "no object".
class Object {
public:
    Object() = default;
    static Object steal(PyObject* p) { return Object(p); }
    static Object borrow(PyObject* p) {
        Py_XINCREF(p);
        return Object(p);
    }
    Object(Object&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Object& operator=(Object&& o) noexcept {
        Object old(std::move(*this));
        p_ = std::exchange(o.p_, nullptr);
        return *this;
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    ~Object() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit Object(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Layout of every instance: the object header, the borrow flag guarding re-entrant
// use, then the C++ state, constructed in place once the arguments have passed.
template <class State>
struct Instance {
    PyObject_HEAD
    Py_ssize_t borrow;  // 0 free, > 0 shared borrows, -1 borrowed exclusively
    State state;        // the core value (or variant) this object wraps
};

// Type object of the class that wraps State; set when the class is created.
template <class State>
struct ClassOf {
    static inline PyTypeObject* type = nullptr;
};

template <class State>
Instance<State>* instance(PyObject* self) {
    return reinterpret_cast<Instance<State>*>(self);
}

}  // namespace vorla::kit
