// velder.utils.tidewire.tidewire: module definition and initialisation.
//
// The module is created once per process (py::module_instance) and never
// finalised. Module exec registers the classes, exports the converters and
// imports what the bodies use, in a fixed order; each class lives in its own
// file and registers itself through one function (tidewire.hpp).
#include "cpy/coro.hpp"
#include "tidewire/rings.hpp"
#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

py::module_instance this_module{"velder.utils.tidewire.tidewire", "tidewire"};

namespace {

constexpr const char* kLoggerModule = "velder.quillet";

// __pyx_capi__: the four converters, for other extension modules. An existing
// dictionary (left by an earlier, failed exec) is reused.
void export_capi() {
    PyObject* capi = PyDict_GetItemString(this_module.dict(), "__pyx_capi__");  // borrowed
    py::ref created;
    if (capi == nullptr) {
        created = py::ref::checked(PyDict_New());
        capi = created.get();
        py::require(PyDict_SetItemString(this_module.dict(), "__pyx_capi__", capi));
    }
    export_converters(capi);
}

// The ring queue type that the classes' constructors call, checked against
// the public header by its import helper (the same checks and texts that a
// user's module gets).
void import_ring() {
    PyTypeObject* type = nullptr;
    if (velder_spsc_queue_import(&type) == nullptr) throw py::error_already_set{};
    // Held for the life of the process (instances are created from it).
    PyObject* old = reinterpret_cast<PyObject*>(spsc_type);
    spsc_type = type;
    Py_XDECREF(old);
}

// `from velder.quillet import DefaultLogger`: the attribute of the loaded
// module, else the import's result, else a submodule of that name. New
// reference; throws ImportError "cannot import name ..." when none exists.
py::ref import_default_logger() {
    PyObject* name = names.DefaultLogger;  // borrowed, interned
    py::ref modname = py::ref::checked(PyUnicode_FromString(kLoggerModule));
    if (py::ref loaded = py::ref::steal(PyImport_GetModule(modname.get()))) {
        if (py::ref value = py::ref::steal(PyObject_GetAttr(loaded.get(), name))) return value;
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set{};
        PyErr_Clear();
    } else if (PyErr_Occurred()) {
        throw py::error_already_set{};
    }
    py::ref fromlist = py::ref::checked(PyList_New(1));
    Py_INCREF(name);
    PyList_SET_ITEM(fromlist.get(), 0, name);
    py::ref module = py::ref::checked(
        PyImport_ImportModuleLevelObject(modname.get(), this_module.dict(), nullptr, fromlist.get(), 0));
    if (py::ref value = py::ref::steal(PyObject_GetAttr(module.get(), name))) return value;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set{};
    PyErr_Clear();
    // A submodule of that name, if one was imported.
    py::ref full = py::ref::checked(PyUnicode_FromFormat("%s.%U", kLoggerModule, name));
    if (py::ref sub = py::ref::steal(PyImport_GetModule(full.get()))) return sub;
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    throw py::error_already_set{};
}

// The body of module exec, after the interned names exist.
void fill_module() {
    // Native functions for other extension modules.
    export_capi();

    // Classes, in this order: fill the table, ready the type, store its
    // __pyx_vtable__, add it to the module, give it its pickling methods.
    PyObject* module = this_module.module();
    register_async_dispatcher(module);
    register_sync_dispatcher(module);
    register_velpipe(module);
    register_cbufferview(module);
    register_async_queue(module);

    // The ring queue type the constructors call.
    import_ring();

    // The logger class and the standard modules the bodies read as globals.
    this_module.set_attr("DefaultLogger", import_default_logger());
    this_module.set_attr("asyncio", py::ref::checked(PyImport_ImportModule("asyncio")));
    this_module.set_attr("sys", py::ref::checked(PyImport_ImportModule("sys")));

    // logger = DefaultLogger(): the module's logger (setup_socket reports
    // through it).
    py::ref logger_class = global(names.DefaultLogger);
    this_module.set_attr("logger", py::ref::checked(PyObject_CallNoArgs(logger_class.get())));

    // Module function setup_socket.
    add_setup_socket(module);

    // The native coroutine types, which the coroutine methods below return.
    py::ready_coroutine_types();

    // Methods that are method objects (defaults, annotations, coroutine
    // marking), once their classes exist:
    attach_async_dispatcher_methods();  // setup, __reader, __reader_var, close
    attach_sync_dispatcher_methods();   // setup, close
    attach_async_queue_methods();       // start_dispatcher, coroutines

    // Module function __pyx_unpickle_AsyncQueue, which rebuilds pickled
    // AsyncQueues:
    add_unpickle_async_queue(module);

    // __test__: an empty doctest table, part of the module's attribute set.
    this_module.set_attr("__test__", py::ref::checked(PyDict_New()));
}

PyObject* module_create(PyObject* spec, PyModuleDef*) { return this_module.create(spec); }

int module_exec(PyObject* module) { return this_module.exec(module, make_names, fill_module); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tidewire", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace


}  // namespace velder::tidewire

PyMODINIT_FUNC PyInit_tidewire(void) { return PyModuleDef_Init(&velder::tidewire::module_def); }
