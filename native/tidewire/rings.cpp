// The ring queue as the bridge reaches it: a new ring, the replacement of a
// ring field and the pen of replaced rings, and the ring's part of a repr.
// Everything here runs with the GIL.
#include "tidewire/rings.hpp"

#include "cpy/convert.hpp"

#include <sched.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace velder::tidewire {

using py::ref;

PyTypeObject* spsc_type = nullptr;

py::ref new_ring(size_t slot_size, size_t capacity, bool overwrite, bool zerocopy, int block_on_full,
                 ring_args how) {
    if (spsc_type == nullptr) py::raise(PyExc_RuntimeError, "the ring queue type SPSCQueue is not imported");
    if (how == ring_args::positional) {
        py::ref size = py::ref::checked(PyLong_FromSize_t(slot_size));
        py::ref count = py::ref::checked(PyLong_FromSize_t(capacity));
        py::ref args = py::ref::checked(
            block_on_full >= 0
                ? PyTuple_Pack(5, size.get(), count.get(), overwrite ? Py_True : Py_False,
                               zerocopy ? Py_True : Py_False, block_on_full ? Py_True : Py_False)
                : PyTuple_Pack(4, size.get(), count.get(), overwrite ? Py_True : Py_False,
                               zerocopy ? Py_True : Py_False));
        return py::ref::checked(PyObject_Call(reinterpret_cast<PyObject*>(spsc_type), args.get(), nullptr));
    }
    py::ref kwargs = py::ref::checked(PyDict_New());
    py::require(PyDict_SetItem(kwargs.get(), names.slot_size, py::ref::checked(PyLong_FromSize_t(slot_size)).get()));
    py::require(PyDict_SetItem(kwargs.get(), names.capacity, py::ref::checked(PyLong_FromSize_t(capacity)).get()));
    py::require(PyDict_SetItem(kwargs.get(), names.overwrite, overwrite ? Py_True : Py_False));
    py::require(PyDict_SetItem(kwargs.get(), names.zerocopy, zerocopy ? Py_True : Py_False));
    if (block_on_full >= 0)
        py::require(PyDict_SetItem(kwargs.get(), names.block_on_full, block_on_full ? Py_True : Py_False));
    return py::ref::checked(PyObject_Call(reinterpret_cast<PyObject*>(spsc_type), consts.empty_tuple, kwargs.get()));
}

namespace {

// Replaced rings that some entry call still pinned when they were replaced.
// Only touched with the GIL.
struct retired_ring {
    PyObject* owner;  // the object whose field held it (not a reference)
    PyObject* ring;   // strong
};
std::vector<retired_ring> ring_pen;

// Takes the rings for which `goes` is true out of the pen, then drops them
// (only then: their deallocation may run Python code, which may replace
// rings itself).
template <class Goes>
void drop_rings_if(Goes&& goes) noexcept {
    std::vector<retired_ring> going;
    std::size_t kept = 0;
    for (retired_ring& r : ring_pen) {
        bool out = goes(r);
        if (out) {
            try {
                going.push_back(r);
            } catch (...) {
                out = false;  // out of memory: a later round frees it
            }
        }
        if (!out) ring_pen[kept++] = r;
    }
    ring_pen.resize(kept);
    for (retired_ring& r : going) Py_DECREF(r.ring);
}

// Frees every ring in the pen that no entry call pins any more.
void collect_rings() noexcept {
    if (ring_pen.empty()) return;
    hazard_fence();
    drop_rings_if([](const retired_ring& r) { return !ring_in_use(r.ring); });
}

}  // namespace

void replace_ring(PyObject* owner, PyObject*& field, PyObject* fresh) {
    py::ref incoming = py::ref::steal(fresh);
    ring_pen.reserve(ring_pen.size() + 1);  // the only step that may fail: before anything changes
    PyObject* old = field;
    std::atomic_ref<PyObject*>(field).store(incoming.release(), std::memory_order_release);
    if (old == nullptr) return;
    if (!has_ring(old)) {
        Py_DECREF(old);  // None
        return;
    }
    // With the GIL: closing only marks the ring closed and wakes its parked
    // waiters, it never waits for them, and keeping the GIL means no other
    // thread sees the object half re-initialised.
    VelderSPSCQueue* q = ring_of(old);
    q->vtab->close(q);
    ring_pen.push_back({owner, old});
    collect_rings();
}

void forget_rings(PyObject* owner) noexcept {
    drop_rings_if([owner](const retired_ring& r) {
        if (r.owner != owner) return false;
        drop_holds(r.ring);
        return true;
    });
    collect_rings();
}

std::string ring_summary(PyObject* q, uint64_t waiting) {
    if (!is_own_ring(q))
        return std::string("ring=") + Py_TYPE(q)->tp_name + " queued=" + std::to_string(waiting);
    ref slot_size = ref::checked(PyObject_GetAttr(q, names.slot_size));
    ref capacity = ref::checked(PyObject_GetAttr(q, names.capacity));
    const size_t slot = py::as_size_t(slot_size.get());
    const size_t cap = py::as_size_t(capacity.get());
    VelderSPSCQueue* ring = ring_of(q);
    const size_t queued = ring->vtab->size(ring);
    std::string out = "slot_size=" + std::to_string(slot) + " capacity=" + std::to_string(cap) +
                      " queued=" + std::to_string(queued);
    PyObject* const flags[] = {names.overwrite, names.zerocopy, names.block_on_full};
    for (PyObject* flag : flags) {
        ref v = ref::checked(PyObject_GetAttr(q, flag));
        if (py::as_bool(v.get())) {
            out += ' ';
            out += PyUnicode_AsUTF8(flag);
        }
    }
    return out;
}

bool is_own_ring(PyObject* q) noexcept {
    // The imported type is velder's own when it is the static type our
    // ring module defines; decided once, at the first question.
    static PyTypeObject* decided_for = nullptr;
    static bool own = false;
    if (spsc_type == nullptr || q == nullptr || Py_TYPE(q) != spsc_type) return false;
    if (decided_for != spsc_type) {
        decided_for = spsc_type;
        own = !(spsc_type->tp_flags & Py_TPFLAGS_HEAPTYPE) &&
              std::strcmp(spsc_type->tp_name, "velder.spsc_queue.spsc_queue.SPSCQueue") == 0;
    }
    return own;
}

void wait_for_calls(const void* ring) noexcept {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        hazard_fence();
        if (!ring_in_call(ring) || std::chrono::steady_clock::now() >= until) return;
        sched_yield();
    }
}

}  // namespace velder::tidewire
