// The allocation counter of this test executable, for no-allocation checks kept
// beside each family's own tests. test_no_alloc.cpp replaces the global
// allocation functions and defines it.
#pragma once

#include <cstddef>

// Calls of any global operator new so far in this process.
std::size_t test_allocation_count();
