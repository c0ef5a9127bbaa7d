// Object lifecycle helpers shared by the classes: allocation, the finalizer
// step of deallocation, and the pickling refusal.
//
// Rules of use:
//  * tp_new calls `alloc_instance(type)` and then sets the table pointer and
//    the fields' creation values; it ignores its arguments.
//  * tp_dealloc starts with
//        if (finalize_from_dealloc(self, &Class_dealloc)) return;  // resurrected
//    then untracks (GC types), runs its own teardown, drops the object fields
//    and calls Py_TYPE(self)->tp_free(self).
//  * Classes that refuse pickling put VELDER_REFUSE_PICKLING into their
//    PyMethodDef table: `__reduce__()` and `__setstate__(__pyx_state)` check
//    their arguments, then raise TypeError "no default __reduce__ due to
//    non-trivial __cinit__".
#pragma once

#include "cpy/method.hpp"
#include "cpy/ref.hpp"

namespace velder::py {

// A zero-filled instance of `type` (new reference); an abstract type defers
// to object.__new__ with no arguments, which raises. Throws on failure.
inline PyObject* alloc_instance(PyTypeObject* type) {
    if (type->tp_flags & Py_TPFLAGS_IS_ABSTRACT) {
        ref empty = ref::checked(PyTuple_New(0));
        return require(PyBaseObject_Type.tp_new(type, empty.get(), nullptr));
    }
    return require(type->tp_alloc(type, 0));
}

// Runs the finalizer of a Python subclass (tp_finalize) from the class's own
// deallocator, once. Returns true when the object was resurrected: the
// deallocator must then stop.
inline bool finalize_from_dealloc(PyObject* self, destructor own_dealloc) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    if (t->tp_finalize == nullptr || t->tp_dealloc != own_dealloc) return false;
    if (PyType_IS_GC(t) && PyObject_GC_IsFinalized(self)) return false;
    return PyObject_CallFinalizerFromDealloc(self) != 0;
}

// GIL held. Waits until `done()` (tested with the GIL) is true: runs one
// `step()` at a time with the GIL released (a bounded wait: a timed join, a
// short sleep), then the signal handlers, like threading.Thread.join, so
// that Ctrl-C interrupts the wait. Throws the handlers' exception.
template <class Done, class Step>
void wait_interruptibly(Done&& done, Step&& step) {
    while (!done()) {
        {
            // Other Python threads run meanwhile (the thread being waited for
            // may need the GIL to finish): `step` must touch no Python object,
            // and `done` re-checks the state with the GIL back.
            gil_release nogil;
            step();
        }
        if (PyErr_CheckSignals() < 0) throw error_already_set{};
    }
}

// Deallocation that closes the object runs Python code (a subclass's
// close() may store `self` somewhere), so it belongs in the finalizer, where
// the interpreter's protocol (PEP 442) runs it once and keeps an object that
// close() resurrected alive:
//   tp_finalize = Class_finalize, which calls
//       close_in_finalizer(self, &Class_close_rc, "<qualified>.__dealloc__");
//   tp_dealloc starts with
//       if (close_on_dealloc(self, &Class_finalize)) return;  // resurrected
//   and then tears down without running Python code.
// `close_rc` returns 0, or -1 with an exception set; a failure is written as
// unraisable under `name`, and the pending exception is kept.
void close_in_finalizer(PyObject* self, int (*close_rc)(PyObject*), const char* name) noexcept;

// Runs the class's finalizer `finalize` from tp_dealloc if it has not run
// (once per object). A Python subclass with a __del__ of its own has that in
// the finalizer slot; `finalize` then runs after it at every deallocation.
// Returns true when the object was resurrected: tp_dealloc must then stop.
bool close_on_dealloc(PyObject* self, destructor finalize) noexcept;

PyObject* refuse_reduce(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
PyObject* refuse_setstate(PyObject* self, PyObject* args, PyObject* kwds) noexcept;

}  // namespace velder::py

#define VELDER_REFUSE_PICKLING                                                                                 \
    {"__reduce__", ::velder::py::as_cfunction(&::velder::py::refuse_reduce), METH_VARARGS | METH_KEYWORDS,      \
     nullptr},                                                                                                 \
    {                                                                                                          \
        "__setstate__", ::velder::py::as_cfunction(&::velder::py::refuse_setstate),                            \
            METH_VARARGS | METH_KEYWORDS, nullptr                                                              \
    }
