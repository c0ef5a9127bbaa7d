// Error helpers: named traceback entries, trampolines that add them, errors
// reported as unraisable, and the "exception being handled" scope of an
// except clause.
//
// Rules of use:
//  * Every Python-visible entry wraps its body in `guard_obj_tb` or
//    `guard_int_tb` with its qualified name
//    ("velder.utils.tidewire.tidewire.VelPipe.__init__"): a failure then gets
//    its traceback entry in one place, and no C++ exception escapes.
//  * Native entries that fail with a Python exception (loaders, converters)
//    call `add_traceback(name)` themselves before returning -1.
//  * Errors that cannot propagate (receiver threads, deallocation) go to
//    `write_unraisable(name)`, with the GIL held. Callers that must keep an
//    outer pending exception wrap the work in an `error_scope` (ref.hpp).
//  * `py_error` takes the pending exception out of the thread state and owns
//    it, to inspect it, put it back or chain it to a later one.
//  * `handling_exception` makes a caught exception the one "being handled"
//    (sys.exc_info()), so that an exception raised inside the handler gets it
//    as its __context__, as in a Python except clause.
#pragma once

#include "cpy/ref.hpp"

#include <source_location>

namespace velder::py {

// Adds a traceback entry named `funcname` to the pending exception. The file
// and line shown are those of the caller's source.
void add_traceback(const char* funcname,
                   std::source_location where = std::source_location::current()) noexcept;

// Trampoline for Python-visible entries returning a new reference or NULL;
// a failure gets the traceback entry `funcname`.
template <class F>
PyObject* guard_obj_tb(const char* funcname, F&& f,
                       std::source_location where = std::source_location::current()) noexcept {
    return guarded<PyObject*>(nullptr, std::forward<F>(f), [&] { add_traceback(funcname, where); });
}

// Trampoline for Python-visible entries returning 0, or -1 with an exception;
// a failure gets the traceback entry `funcname`.
template <class F>
int guard_int_tb(const char* funcname, F&& f,
                 std::source_location where = std::source_location::current()) noexcept {
    return guarded(-1, std::forward<F>(f), [&] { add_traceback(funcname, where); });
}

// Prints the pending exception with its traceback to standard error, as the
// interpreter prints an uncaught exception (through sys.excepthook), then
// reports it to the unraisable-exception hook with the text `qualname` as the
// object. Clears the exception; does nothing when none is set. Needs the GIL.
//
// Unlike PyErr_Print, a SystemExit or KeyboardInterrupt is reported like any
// other error: it never ends the process from a receiver thread or a
// deallocator.
void write_unraisable(const char* qualname) noexcept;

// A Python exception taken out of the thread state, owned. Empty when there
// was none.
class py_error {
public:
    py_error() noexcept = default;
    py_error(py_error&&) noexcept = default;
    py_error& operator=(py_error&&) noexcept = default;

    // Takes the pending exception (normalized, with its traceback attached to
    // the value), leaving none pending.
    [[nodiscard]] static py_error fetch() noexcept;

    [[nodiscard]] bool empty() const noexcept { return !type_; }
    // True when the held exception matches `exc` (a class or a tuple).
    [[nodiscard]] bool matches(PyObject* exc) const noexcept;
    [[nodiscard]] PyObject* type() const noexcept { return type_.get(); }    // borrowed
    [[nodiscard]] PyObject* value() const noexcept { return value_.get(); }  // borrowed
    [[nodiscard]] PyObject* traceback() const noexcept { return tb_.get(); } // borrowed

    // Makes the held exception the pending one again; this becomes empty.
    void restore() noexcept;
    // restore(), then throws error_already_set.
    [[noreturn]] void rethrow();
    // Sets the held exception as the __context__ of the pending exception
    // unless that one has a context already; this becomes empty.
    void chain_into_pending() noexcept;

    // Reference visitor for tp_traverse.
    int traverse(visitproc visit, void* arg) const noexcept;

private:
    ref type_, value_, tb_;
};

// True when the pending exception matches `exc` (a class or a tuple), for
// use in a catch handler of error_already_set.
[[nodiscard]] inline bool error_matches(PyObject* exc) noexcept {
    return PyErr_ExceptionMatches(exc) != 0;
}

// Makes the exception `e` the one being handled (sys.exc_info()) for its
// lifetime and restores the previous one afterwards; `e` keeps its own
// references.
class handling_exception {
public:
    explicit handling_exception(const py_error& e) noexcept;
    ~handling_exception();
    handling_exception(const handling_exception&) = delete;
    handling_exception& operator=(const handling_exception&) = delete;

private:
    PyObject* old_type_ = nullptr;
    PyObject* old_value_ = nullptr;
    PyObject* old_tb_ = nullptr;
};

}  // namespace velder::py
