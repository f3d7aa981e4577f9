// Per-channel storage shared by the multichannel core types.
//
// A core type templated on a channel count N keeps its per-channel state in a
// ChannelArray<T, N>. For a fixed N that is an inline std::array, so the type
// never allocates. For N == std::dynamic_extent (the "general" variant used for
// counts without a fixed instantiation) it is a view over storage that the owner
// allocated once, up front; the algorithm code is the same template either way,
// so fixed and general variants compute bit-identical results.
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tessaline {

inline constexpr std::size_t kDynamic = std::dynamic_extent;

template <class T, std::size_t N>
class ChannelArray {
public:
    constexpr ChannelArray() : values_{} {}

    static constexpr std::size_t size() { return N; }
    constexpr T* data() { return values_.data(); }
    constexpr const T* data() const { return values_.data(); }
    constexpr T& operator[](std::size_t i) { return values_[i]; }
    constexpr const T& operator[](std::size_t i) const { return values_[i]; }
    constexpr void fill(const T& v) { values_.fill(v); }

private:
    std::array<T, N> values_;  // inline state, N values
};

template <class T>
class ChannelArray<T, kDynamic> {
public:
    constexpr ChannelArray() = default;
    // `storage` must outlive this array; it is zeroed here.
    constexpr explicit ChannelArray(std::span<T> storage) : values_(storage) { fill(T{}); }

    constexpr std::size_t size() const { return values_.size(); }
    constexpr T* data() { return values_.data(); }
    constexpr const T* data() const { return values_.data(); }
    constexpr T& operator[](std::size_t i) { return values_[i]; }
    constexpr const T& operator[](std::size_t i) const { return values_[i]; }
    constexpr void fill(const T& v) {
        for (T& x : values_) x = v;
    }

private:
    std::span<T> values_;  // view over owner-allocated state
};

// Block `i` of `channels` values of `storage`: how a kDynamic core with several
// per-channel arrays of one type takes them from a single owner-allocated span.
template <class T>
constexpr std::span<T> channel_block(std::span<T> storage, std::size_t i, std::size_t channels) {
    return storage.subspan(i * channels, channels);
}

}  // namespace tessaline
