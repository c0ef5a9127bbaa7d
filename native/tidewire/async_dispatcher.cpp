// AsyncDispatcher: messages from native producers (any thread, no GIL) to a
// callback awaited on an asyncio event loop. A push stores the message in
// the ring queue and sends a one-byte wake-up datagram to the dispatcher's
// own UDP socket; the reader task drains the queue, awaiting
// callback(bytes) per message, and awaits loop.sock_recv when it is empty.
//
// The layout and 3-entry table are VelderAsyncDispatcher /
// VelderAsyncDispatcherVTable of <velder/tidewire.h>.
//
// The wake-up descriptor, address and socket are the dispatcher's wake-up
// channel (wake_channel.hpp), shared with SyncDispatcher: a descriptor is
// only sent on while the dispatcher owns the socket.
//
// A callback error ends the reader (the task holds the exception) and is
// reported at once through the loop's exception handler; the ring queue is
// closed, so later pushes report "closed" instead of storing messages nobody
// delivers, and setup refuses with a RuntimeError naming that cause.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/coro.hpp"
// dispatch.hpp's inline helpers use CPython macros that expand to C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include "cpy/dispatch.hpp"
#pragma GCC diagnostic pop
#include "cpy/lifecycle.hpp"
#include "cpy/method.hpp"
#include "tidewire/async_dispatcher.hpp"
#include "tidewire/counters.hpp"
#include "tidewire/dispatcher_shared.hpp"
#include "tidewire/record_table.hpp"
#include "tidewire/ring_hazard.hpp"
#include "tidewire/rings.hpp"
#include "tidewire/wake_channel.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace velder::tidewire {

namespace {

using py::coro_body;
using py::ref;
using namespace ad;

// The published layout is the whole instance: a native subclass's own
// fields start right after variable_size.
static_assert(offsetof(ad_t, vtab) == sizeof(PyObject));
static_assert(offsetof(ad_t, queue) == 24);
static_assert(offsetof(ad_t, sock_fd) == 32);
static_assert(offsetof(ad_t, addr) == 36 && sizeof(sockaddr_in) == 16);
static_assert(offsetof(ad_t, push_fn) == 56);
static_assert(offsetof(ad_t, callback) == 64);
static_assert(offsetof(ad_t, sock) == 72);
static_assert(offsetof(ad_t, task) == 80);
static_assert(offsetof(ad_t, running) == 88);
static_assert(offsetof(ad_t, variable_size) == 92);
static_assert(sizeof(ad_t) == 96, "the published layout is the whole instance");

VelderAsyncDispatcherVTable vtable;
extern PyTypeObject ad_type;

// The bound-to-nothing `_finalize` function; each close binds it to its task.
PyObject* finalize_fn = nullptr;


PyObject* retrieve_exception(PyObject*, PyObject* task) {
    PyObject* exc = PyObject_CallMethodObjArgs(task, names.exception, nullptr);
    if (exc == nullptr) PyErr_Clear();  // cancelled: nothing to retrieve
    Py_XDECREF(exc);
    Py_RETURN_NONE;
}

PyMethodDef retrieve_def = {"_retrieve_exception", retrieve_exception, METH_O, nullptr};

// ------------------------------------------------------------ entries
// Any thread, no GIL: they touch no Python object or reference count. The
// ring is pinned for the call (ring_hazard.hpp): a re-initialisation frees
// the ring it replaced once no push is inside it.

// The coalesced handshake uses full fences: the reader announces a wait
// each time it finds the ring empty (it does not poll on the loop), and the
// asymmetric barrier would make each announcement a system call.
// Each push counts into the bank of the ring it called, while that ring is
// pinned (counters.hpp), and when it stored, wakes the reader.
template <class Push>
inline int notify_push(ad_t* self, Push&& push) noexcept {
    const uint32_t word = private_word(self);
    record* r = record_of(word);
    producer_counters* counts = nullptr;
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) {
        const int n = push(q);
        counts = &r->counts.bank_for(q).prod;
        counts->count_push(n);
        return n;
    });
    if (rc > 0)
        counts->count_wakeup(channel_of(self, r).notify_after_push((word & kCoalesceBit) != 0, r->waiting, false));
    return rc;
}

// A dispatcher whose __init__ never ran has no ring: "closed", as for
// SyncDispatcher.
int try_push_notify(ad_t* self, const char* data, size_t len) {
    return notify_push(self, [&](VelderSPSCQueue* q) { return q->vtab->try_push(q, data, len); });
}

int try_push_var_notify(ad_t* self, const char* data, size_t len) {
    return notify_push(self, [&](VelderSPSCQueue* q) { return q->vtab->try_push_var(q, data, len); });
}

// ------------------------------------------------------------ setup

// GIL held: whether `loop` is closed (its is_closed()). Throws.
bool loop_closed(PyObject* loop) {
    ref closed = ref::checked(PyObject_CallMethodNoArgs(loop, names.is_closed));
    return py::as_bool(closed.get());
}

// Receiver alive: setup started a reader task that has not finished, close
// has not stopped it, and it has not ended after a callback error. Calls the
// task's done(). A reader whose loop was closed under it (loop.close()
// without cancelling it) never runs again: found here, it is ended as if
// cancelled, and later pushes are refused. GIL held.
bool receiver_alive(ad_t* d) {
    record* r = record_of(d);
    if (!d->running || d->task == Py_None || r->life.failed || r->life.ended) return false;
    if (r->task_epoch != r->epoch) return false;  // replaced by an __init__ that found it gone
    ref task = ref::borrow(d->task);
    ref done = ref::checked(PyObject_CallMethodObjArgs(task.get(), names.done, nullptr));
    if (py::as_bool(done.get())) return false;
    if (r->loop != nullptr && loop_closed(ref::borrow(r->loop).get())) {
        r->life.ended = true;
        refuse_pushes(d);
        return false;
    }
    return true;
}

// GIL held: lets go of the wake-up socket in `sock` (its descriptor retired
// first): closes it, unless the reader awaits sock_recv on it on a loop
// that runs on another thread; then the socket goes to `handed` and that
// reader closes it once the loop has dropped the registration. Throws if
// the socket's close() raises (`sock` is then kept).
void release_socket(ad_t* d) {
    record* r = record_of(d);
    wake_channel channel = channel_of(d, r);
    if (d->sock == Py_None) return;
    if (r->recv_sock != d->sock || r->loop == nullptr) {
        channel.close_socket();
        return;
    }
    channel.retire();
    ref sock = ref::borrow(d->sock);
    ref loop = ref::borrow(r->loop);
    if (close_watched_socket(sock.get(), loop.get())) {
        r->recv_sock = nullptr;
    } else {
        ref pair = ref::checked(PyTuple_Pack(2, sock.get(), loop.get()));
        if (r->handed == nullptr) r->handed = py::require(PyList_New(0));
        if (PyList_Append(r->handed, pair.get()) < 0) throw py::error_already_set{};
    }
    if (d->sock == sock.get()) {
        Py_INCREF(Py_None);
        py::set_field(d->sock, Py_None);
    }
}

void setup_body(ad_t* d, PyObject* host, int recvbuf) {
    PyObject* self = as_obj(d);
    setup_claim claim(life_of(d), "AsyncDispatcher");
    // A second reader would wait on a socket nobody wakes and share the
    // single-consumer ring with the first.
    const bool has_ring = d->queue != Py_None;
    refuse_setup("AsyncDispatcher", has_ring, life_of(d).failed, has_ring && receiver_alive(d),
                 life_of(d).failure, life_of(d).ended);
    record* r = record_of(d);
    // The socket of an earlier reader that ended without close(), closed
    // like close() does, and those a close left whose loops allow it now.
    release_socket(d);
    settle_handed(r);
    // The socket, bound, its address and descriptor published.
    ref sock = channel_of(d).open(false, host, recvbuf);
    // The reader runs on the loop that runs this setup.
    ref asyncio = global(names.asyncio);
    ref loop = ref::checked(PyObject_CallMethodObjArgs(asyncio.get(), names.get_running_loop, nullptr));
    // A reader left from before (closed, its cancellation not yet run)
    // stops at its next look; the new one takes this number.
    ++r->epoch;
    // The reader coroutine, looked up by name (a subclass may replace it).
    ref coro = ref::checked(PyObject_CallMethodObjArgs(self, d->variable_size ? names.reader_var : names.reader,
                                                       loop.get(), sock.get(), nullptr));
    ref task = ref::checked(PyObject_CallMethodObjArgs(loop.get(), names.create_task, coro.get(), nullptr));
    py::set_field(d->task, task.release());
    r->task_epoch = r->epoch;
    Py_XSETREF(r->loop, loop.release());
}

PyObject* setup_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Slot 0's work: 0, or -1 with an exception set.
int setup_rc(ad_t* d, int skip_dispatch, VelderAsyncDispatcherSetupArgs* opt) {
    return py::guard_int_tb(VELDER_TW "AsyncDispatcher.setup", [&] {
        PyObject* self = as_obj(d);
        ref keep = ref::borrow(self);
        ref host;
        int recvbuf = kDefaultRecvbuf;
        if (opt != nullptr && opt->n > 0) host = ref::borrow(opt->host);
        else host = ref::checked(PyUnicode_FromString(kDefaultHost));
        if (opt != nullptr && opt->n > 1) recvbuf = opt->recvbuf;
        if (!skip_dispatch) {
            if (ref override_ = py::find_override(self, names.setup, &setup_impl)) {
                ref size = py::to_py(recvbuf);
                ref r = ref::checked(PyObject_CallFunctionObjArgs(override_.get(), host.get(), size.get(), nullptr));
                return 0;
            }
        }
        setup_body(d, host.get(), recvbuf);
        return 0;
    });
}

// Slot 0 of the table.
void setup_entry(ad_t* d, int skip_dispatch, VelderAsyncDispatcherSetupArgs* opt) {
    (void)setup_rc(d, skip_dispatch, opt);
}

constexpr const char* kSetupNames[] = {"host", "recvbuf"};
constexpr py::params kSetup{"setup", kSetupNames, 0};

PyObject* setup_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    VelderAsyncDispatcherSetupArgs opt{2, nullptr, kDefaultRecvbuf};
    ref default_host;
    const int parsed = py::guard_int_tb(VELDER_TW "AsyncDispatcher.setup", [&] {
        PyObject* v[2];
        py::parse_args(kSetup, args, nargs, kwnames, v);
        if (v[0] != nullptr) {
            opt.host = py::exact_arg(v[0], &PyUnicode_Type, "host", true);
        } else {
            default_host = ref::checked(PyUnicode_FromString(kDefaultHost));
            opt.host = default_host.get();
        }
        if (v[1] != nullptr) opt.recvbuf = py::as_int(v[1]);
        return 0;
    });
    if (parsed < 0) return nullptr;
    ad_t* d = as_ad(self);
    if (d->vtab->setup == &setup_entry) {
        if (setup_rc(d, 1, &opt) < 0) return nullptr;
    } else {
        // A replaced entry reports only through the error indicator.
        d->vtab->setup(d, 1, &opt);
        if (PyErr_Occurred()) return nullptr;
    }
    Py_RETURN_NONE;
}

// ------------------------------------------------------------ close

constexpr const char* kFinalizeNames[] = {"task"};
constexpr py::params kFinalize{"_finalize", kFinalizeNames, 1};

// _finalize(), bound to the task of one close: cancel it unless it is done.
PyObject* finalize_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj([&] {
        PyObject* v[1];
        py::parse_args(kFinalize, args, nargs, kwnames, v);
        ref done = ref::checked(PyObject_CallMethodObjArgs(v[0], names.done, nullptr));
        if (!py::as_bool(done.get())) ref cancelled = ref::checked(PyObject_CallMethodObjArgs(v[0], names.cancel, nullptr));
        return py::none().release();
    });
}

constexpr py::params kClose{"close"};

PyObject* close_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.close", [&] {
        py::parse_args(kClose, args, nargs, kwnames, nullptr);
        ad_t* d = as_ad(self);
        ref keep = ref::borrow(self);
        close_claim claim(life_of(d), "AsyncDispatcher");
        // The reader ends at its next loop top.
        d->running = 0;
        // Refuse further pushes.
        if (PyObject* qo = load_ring(d->queue); qo != Py_None) {
            ref queue = ref::borrow(qo);  // kept while the GIL is released
            VelderSPSCQueue* q = ring_of(queue.get());
            // Without the GIL: the ring's close wakes its parked waiters
            // with a system call, which needs no Python state.
            py::gil_release nogil;
            (void)q->vtab->close(q);
        }
        // Wake the reader, announced or not: a reader waiting in sock_recv
        // sees the cleared flag without waiting for the cancellation.
        channel_of(d).wake();
        // Have the loop cancel the task, on its own thread.
        if (d->task != Py_None) {
            ref task = ref::borrow(d->task);
            Py_INCREF(Py_None);
            py::set_field(d->task, Py_None);
            if (life_of(d).failed) {
                // Its exception was reported when the reader ended; mark it
                // retrieved so that collecting the task does not log it again.
                ref done = ref::checked(PyObject_CallMethodObjArgs(task.get(), names.done, nullptr));
                if (py::as_bool(done.get())) {
                    ref exc = ref::steal(PyObject_CallMethodObjArgs(task.get(), names.exception, nullptr));
                    if (!exc) PyErr_Clear();
                }
            }
            // A finished task needs nothing, and a closed loop runs nothing
            // again (its call_soon_threadsafe raises): the reader is then
            // left as it is, and never resumes.
            ref done = ref::checked(PyObject_CallMethodObjArgs(task.get(), names.done, nullptr));
            if (!py::as_bool(done.get())) {
                ref loop = ref::checked(PyObject_CallMethodObjArgs(task.get(), names.get_loop, nullptr));
                if (!loop_closed(loop.get())) {
                    ref finalize = ref::checked(PyMethod_New(finalize_fn, task.get()));
                    ref handle = ref::checked(
                        PyObject_CallMethodObjArgs(loop.get(), names.call_soon_threadsafe, finalize.get(), nullptr));
                }
            }
        }
        // Close the socket, once no producer can send on its descriptor and
        // the loop no longer watches it (release_socket); the sockets left
        // by earlier closes too, where their loops allow it now.
        release_socket(d);
        record* r = record_of(d);
        settle_handed(r);
        Py_CLEAR(r->loop);
        Py_CLEAR(r->behind);  // no reader takes from them any more
        return py::none().release();
    });
}

// ------------------------------------------------------------ counters, push, drain, async with

PyObject* stats_impl(PyObject* self, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.stats", [&] {
        ad_t* d = as_ad(self);
        return record_of(d)->counts.snapshot(d->queue).release();
    });
}

PyObject* push_impl(PyObject* self, PyObject* data) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.push", [&] {
        ad_t* d = as_ad(self);
        ref keep = ref::borrow(self);  // alive while the GIL is released
        return python_push(data, record_of(d)->python_pushing, "AsyncDispatcher", [&](const char* p, size_t n) {
                   // No __init__ yet: no ring, as the entries report it.
                   return d->push_fn != nullptr ? d->push_fn(d, p, n) : VELDER_SPSC_CLOSED;
               })
            .release();
    });
}

// drain()'s coroutine: polls the counters once a millisecond on the loop
// (the reader runs between the polls) until what was stored before the
// call (`target`) is delivered or dropped, the reader is gone, or
// `timeout` seconds (< 0: no limit) passed.
coro_body drain_body(ref self, uint64_t target, double timeout) {
    ad_t* d = as_ad(self.get());
    if (d->task != Py_None) {
        // Awaited by the callback, in the reader's own task: the message
        // being delivered is counted once that await is over.
        ref asyncio = global(names.asyncio);
        ref current = ref::steal(PyObject_CallMethodObjArgs(asyncio.get(), names.current_task, nullptr));
        if (!current) PyErr_Clear();
        else if (current.get() == d->task)
            py::raise(PyExc_RuntimeError, "AsyncDispatcher.drain: awaited by the callback, it would wait for itself");
    }
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // What rings replaced under the reader still hold is stored before
        // the call too.
        const record* rec = record_of(d);
        const bool done = rec->counts.settled_now(d->queue) >= target &&
                          (rec->behind == nullptr || PyList_GET_SIZE(rec->behind) == 0);
        const bool late =
            timeout >= 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= timeout;
        if (done || late || !receiver_alive(d)) co_return ref::borrow(done ? Py_True : Py_False);
        ref asyncio = global(names.asyncio);
        ref sleep = ref::checked(PyObject_GetAttr(asyncio.get(), names.sleep));
        asyncio.reset();
        ref pause = ref::checked(PyFloat_FromDouble(0.001));
        co_await ref::checked(PyObject_CallOneArg(sleep.get(), pause.get()));
    }
}

constexpr const char* kDrainNames[] = {"timeout"};
constexpr py::params kDrain{"drain", kDrainNames, 0};

PyObject* drain_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.drain", [&] {
        PyObject* v[1];
        py::parse_args(kDrain, args, nargs, kwnames, v);
        const double timeout = drain_timeout(v[0]);
        // The messages stored before this call, not before the first await.
        const uint64_t target = record_of(as_ad(self))->counts.stored_now();
        return py::make_coroutine(drain_body(ref::borrow(self), target, timeout), "drain", "AsyncDispatcher.drain")
            .release();
    });
}

coro_body aenter_body(ref self) { co_return self; }

coro_body aexit_body(ref self) {
    ref close = ref::checked(PyObject_GetAttr(self.get(), names.close));
    ref r = ref::checked(PyObject_CallNoArgs(close.get()));
    co_return nullptr;  // None: an exception in the block goes on
}

PyObject* aenter_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj([&] {
        py::parse_args(py::params{"__aenter__"}, args, nargs, kwnames, nullptr);
        return py::make_coroutine(aenter_body(ref::borrow(self)), "__aenter__", "AsyncDispatcher.__aenter__")
            .release();
    });
}

constexpr const char* kAexitNames[] = {"exc_type", "exc", "tb"};
constexpr py::params kAexit{"__aexit__", kAexitNames, 3};

PyObject* aexit_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj([&] {
        PyObject* v[3];
        py::parse_args(kAexit, args, nargs, kwnames, v);
        return py::make_coroutine(aexit_body(ref::borrow(self)), "__aexit__", "AsyncDispatcher.__aexit__").release();
    });
}

// ------------------------------------------------------------ slots

PyObject* ad_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] {
        auto rec = std::make_unique<record>();
        const uint32_t handle = records::add(rec.get());
        PyObject* o;
        try {
            o = py::alloc_instance(type);
        } catch (...) {
            records::remove(handle);
            throw;
        }
        ad_t* d = as_ad(o);
        rec.release();
        records::word_at(d, kHandleAt).store(handle, std::memory_order_relaxed);
        d->vtab = &vtable;
        PyObject** fields[] = {&d->queue, &d->callback, &d->sock, &d->task};
        for (PyObject** f : fields) {
            Py_INCREF(Py_None);
            *f = Py_None;
        }
        d->sock_fd = -1;
        d->addr = sockaddr_in{};
        d->push_fn = nullptr;
        d->running = 1;
        d->variable_size = 0;
        return o;
    });
}

constexpr const char* kInitNames[] = {"callback", "capacity", "slot_size", "overwrite",
                                      "zerocopy",  "variable_size", "coalesce",  "batch"};
constexpr py::params kInit{"__init__", kInitNames, 1, py::keyword_only{2}};

int ad_init(PyObject* o, PyObject* args, PyObject* kwds) {
    return py::guard_int_tb(VELDER_TW "AsyncDispatcher.__init__", [&] {
        PyObject* v[8];
        py::parse_args(kInit, args, kwds, v);
        PyObject* callback = v[0];
        const size_t capacity = v[1] ? py::as_size_t(v[1]) : 16384;
        const size_t slot_size = v[2] ? py::as_size_t(v[2]) : 2048;
        const bool overwrite = v[3] ? py::as_bool(v[3]) : false;
        const bool zerocopy = v[4] ? py::as_bool(v[4]) : false;
        const bool variable_size = v[5] ? py::as_bool(v[5]) : false;
        const bool coalesce = v[6] ? py::as_bool(v[6]) : false;
        const std::size_t batch = batch_bound(v[7]);

        ad_t* d = as_ad(o);
        record* rec = record_of(d);
        // A live reader goes on with the new ring; any other (closed, ended,
        // on a loop closed under it) must never take messages from it.
        const bool live = d->queue != Py_None && receiver_alive(d);
        // The running reader pops the family it was started for; a ring of
        // the other family would store every push and deliver none.
        if ((variable_size ? 1 : 0) != d->variable_size && live) {
            PyErr_Format(PyExc_RuntimeError,
                         "AsyncDispatcher.__init__: the reader runs with variable_size=%s; call close() "
                         "first to change it",
                         d->variable_size ? "True" : "False");
            throw py::error_already_set{};
        }
        ref q = new_ring(slot_size, capacity, overwrite, zerocopy, -1);
        // A live reader still delivers what the ring being replaced holds.
        if (live && has_ring(d->queue)) {
            if (rec->behind == nullptr) rec->behind = py::require(PyList_New(0));
            py::require(PyList_Append(rec->behind, d->queue));
        } else if (!live) {
            Py_CLEAR(rec->behind);
        }
        // The counters move to the new ring before producers can see it.
        record_of(d)->counts.restart(q.get(), ring_facts{is_own_ring(q.get()), overwrite, capacity});
        // A producer may be pushing into the old ring right now.
        replace_ring(o, d->queue, q.release());
        // A running reader reads the bound at each message.
        record_of(d)->batch = batch;
        life_of(d).failed = false;
        Py_CLEAR(life_of(d).failure);
        life_of(d).ended = false;
        if (!live) ++rec->epoch;
        // Re-opened after close(): the next setup's reader delivers.
        d->running = 1;
        settle_handed(rec);
        Py_INCREF(callback);
        py::set_field(d->callback, callback);
        d->variable_size = variable_size ? 1 : 0;
        // A push into the ring just replaced may read it (wake_after_push).
        const bool was = coalescing(d);
        set_coalescing(d, coalesce);
        // A running reader keeps going across a re-initialisation. One that
        // sleeps in sock_recv without having announced it (it began waiting
        // in the per-message mode) would get no datagram for the pushes of
        // the coalesced mode: wake it, so it looks at the new ring and
        // announces its next wait.
        if (coalesce && !was) channel_of(d).wake();
        d->push_fn = variable_size ? vtable.try_push_var_notify : vtable.try_push_notify;
        return 0;
    });
}

int ad_traverse(PyObject* o, visitproc visit, void* arg) {
    ad_t* d = as_ad(o);
    Py_VISIT(d->queue);
    Py_VISIT(d->callback);
    Py_VISIT(d->sock);
    Py_VISIT(d->task);
    record* r = record_of(d);
    Py_VISIT(r->life.failure);
    Py_VISIT(r->loop);
    Py_VISIT(r->handed);
    Py_VISIT(r->behind);
    return 0;
}

int ad_clear(PyObject* o) {
    ad_t* d = as_ad(o);
    channel_of(d).drop_socket();  // nobody may send on its descriptor any more
    PyObject** fields[] = {&d->queue, &d->callback, &d->sock, &d->task};
    for (PyObject** f : fields) {
        Py_INCREF(Py_None);
        py::set_field(*f, Py_None);
    }
    record* r = record_of(d);
    Py_CLEAR(r->life.failure);
    Py_CLEAR(r->loop);
    Py_CLEAR(r->handed);
    Py_CLEAR(r->behind);
    return 0;
}

// close looked up on the object (a subclass's close runs): 0 or -1.
int close_for_dealloc(PyObject* o) {
    ref close = ref::steal(PyObject_GetAttr(o, names.close));
    if (!close) return -1;
    ref r = ref::steal(PyObject_CallNoArgs(close.get()));
    return r ? 0 : -1;
}

// Deallocation's close, as the type's finalizer.
void ad_finalize(PyObject* o) { py::close_in_finalizer(o, &close_for_dealloc, VELDER_TW "AsyncDispatcher.__dealloc__"); }

void ad_dealloc(PyObject* o) {
    if (py::close_on_dealloc(o, &ad_finalize)) return;  // close() kept the object alive
    PyObject_GC_UnTrack(o);
    ad_t* d = as_ad(o);
    record* rec = record_of(d);
    if (rec != nullptr) {
        py::error_scope saved;
        channel_of(d, rec).drop_socket();  // in case an overriding close left the socket open
    }
    Py_CLEAR(d->queue);
    Py_CLEAR(d->callback);
    Py_CLEAR(d->sock);
    Py_CLEAR(d->task);
    forget_rings(o);
    if (rec != nullptr) {
        Py_CLEAR(rec->life.failure);
        Py_CLEAR(rec->loop);
        Py_CLEAR(rec->handed);
        Py_CLEAR(rec->behind);
    }
    records::remove(private_word(d) & ~kCoalesceBit);
    delete rec;
    records::word_at(d, kHandleAt).store(0, std::memory_order_relaxed);
    Py_TYPE(o)->tp_free(o);
}

// ------------------------------------------------------------ is_running, with-blocks, repr

constexpr char kIsRunningDoc[] =
    "is_running($self, /)\n--\n\n"
    "True while the dispatcher is set up and its reader task is alive: False before setup(), after close(), "
    "and once the reader task ended (for example after a callback raised).";

// The reader task runs while the dispatcher is not closed and its task (set
// by setup(), dropped by close()) has not finished; it finishes early when
// a callback raised or returned something that cannot be awaited.
PyObject* is_running_impl(PyObject* self, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.is_running",
                            [&] { return PyBool_FromLong(receiver_alive(as_ad(self))); });
}

PyObject* exit_impl(PyObject* self, PyObject* args, PyObject* kwds) {
    return exit_by_closing(VELDER_TW "AsyncDispatcher.__exit__", self, args, kwds);
}

// <AsyncDispatcher running fixed slot_size=2048 capacity=16384 queued=0
//  127.0.0.1:40123>; "stopped" when the reader task ended without close().
PyObject* ad_repr(PyObject* self) {
    return py::guard_obj([&] {
        ad_t* d = as_ad(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(d->queue)) return repr_text(s + " uninitialised>").release();
        if (!d->running) s += " closed";
        else if (d->task == Py_None) s += " idle";
        else s += receiver_alive(d) ? " running" : " stopped";
        s += d->variable_size ? " variable" : " fixed";
        s += ' ' + ring_summary(d->queue, record_of(d)->counts.waiting(d->queue));
        s += wakeup_address(d->sock_fd, d->addr);
        return repr_text(s + ">").release();
    });
}

PyMethodDef ad_methods[] = {
    {"stats", stats_impl, METH_NOARGS, dispatcher_stats_doc},
    {"push", push_impl, METH_O, dispatcher_push_doc},
    {"is_running", is_running_impl, METH_NOARGS, kIsRunningDoc},
    {"__enter__", dispatcher_enter, METH_NOARGS, dispatcher_enter_doc},
    {"__exit__", py::as_cfunction(&exit_impl), METH_VARARGS | METH_KEYWORDS, dispatcher_exit_doc},
    VELDER_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ad_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.utils.tidewire.tidewire.AsyncDispatcher",
    .tp_basicsize = sizeof(ad_t),
    .tp_dealloc = ad_dealloc,
    .tp_repr = ad_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
        "bool zerocopy=False, bool variable_size=False)",
    .tp_traverse = ad_traverse,
    .tp_clear = ad_clear,
    .tp_methods = ad_methods,
    .tp_init = ad_init,
    .tp_new = ad_new,
    .tp_finalize = ad_finalize,
};

const py::method_def kSetupDef{"setup", "AsyncDispatcher.setup",
                               "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void",
                               setup_impl, false};
const py::method_def kReaderDef{"_AsyncDispatcher__reader", "AsyncDispatcher.__reader",
                                "AsyncDispatcher.__reader(self, loop, sock)", reader_impl, true};
const py::method_def kReaderVarDef{"_AsyncDispatcher__reader_var", "AsyncDispatcher.__reader_var",
                                   "AsyncDispatcher.__reader_var(self, loop, sock)", reader_var_impl, true};
const py::method_def kCloseDef{"close", "AsyncDispatcher.close", "AsyncDispatcher.close(self) -> None", close_impl,
                               false};
const py::method_def kDrainDef{"drain", "AsyncDispatcher.drain",
                               "drain(self, timeout=None): awaits until every message stored before the call was "
                               "delivered; True, or False when the timeout passed or the reader is gone",
                               drain_impl, true};
const py::method_def kAenterDef{"__aenter__", "AsyncDispatcher.__aenter__", "__aenter__(self): returns self",
                                aenter_impl, true};
const py::method_def kAexitDef{"__aexit__", "AsyncDispatcher.__aexit__",
                               "__aexit__(self, exc_type, exc, tb): calls close()", aexit_impl, true};
const py::method_def kFinalizeDef{"_finalize", "close.<locals>._finalize", nullptr, finalize_impl, false};


}  // namespace

PyObject* ad::retrieve_fn = nullptr;

namespace {

// Where the loop a reader registered its socket on stands, seen from here.
enum class loop_place { closed, here, idle, elsewhere };

loop_place place_of(PyObject* loop) {
    if (loop_closed(loop)) return loop_place::closed;
    ref asyncio = global(names.asyncio);
    ref running = ref::steal(PyObject_CallMethodObjArgs(asyncio.get(), names.get_running_loop, nullptr));
    if (!running) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) throw py::error_already_set{};
        PyErr_Clear();  // no running loop on this thread
    } else if (running.get() == loop) {
        return loop_place::here;
    }
    ref busy = ref::checked(PyObject_CallMethodNoArgs(loop, names.is_running));
    return py::as_bool(busy.get()) ? loop_place::elsewhere : loop_place::idle;
}

void close_socket_object(PyObject* sock) {
    ref r = ref::checked(PyObject_CallMethodNoArgs(sock, names.close));
}

}  // namespace

// A closed loop has dropped every registration (asyncio's selector is
// closed, uvloop let go of the descriptors). On the loop's own thread, or
// while it does not run, its remove_reader drops the registration: the
// pending read's handle is cancelled with it, so that neither the selector
// nor the read's done-callback (run when the reader is cancelled) touches
// the descriptor number again, which a socket opened next may reuse; with
// uvloop it also gives back the reference that held the socket open. A
// loop running on another thread may be inside its selector: only its own
// thread may change it, so the socket stays open until the reader's await
// there is over (close() from another thread returns with the socket
// handed over; it closes on the loop's thread as soon as the loop runs
// the cancellation or the wake-up it was sent).
bool ad::close_watched_socket(PyObject* sock, PyObject* loop) {
    switch (place_of(loop)) {
    case loop_place::closed:
        break;
    case loop_place::here:
    case loop_place::idle: {
        ref removed = ref::checked(PyObject_CallMethodObjArgs(loop, names.remove_reader, sock, nullptr));
        break;
    }
    case loop_place::elsewhere:
        return false;
    }
    close_socket_object(sock);
    return true;
}

void ad::settle_handed(record* r, PyObject* only) noexcept {
    if (r->handed == nullptr) return;
    py::error_scope saved;
    // Taken out of the record for the walk: closing a socket releases the
    // GIL, and another close() of the dispatcher may run meanwhile.
    ref list = ref::steal(r->handed);
    r->handed = nullptr;
    const int rc = py::guard_int([&] {
        Py_ssize_t i = 0;
        while (i < PyList_GET_SIZE(list.get())) {
            ref pair = ref::borrow(PyList_GET_ITEM(list.get(), i));
            PyObject* sock = PyTuple_GET_ITEM(pair.get(), 0);
            PyObject* loop = PyTuple_GET_ITEM(pair.get(), 1);
            bool closed;
            if (only != nullptr) {
                closed = sock == only;
                if (closed) close_socket_object(sock);
            } else {
                closed = close_watched_socket(sock, loop);
            }
            if (!closed) {
                ++i;
                continue;
            }
            if (PySequence_DelItem(list.get(), i) < 0) throw py::error_already_set{};
        }
        return 0;
    });
    if (rc < 0) py::write_unraisable(VELDER_TW "AsyncDispatcher.close");
    // What is left goes back, ahead of anything handed over meanwhile.
    if (PyList_GET_SIZE(list.get()) == 0) return;
    if (r->handed == nullptr) {
        r->handed = list.release();
    } else if (PyList_SetSlice(r->handed, 0, 0, list.get()) < 0) {
        py::write_unraisable(VELDER_TW "AsyncDispatcher.close");
    }
}

void register_async_dispatcher(PyObject* module) {
    vtable.setup = setup_entry;
    vtable.try_push_notify = try_push_notify;
    vtable.try_push_var_notify = try_push_var_notify;
    py::add_class(module, &ad_type, &vtable, "AsyncDispatcher");
}

void attach_async_dispatcher_methods() {
    PyObject* module_name = this_module.name_object();
    py::attach_method(&ad_type, kSetupDef, module_name, consts.setup_defaults);
    py::attach_method(&ad_type, kReaderDef, module_name);
    py::attach_method(&ad_type, kReaderVarDef, module_name);
    ref annotations = ref::checked(Py_BuildValue("{ss}", "return", "None"));
    py::attach_method(&ad_type, kCloseDef, module_name, nullptr, annotations.get());
    py::attach_method(&ad_type, kDrainDef, module_name, consts.drain_defaults);
    py::attach_method(&ad_type, kAenterDef, module_name);
    py::attach_method(&ad_type, kAexitDef, module_name);
    if (finalize_fn == nullptr) finalize_fn = py::make_method(kFinalizeDef, nullptr, module_name).release();
    if (retrieve_fn == nullptr) retrieve_fn = py::require(PyCFunction_NewEx(&retrieve_def, nullptr, module_name));
}

}  // namespace velder::tidewire
