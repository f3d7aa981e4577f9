/*
 * Turns a ClassSpec into a Python heap type and binds built-in functions to their module. Slots
 * are gathered in a vector because the optional ones go in only where the spec sets them, and the
 * collector's slots only where hooks are given. A nullptr result leaves a Python exception set.
 */
#include "kit/type.hpp"

#include <vector>

#include "kit/format.hpp"

namespace vorla::kit {

PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) noexcept {
    PyObject* name = PyType_GetName(type);
    if (name == nullptr) return nullptr;
    PyErr_Format(PyExc_TypeError, "No constructor defined for %U", name);
    Py_DECREF(name);
    return nullptr;
}

PyObject* create_type(const ClassSpec& spec, int basicsize, destructor dealloc, CollectorHooks hooks) {
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
    // With no tp_new slot the class would inherit object's, which hands out instances whose C++
    // state was never constructed.
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor ? spec.constructor : &no_constructor)});
    if (spec.repr) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(spec.repr)});
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.properties) slots.push_back({Py_tp_getset, spec.properties});
    if (spec.length) slots.push_back({Py_mp_length, reinterpret_cast<void*>(spec.length)});
    unsigned long flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // The GC flag gives instances a collector header, which PyObject_GC_UnTrack in dealloc relies
    // on.
    if (hooks.traverse != nullptr) {
        slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(hooks.traverse)});
        slots.push_back({Py_tp_clear, reinterpret_cast<void*>(hooks.clear)});
        flags |= Py_TPFLAGS_HAVE_GC;
    }
    slots.push_back({0, nullptr});
    // Every class is final: the flags leave out the base-type flag.
    PyType_Spec type_spec{spec.name, basicsize, 0, static_cast<unsigned int>(flags), slots.data()};
    // The slot array may die on return, but the type keeps pointers into spec.methods and
    // spec.properties.
    return PyType_FromSpec(&type_spec);
}

PyObject* make_function(PyObject* module, PyMethodDef* def) {
    Object name = Object::steal(PyModule_GetNameObject(module));
    if (!name) return nullptr;
    return PyCFunction_NewEx(def, module, name.get());
}

}  // namespace vorla::kit
