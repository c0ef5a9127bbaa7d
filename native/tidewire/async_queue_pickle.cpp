// AsyncQueue's pickling: __reduce__ and __setstate__, and the module
// function __pyx_unpickle_AsyncQueue that pickle calls back. The state is
// the seven field references in the order of their names (not the ring
// queue's contents), checked by a digest of those names.
#include "tidewire/async_queue.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/method.hpp"
#include "tidewire/rings.hpp"

namespace velder::tidewire {

namespace aq {

using py::ref;

namespace {

constexpr long kChecksum = 0xb5fb52f;      // SHA-256 of the field names
constexpr long kChecksumSha1 = 0x4bd5b12;  // older layouts' digests
constexpr long kChecksumMd5 = 0x5d4ebbc;
constexpr const char* kFieldList = "_callback, _lock, _loop, _notify_cond, _q, _running, _task";

// __reduce__(): (unpickle, (type, checksum, state)) when every object field
// is None and there is no instance dict, else (unpickle, (type, checksum,
// None), state).
}  // namespace

PyObject* aq_reduce(PyObject* self, PyObject* args, PyObject* kwds) noexcept {

    return py::guard_obj_tb(VELDER_TW "AsyncQueue.__reduce__", [&] {
        py::parse_no_args("__reduce__", args, kwds);
        aq_t* o = as_aq(self);
        ref state = ref::checked(PyTuple_Pack(7, o->_callback, o->_lock, o->_loop, o->_notify_cond, o->_q,
                                              o->_running ? Py_True : Py_False, o->_task));
        ref dict = ref::steal(PyObject_GetAttr(self, names.dict));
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
        ref func = global(names.unpickle);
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

namespace {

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
            ref dict = ref::checked(PyObject_GetAttr(self, names.dict));
            ref r = ref::checked(PyObject_CallMethodOneArg(dict.get(), names.update, extra));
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

}  // namespace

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

namespace {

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
            ref error = ref::checked(PyObject_GetAttr(pickle.get(), names.PickleError));
            PyErr_Format(error.get(), "Incompatible checksums (0x%x vs (0x%x, 0x%x, 0x%x) = (%s))",
                         static_cast<unsigned>(static_cast<unsigned long>(checksum) & 0xffffffffUL),
                         static_cast<unsigned>(kChecksum), static_cast<unsigned>(kChecksumSha1),
                         static_cast<unsigned>(kChecksumMd5), kFieldList);
            throw py::error_already_set{};
        }
        ref result = ref::checked(
            PyObject_CallMethodOneArg(reinterpret_cast<PyObject*>(&aq_type), names.new_, v[0]));
        if (state != Py_None) set_state_tb(result.get(), state);
        return result.release();
    });
}

// A builtin function, so that pickle refers to it by its module and name.
PyObject* unpickle_fastcall(PyObject* module, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return unpickle_impl(module, args, nargs, kwnames);
}

PyMethodDef kUnpickleDef = {
    "__pyx_unpickle_AsyncQueue",
    py::as_cfunction(&unpickle_fastcall),
    METH_FASTCALL | METH_KEYWORDS,
    "__pyx_unpickle_AsyncQueue(__pyx_type, long __pyx_checksum, tuple __pyx_state)",
};

}  // namespace

}  // namespace aq

void add_unpickle_async_queue(PyObject* module) {
    this_module.set_attr("__pyx_unpickle_AsyncQueue",
                   py::ref::checked(PyCFunction_NewEx(&aq::kUnpickleDef, module, this_module.name_object())));
}

}  // namespace velder::tidewire
