// AsyncQueue's counters (stats()) and pop_many(). Everything here runs on
// the loop's thread with the GIL, as the rest of AsyncQueue does, so the
// counters live in a side table keyed by the object (the published layout
// has no room for them), dropped when the object is freed.
#include "tidewire/async_queue.hpp"
#include "tidewire/counters.hpp"
#include "tidewire/rings.hpp"
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/coro.hpp"
#include "cpy/method.hpp"

#include <unordered_map>

namespace velder::tidewire {

namespace {

using py::coro_body;
using py::ref;

std::unordered_map<PyObject*, dispatcher_counters> table;  // GIL only

dispatcher_counters& counts_of(PyObject* self) { return table[self]; }

PyObject* ring_field(PyObject* self) noexcept { return reinterpret_cast<VelderAsyncQueue*>(self)->_q; }

PyObject* aq_stats(PyObject* self, PyObject*) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.stats", [&] { return counts_of(self).snapshot(ring_field(self)).release(); });
}

// Appends to `list` the messages waiting in the ring, until it holds `max`.
void take_into(PyObject* self, PyObject* list, std::size_t max) {
    PyObject* qo = ring_field(self);
    if (!has_ring(qo)) return;
    VelderSPSCQueue* q = ring_of(qo);
    receiver_counters& n = counts_of(self).bank_for(qo).recv;
    const char* data = nullptr;
    size_t len = 0;
    while (static_cast<std::size_t>(PyList_Size(list)) < max && q->vtab->try_pop(q, &data, &len) == 1) {
        // Copied at once: the pointer is valid only until the next call on the queue.
        ref msg = ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
        if (!msg || PyList_Append(list, msg.get()) < 0) {
            n.discarded.add();
            throw py::error_already_set{};
        }
        n.delivered.add();
    }
}

// pop_many(max): every waiting message up to `max`, as a list; when none
// is waiting, awaits pop() (the object's own, so that a subclass's wait
// applies) for the first and then takes what followed it.
coro_body pop_many_body(ref self, std::size_t max) {
    ref list = ref::checked(PyList_New(0));
    take_into(self.get(), list.get(), max);
    if (PyList_Size(list.get()) == 0) {
        ref pop = ref::checked(PyObject_GetAttrString(self.get(), "pop"));
        ref coro = ref::checked(PyObject_CallNoArgs(pop.get()));
        pop.reset();
        ref first = co_await std::move(coro);
        py::require(PyList_Append(list.get(), first.get()));
        take_into(self.get(), list.get(), max);
    }
    co_return list;
}

constexpr const char* kPopManyNames[] = {"max"};
constexpr py::params kPopMany{"pop_many", kPopManyNames, 0};

PyObject* pop_many_impl(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::guard_obj_tb(VELDER_TW "AsyncQueue.pop_many", [&] {
        PyObject* v[1];
        py::parse_args(kPopMany, args, nargs, kwnames, v);
        const std::size_t max = v[0] != nullptr ? py::as_size_t(v[0]) : kDefaultBatch;
        if (max == 0) py::raise(PyExc_ValueError, "pop_many: max must be at least 1");
        return py::make_coroutine(pop_many_body(ref::borrow(self), max), "pop_many", "AsyncQueue.pop_many").release();
    });
}

const py::method_def kPopManyDef{"pop_many", "AsyncQueue.pop_many",
                                 "pop_many(self, max=1024): awaits until a message is waiting, then returns a list "
                                 "of every waiting message, at most max",
                                 pop_many_impl, true};

PyMethodDef stats_def = {"stats", aq_stats, METH_NOARGS,
                         "stats(self) -> dict: the queue's counters (stored, refused_*, delivered, queued, capacity, "
                         "dropped)."};

}  // namespace

// Everything here runs with the GIL on the loop's thread, so counting into
// the bank of the current ring is exact, and so is a baseline taken at a
// restart: the figures describe the new ring alone.
void async_queue_counted_push(PyObject* self, int rc) { counts_of(self).bank_for(ring_field(self)).prod.count_push(rc); }

void async_queue_counted_pop(PyObject* self) { counts_of(self).bank_for(ring_field(self)).recv.delivered.add(); }

void async_queue_counted_call(PyObject* self) { counts_of(self).bank_for(ring_field(self)).recv.calls.add(); }

void async_queue_counted_error(PyObject* self) {
    counts_of(self).bank_for(ring_field(self)).recv.callback_errors.add();
}

void async_queue_restart_counters(PyObject* self, PyObject* ring, bool overwrite, std::size_t capacity) {
    counts_of(self).restart(ring, ring_facts{is_own_ring(ring), overwrite, capacity});
}

std::size_t async_queue_waiting(PyObject* self) {
    return static_cast<std::size_t>(counts_of(self).waiting(ring_field(self)));
}

void async_queue_forget_counters(PyObject* self) noexcept { table.erase(self); }

void attach_async_queue_extras(PyTypeObject* type) {
    ref defaults = ref::checked(Py_BuildValue("(n)", static_cast<Py_ssize_t>(kDefaultBatch)));
    py::attach_method(type, kPopManyDef, this_module.name_object(), defaults.get());
    ref fn = ref::checked(PyDescr_NewMethod(type, &stats_def));
    py::require(PyDict_SetItemString(type->tp_dict, "stats", fn.get()));
    PyType_Modified(type);
}

}  // namespace velder::tidewire
