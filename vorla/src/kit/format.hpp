// Numbers and messages in the library's one style: integers in decimal, reals in the
// shortest positional form that reads back at their own precision, "{}" filled in order.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace vorla::kit {

// Shortest round-trip text in positional notation: 1000, 0.1, 0.0000001, "NaN",
// "inf", "-inf", "-0". A float is shortest for single precision.
std::string real(float v);
std::string real(double v);

// Exactly `decimals` digits after the point, correctly rounded (ties to even).
std::string fixed(double v, int decimals);

// d.ddd…e-X with `digits` after the point and no '+' or leading zeros in the
// exponent: 2.500000e-1, 0.000000e0.
std::string exponent(double v, int digits);

namespace detail {

void append_integer(std::string& out, long long v);
void append_integer(std::string& out, unsigned long long v);

template <class T>
void append(std::string& out, const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        out += v ? "true" : "false";
    } else if constexpr (std::is_floating_point_v<T>) {
        out += real(v);
    } else if constexpr (std::unsigned_integral<T>) {
        append_integer(out, static_cast<unsigned long long>(v));
    } else if constexpr (std::signed_integral<T>) {
        append_integer(out, static_cast<long long>(v));
    } else {
        out += std::string_view(v);
    }
}

void append_until_placeholder(std::string& out, std::string_view& rest);

}  // namespace detail

// Fills each "{}" of `tmpl` with the next argument.
template <class... Args>
std::string format(std::string_view tmpl, const Args&... args) {
    std::string out;
    out.reserve(tmpl.size() + 16 * sizeof...(Args));
    ((detail::append_until_placeholder(out, tmpl), detail::append(out, args)), ...);
    out += tmpl;
    return out;
}

}  // namespace vorla::kit
