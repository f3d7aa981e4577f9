// Matching call arguments to a callable's declared parameters.
//
// Every callable declares its parameters once, as a Params value: the display name
// used in messages ("IirFilter.process()"), the names in order and how many of the
// leading ones are required. Any parameter may come by position or by keyword; there
// are no positional-only, keyword-only or catch-all parameters.
#pragma once

#include <array>
#include <cstddef>

#include "kit/python.hpp"

namespace vorla::kit {

template <std::size_t N>
struct Params {
    const char* display;               // "{Class}.{function}()" or "{function}()"
    std::array<const char*, N> names;  // parameter names in declared order
    std::size_t required = N;          // the leading `required` parameters have no default
};

// The matcher proper, shared by every callable. `slots` receives one borrowed
// reference per parameter (null when absent); `interned` caches the parameter names
// as interned strings so that keyword lookup is a pointer comparison in the common case.
struct Matcher {
    const char* display;
    const char* const* names;
    PyObject** interned;
    std::size_t count;
    std::size_t required;
    PyObject** slots;

    void positional(PyObject* const* args, std::size_t nargs) const;  // throws
    void keyword(PyObject* name, PyObject* value) const;              // throws
    void finish() const;                                              // throws
};

// Fastcall entry: args[0..nargs) positional, then one value per name in kwnames.
void match(const Matcher& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// tp_new entry: an argument tuple and an optional keyword dict.
void match(const Matcher& m, PyObject* args, PyObject* kwargs);

template <const auto& P>
Matcher matcher_for(PyObject** slots) {
    constexpr std::size_t n = P.names.size();
    static PyObject* interned[n > 0 ? n : 1] = {};  // process-wide, made once
    return Matcher{P.display, P.names.data(), interned, n, P.required, slots};
}

}  // namespace vorla::kit
