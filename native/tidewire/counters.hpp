// Counters of a dispatcher, for stats(). Each counter has one writer: the
// producer's by the pushing thread, the receiver's by the receiver, so an
// update is a relaxed load and store of a word that only that side writes
// (no read-modify-write, no lock), and the two groups sit on cache lines of
// their own so that neither side's updates move the other's line.
//
// Readers (stats(), drain()) take relaxed snapshots with the GIL. A
// re-initialisation does not reset them (that would be a second writer): it
// keeps a copy of the values at that moment, and the figures are reported
// relative to it.
#pragma once

#include "cpy/convert.hpp"
#include "cpy/errors.hpp"
#include "cpy/ref.hpp"

#include <velder/spsc_queue.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace velder::tidewire {

// One counter, written by one thread only.
class counter {
public:
    void add(uint64_t n = 1) noexcept { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
    void raise_to(uint64_t n) noexcept {
        if (n > v_.load(std::memory_order_relaxed)) v_.store(n, std::memory_order_relaxed);
    }
    [[nodiscard]] uint64_t get() const noexcept { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> v_{0};
};

// Written by the producer: what each push did with its message, and the
// wake-up it sent or was spared.
struct alignas(64) producer_counters {
    counter stored, refused_full, refused_closed, refused_too_long, refused_other;
    counter wakeups_sent, wakeups_saved;

    // After a push entry's ring call.
    void count_push(int rc) noexcept {
        if (rc > 0) stored.add();
        else if (rc == VELDER_SPSC_FULL) refused_full.add();
        else if (rc == VELDER_SPSC_CLOSED) refused_closed.add();
        else if (rc == VELDER_SPSC_NEVER_FITS) refused_too_long.add();
        else refused_other.add();
    }
    // What notify_after_push reported: 1 sent, 0 spared by coalescing.
    void count_wakeup(int what) noexcept {
        if (what > 0) wakeups_sent.add();
        else if (what == 0) wakeups_saved.add();
    }
};

// Written by the receiver.
struct alignas(64) receiver_counters {
    counter delivered;        // messages handed to the callback (a failing call included)
    counter calls;            // callback calls (one per message, or one per batch)
    counter bursts;           // GIL holds (SyncDispatcher) or passes over a non-empty ring (AsyncDispatcher)
    counter longest_burst;    // the most messages delivered in one burst (over the object's life)
    counter callback_errors;  // calls that raised (each ends the receiver)
    counter discarded;        // taken out of the ring but never handed over (a failed bytes copy)
};

// The values at a re-initialisation, subtracted from later snapshots.
struct counter_base {
    uint64_t stored = 0, refused_full = 0, refused_closed = 0, refused_too_long = 0, refused_other = 0;
    uint64_t wakeups_sent = 0, wakeups_saved = 0;
    uint64_t delivered = 0, calls = 0, bursts = 0, callback_errors = 0, discarded = 0;

    void take(const producer_counters& p, const receiver_counters& r) noexcept;
};

// Everything a dispatcher counts, and what it needs to report the rest.
struct dispatcher_counters {
    producer_counters prod;
    receiver_counters recv;
    counter_base base;       // GIL only
    uint64_t capacity = 0;   // of the current ring, GIL only

    // GIL held: starts the figures afresh for a new ring of `cap` slots.
    void restart(uint64_t cap) noexcept {
        base.take(prod, recv);
        capacity = cap;
    }

    // GIL held: delivered plus dropped since the last restart, and stored
    // since then; drain() waits until the first reaches a value of the
    // second. `ring` is the dispatcher's ring queue object or None.
    [[nodiscard]] uint64_t stored_now() const noexcept { return prod.stored.get() - base.stored; }
    uint64_t settled_now(PyObject* ring) const;

    // GIL held: the stats() dictionary. `ring` as above. Throws.
    py::ref snapshot(PyObject* ring) const;
};

// GIL held: the ring's own count of messages lost to overwriting (its
// `dropped` attribute), 0 when it has none. Never throws.
uint64_t ring_dropped(PyObject* ring) noexcept;

// GIL held: messages in the ring now (its size entry), 0 for None.
uint64_t ring_size(PyObject* ring) noexcept;

// The docstrings of both dispatchers' stats() and push().
extern const char dispatcher_stats_doc[];
extern const char dispatcher_push_doc[];

// The largest batch `batch=True` asks for.
inline constexpr std::size_t kDefaultBatch = 1024;

// A dispatcher's batch also ends once its messages hold this many bytes
// (the next list takes the rest of the burst). Messages over 512 bytes are
// allocated by the C library, and freeing a batch of them gives its memory
// back to the system when it exceeds the allocator's trim threshold
// (128 KiB by default): the next batch then faults every page in again,
// which made 1 KiB messages three times slower in lists of 1024 than one
// at a time. Lists below the threshold reuse the same memory.
inline constexpr std::size_t kBatchBytes = 64 * 1024;

// GIL held: the keyword-only `batch` of both dispatchers as a batch bound,
// 0 for per-message delivery: None, False or 0 is off, True is
// kDefaultBatch, an int N >= 1 is N. Throws TypeError / ValueError.
std::size_t batch_bound(PyObject* value);

// GIL held: a Python thread's push() as the one producer of a ring. The
// flag is taken with an exchange; a second thread finds it taken and gets
// RuntimeError naming `owner`. Released by the destructor.
class python_producer {
public:
    python_producer(std::atomic<bool>& flag, const char* owner);
    ~python_producer() { flag_.store(false, std::memory_order_release); }
    python_producer(const python_producer&) = delete;
    python_producer& operator=(const python_producer&) = delete;

private:
    std::atomic<bool>& flag_;
};

// GIL held: push(data)'s work for both dispatchers. Views `data` as a
// simple buffer, takes the producer flag, and calls `push(pointer, length)`
// with the GIL released. Returns its result as an int object.
template <class Push>
py::ref python_push(PyObject* data, std::atomic<bool>& flag, const char* owner, Push&& push) {
    py::buffer_view view(data);
    python_producer claim(flag, owner);
    int rc;
    {
        py::gil_release nogil;
        rc = push(view.data(), view.size());
    }
    return py::ref::checked(PyLong_FromLong(rc));
}

// GIL held: the `timeout` argument of drain(): < 0 for None (no limit),
// else seconds. Throws TypeError (not a number) or ValueError (negative or
// NaN).
double drain_timeout(PyObject* value);

// GIL held: waits, interruptibly and with the GIL released between checks,
// until `done()` (tested with the GIL); gives up when `alive()` is false
// (no receiver will deliver any more) or `timeout` seconds passed.
// Returns done().
template <class Done, class Alive>
bool wait_drained(Done&& done, Alive&& alive, double timeout) {
    const auto start = std::chrono::steady_clock::now();
    auto left = [&] {
        if (timeout < 0) return true;
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < timeout;
    };
    bool ok = done();
    while (!ok && alive() && left()) {
        {
            py::gil_release nogil;
            ::usleep(200);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set{};
        ok = done();
    }
    return ok;
}

}  // namespace velder::tidewire
