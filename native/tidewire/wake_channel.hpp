// The wake-up channel of a dispatcher. A dispatcher reads ring -> channel ->
// receiver: its push entries store into the ring queue and call `notify`;
// `setup` opens the channel and starts its receiver; `close` stops the
// receiver, wakes it through the channel and closes the channel.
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
//  * The channel is opened by a setup and closed by a close, each under its
//    claim (dispatcher_shared.hpp).
#pragma once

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

private:
    const char* owner_;
    PyObject*& sock_;
    int& fd_;
    sockaddr_in& addr_;
    int& senders_;
};

// Any thread: how many times this process is a fork() child of the process
// that loaded the module (0 in the original process). A receiver thread
// started in another generation does not exist in this process. Only
// forks after the first watch_forks() count: call it (GIL held) before
// reading the generation that a receiver is started in.
unsigned fork_generation() noexcept;
void watch_forks();


}  // namespace velder::tidewire
