#define VORLA_DEFINE_ARRAY_API
#include "kit/python.hpp"

namespace vorla::kit {

int import_numpy() {
    // _import_array works with NumPy 1.x and 2.x alike and reports failure as -1.
    return _import_array();
}

}  // namespace vorla::kit
