// The test executable replaces the global allocation functions with counting
// ones (test_no_alloc.cpp); this is the count, for no-allocation checks in any
// test file.
#pragma once

#include <cstddef>

std::size_t allocation_count();
