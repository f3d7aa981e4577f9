// Building a class: a heap type that is final, has no __dict__ or weak references,
// reports __module__ "builtins", and frees its C++ state on deallocation.
//
// A state that holds Python objects says so by defining
//     int traverse(visitproc visit, void* arg) const;  // visit every held object
//     void clear();                                     // drop every held object
// and its class then takes part in cyclic garbage collection. No other class pays
// for it.
#pragma once

#include <concepts>
#include <new>

#include "kit/errors.hpp"
#include "kit/object.hpp"
#include "kit/python.hpp"

namespace vorla::kit {

// States that hold references to Python objects.
template <class State>
concept HoldsReferences = requires(const State& c, State& m, visitproc visit, void* arg) {
    { c.traverse(visit, arg) } -> std::same_as<int>;
    m.clear();
};

struct ClassSpec {
    const char* name;                  // "builtins.{Class}"
    const char* doc;                   // starts with the constructor's text signature, if any
    newfunc constructor = nullptr;     // null: the class has only static factories
    reprfunc repr = nullptr;
    PyMethodDef* methods = nullptr;    // static, null-terminated
    PyGetSetDef* properties = nullptr; // static, null-terminated
    lenfunc length = nullptr;          // __len__, where the class has one
};

// tp_new of a class without a constructor: "No constructor defined for {Class}".
PyObject* no_constructor(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept;

// The collector's hooks, when the class holds references: traverse visits the type
// (a heap type's instances own a reference to it) and the state's objects.
struct CollectorHooks {
    traverseproc traverse = nullptr;
    inquiry clear = nullptr;
};

PyObject* create_type(const ClassSpec& spec, int basicsize, destructor dealloc, CollectorHooks hooks = {});

template <class State>
int traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    return instance<State>(self)->state.traverse(visit, arg);
}

template <class State>
int clear(PyObject* self) {
    instance<State>(self)->state.clear();
    return 0;
}

template <class State>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    if constexpr (HoldsReferences<State>) PyObject_GC_UnTrack(self);
    instance<State>(self)->state.~State();
    auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_fn(self);
    Py_DECREF(reinterpret_cast<PyObject*>(type));
}

// Creates the class wrapping State (once per process) and returns a new reference.
template <class State>
PyObject* make_class(const ClassSpec& spec) {
    static_assert(alignof(State) <= 16, "instance memory is only 16-byte aligned");
    if (ClassOf<State>::type == nullptr) {
        CollectorHooks hooks;
        if constexpr (HoldsReferences<State>) hooks = {&traverse<State>, &clear<State>};
        PyObject* type = create_type(spec, static_cast<int>(sizeof(Instance<State>)), &dealloc<State>, hooks);
        if (type == nullptr) return nullptr;
        ClassOf<State>::type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    }
    return Py_NewRef(reinterpret_cast<PyObject*>(ClassOf<State>::type));
}

// Method-table entries, so a class's table reads as a list of names and bodies.
inline PyMethodDef fastcall_def(const char* name, PyObject* (*fn)(PyObject*, PyObject* const*, Py_ssize_t,
                                                                 PyObject*),
                                const char* doc, int extra_flags = 0) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)),
            METH_FASTCALL | METH_KEYWORDS | extra_flags, doc};
}
inline PyMethodDef noargs_def(const char* name, PyCFunction fn, const char* doc) {
    return {name, fn, METH_NOARGS, doc};
}
// A module-level function: a built-in function bound to `module`, from a static
// method-table entry (fastcall_def). Returns a new reference.
PyObject* make_function(PyObject* module, PyMethodDef* def);

inline PyGetSetDef property_def(const char* name, ::getter fn, const char* doc) {
    return {name, fn, nullptr, doc, nullptr};
}

}  // namespace vorla::kit
