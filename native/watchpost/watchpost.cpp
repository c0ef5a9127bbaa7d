// velder.utils.watchpost.watchpost: the companion module. It has no
// Python-visible contents; importing it makes the dynamic loader load
// libquillet.so.0 (a needed library of this shared object) into the process.
#include "cpy/module.hpp"

namespace {

namespace py = velder::py;

py::module_instance this_module{"velder.utils.watchpost.watchpost", "watchpost"};

void fill_module() { this_module.set_attr("__test__", py::ref::checked(PyDict_New())); }

PyObject* module_create(PyObject* spec, PyModuleDef*) { return this_module.create(spec); }

// The module creates no names of its own: module_instance interns what it
// needs.
int module_exec(PyObject* module) { return this_module.exec(module, [] {}, fill_module); }

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "watchpost", nullptr, 0, nullptr, module_slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_watchpost(void) { return PyModuleDef_Init(&module_def); }
