// velder.utils.watchpost.watchpost: the companion module. It has no
// Python-visible contents; importing it makes the dynamic loader load
// libquillet.so.0 (a needed library of this shared object) into the process.
#include "../cpy/module.hpp"

namespace {

namespace py = velder::py;

py::module_frame frame{"velder.utils.watchpost.watchpost", "watchpost"};

void run_steps() { frame.set_attr("__test__", py::ref::checked(PyDict_New())); }

PyObject* module_create(PyObject* spec, PyModuleDef*) { return frame.create(spec); }

// The module creates no names of its own: the frame interns what it needs.
int module_exec(PyObject* module) { return frame.exec(module, [] {}, run_steps); }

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
