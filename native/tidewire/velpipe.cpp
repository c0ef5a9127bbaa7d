// VelPipe: a plain pipe over one ring queue for native callers. The layout
// and table are VelderVelPipe / VelderVelPipeVTable of <velder/tidewire.h>.
// Python only constructs it; producers and consumers use push_fn, pop_fn and
// release_fn.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/lifecycle.hpp"
#include "tidewire/counters.hpp"
#include "tidewire/ring_hazard.hpp"
#include "tidewire/rings.hpp"

#include <atomic>
#include <cstdint>

namespace velder::tidewire {

namespace {

using pipe_t = VelderVelPipe;

// The published layout is the whole instance: a native subclass's own
// fields start right after release_fn.
static_assert(offsetof(pipe_t, vtab) == sizeof(PyObject));
static_assert(offsetof(pipe_t, _q) == 24);
static_assert(offsetof(pipe_t, push_fn) == 32);
static_assert(offsetof(pipe_t, pop_fn) == 40);
static_assert(offsetof(pipe_t, release_fn) == 48);
static_assert(sizeof(pipe_t) == 56, "the published layout is the whole instance");

pipe_t* as_pipe(PyObject* o) noexcept { return reinterpret_cast<pipe_t*>(o); }

// ------------------------------------------------------------------ counters
// The published layout has no padding to hold a handle, so a pipe's
// counters are found by its address in a process-wide open-addressing
// table. Entries are added and removed with the GIL (creation and
// deallocation); the native entries look theirs up without a lock: a live
// pipe's entry never changes, and a slot is reused only after its pipe is
// freed, when no entry call can be inside it. A pipe that finds no room
// (more than a few thousand pipes alive at once, or a long probe run)
// keeps no counters; its stats() then says so.

struct pipe_counters {
    dispatcher_counters counts;
};

constexpr std::size_t kSlots = std::size_t{1} << 14;
constexpr std::size_t kProbes = 64;
PyObject* const kTombstone = reinterpret_cast<PyObject*>(std::uintptr_t{1});

struct slot {
    std::atomic<PyObject*> key{nullptr};
    std::atomic<pipe_counters*> rec{nullptr};
};
std::atomic<slot*> slots{nullptr};  // allocated with the first pipe, never freed

std::size_t home(PyObject* o) noexcept {
    auto h = reinterpret_cast<std::uintptr_t>(o) >> 4;
    h ^= h >> 15;
    h *= 0x9E3779B97F4A7C15ull;
    return static_cast<std::size_t>(h >> 40) & (kSlots - 1);
}

// Any thread: the counters of a live pipe, or NULL.
pipe_counters* counters_of(PyObject* o) noexcept {
    slot* t = slots.load(std::memory_order_acquire);
    if (t == nullptr) return nullptr;
    const std::size_t h = home(o);
    for (std::size_t i = 0; i < kProbes; ++i) {
        slot& s = t[(h + i) & (kSlots - 1)];
        PyObject* k = s.key.load(std::memory_order_acquire);
        if (k == o) return s.rec.load(std::memory_order_acquire);
        if (k == nullptr) return nullptr;
    }
    return nullptr;
}

// GIL held, at creation: a fresh record for `o`, when there is room.
void add_counters(PyObject* o) {
    slot* t = slots.load(std::memory_order_relaxed);
    if (t == nullptr) {
        t = new slot[kSlots];
        slots.store(t, std::memory_order_release);
    }
    const std::size_t h = home(o);
    for (std::size_t i = 0; i < kProbes; ++i) {
        slot& s = t[(h + i) & (kSlots - 1)];
        PyObject* k = s.key.load(std::memory_order_relaxed);
        if (k != nullptr && k != kTombstone) continue;
        s.rec.store(new pipe_counters, std::memory_order_relaxed);
        s.key.store(o, std::memory_order_release);  // publishes the record
        return;
    }
}

// GIL held, at deallocation.
void remove_counters(PyObject* o) noexcept {
    slot* t = slots.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    const std::size_t h = home(o);
    for (std::size_t i = 0; i < kProbes; ++i) {
        slot& s = t[(h + i) & (kSlots - 1)];
        PyObject* k = s.key.load(std::memory_order_relaxed);
        if (k == nullptr) return;
        if (k != o) continue;
        delete s.rec.exchange(nullptr, std::memory_order_relaxed);
        s.key.store(kTombstone, std::memory_order_release);
        return;
    }
}

// Both count into the bank of the ring they called, while it is pinned
// (counters.hpp).
inline void count_push(pipe_t* self, VelderSPSCQueue* q, int rc) noexcept {
    if (pipe_counters* c = counters_of(reinterpret_cast<PyObject*>(self))) c->counts.bank_for(q).prod.count_push(rc);
}

inline void count_pop(pipe_t* self, VelderSPSCQueue* q, int rc) noexcept {
    if (rc != 1) return;
    if (pipe_counters* c = counters_of(reinterpret_cast<PyObject*>(self))) c->counts.bank_for(q).recv.delivered.add();
}

// ------------------------------------------------------------------ entries
// Any thread, no GIL needed: each forwards to the ring queue's operation of
// the same name and touches no Python object or reference count. The ring
// is pinned for the call (ring_hazard.hpp), so that a re-initialisation on
// another thread frees the ring it replaced only once no call is inside it.
// A pop's message stays readable after the pop returned, so its ring stays
// held until this thread's next call on a pipe's consumer side.

using pin = ring_pin<PyObject>;

// The ring's push waits for room with block_on_full, and the consumer that
// makes it may need the GIL (a Python thread popping through pop_fn):
// push_waiting (rings.hpp) tries first and waits with the GIL released if
// the caller holds it.
int pipe_push(pipe_t* self, const char* data, size_t len) {
    return push_waiting(
        self->_q, [&](VelderSPSCQueue* q) { return q->vtab->try_push(q, data, len); },
        [&](VelderSPSCQueue* q) { return q->vtab->push(q, data, len); },
        [&](VelderSPSCQueue* q, int rc) { count_push(self, q, rc); });
}

int pipe_push_var(pipe_t* self, const char* data, size_t len) {
    return push_waiting(
        self->_q, [&](VelderSPSCQueue* q) { return q->vtab->try_push_var(q, data, len); },
        [&](VelderSPSCQueue* q) { return q->vtab->push_var(q, data, len); },
        [&](VelderSPSCQueue* q, int rc) { count_push(self, q, rc); });
}

int pipe_pop(pipe_t* self, const char** data, size_t* len) {
    pin p(self->_q);
    VelderSPSCQueue* q = pinned_queue(p);
    if (q == nullptr) return VELDER_SPSC_CLOSED;
    const int rc = q->vtab->pop(q, data, len);
    p.hold(rc == 1);
    count_pop(self, q, rc);
    return rc;
}

int pipe_pop_var(pipe_t* self, const char** data, size_t* len) {
    pin p(self->_q);
    VelderSPSCQueue* q = pinned_queue(p);
    if (q == nullptr) return VELDER_SPSC_CLOSED;
    const int rc = q->vtab->pop_var(q, data, len);
    p.hold(rc == 1);
    count_pop(self, q, rc);
    return rc;
}

int pipe_release(pipe_t* self) {
    pin p(self->_q);
    VelderSPSCQueue* q = pinned_queue(p);
    if (q == nullptr) return VELDER_SPSC_CLOSED;
    const int rc = q->vtab->release(q);
    p.hold(false);
    return rc;
}

// A variable-size pop needs no release.
int pipe_release_var(pipe_t*) { return 0; }

VelderVelPipeVTable vtable;

// ------------------------------------------------------------------ slots

PyObject* pipe_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] {
        PyObject* o = py::alloc_instance(type);
        pipe_t* self = as_pipe(o);
        self->vtab = &vtable;
        Py_INCREF(Py_None);
        self->_q = Py_None;
        self->push_fn = nullptr;
        self->pop_fn = nullptr;
        self->release_fn = nullptr;
        try {
            add_counters(o);
        } catch (...) {
            Py_DECREF(o);
            throw;
        }
        return o;
    });
}

int pipe_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(as_pipe(o)->_q);
    return 0;
}

// Only the collector calls this, on an unreachable pipe: no native caller
// holds a reference, so the ring can go at once.
int pipe_clear(PyObject* o) {
    drop_holds(as_pipe(o)->_q);
    Py_INCREF(Py_None);
    py::set_field(as_pipe(o)->_q, Py_None);
    return 0;
}

// The last reference is gone, so no native caller is inside an entry (a
// caller holds a reference while it uses the pipe): the current ring and
// any replaced one still waiting to be freed can both be dropped.
void pipe_dealloc(PyObject* o) {
    if (py::finalize_from_dealloc(o, &pipe_dealloc)) return;
    PyObject_GC_UnTrack(o);
    drop_holds(as_pipe(o)->_q);
    Py_CLEAR(as_pipe(o)->_q);
    forget_rings(o);
    remove_counters(o);
    Py_TYPE(o)->tp_free(o);
}

constexpr const char* kInitNames[] = {"capacity", "slot_size", "zerocopy", "overwrite", "block_on_full",
                                      "variable_size"};
constexpr py::params kInit{"__init__", kInitNames, 0};

int pipe_init(PyObject* o, PyObject* args, PyObject* kwds) {
    return py::guard_int_tb(VELDER_TW "VelPipe.__init__", [&] {
        PyObject* v[6];
        py::parse_args(kInit, args, kwds, v);
        size_t capacity = v[0] ? py::as_size_t(v[0]) : 16384;
        size_t slot_size = v[1] ? py::as_size_t(v[1]) : 2048;
        bool zerocopy = v[2] ? py::as_bool(v[2]) : false;
        bool overwrite = v[3] ? py::as_bool(v[3]) : false;
        bool block_on_full = v[4] ? py::as_bool(v[4]) : false;
        bool variable_size = v[5] ? py::as_bool(v[5]) : false;

        py::ref q = new_ring(slot_size, capacity, overwrite, zerocopy, block_on_full ? 1 : 0);
        pipe_t* self = as_pipe(o);
        // A producer or consumer may be inside a call on the old ring:
        // replace_ring closes it and frees it once no call pins it. The new
        // ring's reference moves from `q` into _q.
        if (pipe_counters* c = counters_of(o))
            c->counts.restart(q.get(), ring_facts{is_own_ring(q.get()), overwrite, capacity});
        replace_ring(o, self->_q, q.release());
        if (variable_size) {
            self->push_fn = vtable.push_var;
            self->pop_fn = vtable.pop_var;
            self->release_fn = vtable.release_var;
        } else {
            self->push_fn = vtable.push;
            self->pop_fn = vtable.pop;
            self->release_fn = vtable.release;
        }
        return 0;
    });
}

PyObject* pipe_stats(PyObject* o, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "VelPipe.stats", [&] {
        pipe_counters* c = counters_of(o);
        if (c == nullptr) py::raise(PyExc_RuntimeError, "VelPipe.stats: this pipe keeps no counters (too many pipes)");
        return c->counts.snapshot(as_pipe(o)->_q).release();
    });
}

PyMethodDef pipe_methods[] = {
    {"stats", pipe_stats, METH_NOARGS,
     "stats(self) -> dict: the pipe's counters: stored, refused_*, delivered (popped), queued, capacity, dropped."},
    VELDER_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

// <VelPipe fixed slot_size=2048 capacity=16384 queued=0>, with "closed"
// once the ring queue refuses pushes.
PyObject* pipe_repr(PyObject* self) {
    return py::guard_obj([&] {
        auto* p = reinterpret_cast<VelderVelPipe*>(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(p->_q) || p->push_fn == nullptr) return repr_text(s + " uninitialised>").release();
        s += p->push_fn == p->vtab->push_var ? " variable" : " fixed";
        pipe_counters* c = counters_of(self);
        s += ' ' + ring_summary(p->_q, c != nullptr ? c->counts.waiting(p->_q) : 0);
        // Only velder's own ring says whether it is closed.
        if (is_own_ring(p->_q)) {
            py::ref closed = py::ref::checked(PyObject_GetAttrString(p->_q, "closed"));
            if (py::as_bool(closed.get())) s += " closed";
        }
        return repr_text(s + ">").release();
    });
}

PyTypeObject pipe_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.utils.tidewire.tidewire.VelPipe",
    .tp_basicsize = sizeof(pipe_t),
    .tp_dealloc = pipe_dealloc,
    .tp_repr = pipe_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "VelPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, bool overwrite=False, "
        "bool block_on_full=False, bool variable_size=False)",
    .tp_traverse = pipe_traverse,
    .tp_clear = pipe_clear,
    .tp_methods = pipe_methods,
    .tp_init = pipe_init,
    .tp_new = pipe_new,
};

}  // namespace

void register_velpipe(PyObject* module) {
    vtable.push = pipe_push;
    vtable.push_var = pipe_push_var;
    vtable.pop = pipe_pop;
    vtable.pop_var = pipe_pop_var;
    vtable.release = pipe_release;
    vtable.release_var = pipe_release_var;
    py::add_class(module, &pipe_type, &vtable, "VelPipe");
}

}  // namespace velder::tidewire
