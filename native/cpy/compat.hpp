// The differences between the CPython versions that velder builds for (3.9
// to 3.13, and the next ones), in one place. Everything else in the source is written against
// the C API that all of them share; a version test (PY_VERSION_HEX) or a
// call that is private to one interpreter belongs here and nowhere else.
//
// The public headers (include/velder/) and the published instance layouts
// and native tables do not depend on anything here, so a producer module
// built against one Python works the same with velder on another.
//
// What differs, and what this file does about it:
//  * Sending into an iterator. 3.10 added PyIter_Send (and the am_send slot
//    behind it); 3.9 drives generators with the private _PyGen_Send and
//    other iterators through tp_iternext or their `send` method. `iter_send`
//    gives the same three outcomes on every version, and `async_methods`
//    fills a coroutine type's am_send slot where it exists.
//  * Removed private calls. 3.13 took _PyGen_FetchStopIterationValue,
//    _PyErr_FormatFromCause, _PyObject_LookupAttr and _PyTraceback_Add out
//    of the public headers. Their replacements here use public calls only
//    (PyObject_GetOptionalAttr where it exists), so the same code runs on
//    every version. The private calls that remain, each only where it
//    exists: _PyType_Lookup (every version; the special-method lookup on a
//    type, unchanged through 3.14, with no public form), _PyObject_LookupAttr
//    (up to 3.12, PyObject_GetOptionalAttr after), _PyGen_Send (3.9, which
//    has no PyIter_Send), _PyLong_Sign (3.12 and 3.13, PyLong_GetSign
//    from 3.14), _PyThreadState_UncheckedGet (up to 3.12,
//    PyThreadState_GetUnchecked after) and _Py_IsFinalizing (up to 3.12,
//    Py_IsFinalizing after); and two fields of a generator read directly
//    where they still exist, gi_code (up to 3.11) and gi_frame (up to 3.10).
//  * Frames. 3.11 made PyFrameObject opaque and generators no longer point
//    to one (gi_frame), and 3.12 added PyGen_GetCode for the code object
//    (gi_code before). A traceback entry is added through a frame made with
//    PyFrame_New, which every version offers. Whether a Python coroutine is
//    suspended in an await is read from its `cr_await`; up to 3.10 its frame
//    first tells cheaply whether it can be (not started, or finished), and
//    from 3.11 the opaque frame says nothing (`coroutine_may_be_awaiting`).
//  * Integers. 3.12 changed the layout of int objects: the sign is no
//    longer the sign of ob_size (Py_SIZE of an int is meaningless and
//    asserts in checked builds), so the sign is read through _PyLong_Sign,
//    and from 3.14 through its public form PyLong_GetSign.
//  * Type flags. 3.11 added Py_TPFLAGS_MANAGED_DICT: the instances of a
//    Python class keep their __dict__ without a positive tp_dictoffset, so
//    "instances have a dict" tests the flag too.
//  * throw(). 3.12 deprecated the three-argument form of a coroutine's
//    throw() with a DeprecationWarning; velder's coroutines issue the same
//    warning on the versions that do, once, as the interpreter does for a
//    throw that it hands on to the generator being awaited.
//  * A StopIteration thrown into a coroutine. Up to 3.11 the interpreter
//    turned every StopIteration leaving a coroutine into RuntimeError
//    "coroutine raised StopIteration" (PEP 479), also one thrown in before
//    the body started, and one thrown at an await whose iterator has no
//    throw() was raised in the body. From 3.12 the conversion is part of the
//    body's own code: one thrown before the start leaves the coroutine as it
//    is, and one thrown at such an await ends the await with its value, like
//    the StopIteration of the iterator itself. velder's coroutines follow the
//    interpreter they run on.
//  * close() of a coroutine whose body returns a value on GeneratorExit
//    gives None up to 3.12 and, from 3.13, that value.
//  * Who holds the GIL. PyGILState_Check answers "yes" for every thread on
//    3.9 to 3.11 once a subinterpreter was made, so `holds_gil` asks the
//    interpreter which thread state is current: from 3.12 that is a
//    per-thread value (public as PyThreadState_GetUnchecked from 3.13), up
//    to 3.11 it is the one holding the GIL, compared with this thread's own.
//  * Finalisation. Py_IsFinalizing is public from 3.13, _Py_IsFinalizing
//    before.
//  * Noticing that a class changed. 3.12 added type watchers, which are
//    told when a watched class or one of its bases changes; earlier
//    versions have none, so there the attributes that matter are looked up
//    again at each use.
//  * Raising StopIteration(value). From 3.12 the exception object is made at
//    once (earlier versions keep the value and make it only when asked for).
//  * Immortal objects. From 3.12 None, True, False, small ints and interned
//    strings are immortal: Py_INCREF and Py_DECREF leave their reference
//    counts alone. Nothing in velder reads a reference count of an object it
//    does not own, so this needs no code, only care in tests that count
//    references.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpy/ref.hpp"

#include <frameobject.h>

namespace velder::py::compat {

// See "A StopIteration thrown into a coroutine" above.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool stop_iteration_before_start_converted = false;
inline constexpr bool stop_iteration_at_await_is_result = true;
#else
inline constexpr bool stop_iteration_before_start_converted = true;
inline constexpr bool stop_iteration_at_await_is_result = false;
#endif

// The outcome of sending a value into an iterator.
enum class send_result { yielded, returned, raised };

// Takes the value of a pending StopIteration as a new reference in `*value`
// (None when no exception is pending or it carries none) and returns 0;
// returns -1, leaving the error pending, when another exception is set.
inline int fetch_stop_iteration_value(PyObject** value) noexcept {
    *value = nullptr;
    if (!PyErr_Occurred()) {
        Py_INCREF(Py_None);
        *value = Py_None;
        return 0;
    }
    if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return -1;
    PyObject *type, *exc, *tb;
    PyErr_Fetch(&type, &exc, &tb);
    Py_XDECREF(tb);
    PyObject* result = nullptr;
    if (exc == nullptr) {
        Py_INCREF(Py_None);
        result = Py_None;
    } else if (PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
        result = reinterpret_cast<PyStopIterationObject*>(exc)->value;
        Py_INCREF(result);
        Py_DECREF(exc);
    } else if (type == PyExc_StopIteration && !PyTuple_Check(exc)) {
        // Not normalized: the raiser passed the value itself.
        result = exc;
    } else {
        tb = nullptr;
        PyErr_NormalizeException(&type, &exc, &tb);
        Py_XDECREF(tb);
        if (exc == nullptr || !PyObject_TypeCheck(exc, reinterpret_cast<PyTypeObject*>(PyExc_StopIteration))) {
            PyErr_Restore(type, exc, nullptr);
            return -1;
        }
        result = reinterpret_cast<PyStopIterationObject*>(exc)->value;
        Py_INCREF(result);
        Py_DECREF(exc);
    }
    Py_DECREF(type);
    *value = result;
    return 0;
}

// Sends `arg` into the iterator `it` as `yield from` does: tp_iternext when
// `arg` is None, else its `send`. `*out` receives the yielded or the
// returned value (a new reference); on `raised` the error is pending.
inline send_result iter_send(PyObject* it, PyObject* arg, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030A0000
    *out = nullptr;
    switch (PyIter_Send(it, arg, out)) {
    case PYGEN_NEXT:
        return send_result::yielded;
    case PYGEN_RETURN:
        return send_result::returned;
    case PYGEN_ERROR:
        break;
    }
    return send_result::raised;
#else
    PyObject* r;
    if (PyGen_CheckExact(it) || PyCoro_CheckExact(it)) {
        r = _PyGen_Send(reinterpret_cast<PyGenObject*>(it), arg);
    } else if (arg == Py_None && PyIter_Check(it)) {
        r = Py_TYPE(it)->tp_iternext(it);
    } else {
        static PyObject* name = nullptr;  // interned once, kept for the process
        if (name == nullptr && (name = PyUnicode_InternFromString("send")) == nullptr) return send_result::raised;
        r = PyObject_CallMethodOneArg(it, name, arg);
    }
    *out = r;
    if (r != nullptr) return send_result::yielded;
    return fetch_stop_iteration_value(out) == 0 ? send_result::returned : send_result::raised;
#endif
}

// The outcome of an am_send slot: PySendResult from 3.10 (the same three
// values stand in before).
#if PY_VERSION_HEX >= 0x030A0000
using send_status = PySendResult;
inline constexpr send_status send_returned = PYGEN_RETURN;
inline constexpr send_status send_error = PYGEN_ERROR;
inline constexpr send_status send_next = PYGEN_NEXT;
#else
enum send_status { send_returned = 0, send_error = -1, send_next = 1 };
#endif
using send_fn = send_status (*)(PyObject*, PyObject*, PyObject**);

// The async slots of a coroutine type: am_await, and from 3.10 am_send.
inline PyAsyncMethods async_methods(unaryfunc await_fn, send_fn send) noexcept {
    PyAsyncMethods m{};
    m.am_await = await_fn;
#if PY_VERSION_HEX >= 0x030A0000
    m.am_send = send;
#else
    (void)send;
#endif
    return m;
}

// Raises StopIteration(value) for a bytes or int `value` by reusing the
// exception object made for the last such value, when the version makes
// the object at once (see "Raising StopIteration(value)" above) and nothing
// else refers to it: no traceback, context, cause, notes or attributes were
// given to it after it was raised, so nobody can tell it from a new one.
// Only bytes and ints, which are cheap to keep until the next result, so
// that no other returned object is kept alive by it. False when it did
// nothing (the caller raises it the usual way). With the GIL held.
inline bool raise_kept_stop_iteration(PyObject* value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    static PyObject* kept = nullptr;  // strong
    if (!PyBytes_CheckExact(value) && !PyLong_CheckExact(value)) return false;
    PyObject* e = kept;
    auto* b = reinterpret_cast<PyBaseExceptionObject*>(e);
    if (e == nullptr || Py_REFCNT(e) != 1 || b->traceback != nullptr || b->context != nullptr ||
        b->cause != nullptr || b->notes != nullptr || b->dict != nullptr || b->suppress_context ||
        b->args == nullptr || !PyTuple_CheckExact(b->args) || Py_REFCNT(b->args) != 1 ||
        PyTuple_GET_SIZE(b->args) != 1) {
        e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (e == nullptr) return true;  // that error is raised instead
        Py_INCREF(e);
        Py_XSETREF(kept, e);
        PyErr_SetRaisedException(e);
        return true;
    }
    // Held here too while the old value goes: whatever its release runs
    // sees the object referred to twice and leaves it alone.
    Py_INCREF(e);
    auto* stop = reinterpret_cast<PyStopIterationObject*>(e);
    PyObject* old_arg = PyTuple_GET_ITEM(b->args, 0);
    PyObject* old_value = stop->value;
    Py_INCREF(value);
    PyTuple_SET_ITEM(b->args, 0, value);  // the tuple is referred to by the exception alone
    Py_INCREF(value);
    stop->value = value;
    Py_XDECREF(old_arg);
    Py_XDECREF(old_value);
    PyErr_SetRaisedException(e);  // takes the reference
    return true;
#else
    (void)value;
    return false;
#endif
}

// Replaces the pending exception by a new `type` with the text `msg`, whose
// __cause__ and __context__ are the replaced one (`raise type(msg) from
// exc`).
inline void raise_from_pending(PyObject* type, const char* msg) noexcept {
    PyObject *t, *cause, *tb;
    PyErr_Fetch(&t, &cause, &tb);
    PyErr_NormalizeException(&t, &cause, &tb);
    if (tb != nullptr && cause != nullptr) PyException_SetTraceback(cause, tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    PyErr_SetString(type, msg);
    PyObject *t2, *exc, *tb2;
    PyErr_Fetch(&t2, &exc, &tb2);
    PyErr_NormalizeException(&t2, &exc, &tb2);
    if (exc != nullptr && cause != nullptr) {
        Py_INCREF(cause);
        PyException_SetCause(exc, cause);    // steals
        PyException_SetContext(exc, cause);  // steals
    } else {
        Py_XDECREF(cause);
    }
    PyErr_Restore(t2, exc, tb2);
}

// Looks `name` up on `o`: 1 with a new reference in `*out`, 0 with NULL when
// there is no such attribute (no error set), -1 with another error.
inline int get_optional_attr(PyObject* o, PyObject* name, PyObject** out) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(o, name, out);
#else
    return _PyObject_LookupAttr(o, name, out);
#endif
}

// The attribute `name` found on `type` or its bases, without calling a
// descriptor (borrowed; NULL when absent, with no error set). The call is
// private to CPython but the same on every version built for.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept { return _PyType_Lookup(type, name); }

// Whether the int `o` is negative.
inline bool long_is_negative(PyObject* o) noexcept {
#if PY_VERSION_HEX >= 0x030E0000
    int sign = 0;
    return PyLong_GetSign(o, &sign) == 0 && sign < 0;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyLong_Sign(o) < 0;
#else
    return Py_SIZE(o) < 0;
#endif
}

// The co_flags of a generator's code object.
inline int generator_code_flags(PyObject* gen) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyCodeObject* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(gen));  // new reference
    int flags = code->co_flags;
    Py_DECREF(code);
    return flags;
#else
    return reinterpret_cast<PyCodeObject*>(reinterpret_cast<PyGenObject*>(gen)->gi_code)->co_flags;
#endif
}

// Whether instances of `t` carry a __dict__.
inline bool instances_have_dict(PyTypeObject* t) noexcept {
#if PY_VERSION_HEX >= 0x030B0000
    if (t->tp_flags & Py_TPFLAGS_MANAGED_DICT) return true;
#endif
    return t->tp_dictoffset != 0;
}

// Whether close() returns what the body returned on GeneratorExit.
inline constexpr bool close_returns_value = PY_VERSION_HEX >= 0x030D0000;

// Whether throw(type, value, traceback) is deprecated (see above).
inline constexpr bool throw_signature_deprecated = PY_VERSION_HEX >= 0x030C0000;

// The warning that a coroutine's throw() gives for its three-argument form,
// on the versions that deprecate it; 0, or -1 when the warning filters turn
// it into an error.
inline int warn_throw_signature(Py_ssize_t nargs) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (nargs > 1)
        return PyErr_WarnEx(PyExc_DeprecationWarning,
                            "the (type, exc, tb) signature of throw() is deprecated, "
                            "use the single-arg signature instead.",
                            1);
#else
    (void)nargs;
#endif
    return 0;
}

// Adds to the pending exception's traceback an entry for a function named
// `funcname` at `filename`:`line`, keeping the exception. Leaves the
// exception as it was when the entry cannot be made.
inline void add_traceback_entry(const char* funcname, const char* filename, int line) noexcept {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return;
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, line);
    PyObject* globals = code != nullptr ? PyDict_New() : nullptr;
    PyFrameObject* frame = globals != nullptr ? PyFrame_New(PyThreadState_Get(), code, globals, nullptr) : nullptr;
    Py_XDECREF(globals);
    Py_XDECREF(code);
    PyErr_Clear();
    PyErr_Restore(type, value, tb);
    if (frame == nullptr) return;
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

// See "Noticing that a class changed" above.
inline constexpr bool has_type_watchers = PY_VERSION_HEX >= 0x030C0000;

// What a type watcher calls with the class that changed; returns 0.
using type_change_fn = int (*)(PyTypeObject*);

// Registers `on_change` as a type watcher: its id, or -1 (no error left
// set) when none can be had or the version has no watchers.
inline int add_type_watcher(type_change_fn on_change) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    const int id = PyType_AddWatcher(on_change);
    if (id < 0) PyErr_Clear();
    return id;
#else
    (void)on_change;
    return -1;
#endif
}

// Asks the watcher `id` to be told of the next change to `type` or a base:
// true when it will be. CPython tells a watcher only of a change to a type
// that has a valid version tag (a lookup gives it one); when none can be
// assigned, changes go unnoticed and the answer is false. Never raises.
inline bool watch_type(int id, PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    if (id < 0) return false;
    if (PyType_Watch(id, reinterpret_cast<PyObject*>(type)) < 0) {
        PyErr_Clear();
        return false;
    }
    return PyUnstable_Type_AssignVersionTag(type) == 1;
#else
    (void)id;
    (void)type;
    return false;
#endif
}

// The short name of a type: tp_name after its last dot (borrowed from the
// type).
inline const char* type_short_name(PyTypeObject* type) noexcept {
    const char* dot = std::strrchr(type->tp_name, '.');
    return dot != nullptr ? dot + 1 : type->tp_name;
}

// Whether the Python coroutine `coro` may be suspended in an await, so
// that its cr_await has to be read. Up to 3.10 its frame tells cheaply that
// it has not started (f_lasti < 0) or has finished (no frame), the usual
// case for a callback's fresh coroutine; from 3.11 the frame is opaque and
// the answer is "maybe".
inline bool coroutine_may_be_awaiting(PyObject* coro) noexcept {
#if PY_VERSION_HEX < 0x030B0000
    PyFrameObject* f = reinterpret_cast<PyGenObject*>(coro)->gi_frame;  // borrowed
    return f != nullptr && f->f_lasti >= 0;
#else
    (void)coro;
    return true;
#endif
}

// Any thread, GIL or not: whether the calling thread holds the GIL. A thread
// that holds it through a thread state other than its PyGILState one counts
// as not holding it up to 3.11.
inline bool holds_gil() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#elif PY_VERSION_HEX >= 0x030C0000
    return _PyThreadState_UncheckedGet() != nullptr;
#else
    PyThreadState* current = _PyThreadState_UncheckedGet();
    return current != nullptr && current == PyGILState_GetThisThreadState();
#endif
}

// Whether the interpreter is shutting down (threads other than the main one
// can no longer take the GIL).
inline bool is_finalizing() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

}  // namespace velder::py::compat
