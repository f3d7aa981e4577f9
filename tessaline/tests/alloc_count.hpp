// Heap allocations seen so far by the test executable (operator new is replaced
// with a counting version in test_no_alloc.cpp), for no-allocation checks that
// live beside each family's other tests.
#pragma once

#include <cstddef>

namespace tessaline_test {

std::size_t allocations();

}  // namespace tessaline_test
