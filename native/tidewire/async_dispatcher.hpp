// AsyncDispatcher as its two files see it: the object's private state (the
// record behind the handle in its padding) and its wake-up channel, used by
// the class (async_dispatcher.cpp) and by its reader coroutine
// (async_reader.cpp). Everything here runs with the GIL, except the record
// and flag reads of a push, which say so.
#pragma once

#include "cpy/coro.hpp"
#include "tidewire/counters.hpp"
#include "tidewire/dispatcher_shared.hpp"
#include "tidewire/record_table.hpp"
#include "tidewire/tidewire.hpp"
#include "tidewire/wake_channel.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace velder::tidewire::ad {

using ad_t = VelderAsyncDispatcher;

inline ad_t* as_ad(PyObject* o) noexcept { return reinterpret_cast<ad_t*>(o); }
inline PyObject* as_obj(ad_t* d) noexcept { return reinterpret_cast<PyObject*>(d); }

// Private state: the dispatcher's record, reached through a handle
// (record_table.hpp) in the 4 bytes of padding after addr. The word's top
// bit is the coalesce flag, so that a push reads the mode with the handle.
constexpr std::size_t kHandleAt = offsetof(ad_t, addr) + sizeof(sockaddr_in);
static_assert(kHandleAt + sizeof(uint32_t) <= offsetof(ad_t, push_fn));
constexpr uint32_t kCoalesceBit = uint32_t{1} << 31;

struct record {
    lifecycle_state life;  // set-up / close state, GIL only
    int senders = 0;       // producers between their descriptor check and sendto
    int waiting = 0;       // the reader announced that it waits on the socket
    std::size_t batch = 0; // largest batch handed to the callback, 0 = one call per message
    std::atomic<bool> python_pushing{false};  // taken by a Python thread's push() for the call
    dispatcher_counters counts;
    // GIL only from here on.
    // The number of the reader that owns the ring: each reader keeps the
    // value it was made with, and one whose number is no longer this
    // stops at its next look. setup() moves it on, and so does an
    // __init__ that finds no live reader, so that a reader left over from
    // before (closed, but its cancellation not yet run, or on a loop that
    // never runs again) never takes messages from the new ring.
    uint64_t epoch = 0;
    uint64_t task_epoch = 0;  // the epoch of the reader in `task`
    // The loop the task in `task` runs on (strong), or NULL: set by setup,
    // dropped by close.
    PyObject* loop = nullptr;
    // The socket the reader awaits sock_recv on (borrowed, identity only:
    // the reader holds it meanwhile), NULL when it awaits none.
    PyObject* recv_sock = nullptr;
    // Sockets that close() could not close yet, a list of (socket, loop)
    // pairs (strong), or NULL: their reader awaits sock_recv on a loop that
    // runs on another thread, whose registration of the descriptor only
    // that thread may drop. The reader closes its socket once that await is
    // over; close(), setup() and __init__ close those whose loop has since
    // closed or stopped.
    PyObject* handed = nullptr;
    // Rings that an __init__ replaced under a live reader, oldest first (a
    // list, strong), or NULL: the reader empties each of them before it
    // reads the current ring, so that what they held is still delivered.
    PyObject* behind = nullptr;
};

// Relaxed: the handle is fixed for the object's life, and the flag carries
// no data (__init__ may rewrite it while a push into the ring it replaces
// is in flight; either value is then harmless).
inline uint32_t private_word(ad_t* d) noexcept { return records::word_at(d, kHandleAt).load(std::memory_order_relaxed); }
inline record* record_of(uint32_t word) noexcept { return static_cast<record*>(records::get(word & ~kCoalesceBit)); }
inline record* record_of(ad_t* d) noexcept { return record_of(private_word(d)); }
inline bool coalescing(ad_t* d) noexcept { return (private_word(d) & kCoalesceBit) != 0; }
inline void set_coalescing(ad_t* d, bool on) noexcept {
    if (on) records::word_at(d, kHandleAt).fetch_or(kCoalesceBit, std::memory_order_relaxed);
    else records::word_at(d, kHandleAt).fetch_and(~kCoalesceBit, std::memory_order_relaxed);
}

inline wake_channel channel_of(ad_t* d, record* r) noexcept {
    return wake_channel("AsyncDispatcher", d->sock, d->sock_fd, d->addr, r->senders);
}
inline wake_channel channel_of(ad_t* d) noexcept { return channel_of(d, record_of(d)); }

inline lifecycle_state& life_of(ad_t* d) noexcept { return record_of(d)->life; }

// GIL held: the reader is gone for good while the dispatcher is not closed:
// closes the ring, so that later pushes report "closed" rather than
// "stored" for messages nobody takes out.
void refuse_pushes(ad_t* d) noexcept;

// GIL held: closes the wake-up socket `sock` (its descriptor retired
// already, or never published) once the loop `loop`, on which a reader
// awaits sock_recv on it, has no registration of it any more: at once when
// the loop is closed, after the loop's remove_reader when it runs on this
// thread or does not run, else (it runs on another thread) not at all.
// Returns whether the socket was closed. Throws.
bool close_watched_socket(PyObject* sock, PyObject* loop);

// GIL held: closes the sockets of `handed` that can be closed now
// (close_watched_socket), or only `only` among them (when not NULL),
// whatever its loop: its reader's await is over. Keeps a pending exception;
// a failure is reported as unraisable.
void settle_handed(record* r, PyObject* only = nullptr) noexcept;

// A done-callback that retrieves a finished task's exception (so that the
// task does not log it once more when it is dropped); made at attachment.
extern PyObject* retrieve_fn;

// ---- async_reader.cpp

// The reader coroutines' bodies: AsyncDispatcher.__reader(loop, sock) and
// __reader_var(loop, sock), method objects of the class.
PyObject* reader_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reader_var_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velder::tidewire::ad
