/*
 * Binds the arguments of one call to a Matcher's parameter slots and raises the TypeError for a
 * call that does not fit. Both match overloads keep the same order: positional arguments go into
 * the leading slots with the rest null, keywords then claim slots that are still null, and finish
 * looks for required slots left empty. Null is the only sign that a parameter was not given, so
 * the slots must be reset before the first keyword is placed.
 */
#include "kit/args.hpp"

#include <string>

#include "kit/errors.hpp"
#include "kit/format.hpp"
#include "kit/object.hpp"

namespace vorla::kit {

namespace {

// The verb follows the number given: with required 1 and count 2, three arguments read "takes from
// 1 to 2 positional arguments but 3 were given".
[[noreturn, gnu::cold]] void too_many(const Matcher& m, std::size_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (m.required == m.count) {
        raise_type_error(format("{} takes {} positional arguments but {} {} given", m.display, m.count,
                                given, verb));
    }
    raise_type_error(format("{} takes from {} to {} positional arguments but {} {} given", m.display,
                            m.required, m.count, given, verb));
}

std::string utf8(PyObject* s) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(s, &size);
    // A string holding a lone surrogate has no UTF-8 form; its encoding error then replaces the
    // message being built.
    if (text == nullptr) throw PythonError{};
    return std::string(text, static_cast<std::size_t>(size));
}

}  // namespace

// Fills every slot, null past the positional arguments. One pass over the slots:
// clearing them in a loop of their own became a call to memset for a handful of
// bytes under clang, a stall on every call of a cheap method.
void Matcher::positional(PyObject* const* args, std::size_t nargs) const {
    if (nargs > count) too_many(*this, nargs);
    for (std::size_t i = 0; i < count; ++i) slots[i] = i < nargs ? args[i] : nullptr;
}

void Matcher::keyword(PyObject* name, PyObject* value) const {
    std::size_t found = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (interned[i] == nullptr) {
            interned[i] = PyUnicode_InternFromString(names[i]);
            if (interned[i] == nullptr) throw PythonError{};
        }
        if (interned[i] == name) {
            found = i;
            break;
        }
    }
    // An equal string need not be the interned object, for example a key built at run time and
    // passed through **kwargs, so a pointer miss is settled by comparing text.
    if (found == count && PyUnicode_Check(name)) {
        for (std::size_t i = 0; i < count; ++i) {
            if (PyUnicode_CompareWithASCIIString(name, names[i]) == 0) {
                found = i;
                break;
            }
        }
    }
    if (found == count) {
        Object text = Object::steal(PyObject_Str(name));
        if (!text) throw PythonError{};
        raise_type_error(format("{} got an unexpected keyword argument '{}'", display, utf8(text.get())));
    }
    // A slot filled by position counts as taken too, so f(1, x=2) with x declared first ends here.
    if (slots[found] != nullptr) {
        raise_type_error(format("{} got multiple values for argument '{}'", display, names[found]));
    }
    slots[found] = value;
}

void Matcher::finish() const {
    std::size_t missing = 0;
    for (std::size_t i = 0; i < required; ++i) missing += slots[i] == nullptr;
    if (missing == 0) return;
    std::string list;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < required; ++i) {
        if (slots[i] != nullptr) continue;
        if (listed > 0) {
            if (missing == 2) {
                list += " and ";
            } else {
                // With three missing, listed is 1 before the second name and gives ", "; it is 2
                // before the third, where 2 + 1 == 3 gives ", and ".
                list += listed + 1 == missing ? ", and " : ", ";
            }
        }
        list += format("'{}'", names[i]);
        ++listed;
    }
    raise_type_error(format("{} missing {} required positional {}: {}", display, missing,
                            missing == 1 ? "argument" : "arguments", list));
}

void match(const Matcher& m, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    m.positional(args, static_cast<std::size_t>(nargs));
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_Size(kwnames);
        // Keyword values follow the positional ones in args: with nargs 2, the first keyword's
        // value is args[2].
        for (Py_ssize_t i = 0; i < nkw; ++i) m.keyword(PyTuple_GetItem(kwnames, i), args[nargs + i]);
    }
    m.finish();
}

void match(const Matcher& m, PyObject* args, PyObject* kwargs) {
    for (std::size_t i = 0; i < m.count; ++i) m.slots[i] = nullptr;
    const Py_ssize_t nargs = PyTuple_Size(args);
    // Checked before the copy below, which would otherwise write past the count slots.
    if (static_cast<std::size_t>(nargs) > m.count) too_many(m, static_cast<std::size_t>(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) m.slots[i] = PyTuple_GetItem(args, i);
    if (kwargs != nullptr) {
        Py_ssize_t pos = 0;
        PyObject *name, *value;
        while (PyDict_Next(kwargs, &pos, &name, &value)) m.keyword(name, value);
    }
    m.finish();
}

}  // namespace vorla::kit
