// Pipeline: a chain of processing objects, each stage's output feeding the next.
//
// The one class that holds Python objects and calls back into Python. Stages are
// found by duck typing (any object with process(array) and, optionally, reset()),
// so vorla's classes and a caller's own objects mix freely. While a stage runs,
// anything may happen: it may call back into this pipeline (process and reset hold
// it only shared), start a garbage collection, or raise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/format.hpp"
#include "kit/method.hpp"
#include "kit/objects.hpp"
#include "kit/rows.hpp"
#include "kit/type.hpp"
#include "registry.hpp"

namespace vorla {

namespace {

struct PipelineState {
    std::vector<kit::Object> stages;  // never empty once constructed; emptied only by clear()

    int traverse(visitproc visit, void* arg) const {
        for (const kit::Object& stage : stages) Py_VISIT(stage.get());
        return 0;
    }

    // Breaks a reference cycle through a stage. The list is emptied before any
    // reference is released, since releasing one can run arbitrary code.
    void clear() {
        std::vector<kit::Object> dropped = std::move(stages);
        stages.clear();
    }
};

PipelineState make_pipeline(std::vector<kit::Object>& processors) {
    if (processors.empty()) kit::raise_value_error("Pipeline requires at least one processor");
    return PipelineState{std::move(processors)};
}

// Method names, interned once for the process.
PyObject* name(const char* text, PyObject*& slot) {
    if (slot == nullptr) slot = kit::check(PyUnicode_InternFromString(text));
    return slot;
}
PyObject* process_name() {
    static PyObject* slot = nullptr;
    return name("process", slot);
}
PyObject* reset_name() {
    static PyObject* slot = nullptr;
    return name("reset", slot);
}

// "{type name}: {str(exception)}" for the exception currently set, which is
// cleared. When str() itself fails with an ordinary exception, a placeholder
// stands in; anything else (an interrupt) propagates instead.
std::string take_exception_text() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    kit::Object t = kit::Object::steal(type), v = kit::Object::steal(value), tb = kit::Object::steal(traceback);
    std::string type_text = "Exception";
    if (t && PyType_Check(t.get())) {
        kit::Object n = kit::Object::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(t.get())));
        Py_ssize_t size = 0;
        const char* utf8 = n ? PyUnicode_AsUTF8AndSize(n.get(), &size) : nullptr;
        if (utf8 != nullptr) type_text.assign(utf8, static_cast<std::size_t>(size));
        else if (!PyErr_ExceptionMatches(PyExc_Exception)) throw kit::PythonError{};
        else PyErr_Clear();
    }
    std::string message = "<exception str() failed>";
    kit::Object s = kit::Object::steal(PyObject_Str(v.get()));
    Py_ssize_t size = 0;
    const char* utf8 = s ? PyUnicode_AsUTF8AndSize(s.get(), &size) : nullptr;
    if (utf8 != nullptr) {
        message.assign(utf8, static_cast<std::size_t>(size));
    } else {
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw kit::PythonError{};
        PyErr_Clear();
    }
    return type_text + ": " + message;
}

// With the stage's exception set: an ordinary exception (derived from Exception)
// becomes the pipeline's ValueError naming the stage; an interrupt or exit request
// (derived from BaseException only) propagates unchanged.
[[noreturn]] void stage_failed(const char* tmpl, std::size_t index) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw kit::PythonError{};
    const std::string text = take_exception_text();
    kit::raise_value_error(kit::format(tmpl, index, text));
}

kit::Strided<float> stage_output(std::size_t index, PyObject* result) {
    try {
        return kit::Converter<kit::Strided<float>>::convert(result);
    } catch (const kit::PythonError&) {
        stage_failed("Pipeline stage {} did not return a 2D float32 array: {}", index);
    }
}

kit::Object pipeline_process(const PipelineState& s, const kit::Strided<float>& input) {
    const std::size_t rows = input.rows;
    kit::NewArray<float> first = kit::new_array<float>(rows, input.cols);
    kit::copy_rows(input, first.data);
    kit::Object current = std::move(first.object);
    // The size is read again on every turn: a collection may clear the list while
    // a stage runs (it never does while this call holds the pipeline, but nothing
    // here depends on that).
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        kit::Object stage = kit::Object::borrow(s.stages[i].get());
        kit::Object result = kit::Object::steal(
            PyObject_CallMethodObjArgs(stage.get(), process_name(), current.get(), nullptr));
        current = kit::Object();  // the array belongs to the stage now
        if (!result) stage_failed("Pipeline stage {} failed: {}", i);
        const kit::Strided<float> out = stage_output(i, result.get());
        if (out.rows != rows) {
            kit::raise_value_error(
                kit::format("Pipeline stage {} changed sample count: expected {}, got {}", i, rows, out.rows));
        }
        kit::NewArray<float> next = kit::new_array<float>(rows, out.cols);
        kit::copy_rows(out, next.data);
        current = std::move(next.object);
    }
    return current;
}

void pipeline_reset(const PipelineState& s) {
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        kit::Object stage = kit::Object::borrow(s.stages[i].get());
        kit::Object result = kit::Object::steal(PyObject_CallMethodObjArgs(stage.get(), reset_name(), nullptr));
        if (result) continue;
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw kit::PythonError{};
        PyErr_Clear();  // a stage without reset, or whose reset failed, is skipped
    }
}

std::uint64_t pipeline_n_stages(const PipelineState& s) { return s.stages.size(); }

std::string pipeline_repr(const PipelineState& s) { return kit::format("Pipeline(n_stages={})", s.stages.size()); }

Py_ssize_t pipeline_len(PyObject* self) noexcept {
    return kit::guarded<Py_ssize_t>(-1, [&] {
        kit::Instance<PipelineState>* obj = kit::instance<PipelineState>(self);
        kit::SharedBorrow borrow(obj->borrow);
        return static_cast<Py_ssize_t>(obj->state.stages.size());
    });
}

constexpr kit::Params<1> kPipelineNew{"Pipeline.__new__()", {"processors"}};
constexpr kit::Params<1> kPipelineProcess{"Pipeline.process()", {"input"}};

PyMethodDef kPipelineMethods[] = {
    kit::fastcall_def("process", kit::method<kPipelineProcess, pipeline_process>,
                      "process($self, input)\n--\n\n"
                      "Run a block through every stage in order and return the last stage's output.\n\n"
                      "Each stage receives a new C-contiguous float32 copy of the previous output\n"
                      "(the first receives a copy of input) and keeps it; its result is copied in\n"
                      "turn. A stage may change the number of channels, never the number of\n"
                      "samples.\n\n"
                      "Args:\n"
                      "    input: 2-D float32 array of shape (samples, channels), any memory layout.\n\n"
                      "Returns:\n"
                      "    New 2-D float32 array: the final stage's output, (samples, channels out).\n\n"
                      "Raises:\n"
                      "    ValueError: If a stage fails, for example on incompatible channel counts\n"
                      "        (\"Pipeline stage {i} failed: {type}: {message}\"), does not return a\n"
                      "        2-D float32 array, or changes the number of samples. Only ordinary\n"
                      "        exceptions are converted: KeyboardInterrupt, SystemExit and other\n"
                      "        exceptions not derived from Exception propagate unchanged.\n\n"
                      "Example:\n"
                      "    >>> pipe = vorla.Pipeline([vorla.CAR(8), vorla.ChannelRouter.select(8, [0, 2, 4])])\n"
                      "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
                      "    >>> pipe.process(block).shape\n"
                      "    (32, 3)\n"),
    kit::noargs_def("reset", kit::method_noargs<pipeline_reset>,
                    "reset($self)\n--\n\n"
                    "Call .reset() on each processor, in order, if the method exists.\n\n"
                    "A stage without reset, or whose reset raises an ordinary exception, is\n"
                    "skipped and the next one is reset; exceptions not derived from Exception\n"
                    "(KeyboardInterrupt, SystemExit) propagate.\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kPipelineProperties[] = {
    kit::property_def("n_stages", kit::getter<pipeline_n_stages>, "Get the number of stages in the pipeline."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

constexpr const char* kPipelineDoc =
    "Pipeline(processors)\n--\n\n"
    "Chain processors so that a block flows through each in turn.\n\n"
    "Sequential chaining: the output of stage N is the input of stage N + 1, so the\n"
    "output channels of stage N must equal the input channels of stage N + 1. A\n"
    "stage is any object whose process(array) takes and returns a 2-D float32\n"
    "(samples, channels) array with the same number of samples: vorla's classes\n"
    "(CAR, SurfaceLaplacian, ChannelRouter, ...) and your own objects alike. The\n"
    "pipeline keeps its own list of the stages; all signal state lives in them.\n\n"
    "Args:\n"
    "    processors: A sequence (list, tuple) of at least one processor.\n\n"
    "Raises:\n"
    "    ValueError: If processors is empty.\n\n"
    "Example:\n"
    "    >>> pipe = vorla.Pipeline([vorla.CAR(8), vorla.ChannelRouter.select(8, [0, 2, 4])])\n"
    "    >>> block = np.random.default_rng(0).standard_normal((32, 8), dtype=np.float32)\n"
    "    >>> out = pipe.process(block)  # (32, 8) -> (32, 3)\n";

}  // namespace

PyObject* create_pipeline(PyObject*) {
    return kit::make_class<PipelineState>({.name = "builtins.Pipeline",
                                           .doc = kPipelineDoc,
                                           .constructor = kit::constructor<kPipelineNew, make_pipeline>,
                                           .repr = kit::repr<pipeline_repr>,
                                           .methods = kPipelineMethods,
                                           .properties = kPipelineProperties,
                                           .length = pipeline_len});
}

}  // namespace vorla
