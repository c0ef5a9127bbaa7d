// AsyncQueue as its files see it: the class (async_queue.cpp), the steps of
// asyncio's own code it does in place and its waits
// (async_queue_asyncio.cpp), pickling (async_queue_pickle.cpp) and its
// counters (async_queue_counters.cpp). Everything runs on the queue's loop
// with the GIL held.
#pragma once

#include "cpy/coro.hpp"
#include "cpy/errors.hpp"
#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

// AsyncQueue's counters and pop_many (async_queue_counters.cpp), GIL held:
// a push's ring result, a message taken by pop or the dispatcher, a new
// ring from __init__, the object being freed, and the methods' attachment.
void async_queue_counted_push(PyObject* self, int rc);
void async_queue_counted_pop(PyObject* self);
void async_queue_restart_counters(PyObject* self);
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
bool is_cancellation(py::py_error& failure);

// Gives the notification of `async with cond: cond.notify()` in place when
// the statement would run through without suspending: true when that is
// done (there may have been nobody to wake), false when the statement must
// run. Throws only what notify() itself would raise.
bool notified_in_place(PyObject* cond);

// One wait of a consumer, `async with cond: await cond.wait()`: step by
// step around a verified Condition.wait() when the condition and its free
// lock are asyncio's own, else as the whole statement. Await the result at
// once (`failure` must outlive it): what the statement would raise is left
// in `failure`; an error of a step done in place goes on from the await.
py::coro_body wait_for_notification(const py::ref& cond, py::py_error& failure);

}  // namespace velder::tidewire::aq
