// New instances of a vorla class made from C++, for methods that return objects of
// another class (a buffer handing out copies of its measurements).
#pragma once

#include <utility>

#include "kit/errors.hpp"
#include "kit/method.hpp"
#include "kit/object.hpp"

namespace vorla::kit {

// A new instance of the class wrapping State, its state built in place from
// make()'s prvalue. The class must have been created (registration does that).
template <class State, class Make>
Object new_instance(Make&& make) {
    PyTypeObject* type = ClassOf<State>::type;
    if (type == nullptr) raise_runtime_error("class used before it was created");
    return Object::steal(detail::build_instance<State>(type, std::forward<Make>(make)));
}

}  // namespace vorla::kit
