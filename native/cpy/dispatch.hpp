// Override dispatch for native entries that also back a Python method.
//
// Rules of use:
//  * A native entry with a `skip_dispatch` argument starts with
//        if (!skip_dispatch)
//            if (ref o = find_override(self, names.setup, own_body)) { call o; return; }
//    where `own_body` is the body of the class's own Python method (the
//    PyCFunction of its PyMethodDef, or the `method_impl` of its method
//    object). The Python method itself calls the entry with skip_dispatch 1.
//  * The lookup happens only when the object's type gives instances a dict,
//    is a heap type (a Python subclass) or is abstract; otherwise nothing can
//    override and no attribute is fetched.
#pragma once

#include "cpy/compat.hpp"
#include "cpy/method.hpp"
#include "cpy/ref.hpp"

namespace velder::py {

// Whether `self`'s type may carry a Python override at all.
inline bool may_override(PyObject* self) noexcept {
    PyTypeObject* t = Py_TYPE(self);
    return compat::instances_have_dict(t) || (t->tp_flags & (Py_TPFLAGS_IS_ABSTRACT | Py_TPFLAGS_HEAPTYPE)) != 0;
}

namespace detail {
// The function object behind a bound method, or `attr` itself (borrowed).
inline PyObject* unbound(PyObject* attr) noexcept {
    return PyMethod_Check(attr) ? PyMethod_Function(attr) : attr;
}
}  // namespace detail

// Returns the attribute `name` of `self` when it is a Python override of the
// method whose body is `own`, or an empty ref when the class's own method
// applies. Throws when the attribute lookup fails.
inline ref find_override(PyObject* self, PyObject* name, PyCFunction own) {
    if (!may_override(self)) return {};
    ref attr = ref::checked(PyObject_GetAttr(self, name));
    if (PyCFunction_Check(attr.get()) && PyCFunction_GetFunction(attr.get()) == own) return {};
    return attr;
}

inline ref find_override(PyObject* self, PyObject* name, method_impl own) {
    if (!may_override(self)) return {};
    ref attr = ref::checked(PyObject_GetAttr(self, name));
    if (method_body(detail::unbound(attr.get())) == own) return {};
    return attr;
}

}  // namespace velder::py
