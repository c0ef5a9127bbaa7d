// Extension module velder.spsc_queue.spsc_queue: the SPSCQueue type, a
// Python object around the ring core with the native method table that
// other extension modules call without the GIL (see <velder/spsc_queue.h>
// for the contract of each entry).
#include <velder/spsc_queue.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <cstring>
#include <new>
#include <type_traits>

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/method.hpp"
#include "cpy/module.hpp"
#include "cpy/ref.hpp"
#include "ring/spsc_ring.hpp"

namespace {

namespace py = velder::py;
using velder::ring::Config;
using velder::ring::ConfigError;
using velder::ring::Ring;

// ---------------------------------------------------------------- layout

// The Python-visible method of one side (producer or consumer) that runs
// now, or none. Read and written only with the GIL held: the GIL orders the
// claim and its end, even though the method itself may release the GIL while
// it waits inside the ring.
struct side_claim {
    const char* method = nullptr;
};

struct SPSCQueueObject {
    PyObject_HEAD
    VelderSPSCQueueVTable* vtab;  // this class's table, set at allocation
    Ring* ring;                   // owned; null until __init__ succeeds
    Config config;                // the constructor's arguments as given
    side_claim producer;          // Python push methods
    side_claim consumer;          // Python pop methods and release
};

static_assert(sizeof(SPSCQueueObject) <= VELDER_SPSC_QUEUE_BASICSIZE, "private fields must fit the fixed size");
static_assert(offsetof(SPSCQueueObject, vtab) == offsetof(VelderSPSCQueue, vtab),
              "the table pointer must follow the object header");

SPSCQueueObject* as_queue(PyObject* o) noexcept { return reinterpret_cast<SPSCQueueObject*>(o); }
SPSCQueueObject* as_queue(VelderSPSCQueue* q) noexcept { return reinterpret_cast<SPSCQueueObject*>(q); }

// ---------------------------------------------------------------- native table
// Producer / consumer threads, no GIL: each entry forwards to the ring's
// member of the same name and touches no Python object. A queue without a
// ring (its __init__ never succeeded) answers `Absent`: closed for pushes and
// pops, 0 for size and release, nothing for close.

template <auto Member, auto Absent>
struct forward;

template <class R, class... A, R (Ring::*Member)(A...) noexcept, auto Absent>
struct forward<Member, Absent> {
    static R call(VelderSPSCQueue* q, A... a) noexcept {
        Ring* r = as_queue(q)->ring;
        if constexpr (std::is_void_v<R>) {
            if (r) (r->*Member)(a...);
        } else {
            return r ? (r->*Member)(a...) : static_cast<R>(Absent);
        }
    }
};

template <class R, class... A, R (Ring::*Member)(A...) const noexcept, auto Absent>
struct forward<Member, Absent> {
    static R call(VelderSPSCQueue* q, A... a) noexcept {
        const Ring* r = as_queue(q)->ring;
        return r ? (r->*Member)(a...) : static_cast<R>(Absent);
    }
};

constexpr int kClosed = VELDER_SPSC_CLOSED;

VelderSPSCQueueVTable table = {
    forward<&Ring::push, kClosed>::call,
    forward<&Ring::try_push, kClosed>::call,
    forward<&Ring::push_var, kClosed>::call,
    forward<&Ring::try_push_var, kClosed>::call,
    forward<&Ring::size, 0>::call,
    forward<&Ring::pop, kClosed>::call,
    forward<&Ring::release, 0>::call,
    forward<&Ring::try_pop, kClosed>::call,
    forward<&Ring::pop_var, kClosed>::call,
    forward<&Ring::try_pop_var, kClosed>::call,
    forward<&Ring::close, 0>::call,
};

// ---------------------------------------------------------------- helpers

// Returns the ring; raises RuntimeError when __init__ never succeeded.
Ring& ring_of(PyObject* self) {
    Ring* r = as_queue(self)->ring;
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

bool to_flag(PyObject* obj) { return obj != nullptr && py::require(PyObject_IsTrue(obj)) != 0; }

// Marks a Python-visible method of one side as running for its lifetime.
// The ring has one producer and one consumer: a second Python thread on the
// same side (possible because waiting methods release the GIL, and because
// the GIL may switch threads between the ring call and its release) would
// corrupt messages, so it is refused instead. Native callers of the table
// are not checked: their entries stay as fast as the ring itself.
class running_claim {
public:
    running_claim(side_claim& side, const char* method, const char* role) : side_(side) {
        if (side.method != nullptr) {
            if (std::strcmp(side.method, method) == 0)
                PyErr_Format(PyExc_RuntimeError,
                             "SPSCQueue.%s() is already running in another thread: the queue has a single %s",
                             method, role);
            else
                PyErr_Format(PyExc_RuntimeError,
                             "SPSCQueue.%s() cannot run while SPSCQueue.%s() is running in another thread: "
                             "the queue has a single %s",
                             method, side.method, role);
            throw py::error_already_set{};
        }
        side.method = method;
    }
    ~running_claim() { side_.method = nullptr; }
    running_claim(const running_claim&) = delete;
    running_claim& operator=(const running_claim&) = delete;

private:
    side_claim& side_;
};

// ---------------------------------------------------------------- lifecycle

PyObject* SPSCQueue_new(PyTypeObject* type, PyObject*, PyObject*) {
    // Returns a new reference, or NULL with an exception set. Ignores the
    // constructor's arguments; __init__ makes the ring.
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    SPSCQueueObject* q = as_queue(self);
    q->vtab = &table;
    q->ring = nullptr;
    q->config = Config{};
    q->producer = side_claim{};
    q->consumer = side_claim{};
    return self;
}

// Native threads may be using the ring once it exists: replacing it would
// free memory under them, so a queue is initialised once.
void refuse_second_init(const SPSCQueueObject* q) {
    if (q->ring) py::raise(PyExc_RuntimeError, "SPSCQueue.__init__ may only be called once");
}

constexpr const char* kInitNames[] = {"slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"};
constexpr py::params kInit{"SPSCQueue", kInitNames, 0};

int SPSCQueue_init(PyObject* self, PyObject* args, PyObject* kwds) {
    return py::guard_int([&]() -> int {
        PyObject* v[5];
        py::parse_args(kInit, args, kwds, v);
        SPSCQueueObject* q = as_queue(self);
        refuse_second_init(q);
        // Converting runs Python code (__index__, __bool__), which may call
        // __init__ on this queue again: every argument is converted before
        // the queue is looked at a second time and changed.
        Config c;
        if (v[0]) c.slot_size = to_size(v[0], "slot_size");
        if (v[1]) c.capacity = to_size(v[1], "capacity");
        c.overwrite = to_flag(v[2]);
        c.zerocopy = to_flag(v[3]);
        c.block_on_full = to_flag(v[4]);
        refuse_second_init(q);
        size_t bytes = 0;
        switch (velder::ring::check_config(c, &bytes)) {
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
        try {
            q->ring = new Ring(c);
        } catch (const std::bad_alloc&) {
            // Names the slot area, by far the largest of the ring's allocations,
            // so that the caller sees which sizes were too much.
            PyErr_Format(PyExc_MemoryError,
                         "SPSCQueue(slot_size=%zu, capacity=%zu) cannot allocate its ring of %zu bytes", c.slot_size,
                         c.capacity, bytes);
            throw py::error_already_set{};
        }
        q->config = c;
        return 0;
    });
}

void SPSCQueue_dealloc(PyObject* self) {
    SPSCQueueObject* q = as_queue(self);
    delete q->ring;
    q->ring = nullptr;
    Py_TYPE(self)->tp_free(self);
}

Py_ssize_t SPSCQueue_len(PyObject* self) {
    const Ring* r = as_queue(self)->ring;
    return r ? static_cast<Py_ssize_t>(r->size()) : 0;
}

// "<SPSCQueue fixed slot_size=2048 capacity=16384 size=0>": the family (once
// the first message fixed it), the sizes, the messages waiting, then the
// modes that are on and whether the queue is closed.
PyObject* SPSCQueue_repr(PyObject* self) {
    const char* name = Py_TYPE(self)->tp_name;
    if (const char* dot = std::strrchr(name, '.')) name = dot + 1;
    const SPSCQueueObject* q = as_queue(self);
    const Ring* r = q->ring;
    if (!r) return PyUnicode_FromFormat("<%s uninitialised>", name);
    const char* family = "";
    switch (r->family()) {
        case velder::ring::Family::fixed:
            family = " fixed";
            break;
        case velder::ring::Family::variable:
            family = " variable";
            break;
        case velder::ring::Family::none:
            break;
    }
    return PyUnicode_FromFormat("<%s%s slot_size=%zu capacity=%zu size=%zu%s%s%s%s>", name, family,
                                q->config.slot_size, q->config.capacity, r->size(),
                                q->config.overwrite ? " overwrite" : "", q->config.zerocopy ? " zerocopy" : "",
                                q->config.block_on_full ? " block_on_full" : "", r->closed() ? " closed" : "");
}

// ---------------------------------------------------------------- methods

using push_member = int (Ring::*)(const char*, size_t) noexcept;
using pop_member = int (Ring::*)(const char**, size_t*) noexcept;
using push_for_member = int (Ring::*)(const char*, size_t, const timespec&) noexcept;
using pop_for_member = int (Ring::*)(const char**, size_t*, const timespec&) noexcept;

// The longest wait between two looks at the signal handlers: Ctrl-C ends a
// waiting push or pop within about this much, as it ends queue.Queue.get.
constexpr int64_t kSliceNs = 50'000'000;

int64_t monotonic_ns() noexcept {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// The arguments of the waiting methods: `positional` positional ones (0 or
// 1) and the keyword-only `timeout`. Returns the timeout in nanoseconds, or
// -1 for None / not given (no limit).
int64_t parse_wait_args(const char* method, Py_ssize_t positional, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames, PyObject** data) {
    if (nargs != positional) {
        if (positional == 0)
            PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments (%zd given)", method, nargs);
        else
            PyErr_Format(PyExc_TypeError, "%s() takes exactly one positional argument (%zd given)", method, nargs);
        throw py::error_already_set{};
    }
    if (data != nullptr) *data = args[0];
    PyObject* timeout = nullptr;
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "timeout") == 0) {
            timeout = args[nargs + i];
            continue;
        }
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", method, key);
        throw py::error_already_set{};
    }
    if (timeout == nullptr || timeout == Py_None) return -1;
    const double secs = PyFloat_AsDouble(timeout);
    if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set{};
    if (!(secs >= 0)) py::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    if (secs >= 9.0e9) return -1;  // centuries: no limit in practice
    return static_cast<int64_t>(secs * 1e9);
}

// Calls `attempt(slice)` without the GIL, one slice at a time, until it
// returns something other than `waiting` (the ring's "full" or "empty"),
// the timeout passes (the result is then `waiting`) or a signal handler
// raises (thrown). GIL held; the handlers run with it between the slices.
template <class Attempt>
int wait_in_slices(int64_t timeout_ns, int waiting, Attempt&& attempt) {
    const int64_t deadline = timeout_ns < 0 ? -1 : monotonic_ns() + timeout_ns;
    for (;;) {
        int64_t slice = kSliceNs;
        if (deadline >= 0) slice = std::max<int64_t>(0, std::min(slice, deadline - monotonic_ns()));
        const timespec ts{static_cast<time_t>(slice / 1'000'000'000), static_cast<long>(slice % 1'000'000'000)};
        int rc;
        {
            // Safe without the GIL: the ring touches only native memory, the
            // caller's reference keeps `self` (and so the ring) alive, and a
            // push's buffer view keeps the message's bytes in place.
            // Meanwhile other threads may run Python code: close() wakes
            // this wait, a second call on the same side is refused by the
            // claim, __init__ refuses to replace the ring.
            py::gil_release unlocked;
            rc = attempt(ts);
        }
        if (rc != waiting) return rc;
        if (PyErr_CheckSignals() < 0) throw py::error_already_set{};
        if (deadline >= 0 && monotonic_ns() >= deadline) return rc;
    }
}

// Python thread, GIL held. With block_on_full the push waits for room, GIL
// released, in slices (signal handlers run between them), at most `timeout`
// seconds; a push still refused for want of room then returns 0 (full).
template <push_member Fn, push_for_member FnFor>
PyObject* waiting_push(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return py::guard_obj([&] {
        PyObject* data = nullptr;
        const int64_t timeout = parse_wait_args(method, 1, args, nargs, kwnames, &data);
        Ring& r = ring_of(self);
        py::buffer_view b(data);
        running_claim claim(as_queue(self)->producer, method, "producer");
        int rc = (r.*Fn)(b.data(), b.size());  // never waits without block_on_full
        if (rc == VELDER_SPSC_FULL && r.block_on_full() && timeout != 0)
            rc = wait_in_slices(timeout, VELDER_SPSC_FULL,
                                [&](const timespec& slice) { return (r.*FnFor)(b.data(), b.size(), slice); });
        return PyLong_FromLong(rc);
    });
}

// Python thread, GIL held. Never waits.
template <push_member Fn>
PyObject* push_method(const char* method, PyObject* self, PyObject* arg) {
    return py::guard_obj([&] {
        Ring& r = ring_of(self);
        py::buffer_view b(arg);
        running_claim claim(as_queue(self)->producer, method, "producer");
        return PyLong_FromLong((r.*Fn)(b.data(), b.size()));
    });
}

// The message of a pop that returned rc as bytes, or None for any result
// other than a message; the message's room is given back once it is copied.
PyObject* popped(Ring& r, int rc, const char* data, size_t len) {
    if (rc != VELDER_SPSC_MESSAGE) Py_RETURN_NONE;
    PyObject* out = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    r.release();
    return out;
}

// Python thread, GIL held. Waits for a message, GIL released, in slices
// (signal handlers run between them), at most `timeout` seconds; None when
// none came (or the queue is closed and drained).
template <pop_member Fn, pop_for_member FnFor>
PyObject* waiting_pop(const char* method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
    return py::guard_obj([&]() -> PyObject* {
        const int64_t timeout = parse_wait_args(method, 0, args, nargs, kwnames, nullptr);
        Ring& r = ring_of(self);
        running_claim claim(as_queue(self)->consumer, method, "consumer");
        const char* data = nullptr;
        size_t len = 0;
        // The message stays in its slot, reserved for this consumer, until
        // popped() releases it, after the GIL is back and the copy is made.
        int rc = (r.*Fn)(&data, &len);
        if (rc == VELDER_SPSC_EMPTY && timeout != 0)
            rc = wait_in_slices(timeout, VELDER_SPSC_EMPTY,
                                [&](const timespec& slice) { return (r.*FnFor)(&data, &len, slice); });
        return popped(r, rc, data, len);
    });
}

// Python thread, GIL held. Never waits.
template <pop_member Fn>
PyObject* pop_method(const char* method, PyObject* self) {
    return py::guard_obj([&]() -> PyObject* {
        Ring& r = ring_of(self);
        running_claim claim(as_queue(self)->consumer, method, "consumer");
        const char* data = nullptr;
        size_t len = 0;
        const int rc = (r.*Fn)(&data, &len);
        return popped(r, rc, data, len);
    });
}

PyObject* SPSCQueue_push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return waiting_push<&Ring::try_push, &Ring::push_for>("push", self, args, nargs, kwnames);
}
PyObject* SPSCQueue_try_push(PyObject* self, PyObject* arg) { return push_method<&Ring::try_push>("try_push", self, arg); }
PyObject* SPSCQueue_push_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return waiting_push<&Ring::try_push_var, &Ring::push_var_for>("push_var", self, args, nargs, kwnames);
}
PyObject* SPSCQueue_try_push_var(PyObject* self, PyObject* arg) {
    return push_method<&Ring::try_push_var>("try_push_var", self, arg);
}
PyObject* SPSCQueue_pop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return waiting_pop<&Ring::try_pop, &Ring::pop_for>("pop", self, args, nargs, kwnames);
}
PyObject* SPSCQueue_try_pop(PyObject* self, PyObject*) { return pop_method<&Ring::try_pop>("try_pop", self); }
PyObject* SPSCQueue_pop_var(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return waiting_pop<&Ring::try_pop_var, &Ring::pop_var_for>("pop_var", self, args, nargs, kwnames);
}
PyObject* SPSCQueue_try_pop_var(PyObject* self, PyObject*) {
    return pop_method<&Ring::try_pop_var>("try_pop_var", self);
}

PyObject* SPSCQueue_release(PyObject* self, PyObject*) {
    return py::guard_obj([&] {
        Ring& r = ring_of(self);
        running_claim claim(as_queue(self)->consumer, "release", "consumer");
        return PyLong_FromLong(r.release());
    });
}

PyObject* SPSCQueue_close(PyObject* self, PyObject*) {
    if (Ring* r = as_queue(self)->ring) r->close();
    Py_RETURN_NONE;
}

PyObject* SPSCQueue_reduce(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%.200s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// ---------------------------------------------------------------- attributes

PyObject* get_slot_size(PyObject* self, void*) { return PyLong_FromSize_t(as_queue(self)->config.slot_size); }
PyObject* get_capacity(PyObject* self, void*) { return PyLong_FromSize_t(as_queue(self)->config.capacity); }
PyObject* get_overwrite(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->config.overwrite); }
PyObject* get_zerocopy(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->config.zerocopy); }
PyObject* get_block_on_full(PyObject* self, void*) { return PyBool_FromLong(as_queue(self)->config.block_on_full); }
PyObject* get_closed(PyObject* self, void*) {
    const Ring* r = as_queue(self)->ring;
    return PyBool_FromLong(r ? r->closed() : 1);
}
PyObject* get_dropped(PyObject* self, void*) {
    const Ring* r = as_queue(self)->ring;
    return PyLong_FromUnsignedLongLong(r ? r->dropped() : 0);
}
PyObject* get_family(PyObject* self, void*) {
    const Ring* r = as_queue(self)->ring;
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
    const Ring* r = as_queue(self)->ring;
    return PyLong_FromSize_t(r ? r->max_var_message() : 0);
}

// The first line of each docstring is its text signature ("($self, ...)"),
// so that inspect.signature() sees the methods as Python would define them.
PyMethodDef SPSCQueue_methods[] = {
    {"push", py::as_cfunction(SPSCQueue_push), METH_FASTCALL | METH_KEYWORDS,
     "push($self, data, /, *, timeout=None)\n--\n\nStore a fixed-size message (any bytes-like object). With block_on_full,\n"
     "wait (GIL released, Ctrl-C interrupts) for room, at most `timeout` seconds\n"
     "(None: no limit). Returns 1 or 2 stored, 0 full, -1 longer than slot_size,\n"
     "-2 closed, -3 the queue carries variable-size records."},
    {"try_push", SPSCQueue_try_push, METH_O, "try_push($self, data, /)\n--\n\nAs push, but never waits."},
    {"push_var", py::as_cfunction(SPSCQueue_push_var), METH_FASTCALL | METH_KEYWORDS,
     "push_var($self, data, /, *, timeout=None)\n--\n\nStore a variable-size record; results as push (-1: larger than the ring)."},
    {"try_push_var", SPSCQueue_try_push_var, METH_O,
     "try_push_var($self, data, /)\n--\n\nAs push_var, but never waits."},
    {"pop", py::as_cfunction(SPSCQueue_pop), METH_FASTCALL | METH_KEYWORDS,
     "pop($self, /, *, timeout=None)\n--\n\nTake a fixed-size message as bytes, waiting (GIL released, Ctrl-C\n"
     "interrupts) until one arrives, at most `timeout` seconds (None: no limit);\n"
     "None when none came or once the queue is closed and drained."},
    {"try_pop", SPSCQueue_try_pop, METH_NOARGS,
     "try_pop($self, /)\n--\n\nTake a fixed-size message as bytes if there is one, else None."},
    {"pop_var", py::as_cfunction(SPSCQueue_pop_var), METH_FASTCALL | METH_KEYWORDS,
     "pop_var($self, /, *, timeout=None)\n--\n\nAs pop, for variable-size records."},
    {"try_pop_var", SPSCQueue_try_pop_var, METH_NOARGS,
     "try_pop_var($self, /)\n--\n\nAs try_pop, for variable-size records."},
    {"release", SPSCQueue_release, METH_NOARGS,
     "release($self, /)\n--\n\nEnd the last native pop's message: 1 if one was outstanding, else 0."},
    {"close", SPSCQueue_close, METH_NOARGS,
     "close($self, /)\n--\n\nRefuse further pushes and wake every waiter; stored messages can still be popped."},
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

PySequenceMethods SPSCQueue_as_sequence = {
    .sq_length = SPSCQueue_len,
};

PyTypeObject SPSCQueueType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.spsc_queue.spsc_queue.SPSCQueue",
    .tp_basicsize = VELDER_SPSC_QUEUE_BASICSIZE,
    .tp_itemsize = 0,
    .tp_dealloc = SPSCQueue_dealloc,
    .tp_repr = SPSCQueue_repr,
    .tp_as_sequence = &SPSCQueue_as_sequence,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc =
        "SPSCQueue(slot_size=2048, capacity=16384, overwrite=False, zerocopy=False, block_on_full=False)\n"
        "--\n\n"
        "Lock-free single-producer single-consumer queue of byte messages.\n\n"
        "Fixed-size messages (push/pop) use `capacity` slots of `slot_size` bytes;\n"
        "variable-size records (push_var/pop_var) share a byte ring of\n"
        "capacity * slot_size bytes. The first stored message fixes the family.\n"
        "overwrite: a full queue drops its oldest messages. zerocopy: native pops\n"
        "hand out pointers into the queue. block_on_full: push and push_var wait\n"
        "for room. The native method table is in the capsule __pyx_vtable__.",
    .tp_methods = SPSCQueue_methods,
    .tp_getset = SPSCQueue_getset,
    .tp_init = SPSCQueue_init,
    .tp_new = SPSCQueue_new,
};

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
        py::ref m = py::ref::checked(PyModule_Create(&module_def));
        py::add_class(m.get(), &SPSCQueueType, &table, "SPSCQueue");
        return m.release();
    });
}

}  // namespace

PyMODINIT_FUNC PyInit_spsc_queue(void) { return module_init(); }
