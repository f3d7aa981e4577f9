// Upper bounds on sizes a caller can ask for. A count that sizes an allocation (a
// general variant's channels, taps, capacities, a result's length) beyond these is
// refused before anything is allocated: far beyond any recording, yet small enough
// that no request can exhaust memory or overflow a size computation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorla::kit {

inline constexpr std::uint64_t kMaxSize = std::uint64_t{1} << 20;

// ValueError "{name} must be at most 1048576" when value > kMaxSize.
void check_size(std::uint64_t value, const char* name);

// A count that sizes a general variant: ValueError "{name} must be at least 1" when
// value is 0, then check_size.
void check_count(std::uint64_t value, const char* name);

// a · b, or MemoryError when the product overflows or exceeds what an array may hold.
std::size_t checked_product(std::size_t a, std::size_t b);

}  // namespace vorla::kit
