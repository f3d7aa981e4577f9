#include "registry.hpp"

#include <array>

#include "kit/object.hpp"

namespace vorla {

namespace {

constexpr const char* kVersion = "0.1.0";

// Registration order is the order of __all__; new classes take their place here.
constexpr std::array kExports{
    Export{"IirFilter", create_iir_filter},
    Export{"OnlineStats", create_online_stats},
    Export{"ThresholdDetector", create_threshold_detector},
    Export{"ZeroCrossingDetector", create_zero_crossing_detector},
    Export{"AdaptiveCsp", create_adaptive_csp},
    Export{"TangentSpace", create_tangent_space},
    Export{"OnlineCov", create_online_cov},
};

// Appends `name` to __all__ (creating it on first use), then sets the attribute.
int add_export(PyObject* module, const char* name, PyObject* value) {
    kit::Object all = kit::Object::steal(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        all = kit::Object::steal(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
    }
    kit::Object text = kit::Object::steal(PyUnicode_FromString(name));
    if (!text || PyList_Append(all.get(), text.get()) < 0) return -1;
    return PyObject_SetAttrString(module, name, value);
}

}  // namespace

int register_exports(PyObject* module) {
    for (const Export& e : kExports) {
        kit::Object value = kit::Object::steal(e.create(module));
        if (!value || add_export(module, e.name, value.get()) < 0) return -1;
    }
    kit::Object version = kit::Object::steal(PyUnicode_FromString(kVersion));
    if (!version) return -1;
    return add_export(module, "__version__", version.get());
}

}  // namespace vorla
