/*
 * Turns numbers into text with std::to_chars, which ignores the locale, and copies message
 * templates up to their placeholders. The real overloads share one template that takes the
 * shortest digits and exponent and lays them out without an exponent; fixed and exponent instead
 * round to a requested number of digits. All of them handle NaN and infinities before to_chars is
 * reached. The detail functions append to a caller's string, so format builds a message in one
 * buffer.
 */
#include "kit/format.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vorla::kit {

namespace {

bool special(double v, std::string& out) {
    if (std::isnan(v)) {
        out = "NaN";
    } else if (std::isinf(v)) {
        out = v < 0 ? "-inf" : "inf";
    } else if (v == 0.0) {
        // -0.0 compares equal to 0.0, so only the sign bit tells them apart.
        out = std::signbit(v) ? "-0" : "0";
    } else {
        return false;
    }
    return true;
}

// Shortest digits come from scientific to_chars; the layout is done here because
// chars_format::fixed without a precision prints the exact binary value when that
// happens to be as long as the shortest one.
template <class T>
std::string positional(T v) {
    std::string out;
    if (special(static_cast<double>(v), out)) return out;
    char buf[64];
    // The overload for T picks the digits: 0.1f gives 1e-01, whereas widening it to double first
    // would expose the digits of its single-precision error.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    (void)ec;
    const char* p = buf;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    const char* e = static_cast<const char*>(std::memchr(p, 'e', static_cast<std::size_t>(end - p)));
    std::string digits;
    for (const char* q = p; q < e; ++q) {
        if (*q != '.') digits += *q;
    }
    // The buffer is not terminated: parse the exponent within [e + 1, end) only.
    const char* q = e + 1;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-') ++q;
    int magnitude = 0;
    std::from_chars(q, end, magnitude);
    const int exp = negative ? -magnitude : magnitude;
    const int n = static_cast<int>(digits.size());
    // The value is d.ddd times ten to exp, with n digits in all. 1000 has digits "1" and exp 3, so
    // three zeros follow; 12.5 has "125" and exp 1, so the point goes after two digits; 0.00025
    // has "25" and exp -4, so three zeros follow "0.".
    if (exp >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exp - (n - 1)), '0');
    } else if (exp >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exp + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exp - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace

std::string real(float v) { return positional(v); }
std::string real(double v) { return positional(v); }

std::string fixed(double v, int decimals) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // A double can have 309 digits before the point, hence the large buffer.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    (void)ec;
    return std::string(buf, end);
}

std::string exponent(double v, int digits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, digits);
    (void)ec;
    std::string text(buf, end);
    const std::size_t e = text.find('e');
    std::string mantissa = text.substr(0, e + 1);
    std::size_t i = e + 1;
    if (text[i] == '+') {
        ++i;
    } else if (text[i] == '-') {
        mantissa += '-';
        ++i;
    }
    while (i + 1 < text.size() && text[i] == '0') ++i;
    // The loop above stops at the last digit, so a zero exponent keeps one: "e+00" becomes "e0"
    // and "e-01" becomes "e-1".
    return mantissa + text.substr(i);
}

namespace detail {

template <class Int>
void append_decimal(std::string& out, Int v) {
    // The longest 64-bit value takes 20 characters, sign included.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_integer(std::string& out, long long v) { append_decimal(out, v); }
void append_integer(std::string& out, unsigned long long v) { append_decimal(out, v); }

void append_until_placeholder(std::string& out, std::string_view& rest) {
    const std::size_t at = rest.find("{}");
    if (at == std::string_view::npos) {
        out += rest;
        // Emptied because format appends what is left of the template at the end; the tail would
        // otherwise appear twice.
        rest = {};
        return;
    }
    out += rest.substr(0, at);
    rest.remove_prefix(at + 2);
}

}  // namespace detail

}  // namespace vorla::kit
