// AsyncQueue: a ring queue of byte messages for coroutines on one event
// loop. Producers await push_buf / push_obj / push_str, which store the
// message and then notify one waiter of `_notify_cond`; the consumer awaits
// pop() or runs the dispatcher task started by start_dispatcher(), which
// awaits the callback for every message; shutdown() wakes every waiter and
// cancels and awaits that task. The object pickles its field references
// (not the queue's contents) through __pyx_unpickle_AsyncQueue.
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
#include "../cpy/convert.hpp"
#include "../cpy/coro.hpp"
#include "../cpy/dispatch.hpp"
#include "../cpy/lifecycle.hpp"
#include "../cpy/method.hpp"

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
struct aq_names {
    PyObject* Lock = nullptr;
    PyObject* Condition = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* CancelledError = nullptr;
    PyObject* notify = nullptr;
    PyObject* notify_all = nullptr;
    PyObject* wait = nullptr;
    PyObject* cancel = nullptr;
    PyObject* create_task = nullptr;
    PyObject* start_dispatcher = nullptr;
    PyObject* dispatch = nullptr;  // "_AsyncQueue__dispatch"
    PyObject* dict = nullptr;      // "__dict__"
    PyObject* update = nullptr;
    PyObject* new_ = nullptr;  // "__new__"
    PyObject* PickleError = nullptr;
    PyObject* unpickle = nullptr;  // "__pyx_unpickle_AsyncQueue"
    // Coroutine __name__ and __qualname__.
    PyObject* push_buf = nullptr;
    PyObject* push_obj = nullptr;
    PyObject* push_str = nullptr;
    PyObject* pop = nullptr;
    PyObject* dispatch_name = nullptr;  // "__dispatch"
    PyObject* shutdown = nullptr;
    PyObject* q_push_buf = nullptr;
    PyObject* q_push_obj = nullptr;
    PyObject* q_push_str = nullptr;
    PyObject* q_pop = nullptr;
    PyObject* q_dispatch = nullptr;
    PyObject* q_shutdown = nullptr;
};
aq_names s;

VelderAsyncQueueVTable vtable;
extern PyTypeObject aq_type;

// The handler that ends each coroutine body: a failure gets the traceback
// entry of its method, then propagates.
#define VELDER_AQ_BODY_FAILED(name)                       \
    catch (...) {                                         \
        py::translate_current_exception();                \
        py::add_traceback(VELDER_TW "AsyncQueue." name);  \
        throw py::error_already_set{};                    \
    }

// ------------------------------------------------------------ ring access

// The ring queue of `self`; RuntimeError when there is none.
VelderSPSCQueue* ring(PyObject* self) {
    PyObject* q = as_aq(self)->_q;  // borrowed
    if (q == Py_None || spsc_type == nullptr || !PyObject_TypeCheck(q, spsc_type))
        py::raise(PyExc_RuntimeError, kNoRing);
    return ring_of(q);
}

// Stores a payload; the ring queue copies it before returning.
int ring_push(PyObject* self, const char* data, size_t len) {
    VelderSPSCQueue* q = ring(self);
    return q->vtab->try_push(q, data, len);
}

// A bytes copy of the next message, or an empty ref when there is none now.
ref take(PyObject* self) {
    VelderSPSCQueue* q = ring(self);
    const char* data = nullptr;
    size_t len = 0;
    if (q->vtab->try_pop(q, &data, &len) != 1) return {};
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

// The block of `async with cond: cond.<method>()` (`method` is an interned
// name), for py::async_with awaited directly by the body, which saves a
// nested coroutine per call.
auto call_under_lock(const ref& cond, PyObject* method) {
    return [&cond, method] { ref r = ref::checked(PyObject_CallMethodNoArgs(cond.get(), method)); };
}

// The block of `async with cond: await cond.wait()`.
auto wait_under_lock(const ref& cond) {
    return [&cond]() -> coro_body {
        co_await ref::checked(PyObject_CallMethodNoArgs(cond.get(), s.wait));
        co_return nullptr;
    };
}

// ------------------------------------------------------------ producers

coro_body push_buf_body(ref self, ref msg) {
    int rc = 0;
    try {
        held_buffer view;
        view.request(msg.get());
        rc = ring_push(self.get(), view.data(), view.size());
        if (rc > 0) {
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            co_await py::async_with(cond, call_under_lock(cond, s.notify));
        }
    }
    VELDER_AQ_BODY_FAILED("push_buf")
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
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            co_await py::async_with(cond, call_under_lock(cond, s.notify));
        }
    }
    VELDER_AQ_BODY_FAILED("push_obj")
    // The ring queue's result: > 0 stored, 0 full, < 0 refused (never fits,
    // closed, wrong family), so that a producer can tell a lost message.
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
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            co_await py::async_with(cond, call_under_lock(cond, s.notify));
        }
    }
    VELDER_AQ_BODY_FAILED("push_str")
    // The ring queue's result: > 0 stored, 0 full, < 0 refused (never fits,
    // closed, wrong family), so that a producer can tell a lost message.
    co_return ref::checked(PyLong_FromLong(rc));
}

// ------------------------------------------------------------ consumers

coro_body pop_body(ref self) {
    try {
        for (;;) {
            if (ref msg = take(self.get())) co_return msg;
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            co_await py::async_with(cond, wait_under_lock(cond));
        }
    }
    VELDER_AQ_BODY_FAILED("pop")
}

coro_body dispatch_body(ref self) {
    try {
        for (;;) {
            if (ref msg = take(self.get())) {
                ref callback = ref::borrow(as_aq(self.get())->_callback);
                ref awaitable = ref::checked(PyObject_CallOneArg(callback.get(), msg.get()));
                msg.reset();
                callback.reset();
                co_await std::move(awaitable);
                continue;
            }
            ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
            co_await py::async_with(cond, wait_under_lock(cond));
        }
    }
    VELDER_AQ_BODY_FAILED("__dispatch")
}

coro_body shutdown_body(ref self) {
    try {
        ref cond = ref::borrow(as_aq(self.get())->_notify_cond);
        co_await py::async_with(cond, call_under_lock(cond, s.notify_all));
        cond.reset();
        ref task = ref::borrow(as_aq(self.get())->_task);
        if (task.get() == Py_None) co_return nullptr;
        ref cancelled = ref::checked(PyObject_CallMethodNoArgs(task.get(), s.cancel));
        cancelled.reset();
        py::py_error failure;
        try {
            co_await task;
        } catch (const py::error_already_set&) {
            failure = py::py_error::fetch();
        }
        if (!failure.empty()) {
            ref asyncio = global(names.asyncio);
            ref cancelled_error = ref::checked(PyObject_GetAttr(asyncio.get(), s.CancelledError));
            if (!failure.matches(cancelled_error.get())) failure.rethrow();
        }
    }
    VELDER_AQ_BODY_FAILED("shutdown")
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
    return producer_method<push_buf_body>(VELDER_TW "AsyncQueue.push_buf", kPushBuf, s.push_buf, s.q_push_buf, self,
                                          args, nargs, kwnames);
}

PyObject* push_obj_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method<push_obj_body>(VELDER_TW "AsyncQueue.push_obj", kPushObj, s.push_obj, s.q_push_obj, self,
                                          args, nargs, kwnames);
}

PyObject* push_str_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return producer_method<push_str_body>(VELDER_TW "AsyncQueue.push_str", kPushStr, s.push_str, s.q_push_str, self,
                                          args, nargs, kwnames);
}

PyObject* pop_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.pop", [&] {
        py::parse_args(kPop, args, nargs, kwnames, nullptr);
        return py::make_coroutine(pop_body(ref::borrow(self)), s.pop, s.q_pop).release();
    });
}

PyObject* dispatch_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__dispatch", [&] {
        py::parse_args(kDispatch, args, nargs, kwnames, nullptr);
        return py::make_coroutine(dispatch_body(ref::borrow(self)), s.dispatch_name, s.q_dispatch).release();
    });
}

PyObject* shutdown_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.shutdown", [&] {
        ref excinfo;  // accepted and unused
        py::parse_args(kShutdown, args, nargs, kwnames, nullptr, &excinfo);
        return py::make_coroutine(shutdown_body(ref::borrow(self)), s.shutdown, s.q_shutdown).release();
    });
}

PyObject* start_dispatcher_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Slot 0 of the table, and the body of the Python method.
PyObject* start_dispatcher_entry(aq_t* self_aq, PyObject* callback, int skip_dispatch) {
    PyObject* self = reinterpret_cast<PyObject*>(self_aq);
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.start_dispatcher", [&]() -> PyObject* {
        if (!skip_dispatch) {
            if (ref override_ = py::find_override(self, s.start_dispatcher, &start_dispatcher_impl))
                return py::require(PyObject_CallOneArg(override_.get(), callback));
        }
        Py_INCREF(callback);
        py::set_field(self_aq->_callback, callback);
        ref coro = ref::checked(PyObject_CallMethodNoArgs(self, s.dispatch));
        ref loop = ref::borrow(self_aq->_loop);
        ref task = ref::checked(PyObject_CallMethodOneArg(loop.get(), s.create_task, coro.get()));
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
        ref dict = ref::steal(PyObject_GetAttr(self, s.dict));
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
        ref func = global(s.unpickle);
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
    if (q != Py_None && (spsc_type == nullptr || !PyObject_TypeCheck(q, spsc_type))) {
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
            ref dict = ref::checked(PyObject_GetAttr(self, s.dict));
            ref r = ref::checked(PyObject_CallMethodOneArg(dict.get(), s.update, extra));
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
            ref error = ref::checked(PyObject_GetAttr(pickle.get(), s.PickleError));
            PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                         static_cast<unsigned>(static_cast<unsigned long>(checksum) & 0xffffffffUL),
                         static_cast<unsigned>(kChecksum), static_cast<unsigned>(kChecksumSha1),
                         static_cast<unsigned>(kChecksumMd5), kFieldList);
            throw py::error_already_set{};
        }
        ref result = ref::checked(
            PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(&aq_type), s.new_, v[0]));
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

        if (spsc_type == nullptr) py::raise(PyExc_RuntimeError, "the ring queue type SPSCQueue is not imported");
        ref q = ref::checked(PyObject_CallFunctionObjArgs(
            reinterpret_cast<PyObject*>(spsc_type), py::to_py(slot_size).get(), py::to_py(capacity).get(),
            overwrite ? Py_True : Py_False, zerocopy ? Py_True : Py_False, block_on_full ? Py_True : Py_False,
            nullptr));
        aq_t* self = as_aq(o);
        py::set_field(self->_q, q.release());

        ref asyncio = global(names.asyncio);
        ref lock = ref::checked(PyObject_CallMethodNoArgs(asyncio.get(), s.Lock));
        py::set_field(self->_lock, lock.release());

        asyncio = global(names.asyncio);
        ref lock_now = ref::borrow(self->_lock);
        ref cond = ref::checked(PyObject_CallMethodOneArg(asyncio.get(), s.Condition, lock_now.get()));
        py::set_field(self->_notify_cond, cond.release());

        if (loop == Py_None) {
            asyncio = global(names.asyncio);
            ref running = ref::steal(PyObject_CallMethodNoArgs(asyncio.get(), s.get_running_loop));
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
        {&s.Lock, "Lock"},
        {&s.Condition, "Condition"},
        {&s.get_running_loop, "get_running_loop"},
        {&s.CancelledError, "CancelledError"},
        {&s.notify, "notify"},
        {&s.notify_all, "notify_all"},
        {&s.wait, "wait"},
        {&s.cancel, "cancel"},
        {&s.create_task, "create_task"},
        {&s.start_dispatcher, "start_dispatcher"},
        {&s.dispatch, "_AsyncQueue__dispatch"},
        {&s.dict, "__dict__"},
        {&s.update, "update"},
        {&s.new_, "__new__"},
        {&s.PickleError, "PickleError"},
        {&s.unpickle, "__pyx_unpickle_AsyncQueue"},
        {&s.push_buf, "push_buf"},
        {&s.push_obj, "push_obj"},
        {&s.push_str, "push_str"},
        {&s.pop, "pop"},
        {&s.dispatch_name, "__dispatch"},
        {&s.shutdown, "shutdown"},
        {&s.q_push_buf, "AsyncQueue.push_buf"},
        {&s.q_push_obj, "AsyncQueue.push_obj"},
        {&s.q_push_str, "AsyncQueue.push_str"},
        {&s.q_pop, "AsyncQueue.pop"},
        {&s.q_dispatch, "AsyncQueue.__dispatch"},
        {&s.q_shutdown, "AsyncQueue.shutdown"},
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
    for (const py::method_def& def : kMethods) py::attach_method(&aq_type, def, frame.name_object());
}

void add_unpickle_async_queue(PyObject* module) {
    frame.set_attr("__pyx_unpickle_AsyncQueue",
                   ref::checked(PyCFunction_NewEx(&kUnpickleDef, module, frame.name_object())));
}

}  // namespace velder::tidewire
