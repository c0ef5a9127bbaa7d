// The ring queue as the bridge reaches it: the imported SPSCQueue type and
// its native table, a new ring, and the fields of the classes that hold one
// (published to producer threads, replaced on re-initialisation while a
// native caller may still be inside a call on the old ring).
#pragma once

#include "cpy/compat.hpp"
#include "tidewire/ring_hazard.hpp"
#include "tidewire/tidewire.hpp"

#include <atomic>
#include <string>

namespace velder::tidewire {

// The imported ring queue type, set once the classes are registered; NULL
// before. A strong reference held for the life of the process.
extern PyTypeObject* spsc_type;

// The ring queue behind a field that holds an SPSCQueue.
inline VelderSPSCQueue* ring_of(PyObject* q) noexcept { return reinterpret_cast<VelderSPSCQueue*>(q); }

// True when the field `q` holds a ring queue (it is None before __init__ and
// after the collector cleared the object).
inline bool has_ring(PyObject* q) noexcept {
    return q != Py_None && spsc_type != nullptr && PyObject_TypeCheck(q, spsc_type);
}

// True when `q` is exactly velder's own ring queue type: the only ring the
// bridge asks more than the ring protocol gives (its size entry, and its
// capacity and dropped attributes). Any other ring that keeps the protocol
// (a stand-in installed as velder.spsc_queue.spsc_queue, say) is called
// through the protocol's operations alone.
bool is_own_ring(PyObject* q) noexcept;

// GIL held: waits, a short while at most and with the GIL kept, until no
// thread is inside a call on `ring` (which has been replaced and closed, so
// such a call returns promptly: none needs the GIL). Gives up after about
// 100 ms.
void wait_for_calls(const void* ring) noexcept;

// How new_ring passes its arguments to the SPSCQueue constructor.
enum class ring_args { keywords, positional };

// A new SPSCQueue: SPSCQueue(slot_size=, capacity=, overwrite=, zerocopy=,
// [block_on_full=]) with keywords in that order; `block_on_full` < 0 leaves
// it out. With ring_args::positional the same values go by position, in the
// same order. Throws on failure.
py::ref new_ring(size_t slot_size, size_t capacity, bool overwrite, bool zerocopy, int block_on_full,
                 ring_args how = ring_args::keywords);

// GIL held. Replaces the ring queue in `field` of `owner` by `fresh`
// (stolen) for a re-initialisation, publishing it with a release store for
// `load_ring`. A native caller may still be inside a call on the old ring:
// it is closed (so later pushes into it report "closed" rather than storing
// a message nobody reads, and waiting calls return) and freed as soon as no
// entry call pins it (ring_hazard.hpp); until then it waits in a pen that
// every later replacement looks at again, and that the owner's
// deallocation empties (forget_rings).
void replace_ring(PyObject* owner, PyObject*& field, PyObject* fresh);

// GIL held, when `owner` is freed: no native caller can be inside one of its
// entries any more (a caller holds a reference while it calls), so the rings
// it replaced go now.
void forget_rings(PyObject* owner) noexcept;

// Any thread: the ring queue object in `field`, as last published.
inline PyObject* load_ring(PyObject*& field) noexcept {
    return std::atomic_ref<PyObject*>(field).load(std::memory_order_acquire);
}

// Any thread, in a push entry: the ring queue that `p` pinned, or NULL when
// there is none to push into (None before __init__, or no hazard slot).
inline VelderSPSCQueue* pinned_queue(const ring_pin<PyObject>& p) noexcept {
    return p.get() == nullptr || p.get() == Py_None ? nullptr : ring_of(p.get());
}

// Any thread, in a push entry: `call(q)` on the ring queue in `field`,
// pinned for the call; "closed" when there is none (see pinned_queue).
template <class F>
inline int call_pinned(PyObject*& field, F&& call) noexcept {
    ring_pin<PyObject> p(field);
    VelderSPSCQueue* q = pinned_queue(p);
    return q == nullptr ? VELDER_SPSC_CLOSED : call(q);
}

// Any thread: a push that may wait inside the ring (block_on_full). It
// waits for the consumer, which may need the GIL to make room: a producer
// that holds the GIL would wait for ever. So it first tries without
// waiting (`no_wait(q)`, what the waiting push does too while there is
// room), and only a full ring sends it to the waiting push (`wait(q)`),
// with the GIL released if the caller holds it, as CPython's own blocking
// calls do. The GIL is released before the ring is pinned again, so that
// no thread inside a call on a ring ever needs the GIL (a replacement may
// wait for such calls with the GIL held). `count(q, rc)` runs for the call
// whose result is returned, while `q` is still pinned.
template <class NoWait, class Wait, class Count>
int push_waiting(PyObject*& field, NoWait&& no_wait, Wait&& wait, Count&& count) noexcept {
    const int rc = call_pinned(field, [&](VelderSPSCQueue* q) {
        const int r = no_wait(q);
        if (r != VELDER_SPSC_FULL) count(q, r);
        return r;
    });
    if (rc != VELDER_SPSC_FULL) return rc;
    PyThreadState* ts = py::compat::holds_gil() ? PyEval_SaveThread() : nullptr;
    const int waited = call_pinned(field, [&](VelderSPSCQueue* q) {
        const int r = wait(q);
        count(q, r);
        return r;
    });
    if (ts != nullptr) PyEval_RestoreThread(ts);
    return waited;
}

// GIL held: what a repr says about the ring queue `q`: for velder's own
// ring its sizes, how many messages wait in it, and the flags that are set;
// for another ring its type's name and `waiting`, the bridge's own count of
// messages stored and not yet taken (see dispatcher_counters::waiting).
std::string ring_summary(PyObject* q, uint64_t waiting);

}  // namespace velder::tidewire
