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

// A done-callback that retrieves a finished task's exception (so that the
// task does not log it once more when it is dropped); made at attachment.
extern PyObject* retrieve_fn;

// ---- async_reader.cpp

// The reader coroutines' bodies: AsyncDispatcher.__reader(loop, sock) and
// __reader_var(loop, sock), method objects of the class.
PyObject* reader_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* reader_var_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velder::tidewire::ad
