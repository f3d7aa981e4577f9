#include "kit/objects.hpp"

namespace vorla::kit {

std::vector<Object> to_object_sequence(PyObject* obj, const char* name) {
    const std::size_t n = sequence_length(obj, name);
    std::vector<Object> items;
    items.reserve(n);
    // Reading an item can run the sequence's own code, which may shrink it: a
    // missing item then surfaces as that sequence's IndexError.
    for (std::size_t i = 0; i < n; ++i) {
        items.push_back(Object::steal(check(PySequence_GetItem(obj, static_cast<Py_ssize_t>(i)))));
    }
    return items;
}

}  // namespace vorla::kit
