// Layout tests for methods that must check something else (a shape, a channel
// count) before they refuse a non-contiguous array: such a method takes a
// Strided view, which converts whatever the layout, and asks here afterwards.
#pragma once

#include <cstddef>

#include "kit/convert.hpp"

namespace vorla::kit {

// NumPy's C-contiguity: every dimension longer than one steps by the element size
// times the extent of the dimensions after it; an empty array is contiguous.
template <class T>
bool is_c_contiguous(const Strided<T>& a) {
    if (a.rows == 0 || a.cols == 0) return true;
    if (a.cols > 1 && a.col_step != static_cast<std::ptrdiff_t>(sizeof(T))) return false;
    if (a.rows > 1 && a.row_step != static_cast<std::ptrdiff_t>(a.cols * sizeof(T))) return false;
    return true;
}

// TypeError "The given array is not contiguous" unless `a` is C-contiguous.
template <class T>
void require_c_contiguous(const Strided<T>& a) {
    if (!is_c_contiguous(a)) not_contiguous();
}

}  // namespace vorla::kit
