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
#include <cstring>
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
    PyObject* notify_one = nullptr;      // "_notify"
    PyObject* qualname = nullptr;        // "__qualname__"
    // What Condition.wait() uses, for the wait done in place.
    PyObject* get_loop = nullptr;        // "_get_loop"
    PyObject* loop_attr = nullptr;       // "_loop"
    PyObject* create_future = nullptr;
    PyObject* append = nullptr;
    PyObject* remove = nullptr;
    PyObject* exceptions = nullptr;
    PyObject* lock_attr = nullptr;       // "_lock"
    PyObject* file = nullptr;            // "__file__"
    PyObject* co_filename = nullptr;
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
    held_buffer(held_buffer&& o) noexcept : view_(o.view_), obtained_(std::exchange(o.obtained_, false)) {}
    held_buffer(const held_buffer&) = delete;
    held_buffer& operator=(const held_buffer&) = delete;
    held_buffer& operator=(held_buffer&&) = delete;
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

// ------------------------------------------------------------ lock shortcuts
//
// A push notifies `_notify_cond` through `async with cond: cond.notify()`,
// and a waiting consumer runs `async with cond: await cond.wait()`. When the
// condition and its lock are asyncio's own and the lock is free with nobody
// waiting for it, parts of these statements run through without
// suspending, and what they change can be done in place:
//  * entering the statement (Condition.__aenter__ awaiting Lock.acquire)
//    only marks the lock taken;
//  * leaving it (Condition.__aexit__ calling Lock.release) only marks the
//    lock free, as there is nobody to wake;
//  * notify() sets the result of the first waiter that is not done yet.
// No other coroutine can run in between, so nobody can tell the
// difference. The condition's own wait() always runs as it stands.
//
// asyncio's own means: the objects that asyncio.locks itself defined. Every
// attribute that a shortcut stands in for or reads past must be a function
// whose globals are that module's, with the qualified name it has there,
// and with the code and defaults it had when it was checked; it must come
// from the class itself (a subclass is not asyncio's own), and what a
// shortcut reads from an instance must not be shadowed by the class. This
// holds whenever a change was made, before velder first looked or after:
// any change to a class or a base is noticed (a type watcher from CPython
// 3.12 on; the attributes looked up again at each use before that), and a
// replaced function's code is compared at each use. Anything else, a
// condition or lock of another class or one whose instance has its own
// notify(), acquire() and so on, gets the whole statement.

// What one attribute of a class has to be.
struct own_attribute {
    PyObject* const* name;
    const char* qualname;  // a function of asyncio.locks with this __qualname__; NULL: absent
    bool optional = false; // may be absent (a function only some versions have)
};

// Condition: the statement's methods, notify() (with the helper that
// 3.13's notify() calls) and, where its code is one verified (see
// wait_variant_of), wait() are stood in for; acquire, release, locked and
// _waiters are read from the instance.
const own_attribute kConditionAttributes[] = {
    {&aq_names.aenter, "_ContextManagerMixin.__aenter__"},
    {&aq_names.aexit, "_ContextManagerMixin.__aexit__"},
    {&aq_names.notify, "Condition.notify"},
    {&aq_names.notify_one, "Condition._notify", true},
    {&aq_names.wait, "Condition.wait"},
    {&aq_names.acquire, nullptr},
    {&aq_names.release, nullptr},
    {&aq_names.locked, nullptr},
    {&aq_names.waiters, nullptr},
};
// Lock: acquire() and release() are stood in for (with locked(), which
// notify() calls, and the wake-up release() calls); _locked and _waiters
// are read from the instance.
const own_attribute kLockAttributes[] = {
    {&aq_names.acquire, "Lock.acquire"},
    {&aq_names.release, "Lock.release"},
    {&aq_names.locked, "Lock.locked"},
    {&aq_names.wake_up_first, "Lock._wake_up_first"},
    {&aq_names.locked_flag, nullptr},
    {&aq_names.waiters, nullptr},
};
constexpr std::size_t kMaxAttributes = std::max(std::size(kConditionAttributes), std::size(kLockAttributes));

// The dict of the module asyncio.locks (strong, for the process), or NULL
// when it cannot be had (then no shortcut applies).
PyObject* locks_globals() noexcept {
    static PyObject* globals = nullptr;
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        py::error_scope keep;
        ref locks = ref::steal(PyImport_ImportModule("asyncio.locks"));
        PyObject* d = locks ? PyModule_GetDict(locks.get()) : nullptr;  // borrowed
        if (d != nullptr) {
            Py_INCREF(d);
            globals = d;
        }
        PyErr_Clear();
    }
    return globals;
}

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

// A digest (FNV-1a, 64 bits) of what a code object does: the repr of its
// instructions as the dis module lists them (operation, argument, and the
// argument resolved: names, constants, jump targets), with its exception
// table and flags. 0 when it cannot be made.
uint64_t code_digest(PyObject* code) noexcept {
    py::error_scope keep;
    ref dis = ref::steal(PyImport_ImportModule("dis"));
    ref instructions = dis ? ref::steal(PyObject_CallMethod(dis.get(), "get_instructions", "O", code)) : ref();
    ref listed = instructions ? ref::steal(PySequence_List(instructions.get())) : ref();
    ref rows = listed ? ref::steal(PyList_New(0)) : ref();
    if (!rows) return (PyErr_Clear(), 0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listed.get()); ++i) {
        PyObject* ins = PyList_GET_ITEM(listed.get(), i);  // borrowed
        ref op = ref::steal(PyObject_GetAttrString(ins, "opname"));
        ref arg = op ? ref::steal(PyObject_GetAttrString(ins, "arg")) : ref();
        ref shown = arg ? ref::steal(PyObject_GetAttrString(ins, "argrepr")) : ref();
        ref row = shown ? ref::steal(PyTuple_Pack(3, op.get(), arg.get(), shown.get())) : ref();
        if (!row || PyList_Append(rows.get(), row.get()) < 0) return (PyErr_Clear(), 0);
    }
    ref table = ref::steal(PyObject_GetAttrString(code, "co_exceptiontable"));  // 3.11+
    if (!table) {
        PyErr_Clear();
        table = py::none();
    }
    ref flags = ref::steal(PyObject_GetAttrString(code, "co_flags"));
    ref all = flags ? ref::steal(PyTuple_Pack(3, rows.get(), table.get(), flags.get())) : ref();
    ref text = all ? ref::steal(PyObject_Repr(all.get())) : ref();
    Py_ssize_t n = 0;
    const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
    if (utf8 == nullptr) return (PyErr_Clear(), 0);
    uint64_t h = 0xcbf29ce484222325ULL;
    for (Py_ssize_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(utf8[i]);
        h *= 0x100000001b3ULL;
    }
    return h;
}

// The wait() texts verified against the condition's own wait() by the
// tests (the differential runs against a subclass), by digest.
struct verified_wait {
    uint64_t digest;
    wait_variant variant;
};
constexpr verified_wait kVerifiedWaits[] = {
    {0x4a61b0432ec1d68eULL, wait_variant::loop_attr},          // CPython 3.9.18
    {0x010a792f3244eec3ULL, wait_variant::get_loop},           // 3.12.1
    {0x3fb060631b6d787dULL, wait_variant::notify_on_failure},  // 3.13.0
};

wait_variant wait_variant_of(PyObject* wait) noexcept {
    if (wait == nullptr || !PyFunction_Check(wait)) return wait_variant::none;
    const uint64_t digest = code_digest(PyFunction_GetCode(wait));
    for (const verified_wait& v : kVerifiedWaits)
        if (digest != 0 && v.digest == digest) return v.variant;
    return wait_variant::none;
}

// A class found to be asyncio's own, and what each of its attributes was
// then (strong references, kept while the record is valid).
struct own_class {
    const own_attribute* attrs;
    std::size_t count;
    PyTypeObject* type = nullptr;   // the class checked last (strong: its address is never another's)
    bool watched = false;           // a change to `type` will be noticed
    bool valid = false;             // `type` is asyncio's own as recorded
    wait_variant wait = wait_variant::none;  // of a condition class
    PyObject* found[kMaxAttributes] = {};
    PyObject* code[kMaxAttributes] = {};
    PyObject* defaults[kMaxAttributes] = {};

    void forget() noexcept {
        valid = false;
        watched = false;
        wait = wait_variant::none;
        Py_CLEAR(type);
        for (std::size_t i = 0; i < count; ++i) {
            Py_CLEAR(found[i]);
            Py_CLEAR(code[i]);
            Py_CLEAR(defaults[i]);
        }
    }
};
own_class own_condition{kConditionAttributes, std::size(kConditionAttributes)};
own_class own_lock{kLockAttributes, std::size(kLockAttributes)};

// A change to a watched class (or a base): check it again at its next use.
int on_class_change(PyTypeObject* type) noexcept {
    for (own_class* rec : {&own_condition, &own_lock}) {
        if (rec->type == type) rec->forget();
    }
    return 0;
}

// Asks to be told of the next change to `type`: true when that will happen.
bool watch_class(PyTypeObject* type) noexcept {
    static int watcher = -2;
    if (!py::compat::has_type_watchers) return false;
    if (watcher == -2) watcher = py::compat::add_type_watcher(on_class_change);
    return py::compat::watch_type(watcher, type);
}

// Whether `f` is the function of asyncio.locks named `qualname`: defined
// with that module's globals, under that name, and with code that comes
// from that module's file.
bool is_locks_function(PyObject* f, const char* qualname, PyObject* globals) noexcept {
    if (f == nullptr || !PyFunction_Check(f) || PyFunction_GetGlobals(f) != globals) return false;
    ref q = ref::steal(PyObject_GetAttr(f, aq_names.qualname));
    if (!q || !PyUnicode_Check(q.get()) || PyUnicode_CompareWithASCIIString(q.get(), qualname) != 0)
        return (PyErr_Clear(), false);
    PyObject* file = PyDict_GetItemWithError(globals, aq_names.file);  // borrowed
    ref filename = ref::steal(PyObject_GetAttr(PyFunction_GetCode(f), aq_names.co_filename));
    if (file == nullptr || !filename) return (PyErr_Clear(), false);
    const int same = PyObject_RichCompareBool(file, filename.get(), Py_EQ);
    return same == 1 || (same < 0 && (PyErr_Clear(), false));
}

// Checks `type` against the table of `rec` and records what it found.
// Never raises.
bool check_own_class(own_class& rec, PyTypeObject* type) noexcept {
    rec.forget();
    Py_INCREF(type);
    rec.type = type;
    py::error_scope keep;
    PyObject* globals = locks_globals();  // borrowed
    if (globals == nullptr) return false;
    PyObject* type_dict = type->tp_dict;  // borrowed; a class made by Python code has one
    if (type_dict == nullptr || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    auto refuse = [&] {
        PyErr_Clear();
        for (std::size_t i = 0; i < rec.count; ++i) {
            Py_CLEAR(rec.found[i]);
            Py_CLEAR(rec.code[i]);
            Py_CLEAR(rec.defaults[i]);
        }
        // Refused until the class changes (looked up again after any
        // change), or at every use when changes cannot be noticed.
        rec.watched = watch_class(type);
        return false;
    };
    for (std::size_t i = 0; i < rec.count; ++i) {
        const own_attribute& a = rec.attrs[i];
        PyObject* f = py::compat::type_lookup(type, *a.name);  // borrowed
        if (a.qualname == nullptr) {
            // Read from the instance: nothing on the class may take its place.
            if (f != nullptr && Py_TYPE(f)->tp_descr_set != nullptr) return refuse();
        } else if (f == nullptr) {
            if (!a.optional) return refuse();
        } else {
            // A function of the class itself (Condition's, Lock's) must be
            // in that class's own dict: a subclass is not asyncio's own.
            const bool on_base = std::strncmp(a.qualname, "_ContextManagerMixin.", 21) == 0;
            if (!is_locks_function(f, a.qualname, globals) ||
                (!on_base && PyDict_GetItemWithError(type_dict, *a.name) != f))
                return refuse();
            rec.code[i] = ref::borrow(PyFunction_GetCode(f)).release();
            PyObject* d = PyFunction_GetDefaults(f);  // borrowed, may be NULL
            Py_XINCREF(d);
            rec.defaults[i] = d;
        }
        Py_XINCREF(f);
        rec.found[i] = f;
    }
    if (&rec == &own_condition) {
        for (std::size_t i = 0; i < rec.count; ++i)
            if (rec.attrs[i].name == &aq_names.wait) rec.wait = wait_variant_of(rec.found[i]);
    }
    // The lookups above gave the class a valid version tag, which the
    // watcher needs to be told of the next change.
    rec.watched = watch_class(type);
    rec.valid = rec.watched || !py::compat::has_type_watchers;
    return rec.valid;
}

// Whether what `rec` found is still so: the functions' code and defaults,
// and (without type watchers) every attribute looked up again.
bool still_own(const own_class& rec) noexcept {
    for (std::size_t i = 0; i < rec.count; ++i) {
        PyObject* f = rec.found[i];
        if (!py::compat::has_type_watchers && py::compat::type_lookup(rec.type, *rec.attrs[i].name) != f)
            return false;
        if (rec.code[i] != nullptr &&
            (reinterpret_cast<PyFunctionObject*>(f)->func_code != rec.code[i] ||
             reinterpret_cast<PyFunctionObject*>(f)->func_defaults != rec.defaults[i]))
            return false;
    }
    return true;
}

// Whether `type` is asyncio's own class of `rec`. Never raises.
bool is_own(own_class& rec, PyTypeObject* type) noexcept {
    if (rec.type == type) {
        if (rec.valid) return still_own(rec);
        // Checked once per change where changes are noticed: a class seen
        // and refused stays refused until it changes.
        if (rec.watched && py::compat::has_type_watchers) return false;
    }
    return check_own_class(rec, type);
}


// collections.deque (strong, for the process), or NULL when it cannot be
// had.
PyTypeObject* deque_type() noexcept {
    static PyTypeObject* type = nullptr;
    if (type == nullptr) {
        py::error_scope keep;
        ref collections = ref::steal(PyImport_ImportModule("collections"));
        ref deque = collections ? ref::steal(PyObject_GetAttrString(collections.get(), "deque")) : ref();
        PyErr_Clear();
        if (deque && PyType_Check(deque.get())) type = reinterpret_cast<PyTypeObject*>(deque.release());
    }
    return type;
}

// The instance dict of `o` (a new reference), or empty when it has none.
ref instance_dict(PyObject* o) noexcept {
    if (!py::compat::instances_have_dict(Py_TYPE(o))) return {};
    ref d = ref::steal(PyObject_GenericGetDict(o, nullptr));
    if (!d || !PyDict_CheckExact(d.get())) return (PyErr_Clear(), ref());
    return d;
}

// The entries of a dict, and the parts of a bound method, read as the
// CPython macros do (without their C casts).
Py_ssize_t dict_size(PyObject* d) noexcept { return reinterpret_cast<PyDictObject*>(d)->ma_used; }
PyObject* method_self(PyObject* m) noexcept { return reinterpret_cast<PyMethodObject*>(m)->im_self; }
PyObject* method_function(PyObject* m) noexcept { return reinterpret_cast<PyMethodObject*>(m)->im_func; }

// What a shortcut needs of a condition found to be asyncio's own: its lock
// and its waiters (strong references), and the state of the lock.
struct own_condition_parts {
    ref lock;
    ref waiters;
    PyObject* locked = nullptr;  // the lock's `_locked` (True or False, immortal), or NULL
    bool lock_waiters = true;    // somebody may wait for the lock
};

// The instances are read afresh at each use: a dict watcher is not told of
// every attribute set on an instance (from CPython 3.13 the attributes are
// kept inline, beside the dict, and neither a watcher nor the dict's
// version hears of such a store), so nothing about an instance is kept.
// A dict is scanned once instead of looked up by name: an instance whose
// dict has any entry besides those asyncio's own __init__, _get_loop() and
// the lock's state make (an acquire, notify or wait of its own, or anything
// else) gets the whole statement.

// The parts of `cond` when it and its lock are asyncio's own, the
// condition's dict holding the lock's own bound acquire, release and
// locked and nothing of its own, the lock's dict only its state. Never
// raises.
std::optional<own_condition_parts> own_parts(PyObject* cond) noexcept {
    if (!is_own(own_condition, Py_TYPE(cond))) return std::nullopt;
    ref cdict = instance_dict(cond);
    if (!cdict) return std::nullopt;
    PyObject *acquire = nullptr, *release = nullptr, *locked = nullptr, *waiters = nullptr;  // borrowed
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed; no Python code runs during the scan
    for (Py_ssize_t left = dict_size(cdict.get()); left > 0 && PyDict_Next(cdict.get(), &pos, &key, &value);
         --left) {
        if (key == aq_names.acquire)
            acquire = value;
        else if (key == aq_names.release)
            release = value;
        else if (key == aq_names.locked)
            locked = value;
        else if (key == aq_names.waiters)
            waiters = value;
        else if (key != aq_names.lock_attr && key != aq_names.loop_attr)
            return std::nullopt;
    }
    if (acquire == nullptr || release == nullptr || locked == nullptr || waiters == nullptr ||
        !PyMethod_Check(acquire) || !PyMethod_Check(release) || !PyMethod_Check(locked))
        return std::nullopt;
    PyObject* lock = method_self(acquire);  // borrowed, kept by the bound method in the dict
    if (!is_own(own_lock, Py_TYPE(lock)) || method_function(acquire) != own_lock.found[0] ||
        method_self(release) != lock || method_function(release) != own_lock.found[1] ||
        method_self(locked) != lock || method_function(locked) != own_lock.found[2])
        return std::nullopt;
    own_condition_parts parts{ref::borrow(lock), ref::borrow(waiters)};
    ref ldict = instance_dict(lock);
    if (!ldict) return std::nullopt;
    PyObject* lock_waiters = nullptr;  // borrowed
    pos = 0;
    for (Py_ssize_t left = dict_size(ldict.get()); left > 0 && PyDict_Next(ldict.get(), &pos, &key, &value);
         --left) {
        if (key == aq_names.locked_flag)
            parts.locked = value;
        else if (key == aq_names.waiters)
            lock_waiters = value;
        else if (key != aq_names.loop_attr)
            return std::nullopt;
    }
    if (lock_waiters == nullptr) return std::nullopt;
    if (lock_waiters == Py_None) {
        parts.lock_waiters = false;
    } else {
        ref keep = ref::borrow(lock_waiters);  // a length may run code that changes the dict
        const Py_ssize_t n = PyObject_Length(keep.get());
        if (n < 0) PyErr_Clear();
        parts.lock_waiters = n != 0;
    }
    return parts;
}

// Whether the lock is `locked` (True or False as asked) with nobody waiting
// for it.
bool lock_is(const own_condition_parts& parts, PyObject* locked) noexcept {
    return parts.locked == locked && !parts.lock_waiters;
}

// The parts of `cond` when `async with cond:` would take its lock without
// suspending (asyncio's own, free, nobody waiting for it).
std::optional<own_condition_parts> free_own_condition(PyObject* cond) noexcept {
    std::optional<own_condition_parts> parts = own_parts(cond);
    if (parts && !lock_is(*parts, Py_False)) parts.reset();
    return parts;
}

// Marks the lock taken or free, as Lock.acquire() and Lock.release() do
// when nobody waits for it: `self._locked = ...`.
bool set_locked(const own_condition_parts& parts, PyObject* value) noexcept {
    return PyObject_SetAttr(parts.lock.get(), aq_names.locked_flag, value) == 0;
}

// Gives the notification of `async with cond: cond.notify()` in place when
// the statement would run through without suspending: true when that is
// done (there may have been nobody to wake), false when the statement must
// run. Throws only what notify() itself would raise.
bool notified_in_place(PyObject* cond) {
    const std::optional<own_condition_parts> parts = free_own_condition(cond);
    if (!parts) return false;
    PyObject* waiters = parts->waiters.get();  // kept by `parts`
    // notify() wakes the first waiter that is not done yet by setting its
    // result to False; with none, it does nothing. A woken waiter stays
    // listed, done, until it runs again; the one woken here last is known
    // to be done (a future never stops being done), which spares asking it
    // while pushes follow each other faster than the consumer runs.
    static PyObject* last_woken = nullptr;  // strong
    PyTypeObject* deque = deque_type();
    if (deque != nullptr && PyObject_TypeCheck(waiters, deque)) {
        const Py_ssize_t n = PyObject_Length(waiters);
        if (n < 0) return (PyErr_Clear(), false);  // the statement raises what notify() meets
        if (n == 0) return true;                   // nobody to wake
        if (n == 1 && Py_IS_TYPE(waiters, deque)) {
            // The usual case while a consumer that was woken has not run
            // yet: the one listed waiter is the one woken last. Indexing a
            // deque runs no Python code and makes no iterator.
            ref only = ref::steal(PySequence_GetItem(waiters, 0));
            if (only.get() == last_woken && last_woken != nullptr) return true;
            if (!only) PyErr_Clear();
        }
    }
    ref it = ref::steal(PyObject_GetIter(waiters));
    if (!it) return (PyErr_Clear(), false);
    while (ref fut = ref::steal(PyIter_Next(it.get()))) {
        if (fut.get() == last_woken) continue;
        ref done = ref::steal(PyObject_CallMethodNoArgs(fut.get(), aq_names.done));
        if (done.get() == Py_True) continue;
        if (done.get() != Py_False) return (PyErr_Clear(), false);
        // What notify() would raise here, the statement would let go on
        // after its __aexit__ gave the lock back, which it never took here.
        ref r = ref::checked(PyObject_CallMethodOneArg(fut.get(), aq_names.set_result, Py_False));
        Py_XSETREF(last_woken, fut.release());
        return true;
    }
    if (PyErr_Occurred()) return (PyErr_Clear(), false);
    return true;
}

// The steps of a verified Condition.wait() (see wait_variant) around its
// await, for a condition that free_own_condition() accepted.

// The future that wait() awaits, made on the condition's loop.
ref condition_future(PyObject* cond, wait_variant variant) {
    ref loop = variant == wait_variant::loop_attr ? ref::checked(PyObject_GetAttr(cond, aq_names.loop_attr))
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
void take_lock(const own_condition_parts& parts, py::py_error& failure) {
    if (set_locked(parts, Py_True)) return;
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

// Leaves `async with cond:` after its block ended (with `failure`, or
// none): a call of release(), as Condition.__aexit__ makes; with asyncio's
// own lock, held, and nobody waiting for it, that only marks the lock free,
// which is done in place. An error of release() goes on with `failure` as
// its context.
void leave_statement(PyObject* cond, py::py_error& failure) {
    std::optional<own_condition_parts> parts = own_parts(cond);
    if (parts && lock_is(*parts, Py_True) && set_locked(*parts, Py_False)) return;
    PyErr_Clear();
    ref released = ref::steal(PyObject_CallMethodNoArgs(cond, aq_names.release));
    if (released) return;
    failure.chain_into_pending();
    throw py::error_already_set{};
}

// Raises the CancelledError that wait() raises itself after a cancelled
// re-acquire (the one of the module asyncio.locks uses).
void raise_wait_cancelled() {
    PyObject* globals = locks_globals();  // borrowed
    PyObject* exceptions = globals ? PyDict_GetItemWithError(globals, aq_names.exceptions) : nullptr;  // borrowed
    if (exceptions == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, aq_names.exceptions);
        throw py::error_already_set{};
    }
    ref cancelled = ref::checked(PyObject_GetAttr(exceptions, aq_names.CancelledError));
    PyErr_SetNone(cancelled.get());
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

// The names of one producer method.
struct producer_names {
    PyObject* const* name;
    PyObject* const* qualname;
    const char* tbname;
};
constexpr producer_names kPushBufNames{&aq_names.push_buf, &aq_names.q_push_buf, VELDER_TW "AsyncQueue.push_buf"};
constexpr producer_names kPushObjNames{&aq_names.push_obj, &aq_names.q_push_obj, VELDER_TW "AsyncQueue.push_obj"};
constexpr producer_names kPushStrNames{&aq_names.push_str, &aq_names.q_push_str, VELDER_TW "AsyncQueue.push_str"};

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
        held_buffer view;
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
// The wait: with asyncio's own condition over a free lock, the steps of
// `async with cond:` around the condition's own wait() are done in place
// (see the lock shortcuts above), which saves two Python coroutines and a
// nested one of ours per wait and changes nothing anybody can see. Any
// other condition gets the statement.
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
            std::optional<own_condition_parts> parts = free_own_condition(cond.get());
            const wait_variant variant = parts ? own_condition.wait : wait_variant::none;
            if (variant != wait_variant::none) {
                // The statement and the condition's verified wait(), step by
                // step. The lock that wait() would give back at once is
                // never taken.
                bool left_free = false;  // the lock is free with nobody waiting, as leaving would leave it
                ref fut;
                try {
                    fut = condition_future(cond.get(), variant);
                } catch (const py::error_already_set&) {
                    failure = py::py_error::fetch();
                }
                if (!fut) {
                    // wait() leaves with the lock held and nothing listed.
                    take_lock(*parts, failure);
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
                        if ((parts = free_own_condition(cond.get()))) {
                            // Lock.acquire() of a free lock nobody waits for,
                            // given back at once by leaving the statement,
                            // where it would wake nobody: neither step
                            // changes anything.
                            left_free = true;
                            break;
                        }
                        py::py_error again;
                        try {
                            ref acquire = ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.acquire));
                            co_await std::move(acquire);
                            break;
                        } catch (const py::error_already_set&) {
                            again = py::py_error::fetch();
                        }
                        if (!is_cancellation(again)) {
                            again.restore();
                            failure.chain_into_pending();
                            failure = py::py_error::fetch();
                            break;
                        }
                        cancelled = std::move(again);
                    }
                    if (!cancelled.empty()) {
                        if (variant == wait_variant::notify_on_failure)
                            cancelled.restore();
                        else
                            raise_wait_cancelled();
                        failure.chain_into_pending();
                        failure = py::py_error::fetch();
                    }
                    if (!failure.empty() && variant == wait_variant::notify_on_failure) {
                        // Calls into Python with the lock held, as wait() does.
                        if (left_free) take_lock(*parts, failure);
                        left_free = false;
                        notify_after_failed_wait(cond.get(), failure);
                    }
                }
                if (!left_free) leave_statement(cond.get(), failure);
            } else if (parts) {
                // `async with cond:` over asyncio's own free lock: entering
                // only marks the lock taken, so that is done in place; the
                // condition's wait() runs as it stands.
                if (!set_locked(*parts, Py_True)) throw py::error_already_set{};
                parts.reset();
                try {
                    ref wait = ref::checked(PyObject_CallMethodNoArgs(cond.get(), aq_names.wait));
                    co_await std::move(wait);
                } catch (const py::error_already_set&) {
                    failure = py::py_error::fetch();
                }
                leave_statement(cond.get(), failure);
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
        return py::make_started_coroutine(pop_first, self, nullptr, aq_names.pop, aq_names.q_pop).release();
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
        {&aq_names.notify_one, "_notify"},
        {&aq_names.qualname, "__qualname__"},
        {&aq_names.get_loop, "_get_loop"},
        {&aq_names.loop_attr, "_loop"},
        {&aq_names.create_future, "create_future"},
        {&aq_names.append, "append"},
        {&aq_names.remove, "remove"},
        {&aq_names.exceptions, "exceptions"},
        {&aq_names.lock_attr, "_lock"},
        {&aq_names.file, "__file__"},
        {&aq_names.co_filename, "co_filename"},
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
