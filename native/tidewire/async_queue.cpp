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
#include "tidewire.hpp"

#include "../cpy/args.hpp"
#include "../cpy/compat.hpp"
#include "../cpy/convert.hpp"
#include "../cpy/coro.hpp"
#include "../cpy/dispatch.hpp"
#include "../cpy/lifecycle.hpp"
#include "../cpy/method.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

namespace velder::tidewire {

namespace {

using py::coro_body;
using py::ref;
using aq_t = VelderAsyncQueue;

aq_t* as_aq(PyObject* o) noexcept { return reinterpret_cast<aq_t*>(o); }

constexpr long kChecksum = 0xb5fb52f;      // SHA-256 of the field names
constexpr long kChecksumSha1 = 0x4bd5b12;  // older layouts' digests
constexpr long kChecksumMd5 = 0x5d4ebbc;
constexpr const char* kFieldList = "_callback, _lock, _loop, _notify_cond, _q, _running, _task";
constexpr const char* kNoRing =
    "AsyncQueue has no ring queue (_q is None): it was not initialised, or its state was cleared";

// Names used by this class only (interned at registration, never released).
struct aq_interned_names {
    PyObject* Lock = nullptr;
    PyObject* Condition = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* current_task = nullptr;
    PyObject* CancelledError = nullptr;
    PyObject* notify = nullptr;
    PyObject* notify_all = nullptr;
    PyObject* wait = nullptr;
    PyObject* cancel = nullptr;
    PyObject* done = nullptr;
    PyObject* set_result = nullptr;
    PyObject* create_task = nullptr;
    PyObject* start_dispatcher = nullptr;
    PyObject* dispatch = nullptr;  // "_AsyncQueue__dispatch"
    PyObject* dict = nullptr;      // "__dict__"
    PyObject* update = nullptr;
    PyObject* new_ = nullptr;  // "__new__"
    PyObject* PickleError = nullptr;
    PyObject* unpickle = nullptr;  // "__pyx_unpickle_AsyncQueue"
    // Attributes of asyncio's Lock and Condition that the notification
    // shortcut reads.
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    PyObject* locked = nullptr;
    PyObject* waiters = nullptr;         // "_waiters"
    PyObject* locked_flag = nullptr;     // "_locked"
    PyObject* wake_up_first = nullptr;   // "_wake_up_first"
    // What Condition.wait() uses, for the wait done in place.
    PyObject* get_loop = nullptr;        // "_get_loop"
    PyObject* loop_attr = nullptr;       // "_loop"
    PyObject* create_future = nullptr;
    PyObject* append = nullptr;
    PyObject* remove = nullptr;
    PyObject* notify_one = nullptr;      // "_notify"
    // Coroutine __name__ and __qualname__.
    PyObject* push_buf = nullptr;
    PyObject* push_obj = nullptr;
    PyObject* push_str = nullptr;
    PyObject* pop = nullptr;
    PyObject* dispatch_name = nullptr;  // "__dispatch"
    PyObject* shutdown = nullptr;
    PyObject* aenter = nullptr;  // "__aenter__"
    PyObject* aexit = nullptr;   // "__aexit__"
    PyObject* q_push_buf = nullptr;
    PyObject* q_push_obj = nullptr;
    PyObject* q_push_str = nullptr;
    PyObject* q_pop = nullptr;
    PyObject* q_dispatch = nullptr;
    PyObject* q_shutdown = nullptr;
    PyObject* q_aenter = nullptr;
    PyObject* q_aexit = nullptr;
};
aq_interned_names aq_names;

// The attributes of asyncio's Lock and Condition that the shortcuts stand
// in for or read past (an attribute found on the class as a data
// descriptor would take the place of the instance's own), in the order of
// `watched_attribute`.
PyObject* const* const kWatchedNames[] = {&aq_names.acquire,    &aq_names.release,       &aq_names.locked,
                                          &aq_names.notify,     &aq_names.notify_all,    &aq_names.wait,
                                          &aq_names.notify_one, &aq_names.wake_up_first, &aq_names.locked_flag,
                                          &aq_names.waiters,    &aq_names.aenter,        &aq_names.aexit};
enum watched_attribute : std::size_t { w_acquire, w_release, w_locked, w_notify, w_notify_all, w_wait };
constexpr std::size_t kWatched = std::size(kWatchedNames);

VelderAsyncQueueVTable vtable;
extern PyTypeObject aq_type;

// Gives the failure that is leaving a coroutine body or method the
// traceback entry `funcname` and lets it go on. Call only from a catch
// handler.
[[noreturn]] void rethrow_with_traceback(const char* funcname,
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

// Messages waiting in the ring queue of `self`; 0 when it has none.
size_t waiting(PyObject* self) noexcept {
    PyObject* q = as_aq(self)->_q;  // borrowed
    if (!has_ring(q)) return 0;
    VelderSPSCQueue* r = ring_of(q);
    return r->vtab->size(r);
}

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

// A simple (flags 0) buffer view, released on every path out of its scope.
class held_buffer {
public:
    held_buffer() noexcept = default;
    held_buffer(const held_buffer&) = delete;
    held_buffer& operator=(const held_buffer&) = delete;
    ~held_buffer() {
        if (obtained_) PyBuffer_Release(&view_);
    }
    void request(PyObject* o) {
        py::require(PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE));
        obtained_ = true;
    }
    [[nodiscard]] const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
    [[nodiscard]] size_t size() const noexcept { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool obtained_ = false;
};

// ------------------------------------------------------------ cancellation

// True when `failure` is an asyncio.CancelledError (the module global
// `asyncio` is read now). A failing lookup propagates with `failure` as its
// context.
bool is_cancellation(py::py_error& failure) {
    try {
        ref asyncio = global(names.asyncio);
        ref cancelled = ref::checked(PyObject_GetAttr(asyncio.get(), aq_names.CancelledError));
        return failure.matches(cancelled.get());
    } catch (const py::error_already_set&) {
        failure.chain_into_pending();
        throw;
    }
}

// ------------------------------------------------------------ notification shortcut
//
// A push notifies `_notify_cond` through `async with cond: cond.notify()`.
// When the condition is a plain asyncio.Condition whose lock is free and
// has nobody waiting for it, that statement runs through without
// suspending: the lock is taken, notify() sets the result of the first
// waiter that is not woken yet (if any), and the lock is given back with
// nobody to hand it to. No other coroutine can run in between, so the only
// trace it leaves is that one result. The shortcut below recognises exactly
// that case and sets the result itself, which is most of what a push
// costs; every other case (a held lock, any other object, a class or
// instance whose attributes differ) takes the asynchronous with statement.

// One of asyncio's classes as the shortcuts found it: what each watched
// attribute was on it (through its bases; NULL for none), and the version
// tag under which it still is so.
struct watched_class {
    PyTypeObject* type = nullptr;          // strong, kept for the process
    PyObject* found[kWatched] = {};        // strong, kept for the process
    unsigned int tag = 0;
};

// Looks up every watched attribute of `w.type`; true when each is still
// what was found first (which `first` records). Never raises.
bool watched_attributes_match(watched_class& w, bool first) noexcept {
    for (std::size_t i = 0; i < kWatched; ++i) {
        PyObject* now = py::compat::type_lookup(w.type, *kWatchedNames[i]);  // borrowed
        if (first) {
            Py_XINCREF(now);
            w.found[i] = now;
        } else if (now != w.found[i]) {
            return false;
        }
    }
    return true;
}

// True while `w` has the tag it was checked under. Any change to the class
// or a base gives it a new tag; the watched attributes are then looked up
// again, and when they are unchanged (the class only gained, say, the
// `__slotnames__` that copy and pickle store on it) the new tag is taken,
// else the class is not plain for as long as that tag lasts.
bool still_plain(watched_class& w) noexcept {
    const unsigned int tag = py::compat::type_version(w.type);
    if (tag != 0 && tag == w.tag) return true;
    if (tag == 0 || !watched_attributes_match(w, false)) return false;
    // The lookups may have assigned the type its next tag.
    w.tag = py::compat::type_version(w.type);
    return w.tag != 0;
}

// asyncio's own Lock and Condition classes (from asyncio.locks, whatever
// the module global `asyncio` is), as the shortcuts found them.
struct asyncio_locks {
    watched_class lock;
    watched_class cond;
    bool looked_up = false;
    bool usable = false;
    // What Condition.wait() of this CPython does (see wait_kind_of), and
    // the CancelledError it raises (asyncio.exceptions', strong).
    enum class wait_kind { unknown, loop_attr, get_loop, notify_on_failure } wait = wait_kind::unknown;
    PyObject* cancelled_error = nullptr;
};
asyncio_locks plain;

// Which of the known texts of Condition.wait() `wait` is, told by the
// names its code uses; unknown (and the wait always called) for any other.
// All three release the lock, list a new future of the condition's loop in
// `_waiters`, await it, take it off the list, and re-acquire the lock with
// `await self.acquire()` until that is not cancelled:
// - loop_attr (CPython 3.9): the loop is `self._loop`; when a re-acquire
//   was cancelled, a new CancelledError is raised;
// - get_loop (3.10 to 3.12): the same with `self._get_loop()`;
// - notify_on_failure (3.13): the last CancelledError of the re-acquire is
//   raised again, and whatever leaves the wait first calls
//   `self._notify(1)`, which hands a notification that the failing waiter
//   may already have had to another waiter.
asyncio_locks::wait_kind wait_kind_of(PyObject* wait) noexcept {
    using kind = asyncio_locks::wait_kind;
    if (wait == nullptr || !PyFunction_Check(wait)) return kind::unknown;
    PyObject* code = PyFunction_GetCode(wait);  // borrowed
    ref varnames = ref::steal(PyObject_GetAttrString(code, "co_varnames"));
    ref used = ref::steal(PyObject_GetAttrString(code, "co_names"));
    if (!varnames || !used) return (PyErr_Clear(), kind::unknown);
    auto has = [](PyObject* tuple, std::initializer_list<const char*> want) {
        if (!PyTuple_Check(tuple)) return false;
        for (const char* w : want) {
            bool found = false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple) && !found; ++i) {
                PyObject* item = PyTuple_GET_ITEM(tuple, i);
                found = PyUnicode_Check(item) && PyUnicode_CompareWithASCIIString(item, w) == 0;
            }
            if (!found) return false;
        }
        return true;
    };
    auto is = [&](PyObject* tuple, std::initializer_list<const char*> want) {
        // The same names, each listed once in co_names and co_varnames.
        return has(tuple, want) && PyTuple_GET_SIZE(tuple) == static_cast<Py_ssize_t>(want.size());
    };
    const bool old_locals = is(varnames.get(), {"self", "fut", "cancelled"});
    const bool new_locals = is(varnames.get(), {"self", "fut", "err", "e"});
    if (old_locals && is(used.get(), {"locked", "RuntimeError", "release", "_loop", "create_future", "_waiters",
                                      "append", "remove", "acquire", "exceptions", "CancelledError"}))
        return kind::loop_attr;
    if (old_locals && is(used.get(), {"locked", "RuntimeError", "release", "_get_loop", "create_future", "_waiters",
                                      "append", "remove", "acquire", "exceptions", "CancelledError"}))
        return kind::get_loop;
    if (new_locals && is(used.get(), {"locked", "RuntimeError", "_get_loop", "create_future", "release", "_waiters",
                                      "append", "remove", "acquire", "exceptions", "CancelledError",
                                      "BaseException", "_notify"}))
        return kind::notify_on_failure;
    return kind::unknown;
}

bool both_classes_plain() noexcept { return still_plain(plain.cond) && still_plain(plain.lock); }

// Takes the classes once; leaves the shortcut off when anything is unusual.
void look_up_asyncio_locks() noexcept {
    plain.looked_up = true;
    py::error_scope keep;
    ref locks = ref::steal(PyImport_ImportModule("asyncio.locks"));
    ref lock = locks ? ref::steal(PyObject_GetAttr(locks.get(), aq_names.Lock)) : ref();
    ref cond = locks ? ref::steal(PyObject_GetAttr(locks.get(), aq_names.Condition)) : ref();
    ref exceptions = ref::steal(PyImport_ImportModule("asyncio.exceptions"));
    ref cancelled = exceptions ? ref::steal(PyObject_GetAttr(exceptions.get(), aq_names.CancelledError)) : ref();
    if (!lock || !cond || !cancelled || !PyType_Check(lock.get()) || !PyType_Check(cond.get()) ||
        !PyExceptionClass_Check(cancelled.get())) {
        PyErr_Clear();
        return;
    }
    plain.lock.type = reinterpret_cast<PyTypeObject*>(lock.release());
    plain.cond.type = reinterpret_cast<PyTypeObject*>(cond.release());
    plain.cancelled_error = cancelled.release();
    // A lookup assigns the type a valid version tag.
    watched_attributes_match(plain.lock, true);
    watched_attributes_match(plain.cond, true);
    plain.lock.tag = py::compat::type_version(plain.lock.type);
    plain.cond.tag = py::compat::type_version(plain.cond.type);
    const PyObject* const* lf = plain.lock.found;
    if (lf[w_acquire] == nullptr || lf[w_release] == nullptr || lf[w_locked] == nullptr ||
        plain.cond.found[w_notify] == nullptr ||
        plain.lock.tag == 0 || plain.cond.tag == 0)
        return;
    plain.wait = wait_kind_of(plain.cond.found[w_wait]);
    plain.usable = true;
}

// The instance dict of `o` (borrowed), or NULL.
PyObject* instance_dict(PyObject* o) noexcept {
    PyObject** slot = py::compat::instance_dict_ptr(o);
    return slot != nullptr && *slot != nullptr && PyDict_CheckExact(*slot) ? *slot : nullptr;
}

// The lock behind `cond` when cond's `name` entry is the lock's own bound
// `func` (borrowed), else NULL.
PyObject* bound_lock(PyObject* cond_dict, PyObject* name, PyObject* func) noexcept {
    PyObject* m = PyDict_GetItemWithError(cond_dict, name);  // borrowed
    if (m == nullptr || !PyMethod_Check(m) || PyMethod_Function(m) != func) return nullptr;
    return PyMethod_Self(m);
}

// The last condition found plain, by identity and by the version of its
// instance dict, which Condition itself never changes after __init__. A
// matching pair is that very condition with the same attributes (dict
// versions are never reused). `lock` and `waiters` are borrowed from that
// dict and alive while the condition is.
struct checked_condition {
    PyObject* cond = nullptr;  // compared, never dereferenced
    uint64_t dict_version = 0;
    PyObject* lock = nullptr;
    PyObject* waiters = nullptr;
};
checked_condition last_plain;

// The checked record of `cond` when it is a plain asyncio.Condition, with
// the lock's own bound methods and no notify() or wait() of its own, whose
// lock is free with nobody waiting for it: then `async with cond:` takes the
// lock without suspending, and giving it back wakes nobody. NULL otherwise.
// Never raises. A copy: another thread's queue may take the record while
// this one calls back into Python.
std::optional<checked_condition> free_plain_condition(PyObject* cond) noexcept {
    if (!plain.looked_up) look_up_asyncio_locks();
    if (!plain.usable || Py_TYPE(cond) != plain.cond.type || !both_classes_plain()) return std::nullopt;
    PyObject* cdict = instance_dict(cond);  // borrowed
    if (cdict == nullptr) return std::nullopt;
    const uint64_t version = py::compat::dict_version(cdict);
    if (last_plain.cond != cond || last_plain.dict_version != version) {
        PyObject* const* lf = plain.lock.found;
        PyObject* lock = bound_lock(cdict, aq_names.acquire, lf[w_acquire]);
        if (lock == nullptr || Py_TYPE(lock) != plain.lock.type || bound_lock(cdict, aq_names.release, lf[w_release]) != lock ||
            bound_lock(cdict, aq_names.locked, lf[w_locked]) != lock ||
            PyDict_GetItemWithError(cdict, aq_names.notify) != nullptr || PyDict_GetItemWithError(cdict, aq_names.wait) != nullptr)
            return (PyErr_Clear(), std::nullopt);
        PyObject* waiters = PyDict_GetItemWithError(cdict, aq_names.waiters);  // borrowed
        if (waiters == nullptr) return (PyErr_Clear(), std::nullopt);
        last_plain = {cond, version, lock, waiters};
    }
    PyObject* ldict = instance_dict(last_plain.lock);  // borrowed
    if (ldict == nullptr || PyDict_GetItemWithError(ldict, aq_names.locked_flag) != Py_False ||
        PyDict_GetItemWithError(ldict, aq_names.wake_up_first) != nullptr)
        return (PyErr_Clear(), std::nullopt);
    PyObject* lock_waiters = PyDict_GetItemWithError(ldict, aq_names.waiters);  // borrowed
    if (lock_waiters == nullptr) return (PyErr_Clear(), std::nullopt);
    if (lock_waiters != Py_None && PyObject_Length(lock_waiters) != 0) return (PyErr_Clear(), std::nullopt);
    return last_plain;
}

// Gives back the lock of `cond` in place after a wait that began with the
// record `at_entry`: when the condition and both classes are unchanged
// since and nobody waits for the lock, Lock.release only clears `_locked`
// (it has nobody to wake). True when done, false when release() must be
// called. Never raises.
bool released_in_place(PyObject* cond, const checked_condition& at_entry) noexcept {
    if (!both_classes_plain()) return false;
    PyObject* cdict = instance_dict(cond);  // borrowed
    if (cdict == nullptr || py::compat::dict_version(cdict) != at_entry.dict_version)
        return false;
    // The unchanged dict of the condition still holds the lock's bound
    // methods, which keep the lock alive.
    PyObject* ldict = instance_dict(at_entry.lock);  // borrowed
    if (ldict == nullptr || PyDict_GetItemWithError(ldict, aq_names.locked_flag) != Py_True ||
        PyDict_GetItemWithError(ldict, aq_names.wake_up_first) != nullptr)
        return (PyErr_Clear(), false);
    PyObject* lock_waiters = PyDict_GetItemWithError(ldict, aq_names.waiters);  // borrowed
    if (lock_waiters == nullptr) return (PyErr_Clear(), false);
    if (lock_waiters != Py_None && PyObject_Length(lock_waiters) != 0) return (PyErr_Clear(), false);
    if (PyObject_SetAttr(at_entry.lock, aq_names.locked_flag, Py_False) < 0) return (PyErr_Clear(), false);
    return true;
}

// Gives the notification of `async with cond: cond.notify()` in place when
// the statement would run through without suspending, as told above: true
// when that is done (there may have been nobody to wake), false when the
// statement must run. Throws only what notify() itself would raise.
bool notified_in_place(PyObject* cond) {
    const std::optional<checked_condition> checked = free_plain_condition(cond);
    if (!checked) return false;
    // notify() wakes the first waiter that is not done yet by setting its
    // result to False; with none, it does nothing. A woken waiter stays
    // listed, done, until it runs again.
    ref it = ref::steal(PyObject_GetIter(checked->waiters));
    if (!it) return (PyErr_Clear(), false);
    while (ref fut = ref::steal(PyIter_Next(it.get()))) {
        ref done = ref::steal(PyObject_CallMethodNoArgs(fut.get(), aq_names.done));
        if (done.get() == Py_True) continue;
        if (done.get() != Py_False) return (PyErr_Clear(), false);
        // What notify() would raise here, the statement would let go on
        // after its __aexit__ gave the lock back, which it never took here.
        ref r = ref::checked(PyObject_CallMethodOneArg(fut.get(), aq_names.set_result, Py_False));
        return true;
    }
    if (PyErr_Occurred()) return (PyErr_Clear(), false);
    return true;
}

// The steps of Condition.wait() around its await, for a condition that
// free_plain_condition() accepted and a wait_kind that is known.

// The future that wait() awaits, made on the condition's loop.
ref condition_future(PyObject* cond) {
    ref loop = plain.wait == asyncio_locks::wait_kind::loop_attr
                   ? ref::checked(PyObject_GetAttr(cond, aq_names.loop_attr))
                   : ref::checked(PyObject_CallMethodNoArgs(cond, aq_names.get_loop));
    return ref::checked(PyObject_CallMethodNoArgs(loop.get(), aq_names.create_future));
}

// `self._waiters.append(fut)`.
void list_waiter(PyObject* cond, PyObject* fut) {
    ref waiters = ref::checked(PyObject_GetAttr(cond, aq_names.waiters));
    ref appended = ref::checked(PyObject_CallMethodOneArg(waiters.get(), aq_names.append, fut));
}

// Marks the lock taken, as Lock.acquire() does for a free lock nobody waits
// for; an error of its own goes on with `failure` as its context.
void set_locked(PyObject* lock, py::py_error& failure) {
    if (PyObject_SetAttr(lock, aq_names.locked_flag, Py_True) == 0) return;
    failure.chain_into_pending();
    throw py::error_already_set{};
}

// `self._waiters.remove(fut)` once the await ended (with `failure`, or
// none): an error of its own replaces `failure`, with it as its context.
void unlist_waiter(PyObject* cond, PyObject* fut, py::py_error& failure) noexcept {
    ref waiters = ref::steal(PyObject_GetAttr(cond, aq_names.waiters));
    ref removed = waiters ? ref::steal(PyObject_CallMethodOneArg(waiters.get(), aq_names.remove, fut)) : ref();
    if (removed) return;
    failure.chain_into_pending();
    failure = py::py_error::fetch();
}

// `self._notify(1)` of a wait leaving with `failure`, which then goes on
// (or an error of the call, with `failure` as its context).
void notify_after_failed_wait(PyObject* cond, py::py_error& failure) noexcept {
    ref one = ref::steal(PyLong_FromLong(1));
    ref r = one ? ref::steal(PyObject_CallMethodOneArg(cond, aq_names.notify_one, one.get())) : ref();
    if (r) return;
    failure.chain_into_pending();
    failure = py::py_error::fetch();
}

// ------------------------------------------------------------ producers
//
// Nested bodies are built into a named local and then awaited, never built
// inside the awaited expression: g++ 12 releases temporaries of a
// co_await full-expression that live across the suspension (here the
// references in a block's captures) one time too many.

// The block of `async with cond: cond.<method>()`; `method` is an interned
// name. It owns its reference to the condition: the statement may be driven
// after the coroutine that started it is gone.
auto call_under_lock(ref cond, PyObject* method) {
    return [cond = std::move(cond), method] {
        ref r = ref::checked(PyObject_CallMethodNoArgs(cond.get(), method));
    };
}

// Passes a notification on without waiting, for a coroutine that is being
// cancelled: in place when the statement would run through (see above),
// else through a task on the queue's loop that runs
// `async with cond: cond.notify()` once the lock is free.
void pass_notification_on(PyObject* self, const ref& cond, PyObject* name, PyObject* qualname) {
    if (notified_in_place(cond.get())) return;
    coro_body with = py::async_with(cond, call_under_lock(cond, aq_names.notify));
    ref again = py::make_coroutine(std::move(with), name, qualname);
    ref loop = ref::borrow(as_aq(self)->_loop);
    ref task = ref::checked(PyObject_CallMethodOneArg(loop.get(), aq_names.create_task, again.get()));
}

// pass_notification_on for a coroutine that is leaving with `failure`: a
// failure to pass it on goes on instead, with `failure` as its context.
void pass_notification_on(PyObject* self, const ref& cond, PyObject* name, PyObject* qualname,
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
            ref r = ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.notify));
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

// After a push: notify one waiter unless nobody could tell the difference.
// Returns a body to await, or an empty one when nothing is left to do.
std::optional<coro_body> notification(const ref& self, PyObject* name, PyObject* qualname) {
    ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
    if (notified_in_place(cond.get())) return std::nullopt;
    return notify_stored(self, std::move(cond), name, qualname);
}

coro_body push_buf_body(ref self, ref msg) {
    int rc = 0;
    try {
        held_buffer view;
        view.request(msg.get());
        rc = ring_push(self.get(), view.data(), view.size());
        if (rc > 0) {
            if (auto notify = notification(self, aq_names.push_buf, aq_names.q_push_buf)) co_await std::move(*notify);
        }
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.push_buf");
    }
    // The ring queue's result: > 0 stored, 0 full, < 0 refused (never fits,
    // closed, wrong family), so that a producer can tell a lost message.
    co_return ref::checked(PyLong_FromLong(rc));
}

coro_body push_obj_body(ref self, ref msg) {
    int rc = 0;
    try {
        ref b = ref::checked(PyObject_Bytes(msg.get()));
        rc = ring_push(self.get(), PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get())));
        if (rc > 0) {
            if (auto notify = notification(self, aq_names.push_obj, aq_names.q_push_obj)) co_await std::move(*notify);
        }
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.push_obj");
    }
    co_return ref::checked(PyLong_FromLong(rc));
}

coro_body push_str_body(ref self, ref msg) {
    int rc = 0;
    try {
        // The UTF-8 form is cached in the str, which `msg` keeps alive.
        Py_ssize_t n = 0;
        const char* data = PyUnicode_AsUTF8AndSize(msg.get(), &n);
        if (data == nullptr) throw py::error_already_set{};
        rc = ring_push(self.get(), data, static_cast<size_t>(n));
        if (rc > 0) {
            if (auto notify = notification(self, aq_names.push_str, aq_names.q_push_str)) co_await std::move(*notify);
        }
    } catch (...) {
        rethrow_with_traceback(VELDER_TW "AsyncQueue.push_str");
    }
    co_return ref::checked(PyLong_FromLong(rc));
}

// ------------------------------------------------------------ consumers

// `async with cond: await cond.wait()`, for pop and the dispatcher. The
// block owns its reference to the condition: the statement may be driven
// after the coroutine that started it is gone.
coro_body wait_statement(const ref& cond) {
    return py::async_with(cond, [cond] { return ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.wait)); });
}

// After the wait of pop or the dispatcher ended with `failure`: a waiter
// that was notified and then cancelled before it ran would take that
// notification with it, so when messages are waiting it is passed on to
// the next waiter, as asyncio.Queue passes on a cancelled getter's wake-up.
// Then `failure` goes on.
[[noreturn]] void wait_failed(const ref& self, const ref& cond, py::py_error& failure, PyObject* name,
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
        ref done = ref::steal(PyObject_CallMethodNoArgs(t, aq_names.done));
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
    ref task = ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), aq_names.current_task));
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

// pop() and the dispatcher loop share one body: take a message if there is
// one, else wait once for a notification of `_notify_cond` and try again.
//
// The wait: with a plain condition over a free lock, `async with cond:`
// would take the lock at once (Lock.acquire only sets `_locked`), and
// leaving it is a call of the lock's release (all that Condition.__aexit__
// does); those two steps are done directly around the condition's own
// wait(), which saves two Python coroutines and a nested one of ours per
// wait and changes nothing anybody can see. Any other condition gets the
// statement. A release with nobody waiting for the lock only clears
// `_locked`, and is done so.
template <bool Dispatcher>
coro_body consumer_body(ref self) {
    PyObject* const name = Dispatcher ? aq_names.dispatch_name : aq_names.pop;
    PyObject* const qualname = Dispatcher ? aq_names.q_dispatch : aq_names.q_pop;
    try {
        for (;;) {
            if (ref msg = take(self.get())) {
                if constexpr (!Dispatcher) {
                    co_return msg;
                } else {
                    ref callback = ref::borrow(as_aq(self.get())->_callback);
                    ref awaitable = ref::checked(PyObject_CallOneArg(callback.get(), msg.get()));
                    msg.reset();
                    callback.reset();
                    co_await std::move(awaitable);
                    if (stop_requested()) {
                        // The task's cancellation is already requested;
                        // ending with CancelledError now makes it cancelled
                        // at once.
                        ref asyncio = global(names.asyncio);
                        ref cancelled = ref::checked(PyObject_GetAttr(asyncio.get(), aq_names.CancelledError));
                        PyErr_SetNone(cancelled.get());
                        throw py::error_already_set{};
                    }
                    continue;
                }
            }
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            py::py_error failure;
            if (std::optional<checked_condition> checked = free_plain_condition(cond.get())) {
                // Whether the lock is free with nobody waiting, as wait()
                // followed by `async with`'s release would leave it.
                bool left_free = false;
                if (plain.wait == asyncio_locks::wait_kind::unknown) {
                    py::require(PyObject_SetAttr(checked->lock, aq_names.locked_flag, Py_True));
                    try {
                        co_await ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.wait));
                    } catch (const py::error_already_set&) {
                        failure = py::py_error::fetch();
                    }
                } else {
                    // The condition's wait(), step by step. The lock it
                    // would give back at once is never taken.
                    ref fut;
                    try {
                        fut = condition_future(cond.get());
                    } catch (const py::error_already_set&) {
                        failure = py::py_error::fetch();
                    }
                    if (!fut) {
                        // wait() leaves with the lock held and nothing listed.
                        set_locked(checked->lock, failure);
                    } else {
                        bool listed = false;
                        try {
                            list_waiter(cond.get(), fut.get());
                            listed = true;
                        } catch (const py::error_already_set&) {
                            failure = py::py_error::fetch();
                        }
                        if (listed) {
                            try {
                                co_await fut;
                            } catch (const py::error_already_set&) {
                                failure = py::py_error::fetch();
                            }
                            unlist_waiter(cond.get(), fut.get(), failure);
                        }
                        fut.reset();
                        // Re-acquire, until that is not cancelled.
                        py::py_error cancelled;
                        for (;;) {
                            if ((checked = free_plain_condition(cond.get()))) {
                                // Lock.acquire() of a free lock nobody waits
                                // for, given back at once by the release
                                // below, where it would wake nobody: neither
                                // step changes anything.
                                left_free = true;
                                break;
                            }
                            py::py_error again;
                            try {
                                co_await ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.acquire));
                                break;
                            } catch (const py::error_already_set&) {
                                again = py::py_error::fetch();
                            }
                            if (!again.matches(plain.cancelled_error)) {
                                again.restore();
                                failure.chain_into_pending();
                                failure = py::py_error::fetch();
                                break;
                            }
                            cancelled = std::move(again);
                        }
                        if (!cancelled.empty()) {
                            if (plain.wait == asyncio_locks::wait_kind::notify_on_failure)
                                cancelled.restore();
                            else
                                PyErr_SetNone(plain.cancelled_error);
                            failure.chain_into_pending();
                            failure = py::py_error::fetch();
                        }
                        // (3.13 makes the future before the statement whose
                        // failures notify, so only a later failure does.)
                        if (!failure.empty() && plain.wait == asyncio_locks::wait_kind::notify_on_failure) {
                            // Calls into Python with the lock held, as wait() does.
                            if (left_free) set_locked(checked->lock, failure);
                            left_free = false;
                            notify_after_failed_wait(cond.get(), failure);
                        }
                    }
                }
                if (!left_free && (!checked || !released_in_place(cond.get(), *checked))) {
                    // What Condition.__aexit__ calls, looked up now as it does.
                    ref released = ref::steal(PyObject_CallMethodNoArgs(cond.get(), aq_names.release));
                    if (!released) {
                        failure.chain_into_pending();
                        throw py::error_already_set{};
                    }
                }
            } else {
                try {
                    coro_body wait = wait_statement(cond);
                    co_await std::move(wait);
                } catch (const py::error_already_set&) {
                    failure = py::py_error::fetch();
                }
            }
            if (!failure.empty()) wait_failed(self, cond, failure, name, qualname);
        }
    } catch (...) {
        rethrow_with_traceback(Dispatcher ? VELDER_TW "AsyncQueue.__dispatch" : VELDER_TW "AsyncQueue.pop");
    }
}

coro_body pop_body(ref self) { return consumer_body<false>(std::move(self)); }
coro_body dispatch_body(ref self) { return consumer_body<true>(std::move(self)); }

coro_body shutdown_body(ref self) {
    try {
        ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
        coro_body with = py::async_with(cond, call_under_lock(cond, aq_names.notify_all));
        co_await std::move(with);
        cond.reset();
        ref task = ref::borrow(as_aq(self.get())->_task);
        if (task.get() == Py_None) co_return nullptr;
        ref cancelled = ref::checked(PyObject_CallMethodNoArgs(task.get(), aq_names.cancel));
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
        ref coro = ref::checked(PyObject_CallMethodNoArgs(self.get(), aq_names.shutdown));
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
// caller). It owns the body's frame, and the frame owns its own references
// to the queue and the message (the `ref` parameters), so the coroutine
// stays valid whatever the caller drops.
template <coro_body (*Body)(ref, ref)>
PyObject* producer_method(const char* tbname, const py::params& p, PyObject* name, PyObject* qualname,
                          PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(tbname, [&] {
        PyObject* v[1];
        py::parse_args(p, args, nargs, kwnames, v);
        return py::make_coroutine(Body(ref::borrow(self), ref::borrow(v[0])), name, qualname).release();
    });
}

PyObject* push_buf_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method<push_buf_body>(VELDER_TW "AsyncQueue.push_buf", kPushBuf, aq_names.push_buf, aq_names.q_push_buf, self,
                                          args, nargs, kwnames);
}

PyObject* push_obj_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method<push_obj_body>(VELDER_TW "AsyncQueue.push_obj", kPushObj, aq_names.push_obj, aq_names.q_push_obj, self,
                                          args, nargs, kwnames);
}

PyObject* push_str_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method<push_str_body>(VELDER_TW "AsyncQueue.push_str", kPushStr, aq_names.push_str, aq_names.q_push_str, self,
                                          args, nargs, kwnames);
}

PyObject* pop_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.pop", [&] {
        py::parse_args(kPop, args, nargs, kwnames, nullptr);
        return py::make_coroutine(pop_body(ref::borrow(self)), aq_names.pop, aq_names.q_pop).release();
    });
}

PyObject* dispatch_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__dispatch", [&] {
        py::parse_args(kDispatch, args, nargs, kwnames, nullptr);
        return py::make_coroutine(dispatch_body(ref::borrow(self)), aq_names.dispatch_name, aq_names.q_dispatch).release();
    });
}

PyObject* shutdown_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.shutdown", [&] {
        ref excinfo;  // accepted and unused
        py::parse_args(kShutdown, args, nargs, kwnames, nullptr, &excinfo);
        return py::make_coroutine(shutdown_body(ref::borrow(self)), aq_names.shutdown, aq_names.q_shutdown).release();
    });
}

constexpr py::params kAenter{"__aenter__"};
constexpr const char* kAexitNames[] = {"exc_type", "exc", "tb"};
constexpr py::params kAexit{"__aexit__", kAexitNames, 3};
constexpr py::params kQsize{"qsize"};

PyObject* aenter_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__aenter__", [&] {
        py::parse_args(kAenter, args, nargs, kwnames, nullptr);
        return py::make_coroutine(aenter_body(ref::borrow(self)), aq_names.aenter, aq_names.q_aenter).release();
    });
}

PyObject* aexit_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__aexit__", [&] {
        PyObject* v[3];  // the block's exception, unused: shutdown runs either way
        py::parse_args(kAexit, args, nargs, kwnames, v);
        return py::make_coroutine(aexit_body(ref::borrow(self)), aq_names.aexit, aq_names.q_aexit).release();
    });
}

// qsize(): the messages waiting in the ring queue, as asyncio.Queue.qsize().
PyObject* qsize_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.qsize", [&] {
        py::parse_args(kQsize, args, nargs, kwnames, nullptr);
        VelderSPSCQueue* q = ring(self);
        return ref::checked(PyLong_FromSize_t(q->vtab->size(q))).release();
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
        ref family = ref::checked(PyObject_GetAttrString(q, "family"));
        ref slot_size = ref::checked(PyObject_GetAttr(q, names.slot_size));
        ref capacity = ref::checked(PyObject_GetAttr(q, names.capacity));
        VelderSPSCQueue* r = ring_of(q);
        const size_t n = r->vtab->size(r);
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
            if (ref override_ = py::find_override(self, aq_names.start_dispatcher, &start_dispatcher_impl))
                return py::require(PyObject_CallOneArg(override_.get(), callback));
        }
        // The queue keeps its own references to the callback and the task;
        // the ones they replace are dropped after the new ones are stored.
        Py_INCREF(callback);
        py::set_field(self_aq->_callback, callback);
        ref coro = ref::checked(PyObject_CallMethodNoArgs(self, aq_names.dispatch));
        ref loop = ref::borrow(self_aq->_loop);
        ref task = ref::checked(PyObject_CallMethodOneArg(loop.get(), aq_names.create_task, coro.get()));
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

// ------------------------------------------------------------ pickling

// __reduce__(): (unpickle, (type, checksum, state)) when every object field
// is None and there is no instance dict, else (unpickle, (type, checksum,
// None), state).
PyObject* aq_reduce(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__reduce__", [&] {
        py::parse_no_args("__reduce__", args, kwds);
        aq_t* o = as_aq(self);
        ref state = ref::checked(PyTuple_Pack(7, o->_callback, o->_lock, o->_loop, o->_notify_cond, o->_q,
                                              o->_running ? Py_True : Py_False, o->_task));
        ref dict = ref::steal(PyObject_GetAttr(self, aq_names.dict));
        if (!dict) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set{};
            PyErr_Clear();
        }
        bool use_setstate;
        if (dict && dict.get() != Py_None && py::as_bool(dict.get())) {
            ref extra = ref::checked(PyTuple_Pack(1, dict.get()));
            state = ref::checked(PySequence_Concat(state.get(), extra.get()));
            use_setstate = true;
        } else {
            use_setstate = o->_callback != Py_None || o->_lock != Py_None || o->_loop != Py_None ||
                           o->_notify_cond != Py_None || o->_q != Py_None || o->_task != Py_None;
        }
        ref func = global(aq_names.unpickle);
        ref checksum = py::to_py(kChecksum);
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));  // borrowed
        if (use_setstate) {
            ref inner = ref::checked(PyTuple_Pack(3, type, checksum.get(), Py_None));
            return ref::checked(PyTuple_Pack(3, func.get(), inner.get(), state.get())).release();
        }
        ref inner = ref::checked(PyTuple_Pack(3, type, checksum.get(), state.get()));
        return ref::checked(PyTuple_Pack(2, func.get(), inner.get())).release();
    });
}


// The set-state routine: fields in the order of the state tuple, each old
// reference dropped; nothing is undone when a later step fails.
void set_state(PyObject* self, PyObject* state) {
    aq_t* o = as_aq(self);
    auto item = [&](Py_ssize_t i) {
        PyObject* v = py::require(PyTuple_GetItem(state, i));  // borrowed; IndexError past the end
        Py_INCREF(v);
        return v;
    };
    py::set_field(o->_callback, item(0));
    py::set_field(o->_lock, item(1));
    py::set_field(o->_loop, item(2));
    py::set_field(o->_notify_cond, item(3));
    PyObject* q = item(4);
    if (q != Py_None && !has_ring(q)) {
        PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(q)->tp_name,
                     spsc_type ? spsc_type->tp_name : "SPSCQueue");
        Py_DECREF(q);
        throw py::error_already_set{};
    }
    py::set_field(o->_q, q);
    ref running = ref::steal(item(5));
    o->_running = py::as_bool(running.get()) ? 1 : 0;
    py::set_field(o->_task, item(6));
    if (PyTuple_GET_SIZE(state) > 7) {
        PyObject* extra = PyTuple_GET_ITEM(state, 7);  // borrowed, kept alive by the tuple
        if (py::as_bool(extra)) {
            ref dict = ref::checked(PyObject_GetAttr(self, aq_names.dict));
            ref r = ref::checked(PyObject_CallMethodOneArg(dict.get(), aq_names.update, extra));
        }
    }
}

void set_state_tb(PyObject* self, PyObject* state) {
    try {
        set_state(self, state);
    } catch (...) {
        py::translate_current_exception();
        py::add_traceback(VELDER_TW "__pyx_unpickle_AsyncQueue__set_state");
        throw py::error_already_set{};
    }
}

PyObject* aq_setstate(PyObject* self, PyObject* args, PyObject* kwds) noexcept {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__setstate__", [&] {
        static constexpr const char* kNames[] = {"__pyx_state"};
        static constexpr py::params kSetstate{"__setstate__", kNames, 1};
        PyObject* v[1];
        py::parse_args(kSetstate, args, kwds, v);
        if (v[0] == Py_None)
            py::raise(PyExc_TypeError, "cannot pass None into a C function argument that is declared 'not None'");
        if (!PyTuple_CheckExact(v[0])) py::raise_expected("tuple", v[0]);
        set_state_tb(self, v[0]);
        return py::none().release();
    });
}

constexpr const char* kUnpickleNames[] = {"__pyx_type", "__pyx_checksum", "__pyx_state"};
constexpr py::params kUnpickle{"__pyx_unpickle_AsyncQueue", kUnpickleNames, 3};

// __pyx_unpickle_AsyncQueue(__pyx_type, __pyx_checksum, __pyx_state)
PyObject* unpickle_impl(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "__pyx_unpickle_AsyncQueue", [&] {
        PyObject* v[3];
        py::parse_args(kUnpickle, args, nargs, kwnames, v);
        const long checksum = py::as_long(v[1]);
        PyObject* state = py::exact_arg(v[2], &PyTuple_Type, "__pyx_state", true);  // borrowed
        if (checksum != kChecksum && checksum != kChecksumSha1 && checksum != kChecksumMd5) {
            ref pickle = ref::checked(PyImport_ImportModule("pickle"));
            ref error = ref::checked(PyObject_GetAttr(pickle.get(), aq_names.PickleError));
            PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                         static_cast<unsigned>(static_cast<unsigned long>(checksum) & 0xffffffffUL),
                         static_cast<unsigned>(kChecksum), static_cast<unsigned>(kChecksumSha1),
                         static_cast<unsigned>(kChecksumMd5), kFieldList);
            throw py::error_already_set{};
        }
        ref result = ref::checked(
            PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(&aq_type), aq_names.new_, v[0]));
        if (state != Py_None) set_state_tb(result.get(), state);
        return result.release();
    });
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
        py::set_field(self->_q, q.release());

        ref asyncio = global(names.asyncio);
        ref lock = ref::checked(PyObject_CallMethodNoArgs(asyncio.get(), aq_names.Lock));
        py::set_field(self->_lock, lock.release());

        asyncio = global(names.asyncio);
        ref lock_now = ref::borrow(self->_lock);
        ref cond = ref::checked(PyObject_CallMethodOneArg(asyncio.get(), aq_names.Condition, lock_now.get()));
        py::set_field(self->_notify_cond, cond.release());

        if (loop == Py_None) {
            asyncio = global(names.asyncio);
            ref running = ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), aq_names.get_running_loop));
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

PyTypeObject aq_type = {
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

// A builtin function, so that pickle refers to it by its module and name.
PyObject* unpickle_fastcall(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return unpickle_impl(module, args, nargs, kwnames);
}

PyMethodDef kUnpickleDef = {
    "__pyx_unpickle_AsyncQueue",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&unpickle_fastcall)),
    METH_FASTCALL | METH_KEYWORDS,
    "__pyx_unpickle_AsyncQueue(__pyx_type, long __pyx_checksum, tuple __pyx_state)",
};

void make_aq_names() {
    struct entry {
        PyObject** slot;
        const char* text;
    };
    const entry table[] = {
        {&aq_names.Lock, "Lock"},
        {&aq_names.current_task, "current_task"},
        {&aq_names.done, "done"},
        {&aq_names.set_result, "set_result"},
        {&aq_names.acquire, "acquire"},
        {&aq_names.release, "release"},
        {&aq_names.locked, "locked"},
        {&aq_names.waiters, "_waiters"},
        {&aq_names.locked_flag, "_locked"},
        {&aq_names.wake_up_first, "_wake_up_first"},
        {&aq_names.get_loop, "_get_loop"},
        {&aq_names.loop_attr, "_loop"},
        {&aq_names.create_future, "create_future"},
        {&aq_names.append, "append"},
        {&aq_names.remove, "remove"},
        {&aq_names.notify_one, "_notify"},
        {&aq_names.aenter, "__aenter__"},
        {&aq_names.aexit, "__aexit__"},
        {&aq_names.q_aenter, "AsyncQueue.__aenter__"},
        {&aq_names.q_aexit, "AsyncQueue.__aexit__"},
        {&aq_names.Condition, "Condition"},
        {&aq_names.get_running_loop, "get_running_loop"},
        {&aq_names.CancelledError, "CancelledError"},
        {&aq_names.notify, "notify"},
        {&aq_names.notify_all, "notify_all"},
        {&aq_names.wait, "wait"},
        {&aq_names.cancel, "cancel"},
        {&aq_names.create_task, "create_task"},
        {&aq_names.start_dispatcher, "start_dispatcher"},
        {&aq_names.dispatch, "_AsyncQueue__dispatch"},
        {&aq_names.dict, "__dict__"},
        {&aq_names.update, "update"},
        {&aq_names.new_, "__new__"},
        {&aq_names.PickleError, "PickleError"},
        {&aq_names.unpickle, "__pyx_unpickle_AsyncQueue"},
        {&aq_names.push_buf, "push_buf"},
        {&aq_names.push_obj, "push_obj"},
        {&aq_names.push_str, "push_str"},
        {&aq_names.pop, "pop"},
        {&aq_names.dispatch_name, "__dispatch"},
        {&aq_names.shutdown, "shutdown"},
        {&aq_names.q_push_buf, "AsyncQueue.push_buf"},
        {&aq_names.q_push_obj, "AsyncQueue.push_obj"},
        {&aq_names.q_push_str, "AsyncQueue.push_str"},
        {&aq_names.q_pop, "AsyncQueue.pop"},
        {&aq_names.q_dispatch, "AsyncQueue.__dispatch"},
        {&aq_names.q_shutdown, "AsyncQueue.shutdown"},
    };
    for (const entry& e : table) py::intern_into(*e.slot, e.text);
}

}  // namespace

void register_async_queue(PyObject* module) {
    make_aq_names();
    vtable.start_dispatcher = start_dispatcher_entry;
    py::add_class(module, &aq_type, &vtable, "AsyncQueue");
}

void attach_async_queue_methods() {
    for (const py::method_def& def : kMethods) py::attach_method(&aq_type, def, this_module.name_object());
    attach_async_queue_extras(&aq_type);
}

void add_unpickle_async_queue(PyObject* module) {
    this_module.set_attr("__pyx_unpickle_AsyncQueue",
                   ref::checked(PyCFunction_NewEx(&kUnpickleDef, module, this_module.name_object())));
}

}  // namespace velder::tidewire
