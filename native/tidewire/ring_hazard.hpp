// When a replaced ring queue may be freed: per-thread hazard records, free
// of Python so that native stress tests can run them under ThreadSanitizer.
//
// An object's ring field may be replaced (re-initialisation, with the GIL)
// while a native caller on another thread is inside an entry that read the
// old ring. Each thread owns one `hazard_slot`:
//  * An entry pins the ring it is about to call: it stores the ring into
//    its slot's `inside`, issues the light barrier, and reads the field
//    again; if the field changed meanwhile it pins the new value instead.
//    Once the call on the ring returned it clears `inside` (release).
//  * A consumer entry whose result stays readable after it returned (a
//    pipe's pop: valid until release, or until the next call) also leaves
//    the ring in `held`, until the same thread's next consumer call.
//  * The reclaiming side has already published the new ring (and closed
//    the old one, so that waiting calls return); it issues the heavy
//    barrier and then reads every slot, `inside` before `held`. A ring that
//    no slot names may be freed.
//  * Store-barrier-load on both sides (Dekker): either the reclaiming side
//    sees the pin, or the entry's second read sees the new ring and never
//    touches the old one. The barriers are the asymmetric pair
//    (sync/park.hpp): with membarrier(2) the entry pays a compiler barrier
//    only and the reclaiming side, which runs seldom and holds the GIL,
//    the system call.
//
// One slot per thread is enough: entries do not nest. A consumer thread
// that pops from two pipes keeps only the last one's ring in `held`: it must
// be done with one pipe's message before it pops from another (a pipe's
// message is only ever read between its pop and that thread's next call).
#pragma once

#include <atomic>
#include <new>

#include "sync/park.hpp"

namespace velder::tidewire {

struct hazard_slot {
    std::atomic<const void*> inside{nullptr};  // the ring an entry is calling right now
    std::atomic<const void*> held{nullptr};    // a ring whose popped message may still be read
    std::atomic<bool> taken{true};             // owned by a live thread
    hazard_slot* next = nullptr;               // fixed once the slot is in the list
};

// Every slot ever made, newest first. Slots are never freed: a thread that
// ends gives its slot back for the next new thread.
inline std::atomic<hazard_slot*> hazard_slots{nullptr};

// Both sides of the handshake use the same barrier kind. ThreadSanitizer
// does not model membarrier(2), so its builds use full fences on both sides.
inline bool hazard_asymmetric() noexcept {
#if defined(__SANITIZE_THREAD__)
    return false;
#else
    return sync::membarrier_available();
#endif
}

namespace detail {

// The calling thread's slot; NULL until its first entry call. Initial-exec:
// one load from the thread pointer on every entry call (the module is
// loaded once and never unloaded).
[[gnu::tls_model("initial-exec")]] inline thread_local hazard_slot* this_slot = nullptr;

// Gives the slot back when the thread ends.
struct slot_owner {
    hazard_slot* slot = nullptr;
    ~slot_owner() {
        if (slot == nullptr) return;
        slot->held.store(nullptr, std::memory_order_relaxed);
        slot->inside.store(nullptr, std::memory_order_relaxed);
        slot->taken.store(false, std::memory_order_release);
        this_slot = nullptr;
    }
};
inline thread_local slot_owner this_owner;

// First entry call of a thread: a free slot, or a new one. NULL when no
// memory is left.
[[gnu::noinline]] inline hazard_slot* claim_slot() noexcept {
    hazard_slot* s = nullptr;
    for (hazard_slot* p = hazard_slots.load(std::memory_order_acquire); p != nullptr; p = p->next) {
        bool expected = false;
        if (!p->taken.load(std::memory_order_relaxed) &&
            p->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            s = p;
            break;
        }
    }
    if (s == nullptr) {
        s = new (std::nothrow) hazard_slot;
        if (s == nullptr) return nullptr;
        hazard_slot* head = hazard_slots.load(std::memory_order_relaxed);
        do {
            s->next = head;
        } while (!hazard_slots.compare_exchange_weak(head, s, std::memory_order_release, std::memory_order_relaxed));
    }
    this_owner.slot = s;
    this_slot = s;
    return s;
}

}  // namespace detail

// Any thread: the calling thread's slot (NULL only when out of memory).
inline hazard_slot* this_thread_slot() noexcept {
    hazard_slot* s = detail::this_slot;
    return s != nullptr ? s : detail::claim_slot();
}

// Entry side: pins the ring in `field` for the calling thread and returns
// it, or NULL when the thread has no slot (the entry then calls nothing).
template <class T>
T* pin_ring(hazard_slot* s, T*& field) noexcept {
    if (s == nullptr) return nullptr;
    const bool asymmetric = hazard_asymmetric();
    T* p = std::atomic_ref<T*>(field).load(std::memory_order_acquire);
    for (;;) {
        // Relaxed: the barrier orders it before the second read.
        s->inside.store(p, std::memory_order_relaxed);
        sync::light_barrier(asymmetric);
        T* again = std::atomic_ref<T*>(field).load(std::memory_order_acquire);
        if (again == p) return p;
        p = again;
    }
}

// Entry side, once the call on the pinned ring returned. Release: the call
// is done before a reclaiming side that reads NULL frees the ring.
inline void unpin_ring(hazard_slot* s) noexcept {
    if (s != nullptr) s->inside.store(nullptr, std::memory_order_release);
}

// Consumer entry, while the ring is pinned: its popped message stays
// readable after the entry returns (`keep`), or the message was released.
// Release stores: the thread's reads of the message it held before are done
// before a reclaiming side that reads the new value frees that ring.
inline void hold_ring(hazard_slot* s, const void* ring, bool keep) noexcept {
    if (s == nullptr) return;
    if (keep) s->held.store(ring, std::memory_order_release);
    else if (s->held.load(std::memory_order_relaxed) == ring) s->held.store(nullptr, std::memory_order_release);
}

// The pin of one entry call, as a scope.
template <class T>
class ring_pin {
public:
    explicit ring_pin(T*& field) noexcept : slot_(this_thread_slot()), ring_(pin_ring(slot_, field)) {}
    ~ring_pin() { unpin_ring(slot_); }
    ring_pin(const ring_pin&) = delete;
    ring_pin& operator=(const ring_pin&) = delete;

    [[nodiscard]] T* get() const noexcept { return ring_; }
    void hold(bool keep) const noexcept { hold_ring(slot_, ring_, keep); }

private:
    hazard_slot* slot_;
    T* ring_;
};

// Reclaiming side, after the new ring was published: the barrier that pairs
// with the entries' light barrier. Call once before one or more scans.
inline void hazard_fence() noexcept { sync::heavy_barrier(hazard_asymmetric()); }

// Reclaiming side, after hazard_fence(): whether some thread may still use `ring`.
inline bool ring_in_use(const void* ring) noexcept {
    for (hazard_slot* s = hazard_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        if (s->inside.load(std::memory_order_acquire) == ring) return true;
        if (s->held.load(std::memory_order_acquire) == ring) return true;
    }
    return false;
}

// Reclaiming side, after hazard_fence(): whether some thread is inside a
// call on `ring` right now (a message it holds does not count).
inline bool ring_in_call(const void* ring) noexcept {
    for (hazard_slot* s = hazard_slots.load(std::memory_order_acquire); s != nullptr; s = s->next)
        if (s->inside.load(std::memory_order_acquire) == ring) return true;
    return false;
}

// Reclaiming side, for a ring that goes with its owner (no caller can use
// the owner any more): takes the ring out of every slot that still holds a
// message of it, so that a later ring at the same address is not taken for
// held. A consumer that stores a new hold meanwhile keeps it.
inline void drop_holds(const void* ring) noexcept {
    for (hazard_slot* s = hazard_slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        const void* expected = ring;
        s->held.compare_exchange_strong(expected, nullptr, std::memory_order_relaxed);
    }
}

}  // namespace velder::tidewire
