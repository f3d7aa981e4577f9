// Layout tests for methods that must check something else (a shape, a channel
// count, a name) before they refuse a non-contiguous array: such a method takes a
// Strided view, which converts whatever the layout, or an Unchecked view, and asks
// here afterwards.
#pragma once

#include "kit/convert.hpp"

namespace vorla::kit {

// Whether the caller's array is C-contiguous (judged on the caller's array even when
// the view reads an aligned copy of it).
template <class T>
bool is_c_contiguous(const Strided<T>& a) {
    return a.contiguous;
}

// TypeError "The given array is not contiguous" unless `a` is C-contiguous.
template <class T>
void require_c_contiguous(const Strided<T>& a) {
    if (!is_c_contiguous(a)) not_contiguous();
}

// A 1-D or block view whose layout check the body runs itself, with check_layout,
// after the checks that must come first.
template <class View>
struct Unchecked {
    View view;
};

template <class View>
struct Converter<Unchecked<View>> {
    static Unchecked<View> convert(PyObject* o) { return {Converter<View>::convert(o)}; }
};

}  // namespace vorla::kit
