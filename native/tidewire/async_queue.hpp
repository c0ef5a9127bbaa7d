// AsyncQueue as its files see it: the class (async_queue.cpp), the steps of
// asyncio's own code it does in place and its waits
// (async_queue_asyncio.cpp), pickling (async_queue_pickle.cpp) and its
// counters (async_queue_counters.cpp). Everything runs on the queue's loop
// with the GIL held.
#pragma once

#include "cpy/coro.hpp"
#include "cpy/errors.hpp"
#include "tidewire/tidewire.hpp"

#include <cstddef>
#include <optional>

namespace velder::tidewire {

// AsyncQueue's counters and pop_many (async_queue_counters.cpp), GIL held:
// a push's ring result, a message taken by pop or the dispatcher, a call of
// the dispatcher's callback and one that failed, a new ring from __init__
// (before it is stored; `ring` is the new SPSCQueue), messages waiting
// (qsize), the object being freed, and the methods' attachment.
void async_queue_counted_push(PyObject* self, int rc);
void async_queue_counted_pop(PyObject* self);
void async_queue_counted_call(PyObject* self);
void async_queue_counted_error(PyObject* self);
void async_queue_restart_counters(PyObject* self, PyObject* ring, bool overwrite, std::size_t capacity);
std::size_t async_queue_waiting(PyObject* self);
void async_queue_forget_counters(PyObject* self) noexcept;
void attach_async_queue_extras(PyTypeObject* type);

}  // namespace velder::tidewire

namespace velder::tidewire::aq {

using aq_t = VelderAsyncQueue;

inline aq_t* as_aq(PyObject* o) noexcept { return reinterpret_cast<aq_t*>(o); }

extern PyTypeObject aq_type;

// ---- async_queue_pickle.cpp

// __reduce__(): (unpickle, (type, checksum, state)) when every object field
// is None and there is no instance dict, else (unpickle, (type, checksum,
// None), state).
PyObject* aq_reduce(PyObject* self, PyObject* args, PyObject* kwds) noexcept;
// __setstate__(state): the fields in the order of the state tuple.
PyObject* aq_setstate(PyObject* self, PyObject* args, PyObject* kwds) noexcept;

// ---- async_queue_asyncio.cpp

// True when `failure` is an asyncio.CancelledError (the module global
// `asyncio` is read now). A failing lookup propagates with `failure` as its
// context.
[[gnu::cold]] bool is_cancellation(py::py_error& failure);

// Gives the notification of `async with cond: cond.notify()` in place when
// the statement would run through without suspending: true when that is
// done (there may have been nobody to wake), false when the statement must
// run. Throws only what notify() itself would raise.
bool notified_in_place(PyObject* cond);

// What the wait() of asyncio's own Condition does, when its code is exactly
// one that the tests verified the in-place wait against; none (and the
// wait() runs as it stands) for any other. All three release the lock,
// list a new future of the condition's loop in `_waiters`, await it, take
// it off the list, and re-acquire the lock with `await self.acquire()`
// until that is not cancelled:
// - loop_attr (CPython 3.9): the loop is `self._loop`; when a re-acquire
//   was cancelled, a new CancelledError is raised;
// - get_loop (3.12): the same with `self._get_loop()`;
// - notify_on_failure (3.13): the last CancelledError of the re-acquire is
//   raised again, and whatever leaves the wait after the future was made
//   calls `self._notify(1)`, which hands on a notification that the
//   failing waiter may already have had.
enum class wait_variant { none, loop_attr, get_loop, notify_on_failure };

// One wait of a consumer, `async with cond: await cond.wait()`, in parts, so
// that the usual wait runs in the consumer's own coroutine: begin_wait()
// does in place what comes before the wait's await (step by step around a
// verified Condition.wait() when the condition and its free lock are
// asyncio's own, else less or nothing); the consumer then awaits `awaited`
// itself when it is set, taking what that raises into `failure`; end_wait()
// does what comes after and hands back a body to await at once only for a
// part that must suspend on its own (the whole statement, for any other
// condition; a re-acquire of a lock somebody else holds). What the
// statement would raise is left in `failure` (which must outlive that
// body); an error of a step done in place goes on.
struct wait_steps {
    enum class kind : unsigned char { whole_statement, own_lock, lock_taken, future };
    py::ref cond;
    py::ref awaited;  // to await in place: the listed future, or the condition's wait()
    py::ref future;   // the future a step-by-step wait made
    py::ref lock;     // the condition's lock, asyncio's own, of a step-by-step wait
    wait_variant variant = wait_variant::none;
    kind how = kind::whole_statement;
};
wait_steps begin_wait(const py::ref& cond, py::py_error& failure);
std::optional<py::coro_body> end_wait(wait_steps& w, py::py_error& failure);

}  // namespace velder::tidewire::aq
