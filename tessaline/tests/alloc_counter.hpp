// Heap allocations made so far by this test executable (test_no_alloc.cpp
// replaces the global allocation functions with counting ones), so that any
// test file can check that a call leaves the count unchanged.
#pragma once

#include <cstddef>

namespace tessaline_test {

std::size_t allocations();

}  // namespace tessaline_test
