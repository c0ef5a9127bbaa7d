// CBufferView: a reusable view of one payload for native callers. The
// layout and table are VelderCBufferView / VelderCBufferViewVTable of
// <velder/tidewire.h>. From Python the class can only be constructed.
// Every loader needs the GIL.
#include "tidewire/tidewire.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/lifecycle.hpp"

#include <cstddef>

namespace velder::tidewire {

namespace {

using view_t = VelderCBufferView;

// The published layout is the whole instance.
static_assert(offsetof(view_t, vtab) == sizeof(PyObject));
static_assert(offsetof(view_t, data) == 24);
static_assert(offsetof(view_t, size) == 32);
static_assert(offsetof(view_t, msg_kind) == 40);
static_assert(offsetof(view_t, view) == 48 && sizeof(Py_buffer) == 80);
static_assert(offsetof(view_t, holder) == 128);
static_assert(offsetof(view_t, load) == 136);
static_assert(sizeof(view_t) == 144, "the published layout is the whole instance");

view_t* as_view(PyObject* o) noexcept { return reinterpret_cast<view_t*>(o); }

// ------------------------------------------------------------------ loaders

// `obj` must be a bytes object. Nothing is held: `data` points into `obj`,
// which the caller keeps alive for as long as it uses the view.
int load_bytes(view_t* self, PyObject* obj) {
    self->data = PyBytes_AS_STRING(obj);
    self->size = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

// Holds the buffer in `view` (the view owns a reference to the exporter)
// until the next buffer load or deallocation.
int load_buf(view_t* self, PyObject* obj) {
    if (self->view.buf != nullptr) {
        PyBuffer_Release(&self->view);
        self->view.buf = nullptr;
    }
    if (PyObject_GetBuffer(obj, &self->view, PyBUF_SIMPLE) < 0) {
        self->view.buf = nullptr;
        py::add_traceback(VELDER_TW "CBufferView._load_buf");
        return -1;
    }
    self->data = static_cast<const char*>(self->view.buf);
    self->size = static_cast<size_t>(self->view.len);
    return 0;
}

// The UTF-8 form cached inside the str. Nothing is held: the str owns that
// form, and the caller keeps it alive for as long as it uses the view.
int load_str(view_t* self, PyObject* obj) {
    Py_ssize_t n = 0;
    self->data = PyUnicode_AsUTF8AndSize(obj, &n);
    if (self->data == nullptr) {
        py::add_traceback(VELDER_TW "CBufferView._load_str");
        return -1;
    }
    self->size = static_cast<size_t>(n);
    return 0;
}

// Holds bytes(obj) in `holder` (a strong reference owned by the view) until
// the next conversion load or deallocation.
int load_obj(view_t* self, PyObject* obj) {
    Py_CLEAR(self->holder);
    self->holder = PyObject_Bytes(obj);
    if (self->holder == nullptr) {
        py::add_traceback(VELDER_TW "CBufferView._load_obj");
        return -1;
    }
    self->data = PyBytes_AS_STRING(self->holder);
    self->size = static_cast<size_t>(PyBytes_GET_SIZE(self->holder));
    return 0;
}

// Chooses by the payload's type: bytes, str, buffer, anything else.
int load_any(view_t* self, PyObject* obj) {
    int rc;
    if (PyBytes_Check(obj)) {
        rc = load_bytes(self, obj);
    } else if (PyUnicode_Check(obj)) {
        rc = load_str(self, obj);
    } else if (PyObject_CheckBuffer(obj)) {
        rc = load_buf(self, obj);
    } else {
        rc = load_obj(self, obj);
    }
    if (rc < 0) py::add_traceback(VELDER_TW "CBufferView._load");
    return rc;
}

VelderCBufferViewVTable vtable;

velder_cbuf_load_t loader_for(int msg_kind) noexcept {
    switch (msg_kind) {
        case 0: return vtable._load_bytes;
        case 1: return vtable._load_str;
        case 2: return vtable._load_buf;
        case 3: return vtable._load_obj;
        default: return vtable._load;
    }
}

// ------------------------------------------------------------------ slots

PyObject* view_new(PyTypeObject* type, PyObject*, PyObject*) {
    return py::guard_obj([&] {
        PyObject* o = py::alloc_instance(type);
        view_t* self = as_view(o);
        self->vtab = &vtable;
        self->data = nullptr;
        self->size = 0;
        self->msg_kind = 0;
        self->view.buf = nullptr;
        self->view.obj = nullptr;
        self->holder = nullptr;
        self->load = nullptr;
        return o;
    });
}

void view_dealloc(PyObject* o) {
    if (py::finalize_from_dealloc(o, &view_dealloc)) return;
    view_t* self = as_view(o);
    {
        py::error_scope keep;
        if (self->view.buf != nullptr) {
            PyBuffer_Release(&self->view);
            self->view.buf = nullptr;
        }
        Py_CLEAR(self->holder);
    }
    Py_TYPE(o)->tp_free(o);
}

constexpr const char* kInitNames[] = {"msg_kind"};
constexpr py::params kInit{"__init__", kInitNames, 0};

int view_init(PyObject* o, PyObject* args, PyObject* kwds) {
    return py::guard_int_tb(VELDER_TW "CBufferView.__init__", [&] {
        PyObject* values[1];
        py::parse_args(kInit, args, kwds, values);
        int msg_kind = values[0] != nullptr ? py::as_int(values[0]) : 4;
        view_t* self = as_view(o);
        self->msg_kind = msg_kind;
        self->load = loader_for(msg_kind);
        return 0;
    });
}

PyMethodDef view_methods[] = {
    VELDER_REFUSE_PICKLING,
    {nullptr, nullptr, 0, nullptr},
};

// <CBufferView msg_kind=2 (buffer) size=5 holds a buffer>
PyObject* view_repr(PyObject* self) {
    return py::guard_obj([&] {
        auto* v = reinterpret_cast<VelderCBufferView*>(self);
        std::string s = "<";
        s += short_type_name(self);
        if (v->load == nullptr) return repr_text(s + " uninitialised>").release();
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
        return repr_text(s + ">").release();
    });
}

PyTypeObject view_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "velder.utils.tidewire.tidewire.CBufferView",
    .tp_basicsize = sizeof(view_t),
    .tp_dealloc = view_dealloc,
    .tp_repr = view_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "CBufferView(int msg_kind=4) -> None",
    .tp_methods = view_methods,
    .tp_init = view_init,
    .tp_new = view_new,
};

}  // namespace

void register_cbufferview(PyObject* module) {
    vtable._load_bytes = load_bytes;
    vtable._load_buf = load_buf;
    vtable._load_str = load_str;
    vtable._load_obj = load_obj;
    vtable._load = load_any;
    py::add_class(module, &view_type, &vtable, "CBufferView");
}

}  // namespace velder::tidewire
