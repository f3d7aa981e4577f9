/*
 * Size checks that return normally when a value is acceptable and otherwise throw, with the Python
 * exception left for the trampoline to report.
 */
#include "kit/limits.hpp"

#include "kit/errors.hpp"
#include "kit/format.hpp"
#include "kit/python.hpp"

namespace vorla::kit {

void check_size(std::uint64_t value, const char* name) {
    if (value > kMaxSize) raise_value_error(format("{} must be at most {}", name, kMaxSize));
}

void check_count(std::uint64_t value, const char* name) {
    if (value == 0) raise_value_error(format("{} must be at least 1", name));
    check_size(value, name);
}

std::size_t checked_product(std::size_t a, std::size_t b) {
    std::size_t n = 0;
    constexpr std::size_t largest = static_cast<std::size_t>(PY_SSIZE_T_MAX);
    // Array lengths are signed, so a product that fits size_t can still be too large.
    if (__builtin_mul_overflow(a, b, &n) || n > largest) {
        PyErr_NoMemory();
        throw PythonError{};
    }
    return n;
}

}  // namespace vorla::kit
