// Channel-count variants: a std::variant over a core template instantiated at each
// supported count (read from the family's own list), optionally followed by a
// general alternative for every other count. Families keyed by two counts (size and
// channels, inputs and outputs) use the same shape over a list of pairs, with a
// general alternative per size where the channel count may be any.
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

// The core object an alternative runs: a fixed alternative is its core; a general one
// owns its buffers and keeps the core that views them as its member `core`.
template <class Alternative>
decltype(auto) core_of(Alternative& alternative) {
    if constexpr (requires { alternative.core; }) return (alternative.core);
    else return (alternative);
}

// ---- two keys ----

struct Pair {
    std::size_t first;
    std::size_t second;
    friend constexpr bool operator==(const Pair&, const Pair&) = default;
};

// Every pair (a, b) of a in A and b in B, a varying slowest.
// (Its type is spelled out so that it is known before the variable is instantiated,
// as a template argument inside an unevaluated operand needs.)
template <const auto& A, const auto& B>
inline constexpr std::array<Pair, A.size() * B.size()> cartesian = [] {
    std::array<Pair, A.size() * B.size()> pairs{};
    std::size_t k = 0;
    for (std::size_t a : A)
        for (std::size_t b : B) pairs[k++] = Pair{a, b};
    return pairs;
}();

namespace detail {
template <template <std::size_t, std::size_t> class T, const auto& Pairs, class... General, std::size_t... I>
auto pair_variant_of(std::index_sequence<I...>)
    -> std::variant<T<Pairs[I].first, Pairs[I].second>..., General...>;
}  // namespace detail

// std::variant<T<Pairs[0].first, Pairs[0].second>, ..., General...>
template <template <std::size_t, std::size_t> class T, const auto& Pairs, class... General>
using PairVariant =
    decltype(detail::pair_variant_of<T, Pairs, General...>(std::make_index_sequence<Pairs.size()>{}));

template <const auto& Pairs>
constexpr bool is_paired(std::size_t first, std::size_t second) {
    return std::find(Pairs.begin(), Pairs.end(), Pair{first, second}) != Pairs.end();
}

// The fixed alternative for (first, second) (which must be in Pairs), built from `args`.
template <class V, const auto& Pairs, std::size_t I = 0, class... A>
V make_paired(std::size_t first, std::size_t second, const A&... args) {
    if constexpr (I + 1 < Pairs.size()) {
        if (Pair{first, second} != Pairs[I]) return make_paired<V, Pairs, I + 1>(first, second, args...);
    }
    return V(std::in_place_index<I>, args...);
}

// The fixed alternative when the pair has one, otherwise the general alternative that
// follows them, built from (first, second, args...).
template <class V, const auto& Pairs, class... A>
V make_pair_counted(std::size_t first, std::size_t second, const A&... args) {
    static_assert(std::variant_size_v<V> == Pairs.size() + 1, "needs exactly one general alternative");
    if (is_paired<Pairs>(first, second)) return make_paired<V, Pairs>(first, second, args...);
    return V(std::in_place_index<Pairs.size()>, first, second, args...);
}

// ---- a size and a count ----
//
// Families keyed by a size (a transform or window length, compiled in) and a channel
// count, where every size also serves any other count through a general alternative
// of its own.

namespace detail {
template <template <std::size_t, std::size_t> class T, const auto& Sizes, const auto& Counts,
          template <std::size_t> class General, std::size_t... J>
auto sized_variant_of(std::index_sequence<J...>) -> PairVariant<T, cartesian<Sizes, Counts>, General<Sizes[J]>...>;

// The general alternative of `size` (which must be in Sizes), built from (count, args...).
template <class V, const auto& Sizes, std::size_t First, std::size_t J = 0, class... A>
V make_sized_general(std::size_t size, std::size_t count, const A&... args) {
    if constexpr (J + 1 < Sizes.size()) {
        if (size != Sizes[J]) return make_sized_general<V, Sizes, First, J + 1>(size, count, args...);
    }
    return V(std::in_place_index<First + J>, count, args...);
}
}  // namespace detail

// std::variant<T<s, c> for every (s, c) of Sizes x Counts (s varying slowest)...,
//              General<s> for every s of Sizes...>
template <template <std::size_t, std::size_t> class T, const auto& Sizes, const auto& Counts,
          template <std::size_t> class General>
using SizedCountVariant =
    decltype(detail::sized_variant_of<T, Sizes, Counts, General>(std::make_index_sequence<Sizes.size()>{}));

// The alternative serving (size, count), `size` in Sizes: the fixed one when `count`
// is in Counts (built from `args`), otherwise the size's general alternative (built
// from `count` and `args`). Returned as a prvalue, like make_fixed.
template <class V, const auto& Sizes, const auto& Counts, class... A>
V make_sized_counted(std::size_t size, std::size_t count, const A&... args) {
    constexpr std::size_t fixed = Sizes.size() * Counts.size();
    static_assert(std::variant_size_v<V> == fixed + Sizes.size(), "needs one general alternative per size");
    if (is_fixed<Counts>(count)) return make_paired<V, cartesian<Sizes, Counts>>(size, count, args...);
    return detail::make_sized_general<V, Sizes, fixed>(size, count, args...);
}

}  // namespace vorla::kit
