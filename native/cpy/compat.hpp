// The differences between the CPython versions that velder builds for (3.9
// to 3.13), in one place. Everything else in the source is written against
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
//    gives the same three outcomes on every version.
//  * Removed private calls. 3.13 took _PyGen_FetchStopIterationValue,
//    _PyErr_FormatFromCause, _PyObject_LookupAttr and _PyTraceback_Add out
//    of the public headers. Their replacements here use public calls only
//    (PyObject_GetOptionalAttr where it exists), so the same code runs on
//    every version. _PyType_Lookup, the special-method lookup on a type, is
//    private but unchanged on every version and is used through here only.
//  * Frames. 3.11 made PyFrameObject opaque and generators no longer point
//    to one (gi_frame), and 3.12 added PyGen_GetCode for the code object
//    (gi_code before). A traceback entry is added through a frame made with
//    PyFrame_New, which every version offers; whether a Python coroutine is
//    suspended in an await is read from its `cr_await`, never from its frame.
//  * Integers. 3.12 changed the layout of int objects: the sign is no
//    longer the sign of ob_size (Py_SIZE of an int is meaningless and
//    asserts in checked builds), so the sign is read through _PyLong_Sign.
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
//  * Immortal objects. From 3.12 None, True, False, small ints and interned
//    strings are immortal: Py_INCREF and Py_DECREF leave their reference
//    counts alone. Nothing in velder reads a reference count of an object it
//    does not own, so this needs no code, only care in tests that count
//    references.
#pragma once

#include <cstdint>

#include "ref.hpp"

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
#if PY_VERSION_HEX >= 0x030C0000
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

// The address of the instance dict pointer of `o`, or NULL when its type
// keeps no dict. Private to CPython, unchanged on every version built for
// (3.11+ materialise a managed dict behind the returned pointer).
inline PyObject** instance_dict_ptr(PyObject* o) noexcept { return _PyObject_GetDictPtr(o); }

// A number that changes whenever the dict `d` is modified and is never
// shared by two states of two dicts: the dict's version tag. 3.12 marks the
// field deprecated (its low bits also count dict watchers, which does not
// matter for an equality test), so the warning is silenced here only.
inline uint64_t dict_version(PyObject* d) noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
#pragma GCC diagnostic pop
}

// The version tag of `type`, or 0 when it has no valid one. A type's tag
// changes whenever the type or a base is modified, and a tag is never given
// to two states. Up to 3.12 a flag says whether the tag is valid; from 3.13
// the flag is no longer kept and a valid tag is one that is not 0.
inline unsigned int type_version(PyTypeObject* type) noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) != 0 ? type->tp_version_tag : 0;
#endif
}

// The short name of a type (tp_name after its last dot), borrowed from the
// type: the same private helper on every version built for.
inline const char* type_short_name(PyTypeObject* type) noexcept { return _PyType_Name(type); }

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
