// Waiting and waking between two threads: CPU spin hints, a futex-based
// parking spot, and the pair of barriers that lets one side skip a full fence
// on its fast path. The ring core parks its two sides with them; the
// dispatchers' wake-up protocol and their receiver use the barriers and the
// futex calls directly.
//
// The wake protocol (a "parked flag" Dekker handshake):
//
//   waiter                              waker (after publishing its index)
//   s = seq.load(acquire)               light_barrier()
//   waiting.store(1, release)           if waiting.load() != 0:
//   heavy_barrier()                         waiting.exchange(0)
//   if condition holds: return              seq.fetch_add(1, release)
//   futex_wait(&seq, s)                     futex_wake(&seq)
//
// The two barriers guarantee that either the waker sees `waiting` set, or
// the waiter's condition check sees the waker's published index. With
// membarrier(2) available the light barrier is a compiler barrier only and
// the heavy one is the system call, which runs a full fence on every CPU
// that runs a thread of this process: the hot side (the one that publishes
// on every message) pays nothing, the side that is about to sleep pays a
// system call it was going to make anyway. Without membarrier both are full
// fences. A waker that sees `waiting` clear pays no system call at all.
#pragma once

#include <linux/futex.h>
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>

namespace velder::sync {

// Size used to keep independently written fields on separate cache lines.
// 128 rather than 64: x86-64 prefetches lines in adjacent pairs.
inline constexpr std::size_t kLine = 128;

// Any thread: a hint to the CPU that we are in a spin-wait loop.
inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#else
    std::atomic_signal_fence(std::memory_order_seq_cst);
#endif
}

// A thread fence. ThreadSanitizer does not model fences (and g++ refuses
// them under it), so there the fence becomes a read-modify-write of one
// shared word: RMWs of one word are totally ordered, and the later one
// synchronises with the earlier, which gives the same guarantees the fences
// give in the protocols built on them, in a form the tool understands.
inline void thread_fence(std::memory_order order) noexcept {
#if defined(__SANITIZE_THREAD__)
    static std::atomic<uint32_t> word{0};
    word.fetch_add(0, order == std::memory_order_seq_cst ? std::memory_order_seq_cst : std::memory_order_acq_rel);
#else
    std::atomic_thread_fence(order);
#endif
}

// Any thread: registers the process for expedited private membarrier once;
// true when the asymmetric barriers may be used.
inline bool membarrier_available() noexcept {
    static const bool ok = [] {
        const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (cmds < 0 || (cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return false;
        return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ok;
}

// The fast-path half of the handshake: orders the caller's earlier index
// store before its later load of the peer's `waiting` flag.
inline void light_barrier(bool asymmetric) noexcept {
    if (asymmetric)
        std::atomic_signal_fence(std::memory_order_seq_cst);
    else
        thread_fence(std::memory_order_seq_cst);
}

// The slow-path half: orders the caller's `waiting` store before its later
// loads, on every CPU that may be running the peer.
inline void heavy_barrier(bool asymmetric) noexcept {
    thread_fence(std::memory_order_seq_cst);
    // Cannot fail once the process is registered, which membarrier_available()
    // did before any caller chose the asymmetric mode.
    if (asymmetric) (void)syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
}

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "futex words must be plain 32-bit atomics");

// Any thread: sleeps while *word == expected (or until woken / a signal),
// at most `timeout` (relative) when it is given.
inline void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout = nullptr) noexcept {
    syscall(SYS_futex, static_cast<void*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

// Any thread: wakes up to `count` threads sleeping on `word`.
inline void futex_wake(std::atomic<uint32_t>* word, int count) noexcept {
    syscall(SYS_futex, static_cast<void*>(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// One side's parking spot. Written by the parked side when it goes to sleep
// and by the other side (or close) when it wakes it; kept on its own line so
// that the fast path's check of `waiting` is a read of a shared line.
struct alignas(kLine) ParkingSpot {
    std::atomic<uint32_t> seq{0};      // futex word; bumped by every wake
    std::atomic<uint32_t> waiting{0};  // 1 while the owner is (about to be) asleep

    // Parked side: sleeps until `ready()` is true. `ready` must read, with
    // acquire loads, the indices the other side publishes before it calls
    // wake_if_parked(). Returns when ready() held after announcing, or after
    // a wake-up or a spurious return (the caller re-checks and may park again).
    // With `timeout`, the sleep also ends once that much time has passed.
    template <class Ready>
    void park(bool asymmetric, Ready&& ready, const timespec* timeout = nullptr) noexcept {
        const uint32_t s = seq.load(std::memory_order_acquire);
        waiting.store(1, std::memory_order_release);
        heavy_barrier(asymmetric);
        if (!ready()) futex_wait(&seq, s, timeout);
        // relaxed: only a hint that saves the other side a needless wake-up;
        // every sleep is preceded by a fresh announcement and check.
        waiting.store(0, std::memory_order_relaxed);
    }

    // Waking side, after publishing and light_barrier(): one system call when
    // the owner announced that it sleeps, nothing otherwise.
    void wake_if_parked() noexcept {
        // relaxed: a filter only; the exchange below is the real test.
        if (waiting.load(std::memory_order_relaxed) == 0) return;
        // acq_rel: synchronises with the parked side's release store of
        // `waiting`, so its read of `seq` happens before our increment.
        if (waiting.exchange(0, std::memory_order_acq_rel) == 0) return;
        seq.fetch_add(1, std::memory_order_release);
        futex_wake(&seq, 1);
    }

    // Any thread: wakes every sleeper whatever `waiting` says (close).
    void wake_all() noexcept {
        waiting.store(0, std::memory_order_relaxed);  // relaxed: hint only, see park()
        seq.fetch_add(1, std::memory_order_release);
        futex_wake(&seq, INT_MAX);
    }

    // Any thread: true while the owner announced that it is parked.
    [[nodiscard]] bool parked() const noexcept { return waiting.load(std::memory_order_acquire) != 0; }
};

}  // namespace velder::sync
