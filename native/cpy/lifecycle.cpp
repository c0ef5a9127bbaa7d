#include "lifecycle.hpp"

#include "args.hpp"
#include "errors.hpp"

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
