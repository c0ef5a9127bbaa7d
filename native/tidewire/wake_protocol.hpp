// The wake-up protocol between producers and the side that retires a
// dispatcher's socket, free of Python so that native stress tests can run it
// under ThreadSanitizer.
//
//  * A producer, after a successful push, raises the in-flight count,
//    reads the descriptor and, unless it is -1, sends the one-byte datagram;
//    then it lowers the count. Both the raise and the read are sequentially
//    consistent, and so is the retiring store of -1 and the count check:
//    either the retiring side sees the count, or the producer reads -1.
//  * The retiring side stores -1 and waits until the count is 0. After that
//    no producer sends on the old descriptor number, so the socket may be
//    closed and the number reused by anyone.
#pragma once

#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include <atomic>

namespace velder::tidewire {

// Any thread, no GIL: one wake-up datagram (value 1) from `fd` to `addr`;
// the result is ignored.
inline void send_wakeup(int fd, const sockaddr_in& addr) noexcept {
    static const char one = 1;
    (void)::sendto(fd, &one, 1, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof(sockaddr_in));
}

// Producer side: one wake-up unless the descriptor is retired (or never set).
inline void notify_wakeup(int& fd_field, int& senders_field, const sockaddr_in& addr) noexcept {
    // No socket published: nothing to send, and no read-modify-write on the
    // push path. The acquire pairs with the release that publishes the
    // descriptor after `addr` is complete.
    if (std::atomic_ref<int>(fd_field).load(std::memory_order_acquire) == -1) return;
    std::atomic_ref<int> senders(senders_field);
    senders.fetch_add(1, std::memory_order_seq_cst);
    const int fd = std::atomic_ref<int>(fd_field).load(std::memory_order_seq_cst);
    if (fd != -1) send_wakeup(fd, addr);
    senders.fetch_sub(1, std::memory_order_release);
}

// Retiring side, first step: producers see -1 from now on. Returns whether
// some producer may still be between its read and its sendto, in which case
// wait_for_senders() must be called before the descriptor is closed.
inline bool retire_wakeup_fd(int& fd_field, int& senders_field) noexcept {
    std::atomic_ref<int>(fd_field).store(-1, std::memory_order_seq_cst);
    return std::atomic_ref<int>(senders_field).load(std::memory_order_seq_cst) != 0;
}

inline void wait_for_senders(int& senders_field) noexcept {
    while (std::atomic_ref<int>(senders_field).load(std::memory_order_acquire) != 0) sched_yield();
}

}  // namespace velder::tidewire
