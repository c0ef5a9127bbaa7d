// SyncDispatcher: messages from native producers to a Python callback on a
// native receiver thread. The layout and table are VelderSyncDispatcher /
// VelderSyncDispatcherVTable of <velder/tidewire.h>.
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

using sd_t = VelderSyncDispatcher;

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

// Shared by the object and every receiver thread it started. `life` is
// only touched with the GIL by the object's own methods; its Python
// references are dropped at deallocation, before the object lets go of the
// block (a thread may delete it later, without the GIL).
struct control {
    std::atomic<int> refs{1};
    // Notifying pushes between their descriptor check and their sendto
    // (wake_protocol.hpp).
    int senders = 0;
    std::atomic<bool> running{true};
    std::atomic<bool> failed{false};  // a receiver ended after a callback error
    // Thread ident of a receiver that holds the GIL for a delivery burst (its
    // callback may be running), 0 when none. Written and read with the GIL,
    // so that close() and a receiver about to deliver see each other's step.
    std::atomic<unsigned long> delivering{0};
    // fork_generation() when the last receiver was started: in a fork()
    // child that differs, and the receivers (and their thread handle and
    // delivery mark) are the parent's, absent from this process.
    unsigned generation = 0;
    // Coalesced wake-ups: 1 while a receiver announced that it is about to
    // wait on the socket (wake_protocol.hpp). Here rather than in the object
    // because a detached receiver may outlive the object.
    int waiting = 0;
    lifecycle_state life;
    // False once the object is freed: a receiver that fails later keeps no
    // exception that nobody would drop. GIL only, like `life`.
    bool owner_alive = true;
    // Largest batch handed to the callback, 0 = one call per message. GIL
    // only; each receiver copies it when it starts.
    std::size_t batch = 0;
    // Taken by a Python thread's push() for the call.
    std::atomic<bool> python_pushing{false};
    dispatcher_counters counts;
};

uint32_t handle_of(sd_t* s) noexcept { return records::word_at(s, kHandleAt).load(std::memory_order_relaxed); }
control* ctl_of(sd_t* s) noexcept { return static_cast<control*>(records::get(handle_of(s))); }

// The flag bytes. Pushes read the coalesce flag without the GIL while
// __init__ may rewrite it, hence relaxed atomic accesses (the flag carries
// no data); `started` is only touched with the GIL.
bool coalescing(sd_t* s) noexcept { return records::byte_at(s, kCoalesceAt).load(std::memory_order_relaxed) != 0; }
void set_coalescing(sd_t* s, bool on) noexcept { records::byte_at(s, kCoalesceAt).store(on ? 1 : 0, std::memory_order_relaxed); }
bool started(sd_t* s) noexcept { return records::byte_at(s, kStartedAt).load(std::memory_order_relaxed) != 0; }
void set_started(sd_t* s, bool on) noexcept { records::byte_at(s, kStartedAt).store(on ? 1 : 0, std::memory_order_relaxed); }
control* retain(control* c) noexcept {
    // Relaxed: the caller already holds a reference, so the block cannot go
    // away meanwhile; only the last release needs ordering.
    c->refs.fetch_add(1, std::memory_order_relaxed);
    return c;
}
void release(control* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}
// For a block not yet handed to an object.
struct control_release {
    void operator()(control* c) const noexcept { release(c); }
};

wake_channel channel_of(sd_t* s, control* c) noexcept {
    return wake_channel("SyncDispatcher", s->sock, s->sock_fd, s->addr, c->senders);
}
wake_channel channel_of(sd_t* s) noexcept { return channel_of(s, ctl_of(s)); }

// Receiver alive: setup started a receiver, close has not stopped it, and
// it has not ended after a callback error. (A receiver told to stop may
// still be finishing its current delivery.)
bool receiver_alive(sd_t* s) noexcept {
    const control* c = ctl_of(s);
    return started(s) && c->running.load() && !c->failed.load();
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

// The coalesced handshake uses the asymmetric barriers where the kernel has
// them: the receiver polls the ring before it announces a wait, so it
// seldom pays for the system call, and a push then pays no fence.
inline bool asymmetric_handshake() noexcept { return sync::membarrier_available(); }

// After a stored push. The announcement lives in the control block: a
// detached receiver may outlive the object.
// Counts the push and, when it stored, wakes the receiver.
inline void after_notify_push(sd_t* self, int rc) noexcept {
    control* c = ctl_of(self);
    c->counts.prod.count_push(rc);
    if (rc > 0)
        c->counts.prod.count_wakeup(
            channel_of(self, c).notify_after_push(coalescing(self), c->waiting, asymmetric_handshake()));
}

int try_push_notify(sd_t* self, const char* data, size_t len) {
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) { return q->vtab->try_push(q, data, len); });
    after_notify_push(self, rc);
    return rc;
}

int try_push_var_notify(sd_t* self, const char* data, size_t len) {
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) { return q->vtab->try_push_var(q, data, len); });
    after_notify_push(self, rc);
    return rc;
}

// A push that may wait inside the ring (block_on_full) waits for the
// receiver, which needs the GIL to deliver and so make room: a producer
// that holds the GIL would wait for ever. So the push first tries without
// waiting (what the waiting push does too while there is room), and only a
// full ring sends it to the waiting push, with the GIL released if the
// caller holds it, as CPython's own blocking calls do. The caller's pin
// keeps the ring alive meanwhile, as it does for every push.
inline int push_waiting(VelderSPSCQueue* q, velder_spsc_push_t wait, velder_spsc_push_t no_wait, const char* data,
                        size_t len) {
    const int rc = no_wait(q, data, len);
    if (rc != VELDER_SPSC_FULL) return rc;
    if (!py::compat::holds_gil()) return wait(q, data, len);
    PyThreadState* ts = PyEval_SaveThread();
    const int waited = wait(q, data, len);
    PyEval_RestoreThread(ts);
    return waited;
}

int push_entry(sd_t* self, const char* data, size_t len) {
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) { return push_waiting(q, q->vtab->push, q->vtab->try_push, data, len); });
    ctl_of(self)->counts.prod.count_push(rc);
    return rc;
}

int push_var_entry(sd_t* self, const char* data, size_t len) {
    const int rc = call_pinned(self->queue, [&](VelderSPSCQueue* q) {
        return push_waiting(q, q->vtab->push_var, q->vtab->try_push_var, data, len);
    });
    ctl_of(self)->counts.prod.count_push(rc);
    return rc;
}

// ------------------------------------------------------------------ receiver

// The four receiver loops: where the receiver waits when the ring is empty
// (on the wake-up socket, or inside the ring's waiting pop) and which
// message family it takes. The value is the loop's slot in the native table.
enum class loop_kind {
    socket_fixed = 5,     // _SyncDispatcher__try_pop
    socket_variable = 6,  // _SyncDispatcher__try_pop_var
    ring_fixed = 7,       // _SyncDispatcher__pop, release after each delivery
    ring_variable = 8,    // _SyncDispatcher__pop_var
};

bool waits_on_socket(loop_kind k) noexcept { return k == loop_kind::socket_fixed || k == loop_kind::socket_variable; }

const char* loop_name(loop_kind k) noexcept {
    switch (k) {
        case loop_kind::socket_fixed: return VELDER_TW "SyncDispatcher._SyncDispatcher__try_pop";
        case loop_kind::socket_variable: return VELDER_TW "SyncDispatcher._SyncDispatcher__try_pop_var";
        case loop_kind::ring_fixed: return VELDER_TW "SyncDispatcher._SyncDispatcher__pop";
        case loop_kind::ring_variable: return VELDER_TW "SyncDispatcher._SyncDispatcher__pop_var";
    }
    return "";
}

velder_sd_loop_t loop_entry(const VelderSyncDispatcherVTable* t, loop_kind k) noexcept {
    switch (k) {
        case loop_kind::socket_fixed: return t->_SyncDispatcher__try_pop;
        case loop_kind::socket_variable: return t->_SyncDispatcher__try_pop_var;
        case loop_kind::ring_fixed: return t->_SyncDispatcher__pop;
        case loop_kind::ring_variable: return t->_SyncDispatcher__pop_var;
    }
    return nullptr;
}

// What one receiver thread uses; owned by that thread once it runs.
struct receiver {
    control* ctl = nullptr;        // retained
    PyObject* ring = nullptr;      // strong; dropped with the GIL
    PyObject* callback = nullptr;  // strong; dropped with the GIL
    int fd = -1;                   // own duplicate of the socket descriptor, or -1
    loop_kind kind = loop_kind::socket_fixed;
    bool coalesce = false;         // announce a wait before sleeping on the socket
    velder_sd_loop_t foreign = nullptr;  // a loop entry replaced by a native subclass
    sd_t* self = nullptr;                // only passed to `foreign`
    std::size_t batch = 0;               // largest batch, 0 = one call per message
    std::vector<PyObject*> items;        // a batch being gathered (room for `batch`)

    receiver() = default;
    receiver(const receiver&) = delete;
    receiver& operator=(const receiver&) = delete;
    // Touches no Python object: a thread unwound at interpreter exit leaves
    // its references behind rather than dropping them without the GIL.
    ~receiver() {
        if (fd != -1) ::close(fd);
        if (ctl != nullptr) release(ctl);
    }
    // With the GIL.
    void drop_refs() noexcept {
        Py_CLEAR(callback);
        Py_CLEAR(ring);
    }
};

// Builds the record from the object's current fields. GIL held; throws.
receiver* make_receiver(sd_t* self, loop_kind kind) {
    auto* r = new receiver;
    r->ctl = retain(ctl_of(self));
    r->kind = kind;
    r->coalesce = coalescing(self);
    r->self = self;
    r->batch = r->ctl->batch;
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

// How a delivery ended.
enum class delivery { ok, callback_failed, copy_failed };

// Delivers one message and counts it; the error is pending unless ok. GIL
// held. Not noexcept: the callback may release the GIL.
delivery deliver(PyObject* callback, const char* data, size_t len, receiver_counters& n) {
    PyObject* msg = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    if (msg == nullptr) {
        n.discarded.add();
        return delivery::copy_failed;
    }
    PyObject* res = PyObject_CallOneArg(callback, msg);
    Py_DECREF(msg);
    n.delivered.add();
    n.calls.add();
    if (res == nullptr) return delivery::callback_failed;
    Py_DECREF(res);
    return delivery::ok;
}

// How long one burst may keep the GIL: a little over the interpreter's
// switch interval. A thread waiting for the GIL asks the holder to drop it
// once it has waited a whole interval without the GIL being released; the
// holder's next release then hands the GIL to it. Python code in a callback
// does that by itself, a callback that runs no bytecode (a bound
// list.append, say) does not, so a burst also ends on its own: late enough
// that the waiter's request is already up, so that the release hands over.
// (A release before that would only restart the waiter's interval, and a
// receiver that releases and retakes the GIL more often than the interval
// would keep it from the waiter for good.) So another thread waits about
// one switch interval, as under the interpreter's own switching. Read from
// sys.getswitchinterval() with the GIL, and again at most once a second so
// that sys.setswitchinterval() takes effect.
class burst_clock {
public:
    // GIL held: a burst starts now.
    void start() {
        now_ = now_ns();
        if (now_ - read_at_ >= 1'000'000'000 || read_at_ == 0) refresh();
        until_ = now_ + limit_ns_;
    }
    // Whether the burst has lasted its time. The clock is read only every
    // kEvery deliveries: it costs about as much as a short delivery.
    bool over(unsigned delivered) noexcept {
        if (delivered % kEvery != 0) return false;
        return now_ns() >= until_;
    }
    // The same, reading the clock now (after a batch).
    bool over_now() noexcept { return now_ns() >= until_; }

private:
    static constexpr unsigned kEvery = 4;
    static int64_t now_ns() noexcept {
        timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
    }
    void refresh() {
        read_at_ = now_;
        PyObject* fn = PySys_GetObject("getswitchinterval");  // borrowed
        PyObject* v = fn != nullptr ? PyObject_CallNoArgs(fn) : nullptr;
        const double secs = v != nullptr ? PyFloat_AsDouble(v) : -1.0;
        Py_XDECREF(v);
        if (PyErr_Occurred()) PyErr_Clear();  // keep the last value
        if (secs > 0) limit_ns_ = static_cast<int64_t>(secs * 1e9 * 1.25);
    }
    int64_t now_ = 0, until_ = 0, read_at_ = 0;
    int64_t limit_ns_ = 6'250'000;  // for CPython's default interval, 5 ms
};

// Empty polls of the ring before a coalescing receiver announces that it
// waits on the socket: a few microseconds, like the ring's own waiting pop.
constexpr int kPollsBeforeWait = 256;

// The pause after a short batch burst, without the GIL: about 20 us, the
// time a fast producer needs to store a few hundred messages; a message
// that arrives meanwhile waits at most that long.
void linger() noexcept {
    const timespec t{0, 20'000};
    (void)::nanosleep(&t, nullptr);
}

// Batch delivery: hands the callback lists of the messages waiting in the
// ring, at most `r.batch` per list, in order, starting with the message at
// (data, len) that the caller took. Keeps going while the ring has
// messages, the burst has time left and the running flag is set (a list
// that was gathered is always handed over: its messages have left the
// ring). Each message is copied into a bytes object as soon as it is taken,
// since its pointer is valid only until the next call on the ring. GIL
// held; the error is pending unless ok.
delivery deliver_batches(receiver& r, VelderSPSCQueue* q, velder_spsc_pop_t next, const char* data, size_t len,
                         bool& lent, burst_clock& clock) {
    receiver_counters& counts = r.ctl->counts.recv;
    std::vector<PyObject*>& items = r.items;  // room for r.batch: push_back never allocates
    auto discard = [&] {
        counts.discarded.add(items.size());
        for (PyObject* o : items) Py_DECREF(o);
        items.clear();
    };
    for (;;) {
        bool more = true;
        for (;;) {
            PyObject* msg = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
            if (msg == nullptr) {
                counts.discarded.add();
                discard();
                return delivery::copy_failed;
            }
            if (lent) {
                q->vtab->release(q);
                lent = false;
            }
            items.push_back(msg);
            if (items.size() >= r.batch) break;
            if (next(q, &data, &len) != 1) {
                more = false;
                break;
            }
        }
        PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
        if (list == nullptr) {
            discard();
            return delivery::copy_failed;
        }
        const std::size_t n = items.size();
        for (std::size_t i = 0; i < n; ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), items[i]);  // steals
        items.clear();
        PyObject* res = PyObject_CallOneArg(r.callback, list);
        Py_DECREF(list);
        counts.delivered.add(n);
        counts.calls.add();
        if (res == nullptr) return delivery::callback_failed;
        Py_DECREF(res);
        if (!more || clock.over_now() || !r.ctl->running.load(std::memory_order_seq_cst)) return delivery::ok;
        if (next(q, &data, &len) != 1) return delivery::ok;
    }
}

// The receiver loop: runs until the running flag is found false or a
// delivery fails. Called without the GIL; deletes `r`.
//
// Once it holds the GIL for a message it keeps delivering the messages that
// are already in the ring (non-blocking pops) under the same hold, checking
// the running flag before each, and releases the GIL when the ring is empty
// or the burst has lasted its time (burst_clock): one GIL hand-over per burst
// instead of one per message, with the same messages, order and errors.
void run_loop(receiver* r) {
    // Owned by this scope: CPython ends a thread that asks for the GIL
    // during interpreter exit with pthread_exit, and the unwind then frees
    // the record too (its destructor touches no Python object).
    std::unique_ptr<receiver> owner(r);
    VelderSPSCQueue* q = ring_of(r->ring);
    const VelderSPSCQueueVTable* t = q->vtab;
    // `take` may wait inside the ring (in-queue loops); `next` never waits.
    velder_spsc_pop_t take = t->try_pop;
    velder_spsc_pop_t next = t->try_pop;
    if (r->kind == loop_kind::socket_variable || r->kind == loop_kind::ring_variable) take = next = t->try_pop_var;
    if (r->kind == loop_kind::ring_fixed) take = t->pop;
    else if (r->kind == loop_kind::ring_variable) take = t->pop_var;
    const bool on_socket = waits_on_socket(r->kind);
    const bool releases = r->kind == loop_kind::ring_fixed;  // zero-copy pop: the slot is held until release
    const bool announce = on_socket && r->coalesce;
    std::atomic<bool>& running = r->ctl->running;
    receiver_counters& counts = r->ctl->counts.recv;
    burst_clock clock;

    // One thread state for the thread's life; the GIL only per burst. It is
    // released at once: the ring and the socket are waited on without it,
    // so other Python threads run while the receiver has nothing to do.
    PyGILState_STATE gstate = PyGILState_Ensure();
    PyThreadState* ts = PyEval_SaveThread();
    char byte;
    for (;;) {
        if (!running.load(std::memory_order_seq_cst)) break;
        const char* data = nullptr;
        size_t len = 0;
        int rc = take(q, &data, &len);
        if (rc != 1 && announce) {
            // Poll the ring a little before deciding to sleep: a producer in
            // full flow stores its next message within microseconds, and
            // finding it here saves the producer a datagram and us a sleep
            // and a wake-up. Without this a receiver that drains the ring
            // faster than it fills falls asleep after nearly every message,
            // so that each costs a datagram again.
            for (int i = 0; i < kPollsBeforeWait && rc != 1; ++i) {
                sync::cpu_relax();
                rc = take(q, &data, &len);
            }
            if (rc != 1) {
                // About to sleep: say so, then look once more, so that a
                // push that did not see the announcement is not slept past.
                announce_wait(r->ctl->waiting, asymmetric_handshake());
                rc = take(q, &data, &len);
                if (rc == 1) withdraw_wait(r->ctl->waiting);
            }
        }
        if (rc == 1) {
            PyEval_RestoreThread(ts);
            // close() may have run while this thread waited for the GIL:
            // once it returned, no callback may start.
            if (!running.load(std::memory_order_seq_cst)) {
                counts.discarded.add();  // taken, but no callback may start now
                ts = PyEval_SaveThread();
                break;
            }
            r->ctl->delivering.store(PyThread_get_thread_ident(), std::memory_order_seq_cst);
            clock.start();
            const uint64_t before = counts.delivered.get() + counts.discarded.get();
            // Only the message that `take` returned is released, and only
            // when `take` is the zero-copy pop: the burst's further messages
            // come from try_pop, which takes them out of the ring (they stay
            // readable until the next call), and a release that follows no
            // pop would give back a slot the ring never lent.
            bool lent = releases;
            delivery how = delivery::ok;
            if (r->batch != 0) {
                how = deliver_batches(*r, q, next, data, len, lent, clock);
            } else {
                for (unsigned delivered = 1;; ++delivered) {
                    how = deliver(r->callback, data, len, counts);
                    if (how != delivery::ok) break;
                    if (lent) {
                        t->release(q);
                        lent = false;
                    }
                    if (clock.over(delivered) || !running.load(std::memory_order_seq_cst)) break;
                    if (next(q, &data, &len) != 1) break;
                }
            }
            counts.bursts.add();
            counts.longest_burst.raise_to(counts.delivered.get() + counts.discarded.get() - before);
            const bool ok = how == delivery::ok;
            if (how == delivery::callback_failed) counts.callback_errors.add();
            if (!ok) {
                // The receiver ends here: make that visible before the
                // report runs any Python code. Pushes are refused from now
                // on, and setup names the cause.
                r->ctl->failed.store(true, std::memory_order_seq_cst);
                t->close(q);
                if (r->ctl->owner_alive) keep_failure(r->ctl->life);
                py::write_unraisable(loop_name(r->kind));
            }
            r->ctl->delivering.store(0, std::memory_order_seq_cst);
            // The GIL goes back between bursts: the ring is empty, or other
            // threads may be waiting for it.
            ts = PyEval_SaveThread();
            if (!ok) break;
            // A batch burst that found the ring empty before its batch was
            // full: let the producer run ahead a little before the next
            // one, so that it takes a fuller batch instead of chasing the
            // producer message by message (each burst costs a GIL
            // hand-over, and a receiver reading the slots the producer is
            // writing makes both sides wait for those cache lines).
            if (r->batch != 0 && counts.delivered.get() + counts.discarded.get() - before < r->batch &&
                running.load(std::memory_order_relaxed))
                linger();
            continue;
        }
        if (on_socket) (void)::recvfrom(r->fd, &byte, 1, 0, nullptr, nullptr);
    }
    PyEval_RestoreThread(ts);
    r->drop_refs();
    PyGILState_Release(gstate);
}

// Thread entry: `arg` is the receiver record.
void* receiver_main(void* arg) {
    auto* r = static_cast<receiver*>(arg);
    if (r->foreign != nullptr) {
        // A native subclass's own loop: it gets the object, as documented.
        velder_sd_loop_t fn = r->foreign;
        sd_t* self = r->self;
        PyGILState_STATE g = PyGILState_Ensure();
        r->drop_refs();
        PyGILState_Release(g);
        delete r;
        fn(self);
        return nullptr;
    }
    run_loop(r);
    return nullptr;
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
    // A joinable thread of an earlier, closed set-up: it is ending (running
    // is false for good), so wait for it before its handle is replaced. Not
    // under the claim: that thread's callback may itself call close().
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
        // A producer may be pushing into the old ring right now.
        replace_ring(o, self->queue, q.release());
        ctl_of(self)->counts.restart(capacity);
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

// `running` is 1 from allocation until close(); it is shared with the
// receiver thread, hence the atomic read.
bool closed(sd_t* d) noexcept {
    return std::atomic_ref<unsigned char>(d->running).load(std::memory_order_seq_cst) == 0;
}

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
        s += ' ' + ring_summary(d->queue);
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
