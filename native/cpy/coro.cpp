// The native coroutine type and its driver (see coro.hpp).
//
// The driver follows CPython 3.9's generator machinery: an explicit state per
// coroutine, `yield from` delegation to the awaited iterator (send, throw,
// close), StopIteration for completion, and CPython's message for each
// misuse.
#include "cpy/coro.hpp"

#include "cpy/compat.hpp"

namespace velder::py {

namespace {

using detail::coro_promise;
using handle_type = coro_body::handle_type;

enum class coro_state : unsigned char { created, running, suspended, finished };

struct coro_object {
    PyObject_HEAD
    handle_type frame;       // empty before a first step has handed one on, and once finished
    PyObject* name;          // str
    PyObject* qualname;      // str
    PyObject* weakreflist;
    first_step_fn start;     // the first step still to run, or NULL
    PyObject* start_args[2]; // its arguments (strong, may be NULL) until it runs
    coro_state state;
};

struct wrapper_object {
    PyObject_HEAD
    PyObject* coro;  // the coroutine that __await__ was called on
    bool started;    // a step has been forwarded
};

extern PyTypeObject coro_type;
extern PyTypeObject wrapper_type;

inline coro_object* as_coro(PyObject* o) noexcept { return reinterpret_cast<coro_object*>(o); }

// Coroutine objects kept for reuse. Most pushes and pops make a coroutine
// that finishes in its first step and is dropped at once; the next one
// takes its memory from here instead of the allocator, which also spares
// the collector's count of a new object. Only objects whose finalizer never
// ran are kept (a reused one must still get its own). Every interpreter
// that can load these modules shares the main interpreter's allocator (they
// refuse interpreters that check extensions, which all interpreters with an
// allocator of their own do). The list is emptied, and no longer filled,
// when the interpreter runs its exit functions, so no memory is held past
// the allocator's life. With the GIL held.
struct spare_coroutines {
    static constexpr int capacity = 16;
    coro_object* items[capacity] = {};
    int count = 0;
    bool open = true;
};
spare_coroutines spares;

// Memory for a new coroutine object (not yet tracked), or NULL with an error.
coro_object* allocate_coroutine() noexcept {
    if (spares.count > 0) {
        PyObject* o = reinterpret_cast<PyObject*>(spares.items[--spares.count]);
        return as_coro(PyObject_Init(o, &coro_type));
    }
    return PyObject_GC_New(coro_object, &coro_type);
}

// Gives back an untracked coroutine object whose fields hold nothing.
void release_coroutine(PyObject* self) noexcept {
    if (spares.open && spares.count < spare_coroutines::capacity && !PyObject_GC_IsFinalized(self)) {
        spares.items[spares.count++] = as_coro(self);
        return;
    }
    PyObject_GC_Del(self);
}

// The exit function: frees the kept objects and keeps no more.
PyObject* close_spares(PyObject*, PyObject*) noexcept {
    spares.open = false;
    while (spares.count > 0) PyObject_GC_Del(spares.items[--spares.count]);
    Py_RETURN_NONE;
}
PyMethodDef close_spares_def = {"_velder_close_spare_coroutines", close_spares, METH_NOARGS, nullptr};

// The names this file looks up, interned on first use and kept for the
// process (the toolkit is linked into every module, each with its own copy).
struct coro_names {
    PyObject* throw_ = nullptr;  // "throw"
    PyObject* close = nullptr;
    PyObject* cr_await = nullptr;
};

const coro_names& names() {
    static coro_names n;
    intern_into(n.throw_, "throw");
    intern_into(n.close, "close");
    intern_into(n.cr_await, "cr_await");
    return n;
}

// The outcome of one step of an iterator or of a coroutine body.
enum class step_kind { yielded, returned, raised };
struct step {
    step_kind kind;
    ref value;  // yielded or returned value; empty when raised (the error is pending)
};

step raised() noexcept { return {step_kind::raised, {}}; }

// The step after an iterator call returned NULL: its StopIteration value
// (None when nothing is set), or the pending error.
step stop_value() noexcept {
    PyObject* v = nullptr;
    if (compat::fetch_stop_iteration_value(&v) < 0) return raised();
    return {step_kind::returned, ref::steal(v)};
}

void set_stop_iteration(PyObject* value) noexcept {
    if (compat::raise_kept_stop_iteration(value)) return;
    if (!PyTuple_Check(value) && !PyExceptionInstance_Check(value)) {
        PyErr_SetObject(PyExc_StopIteration, value);
        return;
    }
    // A tuple or an exception given to PyErr_SetObject would become the
    // exception's arguments or the exception itself: wrap it explicitly.
    ref e = ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value));
    if (e) PyErr_SetObject(PyExc_StopIteration, e.get());
}

// Replaces a pending StopIteration by RuntimeError, as PEP 479 asks.
void convert_stop_iteration() noexcept {
    if (PyErr_ExceptionMatches(PyExc_StopIteration))
        compat::raise_from_pending(PyExc_RuntimeError, "coroutine raised StopIteration");
}

bool is_python_coroutine(PyObject* o) noexcept {
    if (PyCoro_CheckExact(o)) return true;
    if (!PyGen_CheckExact(o)) return false;
    return (compat::generator_code_flags(o) & CO_ITERABLE_COROUTINE) != 0;
}

// True when the Python coroutine `o` is suspended in an await of its own:
// its cr_await is None before it starts, after it finishes and while it runs
// its own code.
bool python_coroutine_is_awaiting(PyObject* o) {
    if (!compat::coroutine_may_be_awaiting(o)) return false;
    ref yf = ref::checked(PyObject_GetAttr(o, names().cr_await));
    return yf.get() != Py_None;
}

// The iterator that `await o` delegates to. Throws error_already_set.
ref awaitable_iter(PyObject* o) {
    if (Py_IS_TYPE(o, &coro_type)) {
        if (as_coro(o)->state == coro_state::suspended)
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return ref::borrow(o);
    }
    if (is_python_coroutine(o)) {
        if (PyCoro_CheckExact(o) && python_coroutine_is_awaiting(o))
            raise(PyExc_RuntimeError, "coroutine is being awaited already");
        return ref::borrow(o);
    }
    PyTypeObject* t = Py_TYPE(o);  // borrowed
    if (t->tp_as_async != nullptr && t->tp_as_async->am_await != nullptr) {
        ref it = ref::checked(t->tp_as_async->am_await(o));
        if (Py_IS_TYPE(it.get(), &coro_type) || is_python_coroutine(it.get()))
            raise(PyExc_TypeError, "__await__() returned a coroutine");
        if (!PyIter_Check(it.get())) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'",
                         Py_TYPE(it.get())->tp_name);
            throw error_already_set{};
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.200s can't be used in 'await' expression", t->tp_name);
    throw error_already_set{};
}

step coro_send(coro_object* co, PyObject* arg);
step coro_throw(coro_object* co, PyObject* typ, PyObject* val, PyObject* tb);
PyObject* coro_close(coro_object* co);

// Sends `arg` to an awaited iterator, as YIELD_FROM does.
step delegate_send(PyObject* it, PyObject* arg) {
    if (Py_IS_TYPE(it, &coro_type)) {
        if (Py_EnterRecursiveCall(" while awaiting a coroutine")) return raised();
        step s = coro_send(as_coro(it), arg);
        Py_LeaveRecursiveCall();
        return s;
    }
    PyObject* r = nullptr;
    switch (compat::iter_send(it, arg, &r)) {
    case compat::send_result::yielded:
        return {step_kind::yielded, ref::steal(r)};
    case compat::send_result::returned:
        return {step_kind::returned, ref::steal(r)};
    case compat::send_result::raised:
        break;
    }
    return raised();
}

// Closes an awaited iterator, as gen_close_iter does; -1 with an error set.
int close_iter(PyObject* it) {
    if (Py_IS_TYPE(it, &coro_type)) {
        ref r = ref::steal(coro_close(as_coro(it)));
        return r ? 0 : -1;
    }
    PyObject* meth = nullptr;
    if (compat::get_optional_attr(it, names().close, &meth) < 0) PyErr_WriteUnraisable(it);
    if (meth == nullptr) return 0;
    ref m = ref::steal(meth);
    ref r = ref::steal(PyObject_CallNoArgs(m.get()));
    return r ? 0 : -1;
}

// Destroys the C++ frame (its live locals and parameters) and marks the
// coroutine finished. Keeps the pending exception.
void destroy_frame(coro_object* co) noexcept {
    handle_type h = std::exchange(co->frame, {});
    co->state = coro_state::finished;
    co->start = nullptr;
    PyObject* a = std::exchange(co->start_args[0], nullptr);
    PyObject* b = std::exchange(co->start_args[1], nullptr);
    if (h || a != nullptr || b != nullptr) {
        error_scope keep;
        if (h) h.destroy();
        Py_XDECREF(a);
        Py_XDECREF(b);
    }
}

// Whether the coroutine has a body or a first step left to run.
bool has_work(const coro_object* co) noexcept { return co->frame || co->start != nullptr; }

// Runs the first step of a coroutine made by make_started_coroutine: it
// finishes the coroutine, or hands on the body that goes on from there.
step resume(coro_object* co);
step run_first_step(coro_object* co) {
    first_step_fn fn = std::exchange(co->start, nullptr);
    ref a = ref::steal(std::exchange(co->start_args[0], nullptr));
    ref b = ref::steal(std::exchange(co->start_args[1], nullptr));
    std::optional<first_step> outcome;
    try {
        outcome.emplace(fn(a.get(), b.get()));
    } catch (...) {
        translate_current_exception();
    }
    a.reset();
    b.reset();
    if (!outcome) {
        co->state = coro_state::finished;
        convert_stop_iteration();
        return raised();
    }
    if (outcome->finished()) {
        co->state = coro_state::finished;
        ref value = outcome->take_value();
        if (!value) value = ref::borrow(Py_None);
        return {step_kind::returned, std::move(value)};
    }
    co->frame = outcome->take_body();
    co->frame.promise().owner = reinterpret_cast<PyObject*>(co);
    return resume(co);
}

// Resumes the body (state running, input or error set) until it suspends at
// an await or finishes.
step resume(coro_object* co) {
    handle_type h = co->frame;
    h.resume();
    coro_promise& p = h.promise();
    if (!h.done()) {
        co->state = coro_state::suspended;
        return {step_kind::yielded, std::move(p.yielded)};
    }
    ref result = std::move(p.result);
    py_error err = std::move(p.error);
    destroy_frame(co);
    if (!err.empty()) {
        err.restore();
        convert_stop_iteration();
        return raised();
    }
    if (!result) result = ref::borrow(Py_None);
    return {step_kind::returned, std::move(result)};
}

// Resumes a suspended body with the outcome of its awaited iterator.
step resume_with(coro_object* co, step outcome) {
    coro_promise& p = co->frame.promise();
    p.delegate.reset();
    if (outcome.kind == step_kind::raised)
        p.error = py_error::fetch();
    else
        p.input = std::move(outcome.value);
    return resume(co);
}

// Resumes a suspended body with the pending exception, at its await.
step resume_with_error(coro_object* co) {
    coro_promise& p = co->frame.promise();
    p.error = py_error::fetch();
    p.delegate.reset();
    return resume(co);
}

// Whether send or throw may enter the body: not while it runs, not once it
// has finished (CPython's error for each, set when false).
bool may_enter(const coro_object* co) noexcept {
    switch (co->state) {
    case coro_state::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    case coro_state::finished:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    case coro_state::created:
    case coro_state::suspended:
        break;
    }
    return true;
}

step coro_send(coro_object* co, PyObject* arg) {
    ref keep = ref::borrow(reinterpret_cast<PyObject*>(co));
    if (!may_enter(co)) return raised();
    if (co->state == coro_state::created) {
        if (arg != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return raised();
        }
        co->state = coro_state::running;
        if (co->start != nullptr) return run_first_step(co);
        return resume(co);
    }
    co->state = coro_state::running;
    ref it = co->frame.promise().delegate;
    step s = delegate_send(it.get(), arg);
    if (s.kind == step_kind::yielded) {
        co->state = coro_state::suspended;
        return s;
    }
    return resume_with(co, std::move(s));
}

// The argument checks and normalisation of gen_throw; false with TypeError.
bool prepare_throw(PyObject* typ, PyObject* val, PyObject* tb) noexcept {
    if (tb == Py_None) {
        tb = nullptr;
    } else if (tb != nullptr && !PyTraceBack_Check(tb)) {
        PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
        return false;
    }
    Py_INCREF(typ);
    Py_XINCREF(val);
    Py_XINCREF(tb);
    if (PyExceptionClass_Check(typ)) {
        PyErr_NormalizeException(&typ, &val, &tb);
    } else if (PyExceptionInstance_Check(typ)) {
        if (val != nullptr && val != Py_None) {
            Py_DECREF(typ);
            Py_DECREF(val);
            Py_XDECREF(tb);
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return false;
        }
        Py_XDECREF(val);
        val = typ;
        typ = reinterpret_cast<PyObject*>(Py_TYPE(val));
        Py_INCREF(typ);
        if (tb == nullptr) tb = PyException_GetTraceback(val);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(typ)->tp_name);
        Py_DECREF(typ);
        Py_XDECREF(val);
        Py_XDECREF(tb);
        return false;
    }
    PyErr_Restore(typ, val, tb);
    return true;
}

// Raises the pending exception inside the coroutine at its current point.
step raise_in_body(coro_object* co) {
    if (!may_enter(co)) return raised();
    if (co->state == coro_state::created) {
        // Raised before the first line of the body: nothing in it can catch
        // it, so the body never runs.
        destroy_frame(co);
        if (compat::stop_iteration_before_start_converted) convert_stop_iteration();
        return raised();
    }
    co->state = coro_state::running;
    return resume_with_error(co);
}

step coro_throw(coro_object* co, PyObject* typ, PyObject* val, PyObject* tb) {
    ref keep = ref::borrow(reinterpret_cast<PyObject*>(co));
    if (co->state == coro_state::suspended) {
        ref it = co->frame.promise().delegate;
        if (PyErr_GivenExceptionMatches(typ, PyExc_GeneratorExit)) {
            co->state = coro_state::running;
            int err = close_iter(it.get());
            co->state = coro_state::suspended;
            if (err < 0) {
                co->state = coro_state::running;
                return resume_with_error(co);
            }
            // The body sees GeneratorExit with the iterator already closed
            // (raise_in_body drops it; if the arguments are refused it stays
            // in place, closed, as in CPython).
        } else {
            step s = raised();
            if (Py_IS_TYPE(it.get(), &coro_type)) {
                co->state = coro_state::running;
                s = coro_throw(as_coro(it.get()), typ, val, tb);
            } else {
                ref meth = ref::steal(PyObject_GetAttr(it.get(), names().throw_));
                if (!meth) {
                    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return raised();
                    PyErr_Clear();
                    goto throw_here;
                }
                co->state = coro_state::running;
                PyObject* r;
                if (compat::throw_signature_deprecated && (val != nullptr || tb != nullptr) &&
                    (PyGen_CheckExact(it.get()) || PyCoro_CheckExact(it.get()))) {
                    // The interpreter hands a throw on to a generator without
                    // warning a second time about the deprecated signature:
                    // pass the exception as one normalized value.
                    if (prepare_throw(typ, val, tb)) {
                        py_error thrown = py_error::fetch();
                        r = PyObject_CallOneArg(meth.get(), thrown.value());
                    } else {
                        r = nullptr;
                    }
                } else {
                    r = PyObject_CallFunctionObjArgs(meth.get(), typ, val, tb, nullptr);
                }
                s = r ? step{step_kind::yielded, ref::steal(r)} : stop_value();
            }
            if (s.kind == step_kind::yielded) {
                co->state = coro_state::suspended;
                return s;
            }
            return resume_with(co, std::move(s));
        }
    }
throw_here:
    if (!prepare_throw(typ, val, tb)) return raised();
    if (compat::stop_iteration_at_await_is_result && co->state == coro_state::suspended &&
        PyErr_ExceptionMatches(PyExc_StopIteration)) {
        // The await ends as if its iterator had returned the value.
        PyObject* v = nullptr;
        if (compat::fetch_stop_iteration_value(&v) < 0) return raised();
        co->state = coro_state::running;
        return resume_with(co, step{step_kind::returned, ref::steal(v)});
    }
    return raise_in_body(co);
}

PyObject* coro_close(coro_object* co) {
    ref keep = ref::borrow(reinterpret_cast<PyObject*>(co));
    if (co->state == coro_state::finished) Py_RETURN_NONE;
    if (!may_enter(co)) return nullptr;
    if (co->state == coro_state::created) {
        destroy_frame(co);
        Py_RETURN_NONE;
    }
    co->state = coro_state::running;
    ref it = co->frame.promise().delegate;
    if (close_iter(it.get()) == 0) PyErr_SetNone(PyExc_GeneratorExit);
    step s = resume_with_error(co);
    switch (s.kind) {
    case step_kind::yielded:
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    case step_kind::returned:
        if (compat::close_returns_value) return s.value.release();
        Py_RETURN_NONE;
    case step_kind::raised:
        break;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

// A step as the result of send (or of tp_iternext, which finishes with None
// without setting StopIteration).
PyObject* step_to_python(step s, bool iternext) noexcept {
    switch (s.kind) {
    case step_kind::yielded:
        return s.value.release();
    case step_kind::returned:
        if (!(iternext && s.value.get() == Py_None)) set_stop_iteration(s.value.get());
        return nullptr;
    case step_kind::raised:
        break;
    }
    return nullptr;
}

// ---- the coroutine type -------------------------------------------------

PyObject* coro_iternext(PyObject* self) noexcept {
    return guard_obj([&] { return step_to_python(coro_send(as_coro(self), Py_None), true); });
}

PyObject* coro_send_method(PyObject* self, PyObject* arg) noexcept {
    return guard_obj([&] { return step_to_python(coro_send(as_coro(self), arg), false); });
}

PyObject* coro_throw_method(PyObject* self, PyObject* args) noexcept {
    return guard_obj([&]() -> PyObject* {
        PyObject *typ, *val = nullptr, *tb = nullptr;  // borrowed
        if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
        if (compat::warn_throw_signature(PyTuple_GET_SIZE(args)) < 0) return nullptr;
        return step_to_python(coro_throw(as_coro(self), typ, val, tb), false);
    });
}

PyObject* coro_close_method(PyObject* self, PyObject*) noexcept {
    return guard_obj([&] { return coro_close(as_coro(self)); });
}

// `await c` iterates the coroutine itself, as the interpreter does with its
// own, and refuses one that is suspended in another await.
PyObject* coro_am_await(PyObject* self) noexcept {
    if (as_coro(self)->state == coro_state::suspended) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Py_INCREF(self);
    return self;
}

// PyIter_Send (a Task's step, another coroutine's await through it) takes a
// result from here without a StopIteration, where CPython has am_send.
compat::send_status coro_am_send(PyObject* self, PyObject* arg, PyObject** result) noexcept {
    *result = nullptr;
    step s = raised();
    try {
        s = coro_send(as_coro(self), arg);
    } catch (...) {
        translate_current_exception();
        return compat::send_error;
    }
    switch (s.kind) {
    case step_kind::yielded:
        *result = s.value.release();
        return compat::send_next;
    case step_kind::returned:
        *result = s.value ? s.value.release() : (Py_INCREF(Py_None), Py_None);
        return compat::send_returned;
    case step_kind::raised:
        break;
    }
    return compat::send_error;
}

// __await__() called by name gives an iterator that is not the coroutine
// (as CPython's coroutine_wrapper), whatever the coroutine's state.
PyObject* coro_await_method(PyObject* self, PyObject*) noexcept {
    return guard_obj([&]() -> PyObject* {
        wrapper_object* w = PyObject_GC_New(wrapper_object, &wrapper_type);
        if (w == nullptr) return nullptr;
        Py_INCREF(self);
        w->coro = self;
        w->started = false;
        PyObject_GC_Track(w);
        return reinterpret_cast<PyObject*>(w);
    });
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    coro_object* co = as_coro(self);
    Py_VISIT(co->name);
    Py_VISIT(co->qualname);
    Py_VISIT(co->start_args[0]);
    Py_VISIT(co->start_args[1]);
    if (co->frame) return co->frame.promise().traverse(visit, arg);
    return 0;
}

// Drops the frame of a coroutine the collector found unreachable.
int coro_clear(PyObject* self) noexcept {
    coro_object* co = as_coro(self);
    if (co->state != coro_state::running) destroy_frame(co);
    return 0;
}

// A coroutine dropped before it started warns that it was never awaited; one
// dropped while suspended is closed, as the interpreter closes its own: the
// body gets GeneratorExit at its await, so its handlers and `async with`
// exits run. What the close raises (for example "coroutine ignored
// GeneratorExit" when the body awaits again) is reported as unraisable with
// the coroutine as the object.
void coro_finalize(PyObject* self) noexcept {
    coro_object* co = as_coro(self);
    if (!has_work(co) || co->state == coro_state::running) return;
    error_scope keep;
    if (co->state == coro_state::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%.50S' was never awaited", co->qualname) < 0)
            PyErr_WriteUnraisable(self);
        destroy_frame(co);
        return;
    }
    ref closed = ref::steal(guard_obj([&] { return coro_close(co); }));
    if (!closed && PyErr_Occurred()) PyErr_WriteUnraisable(self);
}

void coro_dealloc(PyObject* self) noexcept {
    coro_object* co = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (co->weakreflist != nullptr) PyObject_ClearWeakRefs(self);
    if (!has_work(co)) {
        // Finished (the usual case): the finalizer would have nothing to do.
        Py_CLEAR(co->name);
        Py_CLEAR(co->qualname);
        release_coroutine(self);
        return;
    }
    // The finalizer may make references to the object: let the collector see it.
    PyObject_GC_Track(self);
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    PyObject_GC_UnTrack(self);
    destroy_frame(co);
    Py_CLEAR(co->name);
    Py_CLEAR(co->qualname);
    release_coroutine(self);
}

PyObject* coro_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<coroutine object %S at %p>", as_coro(self)->qualname, self);
}

PyObject* coro_get_name(PyObject* self, void*) noexcept {
    Py_INCREF(as_coro(self)->name);
    return as_coro(self)->name;
}

int set_str_field(PyObject*& field, PyObject* value, const char* what) noexcept {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    set_field(field, value);
    return 0;
}

int coro_set_name(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(as_coro(self)->name, value, "__name__");
}

PyObject* coro_get_qualname(PyObject* self, void*) noexcept {
    Py_INCREF(as_coro(self)->qualname);
    return as_coro(self)->qualname;
}

int coro_set_qualname(PyObject* self, PyObject* value, void*) noexcept {
    return set_str_field(as_coro(self)->qualname, value, "__qualname__");
}

PyObject* coro_get_running(PyObject* self, void*) noexcept {
    return PyBool_FromLong(as_coro(self)->state == coro_state::running);
}

PyObject* coro_get_await(PyObject* self, void*) noexcept {
    coro_object* co = as_coro(self);
    if (co->state == coro_state::suspended && co->frame.promise().delegate)
        return co->frame.promise().delegate.new_ref();
    Py_RETURN_NONE;
}

// There is no Python frame; None keeps Task.get_stack() and friends working.
PyObject* coro_get_none(PyObject*, void*) noexcept { Py_RETURN_NONE; }

PyMethodDef coro_methods[] = {
    {"send", coro_send_method, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", coro_throw_method, METH_VARARGS,
     "throw(typ[,val[,tb]]) -> raise exception in coroutine,\nreturn next iterated value or raise StopIteration."},
    {"close", coro_close_method, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, "Return an iterator to be used in await expression."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, coro_set_name, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_frame", coro_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyAsyncMethods coro_as_async = compat::async_methods(coro_am_await, coro_am_send);

// ---- the __await__ iterator ---------------------------------------------

// The first step through a new iterator is the start of an `await`: like
// CPython's await, refuse a coroutine that is suspended in another await.
// (The check cannot sit in __await__ itself, which explicit callers may
// use on a suspended coroutine.) Returns the coroutine, or NULL.
PyObject* wrapper_step(PyObject* self) noexcept {
    wrapper_object* w = reinterpret_cast<wrapper_object*>(self);
    if (!w->started) {
        w->started = true;
        if (as_coro(w->coro)->state == coro_state::suspended) {
            PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
            return nullptr;
        }
    }
    return w->coro;
}

PyObject* wrapper_iternext(PyObject* self) noexcept {
    PyObject* co = wrapper_step(self);  // borrowed
    return co ? coro_iternext(co) : nullptr;
}

PyObject* wrapper_send(PyObject* self, PyObject* arg) noexcept {
    PyObject* co = wrapper_step(self);  // borrowed
    return co ? coro_send_method(co, arg) : nullptr;
}

PyObject* wrapper_throw(PyObject* self, PyObject* args) noexcept {
    PyObject* co = wrapper_step(self);  // borrowed
    return co ? coro_throw_method(co, args) : nullptr;
}

PyObject* wrapper_close(PyObject* self, PyObject* args) noexcept {
    return coro_close_method(reinterpret_cast<wrapper_object*>(self)->coro, args);
}

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    Py_VISIT(reinterpret_cast<wrapper_object*>(self)->coro);
    return 0;
}

void wrapper_dealloc(PyObject* self) noexcept {
    PyObject_GC_UnTrack(self);
    Py_CLEAR(reinterpret_cast<wrapper_object*>(self)->coro);
    PyObject_GC_Del(self);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, "send(arg) -> send 'arg' into the wrapped coroutine."},
    {"throw", wrapper_throw, METH_VARARGS, "throw(typ[,val[,tb]]) -> raise exception in the wrapped coroutine."},
    {"close", wrapper_close, METH_NOARGS, "close() -> raise GeneratorExit inside the wrapped coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject coro_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.coroutine",
    .tp_basicsize = sizeof(coro_object),
    .tp_dealloc = coro_dealloc,
    .tp_as_async = &coro_as_async,
    .tp_repr = coro_repr,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A coroutine whose body is native code.",
    .tp_traverse = coro_traverse,
    .tp_clear = coro_clear,
    .tp_weaklistoffset = offsetof(coro_object, weakreflist),
    .tp_iternext = coro_iternext,
    .tp_methods = coro_methods,
    .tp_getset = coro_getset,
    .tp_finalize = coro_finalize,
};

PyTypeObject wrapper_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.coroutine_wrapper",
    .tp_basicsize = sizeof(wrapper_object),
    .tp_dealloc = wrapper_dealloc,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The iterator that __await__ of a native coroutine returns.",
    .tp_traverse = wrapper_traverse,
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = wrapper_iternext,
    .tp_methods = wrapper_methods,
};

bool types_ready = false;

}  // namespace

// ---- the promise and the awaiter ----------------------------------------

namespace detail {

void coro_promise::unhandled_exception() noexcept {
    translate_current_exception();
    error = py_error::fetch();
}

python_awaiter coro_promise::await_transform(coro_body&& body) {
    PyObject* name = owner ? as_coro(owner)->name : nullptr;          // borrowed
    PyObject* qualname = owner ? as_coro(owner)->qualname : nullptr;  // borrowed
    if (name == nullptr) return python_awaiter(make_coroutine(std::move(body), "<body>", "<body>"));
    return python_awaiter(make_coroutine(std::move(body), name, qualname));
}

int coro_promise::traverse(visitproc visit, void* arg) const noexcept {
    Py_VISIT(delegate.get());
    Py_VISIT(yielded.get());
    Py_VISIT(result.get());
    Py_VISIT(input.get());
    if (int rc = error.traverse(visit, arg)) return rc;
    for (std::size_t i = 0; i < ntracked_; ++i) Py_VISIT(tracked_[i]->get());
    return 0;
}

bool python_awaiter::await_ready() {
    ref it = awaitable_iter(held_.get());
    held_.reset();
    step s = delegate_send(it.get(), Py_None);
    switch (s.kind) {
    case step_kind::yielded:
        held_ = std::move(it);
        value_ = std::move(s.value);
        return false;
    case step_kind::returned:
        value_ = std::move(s.value);
        return true;
    case step_kind::raised:
        break;
    }
    throw error_already_set{};
}

void python_awaiter::await_suspend(std::coroutine_handle<coro_promise> h) noexcept {
    promise_ = &h.promise();
    promise_->delegate = std::move(held_);
    promise_->yielded = std::move(value_);
}

ref python_awaiter::await_resume() {
    if (promise_ == nullptr) return std::move(value_);
    if (!promise_->error.empty()) promise_->error.rethrow();
    return std::move(promise_->input);
}

ref lookup_special(PyObject* obj, const char* name) {
    ref key = ref::checked(PyUnicode_InternFromString(name));
    PyObject* attr = compat::type_lookup(Py_TYPE(obj), key.get());  // borrowed
    if (attr == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_AttributeError, key.get());
        throw error_already_set{};
    }
    descrgetfunc get = Py_TYPE(attr)->tp_descr_get;
    if (get == nullptr) return ref::borrow(attr);
    return ref::checked(get(attr, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj))));
}

}  // namespace detail

// ---- creation -----------------------------------------------------------

void ready_coroutine_types() {
    if (types_ready) return;
    require(PyType_Ready(&coro_type));
    require(PyType_Ready(&wrapper_type));
    ref abc = ref::checked(PyImport_ImportModule("collections.abc"));
    ref coroutine_abc = ref::checked(PyObject_GetAttrString(abc.get(), "Coroutine"));
    ref done = ref::checked(PyObject_CallMethod(coroutine_abc.get(), "register", "O",
                                                     reinterpret_cast<PyObject*>(&coro_type)));
    // The kept coroutine objects are freed by an exit function, which runs
    // while the allocator still works; without one, none are kept.
    {
        error_scope keep;
        ref exit_fn = ref::steal(PyCFunction_New(&close_spares_def, nullptr));
        ref atexit = exit_fn ? ref::steal(PyImport_ImportModule("atexit")) : ref();
        ref registered =
            atexit ? ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", exit_fn.get())) : ref();
        if (!registered) {
            PyErr_Clear();
            spares.open = false;
        }
    }
    types_ready = true;
}

PyTypeObject* coroutine_type() noexcept { return &coro_type; }

ref make_coroutine(coro_body body, PyObject* name, PyObject* qualname) {
    ready_coroutine_types();
    coro_object* co = allocate_coroutine();
    if (co == nullptr) throw error_already_set{};
    Py_INCREF(name);
    Py_INCREF(qualname);
    co->name = name;
    co->qualname = qualname;
    co->weakreflist = nullptr;
    co->start = nullptr;
    co->start_args[0] = co->start_args[1] = nullptr;
    co->state = coro_state::created;
    // The coroutine object now owns the C++ frame (destroyed by
    // destroy_frame); the promise's `owner` is a borrowed back-pointer, valid
    // as long as the frame, which never outlives the object.
    co->frame = body.release();
    co->frame.promise().owner = reinterpret_cast<PyObject*>(co);
    PyObject_GC_Track(co);
    return ref::steal(reinterpret_cast<PyObject*>(co));
}

ref make_started_coroutine(first_step_fn step, PyObject* a, PyObject* b, PyObject* name, PyObject* qualname) {
    ready_coroutine_types();
    coro_object* co = allocate_coroutine();
    if (co == nullptr) throw error_already_set{};
    Py_INCREF(name);
    Py_INCREF(qualname);
    Py_XINCREF(a);
    Py_XINCREF(b);
    co->name = name;
    co->qualname = qualname;
    co->weakreflist = nullptr;
    co->frame = {};
    co->start = step;
    co->start_args[0] = a;
    co->start_args[1] = b;
    co->state = coro_state::created;
    PyObject_GC_Track(co);
    return ref::steal(reinterpret_cast<PyObject*>(co));
}

ref make_coroutine(coro_body body, const char* name, const char* qualname) {
    ref n = ref::checked(PyUnicode_InternFromString(name));
    ref q = ref::checked(PyUnicode_InternFromString(qualname));
    return make_coroutine(std::move(body), n.get(), q.get());
}

}  // namespace velder::py
