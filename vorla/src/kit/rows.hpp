// Reading rows of a strided (samples, channels) array into row-major memory.
#pragma once

#include <cstddef>
#include <cstring>

#include "kit/convert.hpp"

namespace vorla::kit {

// Row r of `in` into dst (in.cols values).
template <class T>
void copy_row(const Strided<T>& in, std::size_t r, T* dst) {
    if (in.cols == 0) return;
    const char* src = in.row(r);
    if (in.col_step == static_cast<std::ptrdiff_t>(sizeof(T))) {
        std::memcpy(dst, src, in.cols * sizeof(T));
        return;
    }
    for (std::size_t c = 0; c < in.cols; ++c) {
        std::memcpy(dst + c, src + static_cast<std::ptrdiff_t>(c) * in.col_step, sizeof(T));
    }
}

// The whole of `in` into dst (in.rows × in.cols values, row-major).
template <class T>
void copy_rows(const Strided<T>& in, T* dst) {
    const auto row_bytes = static_cast<std::ptrdiff_t>(in.cols * sizeof(T));
    if (in.col_step == static_cast<std::ptrdiff_t>(sizeof(T)) && (in.row_step == row_bytes || in.rows <= 1)) {
        if (in.rows * in.cols != 0) std::memcpy(dst, in.base, in.rows * in.cols * sizeof(T));
        return;
    }
    for (std::size_t r = 0; r < in.rows; ++r) copy_row(in, r, dst + r * in.cols);
}

}  // namespace vorla::kit
