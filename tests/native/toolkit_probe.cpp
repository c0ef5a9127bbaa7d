// Test-only extension `_velder_toolkit_probe`: exercises the pieces of the
// C-API toolkit (native/cpy) that the classes of the bridge use only later
// on: method objects, override dispatch, unraisable reporting, *args
// parsing. Built by tests/conftest.py together with the toolkit sources.
#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/dispatch.hpp"
#include "cpy/errors.hpp"
#include "cpy/lifecycle.hpp"
#include "cpy/method.hpp"

#include <string>

namespace {

namespace py = velder::py;

// Builds an extension module whose Probe type and functions let Python call the toolkit and see
// what it did. Argument parsing is shown by methods that return the parsed values as tuples.
// Override dispatch uses pairs: a Python-facing body calls its native entry with skip_dispatch 1,
// while call_run and call_plain enter with 0, so that a subclass override is looked up first.
// Module init must intern the global name strings before anything can be called, since the entries
// read them when they dispatch.
struct ProbeObject {
    PyObject_HEAD
};

// These interned strings are set during module init and not released; the native entries pass the
// last two to find_override.
PyObject* g_module_name = nullptr;
PyObject* g_name_run = nullptr;
PyObject* g_name_plain = nullptr;

// ---- method objects

// Probe.pair(self, a, b=2) -> (self, a, b)
constexpr const char* kPairNames[] = {"a", "b"};
constexpr py::params kPair{"pair", kPairNames, 1};

PyObject* pair_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb("probe.Probe.pair", [&] {
        PyObject* v[2];
        // v is not initialised here, so the code below relies on parse_args to write every slot,
        // with null for an omitted optional argument.
        py::parse_args(kPair, args, nargs, kwnames, v);
        PyObject* b = v[1] ? v[1] : nullptr;
        // The default lives in two places: this 2 is what a call without b gets, and module init
        // passes a defaults tuple to attach_method. Change both together. On a probe p, p.pair(7)
        // gives (p, 7, 2).
        py::ref two = py::to_py(2L);
        return py::require(PyTuple_Pack(3, self ? self : Py_None, v[0], b ? b : two.get()));
    });
}

const py::method_def kPairDef{"pair", "Probe.pair", "Probe.pair(self, a, b=2)", pair_body};

// Probe.marked(self, a, *, k=None, m=None) -> (a, k, m): keyword-only parameters.
constexpr const char* kMarkedNames[] = {"a", "k", "m"};
// a is required and k and m are the two keyword-only names, so slots 1 and 2 of v may be null.
// With marked(1, m=3) v is {1, null, 3} and the result is (1, None, 3).
constexpr py::params kMarked{"marked", kMarkedNames, 1, py::keyword_only{2}};

PyObject* marked_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb("probe.Probe.marked", [&] {
        PyObject* v[3];
        py::parse_args(kMarked, args, nargs, kwnames, v);
        return py::require(PyTuple_Pack(3, v[0], v[1] ? v[1] : Py_None, v[2] ? v[2] : Py_None));
    });
}

const py::method_def kMarkedDef{"marked", "Probe.marked", "Probe.marked(self, a, *, k=None, m=None)", marked_body};

// Probe.later(self, value) -> a coroutine that returns value
// (asyncio.sleep(0, value)); marked as a coroutine function.
constexpr const char* kLaterNames[] = {"value"};
constexpr py::params kLater{"later", kLaterNames, 1};

PyObject* later_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb("probe.Probe.later", [&] {
        PyObject* v[1];
        py::parse_args(kLater, args, nargs, kwnames, v);
        // asyncio is imported on the call, not at module init. The coroutine is returned without
        // being awaited, so value comes out only when the caller awaits it.
        py::ref asyncio = py::ref::checked(PyImport_ImportModule("asyncio"));
        py::ref sleep = py::ref::checked(PyObject_GetAttrString(asyncio.get(), "sleep"));
        py::ref zero = py::to_py(0L);
        return py::require(PyObject_CallFunctionObjArgs(sleep.get(), zero.get(), v[0], nullptr));
    });
}

const py::method_def kLaterDef{"later", "Probe.later", "Probe.later(self, value)", later_body, true};

// Probe.run(self, x): the Python method backed by native entry run_entry.
PyObject* run_entry(PyObject* self, int skip_dispatch, PyObject* x);

constexpr const char* kRunNames[] = {"x"};
constexpr py::params kRun{"run", kRunNames, 1};

PyObject* run_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb("probe.Probe.run", [&] {
        PyObject* v[1];
        py::parse_args(kRun, args, nargs, kwnames, v);
        // skip_dispatch is 1 because Python's own lookup already chose this body. With 0, an
        // override calling super().run(x) would be found again by run_entry and recurse without
        // end.
        return py::require(run_entry(self, 1, v[0]));
    });
}

const py::method_def kRunDef{"run", "Probe.run", "Probe.run(self, x)", run_body};

// With skip_dispatch 0 a Python override wins and its result is returned as it is; otherwise the
// native text is built. &run_body tells find_override which implementation counts as the native
// one. For x = 5 the native result is "native 5"; %R takes the repr, so a str shows its quotes.
PyObject* run_entry(PyObject* self, int skip_dispatch, PyObject* x) {
    return py::guard_obj([&] {
        if (!skip_dispatch) {
            if (py::ref o = py::find_override(self, g_name_run, &run_body))
                return py::require(PyObject_CallFunctionObjArgs(o.get(), x, nullptr));
        }
        return py::require(PyUnicode_FromFormat("native %R", x));
    });
}

// Probe.plain(self): a PyMethodDef method with its own native entry.
PyObject* plain_entry(PyObject* self, int skip_dispatch);

PyObject* plain_method(PyObject* self, PyObject* args, PyObject* kwds) {
    return py::guard_obj_tb("probe.Probe.plain", [&] {
        py::parse_no_args("plain", args, kwds);
        return py::require(plain_entry(self, 1));
    });
}

PyObject* plain_entry(PyObject* self, int skip_dispatch) {
    return py::guard_obj([&] {
        if (!skip_dispatch) {
            // Here the native implementation is a PyMethodDef function, so it is identified by the
            // same PyCFunction cast that probe_methods stores.
            if (py::ref o = py::find_override(self, g_name_plain, py::as_cfunction(&plain_method)))
                return py::require(PyObject_CallNoArgs(o.get()));
        }
        return py::require(PyUnicode_FromString("native plain"));
    });
}

PyMethodDef probe_methods[] = {
    {"plain", py::as_cfunction(&plain_method), METH_VARARGS | METH_KEYWORDS, "Probe.plain(self)"},
    VELDER_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

PyObject* probe_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] { return py::alloc_instance(type); });
}

// Py_TPFLAGS_BASETYPE allows Python subclasses, without which run and plain could not be
// overridden in one.
PyTypeObject probe_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "_velder_toolkit_probe.Probe",
    .tp_basicsize = sizeof(ProbeObject),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = probe_methods,
    .tp_new = probe_new,
};

// ---- module functions

// call_run(obj, x) / call_plain(obj): the native entries with skip_dispatch 0.
PyObject* call_run(PyObject*, PyObject* args) {
    PyObject *o, *x;
    if (!PyArg_ParseTuple(args, "O!O", &probe_type, &o, &x)) return nullptr;
    return run_entry(o, 0, x);
}

PyObject* call_plain(PyObject*, PyObject* o) {
    // METH_O passes the object with no format check, so the type test that call_run gets from O!
    // is made by hand.
    if (!PyObject_TypeCheck(o, &probe_type)) {
        PyErr_SetString(PyExc_TypeError, "not a Probe");
        return nullptr;
    }
    return plain_entry(o, 0);
}

// report(name, exc, outer): with `outer` pending (kept aside by an
// error_scope), raises `exc` and writes it as unraisable under `name`; then
// returns with `outer` raised again.
PyObject* report(PyObject*, PyObject* args) {
    const char* name;
    PyObject *exc, *outer;
    if (!PyArg_ParseTuple(args, "sOO", &name, &exc, &outer)) return nullptr;
    // The type of outer is used as the exception type, so outer and exc must be exception
    // instances. report("n", ValueError(), KeyError()) writes the ValueError and leaves the caller
    // with the KeyError.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(outer)), outer);
    {
        py::error_scope keep;
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
        py::add_traceback("probe.report");
        py::write_unraisable(name);
        if (PyErr_Occurred()) return nullptr;  // must have been consumed
    }
    return nullptr;  // `outer` is pending again
}

// star(*args, **kwargs) -> args, through the *args form of the parser.
constexpr py::params kStar{"star", true};

PyObject* star(PyObject*, PyObject* args, PyObject* kwds) {
    return py::guard_obj_tb("probe.star", [&] {
        py::ref rest;
        py::parse_args(kStar, args, kwds, nullptr, &rest);
        return rest.release();
    });
}

// convert(kind, obj): one of the toolkit's converters by name.
PyObject* convert(PyObject*, PyObject* args) {
    const char* kind;
    PyObject* o;
    if (!PyArg_ParseTuple(args, "sO", &kind, &o)) return nullptr;
    // Each numeric kind goes from Python to the C type and back, so the caller sees the converted
    // value or the converter's error. The result of exact_arg is borrowed, so those branches take
    // a reference before returning it.
    return py::guard_obj([&]() -> PyObject* {
        std::string k(kind);
        if (k == "size_t") return PyLong_FromSize_t(py::as_size_t(o));
        if (k == "int") return PyLong_FromLong(py::as_int(o));
        if (k == "long") return PyLong_FromLong(py::as_long(o));
        if (k == "uint16_t") return PyLong_FromLong(py::as_uint16(o));
        if (k == "socket") return PyLong_FromLong(py::as_socket(o));
        if (k == "bool") return PyBool_FromLong(py::as_bool(o));
        if (k == "str") return py::ref::borrow(py::exact_arg(o, &PyUnicode_Type, "host", false)).release();
        if (k == "str_or_none") return py::ref::borrow(py::exact_arg(o, &PyUnicode_Type, "host", true)).release();
        if (k == "tuple") return py::ref::borrow(py::exact_arg(o, &PyTuple_Type, "__pyx_state", true)).release();
        if (k == "expected") py::raise_expected("tuple", o);
        py::raise(PyExc_ValueError, "unknown kind");
    });
}

PyMethodDef module_methods[] = {
    {"call_run", call_run, METH_VARARGS, nullptr},
    {"call_plain", call_plain, METH_O, nullptr},
    {"report", report, METH_VARARGS, nullptr},
    {"star", py::as_cfunction(&star), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"convert", convert, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velder_toolkit_probe", nullptr, -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velder_toolkit_probe(void) {
    return py::guard_obj([]() -> PyObject* {
        g_module_name = py::require(PyUnicode_InternFromString("_velder_toolkit_probe"));
        g_name_run = py::require(PyUnicode_InternFromString("run"));
        g_name_plain = py::require(PyUnicode_InternFromString("plain"));
        // PyType_Ready creates the type's dict, so it comes before methods are attached.
        py::require(PyType_Ready(&probe_type));
        py::ref annotations = py::ref::checked(Py_BuildValue("{ss}", "return", "None"));
        py::ref defaults = py::ref::checked(Py_BuildValue("(i)", 2));
        py::attach_method(&probe_type, kPairDef, g_module_name, defaults.get(), annotations.get());
        py::attach_method(&probe_type, kMarkedDef, g_module_name);
        py::attach_method(&probe_type, kLaterDef, g_module_name);
        py::attach_method(&probe_type, kRunDef, g_module_name);
        py::ref m = py::ref::checked(PyModule_Create(&module_def));
        py::require(PyModule_AddType(m.get(), &probe_type));
        py::ref fn = py::make_method(kPairDef, nullptr, g_module_name);
        // PyModule_AddObject steals a reference on success, so it is given a new one while fn
        // keeps and later drops its own.
        py::require(PyModule_AddObject(m.get(), "free_pair", fn.new_ref()));
        return m.release();
    });
}
