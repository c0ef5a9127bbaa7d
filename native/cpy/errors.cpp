#include "errors.hpp"

#include "compat.hpp"

#include <cstring>

namespace velder::py {

namespace {

// The source file name as shown in tracebacks: the path from "native/" on,
// so that entries read "native/tidewire/velpipe.cpp", line N.
const char* short_file(const char* path) noexcept {
    const char* best = path;
    for (const char* p = path; (p = std::strstr(p, "native/")) != nullptr; ++p) best = p;
    return best;
}

}  // namespace

void add_traceback(const char* funcname, std::source_location where) noexcept {
    // Keeps the pending exception and chains a new frame with a code object
    // named `funcname` onto its traceback.
    compat::add_traceback_entry(funcname, short_file(where.file_name()), static_cast<int>(where.line()));
}

caught_exception caught_exception::fetch() noexcept {
    PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    return caught_exception{ref::steal(t), ref::steal(v), ref::steal(tb)};
}

void caught_exception::restore() noexcept {
    PyErr_Restore(type.release(), value.release(), tb.release());
}

void write_unraisable(const char* qualname) noexcept {
    if (!PyErr_Occurred()) return;
    caught_exception exc = caught_exception::fetch();
    PyObject* tb = exc.tb ? exc.tb.get() : Py_None;
    PyObject* value = exc.value ? exc.value.get() : Py_None;

    // Print it the way the interpreter prints an uncaught exception.
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    if (hook != nullptr && hook != Py_None) {
        ref res = ref::steal(PyObject_CallFunctionObjArgs(hook, exc.type.get(), value, tb, nullptr));
        if (!res) {
            caught_exception hook_exc = caught_exception::fetch();
            PySys_WriteStderr("Error in sys.excepthook:\n");
            PyErr_Display(hook_exc.type.get(), hook_exc.value ? hook_exc.value.get() : Py_None,
                          hook_exc.tb ? hook_exc.tb.get() : Py_None);
            PySys_WriteStderr("\nOriginal exception was:\n");
            PyErr_Display(exc.type.get(), value, tb);
        }
    } else {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_Display(exc.type.get(), value, tb);
    }
    PyErr_Clear();

    ref ctx = ref::steal(PyUnicode_FromString(qualname));
    if (!ctx) PyErr_Clear();
    exc.restore();
    PyErr_WriteUnraisable(ctx ? ctx.get() : Py_None);
}

handling_exception::handling_exception(PyObject* type, PyObject* value, PyObject* tb) noexcept {
    PyErr_GetExcInfo(&old_type_, &old_value_, &old_tb_);
    PyErr_SetExcInfo(type, value, tb);
}

handling_exception::~handling_exception() { PyErr_SetExcInfo(old_type_, old_value_, old_tb_); }

}  // namespace velder::py
