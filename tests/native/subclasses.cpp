// Native subclasses of VelPipe, SyncDispatcher and AsyncDispatcher, compiled
// against the public layouts as another extension module's would be: each
// puts fields of its own right after the last published field, fills them
// with a pattern when it is created and checks the pattern on request and
// when it is freed. velder writing anywhere past its published layout
// shows up as a broken pattern (or, under the debug allocator, as a write
// past the end of the block).
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <velder/tidewire.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

VelderTidewireAPI g_tw;

constexpr uint64_t kPattern = 0xA5C3'5A3C'F00D'BEEFull;
constexpr int kWords = 3;

// The subclass's own part, right after the base layout.
struct own_fields {
    uint64_t words[kWords];
    void fill() {
        for (int i = 0; i < kWords; ++i) words[i] = kPattern + static_cast<uint64_t>(i);
    }
    [[nodiscard]] bool intact() const {
        for (int i = 0; i < kWords; ++i)
            if (words[i] != kPattern + static_cast<uint64_t>(i)) return false;
        return true;
    }
};

struct SubPipe {
    VelderVelPipe base;
    own_fields own;
};
struct SubSync {
    VelderSyncDispatcher base;
    own_fields own;
};
struct SubAsync {
    VelderAsyncDispatcher base;
    own_fields own;
};

// Freed with a broken pattern: nothing a test could catch any more, so the
// process says so and fails.
int g_broken_at_free = 0;

template <class T>
own_fields& own_of(PyObject* o) {
    return reinterpret_cast<T*>(o)->own;
}

template <class T>
PyObject* sub_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
    PyObject* o = type->tp_base->tp_new(type, args, kwds);
    if (o != nullptr) own_of<T>(o).fill();
    return o;
}

template <class T>
void sub_dealloc(PyObject* o) {
    if (!own_of<T>(o).intact()) {
        ++g_broken_at_free;
        std::fprintf(stderr, "subclass fields broken at deallocation of %s\n", Py_TYPE(o)->tp_name);
    }
    Py_TYPE(o)->tp_base->tp_dealloc(o);
}

template <class T>
PyObject* sub_intact(PyObject* o, PyObject*) {
    return PyBool_FromLong(own_of<T>(o).intact());
}

PyMethodDef pipe_methods[] = {{"intact", sub_intact<SubPipe>, METH_NOARGS, "own fields unchanged"},
                              {nullptr, nullptr, 0, nullptr}};
PyMethodDef sync_methods[] = {{"intact", sub_intact<SubSync>, METH_NOARGS, "own fields unchanged"},
                              {nullptr, nullptr, 0, nullptr}};
PyMethodDef async_methods[] = {{"intact", sub_intact<SubAsync>, METH_NOARGS, "own fields unchanged"},
                               {nullptr, nullptr, 0, nullptr}};

template <class T>
PyTypeObject make_type(const char* name, PyMethodDef* methods) {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = name;
    t.tp_basicsize = sizeof(T);
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;  // GC support comes with the base
    t.tp_new = sub_new<T>;
    t.tp_dealloc = sub_dealloc<T>;
    t.tp_methods = methods;
    return t;
}

PyTypeObject SubPipeType = make_type<SubPipe>("_velder_subclasses.SubPipe", pipe_methods);
PyTypeObject SubSyncType = make_type<SubSync>("_velder_subclasses.SubSync", sync_methods);
PyTypeObject SubAsyncType = make_type<SubAsync>("_velder_subclasses.SubAsync", async_methods);

PyObject* broken_at_free(PyObject*, PyObject*) { return PyLong_FromLong(g_broken_at_free); }

PyMethodDef module_methods[] = {
    {"broken_at_free", broken_at_free, METH_NOARGS, "how many subclass objects were freed with broken fields"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velder_subclasses",
                          "Native subclasses built against the published layouts.", -1, module_methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velder_subclasses(void) {
    if (velder_tidewire_import(&g_tw) < 0) return nullptr;
    SubPipeType.tp_base = g_tw.VelPipe;
    SubSyncType.tp_base = g_tw.SyncDispatcher;
    SubAsyncType.tp_base = g_tw.AsyncDispatcher;
    if (PyType_Ready(&SubPipeType) < 0 || PyType_Ready(&SubSyncType) < 0 || PyType_Ready(&SubAsyncType) < 0)
        return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    if (PyModule_AddType(m, &SubPipeType) < 0 || PyModule_AddType(m, &SubSyncType) < 0 ||
        PyModule_AddType(m, &SubAsyncType) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
