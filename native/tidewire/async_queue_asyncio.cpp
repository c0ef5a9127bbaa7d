// AsyncQueue and asyncio's own code: which steps of asyncio's Lock and
// Condition may be done in place, and when; the notification given in place;
// the wait of a consumer, step by step around a verified Condition.wait()
// (its code digests) or as the whole statement; and the cancellation checks
// these need. Everything runs on the queue's loop with the GIL held.
#include "tidewire/async_queue.hpp"

#include "cpy/compat.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

namespace velder::tidewire::aq {

using py::coro_body;
using py::ref;

// True when `failure` is an asyncio.CancelledError (the module global
// `asyncio` is read now). A failing lookup propagates with `failure` as its
// context.
[[gnu::cold]] bool is_cancellation(py::py_error& failure) {
    try {
        ref asyncio = global(names.asyncio);
        ref cancelled = ref::checked(PyObject_GetAttr(asyncio.get(), names.CancelledError));
        return failure.matches(cancelled.get());
    } catch (const py::error_already_set&) {
        failure.chain_into_pending();
        throw;
    }
}

namespace {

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
// shortcut reads from an instance must not be shadowed by the class, and
// the class must not have an attribute access of its own. This holds
// whenever a change was made, before velder first looked or after, from the
// next push or pop that starts after it: any change to a class or a base is
// noticed (a type watcher from CPython 3.12 on, which keeps the verdict per
// class until then; before, each attribute looked up again at each use and
// compared by identity with what was found), and a replaced function's code
// or defaults are compared at each use. Anything else, a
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
    {&names.aenter, "_ContextManagerMixin.__aenter__"},
    {&names.aexit, "_ContextManagerMixin.__aexit__"},
    {&names.notify, "Condition.notify"},
    {&names.notify_one, "Condition._notify", true},
    {&names.wait, "Condition.wait"},
    {&names.acquire, nullptr},
    {&names.release, nullptr},
    {&names.locked, nullptr},
    {&names.waiters, nullptr},
};
// Lock: acquire() and release() are stood in for (with locked(), which
// notify() calls, and the wake-up release() calls); _locked and _waiters
// are read from the instance.
const own_attribute kLockAttributes[] = {
    {&names.acquire, "Lock.acquire"},
    {&names.release, "Lock.release"},
    {&names.locked, "Lock.locked"},
    {&names.wake_up_first, "Lock._wake_up_first"},
    {&names.locked_flag, nullptr},
    {&names.waiters, nullptr},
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


// A digest (FNV-1a, 64 bits) of what a code object does: the repr of its
// instructions as the dis module lists them (operation, argument, and the
// argument resolved: names, constants, jump targets), with its exception
// table and flags. 0 when it cannot be made.
[[gnu::cold]] uint64_t code_digest(PyObject* code) noexcept {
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

[[gnu::cold]] wait_variant wait_variant_of(PyObject* wait) noexcept {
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
    // The entries that are functions (those with `code`), compared at each
    // use: replacing a function's code or defaults changes no class.
    unsigned char function[kMaxAttributes] = {};
    std::size_t functions = 0;

    void forget() noexcept {
        valid = false;
        watched = false;
        wait = wait_variant::none;
        functions = 0;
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
    ref q = ref::steal(PyObject_GetAttr(f, names.qualname));
    if (!q || !PyUnicode_Check(q.get()) || PyUnicode_CompareWithASCIIString(q.get(), qualname) != 0)
        return (PyErr_Clear(), false);
    PyObject* file = PyDict_GetItemWithError(globals, names.file);  // borrowed
    ref filename = ref::steal(PyObject_GetAttr(PyFunction_GetCode(f), names.co_filename));
    if (file == nullptr || !filename) return (PyErr_Clear(), false);
    const int same = PyObject_RichCompareBool(file, filename.get(), Py_EQ);
    return same == 1 || (same < 0 && (PyErr_Clear(), false));
}

// Checks `type` against the table of `rec` and records what it found.
// Never raises.
[[gnu::cold]] bool check_own_class(own_class& rec, PyTypeObject* type) noexcept {
    rec.forget();
    Py_INCREF(type);
    rec.type = type;
    py::error_scope keep;
    PyObject* globals = locks_globals();  // borrowed
    if (globals == nullptr) return false;
    PyObject* type_dict = type->tp_dict;  // borrowed; a class made by Python code has one
    if (type_dict == nullptr || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return false;
    // The shortcuts read the instances' dicts: an attribute access of its
    // own (__getattribute__ or __getattr__ on the class or a base) would be
    // passed by.
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        rec.watched = watch_class(type);
        return false;
    }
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
    for (std::size_t i = 0; i < rec.count; ++i)
        if (rec.code[i] != nullptr) rec.function[rec.functions++] = static_cast<unsigned char>(i);
    if (&rec == &own_condition) {
        for (std::size_t i = 0; i < rec.count; ++i)
            if (rec.attrs[i].name == &names.wait) rec.wait = wait_variant_of(rec.found[i]);
    }
    // The lookups above gave the class a valid version tag, which the
    // watcher needs to be told of the next change.
    rec.watched = watch_class(type);
    rec.valid = rec.watched || !py::compat::has_type_watchers;
    return rec.valid;
}

// Whether what `rec` found is still so: the functions' code and defaults
// (a few pointers compared), and without type watchers the class's
// attribute access and every attribute looked up again, each compared by
// identity with what was found (a lookup the method cache answers).
bool still_own(const own_class& rec) noexcept {
    if constexpr (!py::compat::has_type_watchers) {
        if (rec.type->tp_getattro != PyObject_GenericGetAttr) return false;
        for (std::size_t i = 0; i < rec.count; ++i)
            if (py::compat::type_lookup(rec.type, *rec.attrs[i].name) != rec.found[i]) return false;
    }
    for (std::size_t k = 0; k < rec.functions; ++k) {
        const std::size_t i = rec.function[k];
        const auto* f = reinterpret_cast<const PyFunctionObject*>(rec.found[i]);
        if (f->func_code != rec.code[i] || f->func_defaults != rec.defaults[i]) return false;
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

// The instances are read afresh at each push and pop: a dict watcher is
// not told of every attribute set on an instance (from CPython 3.13 the
// attributes are kept inline, beside the dict, and neither a watcher nor
// the dict's version hears of such a store), so nothing about an instance
// is kept from one push or pop to the next. Within a waiting pop, the
// re-acquire after the wait reads only the lock's state again. A dict is
// scanned once instead of looked up by name (a scan of its few entries
// costs less than one lookup per name): an instance whose dict has any
// entry besides those asyncio's own __init__, _get_loop() and the lock's
// state make (an acquire, notify or wait of its own, or anything else)
// gets the whole statement.

// Reads the state of `parts.lock` (asyncio's own) from its dict, which must
// hold only that state: false when it holds anything else. Never raises.
bool read_lock_state(own_condition_parts& parts) noexcept {
    if (!parts.lock) return false;
    ref ldict = instance_dict(parts.lock.get());
    if (!ldict) return false;
    PyObject* lock_waiters = nullptr;  // borrowed
    Py_ssize_t pos = 0;
    PyObject *key, *value;  // borrowed; no Python code runs during the scan
    parts.locked = nullptr;
    for (Py_ssize_t left = dict_size(ldict.get()); left > 0 && PyDict_Next(ldict.get(), &pos, &key, &value);
         --left) {
        if (key == names.locked_flag)
            parts.locked = value;
        else if (key == names.waiters)
            lock_waiters = value;
        else if (key != names.loop_attr)
            return false;
    }
    if (lock_waiters == nullptr) return false;
    if (lock_waiters == Py_None) {
        parts.lock_waiters = false;
    } else {
        ref keep = ref::borrow(lock_waiters);  // a length may run code that changes the dict
        const Py_ssize_t n = PyObject_Length(keep.get());
        if (n < 0) PyErr_Clear();
        parts.lock_waiters = n != 0;
    }
    return true;
}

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
        if (key == names.acquire)
            acquire = value;
        else if (key == names.release)
            release = value;
        else if (key == names.locked)
            locked = value;
        else if (key == names.waiters)
            waiters = value;
        else if (key != names.lock_attr && key != names.loop_attr)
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
    if (!read_lock_state(parts)) return std::nullopt;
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
    return PyObject_SetAttr(parts.lock.get(), names.locked_flag, value) == 0;
}

}  // namespace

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
        ref done = ref::steal(PyObject_CallMethodNoArgs(fut.get(), names.done));
        if (done.get() == Py_True) continue;
        if (done.get() != Py_False) return (PyErr_Clear(), false);
        // What notify() would raise here, the statement would let go on
        // after its __aexit__ gave the lock back, which it never took here.
        ref r = ref::checked(PyObject_CallMethodOneArg(fut.get(), names.set_result, Py_False));
        Py_XSETREF(last_woken, fut.release());
        return true;
    }
    if (PyErr_Occurred()) return (PyErr_Clear(), false);
    return true;
}

namespace {

// The steps of a verified Condition.wait() (see wait_variant) around its
// await, for a condition that free_own_condition() accepted.

// The future that wait() awaits, made on the condition's loop.
ref condition_future(PyObject* cond, wait_variant variant) {
    ref loop = variant == wait_variant::loop_attr ? ref::checked(PyObject_GetAttr(cond, names.loop_attr))
                                                  : ref::checked(PyObject_CallMethodNoArgs(cond, names.mixin_get_loop));
    return ref::checked(PyObject_CallMethodNoArgs(loop.get(), names.create_future));
}

// `self._waiters.append(fut)`.
void list_waiter(PyObject* cond, PyObject* fut) {
    ref waiters = ref::checked(PyObject_GetAttr(cond, names.waiters));
    ref appended = ref::checked(PyObject_CallMethodOneArg(waiters.get(), names.append, fut));
}

// Marks the lock taken, as Lock.acquire() does for a free lock nobody waits
// for; an error of its own goes on with `failure` as its context.
[[gnu::cold]] void take_lock(const own_condition_parts& parts, py::py_error& failure) {
    if (set_locked(parts, Py_True)) return;
    failure.chain_into_pending();
    throw py::error_already_set{};
}

// `self._waiters.remove(fut)` once the await ended (with `failure`, or
// none): an error of its own replaces `failure`, with it as its context.
void unlist_waiter(PyObject* cond, PyObject* fut, py::py_error& failure) noexcept {
    ref waiters = ref::steal(PyObject_GetAttr(cond, names.waiters));
    ref removed = waiters ? ref::steal(PyObject_CallMethodOneArg(waiters.get(), names.remove, fut)) : ref();
    if (removed) return;
    failure.chain_into_pending();
    failure = py::py_error::fetch();
}

// `self._notify(1)` of a wait leaving with `failure`, which then goes on
// (or an error of the call, with `failure` as its context).
[[gnu::cold]] void notify_after_failed_wait(PyObject* cond, py::py_error& failure) noexcept {
    ref one = ref::steal(PyLong_FromLong(1));
    ref r = one ? ref::steal(PyObject_CallMethodOneArg(cond, names.notify_one, one.get())) : ref();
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
    ref released = ref::steal(PyObject_CallMethodNoArgs(cond, names.release));
    if (released) return;
    failure.chain_into_pending();
    throw py::error_already_set{};
}

// Raises the CancelledError that wait() raises itself after a cancelled
// re-acquire (the one of the module asyncio.locks uses).
[[gnu::cold]] void raise_wait_cancelled() {
    PyObject* globals = locks_globals();  // borrowed
    PyObject* exceptions = globals ? PyDict_GetItemWithError(globals, names.exceptions) : nullptr;  // borrowed
    if (exceptions == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_NameError, names.exceptions);
        throw py::error_already_set{};
    }
    ref cancelled = ref::checked(PyObject_GetAttr(exceptions, names.CancelledError));
    PyErr_SetNone(cancelled.get());
}

// ------------------------------------------------------------ the wait

// `async with cond: await cond.wait()`, for pop and the dispatcher. The
// block owns its reference to the condition: the statement may be driven
// after the coroutine that started it is gone.
coro_body wait_statement(const ref& cond) {
    return py::async_with(cond, [cond] { return ref::checked(PyObject_CallMethodNoArgs(cond.get(), names.wait)); });
}

// After the future of a step-by-step wait: the steps of wait() that follow
// the re-acquire and those of leaving the statement. `parts` are those the
// re-acquire found when `left_free` (it took the lock in place); `cancelled`
// is the last cancellation of a re-acquire, or none.
void finish_step_by_step(PyObject* cond, wait_variant variant, const std::optional<own_condition_parts>& parts,
                         bool left_free, py::py_error& cancelled, py::py_error& failure) {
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
        notify_after_failed_wait(cond, failure);
    }
    if (!left_free) leave_statement(cond, failure);
}

// The re-acquire of a step-by-step wait whose lock somebody else holds:
// `await self.acquire()` until that is not cancelled (or until the lock is
// found free with nobody waiting, then taken in place), then the steps
// that follow.
[[gnu::cold]] coro_body reacquire_and_leave(ref cond, wait_variant variant, py::py_error& failure) {
    std::optional<own_condition_parts> parts;
    bool left_free = false;  // the lock is free with nobody waiting, as leaving would leave it
    py::py_error cancelled;
    for (bool first = true;; first = false) {
        if (!first && (parts = free_own_condition(cond.get()))) {
            left_free = true;
            break;
        }
        py::py_error again;
        try {
            ref acquire = ref::checked(PyObject_CallMethodNoArgs(cond.get(), names.acquire));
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
    finish_step_by_step(cond.get(), variant, parts, left_free, cancelled, failure);
    co_return nullptr;
}

// The whole statement, for any other condition.
coro_body wait_whole_statement(ref cond, py::py_error& failure) {
    try {
        coro_body wait = wait_statement(cond);
        co_await std::move(wait);
    } catch (const py::error_already_set&) {
        failure = py::py_error::fetch();
    }
    co_return nullptr;
}

}  // namespace

wait_steps begin_wait(const ref& cond, py::py_error& failure) {
    wait_steps w;
    w.cond = cond;
    std::optional<own_condition_parts> parts = free_own_condition(cond.get());
    w.variant = parts ? own_condition.wait : wait_variant::none;
    if (w.variant != wait_variant::none) {
        // The statement and the condition's verified wait(), step by step.
        // The lock that wait() would give back at once is never taken.
        try {
            w.future = condition_future(cond.get(), w.variant);
        } catch (const py::error_already_set&) {
            failure = py::py_error::fetch();
        }
        if (!w.future) {
            // wait() leaves with the lock held and nothing listed.
            w.how = wait_steps::kind::lock_taken;
            take_lock(*parts, failure);
            return w;
        }
        w.how = wait_steps::kind::future;
        w.lock = parts->lock;
        try {
            list_waiter(cond.get(), w.future.get());
            w.awaited = w.future;
        } catch (const py::error_already_set&) {
            failure = py::py_error::fetch();
        }
        return w;
    }
    if (parts) {
        // `async with cond:` over asyncio's own free lock: entering only
        // marks the lock taken, so that is done in place; the condition's
        // wait() runs as it stands.
        w.how = wait_steps::kind::own_lock;
        if (!set_locked(*parts, Py_True)) throw py::error_already_set{};
        parts.reset();
        try {
            w.awaited = ref::checked(PyObject_CallMethodNoArgs(cond.get(), names.wait));
        } catch (const py::error_already_set&) {
            failure = py::py_error::fetch();
        }
        return w;
    }
    w.how = wait_steps::kind::whole_statement;
    return w;
}

std::optional<coro_body> end_wait(wait_steps& w, py::py_error& failure) {
    PyObject* cond = w.cond.get();
    switch (w.how) {
    case wait_steps::kind::whole_statement:
        return wait_whole_statement(std::move(w.cond), failure);
    case wait_steps::kind::own_lock:
    case wait_steps::kind::lock_taken:
        leave_statement(cond, failure);
        return std::nullopt;
    case wait_steps::kind::future:
        break;
    }
    if (w.awaited) unlist_waiter(cond, w.future.get(), failure);  // it was listed and awaited
    w.awaited.reset();
    w.future.reset();
    // Re-acquire: in place when the lock is free with nobody waiting for it
    // (Lock.acquire() of such a lock, given back at once by leaving the
    // statement, where it would wake nobody: neither step changes
    // anything), else awaited. The condition and its lock were found to be
    // asyncio's own when this pop began, which holds for the whole pop (a
    // change takes effect from the next push or pop): only the lock's state
    // is read again.
    std::optional<own_condition_parts> parts{std::in_place, std::move(w.lock), ref()};
    if (!read_lock_state(*parts) || !lock_is(*parts, Py_False))
        return reacquire_and_leave(std::move(w.cond), w.variant, failure);
    py::py_error cancelled;
    finish_step_by_step(cond, w.variant, parts, true, cancelled, failure);
    return std::nullopt;
}

}  // namespace velder::tidewire::aq
