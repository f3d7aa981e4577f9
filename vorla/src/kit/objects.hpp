// Sequences of arbitrary Python objects, for the one class that holds references to
// other objects (its items are kept, not converted).
#pragma once

#include <vector>

#include "kit/convert.hpp"
#include "kit/object.hpp"

namespace vorla::kit {

// Any sequence except str; the items are taken as they are, one strong reference
// each. More than kMaxSize items is refused with ValueError
// "{name} must have at most 1048576 elements" before any item is read.
std::vector<Object> to_object_sequence(PyObject* obj, const char* name);

template <>
struct Converter<std::vector<Object>> {
    static std::vector<Object> convert(PyObject* o, const char* name) { return to_object_sequence(o, name); }
};

}  // namespace vorla::kit
