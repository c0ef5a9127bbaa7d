/*
 * Implements a callable Python type whose instances pair a static method_def with per-object
 * attributes. make_method() builds and tracks an instance, and attach_method() also puts it into a
 * class dictionary. Calls arrive in method_vectorcall(), which splits off and checks self when
 * there is an owner, then runs the body from the method_def. Because a class and its methods refer
 * to each other, the type takes part in garbage collection.
 */
#include "cpy/method.hpp"

#include <cstddef>

namespace velder::py {

namespace {

struct method_object {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const method_def* def;
    PyTypeObject* owner;  // strong reference, or NULL for a plain function
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* defaults;     // tuple or NULL
    PyObject* annotations;  // dict, created on first access when not given
    PyObject* dict;
};

method_object* as_method(PyObject* o) noexcept { return reinterpret_cast<method_object*>(o); }

// With an owner, the first positional argument becomes self and the rest moves up by one. For
// obj.f(1, k=2) called without a bound object, args is {obj, 1, 2} and nargs is 2; the body gets
// self = obj, args {1, 2}, nargs 1 and kwnames ("k",). Keyword values follow the positional ones,
// so the shift keeps them in place.
PyObject* method_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    method_object* m = as_method(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (m->owner == nullptr) return m->def->impl(nullptr, args, nargs, kwnames);
    // Reached by a call such as Class.f() with no positional argument; keyword arguments do not
    // count towards nargs.
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' of '%.100s' object needs an argument", m->name,
                     m->owner->tp_name);
        return nullptr;
    }
    PyObject* self = args[0];  // borrowed
    // A call through the class can pass any object as self, and the body relies on its type.
    // Instances of subclasses pass.
    if (!PyObject_TypeCheck(self, m->owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object",
                     m->name, m->owner->tp_name, Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return m->def->impl(self, args + 1, nargs - 1, kwnames);
}

// Access through the class, or with None as the instance, yields the object itself as a new
// reference; otherwise a bound method is made.
PyObject* method_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

int method_traverse(PyObject* self, visitproc visit, void* arg) {
    method_object* m = as_method(self);
    Py_VISIT(m->owner);
    Py_VISIT(m->module);
    Py_VISIT(m->defaults);
    Py_VISIT(m->annotations);
    Py_VISIT(m->dict);
    return 0;
}

// Leaves owner in place although method_traverse visits it: with a null owner, a later call would
// take the plain-function path and give the body a null self. The remaining fields are strings,
// which cannot form cycles.
int method_clear(PyObject* self) {
    method_object* m = as_method(self);
    Py_CLEAR(m->module);
    Py_CLEAR(m->defaults);
    Py_CLEAR(m->annotations);
    Py_CLEAR(m->dict);
    return 0;
}

void method_dealloc(PyObject* self) {
    method_object* m = as_method(self);
    // Untracking comes first, so that the collector cannot visit the object while its fields are
    // being dropped.
    PyObject_GC_UnTrack(self);
    method_clear(self);
    Py_CLEAR(m->owner);
    Py_CLEAR(m->name);
    Py_CLEAR(m->qualname);
    Py_CLEAR(m->doc);
    PyObject_GC_Del(self);
}

PyObject* method_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_method(self)->qualname, self);
}

// Returns a new reference, as a getter must, and covers fields that were never given or that
// method_clear() has emptied.
PyObject* or_none(PyObject* o) {
    PyObject* r = o ? o : Py_None;
    Py_INCREF(r);
    return r;
}

PyObject* get_name(PyObject* self, void*) { return or_none(as_method(self)->name); }
PyObject* get_qualname(PyObject* self, void*) { return or_none(as_method(self)->qualname); }
PyObject* get_doc(PyObject* self, void*) { return or_none(as_method(self)->doc); }
PyObject* get_module(PyObject* self, void*) { return or_none(as_method(self)->module); }
PyObject* get_defaults(PyObject* self, void*) { return or_none(as_method(self)->defaults); }
// None in every case, as method_def and make_method() have no place for keyword-only defaults.
PyObject* get_kwdefaults(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_annotations(PyObject* self, void*) {
    method_object* m = as_method(self);
    if (m->annotations == nullptr) {
        // The new dict is stored, so that changes made through one access are seen by the next.
        m->annotations = PyDict_New();
        if (m->annotations == nullptr) return nullptr;
    }
    Py_INCREF(m->annotations);
    return m->annotations;
}

// asyncio.coroutines._is_coroutine for a coroutine method, else
// AttributeError (so getattr(f, "_is_coroutine", None) is None).
PyObject* get_is_coroutine(PyObject* self, void*) {
    if (!as_method(self)->def->coroutine) {
        PyErr_SetString(PyExc_AttributeError, "_is_coroutine");
        return nullptr;
    }
    // Importing on access lets classes with coroutine methods be set up without loading asyncio
    // here.
    ref mod = ref::steal(PyImport_ImportModule("asyncio.coroutines"));
    if (!mod) return nullptr;
    return PyObject_GetAttrString(mod.get(), "_is_coroutine");
}

PyGetSetDef method_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__annotations__", get_annotations, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter pass the instance as the first argument
// instead of creating a bound method, which works because method_vectorcall() expects self there.
// tp_call goes through the same vectorcall pointer, so both call paths share its checks.
PyTypeObject g_method_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder_function",
    .tp_basicsize = sizeof(method_object),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(method_object, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = method_traverse,
    .tp_clear = method_clear,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
    .tp_dictoffset = offsetof(method_object, dict),
};

}  // namespace

PyTypeObject* method_type() {
    require(PyType_Ready(&g_method_type));
    return &g_method_type;
}

ref make_method(const method_def& def, PyTypeObject* owner, PyObject* module_name, PyObject* defaults,
                PyObject* annotations) {
    // Steps that can fail run before the allocation, because PyObject_GC_New leaves the fields
    // uninitialized and a half-built object could not be released normally. If one fails, the refs
    // free what exists so far.
    PyTypeObject* type = method_type();
    ref name = ref::checked(PyUnicode_InternFromString(def.name));
    ref qualname = ref::checked(PyUnicode_FromString(def.qualname));
    ref doc = def.doc ? ref::checked(PyUnicode_FromString(def.doc)) : ref();
    auto* m = PyObject_GC_New(method_object, type);
    if (m == nullptr) throw error_already_set{};
    m->vectorcall = method_vectorcall;
    m->def = &def;  // a static method_def (see the rules of use): outlives the object
    // The method object owns a reference to each of the following fields
    // (taken over from the refs above, or added here), dropped by its
    // deallocation.
    Py_XINCREF(owner);
    m->owner = owner;
    m->name = name.release();
    m->qualname = qualname.release();
    m->doc = doc.release();
    Py_XINCREF(module_name);
    m->module = module_name;
    Py_XINCREF(defaults);
    m->defaults = defaults;
    Py_XINCREF(annotations);
    m->annotations = annotations;
    m->dict = nullptr;
    // Tracked only once each visited field is set, since the collector may traverse the object
    // from this point on.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(m));
    return ref::steal(reinterpret_cast<PyObject*>(m));
}

void attach_method(PyTypeObject* owner, const method_def& def, PyObject* module_name, PyObject* defaults,
                   PyObject* annotations) {
    ref m = make_method(def, owner, module_name, defaults, annotations);
    require(PyDict_SetItemString(owner->tp_dict, def.name, m.get()));
    // Writing to tp_dict directly bypasses the type's attribute cache, so the cache must be
    // invalidated or lookups could still find the old entry.
    PyType_Modified(owner);
}

method_impl method_body(PyObject* o) noexcept {
    // An exact type comparison is enough, because the type lacks Py_TPFLAGS_BASETYPE and cannot be
    // subclassed. For other objects the null result differs from a real body, so find_override()
    // treats them as overrides.
    if (Py_TYPE(o) != &g_method_type) return nullptr;
    return as_method(o)->def->impl;
}

}  // namespace velder::py
