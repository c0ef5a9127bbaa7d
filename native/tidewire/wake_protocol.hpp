// The wake-up protocol of a dispatcher's channel, free of Python so that
// native stress tests can run it under ThreadSanitizer. This header is the
// only place that sends a datagram.
//
//  * Publishing: the set-up side fills `addr`, then stores the descriptor
//    (sequentially consistent, so also a release): a producer that reads a
//    descriptor other than -1 sees the complete address.
//  * A producer, after a successful push, raises the in-flight count,
//    reads the descriptor and, unless it is -1, sends the one-byte datagram;
//    then it lowers the count. Both the raise and the read are sequentially
//    consistent, and so is the retiring store of -1 and the count check:
//    either the retiring side sees the count, or the producer reads -1.
//  * The retiring side stores -1 and waits until the count is 0. After that
//    no producer sends on the old descriptor number, so the socket may be
//    closed and the number reused by anyone.
//  * The closing side's last wake-up goes out on the descriptor it read
//    before retiring it, while it still owns the socket.
//
// Coalesced wake-ups (a dispatcher made with coalesce=True) add one flag,
// `waiting`, so that a burst of pushes costs one datagram instead of one per
// message:
//  * The receiver, having found the ring empty, announces that it is about
//    to wait (store 1, heavy barrier), tries the ring again, and only then
//    waits on the socket. A message found by that second try withdraws the
//    announcement (store 0) and is delivered as usual.
//  * A producer, after a push that stored a message (the ring's release
//    store of its tail), issues a light barrier and reads the flag; only
//    when it is up does it take it down by exchange and, if it got the 1,
//    send the datagram. So at most one producer sends per announcement.
//  * Store-barrier-load on both sides (Dekker): either the producer reads
//    the announcement or the receiver's second try sees the message; a
//    receiver never sleeps on a stored message without a datagram on its
//    way. The barriers are full fences, or the asymmetric pair
//    (sync/park.hpp, `asymmetric` below): the producer's is then a compiler
//    barrier only and the receiver's, on its way to sleep, a membarrier(2)
//    system call. A full fence on every push waits for the push's stores to
//    reach the cache, which costs a cross-core round trip while the
//    receiver polls the ring; the system call suits a receiver that polls a
//    while before it announces, so that it seldom announces (SyncDispatcher),
//    not one that announces each time it finds the ring empty
//    (AsyncDispatcher's reader). Both sides of one dispatcher use the same
//    kind.
//  * The closing side's wake-up is sent whatever the flag says.
// A datagram that a producer sent for an announcement the receiver then
// withdrew stays queued and only makes a later wait return at once.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>

#include "sync/park.hpp"  // the barriers; sync::thread_fence is a fence ThreadSanitizer understands

namespace velder::tidewire {

// Any thread, no GIL: one wake-up datagram (value 1) from `fd` to `addr`.
// Returns 0, or the errno of the failed send.
inline int send_wakeup_checked(int fd, const sockaddr_in& addr) noexcept {
    static const char one = 1;
    if (::sendto(fd, &one, 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in)) == 1) return 0;
    return errno;
}

// The same, result ignored: producers cannot report it, and a datagram that
// the kernel drops only delays the consumer until the next one.
inline void send_wakeup(int fd, const sockaddr_in& addr) noexcept { (void)send_wakeup_checked(fd, addr); }

// Set-up side, before publishing: can `fd` wake itself through `addr`?
// Sends one wake-up to the socket's own address and reads it back (waiting
// at most about `wait_ms`), so that the probe leaves nothing queued.
// Returns 0 once the datagram arrived, the errno of the failed send (EACCES
// for a broadcast address), or ETIMEDOUT when the send succeeded but
// nothing came back (an address that is not the socket's own): every
// wake-up would then be lost the same way.
inline int probe_wakeup(int fd, const sockaddr_in& addr, int wait_ms = 1000) noexcept {
    if (const int err = send_wakeup_checked(fd, addr)) return err;
    // Each poll that returns early (a signal, a readiness that recv does not
    // confirm) costs a slice of the budget, so the wait stays bounded.
    constexpr int kSliceMs = 50;
    for (int waited = 0; waited < wait_ms; waited += kSliceMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, kSliceMs) != 1) continue;
        char byte;
        if (::recv(fd, &byte, 1, MSG_DONTWAIT) == 1) return 0;
    }
    return ETIMEDOUT;
}

inline int load_wakeup_fd(int& fd_field) noexcept {
    return std::atomic_ref<int>(fd_field).load(std::memory_order_seq_cst);
}

// Set-up side: `addr` is complete; producers send to it from now on.
inline void publish_wakeup_fd(int& fd_field, int fd) noexcept {
    std::atomic_ref<int>(fd_field).store(fd, std::memory_order_seq_cst);
}

// Producer side: one wake-up unless the descriptor is retired (or never set).
inline bool notify_wakeup(int& fd_field, int& senders_field, const sockaddr_in& addr) noexcept {
    // No socket published: nothing to send, and no read-modify-write on the
    // push path. The acquire pairs with the store that publishes the
    // descriptor after `addr` is complete.
    if (std::atomic_ref<int>(fd_field).load(std::memory_order_acquire) == -1) return false;
    std::atomic_ref<int> senders(senders_field);
    senders.fetch_add(1, std::memory_order_seq_cst);
    const int fd = std::atomic_ref<int>(fd_field).load(std::memory_order_seq_cst);
    if (fd != -1) send_wakeup(fd, addr);
    // Release: the send is done before the retiring side, whose acquire
    // load reads 0, closes the descriptor.
    senders.fetch_sub(1, std::memory_order_release);
    return fd != -1;
}

// Retiring side, first step: producers see -1 from now on. Returns whether
// some producer may still be between its read and its sendto, in which case
// wait_for_senders() must be called before the descriptor is closed.
inline bool retire_wakeup_fd(int& fd_field, int& senders_field) noexcept {
    std::atomic_ref<int>(fd_field).store(-1, std::memory_order_seq_cst);
    return std::atomic_ref<int>(senders_field).load(std::memory_order_seq_cst) != 0;
}

// A producer in flight is between two instructions of notify_wakeup (plus one
// sendto on loopback), so the wait is short; yield rather than sleep.
inline void wait_for_senders(int& senders_field) noexcept {
    while (std::atomic_ref<int>(senders_field).load(std::memory_order_acquire) != 0) sched_yield();
}

// Closing side: the last wake-up for a receiver that waits on the socket,
// sent while the socket is still ours (before it is retired and closed).
inline void wake_receiver(int& fd_field, const sockaddr_in& addr) noexcept {
    const int fd = load_wakeup_fd(fd_field);
    if (fd != -1) send_wakeup(fd, addr);
}

// ------------------------------------------------------------ coalesced mode

// Receiver side, after a pop found the ring empty: the announcement. The
// store may be relaxed because the barrier orders it before the ring's
// second try (its tail load); it pairs with the one in claim_wakeup.
inline void announce_wait(int& waiting_field, bool asymmetric) noexcept {
    std::atomic_ref<int>(waiting_field).store(1, std::memory_order_relaxed);
    sync::heavy_barrier(asymmetric);
}

// Receiver side: the second try found a message, so it does not wait. A
// producer that read the 1 before this store may still send; that datagram
// only ends a later wait early. Relaxed: the flag carries no data.
inline void withdraw_wait(int& waiting_field) noexcept {
    std::atomic_ref<int>(waiting_field).store(0, std::memory_order_relaxed);
}

// Producer side, after a push that stored a message: true when this push
// must send the wake-up, i.e. it took down the receiver's announcement. The
// barrier orders the ring's tail store before the flag's load; the load is
// relaxed because the barrier already pairs with announce_wait's, and the
// exchange lets only one of several claims win (a later native producer on
// another thread, or a push racing the receiver's withdrawal).
inline bool claim_wakeup(int& waiting_field, bool asymmetric) noexcept {
    sync::light_barrier(asymmetric);
    std::atomic_ref<int> waiting(waiting_field);
    if (waiting.load(std::memory_order_relaxed) == 0) return false;
    return waiting.exchange(0, std::memory_order_relaxed) != 0;
}

}  // namespace velder::tidewire
