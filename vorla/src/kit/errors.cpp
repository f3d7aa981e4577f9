/*
 * Moves errors between C++ exceptions and Python's error indicator. The raise functions for Python
 * errors set the indicator first and then throw PythonError, which is thrown without a message of
 * its own. InternalCheck works the other way: it carries its text and leaves the indicator alone
 * until set_python_error_from_current translates it. In between, wrap_argument_error can rewrite a
 * pending TypeError to name the parameter.
 */
#include "kit/errors.hpp"

#include <cstdio>
#include <exception>
#include <new>

#include "kit/object.hpp"

namespace vorla::kit {

namespace {

[[gnu::cold]] void set_error(PyObject* type, std::string_view message) {
    Object text = Object::steal(
        PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // If the text cannot be built, the exception from that failure stays set, so the indicator is
    // set either way.
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

[[noreturn, gnu::cold]] void raise(PyObject* type, std::string_view message) {
    set_error(type, message);
    throw PythonError{};
}

void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
void raise_index_error(std::string_view m) { raise(PyExc_IndexError, m); }
void raise_overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }
void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }

void raise_internal(std::string check, std::string message) {
    throw InternalCheck{std::move(check), std::move(message)};
}

PyObject* internal_error_type() {
    static PyObject* type = nullptr;  // process-wide, made once
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "vorla.InternalError",
            "A precondition of the signal-processing core was violated. Derived from "
            "BaseException so that ordinary error handling does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    // Null with an exception set when creation failed; the next call tries again.
    return type;
}

// Must be called from inside a catch block: the bare throw rethrows the exception being handled,
// and with none it would terminate the process. The bad_alloc handler has to precede the
// std::exception one, its base class, to be reached.
[[gnu::cold]] void set_python_error_from_current() noexcept {
    try {
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_SystemError, "vorla: error reported without an exception");
        }
    } catch (const InternalCheck& e) {
        std::fprintf(stderr, "vorla: internal check '%s' failed: %s\n", e.check.c_str(),
                     e.message.c_str());
        std::fflush(stderr);
        if (PyObject* type = internal_error_type()) set_error(type, e.message);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vorla: internal check 'unexpected exception' failed: %s\n", e.what());
        std::fflush(stderr);
        if (PyObject* type = internal_error_type()) set_error(type, e.what());
    } catch (...) {
        std::fprintf(stderr, "vorla: internal check 'unexpected exception' failed\n");
        std::fflush(stderr);
        if (PyObject* type = internal_error_type()) set_error(type, "unknown C++ exception");
    }
}

std::string type_name(PyObject* obj) {
    Object name = Object::steal(PyType_GetQualName(Py_TYPE(obj)));
    Py_ssize_t size = 0;
    const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
    if (text == nullptr) {
        // The name only serves another error message, so a failure here is dropped in favour of a
        // general word.
        PyErr_Clear();
        return "object";
    }
    return std::string(text, static_cast<std::size_t>(size));
}

[[gnu::cold]] void wrap_argument_error(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // A fetched value may be null or a bare string; normalizing makes it an exception instance,
    // which PyObject_Str and PyException_GetCause below rely on.
    PyErr_NormalizeException(&type, &value, &traceback);
    Object t = Object::steal(type), v = Object::steal(value), tb = Object::steal(traceback);
    Object text = Object::steal(PyObject_Str(v.get()));
    Object wrapped;
    if (text) {
        // For a parameter "gain", "'int' object cannot be converted to 'str'" becomes "argument
        // 'gain': 'int' object cannot be converted to 'str'".
        Object message = Object::steal(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
        if (message) wrapped = Object::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
    }
    if (!wrapped) {
        // Puts the original error back over any raised while wrapping. PyErr_Restore takes
        // ownership of all three references, hence release.
        PyErr_Restore(t.release(), v.release(), tb.release());
        return;
    }
    // PyException_GetCause returns a new reference and PyException_SetCause takes one over, so
    // cause needs no release here.
    if (PyObject* cause = PyException_GetCause(v.get())) PyException_SetCause(wrapped.get(), cause);
    PyErr_SetObject(PyExc_TypeError, wrapped.get());
}

}  // namespace vorla::kit
