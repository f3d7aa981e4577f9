// Channel-count variants: a std::variant over a core template instantiated at each
// supported count (read from the family's own list), optionally followed by a
// general alternative for every other count.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <variant>

namespace vorla::kit {

namespace detail {
template <template <std::size_t> class T, const auto& Counts, class... General, std::size_t... I>
auto variant_of(std::index_sequence<I...>) -> std::variant<T<Counts[I]>..., General...>;
}  // namespace detail

// std::variant<T<Counts[0]>, ..., T<Counts[n-1]>, General...>
template <template <std::size_t> class T, const auto& Counts, class... General>
using CountVariant =
    decltype(detail::variant_of<T, Counts, General...>(std::make_index_sequence<Counts.size()>{}));

template <const auto& Counts>
constexpr bool is_fixed(std::size_t count) {
    return std::find(Counts.begin(), Counts.end(), count) != Counts.end();
}

// The fixed alternative for `count` (which must be in Counts), built from `args`.
// Returned as a prvalue, so it is constructed directly where the caller puts it.
template <class V, const auto& Counts, std::size_t I = 0, class... A>
V make_fixed(std::size_t count, const A&... args) {
    if constexpr (I + 1 < Counts.size()) {
        if (count != Counts[I]) return make_fixed<V, Counts, I + 1>(count, args...);
    }
    return V(std::in_place_index<I>, args...);
}

// The alternative serving `count`: the fixed one when the count has one (built from
// `args`), otherwise the general alternative that follows them (built from `count`
// and `args`). Returned as a prvalue, like make_fixed.
template <class V, const auto& Counts, class... A>
V make_counted(std::size_t count, const A&... args) {
    static_assert(std::variant_size_v<V> == Counts.size() + 1, "needs exactly one general alternative");
    if (is_fixed<Counts>(count)) return make_fixed<V, Counts>(count, args...);
    return V(std::in_place_index<Counts.size()>, count, args...);
}

}  // namespace vorla::kit
