// SyncDispatcher's receiver thread: delivery of one message or a batch,
// the burst clock that bounds a GIL hold, the receiver loop and the thread
// entry.
//
// The file boundary is the thread boundary. Everything here runs on a
// receiver thread (or a native caller's thread running a loop entry) and
// never reads the dispatcher object: a detached receiver may outlive it. A
// receiver works on its own record (the ring queue, the callback, a
// duplicate of the socket descriptor) and on the control block it shares
// with the object (sync_receiver.hpp); the record is built from the object
// with the GIL held, in sync_dispatcher.cpp.
#include "tidewire/sync_receiver.hpp"

#include "cpy/errors.hpp"
#include "tidewire/rings.hpp"

#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <memory>

namespace velder::tidewire::sync_receiver {

namespace {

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
// ring, at most `r.batch` per list (and a list ends once it holds
// kBatchBytes), in order, starting with the message at
// (data, len) that the caller took. Keeps going while the ring has
// messages, the burst has time left and the running flag is set (a list
// that was gathered is always handed over: its messages have left the
// ring). Each message is copied into a bytes object as soon as it is taken,
// since its pointer is valid only until the next call on the ring. GIL
// held; the error is pending unless ok.
delivery deliver_batches(receiver& r, VelderSPSCQueue* q, velder_spsc_pop_t next, const char* data, size_t len,
                         bool& lent, burst_clock& clock) {
    receiver_counters& counts = r.ctl->counts.bank_for(r.ring).recv;
    std::vector<PyObject*>& items = r.items;  // room for r.batch: push_back never allocates
    auto discard = [&] {
        counts.discarded.add(items.size());
        for (PyObject* o : items) Py_DECREF(o);
        items.clear();
    };
    for (;;) {
        bool more = true;
        std::size_t bytes = 0;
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
            bytes += len;
            if (items.size() >= r.batch || bytes >= kBatchBytes) break;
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
        // A new list of exactly n slots, not yet seen by anyone: each slot
        // is filled once, with the reference the list takes over.
        for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), items[i]);
        items.clear();
        PyObject* res = PyObject_CallOneArg(r.callback, list);
        Py_DECREF(list);
        counts.delivered.add(n);
        counts.calls.add();
        if (res == nullptr) return delivery::callback_failed;
        Py_DECREF(res);
        if (!more || clock.over_now() || !r.current()) return delivery::ok;
        if (next(q, &data, &len) != 1) return delivery::ok;
    }
}

}  // namespace

// The receiver loop: runs until the running flag is found false (or set
// again for a later set-up, receiver::current) or a delivery fails. Called
// without the GIL; deletes `r`.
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
    receiver_counters& counts = r->ctl->counts.bank_for(r->ring).recv;
    burst_clock clock;

    // One thread state for the thread's life; the GIL only per burst. It is
    // released at once: the ring and the socket are waited on without it,
    // so other Python threads run while the receiver has nothing to do.
    PyGILState_STATE gstate = PyGILState_Ensure();
    PyThreadState* ts = PyEval_SaveThread();
    char byte;
    for (;;) {
        if (!r->current()) break;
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
            if (!r->current()) {
                // Taken, but no callback may start now. Counted unless an
                // __init__ has started the counters again since (with a
                // new ring: the message was not one of theirs).
                if (r->own_epoch()) counts.discarded.add();
                ts = PyEval_SaveThread();
                break;
            }
            const unsigned long me = PyThread_get_thread_ident();
            r->ctl->delivering.store(me, std::memory_order_seq_cst);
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
                    if (clock.over(delivered) || !r->current()) break;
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
                // on, and setup names the cause. A callback that closed and
                // re-initialised the dispatcher before it failed leaves the
                // new set-up alone: only its own ring is closed.
                const bool mine = r->own_epoch();
                if (mine) r->ctl->failed.store(true, std::memory_order_seq_cst);
                t->close(q);
                if (mine && r->ctl->owner_alive) keep_failure(r->ctl->life);
                py::write_unraisable(loop_name(r->kind));
            }
            // Only this receiver's own mark: a callback that set the
            // dispatcher up again may have let a new receiver in meanwhile.
            unsigned long mark = me;
            r->ctl->delivering.compare_exchange_strong(mark, 0, std::memory_order_seq_cst);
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
                r->current())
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

}  // namespace velder::tidewire::sync_receiver
