// Counters, stats(), the batch keyword, push() and drain()'s wait, shared
// by both dispatchers.
#include "tidewire/counters.hpp"

#include "tidewire/rings.hpp"
#include "tidewire/tidewire.hpp"

#include "cpy/convert.hpp"

#include <algorithm>

namespace velder::tidewire {

const char dispatcher_stats_doc[] =
    "stats(self) -> dict: the dispatcher's counters (stored, refused_*, delivered, wake-ups, bursts, queued, "
    "capacity, dropped).";
// The part up to the "--" line is what CPython turns into __text_signature__; help() shows the
// rest as the docstring.
const char dispatcher_push_doc[] =
    "push($self, data, /)\n--\n\n"
    "push(self, data) -> int: stores a bytes-like message as the native push entry does (GIL released); one "
    "producer at a time.";

void counter_base::take(const counter_bank& b) noexcept {
    const producer_counters& p = b.prod;
    const receiver_counters& r = b.recv;
    stored = p.stored.get();
    refused_full = p.refused_full.get();
    refused_closed = p.refused_closed.get();
    refused_too_long = p.refused_too_long.get();
    refused_other = p.refused_other.get();
    wakeups_sent = p.wakeups_sent.get();
    wakeups_saved = p.wakeups_saved.get();
    delivered = r.delivered.get();
    calls = r.calls.get();
    bursts = r.bursts.get();
    callback_errors = r.callback_errors.get();
    discarded = r.discarded.get();
}

void dispatcher_counters::restart(const void* ring, const ring_facts& f) noexcept {
    const int next = current ^ 1;
    // The bank's last ring is the one before the current one: its
    // replacement waited for the calls inside it, but a call that was
    // pinned then may still be finishing on a machine that paused its
    // thread. Give it a moment, so that it counts into the bank before the
    // bank's new base is taken.
    // (An address that the current ring has now belonged to a ring that
    // is gone.)
    const void* old = bank_ring[next].load(std::memory_order_relaxed);
    if (old != nullptr && old != bank_ring[current].load(std::memory_order_relaxed)) wait_for_calls(old);
    bank_ring[next].store(ring, std::memory_order_relaxed);
    base.take(banks[next]);
    current = next;
    facts = f;
}

uint64_t ring_dropped(PyObject* ring) noexcept {
    if (!is_own_ring(ring)) return 0;
    py::error_scope saved;
    PyObject* v = PyObject_GetAttrString(ring, "dropped");
    uint64_t n = 0;
    if (v != nullptr) {
        n = PyLong_Check(v) ? PyLong_AsUnsignedLongLong(v) : 0;
        Py_DECREF(v);
    }
    PyErr_Clear();
    return n;
}

uint64_t ring_size(PyObject* ring) noexcept {
    if (!is_own_ring(ring)) return 0;
    VelderSPSCQueue* q = ring_of(ring);
    return q->vtab->size != nullptr ? q->vtab->size(q) : 0;
}

uint64_t dispatcher_counters::settled_now(PyObject* ring) const {
    // Delivered first: a message that moves on meanwhile is then counted
    // at most once more, never lost between two reads.
    const counter_bank& b = banks[current];
    const uint64_t delivered = b.recv.delivered.get() - base.delivered;
    const uint64_t discarded = b.recv.discarded.get() - base.discarded;
    return delivered + discarded + ring_dropped(ring);
}

uint64_t dispatcher_counters::waiting(PyObject* ring) const noexcept {
    if (!has_ring(ring)) return 0;
    if (facts.ours) return ring_size(ring);
    const counter_bank& b = banks[current];
    const uint64_t gone = (b.recv.delivered.get() - base.delivered) + (b.recv.discarded.get() - base.discarded);
    const uint64_t stored = b.prod.stored.get() - base.stored;
    return stored > gone ? stored - gone : 0;
}

py::ref dispatcher_counters::snapshot(PyObject* ring) const {
    // The receiver's figures before the producer's: a message counted as
    // delivered has been counted as stored before.
    const counter_bank& b = banks[current];
    const uint64_t delivered = b.recv.delivered.get() - base.delivered;
    const uint64_t discarded = b.recv.discarded.get() - base.discarded;
    const bool ours = has_ring(ring) && facts.ours;
    const uint64_t queued_ours = ours ? ring_size(ring) : 0;
    const uint64_t dropped_ours = ours ? ring_dropped(ring) : 0;
    const uint64_t stored = b.prod.stored.get() - base.stored;
    const uint64_t longest = std::max({banks[0].recv.longest_burst.get(), banks[1].recv.longest_burst.get(),
                                       banks[2].recv.longest_burst.get()});

    // None for a figure the bridge cannot know: a ring other than velder's
    // own says nothing of its capacity, and in overwrite mode nothing of
    // what it lost, so neither that nor what it still holds is known.
    py::ref queued, capacity, dropped;
    auto num = [](uint64_t v) { return py::ref::checked(PyLong_FromUnsignedLongLong(v)); };
    if (!has_ring(ring)) {
        queued = num(0);
        capacity = num(0);
        dropped = num(discarded);
    } else if (ours) {
        queued = num(queued_ours);
        capacity = num(facts.capacity);
        // The ring counts what it overwrote only when its consumer comes
        // to it; until then the messages stored, minus those delivered and
        // those still in the ring, are what it lost.
        uint64_t lost = dropped_ours + discarded;
        if (facts.overwrite && stored > delivered + queued_ours) lost = std::max(lost, stored - delivered - queued_ours);
        dropped = num(lost);
    } else {
        capacity = py::none();
        if (facts.overwrite) {
            queued = py::none();
            dropped = py::none();
        } else {
            queued = num(stored > delivered + discarded ? stored - delivered - discarded : 0);
            dropped = num(discarded);
        }
    }
    struct item {
        const char* key;
        py::ref value;
    };
    const item items[] = {
        {"stored", num(stored)},
        {"refused_full", num(b.prod.refused_full.get() - base.refused_full)},
        {"refused_closed", num(b.prod.refused_closed.get() - base.refused_closed)},
        {"refused_too_long", num(b.prod.refused_too_long.get() - base.refused_too_long)},
        {"refused_other", num(b.prod.refused_other.get() - base.refused_other)},
        {"delivered", num(delivered)},
        {"callback_calls", num(b.recv.calls.get() - base.calls)},
        {"wakeups_sent", num(b.prod.wakeups_sent.get() - base.wakeups_sent)},
        {"wakeups_saved", num(b.prod.wakeups_saved.get() - base.wakeups_saved)},
        {"bursts", num(b.recv.bursts.get() - base.bursts)},
        {"longest_burst", num(longest)},
        {"callback_errors", num(b.recv.callback_errors.get() - base.callback_errors)},
        {"queued", queued},
        {"capacity", capacity},
        {"dropped", dropped},
    };
    py::ref d = py::ref::checked(PyDict_New());
    for (const item& it : items) py::require(PyDict_SetItemString(d.get(), it.key, it.value.get()));
    return d;
}

// 0 stands for no batching and also results from an int 0. True is tested before the int check
// because bool is a subclass of int and would otherwise give 1. 16777216 itself is accepted.
std::size_t batch_bound(PyObject* value) {
    if (value == nullptr || value == Py_None || value == Py_False) return 0;
    if (value == Py_True) return kDefaultBatch;
    if (!PyLong_Check(value))
        py::raise(PyExc_TypeError, "batch must be a bool, an int >= 1 (the largest batch) or None");
    const long long n = PyLong_AsLongLong(value);
    // -1 is also a legal conversion result; only a pending exception marks failure, such as an int
    // too large for long long. A real -1 reaches the next check.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set{};
    if (n < 0) py::raise(PyExc_ValueError, "batch must not be negative");
    if (n > (1 << 24)) py::raise(PyExc_ValueError, "batch must be at most 16777216");
    return static_cast<std::size_t>(n);
}

python_producer::python_producer(std::atomic<bool>& flag, const char* owner) : flag_(flag) {
    // exchange() returns the old value, so just one of two racing threads sees false. The loser
    // throws without waiting, and since its constructor never finishes, no destructor runs and the
    // flag stays set for the winner.
    if (flag_.exchange(true, std::memory_order_acquire)) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s.push: another thread is pushing; the ring has one producer, so push() from one thread "
                     "at a time",
                     owner);
        throw py::error_already_set{};
    }
}

double drain_timeout(PyObject* value) {
    if (value == nullptr || value == Py_None) return -1.0;
    const double t = PyFloat_AsDouble(value);
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set{};
    // As the ring queue's waiting methods and queue.Queue.get: a negative
    // (or NaN) timeout is an error, not a wait of no time.
    if (!(t >= 0)) py::raise(PyExc_ValueError, "'timeout' must be a non-negative number");
    return t;
}

}  // namespace velder::tidewire
