// SyncDispatcher: messages from native producers to a Python callback on a
// native receiver thread. The layout and table are VelderSyncDispatcher /
// VelderSyncDispatcherVTable of <velder/tidewire.h>. This file holds the
// object: its layout and private state, its push entries, the receiver
// records it builds, setup and close, its Python methods and slots. The
// receiver thread's side is sync_receiver.cpp.
//
// Lifetimes, and why the receiver thread never reads the object:
//  * A detached receiver may outlive its dispatcher. So the thread gets, at
//    setup and with the GIL held, a `receiver` record of its own: strong
//    references to the ring queue and the callback, a duplicate of the
//    socket descriptor (socket-waiting loops) and a reference to the
//    dispatcher's `control` block, which holds the running flag the thread
//    tests. The control block is reference counted (object + each thread);
//    the thread drops its Python references with the GIL and closes its
//    descriptor when its loop ends.
//  * The descriptor the producers send on is the Python socket's own; the
//    wake-up channel (wake_channel.hpp) publishes and retires it. The
//    receiver's duplicate keeps the socket itself open until the thread has
//    seen the last wake-up.
//  * A callback error ends the receiver and closes the ring queue, so later
//    pushes report "closed" instead of storing messages nobody delivers;
//    setup then refuses with a RuntimeError naming that cause.
//  * Code on the receiver thread that may wait for the GIL is not noexcept
//    and holds no RAII Python reference: at interpreter exit CPython ends a
//    thread that asks for the GIL by unwinding it (pthread_exit), and that
//    must not reach std::terminate or drop references without the GIL.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/compat.hpp"
#include "cpy/convert.hpp"
// dispatch.hpp's inline helpers use CPython macros that expand to C casts.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#include "cpy/dispatch.hpp"
#pragma GCC diagnostic pop
#include "cpy/lifecycle.hpp"
#include "cpy/method.hpp"
#include "tidewire/counters.hpp"
#include "tidewire/dispatcher_shared.hpp"
#include "tidewire/record_table.hpp"
#include "tidewire/ring_hazard.hpp"
#include "tidewire/rings.hpp"
#include "tidewire/sync_receiver.hpp"
#include "tidewire/wake_channel.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

namespace velder::tidewire {

namespace {

using namespace sync_receiver;

// The native layout is part of the interface: keep it where the header says.
static_assert(offsetof(sd_t, vtab) == sizeof(PyObject));
static_assert(offsetof(sd_t, queue) == 24);
static_assert(offsetof(sd_t, sock_fd) == 32);
static_assert(offsetof(sd_t, addr) == 36 && sizeof(sockaddr_in) == 16);
static_assert(offsetof(sd_t, detach) == 52);
static_assert(offsetof(sd_t, variable_size) == 56);
static_assert(offsetof(sd_t, push_fn) == 64);
static_assert(offsetof(sd_t, callback) == 72);
static_assert(offsetof(sd_t, sock) == 80);
static_assert(offsetof(sd_t, nonblocking) == 88);
static_assert(offsetof(sd_t, running) == 92);
static_assert(offsetof(sd_t, thread) == 96);
static_assert(sizeof(sd_t) == 104, "the published layout is the whole instance");

// Private state lives where a native subclass, whose own fields start right
// after `thread`, cannot reach it: in padding that the published layout
// has, and in the control block. The 4 bytes after variable_size hold the
// control block's handle (record_table.hpp); of the 3 bytes after running,
// one holds the coalesce flag and one whether a receiver was started.
constexpr std::size_t kHandleAt = offsetof(sd_t, variable_size) + sizeof(int);
constexpr std::size_t kCoalesceAt = offsetof(sd_t, running) + 1;
constexpr std::size_t kStartedAt = offsetof(sd_t, running) + 2;
static_assert(kHandleAt + sizeof(uint32_t) <= offsetof(sd_t, push_fn));
static_assert(kStartedAt < offsetof(sd_t, thread));

sd_t* as_sd(PyObject* o) noexcept { return reinterpret_cast<sd_t*>(o); }
PyObject* as_obj(sd_t* s) noexcept { return reinterpret_cast<PyObject*>(s); }

uint32_t handle_of(sd_t* s) noexcept { return records::word_at(s, kHandleAt).load(std::memory_order_relaxed); }
control* ctl_of(sd_t* s) noexcept { return static_cast<control*>(records::get(handle_of(s))); }

// The flag bytes. Pushes read the coalesce flag without the GIL while
// __init__ may rewrite it, hence relaxed atomic accesses (the flag carries
// no data); `started` is only touched with the GIL.
bool coalescing(sd_t* s) noexcept { return records::byte_at(s, kCoalesceAt).load(std::memory_order_relaxed) != 0; }
void set_coalescing(sd_t* s, bool on) noexcept { records::byte_at(s, kCoalesceAt).store(on ? 1 : 0, std::memory_order_relaxed); }
bool started(sd_t* s) noexcept { return records::byte_at(s, kStartedAt).load(std::memory_order_relaxed) != 0; }
void set_started(sd_t* s, bool on) noexcept { records::byte_at(s, kStartedAt).store(on ? 1 : 0, std::memory_order_relaxed); }
wake_channel channel_of(sd_t* s, control* c) noexcept {
    return wake_channel("SyncDispatcher", s->sock, s->sock_fd, s->addr, c->senders);
}
wake_channel channel_of(sd_t* s) noexcept { return channel_of(s, ctl_of(s)); }

// `running` is 1 from allocation until close(), and again from an __init__
// after close(); native callers read it concurrently, hence the atomic read.
bool closed(sd_t* d) noexcept {
    return std::atomic_ref<unsigned char>(d->running).load(std::memory_order_seq_cst) == 0;
}

// The receiver that setup started lives in the parent process: this is a
// fork() child, and the dispatcher was set up before the fork and not
// closed since. Its receiver thread, thread handle and delivery mark are
// the parent's; the socket is the parent's socket too.
bool receiver_in_parent(sd_t* s) noexcept {
    const control* c = ctl_of(s);
    return started(s) && c->running.load() && c->generation != fork_generation();
}

// Receiver alive: setup started a receiver in this process, close has not
// stopped it, and it has not ended after a callback error. (A receiver told
// to stop may still be finishing its current delivery.)
bool receiver_alive(sd_t* s) noexcept {
    const control* c = ctl_of(s);
    return started(s) && c->running.load() && !c->failed.load() && c->generation == fork_generation();
}

// kDefaultHost as the str of setup's defaults (borrowed).
PyObject* default_host() noexcept { return PyTuple_GET_ITEM(consts.setup_defaults, 0); }

VelderSyncDispatcherVTable vtable;

// ------------------------------------------------------------------ push entries
// Any thread, GIL or not; no Python object or reference count is touched.
// The queue field is only compared with None (an object whose __init__
// never ran stores nothing). The ring is pinned for the call
// (ring_hazard.hpp): a re-initialisation frees the ring it replaced once no
// push is inside it.

// The ring queue object as last published by __init__ (None before).
inline PyObject* ring_field(sd_t* self) noexcept { return load_ring(self->queue); }

// Each push counts into the bank of the ring it called, while that ring is
// pinned (counters.hpp), and when it stored, wakes the receiver. The
// announcement lives in the control block: a detached receiver may outlive
// the object.
template <class Push>
inline int notify_push(sd_t* self, Push&& push) noexcept {
    control* c = ctl_of(self);
    producer_counters* counts = nullptr;
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) {
        const int r = push(q);
        counts = &c->counts.bank_for(q).prod;
        counts->count_push(r);
        return r;
    });
    if (rc > 0)
        counts->count_wakeup(channel_of(self, c).notify_after_push(coalescing(self), c->waiting, asymmetric_handshake()));
    return rc;
}

int try_push_notify(sd_t* self, const char* data, size_t len) {
    return notify_push(self, [&](VelderSPSCQueue* q) { return q->vtab->try_push(q, data, len); });
}

int try_push_var_notify(sd_t* self, const char* data, size_t len) {
    return notify_push(self, [&](VelderSPSCQueue* q) { return q->vtab->try_push_var(q, data, len); });
}

// The in-queue loops' pushes: no wake-up (the receiver waits inside the
// ring), and a full ring waits (push_waiting, rings.hpp).
int push_entry(sd_t* self, const char* data, size_t len) {
    control* c = ctl_of(self);
    return push_waiting(
        self->queue, [&](VelderSPSCQueue* q) { return q->vtab->try_push(q, data, len); },
        [&](VelderSPSCQueue* q) { return q->vtab->push(q, data, len); },
        [&](VelderSPSCQueue* q, int rc) { c->counts.bank_for(q).prod.count_push(rc); });
}

int push_var_entry(sd_t* self, const char* data, size_t len) {
    control* c = ctl_of(self);
    return push_waiting(
        self->queue, [&](VelderSPSCQueue* q) { return q->vtab->try_push_var(q, data, len); },
        [&](VelderSPSCQueue* q) { return q->vtab->push_var(q, data, len); },
        [&](VelderSPSCQueue* q, int rc) { c->counts.bank_for(q).prod.count_push(rc); });
}

// ------------------------------------------------------------------ receiver records

velder_sd_loop_t loop_entry(const VelderSyncDispatcherVTable* t, loop_kind k) noexcept {
    switch (k) {
        case loop_kind::socket_fixed: return t->_SyncDispatcher__try_pop;
        case loop_kind::socket_variable: return t->_SyncDispatcher__try_pop_var;
        case loop_kind::ring_fixed: return t->_SyncDispatcher__pop;
        case loop_kind::ring_variable: return t->_SyncDispatcher__pop_var;
    }
    return nullptr;
}

// Builds the record from the object's current fields. GIL held; throws.
receiver* make_receiver(sd_t* self, loop_kind kind) {
    auto* r = new receiver;
    r->ctl = retain(ctl_of(self));
    r->kind = kind;
    r->coalesce = coalescing(self);
    r->self = self;
    r->batch = r->ctl->batch;
    r->epoch = r->ctl->epoch.load(std::memory_order_seq_cst);
    try {
        r->items.reserve(r->batch);
    } catch (const std::bad_alloc&) {
        delete r;
        throw;
    }
    Py_INCREF(self->queue);
    r->ring = self->queue;
    Py_INCREF(self->callback);
    r->callback = self->callback;
    const int fd = channel_of(self).fd();
    if (waits_on_socket(kind) && fd != -1) {
        r->fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (r->fd == -1) {
            r->drop_refs();
            delete r;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set{};
        }
    }
    return r;
}

// Entries 5 to 8, when a native caller runs a loop on its own thread: the
// record is built from the object (alive during the call) with the GIL.
void run_entry(sd_t* self, loop_kind kind) {
    receiver* r = nullptr;
    {
        PyGILState_STATE g = PyGILState_Ensure();
        try {
            r = make_receiver(self, kind);
        } catch (const py::error_already_set&) {
            py::write_unraisable(loop_name(kind));
        }
        PyGILState_Release(g);
    }
    if (r != nullptr) run_loop(r);
}

void loop_try_pop(sd_t* self) { run_entry(self, loop_kind::socket_fixed); }
void loop_try_pop_var(sd_t* self) { run_entry(self, loop_kind::socket_variable); }
void loop_pop(sd_t* self) { run_entry(self, loop_kind::ring_fixed); }
void loop_pop_var(sd_t* self) { run_entry(self, loop_kind::ring_variable); }

// ------------------------------------------------------------------ setup / close

PyObject* setup_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* close_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Joins a joinable receiver thread that was told to stop, in slices so that
// Ctrl-C interrupts the wait (the thread then stays joinable for a later
// close or deallocation). On the receiver thread itself (close from inside
// the callback) it is detached instead: it ends once the callback has
// returned. GIL held.
void finish_thread(sd_t* self) {
    if (self->thread == 0) return;
    pthread_t t = self->thread;
    self->thread = 0;  // a concurrent close must not join it as well
    if (ctl_of(self)->generation != fork_generation()) return;  // the parent's thread: nothing to join here
    if (pthread_equal(t, pthread_self())) {
        pthread_detach(t);
        return;
    }
    bool joined = false;
    try {
        py::wait_interruptibly([&] { return joined; },
                               [&] {
                                   timespec until;
                                   clock_gettime(CLOCK_REALTIME, &until);
                                   until.tv_nsec += 50'000'000;
                                   if (until.tv_nsec >= 1'000'000'000) {
                                       until.tv_nsec -= 1'000'000'000;
                                       ++until.tv_sec;
                                   }
                                   joined = pthread_timedjoin_np(t, nullptr, &until) != ETIMEDOUT;
                               });
    } catch (...) {
        if (self->thread == 0) self->thread = t;
        throw;
    }
}

// Tells every receiver of this dispatcher to end, wherever it waits: the
// running flag, then the ring queue (a receiver waiting in pop returns),
// then one wake-up (a receiver waiting on the socket returns). GIL held.
void stop_receivers(sd_t* self) {
    ctl_of(self)->running.store(false, std::memory_order_seq_cst);
    std::atomic_ref<unsigned char>(self->running).store(0, std::memory_order_seq_cst);
    if (PyObject* qo = ring_field(self); qo != Py_None) {
        py::ref keep = py::ref::borrow(qo);  // held while the GIL is released
        VelderSPSCQueue* q = ring_of(qo);
        // Without the GIL: closing wakes a receiver parked in the ring, which
        // may need the GIL to finish its current burst.
        py::gil_release nogil;
        q->vtab->close(q);
    }
    if (self->nonblocking) channel_of(self).wake();
}

// Waits, interruptibly, until no receiver of this dispatcher is in a
// delivery, so that no callback runs once close() has returned (the flag is
// cleared by now, so none starts). Not on the receiver thread itself (close
// from inside the callback returns at once), nor at interpreter exit, when
// a receiver can no longer take the GIL back to finish. GIL held.
void wait_for_delivery(control* c) {
    if (c->generation != fork_generation()) {
        c->delivering.store(0, std::memory_order_seq_cst);  // the parent's receiver
        return;
    }
    const unsigned long me = PyThread_get_thread_ident();
    py::wait_interruptibly(
        [&] {
            const unsigned long who = c->delivering.load(std::memory_order_seq_cst);
            return who == 0 || who == me || py::compat::is_finalizing();
        },
        [] { ::usleep(1000); });
}

void close_body(sd_t* self) {
    close_claim claim(ctl_of(self)->life, "SyncDispatcher");
    stop_receivers(self);
    channel_of(self).close_socket();
    wait_for_delivery(ctl_of(self));
    if (!self->detach) finish_thread(self);
}

// Entry 9's work; 0, or -1 with an exception set.
int close_rc(sd_t* self, int skip_dispatch) {
    return py::guard_int([&] {
        if (!skip_dispatch) {
            if (py::ref o = py::find_override(as_obj(self), names.close, &close_impl)) {
                py::ref r = py::ref::checked(PyObject_CallNoArgs(o.get()));
                return 0;
            }
        }
        close_body(self);
        return 0;
    });
}

void close_entry(sd_t* self, int skip_dispatch) { (void)close_rc(self, skip_dispatch); }

// Entry 9 through the object's table: 0, or -1 with an exception set. Our
// own entry reports by return value; one that a native subclass replaced
// can only leave the error indicator set.
int call_close_entry(sd_t* self, int skip_dispatch) {
    if (self->vtab->close == &close_entry) return close_rc(self, skip_dispatch);
    self->vtab->close(self, skip_dispatch);
    return PyErr_Occurred() ? -1 : 0;
}

void setup_body(sd_t* self, PyObject* host, int recvbuf) {
    control* ctl = ctl_of(self);
    auto refuse = [&] {
        refuse_setup("SyncDispatcher", self->queue != Py_None, ctl->failed.load(), receiver_alive(self),
                     ctl->life.failure);
    };
    refuse();
    if (receiver_in_parent(self))
        py::raise(PyExc_RuntimeError, "SyncDispatcher.setup: the dispatcher was set up before fork() and its "
                                      "receiver runs in the parent process; call __init__ again or create a new "
                                      "dispatcher");
    // A joinable thread of an earlier, closed set-up: it is ending (the
    // running flag is false, or set again by __init__ for a new epoch), so
    // wait for it before its handle is replaced. Not under the claim: that
    // thread's callback may itself call close().
    finish_thread(self);
    setup_claim claim(ctl->life, "SyncDispatcher");
    refuse();  // the state may have changed while the GIL was released

    // Every call from here may release the GIL; `self` is kept alive by the
    // caller, and the claim keeps close and other setups out.
    if (self->nonblocking) py::ref sock = channel_of(self).open(true, host, recvbuf);

    const loop_kind kind = self->nonblocking
                               ? (self->variable_size ? loop_kind::socket_variable : loop_kind::socket_fixed)
                               : (self->variable_size ? loop_kind::ring_variable : loop_kind::ring_fixed);
    receiver* r = make_receiver(self, kind);
    // The thread runs the loop entry of the object's own table; when that is
    // ours it runs on the record alone.
    const velder_sd_loop_t entry = loop_entry(self->vtab, kind);
    if (entry != loop_entry(&vtable, kind)) r->foreign = entry;

    watch_forks();  // a receiver without a socket needs the fork count as well
    pthread_t t;
    const int err = pthread_create(&t, nullptr, &receiver_main, r);
    if (err != 0) {
        r->drop_refs();
        delete r;
        PyErr_SetString(PyExc_RuntimeError, "can't start new thread");
        throw py::error_already_set{};
    }
    set_started(self, true);
    ctl->generation = fork_generation();
    if (self->detach) pthread_detach(t);
    else self->thread = t;
}

// Entry 0's work; 0, or -1 with an exception set.
int setup_rc(sd_t* self, int skip_dispatch, VelderSyncDispatcherSetupArgs* opt) {
    return py::guard_int([&] {
        PyObject* host = default_host();  // borrowed
        int recvbuf = kDefaultRecvbuf;
        if (opt != nullptr && opt->n >= 1) host = opt->host;
        if (opt != nullptr && opt->n >= 2) recvbuf = opt->recvbuf;
        py::ref keep_host = py::ref::borrow(host);  // the record may be the caller's only reference
        if (!skip_dispatch) {
            if (py::ref o = py::find_override(as_obj(self), names.setup, &setup_impl)) {
                py::ref n = py::to_py(recvbuf);
                py::ref r = py::ref::checked(PyObject_CallFunctionObjArgs(o.get(), host, n.get(), nullptr));
                return 0;
            }
        }
        setup_body(self, host, recvbuf);
        return 0;
    });
}

void setup_entry(sd_t* self, int skip_dispatch, VelderSyncDispatcherSetupArgs* opt) {
    (void)setup_rc(self, skip_dispatch, opt);
}

// ------------------------------------------------------------------ Python methods

constexpr const char* kSetupNames[] = {"host", "recvbuf"};
constexpr py::params kSetup{"setup", kSetupNames, 0};

PyObject* setup_impl(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "SyncDispatcher.setup", [&] {
        PyObject* v[2];
        py::parse_args(kSetup, args, nargs, kwnames, v);
        VelderSyncDispatcherSetupArgs opt{2, default_host(), kDefaultRecvbuf};
        if (v[0]) opt.host = py::exact_arg(v[0], &PyUnicode_Type, "host", true);
        if (v[1]) opt.recvbuf = py::as_int(v[1]);
        sd_t* self = as_sd(o);
        py::ref keep = py::ref::borrow(o);
        int rc;
        if (self->vtab->setup == &setup_entry) {
            rc = setup_rc(self, 1, &opt);
        } else {
            // A replaced entry reports only through the error indicator.
            self->vtab->setup(self, 1, &opt);
            rc = PyErr_Occurred() ? -1 : 0;
        }
        if (rc < 0) throw py::error_already_set{};
        return py::none().release();
    });
}

constexpr py::params kClose{"close"};

PyObject* close_impl(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "SyncDispatcher.close", [&] {
        py::parse_args(kClose, args, nargs, kwnames, nullptr);
        sd_t* self = as_sd(o);
        py::ref keep = py::ref::borrow(o);
        if (call_close_entry(self, 1) < 0) throw py::error_already_set{};
        return py::none().release();
    });
}

const py::method_def kSetupDef{"setup", "SyncDispatcher.setup",
                               "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void",
                               &setup_impl};
const py::method_def kCloseDef{"close", "SyncDispatcher.close", "SyncDispatcher.close(self) -> void", &close_impl};

// ------------------------------------------------------------------ slots

PyObject* sd_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] {
        std::unique_ptr<control, control_release> ctl(new control);
        const uint32_t handle = records::add(ctl.get());
        PyObject* o;
        try {
            o = py::alloc_instance(type);
        } catch (...) {
            records::remove(handle);
            throw;
        }
        sd_t* self = as_sd(o);
        ctl.release();
        records::word_at(self, kHandleAt).store(handle, std::memory_order_relaxed);
        set_coalescing(self, false);
        set_started(self, false);
        self->vtab = &vtable;
        PyObject** fields[] = {&self->queue, &self->callback, &self->sock};
        for (PyObject** f : fields) {
            Py_INCREF(Py_None);
            *f = Py_None;
        }
        self->sock_fd = -1;
        self->addr = sockaddr_in{};
        self->detach = 0;
        self->variable_size = 0;
        self->push_fn = nullptr;
        self->nonblocking = 0;
        self->running = 1;
        self->thread = 0;
        return o;
    });
}

int sd_traverse(PyObject* o, visitproc visit, void* arg) {
    sd_t* self = as_sd(o);
    Py_VISIT(self->queue);
    Py_VISIT(self->callback);
    Py_VISIT(self->sock);
    Py_VISIT(ctl_of(self)->life.failure);
    return 0;
}

int sd_clear(PyObject* o) {
    sd_t* self = as_sd(o);
    Py_INCREF(Py_None);
    py::set_field(self->queue, Py_None);
    Py_INCREF(Py_None);
    py::set_field(self->callback, Py_None);
    // The socket object goes: nobody may send on its descriptor any more.
    channel_of(self).drop_socket();
    Py_CLEAR(ctl_of(self)->life.failure);
    return 0;
}

int sd_close_for_dealloc(PyObject* o) { return call_close_entry(as_sd(o), 0); }

// Deallocation's close (entry 9 with skip_dispatch 0, so that a Python
// subclass's close runs), as the type's finalizer.
void sd_finalize(PyObject* o) { py::close_in_finalizer(o, &sd_close_for_dealloc, VELDER_TW "SyncDispatcher.__dealloc__"); }

void sd_dealloc(PyObject* o) {
    if (py::close_on_dealloc(o, &sd_finalize)) return;  // close() kept the object alive
    PyObject_GC_UnTrack(o);
    sd_t* self = as_sd(o);
    control* ctl = ctl_of(self);
    {
        py::error_scope saved;
        // A receiver left running by a failed close or by an override that
        // did not reach the base close: tell it to end, and let a joinable
        // thread go (it holds nothing of this object).
        if (ctl->running.load()) stop_receivers(self);
        if (self->thread != 0) {
            pthread_t t = self->thread;
            self->thread = 0;
            if (ctl->generation == fork_generation()) pthread_detach(t);  // else the parent's
        }
        channel_of(self).drop_socket();
    }
    Py_CLEAR(self->queue);
    Py_CLEAR(self->callback);
    Py_CLEAR(self->sock);
    ctl->owner_alive = false;
    Py_CLEAR(ctl->life.failure);
    forget_rings(o);
    records::remove(handle_of(self));
    records::word_at(self, kHandleAt).store(0, std::memory_order_relaxed);
    release(ctl);
    Py_TYPE(o)->tp_free(o);
}

// Whether `callback` is a coroutine function, as inspect.iscoroutinefunction
// of the running interpreter says (its treatment of methods,
// functools.partial and markcoroutinefunction differs between versions). A
// check that fails (an object that breaks inspect) counts as "no": any
// other object is accepted and stored. GIL held.
bool is_coroutine_function(PyObject* callback) noexcept {
    py::ref inspect = py::ref::steal(PyImport_ImportModule("inspect"));
    py::ref yes = inspect ? py::ref::steal(PyObject_CallMethod(inspect.get(), "iscoroutinefunction", "O", callback))
                          : py::ref();
    const int truth = yes ? PyObject_IsTrue(yes.get()) : -1;
    if (truth < 0) PyErr_Clear();
    return truth == 1;
}

// __init__ in a fork() child of a dispatcher set up in the parent: what is
// left of that set-up here is the parent's. The socket object is this
// process's copy of the parent's descriptor (closing it here leaves the
// parent's alone, and keeps this process's pushes from waking the parent's
// receiver); the thread handle and the delivery mark name a thread that
// does not exist here. So the copy is closed, as close() would, and the
// dispatcher starts again like one closed in this process. GIL held.
void let_go_of_the_parents(sd_t* self) {
    control* c = ctl_of(self);
    channel_of(self).close_socket();  // first: should it raise, setup() still refuses
    self->thread = 0;
    c->delivering.store(0, std::memory_order_seq_cst);
    c->running.store(false, std::memory_order_seq_cst);
    std::atomic_ref<unsigned char>(self->running).store(0, std::memory_order_seq_cst);
}

// __init__ after close(): the new ring gets a set-up of its own. A receiver
// of the closed one may still be on its way out (waiting for the GIL, or
// about to test its flags); the new epoch, set before the flags, makes it
// end all the same (receiver::current). Then the flags are what they were
// at creation, and setup() starts a receiver again. GIL held.
void start_again(sd_t* self) {
    control* c = ctl_of(self);
    c->epoch.fetch_add(1, std::memory_order_seq_cst);
    c->running.store(true, std::memory_order_seq_cst);
    std::atomic_ref<unsigned char>(self->running).store(1, std::memory_order_seq_cst);
    set_started(self, false);
}

constexpr const char* kInitNames[] = {"callback", "capacity", "slot_size", "zerocopy", "overwrite",
                                      "block_on_full", "variable_size", "detach", "nonblocking",
                                      "coalesce", "batch"};
constexpr py::params kInit{"__init__", kInitNames, 1, py::keyword_only{2}};

int sd_init(PyObject* o, PyObject* args, PyObject* kwds) {
    return py::guard_int_tb(VELDER_TW "SyncDispatcher.__init__", [&] {
        PyObject* v[11];
        py::parse_args(kInit, args, kwds, v);
        size_t capacity = v[1] ? py::as_size_t(v[1]) : 16384;
        size_t slot_size = v[2] ? py::as_size_t(v[2]) : 2048;
        bool zerocopy = v[3] ? py::as_bool(v[3]) : false;
        bool overwrite = v[4] ? py::as_bool(v[4]) : false;
        bool block_on_full = v[5] ? py::as_bool(v[5]) : false;
        bool variable_size = v[6] ? py::as_bool(v[6]) : false;
        bool detach = v[7] ? py::as_bool(v[7]) : true;
        bool nonblocking = v[8] ? py::as_bool(v[8]) : true;
        bool coalesce = v[9] ? py::as_bool(v[9]) : false;
        const std::size_t batch = batch_bound(v[10]);
        // The receiver calls the callback and drops what it returns: a
        // coroutine would never be awaited, and every message be lost.
        if (is_coroutine_function(v[0]))
            py::raise(PyExc_TypeError, "SyncDispatcher.__init__: the callback is a coroutine function, whose "
                                       "coroutines would never be awaited; use AsyncDispatcher for it");

        sd_t* self = as_sd(o);
        // The running receiver and the producers use the current queue and
        // flags: replacing them under a live dispatcher would strand or free
        // what they use.
        if (receiver_alive(self))
            py::raise(PyExc_RuntimeError, "SyncDispatcher.__init__: the dispatcher is set up and its receiver "
                                          "runs; call close() first");

        Py_INCREF(v[0]);
        py::set_field(self->callback, v[0]);
        self->detach = detach;
        self->variable_size = variable_size;
        self->nonblocking = nonblocking;
        // A push into the ring being replaced may read it (wake_after_push).
        set_coalescing(self, coalesce);

        ctl_of(self)->batch = batch;

        py::ref q = new_ring(slot_size, capacity, overwrite, zerocopy, block_on_full ? 1 : 0);
        // The counters move to the new ring before producers can see it.
        ctl_of(self)->counts.restart(q.get(), ring_facts{is_own_ring(q.get()), overwrite, capacity});
        // A producer may be pushing into the old ring right now.
        replace_ring(o, self->queue, q.release());
        if (receiver_in_parent(self)) let_go_of_the_parents(self);
        if (closed(self)) start_again(self);
        if (ctl_of(self)->failed.load()) {
            // The receiver that failed has left its loop: with a new ring and
            // callback the dispatcher may be set up again.
            ctl_of(self)->failed.store(false);
            Py_CLEAR(ctl_of(self)->life.failure);
            set_started(self, false);
        }
        if (variable_size) self->push_fn = nonblocking ? vtable.try_push_var_notify : vtable.push_var;
        else self->push_fn = nonblocking ? vtable.try_push_notify : vtable.push;
        return 0;
    });
}

// ------------------------------------------------------------------ counters, push, drain

PyObject* stats_impl(PyObject* o, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "SyncDispatcher.stats", [&] {
        sd_t* self = as_sd(o);
        return ctl_of(self)->counts.snapshot(self->queue).release();
    });
}

PyObject* push_impl(PyObject* o, PyObject* data) {
    return py::guard_obj_tb(VELDER_TW "SyncDispatcher.push", [&] {
        sd_t* self = as_sd(o);
        py::ref keep = py::ref::borrow(o);  // alive while the GIL is released
        return python_push(data, ctl_of(self)->python_pushing, "SyncDispatcher", [&](const char* p, size_t n) {
                   // No __init__ yet: no ring, as the entries report it.
                   return self->push_fn != nullptr ? self->push_fn(self, p, n) : VELDER_SPSC_CLOSED;
               })
            .release();
    });
}

constexpr const char* kDrainNames[] = {"timeout"};
constexpr py::params kDrain{"drain", kDrainNames, 0};

PyObject* drain_impl(PyObject* o, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "SyncDispatcher.drain", [&] {
        PyObject* v[1];
        py::parse_args(kDrain, args, nargs, kwnames, v);
        const double timeout = drain_timeout(v[0]);
        sd_t* self = as_sd(o);
        py::ref keep = py::ref::borrow(o);
        control* c = ctl_of(self);
        // The callback's own delivery is counted once it returns: waiting
        // for it from inside would wait for ever.
        if (c->delivering.load() == PyThread_get_thread_ident())
            py::raise(PyExc_RuntimeError, "SyncDispatcher.drain: called from the callback, it would wait for itself");
        const uint64_t target = c->counts.stored_now();
        const bool done = wait_drained(
            [&] { return c->counts.settled_now(self->queue) >= target; },
            [&] { return receiver_alive(self) || c->delivering.load() != 0; }, timeout);
        return py::ref::borrow(done ? Py_True : Py_False).release();
    });
}

// ------------------------------------------------------------------ is_running, with-blocks, repr

constexpr char kIsRunningDoc[] =
    "is_running($self, /)\n--\n\n"
    "True while the dispatcher is set up and its receiver thread delivers messages: False before setup(), "
    "after close(), and once the receiver ended after a callback error.";

PyObject* is_running_impl(PyObject* self, PyObject*) { return PyBool_FromLong(receiver_alive(as_sd(self))); }

PyObject* exit_impl(PyObject* self, PyObject* args, PyObject* kwds) {
    return exit_by_closing(VELDER_TW "SyncDispatcher.__exit__", self, args, kwds);
}

// <SyncDispatcher running nonblocking=True fixed slot_size=2048
//  capacity=16384 queued=0 127.0.0.1:40123>
PyObject* sd_repr(PyObject* self) {
    return py::guard_obj([&] {
        sd_t* d = as_sd(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(d->queue)) return repr_text(s + " uninitialised>").release();
        // "stopped": the receiver ended after a callback error, without close().
        if (receiver_alive(d)) s += " running";
        else if (closed(d)) s += " closed";
        else s += ctl_of(d)->failed.load() ? " stopped" : " idle";
        s += " nonblocking=";
        s += d->nonblocking != 0 ? "True" : "False";
        s += d->variable_size ? " variable" : " fixed";
        s += ' ' + ring_summary(d->queue, ctl_of(d)->counts.waiting(d->queue));
        if (d->thread != 0) s += " joinable";  // a receiver thread that close() has not joined yet
        s += wakeup_address(d->sock_fd, d->addr);
        return repr_text(s + ">").release();
    });
}

PyMethodDef sd_methods[] = {
    {"stats", stats_impl, METH_NOARGS, dispatcher_stats_doc},
    {"push", push_impl, METH_O, dispatcher_push_doc},
    {"drain", py::as_cfunction(&drain_impl), METH_FASTCALL | METH_KEYWORDS,
     "drain(self, timeout=None) -> bool: waits until every message stored before the call was delivered."},
    {"is_running", is_running_impl, METH_NOARGS, kIsRunningDoc},
    {"__enter__", dispatcher_enter, METH_NOARGS, dispatcher_enter_doc},
    {"__exit__", py::as_cfunction(&exit_impl), METH_VARARGS | METH_KEYWORDS, dispatcher_exit_doc},
    VELDER_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject sd_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.utils.tidewire.tidewire.SyncDispatcher",
    .tp_basicsize = sizeof(sd_t),
    .tp_dealloc = sd_dealloc,
    .tp_repr = sd_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
        "bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True, "
        "bool nonblocking=True)",
    .tp_traverse = sd_traverse,
    .tp_clear = sd_clear,
    .tp_methods = sd_methods,
    .tp_init = sd_init,
    .tp_new = sd_new,
    .tp_finalize = sd_finalize,
};

}  // namespace

void register_sync_dispatcher(PyObject* module) {
    vtable.setup = setup_entry;
    vtable.try_push_notify = try_push_notify;
    vtable.try_push_var_notify = try_push_var_notify;
    vtable.push = push_entry;
    vtable.push_var = push_var_entry;
    vtable._SyncDispatcher__try_pop = loop_try_pop;
    vtable._SyncDispatcher__try_pop_var = loop_try_pop_var;
    vtable._SyncDispatcher__pop = loop_pop;
    vtable._SyncDispatcher__pop_var = loop_pop_var;
    vtable.close = close_entry;
    py::add_class(module, &sd_type, &vtable, "SyncDispatcher");
}

void attach_sync_dispatcher_methods() {
    py::attach_method(&sd_type, kSetupDef, this_module.name_object(), consts.setup_defaults);
    py::attach_method(&sd_type, kCloseDef, this_module.name_object());
}

}  // namespace velder::tidewire
