// Counters, stats(), the batch keyword, push() and drain()'s wait, shared
// by both dispatchers.
#include "tidewire/counters.hpp"

#include "tidewire/rings.hpp"
#include "tidewire/tidewire.hpp"

#include "cpy/convert.hpp"

namespace velder::tidewire {

const char dispatcher_stats_doc[] =
    "stats(self) -> dict: the dispatcher's counters (stored, refused_*, delivered, wake-ups, bursts, queued, "
    "capacity, dropped).";
const char dispatcher_push_doc[] =
    "push($self, data, /)\n--\n\n"
    "push(self, data) -> int: stores a bytes-like message as the native push entry does (GIL released); one "
    "producer at a time.";

void counter_base::take(const producer_counters& p, const receiver_counters& r) noexcept {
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

uint64_t ring_dropped(PyObject* ring) noexcept {
    if (!has_ring(ring)) return 0;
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
    if (!has_ring(ring)) return 0;
    VelderSPSCQueue* q = ring_of(ring);
    return q->vtab->size != nullptr ? q->vtab->size(q) : 0;
}

uint64_t dispatcher_counters::settled_now(PyObject* ring) const {
    // Delivered first: a message that moves on meanwhile is then counted
    // at most once more, never lost between two reads.
    const uint64_t delivered = recv.delivered.get() - base.delivered;
    const uint64_t discarded = recv.discarded.get() - base.discarded;
    return delivered + discarded + ring_dropped(ring);
}

py::ref dispatcher_counters::snapshot(PyObject* ring) const {
    // The receiver's figures before the producer's: a message counted as
    // delivered has been counted as stored before.
    const uint64_t delivered = recv.delivered.get() - base.delivered;
    const uint64_t discarded = recv.discarded.get() - base.discarded;
    const uint64_t queued = ring_size(ring);
    const uint64_t dropped = ring_dropped(ring) + discarded;
    struct item {
        const char* key;
        uint64_t value;
    };
    const item items[] = {
        {"stored", prod.stored.get() - base.stored},
        {"refused_full", prod.refused_full.get() - base.refused_full},
        {"refused_closed", prod.refused_closed.get() - base.refused_closed},
        {"refused_too_long", prod.refused_too_long.get() - base.refused_too_long},
        {"refused_other", prod.refused_other.get() - base.refused_other},
        {"delivered", delivered},
        {"callback_calls", recv.calls.get() - base.calls},
        {"wakeups_sent", prod.wakeups_sent.get() - base.wakeups_sent},
        {"wakeups_saved", prod.wakeups_saved.get() - base.wakeups_saved},
        {"bursts", recv.bursts.get() - base.bursts},
        {"longest_burst", recv.longest_burst.get()},
        {"callback_errors", recv.callback_errors.get() - base.callback_errors},
        {"queued", queued},
        {"capacity", capacity},
        {"dropped", dropped},
    };
    py::ref d = py::ref::checked(PyDict_New());
    for (const item& it : items) {
        py::ref v = py::ref::checked(PyLong_FromUnsignedLongLong(it.value));
        py::require(PyDict_SetItemString(d.get(), it.key, v.get()));
    }
    return d;
}

std::size_t batch_bound(PyObject* value) {
    if (value == nullptr || value == Py_None || value == Py_False) return 0;
    if (value == Py_True) return kDefaultBatch;
    if (!PyLong_Check(value))
        py::raise(PyExc_TypeError, "batch must be a bool, an int >= 1 (the largest batch) or None");
    const long long n = PyLong_AsLongLong(value);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set{};
    if (n < 0) py::raise(PyExc_ValueError, "batch must not be negative");
    if (n > (1 << 24)) py::raise(PyExc_ValueError, "batch must be at most 16777216");
    return static_cast<std::size_t>(n);
}

python_producer::python_producer(std::atomic<bool>& flag, const char* owner) : flag_(flag) {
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
