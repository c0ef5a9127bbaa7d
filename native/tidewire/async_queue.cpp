// AsyncQueue: a ring queue of byte messages for coroutines on one event
// loop. Producers await push_buf / push_obj / push_str, which store the
// message and then notify one waiter of `_notify_cond`; the consumer awaits
// pop() or runs the dispatcher task started by start_dispatcher(), which
// awaits the callback for every message; shutdown() wakes every waiter and
// cancels and awaits that task. `async with AsyncQueue() as q:` gives the
// queue and awaits its shutdown() on leaving; qsize() and the repr read the
// ring queue. The object pickles its field references (not the queue's
// contents) through __pyx_unpickle_AsyncQueue.
//
// The layout and one-entry table are VelderAsyncQueue /
// VelderAsyncQueueVTable of <velder/tidewire.h>. Everything runs on the
// loop's thread with the GIL held; the ring queue is pushed and popped from
// that one thread and never waited on (try_push / try_pop only).
//
// An instance that has no ring queue (made by __new__ alone, cleared by the
// collector, restored with `_q` None) raises RuntimeError from every
// operation that needs one, at the point where the queue would be used.
//
// This file holds the class: its ring access, producers, consumers, methods
// and slots. What asyncio steps are done in place, and the consumers' wait,
// are async_queue_asyncio.cpp; pickling is async_queue_pickle.cpp; the
// counters and pop_many are async_queue_counters.cpp.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/compat.hpp"
#include "cpy/convert.hpp"
#include "cpy/coro.hpp"
#include "cpy/dispatch.hpp"
#include "cpy/lifecycle.hpp"
#include "cpy/method.hpp"
#include "tidewire/async_queue.hpp"
#include "tidewire/rings.hpp"

#include <algorithm>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace velder::tidewire {

namespace {

using py::coro_body;
using py::ref;
using namespace aq;

// The published layout is the whole instance.
static_assert(offsetof(aq_t, vtab) == sizeof(PyObject));
static_assert(offsetof(aq_t, _q) == 24);
static_assert(offsetof(aq_t, _loop) == 32);
static_assert(offsetof(aq_t, _callback) == 40);
static_assert(offsetof(aq_t, _lock) == 48);
static_assert(offsetof(aq_t, _notify_cond) == 56);
static_assert(offsetof(aq_t, _task) == 64);
static_assert(offsetof(aq_t, _running) == 72);
static_assert(sizeof(aq_t) == 80, "the published layout is the whole instance");

constexpr const char* kNoRing =
    "AsyncQueue has no ring queue (_q is None): it was not initialised, or its state was cleared";

VelderAsyncQueueVTable vtable;

// Gives the failure that is leaving a coroutine body or method the
// traceback entry `funcname` and lets it go on. Call only from a catch
// handler.
[[noreturn, gnu::cold]] void rethrow_with_traceback(const char* funcname,
                                         std::source_location where = std::source_location::current()) {
    py::translate_current_exception();
    py::add_traceback(funcname, where);
    throw py::error_already_set{};
}

// ------------------------------------------------------------ ring access

// The ring queue of `self`; RuntimeError when there is none.
VelderSPSCQueue* ring(PyObject* self) {
    PyObject* q = as_aq(self)->_q;  // borrowed
    if (!has_ring(q))
        py::raise(PyExc_RuntimeError, kNoRing);
    return ring_of(q);
}

// Messages waiting in the ring queue of `self` (dispatcher_counters::waiting);
// 0 when it has none.
size_t waiting(PyObject* self) { return async_queue_waiting(self); }

// Stores a payload; the ring queue copies it before returning.
int ring_push(PyObject* self, const char* data, size_t len) {
    VelderSPSCQueue* q = ring(self);
    const int rc = q->vtab->try_push(q, data, len);
    async_queue_counted_push(self, rc);
    return rc;
}

// A bytes copy of the next message, or an empty ref when there is none now.
ref take(PyObject* self) {
    VelderSPSCQueue* q = ring(self);
    const char* data = nullptr;
    size_t len = 0;
    if (q->vtab->try_pop(q, &data, &len) != 1) return {};
    async_queue_counted_pop(self);
    // Copied at once: the pointer is valid only until the next call on the queue.
    return ref::checked(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
}

// ------------------------------------------------------------ producers
//
// Nested bodies are built into a named local and then awaited, never built
// inside the awaited expression: g++ 12 releases temporaries of a
// co_await full-expression that live across the suspension (here the
// references in a block's captures) one time too many.
//
// A push runs as the first step of its coroutine (see coro.hpp): it stores
// the message and, when the notification can be given in place, finishes
// there; only a notification that has to wait for the lock goes on in a
// body, which keeps the payload's resource until it ends.

// The block of `async with cond: cond.<method>()`; `method` is an interned
// name. It owns its reference to the condition: the statement may be driven
// after the coroutine that started it is gone.
auto call_under_lock(ref cond, PyObject* method) {
    return [cond = std::move(cond), method] {
        ref r = ref::checked(PyObject_CallMethodNoArgs(cond.get(), method));
    };
}

// Passes a notification on without waiting, for a coroutine that is being
// cancelled: in place when the statement would run through (notified_in_place),
// else through a task on the queue's loop that runs
// `async with cond: cond.notify()` once the lock is free.
[[gnu::cold]] void pass_notification_on(PyObject* self, const ref& cond, PyObject* name, PyObject* qualname) {
    if (notified_in_place(cond.get())) return;
    coro_body with = py::async_with(cond, call_under_lock(cond, names.notify));
    ref again = py::make_coroutine(std::move(with), name, qualname);
    ref loop = ref::borrow(as_aq(self)->_loop);
    ref task = ref::checked(PyObject_CallMethodOneArg(loop.get(), names.create_task, again.get()));
}

// pass_notification_on for a coroutine that is leaving with `failure`: a
// failure to pass it on goes on instead, with `failure` as its context.
[[gnu::cold]] void pass_notification_on(PyObject* self, const ref& cond, PyObject* name, PyObject* qualname,
                          py::py_error& failure) {
    try {
        pass_notification_on(self, cond, name, qualname);
    } catch (...) {
        py::translate_current_exception();
        failure.chain_into_pending();
        throw py::error_already_set{};
    }
}

// Wakes one waiter of `cond` for a message that a push has stored (the
// asynchronous with statement of the producers). A push cancelled before it
// got the lock has still stored its message: it passes its notification on,
// so that no waiter sleeps on a message (asyncio.Queue wakes a getter as it
// stores, whatever happens to the putter next).
coro_body notify_stored(ref self, ref cond, PyObject* name, PyObject* qualname) {
    // Shared with the block, which sets it once notify() has returned.
    auto notified = std::make_shared<bool>(false);
    py::py_error failure;
    try {
        coro_body with = py::async_with(cond, [cond, notified] {
            ref r = ref::checked(PyObject_CallMethodNoArgs(cond.get(), names.notify));
            *notified = true;
        });
        co_await std::move(with);
    } catch (const py::error_already_set&) {
        failure = py::py_error::fetch();
    }
    if (failure.empty()) co_return nullptr;
    if (!*notified && is_cancellation(failure)) pass_notification_on(self.get(), cond, name, qualname, failure);
    failure.rethrow();
}

// The names of one producer method.
struct producer_names {
    PyObject* const* name;
    PyObject* const* qualname;
    const char* tbname;
};
constexpr producer_names kPushBufNames{&names.push_buf, &names.q_push_buf, VELDER_TW "AsyncQueue.push_buf"};
constexpr producer_names kPushObjNames{&names.push_obj, &names.q_push_obj, VELDER_TW "AsyncQueue.push_obj"};
constexpr producer_names kPushStrNames{&names.push_str, &names.q_push_str, VELDER_TW "AsyncQueue.push_str"};

// The ring queue's result as the push's: > 0 stored, 0 full, < 0 refused
// (never fits, closed, wrong family), so that a producer can tell a lost
// message.
ref push_result(int rc) { return ref::checked(PyLong_FromLong(rc)); }

// The rest of a push whose notification has to wait for the lock. `hold`
// is the payload's resource (a buffer view, a reference), kept until the
// coroutine ends.
template <class Hold>
coro_body notify_then_finish(ref self, [[maybe_unused]] Hold hold, const producer_names* n, int rc) {
    try {
        ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
        coro_body notify = notify_stored(self, std::move(cond), *n->name, *n->qualname);
        co_await std::move(notify);
    } catch (...) {
        rethrow_with_traceback(n->tbname);
    }
    co_return push_result(rc);
}

// After the ring queue took a push: notify one waiter unless nobody could
// tell the difference, and finish, or go on in a body that notifies.
template <class Hold>
py::first_step after_push(PyObject* self, Hold hold, const producer_names& n, int rc) {
    if (rc > 0) {
        ref cond = ref::borrow(as_aq(self)->_notify_cond);
        if (!notified_in_place(cond.get()))
            return py::first_step::go_on(notify_then_finish(ref::borrow(self), std::move(hold), &n, rc));
    }
    return py::first_step::finish(push_result(rc));
}

py::first_step push_buf_first(PyObject* self, PyObject* msg) {
    try {
        py::buffer_view view;
        view.request(msg);
        const int rc = ring_push(self, view.data(), view.size());
        return after_push(self, std::move(view), kPushBufNames, rc);
    } catch (...) {
        rethrow_with_traceback(kPushBufNames.tbname);
    }
}

py::first_step push_obj_first(PyObject* self, PyObject* msg) {
    try {
        ref b = ref::checked(PyObject_Bytes(msg));
        const int rc =
            ring_push(self, PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
        return after_push(self, std::move(b), kPushObjNames, rc);
    } catch (...) {
        rethrow_with_traceback(kPushObjNames.tbname);
    }
}

py::first_step push_str_first(PyObject* self, PyObject* msg) {
    try {
        // The UTF-8 form is cached in the str, which the coroutine keeps
        // alive until the ring queue has copied it.
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(msg, &n);
        if (data == nullptr) throw py::error_already_set{};
        const int rc = ring_push(self, data, static_cast<size_t>(n));
        return after_push(self, ref::borrow(msg), kPushStrNames, rc);
    } catch (...) {
        rethrow_with_traceback(kPushStrNames.tbname);
    }
}

// ------------------------------------------------------------ consumers

// After the wait of pop or the dispatcher ended with `failure`: a waiter
// that was notified and then cancelled before it ran would take that
// notification with it, so when messages are waiting it is passed on to
// the next waiter, as asyncio.Queue passes on a cancelled getter's wake-up.
// Then `failure` goes on.
[[noreturn, gnu::cold]] void wait_failed(const ref& self, const ref& cond, py::py_error& failure, PyObject* name,
                              PyObject* qualname) {
    if (is_cancellation(failure) && waiting(self.get()) > 0)
        pass_notification_on(self.get(), cond, name, qualname, failure);
    failure.rethrow();
}

// Dispatcher tasks whose own callback awaited shutdown() of their queue:
// shutdown cannot await the task it runs in, so it cancels the task and
// leaves it here, and the dispatcher ends as soon as that callback returns
// instead of taking further messages until the cancellation reaches it.
// Strong references; entries of finished tasks are dropped when the next
// one is added.
std::vector<PyObject*> stop_requests;

void request_stop(PyObject* task) {
    std::erase_if(stop_requests, [](PyObject* t) {
        ref done = ref::steal(PyObject_CallMethodNoArgs(t, names.done));
        if (!done) PyErr_Clear();
        if (done.get() != Py_True) return false;
        Py_DECREF(t);
        return true;
    });
    Py_INCREF(task);
    stop_requests.push_back(task);
}

// The running task of the current loop, or None when no loop runs.
ref current_task() {
    ref asyncio = global(names.asyncio);
    ref task = ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), names.current_task));
    if (!task) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set{};
        PyErr_Clear();  // no running event loop
        return py::none();
    }
    return task;
}

// True (and the request is taken) when shutdown() asked the running task to stop.
bool stop_requested() {
    if (stop_requests.empty()) return false;
    ref task = current_task();
    auto it = std::find(stop_requests.begin(), stop_requests.end(), task.get());
    if (it == stop_requests.end()) return false;
    stop_requests.erase(it);
    Py_DECREF(task.get());  // the entry's reference; `task` holds its own
    return true;
}

// The dispatcher's delivery of `msg`: the callback's awaitable.
ref call_callback(PyObject* self, ref msg) {
    ref callback = ref::borrow(as_aq(self)->_callback);
    return ref::checked(PyObject_CallOneArg(callback.get(), msg.get()));
}

// After the dispatcher's callback returned: when shutdown() asked this task
// to stop, its cancellation is already requested, and ending with
// CancelledError now makes it cancelled at once.
void end_if_stop_requested() {
    if (!stop_requested()) return;
    ref asyncio = global(names.asyncio);
    ref cancelled = ref::checked(PyObject_GetAttr(asyncio.get(), names.CancelledError));
    PyErr_SetNone(cancelled.get());
    throw py::error_already_set{};
}

// pop() and the dispatcher loop share one body: take a message if there is
// one (pop returns it, the dispatcher awaits the callback with it), else
// wait once for a notification of `_notify_cond` and try again. How the
// wait runs is begin_wait's choice (async_queue_asyncio.cpp).
template <bool Dispatcher>
coro_body consumer_body(ref self) {
    PyObject* const name = Dispatcher ? names.dispatch_name : names.pop;
    PyObject* const qualname = Dispatcher ? names.q_dispatch : names.q_pop;
    try {
        for (;;) {
            if (ref msg = take(self.get())) {
                if constexpr (!Dispatcher) {
                    co_return msg;
                } else {
                    async_queue_counted_call(self.get());
                    try {
                        ref awaitable = call_callback(self.get(), std::move(msg));
                        co_await std::move(awaitable);
                    } catch (...) {
                        py::translate_current_exception();
                        // Cancellation (shutdown) and GeneratorExit are not callback errors.
                        if (PyErr_ExceptionMatches(PyExc_Exception)) async_queue_counted_error(self.get());
                        throw py::error_already_set{};
                    }
                    end_if_stop_requested();
                    continue;
                }
            }
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            py::py_error failure;
            wait_steps wait = begin_wait(cond, failure);
            if (wait.awaited) {
                try {
                    co_await wait.awaited;
                } catch (const py::error_already_set&) {
                    failure = py::py_error::fetch();
                }
            }
            if (std::optional<coro_body> rest = end_wait(wait, failure)) co_await std::move(*rest);
            if (!failure.empty()) wait_failed(self, cond, failure, name, qualname);
        }
    } catch (...) {
        rethrow_with_traceback(Dispatcher ? VELDER_TW "AsyncQueue.__dispatch" : VELDER_TW "AsyncQueue.pop");
    }
}

coro_body dispatch_body(ref self) { return consumer_body<true>(std::move(self)); }

// pop() takes a waiting message in its first step; only a pop that has to
// wait goes on in the consumer body.
py::first_step pop_first(PyObject* self, PyObject*) {
    try {
        if (ref msg = take(self)) return py::first_step::finish(std::move(msg));
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.pop");
    }
    return py::first_step::go_on(consumer_body<false>(ref::borrow(self)));
}

coro_body shutdown_body(ref self) {
    try {
        ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
        coro_body with = py::async_with(cond, call_under_lock(cond, names.notify_all));
        co_await std::move(with);
        cond.reset();
        ref task = ref::borrow(as_aq(self.get())->_task);
        if (task.get() == Py_None) co_return nullptr;
        ref cancelled = ref::checked(PyObject_CallMethodNoArgs(task.get(), names.cancel));
        cancelled.reset();
        if (current_task().get() == task.get()) {
            // Called from the dispatcher's own callback: the task cannot
            // await itself. It ends once that callback returns.
            request_stop(task.get());
            co_return nullptr;
        }
        py::py_error failure;
        try {
            co_await task;
        } catch (const py::error_already_set&) {
            failure = py::py_error::fetch();
        }
        if (!failure.empty() && !is_cancellation(failure)) failure.rethrow();
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.shutdown");
    }
    co_return nullptr;
}

// `async with AsyncQueue() as q:` gives the queue ...
coro_body aenter_body(ref self) { co_return self; }

// ... and awaits q.shutdown() on leaving (a subclass's shutdown included).
// The result None lets an exception of the block go on.
coro_body aexit_body(ref self) {
    try {
        ref coro = ref::checked(PyObject_CallMethodNoArgs(self.get(), names.shutdown));
        co_await std::move(coro);
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.__aexit__");
    }
    co_return nullptr;
}

// ------------------------------------------------------------ methods

constexpr const char* kMsgNames[] = {"msg"};
constexpr py::params kPushBuf{"push_buf", kMsgNames, 1};
constexpr py::params kPushObj{"push_obj", kMsgNames, 1};
constexpr py::params kPushStr{"push_str", kMsgNames, 1};
constexpr py::params kPop{"pop"};
constexpr py::params kDispatch{"__dispatch"};
constexpr py::params kShutdown{"shutdown", true};
constexpr const char* kCallbackNames[] = {"callback"};
constexpr py::params kStartDispatcher{"start_dispatcher", kCallbackNames, 1};

// Each method returns a new coroutine object (a new reference for the
// caller). It holds the queue and the message until its first step has
// run, and a body it goes on with owns its own references (the `ref`
// parameters), so the coroutine stays valid whatever the caller drops.
PyObject* producer_method(py::first_step_fn first, const producer_names& n, const py::params& p, PyObject* self,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(n.tbname, [&] {
        PyObject* v[1];
        py::parse_args(p, args, nargs, kwnames, v);
        return py::make_started_coroutine(first, self, v[0], *n.name, *n.qualname).release();
    });
}

PyObject* push_buf_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method(push_buf_first, kPushBufNames, kPushBuf, self, args, nargs, kwnames);
}

PyObject* push_obj_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method(push_obj_first, kPushObjNames, kPushObj, self, args, nargs, kwnames);
}

PyObject* push_str_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method(push_str_first, kPushStrNames, kPushStr, self, args, nargs, kwnames);
}

PyObject* pop_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.pop", [&] {
        py::parse_args(kPop, args, nargs, kwnames, nullptr);
        return py::make_started_coroutine(pop_first, self, nullptr, names.pop, names.q_pop).release();
    });
}

PyObject* dispatch_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__dispatch", [&] {
        py::parse_args(kDispatch, args, nargs, kwnames, nullptr);
        return py::make_coroutine(dispatch_body(ref::borrow(self)), names.dispatch_name, names.q_dispatch).release();
    });
}

PyObject* shutdown_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.shutdown", [&] {
        ref excinfo;  // accepted and unused
        py::parse_args(kShutdown, args, nargs, kwnames, nullptr, &excinfo);
        return py::make_coroutine(shutdown_body(ref::borrow(self)), names.shutdown, names.q_shutdown).release();
    });
}

constexpr py::params kAenter{"__aenter__"};
constexpr const char* kAexitNames[] = {"exc_type", "exc", "tb"};
constexpr py::params kAexit{"__aexit__", kAexitNames, 3};
constexpr py::params kQsize{"qsize"};

PyObject* aenter_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__aenter__", [&] {
        py::parse_args(kAenter, args, nargs, kwnames, nullptr);
        return py::make_coroutine(aenter_body(ref::borrow(self)), names.aenter, names.q_aenter).release();
    });
}

PyObject* aexit_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__aexit__", [&] {
        PyObject* v[3];  // the block's exception, unused: shutdown runs either way
        py::parse_args(kAexit, args, nargs, kwnames, v);
        return py::make_coroutine(aexit_body(ref::borrow(self)), names.aexit, names.q_aexit).release();
    });
}

// qsize(): the messages waiting in the ring queue, as asyncio.Queue.qsize().
PyObject* qsize_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.qsize", [&] {
        py::parse_args(kQsize, args, nargs, kwnames, nullptr);
        (void)ring(self);  // RuntimeError without one
        return ref::checked(PyLong_FromSize_t(waiting(self))).release();
    });
}

// <AsyncQueue fixed slot_size=1024 capacity=16384 qsize=3>, from the ring
// queue's own attributes; a subclass shows its own name.
PyObject* aq_repr(PyObject* self) noexcept {
    return py::guard_obj([&]() -> PyObject* {
        const char* type_name = py::compat::type_short_name(Py_TYPE(self));
        PyObject* q = as_aq(self)->_q;  // borrowed
        if (!has_ring(q))
            return PyUnicode_FromFormat("<%s without a ring queue>", type_name);
        ref keep = ref::borrow(q);
        const size_t n = waiting(self);
        // Any other ring than velder's own is only known by its type's name.
        if (!is_own_ring(q)) return PyUnicode_FromFormat("<%s fixed ring=%s qsize=%zu>", type_name, Py_TYPE(q)->tp_name, n);
        ref family = ref::checked(PyObject_GetAttrString(q, "family"));
        ref slot_size = ref::checked(PyObject_GetAttr(q, names.slot_size));
        ref capacity = ref::checked(PyObject_GetAttr(q, names.capacity));
        // A ring queue takes its family at the first message; this class
        // only ever stores fixed-size ones.
        if (family.get() == Py_None) family = ref::checked(PyUnicode_FromString("fixed"));
        return PyUnicode_FromFormat("<%s %S slot_size=%S capacity=%S qsize=%zu>", type_name, family.get(),
                                    slot_size.get(), capacity.get(), n);
    });
}

PyObject* start_dispatcher_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Slot 0 of the table, and the body of the Python method.
PyObject* start_dispatcher_entry(aq_t* self_aq, PyObject* callback, int skip_dispatch) {
    PyObject* self = reinterpret_cast<PyObject*>(self_aq);
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.start_dispatcher", [&]() -> PyObject* {
        if (!skip_dispatch) {
            if (ref override_ = py::find_override(self, names.start_dispatcher, &start_dispatcher_impl))
                return py::require(PyObject_CallOneArg(override_.get(), callback));
        }
        // The queue keeps its own references to the callback and the task;
        // the ones they replace are dropped after the new ones are stored.
        Py_INCREF(callback);
        py::set_field(self_aq->_callback, callback);
        ref coro = ref::checked(PyObject_CallMethodNoArgs(self, names.dispatch));
        ref loop = ref::borrow(self_aq->_loop);
        ref task = ref::checked(PyObject_CallMethodOneArg(loop.get(), names.create_task, coro.get()));
        py::set_field(self_aq->_task, task.release());
        return py::none().release();
    });
}

PyObject* start_dispatcher_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* callback = nullptr;  // borrowed from the caller's arguments
    const int parsed = py::guard_int_tb(VELDER_TW "AsyncQueue.start_dispatcher", [&] {
        PyObject* v[1];
        py::parse_args(kStartDispatcher, args, nargs, kwnames, v);
        callback = v[0];
        return 0;
    });
    if (parsed < 0) return nullptr;
    return start_dispatcher_entry(as_aq(self), callback, 1);  // adds its own traceback entry
}

// ------------------------------------------------------------ slots

PyObject* aq_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] {
        PyObject* o = py::alloc_instance(type);
        aq_t* self = as_aq(o);
        self->vtab = &vtable;
        for (PyObject** field : {&self->_q, &self->_loop, &self->_callback, &self->_lock, &self->_notify_cond,
                                 &self->_task}) {
            Py_INCREF(Py_None);
            *field = Py_None;
        }
        self->_running = 0;
        return o;
    });
}

int aq_traverse(PyObject* o, visitproc visit, void* arg) {
    aq_t* self = as_aq(o);
    Py_VISIT(self->_q);
    Py_VISIT(self->_loop);
    Py_VISIT(self->_callback);
    Py_VISIT(self->_lock);
    Py_VISIT(self->_notify_cond);
    Py_VISIT(self->_task);
    return 0;
}

int aq_clear(PyObject* o) {
    aq_t* self = as_aq(o);
    for (PyObject** field : {&self->_q, &self->_loop, &self->_callback, &self->_lock, &self->_notify_cond,
                             &self->_task}) {
        Py_INCREF(Py_None);
        py::set_field(*field, Py_None);
    }
    return 0;
}

void aq_dealloc(PyObject* o) {
    if (py::finalize_from_dealloc(o, &aq_dealloc)) return;
    PyObject_GC_UnTrack(o);
    async_queue_forget_counters(o);
    aq_t* self = as_aq(o);
    Py_CLEAR(self->_q);
    Py_CLEAR(self->_loop);
    Py_CLEAR(self->_callback);
    Py_CLEAR(self->_lock);
    Py_CLEAR(self->_notify_cond);
    Py_CLEAR(self->_task);
    Py_TYPE(o)->tp_free(o);
}

constexpr const char* kInitNames[] = {"loop", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"};
constexpr py::params kInit{"__init__", kInitNames, 0};

int aq_init(PyObject* o, PyObject* args, PyObject* kwds) {
    return py::guard_int_tb(VELDER_TW "AsyncQueue.__init__", [&] {
        PyObject* v[6];
        py::parse_args(kInit, args, kwds, v);
        PyObject* loop = v[0] ? v[0] : Py_None;  // borrowed
        size_t slot_size = v[1] ? py::as_size_t(v[1]) : 1024;
        size_t capacity = v[2] ? py::as_size_t(v[2]) : 16384;
        bool overwrite = v[3] ? py::as_bool(v[3]) : false;
        bool zerocopy = v[4] ? py::as_bool(v[4]) : false;
        bool block_on_full = v[5] ? py::as_bool(v[5]) : false;
        ref keep_loop = ref::borrow(loop);

        ref q = new_ring(slot_size, capacity, overwrite, zerocopy, block_on_full ? 1 : 0, ring_args::positional);
        aq_t* self = as_aq(o);
        async_queue_restart_counters(o, q.get(), overwrite, capacity);  // what the old ring held is gone with it
        py::set_field(self->_q, q.release());

        ref asyncio = global(names.asyncio);
        ref lock = ref::checked(PyObject_CallMethodNoArgs(asyncio.get(), names.Lock));
        py::set_field(self->_lock, lock.release());

        asyncio = global(names.asyncio);
        ref lock_now = ref::borrow(self->_lock);
        ref cond = ref::checked(PyObject_CallMethodOneArg(asyncio.get(), names.Condition, lock_now.get()));
        py::set_field(self->_notify_cond, cond.release());

        if (loop == Py_None) {
            asyncio = global(names.asyncio);
            ref running = ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), names.get_running_loop));
            if (!running) {
                if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set{};
                // Raised from within the handler: the caught error becomes its __context__.
                py::py_error caught = py::py_error::fetch();
                py::handling_exception handling(caught);
                PyErr_SetString(PyExc_RuntimeError, "AsyncQueue must be created inside a running event loop.");
                throw py::error_already_set{};
            }
            py::set_field(self->_loop, running.release());
        } else {
            py::set_field(self->_loop, keep_loop.release());
        }
        return 0;
    });
}

PyMethodDef aq_methods[] = {
    {"__reduce__", py::as_cfunction(&aq_reduce), METH_VARARGS | METH_KEYWORDS, nullptr},
    {"__setstate__", py::as_cfunction(&aq_setstate), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject aq::aq_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.utils.tidewire.tidewire.AsyncQueue",
    .tp_basicsize = sizeof(aq_t),
    .tp_dealloc = aq_dealloc,
    .tp_repr = aq_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, bool overwrite=False, "
        "bool zerocopy=False, bool block_on_full=False)",
    .tp_traverse = aq_traverse,
    .tp_clear = aq_clear,
    .tp_methods = aq_methods,
    .tp_init = aq_init,
    .tp_new = aq_new,
};

namespace {

const py::method_def kMethods[] = {
    {"start_dispatcher", "AsyncQueue.start_dispatcher", "AsyncQueue.start_dispatcher(self, callback)",
     start_dispatcher_impl, false},
    {"push_buf", "AsyncQueue.push_buf", "AsyncQueue.push_buf(self, msg)", push_buf_impl, true},
    {"push_obj", "AsyncQueue.push_obj", "AsyncQueue.push_obj(self, msg)", push_obj_impl, true},
    {"push_str", "AsyncQueue.push_str", "AsyncQueue.push_str(self, msg)", push_str_impl, true},
    {"pop", "AsyncQueue.pop", "AsyncQueue.pop(self)", pop_impl, true},
    {"_AsyncQueue__dispatch", "AsyncQueue.__dispatch", "AsyncQueue.__dispatch(self)", dispatch_impl, true},
    {"shutdown", "AsyncQueue.shutdown", "AsyncQueue.shutdown(self, *excinfo)", shutdown_impl, true},
    {"qsize", "AsyncQueue.qsize", "qsize(self) -> int\n\nNumber of messages waiting in the ring queue.", qsize_impl,
     false},
    {"__aenter__", "AsyncQueue.__aenter__", "__aenter__(self)\n\n`async with AsyncQueue() as q:` gives the queue.",
     aenter_impl, true},
    {"__aexit__", "AsyncQueue.__aexit__",
     "__aexit__(self, exc_type, exc, tb)\n\nAwaits self.shutdown() when the async with block ends.", aexit_impl,
     true},
};

}  // namespace

void register_async_queue(PyObject* module) {
    vtable.start_dispatcher = start_dispatcher_entry;
    py::add_class(module, &aq_type, &vtable, "AsyncQueue");
}

void attach_async_queue_methods() {
    for (const py::method_def& def : kMethods) py::attach_method(&aq_type, def, this_module.name_object());
    attach_async_queue_extras(&aq_type);
}

}  // namespace velder::tidewire
