// The allocation counter of the test executable (test_no_alloc.cpp replaces the
// global allocation functions), for no-allocation checks in any test file.
#pragma once

#include <cstddef>

// Calls to any replaced operator new so far.
std::size_t test_allocation_count();
