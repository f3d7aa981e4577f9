#include "kit/coerce.hpp"

namespace vorla::kit {

Object coerce_array(PyObject* obj, int type_num) {
    // FORCECAST: numpy.asarray casts arrays of any element type ("unsafe" casting),
    // where PyArray_FromAny on its own would refuse a complex or object array.
    PyArray_Descr* descr = PyArray_DescrFromType(type_num);  // the call below takes this reference
    if (descr == nullptr) throw PythonError{};
    return Object::steal(check(PyArray_FromAny(obj, descr, 0, 0,
                                               NPY_ARRAY_FORCECAST | NPY_ARRAY_C_CONTIGUOUS | NPY_ARRAY_ALIGNED,
                                               nullptr)));
}

std::string shape_text(int ndim, const npy_intp* dims) {
    std::string out = "(";
    for (int i = 0; i < ndim; ++i) {
        if (i > 0) out += ", ";
        out += std::to_string(dims[i]);
    }
    if (ndim == 1) out += ",";
    out += ")";
    return out;
}

}  // namespace vorla::kit
