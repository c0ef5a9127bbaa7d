// Test-only extension `_velder_aq_caller`: a native caller of AsyncQueue that
// goes through the public header only, as another extension module would.
//   start(queue, callback, skip_dispatch) -> what slot 0 returned
//   layout(queue) -> (vtab is the class table, fields as a tuple, _running)
//   clear(queue) -> runs the type's garbage-collector clear hook on a live queue
#include <velder/tidewire.h>

namespace {

VelderTidewireAPI tidewire_api;

bool check(PyObject* o) {
    if (!PyObject_TypeCheck(o, tidewire_api.AsyncQueue)) {
        PyErr_SetString(PyExc_TypeError, "an AsyncQueue is required");
        return false;
    }
    return true;
}

PyObject* start(PyObject*, PyObject* args) {
    PyObject *queue, *callback;
    int skip;
    if (!PyArg_ParseTuple(args, "OOi", &queue, &callback, &skip) || !check(queue)) return nullptr;
    auto* q = reinterpret_cast<VelderAsyncQueue*>(queue);
    return q->vtab->start_dispatcher(q, callback, skip);
}

PyObject* layout(PyObject*, PyObject* queue) {
    if (!check(queue)) return nullptr;
    auto* q = reinterpret_cast<VelderAsyncQueue*>(queue);
    PyObject* own_table = q->vtab == tidewire_api.asyncqueue_vtable ? Py_True : Py_False;  // borrowed
    return Py_BuildValue("(O(OOOOOO)i)", own_table, q->_q, q->_loop, q->_callback, q->_lock, q->_notify_cond,
                         q->_task, q->_running);
}

PyObject* clear(PyObject*, PyObject* queue) {
    if (!check(queue)) return nullptr;
    if (Py_TYPE(queue)->tp_clear(queue) != 0) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"clear", clear, METH_O, nullptr},
    {"start", start, METH_VARARGS, nullptr},
    {"layout", layout, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velder_aq_caller", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velder_aq_caller() {
    if (velder_tidewire_import(&tidewire_api) < 0) return nullptr;
    return PyModule_Create(&module_def);
}
