// SyncDispatcher's receiver as both of its files see it: the control block
// that the object and its receiver threads share, the kinds of receiver
// loop, and the record a receiver thread owns (sync_receiver.cpp runs it;
// sync_dispatcher.cpp builds it from the object with the GIL held).
#pragma once

#include "tidewire/counters.hpp"
#include "tidewire/dispatcher_shared.hpp"
#include "tidewire/tidewire.hpp"
#include "tidewire/wake_protocol.hpp"

#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <vector>

namespace velder::tidewire::sync_receiver {

using sd_t = VelderSyncDispatcher;

// Shared by the object and every receiver thread it started. `life` is
// only touched with the GIL by the object's own methods; its Python
// references are dropped at deallocation, before the object lets go of the
// block (a thread may delete it later, without the GIL).
struct control {
    std::atomic<int> refs{1};
    // Notifying pushes between their descriptor check and their sendto
    // (wake_protocol.hpp).
    int senders = 0;
    std::atomic<bool> running{true};
    // Which set-up the running flag speaks for. A receiver runs while the
    // flag is set and the epoch is the one it was started in: __init__
    // after a close() starts a new epoch before it sets the flag again, so
    // that a receiver of the closed set-up that has not yet looked at the
    // flag (it waits for the GIL, or is about to test it) still ends,
    // rather than spin on its closed ring or sleep for ever on its socket.
    std::atomic<unsigned> epoch{0};
    std::atomic<bool> failed{false};  // a receiver ended after a callback error
    // Thread ident of a receiver that holds the GIL for a delivery burst (its
    // callback may be running), 0 when none. Written and read with the GIL,
    // so that close() and a receiver about to deliver see each other's step.
    std::atomic<unsigned long> delivering{0};
    // fork_generation() when the last receiver was started: in a fork()
    // child that differs, and the receivers (and their thread handle and
    // delivery mark) are the parent's, absent from this process.
    unsigned generation = 0;
    // Coalesced wake-ups: 1 while a receiver announced that it is about to
    // wait on the socket (wake_protocol.hpp). Here rather than in the object
    // because a detached receiver may outlive the object.
    int waiting = 0;
    lifecycle_state life;
    // False once the object is freed: a receiver that fails later keeps no
    // exception that nobody would drop. GIL only, like `life`.
    bool owner_alive = true;
    // Largest batch handed to the callback, 0 = one call per message. GIL
    // only; each receiver copies it when it starts.
    std::size_t batch = 0;
    // Taken by a Python thread's push() for the call.
    std::atomic<bool> python_pushing{false};
    dispatcher_counters counts;
};

inline control* retain(control* c) noexcept {
    // Relaxed: the caller already holds a reference, so the block cannot go
    // away meanwhile; only the last release needs ordering.
    c->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}
inline void release(control* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}
// For a block not yet handed to an object.
struct control_release {
    void operator()(control* c) const noexcept { release(c); }
};

// The coalesced handshake uses the asymmetric barriers where the kernel has
// them: the receiver polls the ring before it announces a wait, so it
// seldom pays for the system call, and a push then pays no fence.
inline bool asymmetric_handshake() noexcept { return sync::membarrier_available(); }

// The four receiver loops: where the receiver waits when the ring is empty
// (on the wake-up socket, or inside the ring's waiting pop) and which
// message family it takes. The value is the loop's slot in the native table.
enum class loop_kind {
    socket_fixed = 5,     // _SyncDispatcher__try_pop
    socket_variable = 6,  // _SyncDispatcher__try_pop_var
    ring_fixed = 7,       // _SyncDispatcher__pop, release after each delivery
    ring_variable = 8,    // _SyncDispatcher__pop_var
};

inline bool waits_on_socket(loop_kind k) noexcept { return k == loop_kind::socket_fixed || k == loop_kind::socket_variable; }

inline const char* loop_name(loop_kind k) noexcept {
    switch (k) {
        case loop_kind::socket_fixed: return VELDER_TW "SyncDispatcher._SyncDispatcher__try_pop";
        case loop_kind::socket_variable: return VELDER_TW "SyncDispatcher._SyncDispatcher__try_pop_var";
        case loop_kind::ring_fixed: return VELDER_TW "SyncDispatcher._SyncDispatcher__pop";
        case loop_kind::ring_variable: return VELDER_TW "SyncDispatcher._SyncDispatcher__pop_var";
    }
    return "";
}

// What one receiver thread uses; owned by that thread once it runs.
struct receiver {
    control* ctl = nullptr;        // retained
    PyObject* ring = nullptr;      // strong; dropped with the GIL
    PyObject* callback = nullptr;  // strong; dropped with the GIL
    int fd = -1;                   // own duplicate of the socket descriptor, or -1
    loop_kind kind = loop_kind::socket_fixed;
    bool coalesce = false;         // announce a wait before sleeping on the socket
    velder_sd_loop_t foreign = nullptr;  // a loop entry replaced by a native subclass
    sd_t* self = nullptr;                // only passed to `foreign`
    std::size_t batch = 0;               // largest batch, 0 = one call per message
    std::vector<PyObject*> items;        // a batch being gathered (room for `batch`)
    unsigned epoch = 0;                  // the control block's epoch when the record was built

    receiver() = default;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;
    // Touches no Python object: a thread unwound at interpreter exit leaves
    // its references behind rather than dropping them without the GIL.
    ~receiver() {
        if (fd != -1) ::close(fd);
        if (ctl != nullptr) release(ctl);
    }
    // Whether this receiver may go on: the running flag is set, for its
    // own set-up. Any thread; the flag is read first, so that a flag set
    // again by __init__ is never seen with the epoch it replaced.
    [[nodiscard]] bool current() const noexcept {
        return ctl->running.load(std::memory_order_seq_cst) && ctl->epoch.load(std::memory_order_seq_cst) == epoch;
    }
    // GIL held: whether the counters and the failure state are still this
    // receiver's (__init__, which starts them again, also holds the GIL).
    [[nodiscard]] bool own_epoch() const noexcept { return ctl->epoch.load(std::memory_order_relaxed) == epoch; }
    // With the GIL.
    void drop_refs() noexcept {
        Py_CLEAR(callback);
        Py_CLEAR(ring);
    }
};

// The receiver loop: runs until the running flag is found false (or set
// for another set-up: receiver::current) or a delivery fails. Called
// without the GIL, on the receiver's own thread (or a native caller's);
// deletes `r`.
void run_loop(receiver* r);

// Thread entry of a receiver started by setup: `arg` is its record.
void* receiver_main(void* arg);

}  // namespace velder::tidewire::sync_receiver
