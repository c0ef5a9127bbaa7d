/*
 * Moves Python exceptions between the interpreter's thread state and owned references, so that C++
 * code can hold, chain, rethrow or report them. fetch() leaves nothing pending and gives ownership
 * to a py_error; restore() hands it back and leaves the py_error empty. write_unraisable() builds
 * on this pair, while handling_exception swaps the separate sys.exc_info() state, so nested scopes
 * must end in reverse order of creation.
 */
#include "cpy/errors.hpp"

#include "cpy/compat.hpp"

#include <cstring>

namespace velder::py {

namespace {

// The source file name as shown in tracebacks: the path from "native/" on,
// so that entries read "native/tidewire/velpipe.cpp", line N.
const char* short_file(const char* path) noexcept {
    // The last match wins, because each search restarts one character after the previous hit:
    // "/src/native/lib/native/cpy/a.cpp" gives "native/cpy/a.cpp". A path without a match is
    // returned whole.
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

py_error py_error::fetch() noexcept {
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    py_error e;
    if (t == nullptr) return e;
    // Normalizing comes first because it may replace all three pointers, and
    // PyException_SetTraceback needs a real exception instance.
    PyErr_NormalizeException(&t, &v, &tb);
    if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
    e.type_ = ref::steal(t);
    e.value_ = ref::steal(v);
    e.tb_ = ref::steal(tb);
    return e;
}

bool py_error::matches(PyObject* exc) const noexcept {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exc) != 0;
}

void py_error::restore() noexcept {
    PyErr_Restore(type_.release(), value_.release(), tb_.release());
}

void py_error::rethrow() {
    restore();
    throw error_already_set{};
}

void py_error::chain_into_pending() noexcept {
    if (!type_ || !PyErr_Occurred()) return;
    PyObject *t, *v, *tb;
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    // An exception must not become its own context. PyException_GetContext returns a new
    // reference, which the else branch has to drop.
    if (v != nullptr && value_ && v != value_.get()) {
        PyObject* ctx = PyException_GetContext(v);
        if (ctx == nullptr)
            PyException_SetContext(v, value_.release());  // steals
        else
            Py_DECREF(ctx);
    }
    type_.reset();
    value_.reset();
    tb_.reset();
    PyErr_Restore(t, v, tb);
}

int py_error::traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(type_.get());
    Py_VISIT(value_.get());
    Py_VISIT(tb_.get());
    return 0;
}

void write_unraisable(const char* qualname) noexcept {
    if (!PyErr_Occurred()) return;
    py_error exc = py_error::fetch();
    // None stands in for a missing part, since a null would end the argument list of
    // PyObject_CallFunctionObjArgs early.
    PyObject* tb = exc.traceback() ? exc.traceback() : Py_None;  // borrowed
    PyObject* value = exc.value() ? exc.value() : Py_None;       // borrowed

    // Print it the way the interpreter prints an uncaught exception.
    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    if (hook != nullptr && hook != Py_None) {
        ref res = ref::steal(PyObject_CallFunctionObjArgs(hook, exc.type(), value, tb, nullptr));
        if (!res) {
            py_error hook_exc = py_error::fetch();
            PySys_WriteStderr("Error in sys.excepthook:\n");
            PyErr_Display(hook_exc.type(), hook_exc.value() ? hook_exc.value() : Py_None,
                          hook_exc.traceback() ? hook_exc.traceback() : Py_None);
            PySys_WriteStderr("\nOriginal exception was:\n");
            PyErr_Display(exc.type(), value, tb);
        }
    } else {
        PySys_WriteStderr("sys.excepthook is missing\n");
        PyErr_Display(exc.type(), value, tb);
    }
    PyErr_Clear();

    ref ctx = ref::steal(PyUnicode_FromString(qualname));
    if (!ctx) PyErr_Clear();
    // restore() empties exc, so the borrowed tb and value must not be used from here on.
    exc.restore();
    PyErr_WriteUnraisable(ctx ? ctx.get() : Py_None);
}

handling_exception::handling_exception(const py_error& e) noexcept {
    PyErr_GetExcInfo(&old_type_, &old_value_, &old_tb_);
    // PyErr_SetExcInfo takes over one reference to each part; these extra ones let e keep its own.
    Py_XINCREF(e.type());
    Py_XINCREF(e.value());
    Py_XINCREF(e.traceback());
    PyErr_SetExcInfo(e.type(), e.value(), e.traceback());  // steals
}

handling_exception::~handling_exception() { PyErr_SetExcInfo(old_type_, old_value_, old_tb_); }

}  // namespace velder::py
