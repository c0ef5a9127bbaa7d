// Conveniences of the bridge's classes for Python users: with-blocks and
// is_running() on both dispatchers, and a repr for SyncDispatcher,
// AsyncDispatcher, VelPipe and CBufferView that says what the object is
// doing. All of them are methods or the repr slot: the instance layouts and
// native tables stay as they are, and a Python subclass keeps its own
// attributes of any name (a `self.running` of its own, say).
//
// Every function here runs with the GIL held and reads only fields that the
// Python thread owns, or the atomic fields with atomic loads.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/compat.hpp"
#include "cpy/convert.hpp"
#include "cpy/lifecycle.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <string>

namespace velder::tidewire {

namespace {

using py::ref;

// The class name a repr shows: the last part of a static type's dotted
// name, a Python subclass's own name.
const char* short_type_name(PyObject* o) noexcept { return py::compat::type_short_name(Py_TYPE(o)); }

const char* yes_no(bool b) noexcept { return b ? "True" : "False"; }

// What a repr says about the ring queue `q` (an SPSCQueue): its sizes, how
// many messages wait in it, and the flags that are set.
std::string ring_summary(PyObject* q) {
    ref slot_size = ref::checked(PyObject_GetAttr(q, names.slot_size));
    ref capacity = ref::checked(PyObject_GetAttr(q, names.capacity));
    const size_t slot = py::as_size_t(slot_size.get());
    const size_t cap = py::as_size_t(capacity.get());
    VelderSPSCQueue* ring = ring_of(q);
    const size_t queued = ring->vtab->size(ring);
    std::string out = "slot_size=" + std::to_string(slot) + " capacity=" + std::to_string(cap) +
                      " queued=" + std::to_string(queued);
    PyObject* const flags[] = {names.overwrite, names.zerocopy, names.block_on_full};
    for (PyObject* flag : flags) {
        ref v = ref::checked(PyObject_GetAttr(q, flag));
        if (py::as_bool(v.get())) {
            out += ' ';
            out += PyUnicode_AsUTF8(flag);
        }
    }
    return out;
}

// " 127.0.0.1:40123" while a wake-up descriptor is published, else "".
// The descriptor field is shared with producer threads and close(), which
// use it atomically; a repr only needs its current value.
std::string wakeup_address(int& sock_fd, const sockaddr_in& addr) {
    if (std::atomic_ref<int>(sock_fd).load(std::memory_order_seq_cst) == -1) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return {};
    return std::string(" ") + text + ":" + std::to_string(ntohs(addr.sin_port));
}

ref text(const std::string& s) { return ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

constexpr const char* kExitNames[] = {"exc_type", "exc_value", "traceback"};

// __exit__ of both dispatchers: close() through the attribute, so that a
// subclass's own close runs; the exception of the block, if any, goes on.
PyObject* exit_by_closing(const char* tbname, PyObject* self, PyObject* args, PyObject* kwds) {
    return py::guard_obj_tb(tbname, [&] {
        static constexpr py::params kExit{"__exit__", kExitNames, 3};
        PyObject* v[3];
        py::parse_args(kExit, args, kwds, v);
        ref r = ref::checked(PyObject_CallMethodNoArgs(self, names.close));
        return py::none().release();
    });
}

// ------------------------------------------------------------ SyncDispatcher

using sd_t = VelderSyncDispatcher;

sd_t* as_sd(PyObject* o) noexcept { return reinterpret_cast<sd_t*>(o); }

// `running` is 1 from allocation until close(); `_started` is set once a
// receiver thread was started. `running` is shared with the receiver thread,
// hence the atomic read.
bool sd_closed(sd_t* d) noexcept {
    return std::atomic_ref<unsigned char>(d->running).load(std::memory_order_seq_cst) == 0;
}

bool sd_running(sd_t* d) noexcept { return sync_dispatcher_receiver_alive(reinterpret_cast<PyObject*>(d)); }

}  // namespace

const char sync_dispatcher_is_running_doc[] =
    "is_running($self, /)\n--\n\n"
    "True while the dispatcher is set up and its receiver thread delivers messages: False before setup(), "
    "after close(), and once the receiver ended after a callback error.";

PyObject* sync_dispatcher_is_running(PyObject* self, PyObject*) { return PyBool_FromLong(sd_running(as_sd(self))); }

const char dispatcher_enter_doc[] =
    "__enter__($self, /)\n--\n\nReturns the dispatcher itself; the with-block calls close() when it ends.";

PyObject* dispatcher_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

const char dispatcher_exit_doc[] =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
    "Calls close(); an exception raised in the with-block propagates.";

PyObject* sync_dispatcher_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    return exit_by_closing(VELDER_TW "SyncDispatcher.__exit__", self, args, kwds);
}

// <SyncDispatcher running nonblocking=True fixed slot_size=2048
//  capacity=16384 queued=0 127.0.0.1:40123>
PyObject* sync_dispatcher_repr(PyObject* self) {
    return py::guard_obj([&] {
        sd_t* d = as_sd(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(d->queue)) return text(s + " uninitialised>").release();
        // "stopped": the receiver ended after a callback error, without close().
        if (sd_running(d)) s += " running";
        else if (sd_closed(d)) s += " closed";
        else s += sync_dispatcher_receiver_failed(self) ? " stopped" : " idle";
        s += " nonblocking=";
        s += yes_no(d->nonblocking != 0);
        s += d->variable_size ? " variable" : " fixed";
        s += ' ' + ring_summary(d->queue);
        if (d->thread != 0) s += " joinable";  // a receiver thread that close() has not joined yet
        s += wakeup_address(d->sock_fd, d->addr);
        return text(s + ">").release();
    });
}

// ------------------------------------------------------------ AsyncDispatcher

namespace {

using ad_t = VelderAsyncDispatcher;

ad_t* as_ad(PyObject* o) noexcept { return reinterpret_cast<ad_t*>(o); }

// The reader task runs while the dispatcher is not closed and its task (set
// by setup(), dropped by close()) has not finished; it finishes early when
// a callback raised or returned something that cannot be awaited.
bool ad_running(ad_t* d) { return async_dispatcher_receiver_alive(reinterpret_cast<PyObject*>(d)); }

}  // namespace

const char async_dispatcher_is_running_doc[] =
    "is_running($self, /)\n--\n\n"
    "True while the dispatcher is set up and its reader task is alive: False before setup(), after close(), "
    "and once the reader task ended (for example after a callback raised).";

PyObject* async_dispatcher_is_running(PyObject* self, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "AsyncDispatcher.is_running",
                            [&] { return PyBool_FromLong(ad_running(as_ad(self))); });
}


PyObject* async_dispatcher_exit(PyObject* self, PyObject* args, PyObject* kwds) {
    return exit_by_closing(VELDER_TW "AsyncDispatcher.__exit__", self, args, kwds);
}

// <AsyncDispatcher running fixed slot_size=2048 capacity=16384 queued=0
//  127.0.0.1:40123>; "stopped" when the reader task ended without close().
PyObject* async_dispatcher_repr(PyObject* self) {
    return py::guard_obj([&] {
        ad_t* d = as_ad(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(d->queue)) return text(s + " uninitialised>").release();
        if (!d->running) s += " closed";
        else if (d->task == Py_None) s += " idle";
        else s += ad_running(d) ? " running" : " stopped";
        s += d->variable_size ? " variable" : " fixed";
        s += ' ' + ring_summary(d->queue);
        s += wakeup_address(d->sock_fd, d->addr);
        return text(s + ">").release();
    });
}

// ------------------------------------------------------------ VelPipe

// <VelPipe fixed slot_size=2048 capacity=16384 queued=0>, with "closed"
// once the ring queue refuses pushes.
PyObject* velpipe_repr(PyObject* self) {
    return py::guard_obj([&] {
        auto* p = reinterpret_cast<VelderVelPipe*>(self);
        std::string s = "<";
        s += short_type_name(self);
        if (!has_ring(p->_q) || p->push_fn == nullptr) return text(s + " uninitialised>").release();
        s += p->push_fn == p->vtab->push_var ? " variable" : " fixed";
        s += ' ' + ring_summary(p->_q);
        ref closed = ref::checked(PyObject_GetAttrString(p->_q, "closed"));
        if (py::as_bool(closed.get())) s += " closed";
        return text(s + ">").release();
    });
}

// ------------------------------------------------------------ CBufferView

// <CBufferView msg_kind=2 (buffer) size=5 holds a buffer>
PyObject* cbufferview_repr(PyObject* self) {
    return py::guard_obj([&] {
        auto* v = reinterpret_cast<VelderCBufferView*>(self);
        std::string s = "<";
        s += short_type_name(self);
        if (v->load == nullptr) return text(s + " uninitialised>").release();
        const char* kind = "chosen per payload";
        switch (v->msg_kind) {
            case 0: kind = "bytes"; break;
            case 1: kind = "str"; break;
            case 2: kind = "buffer"; break;
            case 3: kind = "bytes() conversion"; break;
            default: break;
        }
        s += " msg_kind=" + std::to_string(v->msg_kind) + " (" + kind + ") size=" + std::to_string(v->size);
        if (v->view.buf != nullptr) s += " holds a buffer";
        if (v->holder != nullptr) s += " holds bytes";
        return text(s + ">").release();
    });
}

}  // namespace velder::tidewire
