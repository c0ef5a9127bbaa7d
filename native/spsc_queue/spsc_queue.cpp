// Extension module velder.spsc_queue.spsc_queue: the SPSCQueue type, a
// Python object around the ring core with the native method table that
// other extension modules call without the GIL (see <velder/spsc_queue.h>
// for the contract of each entry).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <velder/spsc_queue.h>

#include <cstddef>
#include <new>

#include "cpy/ref.hpp"
#include "spsc_ring.hpp"

namespace {

namespace py = velder::py;
using velder::ring::Config;
using velder::ring::ConfigError;
using velder::ring::Ring;

// ---------------------------------------------------------------- layout

struct SPSCQueueObject {
    PyObject_HEAD
    VelderSPSCQueueVTable* vtab;  // this class's table, set at allocation
    Ring* ring;                   // owned; null until __init__ succeeds
    Config config;                // the constructor's arguments as given
};

static_assert(sizeof(SPSCQueueObject) <= VELDER_SPSC_QUEUE_BASICSIZE, "private fields must fit the fixed size");
static_assert(offsetof(SPSCQueueObject, vtab) == offsetof(VelderSPSCQueue, vtab),
              "the table pointer must follow the object header");

SPSCQueueObject* self_of(VelderSPSCQueue* q) noexcept { return reinterpret_cast<SPSCQueueObject*>(q); }

// ---------------------------------------------------------------- native table
// Producer / consumer threads, no GIL: touch only the ring. A queue without
// a ring (its __init__ never succeeded) answers as a closed, empty queue.

int t_push(VelderSPSCQueue* q, const char* data, size_t len) {
    Ring* r = self_of(q)->ring;
    return r ? r->push(data, len) : VELDER_SPSC_CLOSED;
}
int t_try_push(VelderSPSCQueue* q, const char* data, size_t len) {
    Ring* r = self_of(q)->ring;
    return r ? r->try_push(data, len) : VELDER_SPSC_CLOSED;
}
int t_push_var(VelderSPSCQueue* q, const char* data, size_t len) {
    Ring* r = self_of(q)->ring;
    return r ? r->push_var(data, len) : VELDER_SPSC_CLOSED;
}
int t_try_push_var(VelderSPSCQueue* q, const char* data, size_t len) {
    Ring* r = self_of(q)->ring;
    return r ? r->try_push_var(data, len) : VELDER_SPSC_CLOSED;
}
size_t t_size(VelderSPSCQueue* q) {
    Ring* r = self_of(q)->ring;
    return r ? r->size() : 0;
}
int t_pop(VelderSPSCQueue* q, const char** data, size_t* len) {
    Ring* r = self_of(q)->ring;
    return r ? r->pop(data, len) : VELDER_SPSC_CLOSED;
}
int t_release(VelderSPSCQueue* q) {
    Ring* r = self_of(q)->ring;
    return r ? r->release() : 0;
}
int t_try_pop(VelderSPSCQueue* q, const char** data, size_t* len) {
    Ring* r = self_of(q)->ring;
    return r ? r->try_pop(data, len) : VELDER_SPSC_CLOSED;
}
int t_pop_var(VelderSPSCQueue* q, const char** data, size_t* len) {
    Ring* r = self_of(q)->ring;
    return r ? r->pop_var(data, len) : VELDER_SPSC_CLOSED;
}
int t_try_pop_var(VelderSPSCQueue* q, const char** data, size_t* len) {
    Ring* r = self_of(q)->ring;
    return r ? r->try_pop_var(data, len) : VELDER_SPSC_CLOSED;
}
void t_close(VelderSPSCQueue* q) {
    if (Ring* r = self_of(q)->ring) r->close();
}

VelderSPSCQueueVTable table = {
    t_push, t_try_push, t_push_var, t_try_push_var, t_size, t_pop,
    t_release, t_try_pop, t_pop_var, t_try_pop_var, t_close,
};

// ---------------------------------------------------------------- helpers

// Returns the ring; throws TypeError-free RuntimeError when __init__ never ran.
Ring& ring_of(PyObject* self) {
    Ring* r = reinterpret_cast<SPSCQueueObject*>(self)->ring;
    if (!r) py::raise(PyExc_RuntimeError, "SPSCQueue is not initialised (__init__ did not succeed)");
    return *r;
}

// Converts a size argument: an integer (or object with __index__) >= 1.
size_t to_size(PyObject* obj, const char* name) {
    py::ref index = py::ref::checked(PyNumber_Index(obj));  // TypeError for non-integers
    const size_t v = PyLong_AsSize_t(index.get());          // OverflowError for negative / huge
    if (v == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set{};
    if (v == 0) {
        PyErr_Format(PyExc_ValueError, "%s must be at least 1", name);
        throw py::error_already_set{};
    }
    return v;
}

bool to_flag(PyObject* obj) {
    if (!obj) return false;
    return py::require(PyObject_IsTrue(obj)) != 0;
}

// A contiguous read-only view of a bytes-like argument, released on exit.
class buffer {
public:
    explicit buffer(PyObject* obj) {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) throw py::error_already_set{};
    }
    ~buffer() { PyBuffer_Release(&view_); }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    [[nodiscard]] const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
    [[nodiscard]] size_t size() const noexcept { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// ---------------------------------------------------------------- lifecycle

PyObject* SPSCQueue_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Returns a new reference, or NULL with an exception set. Ignores the
    // constructor's arguments; __init__ makes the ring.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    auto* q = reinterpret_cast<SPSCQueueObject*>(self);
    q->vtab = &table;
    q->ring = nullptr;
    q->config = Config{};
    return self;
}

int SPSCQueue_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return py::guard_int([&]() -> int {
        static const char* kwlist[] = {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full", nullptr};
        PyObject *slot_size = nullptr, *capacity = nullptr, *overwrite = nullptr, *zerocopy = nullptr,
                 *block_on_full = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwds, "|OOOOO:SPSCQueue", const_cast<char**>(kwlist), &slot_size,
                                         &capacity, &overwrite, &zerocopy, &block_on_full))
            return -1;
        auto* q = reinterpret_cast<SPSCQueueObject*>(self);
        if (q->ring) {
            // Native threads may be using the ring: replacing it would free
            // memory under them.
            py::raise(PyExc_RuntimeError, "SPSCQueue.__init__ may only be called once");
        }
        Config c;
        if (slot_size) c.slot_size = to_size(slot_size, "slot_size");
        if (capacity) c.capacity = to_size(capacity, "capacity");
        c.overwrite = to_flag(overwrite);
        c.zerocopy = to_flag(zerocopy);
        c.block_on_full = to_flag(block_on_full);
        switch (velder::ring::check_config(c)) {
            case ConfigError::ok:
                break;
            case ConfigError::zero_slot_size:
            case ConfigError::zero_capacity:  // refused by to_size already
                py::raise(PyExc_ValueError, "slot_size and capacity must be at least 1");
            case ConfigError::overflow:
                PyErr_Format(PyExc_OverflowError, "slot_size * capacity overflows (slot_size=%zu, capacity=%zu)",
                             c.slot_size, c.capacity);
                throw py::error_already_set{};
            case ConfigError::too_large:
                PyErr_Format(PyExc_ValueError,
                             "SPSCQueue(slot_size=%zu, capacity=%zu) needs more than the limit of %zu bytes",
                             c.slot_size, c.capacity, velder::ring::kMaxBytes);
                throw py::error_already_set{};
        }
        q->ring = new Ring(c);  // std::bad_alloc becomes MemoryError
        q->config = c;
        return 0;
    });
}

void SPSCQueue_dealloc(PyObject* self) {
    auto* q = reinterpret_cast<SPSCQueueObject*>(self);
    delete q->ring;
    q->ring = nullptr;
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t SPSCQueue_len(PyObject* self) {
    auto* q = reinterpret_cast<SPSCQueueObject*>(self);
    return q->ring ? static_cast<Py_ssize_t>(q->ring->size()) : 0;
}

// ---------------------------------------------------------------- methods

using push_member = int (Ring::*)(const char*, size_t) noexcept;
using pop_member = int (Ring::*)(const char**, size_t*) noexcept;

// Python thread, GIL held. Waiting pushes release the GIL while they wait.
PyObject* do_push(PyObject* self, PyObject* arg, push_member fn, bool may_wait) {
    return py::guard_obj([&] {
        Ring& r = ring_of(self);
        buffer b(arg);
        int rc;
        if (may_wait && r.block_on_full()) {
            py::gil_release unlocked;
            rc = (r.*fn)(b.data(), b.size());
        } else {
            rc = (r.*fn)(b.data(), b.size());
        }
        return PyLong_FromLong(rc);
    });
}

// Python thread, GIL held. Returns the message as bytes, or None for any
// result other than a message; waiting pops release the GIL while they wait.
PyObject* do_pop(PyObject* self, pop_member fn, bool may_wait) {
    return py::guard_obj([&]() -> PyObject* {
        Ring& r = ring_of(self);
        const char* data = nullptr;
        size_t len = 0;
        int rc;
        if (may_wait) {
            py::gil_release unlocked;
            rc = (r.*fn)(&data, &len);
        } else {
            rc = (r.*fn)(&data, &len);
        }
        if (rc != VELDER_SPSC_MESSAGE) Py_RETURN_NONE;
        PyObject* out = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
        r.release();  // the copy is made: give the room back
        return out;
    });
}

PyObject* SPSCQueue_push(PyObject* self, PyObject* arg) { return do_push(self, arg, &Ring::push, true); }
PyObject* SPSCQueue_try_push(PyObject* self, PyObject* arg) { return do_push(self, arg, &Ring::try_push, false); }
PyObject* SPSCQueue_push_var(PyObject* self, PyObject* arg) { return do_push(self, arg, &Ring::push_var, true); }
PyObject* SPSCQueue_try_push_var(PyObject* self, PyObject* arg) {
    return do_push(self, arg, &Ring::try_push_var, false);
}
PyObject* SPSCQueue_pop(PyObject* self, PyObject*) { return do_pop(self, &Ring::pop, true); }
PyObject* SPSCQueue_try_pop(PyObject* self, PyObject*) { return do_pop(self, &Ring::try_pop, false); }
PyObject* SPSCQueue_pop_var(PyObject* self, PyObject*) { return do_pop(self, &Ring::pop_var, true); }
PyObject* SPSCQueue_try_pop_var(PyObject* self, PyObject*) { return do_pop(self, &Ring::try_pop_var, false); }

PyObject* SPSCQueue_release(PyObject* self, PyObject*) {
    return py::guard_obj([&] { return PyLong_FromLong(ring_of(self).release()); });
}

PyObject* SPSCQueue_close(PyObject* self, PyObject*) {
    auto* q = reinterpret_cast<SPSCQueueObject*>(self);
    if (q->ring) q->ring->close();
    Py_RETURN_NONE;
}

PyObject* SPSCQueue_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------- attributes

PyObject* get_slot_size(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<SPSCQueueObject*>(self)->config.slot_size);
}
PyObject* get_capacity(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<SPSCQueueObject*>(self)->config.capacity);
}
PyObject* get_overwrite(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<SPSCQueueObject*>(self)->config.overwrite);
}
PyObject* get_zerocopy(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<SPSCQueueObject*>(self)->config.zerocopy);
}
PyObject* get_block_on_full(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<SPSCQueueObject*>(self)->config.block_on_full);
}
PyObject* get_closed(PyObject* self, void*) {
    Ring* r = reinterpret_cast<SPSCQueueObject*>(self)->ring;
    return PyBool_FromLong(r ? r->closed() : 1);
}
PyObject* get_dropped(PyObject* self, void*) {
    Ring* r = reinterpret_cast<SPSCQueueObject*>(self)->ring;
    return PyLong_FromUnsignedLongLong(r ? r->dropped() : 0);
}
PyObject* get_family(PyObject* self, void*) {
    Ring* r = reinterpret_cast<SPSCQueueObject*>(self)->ring;
    switch (r ? r->family() : velder::ring::Family::none) {
        case velder::ring::Family::fixed:
            return PyUnicode_FromString("fixed");
        case velder::ring::Family::variable:
            return PyUnicode_FromString("variable");
        case velder::ring::Family::none:
            break;
    }
    Py_RETURN_NONE;
}
PyObject* get_max_var_message(PyObject* self, void*) {
    Ring* r = reinterpret_cast<SPSCQueueObject*>(self)->ring;
    return PyLong_FromSize_t(r ? r->max_var_message() : 0);
}

PyMethodDef SPSCQueue_methods[] = {
    {"push", SPSCQueue_push, METH_O,
     "push(data) -> int\n--\n\nStore a fixed-size message (any bytes-like object). With block_on_full,\n"
     "wait (GIL released) for room. 1 or 2 stored, 0 full, -1 longer than slot_size,\n"
     "-2 closed, -3 the queue carries variable-size records."},
    {"try_push", SPSCQueue_try_push, METH_O, "try_push(data) -> int\n--\n\nAs push, but never waits."},
    {"push_var", SPSCQueue_push_var, METH_O,
     "push_var(data) -> int\n--\n\nStore a variable-size record; results as push (-1: larger than the ring)."},
    {"try_push_var", SPSCQueue_try_push_var, METH_O,
     "try_push_var(data) -> int\n--\n\nAs push_var, but never waits."},
    {"pop", SPSCQueue_pop, METH_NOARGS,
     "pop() -> bytes or None\n--\n\nTake a fixed-size message, waiting (GIL released) until one arrives or\n"
     "the queue is closed and drained (None)."},
    {"try_pop", SPSCQueue_try_pop, METH_NOARGS,
     "try_pop() -> bytes or None\n--\n\nTake a fixed-size message if there is one, else None."},
    {"pop_var", SPSCQueue_pop_var, METH_NOARGS, "pop_var() -> bytes or None\n--\n\nAs pop, for variable-size records."},
    {"try_pop_var", SPSCQueue_try_pop_var, METH_NOARGS,
     "try_pop_var() -> bytes or None\n--\n\nAs try_pop, for variable-size records."},
    {"release", SPSCQueue_release, METH_NOARGS,
     "release() -> int\n--\n\nEnd the last native pop's message (1 if one was outstanding, else 0)."},
    {"close", SPSCQueue_close, METH_NOARGS,
     "close()\n--\n\nRefuse further pushes and wake every waiter; stored messages can still be popped."},
    {"__reduce__", SPSCQueue_reduce, METH_NOARGS, "SPSCQueue objects cannot be pickled."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef SPSCQueue_getset[] = {
    {"slot_size", get_slot_size, nullptr, "Bytes per fixed-size slot.", nullptr},
    {"capacity", get_capacity, nullptr, "Number of fixed-size slots.", nullptr},
    {"overwrite", get_overwrite, nullptr, "Whether a full queue drops its oldest messages.", nullptr},
    {"zerocopy", get_zerocopy, nullptr, "Whether native pops hand out pointers into the queue.", nullptr},
    {"block_on_full", get_block_on_full, nullptr, "Whether push and push_var wait for room.", nullptr},
    {"closed", get_closed, nullptr, "Whether close() was called.", nullptr},
    {"dropped", get_dropped, nullptr, "Messages lost to overwriting before they were taken.", nullptr},
    {"family", get_family, nullptr, "'fixed', 'variable', or None before the first message.", nullptr},
    {"max_var_message", get_max_var_message, nullptr, "Largest variable-size record payload.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PySequenceMethods SPSCQueue_as_sequence = [] {
    PySequenceMethods m{};
    m.sq_length = SPSCQueue_len;
    return m;
}();

PyTypeObject SPSCQueueType = [] {
    PyTypeObject t{};
    t.ob_base.ob_base.ob_refcnt = 1;  // what PyVarObject_HEAD_INIT sets for a static type
    t.tp_name = "velder.spsc_queue.spsc_queue.SPSCQueue";
    t.tp_basicsize = VELDER_SPSC_QUEUE_BASICSIZE;
    t.tp_itemsize = 0;
    t.tp_dealloc = SPSCQueue_dealloc;
    t.tp_as_sequence = &SPSCQueue_as_sequence;
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    t.tp_doc =
        "SPSCQueue(slot_size=2048, capacity=16384, overwrite=False, zerocopy=False, block_on_full=False)\n"
        "--\n\n"
        "Lock-free single-producer single-consumer queue of byte messages.\n\n"
        "Fixed-size messages (push/pop) use `capacity` slots of `slot_size` bytes;\n"
        "variable-size records (push_var/pop_var) share a byte ring of\n"
        "capacity * slot_size bytes. The first stored message fixes the family.\n"
        "overwrite: a full queue drops its oldest messages. zerocopy: native pops\n"
        "hand out pointers into the queue. block_on_full: push and push_var wait\n"
        "for room. The native method table is in the capsule __pyx_vtable__.";
    t.tp_methods = SPSCQueue_methods;
    t.tp_getset = SPSCQueue_getset;
    t.tp_init = SPSCQueue_init;
    t.tp_new = SPSCQueue_new;
    return t;
}();

// ---------------------------------------------------------------- module

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "velder.spsc_queue.spsc_queue",
    "The lock-free single-producer single-consumer ring queue SPSCQueue.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* module_init() {
    return py::guard_obj([]() -> PyObject* {
        static bool ready = false;
        if (!ready) {
            py::require(PyType_Ready(&SPSCQueueType));
            py::ref capsule = py::ref::checked(PyCapsule_New(&table, nullptr, nullptr));
            py::require(PyDict_SetItemString(SPSCQueueType.tp_dict, "__pyx_vtable__", capsule.get()));
            PyType_Modified(&SPSCQueueType);
            ready = true;
        }
        py::ref m = py::ref::checked(PyModule_Create(&module_def));
        py::require(PyModule_AddType(m.get(), &SPSCQueueType));
        return m.release();
    });
}

}  // namespace

PyMODINIT_FUNC PyInit_spsc_queue(void) { return module_init(); }
