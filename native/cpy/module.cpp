/*
 * Builds a module object, binds it to the first interpreter that asks for it, and carries it
 * through the steps of initialisation. The steps share module_, dict_ and builtins_: begin() has
 * to record the module first because the later steps read it, and set_builtins_and_check_version()
 * fills the two borrowed pointers that global() searches. If a step throws, fail() forgets the
 * module, so begin() accepts a fresh one.
 */
#include "cpy/module.hpp"

#include "cpy/errors.hpp"

#include <string>

namespace velder::py {

void check_runtime_version(const char* module_name) {
    const char* v = Py_GetVersion();
    // Both parts are read as whole numbers, so "3.12.1 ..." gives 3 and 12; parsing stops at the
    // second dot and the patch level plays no part.
    int major = 0, minor = 0;
    while (*v >= '0' && *v <= '9') major = major * 10 + (*v++ - '0');
    if (*v == '.') ++v;
    while (*v >= '0' && *v <= '9') minor = minor * 10 + (*v++ - '0');
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    require(PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, module_name, "does not match", major, minor));
}

void add_class(PyObject* module, PyTypeObject* type, void* vtable, const char* name) {
    // Must come first: readying the type is what guarantees that tp_dict exists for the store
    // below.
    require(PyType_Ready(type));
    // The capsule has no destructor and holds only the pointer, so the vtable must outlive the
    // type.
    ref capsule = ref::checked(PyCapsule_New(vtable, nullptr, nullptr));
    require(PyDict_SetItemString(type->tp_dict, "__pyx_vtable__", capsule.get()));
    // Writing to tp_dict directly bypasses the type's attribute cache, which has to be invalidated
    // by hand.
    PyType_Modified(type);
    require(PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)));
}

namespace {

// Copies spec.<from> into the module dictionary as <to>; a missing attribute
// is skipped, None only copied when `none_ok`.
void copy_spec_attr(PyObject* spec, PyObject* dict, const char* from, const char* to, bool none_ok) {
    ref value = ref::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw error_already_set{};
        PyErr_Clear();
        return;
    }
    if (none_ok || value.get() != Py_None) require(PyDict_SetItemString(dict, to, value.get()));
}

}  // namespace

PyObject* module_instance::create(PyObject* spec) noexcept {
    return guard_obj([&]() -> PyObject* {
        std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current == -1) throw error_already_set{};
        // -1 marks "no interpreter yet". The id survives fail(), so a retry after a failed import
        // must come from the same interpreter.
        if (interpreter_ == -1) {
            interpreter_ = current;
        } else if (interpreter_ != current) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        // A repeated import gets the same object; begin() then returns 0 for it and the body does
        // not run twice.
        if (module_ != nullptr) {
            Py_INCREF(module_);
            return module_;
        }
        ref name = ref::checked(PyObject_GetAttrString(spec, "name"));
        ref module = ref::checked(PyModule_NewObject(name.get()));
        PyObject* dict = PyModule_GetDict(module.get());  // borrowed
        copy_spec_attr(spec, dict, "loader", "__loader__", true);
        copy_spec_attr(spec, dict, "origin", "__file__", true);
        copy_spec_attr(spec, dict, "parent", "__package__", true);
        // None here means a plain module; storing it would create a __path__, whose presence marks
        // a package.
        copy_spec_attr(spec, dict, "submodule_search_locations", "__path__", false);
        return module.release();
    });
}

int module_instance::begin(PyObject* module) noexcept {
    if (module_ != nullptr) {
        if (module_ == module) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not supported.", short_);
        return -1;
    }
    Py_INCREF(module);
    module_ = module;
    return 1;
}

void module_instance::set_builtins_and_check_version() {
    dict_ = require(PyModule_GetDict(module_));
    builtins_ = require(PyImport_AddModule("builtins"));
    require(PyObject_SetAttrString(module_, "__builtins__", builtins_));
    check_runtime_version(full_);
}

void module_instance::enter_sys_modules() {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    // An entry already present under this name is left as it is.
    PyObject* found = PyDict_GetItemWithError(modules, name_object());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw error_already_set{};
        require(PyDict_SetItem(modules, name_object(), module_));
    }
}

void module_instance::fail() noexcept {
    // dict_ is still null if initialisation failed before the globals were known, and then no
    // traceback entry is added.
    if (dict_ != nullptr) {
        try {
            add_traceback(("init " + std::string(full_)).c_str());
        } catch (...) {
        }
    }
    if (!PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "init %s", full_);
    // Cleared before module_, whose reference keeps the dictionary alive.
    dict_ = nullptr;
    Py_CLEAR(module_);
}

PyObject* module_instance::name_object() {
    intern_into(name_, full_);
    return name_;
}

ref module_instance::global(PyObject* name) const {
    if (dict_ != nullptr) {
        // The dictionary lookup yields a borrowed pointer, the attribute lookup below a new
        // reference, hence borrow here and steal there.
        if (PyObject* v = PyDict_GetItemWithError(dict_, name)) return ref::borrow(v);
        if (PyErr_Occurred()) throw error_already_set{};
    }
    if (builtins_ != nullptr) {
        if (PyObject* v = PyObject_GetAttr(builtins_, name)) return ref::steal(v);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw error_already_set{};
}

void module_instance::set_attr(const char* name, ref value) {
    require(PyObject_SetAttrString(module_, name, value.get()));
}

}  // namespace velder::py
