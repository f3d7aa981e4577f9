// How failures travel inside the binding: C++ code throws, and the entry trampolines
// (the only functions CPython calls) catch and turn every exception into a Python one.
// Nothing thrown here ever crosses into the interpreter.
#pragma once

#include <string>
#include <string_view>

#include "kit/python.hpp"

namespace vorla::kit {

// A Python exception is already set; unwind to the trampoline and report it.
struct PythonError {};

// A precondition of the core that the binding does not check first was broken.
// Reported as the internal-error type, after a diagnostic on stderr.
struct InternalCheck {
    std::string check;    // short name of the failed check
    std::string message;  // the text the caller sees
};

[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] void raise_type_error(std::string_view message);
[[noreturn]] void raise_value_error(std::string_view message);
[[noreturn]] void raise_index_error(std::string_view message);
[[noreturn]] void raise_overflow_error(std::string_view message);
[[noreturn]] void raise_runtime_error(std::string_view message);
[[noreturn]] void raise_internal(std::string check, std::string message);

// Throws PythonError when `p` is null (the failing API call has set the exception).
inline PyObject* check(PyObject* p) {
    if (p == nullptr) throw PythonError{};
    return p;
}

// The internal-error type: derived from BaseException so that `except Exception`
// lets it through, created on first use, never exposed as a module attribute.
PyObject* internal_error_type();

// Inside a catch block: sets the Python exception matching the one in flight.
void set_python_error_from_current() noexcept;

// Runs `f` and turns anything it throws into a set Python exception and `fail`.
template <class R, class F>
R guarded(R fail, F&& f) noexcept {
    try {
        return f();
    } catch (...) {
        set_python_error_from_current();
        return fail;
    }
}

// Re-raises a TypeError from converting parameter `name` as
// "argument '{name}': {message}", keeping its cause; other errors pass unchanged.
void wrap_argument_error(const char* name) noexcept;

// The qualified name of `obj`'s type, for conversion messages.
std::string type_name(PyObject* obj);

}  // namespace vorla::kit
