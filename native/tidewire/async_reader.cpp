// AsyncDispatcher's reader: the coroutine task that setup() starts on the
// loop. It drains the ring queue, awaiting callback(bytes) per message (or
// per batch), and awaits loop.sock_recv on the wake-up socket when the ring
// is empty; it ends the dispatcher's deliveries when a callback fails or
// its task ends without close(). It runs on the loop's thread with the GIL.
#include "tidewire/async_dispatcher.hpp"

#include "cpy/args.hpp"
#include "cpy/errors.hpp"
#include "tidewire/rings.hpp"

#include <chrono>
#include <memory>

namespace velder::tidewire::ad {

namespace {

using py::coro_body;
using py::ref;

// The ring queue of a dispatcher whose reader runs; RuntimeError when it has
// none (never initialised, or cleared by the collector).
VelderSPSCQueue* reader_ring(ad_t* d) {
    if (!has_ring(d->queue))
        py::raise(PyExc_RuntimeError, "AsyncDispatcher has no ring queue: it was not initialised");
    return ring_of(d->queue);
}

// A delivery failed with the pending exception (kept pending): the reader
// ends with it. Pushes are refused from now on, setup names the cause, and
// the loop's exception handler reports it now rather than whenever the task
// is collected; the reader's task (the one setup made) then marks its
// exception retrieved as it finishes, so that dropping it, whatever the
// user does next, does not report the same failure again. GIL held, on the
// loop's thread.
void reader_failed(ad_t* d, PyObject* loop) noexcept {
    life_of(d).failed = true;
    keep_failure(life_of(d));
    refuse_pushes(d);
    py::py_error exc = py::py_error::fetch();  // the value carries its traceback
    const int rc = py::guard_int([&] {
        ref context = ref::checked(Py_BuildValue(
            "{sssO}", "message",
            "AsyncDispatcher reader ended after a callback error; pushes are refused from now on", "exception",
            exc.value()));
        ref r = ref::checked(PyObject_CallMethodObjArgs(loop, names.call_exception_handler, context.get(), nullptr));
        if (d->task != Py_None && retrieve_fn != nullptr) {
            ref asyncio = global(names.asyncio);
            ref current = ref::checked(PyObject_CallMethodObjArgs(asyncio.get(), names.current_task, loop, nullptr));
            if (current.get() == d->task) {
                ref task = ref::borrow(d->task);
                ref added = ref::checked(
                    PyObject_CallMethodObjArgs(task.get(), names.add_done_callback, retrieve_fn, nullptr));
            }
        }
        return 0;
    });
    if (rc < 0) py::write_unraisable(VELDER_TW "AsyncDispatcher.__reader");
    exc.restore();
}

// The reader awaited sock_recv on `sock` and the await is over (the loop has
// dropped its registration of the descriptor by now: the future's own
// done-callback, which removes the reader, was scheduled before the one
// that resumed us; uvloop's future removes it as it is cancelled). If a
// close() on another thread left the socket to us meanwhile, close it.
// GIL held; keeps any pending exception.
void recv_over(ad_t* d, PyObject* sock) noexcept {
    record* r = record_of(d);
    if (r->recv_sock == sock) r->recv_sock = nullptr;
    settle_handed(r, sock);
}

// The reader's coroutine was closed while it awaited sock_recv on `sock`
// (it was dropped unfinished, as when its loop closed under it): the loop
// may still have the descriptor registered, so a socket left to this
// reader is closed only if its loop allows it now. GIL held; keeps any
// pending exception.
void recv_abandoned(ad_t* d, PyObject* sock) noexcept {
    record* r = record_of(d);
    if (r->recv_sock == sock) r->recv_sock = nullptr;
    settle_handed(r);
}

// The message at (buf, size) as bytes, or with batch delivery (`batch` > 0)
// a list of it and the messages after it, at most `batch` (a list also ends
// once it holds kBatchBytes), taken with `pop` while the ring has them;
// `drained` is set when a batch ended on an empty ring. Each is copied at
// once: its pointer is valid only until the next call on the queue. GIL
// held; throws (the messages taken are then counted as discarded).
ref take_messages(std::size_t batch, VelderSPSCQueue* q, velder_spsc_pop_t pop, const char* buf, size_t size,
                  receiver_counters& counts, bool& drained) {
    ref first = ref::steal(PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(size)));
    if (!first) {
        counts.discarded.add();
        throw py::error_already_set{};
    }
    if (batch == 0) return first;
    ref list = ref::steal(PyList_New(0));
    if (!list || PyList_Append(list.get(), first.get()) < 0) {
        counts.discarded.add();
        throw py::error_already_set{};
    }
    first.reset();
    std::size_t bytes = size;
    for (;;) {
        if (static_cast<std::size_t>(PyList_Size(list.get())) >= batch || bytes >= kBatchBytes) break;
        if (pop(q, &buf, &size) != 1) {
            drained = true;
            break;
        }
        bytes += size;
        ref msg = ref::steal(PyBytes_FromStringAndSize(buf, static_cast<Py_ssize_t>(size)));
        if (!msg || PyList_Append(list.get(), msg.get()) < 0) {
            counts.discarded.add(static_cast<uint64_t>(PyList_Size(list.get())) + 1);
            throw py::error_already_set{};
        }
    }
    return list;
}

// How long a reader's turn on the loop lasts. While the reader keeps up it
// yields (asyncio.sleep(0)) after every kTurnCalls callback calls, so other
// tasks run often. When it falls behind (the ring holds at least as many
// messages at the kTurnCalls-th call as at its previous yield: the loop's
// other tasks keep it away long enough for the producers to store more
// than a turn takes), the turn goes on until the ring is empty or kLongTurn
// has passed. 1 ms lets other tasks wait about as long as a timer's
// granularity, while it carries some 3,000 messages of a trivial callback
// (0.3 us each), many times what 128 calls carry: a loop that gives the
// reader a small share of its time keeps the ring from filling. The clock
// is read every kClockEvery messages of a long turn only.
constexpr int kTurnCalls = 128;
constexpr auto kLongTurn = std::chrono::milliseconds(1);
constexpr uint64_t kClockEvery = 16;

// Messages stored and not yet delivered, from the counters (overwritten
// ones stay in it: they count as falling behind, which they are). Only
// compared with an earlier value of the same reader, so the base of a
// re-initialisation does not matter. A producer counts its push after the
// ring call returns, so the reader may have delivered the message first.
uint64_t backlog(const counter_bank& c) noexcept {
    const uint64_t delivered = c.recv.delivered.get();
    const uint64_t stored = c.prod.stored.get();
    return stored > delivered ? stored - delivered : 0;
}

// Both readers: drain the queue, awaiting callback(message) for each and
// asyncio.sleep(0) when a turn ends (above); wait on the socket when it is
// empty; end when `running` is found 0 at the top, or when the reader is no
// longer the one the dispatcher's epoch names (made with `epoch`). With
// coalesced wake-ups the reader announces its wait and tries the ring once
// more before it waits, since only an announced wait gets a datagram.
coro_body reader_body(ref self, ref loop, ref sock, bool var, const char* tbname, uint64_t epoch) {
    try {
        int counter = 0;  // callback calls modulo kTurnCalls
        ad_t* d = as_ad(self.get());
        // The current reader: a later setup (or an __init__ after close)
        // has not replaced it.
        // The record is the object's for its whole life, and the reader
        // holds the object: found once, not at every message.
        record* const rec = record_of(d);
        auto own = [&] { return rec->epoch == epoch; };
        uint64_t run = 0;                 // messages delivered since the ring was last found empty
        uint64_t mark = UINT64_MAX;       // the backlog at the last yield, none since the ring was empty
        bool long_turn = false;
        std::chrono::steady_clock::time_point long_since{};
        uint64_t unclocked = 0;           // messages of the long turn since the clock was read
        bool behind_settled = false;      // the calls inside the oldest ring left behind have returned
        for (;;) {
            if (!d->running || !own()) co_return nullptr;
            // A ring that __init__ replaced under this reader is emptied
            // first (borrowed from the record's list, which no Python code
            // changes before this pass is done with it).
            PyObject* const behind = rec->behind;
            PyObject* const old = behind != nullptr && PyList_GET_SIZE(behind) > 0 ? PyList_GET_ITEM(behind, 0) : nullptr;
            VelderSPSCQueue* q = old != nullptr ? ring_of(old) : reader_ring(d);
            // What this pass takes is counted with the ring it came from.
            counter_bank& bank = rec->counts.bank_for(q);
            receiver_counters& counts = bank.recv;
            const velder_spsc_pop_t pop = var ? q->vtab->try_pop_var : q->vtab->try_pop;
            const char* buf = nullptr;
            size_t size = 0;
            int r = pop(q, &buf, &size);
            if (r != 1 && old != nullptr) {
                // The replaced ring is closed and looks empty. A push that
                // entered it before it closed may still be storing: once
                // every call inside it has returned, look once more; empty
                // then, it is done with.
                if (!behind_settled) {
                    wait_for_calls(old);
                    behind_settled = true;
                } else {
                    behind_settled = false;
                    py::require(PySequence_DelItem(behind, 0));
                }
                continue;
            }
            if (r != 1 && coalescing(d)) {
                int& waiting = rec->waiting;
                announce_wait(waiting, false);
                r = pop(q, &buf, &size);
                if (r == 1) withdraw_wait(waiting);
            }
            if (r == 1) {
                uint64_t handed = 0;   // messages given to the callback by this call
                bool drained = false;  // a batch that found the ring empty
                try {
                    // Copied at once: the pointer is valid only until the next call on the queue.
                    ref msg = take_messages(rec->batch, q, pop, buf, size, counts, drained);
                    ref callback = ref::borrow(d->callback);
                    handed = PyList_CheckExact(msg.get()) ? static_cast<uint64_t>(PyList_Size(msg.get())) : 1;
                    ref awaitable = ref::steal(PyObject_CallOneArg(callback.get(), msg.get()));
                    msg.reset();
                    callback.reset();
                    counts.calls.add();
                    if (!awaitable) throw py::error_already_set{};
                    co_await std::move(awaitable);
                } catch (...) {
                    py::translate_current_exception();
                    // A reader replaced meanwhile leaves the dispatcher's
                    // state, counters included, to the one that replaced
                    // it; its task ends with the exception.
                    if (own()) {
                        counts.delivered.add(handed);
                        // Cancellation (close) and GeneratorExit are not callback errors.
                        if (PyErr_ExceptionMatches(PyExc_Exception)) {
                            if (handed != 0) counts.callback_errors.add();
                            reader_failed(d, loop.get());
                        }
                    }
                    throw py::error_already_set{};
                }
                if (!own()) co_return nullptr;
                counts.delivered.add(handed);
                run += handed;
                counter = (counter + 1) % kTurnCalls;
                // Whether the turn ends here (kTurnCalls, kLongTurn above).
                // A batch that emptied the ring also lets the loop run once
                // before the next, so that the producer gets ahead and the
                // next batch is fuller, instead of taking the messages one by
                // one from the slots it is writing.
                bool yield = drained;
                if (drained) {
                    // that is enough
                } else if (long_turn) {
                    unclocked += handed;
                    if (unclocked >= kClockEvery) {
                        unclocked = 0;
                        yield = std::chrono::steady_clock::now() - long_since >= kLongTurn;
                    }
                } else if (counter == 0) {
                    if (backlog(bank) < mark) {
                        yield = true;  // keeping up
                    } else {
                        long_turn = true;  // falling behind: stay on
                        long_since = std::chrono::steady_clock::now();
                        unclocked = 0;
                    }
                }
                if (yield) {
                    mark = backlog(bank);
                    long_turn = false;
                    ref asyncio = global(names.asyncio);
                    ref sleep = ref::checked(PyObject_GetAttr(asyncio.get(), names.sleep));
                    asyncio.reset();
                    ref zero = py::to_py(0);
                    co_await ref::checked(PyObject_CallOneArg(sleep.get(), zero.get()));
                }
                continue;
            }
            mark = UINT64_MAX;
            long_turn = false;
            if (run != 0) {
                counts.bursts.add();
                counts.longest_burst.raise_to(run);
                run = 0;
            }
            ref one = py::to_py(1);
            ref recv = ref::checked(
                PyObject_CallMethodObjArgs(loop.get(), names.sock_recv, sock.get(), one.get(), nullptr));
            rec->recv_sock = sock.get();
            try {
                co_await std::move(recv);
            } catch (...) {
                py::translate_current_exception();
                // A coroutine closed while suspended leaves the loop's
                // registration in place: the socket is not closed under it.
                if (PyErr_ExceptionMatches(PyExc_GeneratorExit)) recv_abandoned(d, sock.get());
                else recv_over(d, sock.get());
                throw py::error_already_set{};
            }
            recv_over(d, sock.get());
        }
    } catch (...) {
        py::translate_current_exception();
        ad_t* d = as_ad(self.get());
        // Ended while not closed (cancelled, its loop ended, an error): no
        // reader takes messages any more. A reader replaced meanwhile
        // leaves the ring to its successor.
        if (d->running && !life_of(d).failed && record_of(d)->epoch == epoch) {
            life_of(d).ended = true;
            refuse_pushes(d);
        }
        py::add_traceback(tbname);
        throw py::error_already_set{};
    }
}

constexpr const char* kReaderNames[] = {"loop", "sock"};
constexpr py::params kReader{"__reader", kReaderNames, 2};
constexpr py::params kReaderVar{"__reader_var", kReaderNames, 2};

// The coroutine of `__reader` (fixed-size messages) or `__reader_var`.
template <bool Var>
PyObject* make_reader(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    const char* const tbname = Var ? VELDER_TW "AsyncDispatcher.__reader_var" : VELDER_TW "AsyncDispatcher.__reader";
    return py::guard_obj_tb(tbname, [&] {
        PyObject* v[2];
        py::parse_args(Var ? kReaderVar : kReader, args, nargs, kwnames, v);
        // The reader belongs to the epoch of its making (the setup that
        // makes it has just moved it on).
        coro_body body = reader_body(py::ref::borrow(self), py::ref::borrow(v[0]), py::ref::borrow(v[1]), Var,
                                     Var ? "__reader_var" : "__reader", record_of(as_ad(self))->epoch);
        return py::make_coroutine(std::move(body), Var ? names.reader_var_name : names.reader_name,
                                  Var ? names.q_reader_var : names.q_reader)
            .release();
    });
}

}  // namespace

void refuse_pushes(ad_t* d) noexcept {
    PyObject* qo = load_ring(d->queue);
    if (has_ring(qo)) {
        VelderSPSCQueue* q = ring_of(qo);
        q->vtab->close(q);
    }
}

PyObject* reader_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return make_reader<false>(self, args, nargs, kwnames);
}

PyObject* reader_var_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return make_reader<true>(self, args, nargs, kwnames);
}

}  // namespace velder::tidewire::ad
