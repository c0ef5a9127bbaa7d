// The wake-up channel of a dispatcher, and the set-up / close exclusion both
// dispatchers share. A dispatcher reads ring -> channel -> receiver: its push
// entries store into the ring queue and call `notify`; `setup` opens the
// channel and starts its receiver; `close` stops the receiver, wakes it
// through the channel and closes the channel.
//
// Rules of use:
//  * A `wake_channel` is a view over fields that both dispatcher layouts
//    keep (`sock`, `sock_fd`, `addr`, the producers' in-flight count); it
//    owns nothing and is made on the spot, e.g. `channel_of(self)`.
//  * `notify` runs on producer threads without the GIL and touches no Python
//    object; everything else needs the GIL and may release it.
//  * A descriptor is sent on only while the dispatcher owns its socket:
//    every path that lets the socket object go (close, a new setup, the
//    collector's clear, deallocation) retires the descriptor first.
//  * `setup` runs under a `setup_claim`, `close` under a `close_claim`, both
//    taken with the GIL before anything can release it: a setup never runs
//    while another setup or a close of the same dispatcher is in progress,
//    and a close waits for a setup on another thread to finish first.
#pragma once

#include "tidewire/ring_hazard.hpp"
#include "tidewire/tidewire.hpp"
#include "tidewire/wake_protocol.hpp"

namespace velder::tidewire {

class wake_channel {
public:
    // `owner` ("SyncDispatcher", "AsyncDispatcher") starts the error texts.
    wake_channel(const char* owner, PyObject*& sock, int& sock_fd, sockaddr_in& addr, int& senders) noexcept
        : owner_(owner), sock_(sock), fd_(sock_fd), addr_(addr), senders_(senders) {}

    // Producer thread, no GIL: one wake-up after a stored message, unless no
    // socket is published.
    // Returns whether a datagram went out.
    bool notify() noexcept { return notify_wakeup(fd_, senders_, addr_); }

    // Producer thread, no GIL, after a stored message: notify() every time
    // by default; with coalesced wake-ups (`coalesce`) only when this push
    // takes down the receiver's announcement in `waiting`. The caller reads
    // the mode relaxed: __init__ may rewrite it while a push into the ring
    // it is replacing is in flight, and either value is then harmless (that
    // ring is closed and its receiver gone or woken). `asymmetric`: the
    // barrier kind of the dispatcher's handshake (wake_protocol.hpp).
    // Returns 1 when a datagram went out, 0 when coalescing spared it, -1
    // when there was no socket to send on.
    int notify_after_push(bool coalesce, int& waiting, bool asymmetric) noexcept {
        if (coalesce && !claim_wakeup(waiting, asymmetric)) return 0;
        return notify() ? 1 : -1;
    }

    // The published descriptor, or -1.
    [[nodiscard]] int fd() const noexcept { return load_wakeup_fd(fd_); }

    // GIL held. Creates the socket (setup_socket with `blocking` and
    // `recvbuf`) and stores it in `sock` (the previous descriptor retired
    // first), binds it to (host, 0), reads its address back into `addr`,
    // checks that it can send itself a wake-up there, and publishes its
    // descriptor. Throws with the failing step's exception; what was stored
    // before that step keeps its new value, and no descriptor of the new
    // socket is published. Returns a new reference to the socket.
    py::ref open(bool blocking, PyObject* host, int recvbuf);

    // GIL held (released for the send): wakes a receiver waiting on the
    // socket. Sends nothing when no socket is published.
    void wake();

    // GIL held: producers see "no socket" from now on; waits, without the
    // GIL, for pushes that read the old descriptor and have not sent yet.
    void retire();

    // GIL held: retires the descriptor, calls the socket's close() and sets
    // `sock` to None. Throws if close() raises (`sock` is then kept).
    void close_socket();

    // GIL held, for the collector's clear and deallocation: retires the
    // descriptor and drops the socket object (its own finaliser closes it).
    void drop_socket() noexcept;

    // GIL held: retires the descriptor and moves the socket object out of
    // `sock` (set to None) into `slot` (a strong reference), for a closer
    // that may not close it yet (an event loop still has it registered).
    void hand_over_socket(PyObject*& slot);

private:
    const char* owner_;
    PyObject*& sock_;
    int& fd_;
    sockaddr_in& addr_;
    int& senders_;
};

// Any thread: how many times this process is a fork() child of the process
// that loaded the module (0 in the original process). A receiver thread
// started in another generation does not exist in this process.
unsigned fork_generation() noexcept;

// State of a dispatcher's set-up and close, only touched with the GIL.
struct lifecycle_state {
    unsigned long setup_thread = 0;  // thread ident of a setup in progress, 0 = none
    int closers = 0;                 // closes in progress
    bool failed = false;             // the receiver ended after a callback error
    PyObject* failure = nullptr;     // that callback's exception (strong), or NULL
    bool ended = false;              // the reader ended without close() (cancelled, its loop ended)
    // AsyncDispatcher: the socket the reader awaits sock_recv on (borrowed,
    // identity only), and a socket close() left for the reader to close
    // once that await is over (strong): the loop drops its registration of
    // the descriptor only then, and closing it before would let a socket
    // opened meanwhile inherit the stale registration with the number.
    PyObject* recv_sock = nullptr;
    PyObject* close_after_recv = nullptr;
};

// Taken at the start of a setup. Throws RuntimeError when a setup or close
// of the same dispatcher is already in progress.
class setup_claim {
public:
    setup_claim(lifecycle_state& st, const char* owner);
    ~setup_claim() { st_.setup_thread = 0; }
    setup_claim(const setup_claim&) = delete;
    setup_claim& operator=(const setup_claim&) = delete;

private:
    lifecycle_state& st_;
};

// Taken at the start of a close. A setup in progress on another thread is
// waited for (GIL released, signal handlers run, so Ctrl-C interrupts it); a
// close from inside a setup on the same thread raises RuntimeError.
class close_claim {
public:
    close_claim(lifecycle_state& st, const char* owner);
    ~close_claim() { --st_.closers; }
    close_claim(const close_claim&) = delete;
    close_claim& operator=(const close_claim&) = delete;

private:
    lifecycle_state& st_;
};

// The checks of a setup before it changes anything, the same for both
// dispatchers: RuntimeError when there is no ring queue (__init__ never
// ran), when the receiver ended after a callback error (chained to that
// error, `failure`, when it is known, and naming it) or (`ended`) for
// another reason than close(), or when it is alive (a second receiver would
// share the single-consumer ring).
void refuse_setup(const char* owner, bool has_ring, bool failed, bool alive, PyObject* failure = nullptr,
                  bool ended = false);

// GIL held, a callback's exception pending (it stays pending): keeps it in
// `life.failure` for the next setup's refusal.
void keep_failure(lifecycle_state& life) noexcept;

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

}  // namespace velder::tidewire
