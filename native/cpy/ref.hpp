// Owning and borrowed references to Python objects, the "a Python error is
// set" exception, and the noexcept trampolines that turn it back into the
// NULL / -1 convention of the C API.
//
// Rules of use:
//  * `ref` owns exactly one reference. Build it with `ref::steal` from a
//    function that returns a new reference, or `ref::borrow` to take a new
//    reference to a borrowed pointer. `release()` hands the reference to
//    CPython (for example as a slot's return value).
//  * A bare `PyObject*` is a borrowed pointer; mark the line `// borrowed`
//    where that is not obvious.
//  * Never keep a `ref` in static storage: its destructor would run at process
//    exit, after the interpreter is gone. Process-wide objects are plain
//    `PyObject*` values that are never released (interned names through
//    `intern_into`).
//  * Helpers report failure by throwing `error_already_set` with the Python
//    exception already set; `require()` does this for NULL / negative
//    results. Every entry point that CPython calls goes through one of the
//    `guard_*` trampolines, so no C++ exception ever crosses into CPython.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

namespace velder::py {

// Thrown when a Python exception is set and the caller must unwind.
struct error_already_set {};

// Returns `p` unchanged; throws when it is NULL (an exception is set).
inline PyObject* require(PyObject* p) {
    if (p == nullptr) throw error_already_set{};
    return p;
}

// Returns `rc` unchanged; throws when it is negative (an exception is set).
inline int require(int rc) {
    if (rc < 0) throw error_already_set{};
    return rc;
}

// Sets `exc` with `msg` and throws.
[[noreturn]] inline void raise(PyObject* exc, const char* msg) {
    PyErr_SetString(exc, msg);
    throw error_already_set{};
}

// An owned (strong) reference, or empty.
class ref {
public:
    constexpr ref() noexcept = default;
    constexpr ref(std::nullptr_t) noexcept {}

    // Takes over a new reference (may be NULL).
    [[nodiscard]] static ref steal(PyObject* p) noexcept { return ref(p); }
    // Takes a new reference to a borrowed pointer (may be NULL).
    [[nodiscard]] static ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return ref(p);
    }
    // Takes over a new reference; throws when it is NULL.
    [[nodiscard]] static ref checked(PyObject* p) { return ref(require(p)); }

    ref(const ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    ref(ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    ref& operator=(const ref& o) noexcept {
        ref tmp(o);
        swap(tmp);
        return *this;
    }
    ref& operator=(ref&& o) noexcept {
        ref tmp(std::move(o));
        swap(tmp);
        return *this;
    }
    ~ref() { Py_XDECREF(p_); }

    [[nodiscard]] PyObject* get() const noexcept { return p_; }
    // Gives up ownership: the caller now owns the reference.
    [[nodiscard]] PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    // Drops the held reference (if any) and takes over `p`. The old object is
    // released only after the new one is stored, as Py_XSETREF does, so a
    // finalizer that runs during the decref never sees a dangling field.
    void reset(PyObject* p = nullptr) noexcept {
        PyObject* old = p_;
        p_ = p;
        Py_XDECREF(old);
    }
    // A new reference for the caller, this one kept.
    [[nodiscard]] PyObject* new_ref() const noexcept {
        Py_XINCREF(p_);
        return p_;
    }
    void swap(ref& o) noexcept { std::swap(p_, o.p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    explicit ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

// A new reference to None.
[[nodiscard]] inline ref none() noexcept { return ref::borrow(Py_None); }

// Interns `text` into `slot` once (process-wide, never released). Throws
// error_already_set.
inline void intern_into(PyObject*& slot, const char* text) {
    if (slot == nullptr) slot = require(PyUnicode_InternFromString(text));
}

// Replaces an object field that holds a strong reference, dropping the old one
// after the new one is stored. `value` is stolen.
inline void set_field(PyObject*& field, PyObject* value) noexcept {
    PyObject* old = field;
    field = value;
    Py_XDECREF(old);
}

// Converts an escaping C++ exception into a Python one. Call only from a
// catch block.
inline void translate_current_exception() noexcept {
    try {
        throw;
    } catch (const error_already_set&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in velder");
    }
}

// The trampoline family. `guarded` runs `f` and returns its result; a C++
// exception becomes the pending Python exception, `on_error()` runs (it
// must not throw), and the result is `failed`. The members below (and the
// traceback-adding ones of errors.hpp) are its two shapes.
template <class R, class F, class OnError>
R guarded(R failed, F&& f, OnError&& on_error) noexcept {
    try {
        return std::forward<F>(f)();
    } catch (...) {
        translate_current_exception();
        on_error();
        return failed;
    }
}

// Trampoline for entries that return a new reference or NULL.
template <class F>
PyObject* guard_obj(F&& f) noexcept {
    return guarded<PyObject*>(nullptr, std::forward<F>(f), [] {});
}

// Trampoline for entries that return 0 on success or -1 with an exception.
template <class F>
int guard_int(F&& f) noexcept {
    return guarded(-1, std::forward<F>(f), [] {});
}

// Keeps the thread's pending exception aside for its lifetime (finalizers,
// error reports) and puts it back on exit.
class error_scope {
public:
    error_scope() noexcept { PyErr_Fetch(&type_, &value_, &tb_); }
    ~error_scope() { PyErr_Restore(type_, value_, tb_); }
    error_scope(const error_scope&) = delete;
    error_scope& operator=(const error_scope&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* tb_ = nullptr;
};

// Releases the GIL for its lifetime (Py_BEGIN/END_ALLOW_THREADS).
class gil_release {
public:
    gil_release() noexcept : state_(PyEval_SaveThread()) {}
    ~gil_release() { PyEval_RestoreThread(state_); }
    gil_release(const gil_release&) = delete;
    gil_release& operator=(const gil_release&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace velder::py
