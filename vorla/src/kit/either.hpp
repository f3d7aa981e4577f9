// Parameters that take either one value or a collection of them: a level for every
// channel or one per channel, a cutoff or a (low, high) band. The rule that picks the
// form is the same everywhere: a collection (a NumPy array of at least one dimension,
// or any other sequence except str) converts as Many, anything else as One. So
// numbers, NumPy scalars and 0-d arrays are One, and an error names the form the
// argument was taken for.
#pragma once

#include <variant>

#include "kit/convert.hpp"

namespace vorla::kit {

template <class One, class Many>
struct OneOrMany {
    std::variant<One, Many> value;  // index 0: One, index 1: Many
};

// Whether `obj` takes the Many form.
bool is_collection(PyObject* obj);

template <class One, class Many>
struct Converter<OneOrMany<One, Many>> {
    static OneOrMany<One, Many> convert(PyObject* o, const char* name) {
        if (is_collection(o)) return {std::variant<One, Many>(std::in_place_index<1>, convert_value<Many>(o, name))};
        return {std::variant<One, Many>(std::in_place_index<0>, convert_value<One>(o, name))};
    }
};

// The chosen form's own layout check (a non-contiguous array as Many).
template <class One, class Many>
void check_layout(const OneOrMany<One, Many>& v) {
    std::visit([](const auto& form) { check_layout(form); }, v.value);
}

}  // namespace vorla::kit
