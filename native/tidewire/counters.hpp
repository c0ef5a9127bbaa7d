// Counters of a dispatcher, for stats(). Each counter has one writer: the
// producer's by the pushing thread, the receiver's by the receiver, so an
// update is a relaxed load and store of a word that only that side writes
// (no read-modify-write, no lock), and the two groups sit on cache lines of
// their own so that neither side's updates move the other's line.
//
// Readers (stats(), drain()) take relaxed snapshots with the GIL. A
// re-initialisation does not reset them (that would be a second writer): it
// moves on to the other of two banks and keeps a copy of that bank's values
// at that moment; the figures are reported relative to it.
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
    counter longest_burst;    // the most messages delivered in one burst (a burst goes on while the
                              // producer refills the ring, so it may exceed the ring's capacity)
    counter callback_errors;  // calls that raised (each ends the receiver)
    counter discarded;        // taken out of the ring but never handed over (a failed bytes copy)
};

// The counters of one ring: what its pushes and its receiver did.
struct counter_bank {
    producer_counters prod;
    receiver_counters recv;
};

// The values of a bank when it starts counting a new ring, subtracted from
// later snapshots.
struct counter_base {
    uint64_t stored = 0, refused_full = 0, refused_closed = 0, refused_too_long = 0, refused_other = 0;
    uint64_t wakeups_sent = 0, wakeups_saved = 0;
    uint64_t delivered = 0, calls = 0, bursts = 0, callback_errors = 0, discarded = 0;

    void take(const counter_bank& b) noexcept;
};

// What the bridge knows of a ring beyond the ring protocol. Only velder's
// own ring queue type (exactly it, see is_own_ring) can be asked how many
// messages it holds and how many it lost to overwriting; for any other
// ring those figures come from the bridge's own counts, or are unknown.
struct ring_facts {
    bool ours = false;       // velder's own SPSCQueue
    bool overwrite = false;  // created with overwrite=True
    uint64_t capacity = 0;   // the capacity it was created with
};

// Everything a dispatcher counts, and what it needs to report the rest.
//
// A re-initialisation replaces the ring while producers may still be inside
// a push into the old one. So the counters come in two banks, and every
// push and pop counts into the bank of the ring it called, chosen by the
// ring's address while the ring is pinned: a push that lands in the old
// ring after the restart is counted with the old ring, one that lands in
// the new ring is never missed. stats() reports the bank of the current
// ring. A restart takes the other bank, which counted the ring before the
// last one (no call is inside that ring any more: restart makes sure). A
// ring older still (one that an AsyncDispatcher's reader empties after two
// re-initialisations) counts into a third bank that nothing reports.
struct dispatcher_counters {
    counter_bank banks[3];
    // The ring each bank counts (identity only). Written by restart with
    // the GIL before the ring is published; producers read it after the
    // acquire load that gave them the ring, so they see the value.
    std::atomic<const void*> bank_ring[2] = {nullptr, nullptr};
    counter_base base;  // of the current bank, GIL only
    ring_facts facts;   // of the current ring, GIL only
    int current = 0;    // the current bank, GIL only

    // Any thread, while `ring` is pinned (or with the GIL for a class whose
    // calls all run with it): the bank that counts `ring`.
    counter_bank& bank_for(const void* ring) noexcept {
        if (bank_ring[1].load(std::memory_order_relaxed) == ring) return banks[1];
        return banks[bank_ring[0].load(std::memory_order_relaxed) == ring ? 0 : 2];
    }

    // GIL held, before `ring` is published to producers: the figures start
    // afresh for it.
    void restart(const void* ring, const ring_facts& f) noexcept;

    // GIL held: delivered plus dropped since the last restart, and stored
    // since then; drain() waits until the first reaches a value of the
    // second. `ring` is the dispatcher's ring queue object or None.
    [[nodiscard]] uint64_t stored_now() const noexcept { return banks[current].prod.stored.get() - base.stored; }
    uint64_t settled_now(PyObject* ring) const;

    // GIL held: messages stored and not yet delivered or known lost, for
    // qsize(): the ring's own count for velder's ring, else the bridge's
    // (which, for a ring in overwrite mode, still includes what it lost).
    [[nodiscard]] uint64_t waiting(PyObject* ring) const noexcept;

    // GIL held: the stats() dictionary. `ring` as above. Throws.
    py::ref snapshot(PyObject* ring) const;
};

// GIL held: the ring's own count of messages lost to overwriting (its
// `dropped` attribute) when it is velder's own ring, else 0. Never throws.
uint64_t ring_dropped(PyObject* ring) noexcept;

// GIL held: messages in velder's own ring now (its size entry), 0 for None
// or for any other ring, which the bridge never asks.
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
