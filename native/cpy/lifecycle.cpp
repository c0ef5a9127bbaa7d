#include "cpy/lifecycle.hpp"

#include "cpy/args.hpp"
#include "cpy/errors.hpp"

#include <string>

namespace velder::py {

namespace {

// "<full name of the defining class>.<method>": the defining class is the
// first static type in the MRO of `self`'s type (a Python subclass is a heap
// type).
std::string entry_name(PyObject* self, const char* method) {
    PyTypeObject* t = Py_TYPE(self);
    while (t->tp_base != nullptr && (t->tp_flags & Py_TPFLAGS_HEAPTYPE)) t = t->tp_base;
    return std::string(t->tp_name) + "." + method;
}

constexpr const char* kStateNames[] = {"__pyx_state"};
constexpr params kReduce{"__reduce__"};
constexpr params kSetstate{"__setstate__", kStateNames, 1};

[[noreturn]] void refuse() {
    raise(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
}

}  // namespace

void close_in_finalizer(PyObject* self, int (*close_rc)(PyObject*), const char* name) noexcept {
    error_scope saved;
    if (close_rc(self) < 0) write_unraisable(name);
}

bool close_on_dealloc(PyObject* self, destructor finalize) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    // Our finalizer in the slot (this class, or a subclass that inherits
    // it): the interpreter runs it at most once, also when the collector or
    // a subclass's deallocator already did.
    if (t->tp_finalize == finalize) return PyObject_CallFinalizerFromDealloc(self) < 0;
    // A subclass's __del__ took the slot (and has run): close here, inside
    // the same temporary revival the interpreter uses.
    Py_SET_REFCNT(self, 1);
    finalize(self);
    Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
    if (Py_REFCNT(self) == 0) return false;
    // Resurrected. A subclass's deallocator drops its reference to the type
    // after ours returns; the surviving instance needs one.
    if (t->tp_flags & Py_TPFLAGS_HEAPTYPE) Py_INCREF(t);
    if (PyType_IS_GC(t) && !PyObject_GC_IsTracked(self)) PyObject_GC_Track(self);
    return true;
}

PyObject* refuse_reduce(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    std::string name;
    try {
        name = entry_name(self, "__reduce__");
    } catch (...) {
        return PyErr_NoMemory();
    }
    return guard_obj_tb(name.c_str(), [&]() -> PyObject* {
        parse_args(kReduce, args, kwds, nullptr);
        refuse();
    });
}

PyObject* refuse_setstate(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    std::string name;
    try {
        name = entry_name(self, "__setstate__");
    } catch (...) {
        return PyErr_NoMemory();
    }
    return guard_obj_tb(name.c_str(), [&]() -> PyObject* {
        PyObject* state[1];
        parse_args(kSetstate, args, kwds, state);
        refuse();
    });
}

}  // namespace velder::py
