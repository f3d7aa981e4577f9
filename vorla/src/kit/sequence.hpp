// Sequences of integers, and sequences of such sequences (neighbour lists, index
// lists). Like the sequences of reals, any sequence except str is accepted, and
// an argument with more than kMaxSize items is refused before any item is read:
// for nested sequences that limit holds for the outer sequence and for the total
// number of integers ("{name} must hold at most 1048576 indices in total"), so a
// list repeating one long inner list many times cannot ask for more than a bounded
// amount of memory.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "kit/convert.hpp"

namespace vorla::kit {

// Each item converted as an unsigned integer of at most `max`: negative or larger
// values raise OverflowError, non-integers TypeError.
std::vector<std::uint64_t> to_unsigned_sequence(PyObject* obj, const char* name, std::uint64_t max);
std::vector<std::vector<std::uint64_t>> to_unsigned_lists(PyObject* obj, const char* name, std::uint64_t max);

template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
struct Converter<std::vector<T>> {
    static std::vector<T> convert(PyObject* o, const char* name) {
        std::vector<std::uint64_t> v = to_unsigned_sequence(o, name, std::numeric_limits<T>::max());
        if constexpr (std::is_same_v<T, std::uint64_t>) return v;
        else return std::vector<T>(v.begin(), v.end());
    }
};

template <std::unsigned_integral T>
    requires(!std::is_same_v<T, bool>)
struct Converter<std::vector<std::vector<T>>> {
    static std::vector<std::vector<T>> convert(PyObject* o, const char* name) {
        auto lists = to_unsigned_lists(o, name, std::numeric_limits<T>::max());
        if constexpr (std::is_same_v<T, std::uint64_t>) {
            return lists;
        } else {
            std::vector<std::vector<T>> out;
            out.reserve(lists.size());
            for (const auto& l : lists) out.emplace_back(l.begin(), l.end());
            return out;
        }
    }
};

}  // namespace vorla::kit
