// A stand-in for the ring queue module that keeps the ring protocol to the
// letter and counts every call that breaks it, for running the bridge over
// a ring other than velder's own (which forgives more):
//   release_without_pop  a release that follows no pop returning 1;
//   call_while_lent      a consumer call while a pop's message is not yet
//                        released (the pop without its release);
//   waiting_pop_with_gil pop or pop_var called by a thread holding the GIL;
//   size_calls           calls of table entry 4, which the protocol leaves
//                        to the ring (the bridge must never call it).
// The type has none of velder's ring attributes (slot_size, capacity,
// dropped, ...): only the protocol's operations.
// Install it as velder.spsc_queue.spsc_queue before the bridge is imported.
// Messages are kept in a deque under a mutex: the stand-in checks the
// protocol, it is not fast.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <velder/spsc_queue.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <string>

namespace {

std::atomic<long> g_release_without_pop{0}, g_call_while_lent{0}, g_waiting_pop_with_gil{0}, g_size_calls{0};

enum class family { none, fixed, variable };

struct ring_state {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> msgs;
    size_t capacity = 16384;
    size_t slot_size = 2048;
    family fam = family::none;
    bool closed = false;
    bool lent = false;      // a pop's message awaits its release
    std::string out;        // the message at the consumer's outputs
};

struct ring_object {
    PyObject_HEAD
    VelderSPSCQueueVTable* vtab;
    ring_state* st;
    char pad[VELDER_SPSC_QUEUE_BASICSIZE - sizeof(PyObject) - 2 * sizeof(void*)];
};
static_assert(sizeof(ring_object) == VELDER_SPSC_QUEUE_BASICSIZE);

ring_state& st_of(VelderSPSCQueue* q) { return *reinterpret_cast<ring_object*>(q)->st; }

// Takes the family on the first message; false when `f` is the other one.
bool family_ok(ring_state& s, family f) {
    if (s.fam == family::none) s.fam = f;
    return s.fam == f;
}

int store(VelderSPSCQueue* q, const char* data, size_t len, family f) {
    ring_state& s = st_of(q);
    std::lock_guard<std::mutex> lock(s.m);
    if (s.closed) return VELDER_SPSC_CLOSED;
    if (!family_ok(s, f)) return VELDER_SPSC_WRONG_FAMILY;
    if (f == family::fixed && len > s.slot_size) return VELDER_SPSC_NEVER_FITS;
    if (s.msgs.size() >= s.capacity) return VELDER_SPSC_FULL;
    s.msgs.emplace_back(data, len);
    s.cv.notify_all();
    return VELDER_SPSC_STORED;
}

int r_push(VelderSPSCQueue* q, const char* d, size_t n) { return store(q, d, n, family::fixed); }
int r_push_var(VelderSPSCQueue* q, const char* d, size_t n) { return store(q, d, n, family::variable); }

// A consumer call: takes the next message (waiting for one when `wait`).
int take(VelderSPSCQueue* q, const char** data, size_t* len, family f, bool wait, bool lends) {
    if (wait && PyGILState_Check()) ++g_waiting_pop_with_gil;
    ring_state& s = st_of(q);
    std::unique_lock<std::mutex> lock(s.m);
    if (s.lent) {
        ++g_call_while_lent;
        s.lent = false;
    }
    if (s.fam != family::none && s.fam != f) return VELDER_SPSC_WRONG_FAMILY;
    if (wait) s.cv.wait(lock, [&] { return !s.msgs.empty() || s.closed; });
    if (s.msgs.empty()) return s.closed ? VELDER_SPSC_CLOSED : VELDER_SPSC_EMPTY;
    s.out = std::move(s.msgs.front());
    s.msgs.pop_front();
    s.lent = lends;
    *data = s.out.data();
    *len = s.out.size();
    return VELDER_SPSC_MESSAGE;
}

int r_pop(VelderSPSCQueue* q, const char** d, size_t* n) { return take(q, d, n, family::fixed, true, true); }
int r_try_pop(VelderSPSCQueue* q, const char** d, size_t* n) { return take(q, d, n, family::fixed, false, false); }
int r_pop_var(VelderSPSCQueue* q, const char** d, size_t* n) { return take(q, d, n, family::variable, true, false); }
int r_try_pop_var(VelderSPSCQueue* q, const char** d, size_t* n) {
    return take(q, d, n, family::variable, false, false);
}

int r_release(VelderSPSCQueue* q) {
    ring_state& s = st_of(q);
    std::lock_guard<std::mutex> lock(s.m);
    if (!s.lent) {
        ++g_release_without_pop;
        return 0;
    }
    s.lent = false;
    return 1;
}

size_t r_size(VelderSPSCQueue* q) {
    ++g_size_calls;
    ring_state& s = st_of(q);
    std::lock_guard<std::mutex> lock(s.m);
    return s.msgs.size();
}

void r_close(VelderSPSCQueue* q) {
    ring_state& s = st_of(q);
    std::lock_guard<std::mutex> lock(s.m);
    s.closed = true;
    s.cv.notify_all();
}

VelderSPSCQueueVTable g_table = {r_push, r_push, r_push_var, r_push_var, r_size, r_pop,
                                 r_release, r_try_pop, r_pop_var, r_try_pop_var, r_close};

PyObject* ring_new(PyTypeObject* type, PyObject*, PyObject*) {
    PyObject* o = type->tp_alloc(type, 0);
    if (o == nullptr) return nullptr;
    auto* r = reinterpret_cast<ring_object*>(o);
    r->vtab = &g_table;
    r->st = new (std::nothrow) ring_state;
    if (r->st == nullptr) {
        Py_DECREF(o);
        return PyErr_NoMemory();
    }
    return o;
}

int ring_init(PyObject* o, PyObject* args, PyObject* kwds) {
    static const char* kw[] = {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full", nullptr};
    Py_ssize_t slot_size = 2048, capacity = 16384;
    int overwrite = 0, zerocopy = 0, block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nnppp", const_cast<char**>(kw), &slot_size, &capacity,
                                     &overwrite, &zerocopy, &block))
        return -1;
    ring_state& s = *reinterpret_cast<ring_object*>(o)->st;
    s.slot_size = static_cast<size_t>(slot_size);
    s.capacity = static_cast<size_t>(capacity);
    return 0;
}

void ring_dealloc(PyObject* o) {
    delete reinterpret_cast<ring_object*>(o)->st;
    Py_TYPE(o)->tp_free(o);
}

PyTypeObject RingType = [] {
    PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_velder_protocol_ring.SPSCQueue";
    t.tp_basicsize = sizeof(ring_object);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_new = ring_new;
    t.tp_init = ring_init;
    t.tp_dealloc = ring_dealloc;
    return t;
}();

PyObject* violations(PyObject*, PyObject*) {
    return Py_BuildValue("{slslslsl}", "release_without_pop", g_release_without_pop.load(), "call_while_lent",
                         g_call_while_lent.load(), "waiting_pop_with_gil", g_waiting_pop_with_gil.load(),
                         "size_calls", g_size_calls.load());
}

PyObject* reset(PyObject*, PyObject*) {
    g_release_without_pop = 0;
    g_call_while_lent = 0;
    g_waiting_pop_with_gil = 0;
    g_size_calls = 0;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"violations", violations, METH_NOARGS, "counts of protocol violations so far"},
    {"reset", reset, METH_NOARGS, "sets the counts to 0"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velder_protocol_ring",
                          "A ring queue stand-in that counts protocol violations.", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velder_protocol_ring(void) {
    if (PyType_Ready(&RingType) < 0) return nullptr;
    PyObject* cap = PyCapsule_New(&g_table, nullptr, nullptr);
    if (cap == nullptr || PyDict_SetItemString(RingType.tp_dict, "__pyx_vtable__", cap) < 0) {
        Py_XDECREF(cap);
        return nullptr;
    }
    Py_DECREF(cap);
    PyObject* m = PyModule_Create(&module_def);
    if (m == nullptr) return nullptr;
    Py_INCREF(&RingType);
    if (PyModule_AddObject(m, "SPSCQueue", reinterpret_cast<PyObject*>(&RingType)) < 0) {
        Py_DECREF(&RingType);
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
