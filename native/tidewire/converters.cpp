// The four payload converters exported in __pyx_capi__. Each turns a Python
// payload into a (pointer, length) pair; they need the GIL and return 0, or
// -1 with a Python exception set. What keeps the bytes alive is told in
// <velder/tidewire.h>.
#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

namespace {

int obj_to_cbuf(PyObject* obj, PyObject** holder, char const** data, size_t* len) {
    *holder = PyObject_Bytes(obj);
    if (*holder == nullptr) return -1;
    *data = PyBytes_AS_STRING(*holder);
    *len = static_cast<size_t>(PyBytes_GET_SIZE(*holder));
    return 0;
}

int buf_to_cbuf(PyObject* obj, Py_buffer* view, char const** data, size_t* len) {
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0) return -1;
    *data = static_cast<const char*>(view->buf);
    *len = static_cast<size_t>(view->len);
    return 0;
}

// `obj` must be a bytes object; the caller checks.
int bytes_to_cbuf(PyObject* obj, char const** data, size_t* len) {
    *data = PyBytes_AS_STRING(obj);
    *len = static_cast<size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

int str_to_cbuf(PyObject* obj, char const** data, size_t* len) {
    Py_ssize_t n = 0;
    *data = PyUnicode_AsUTF8AndSize(obj, &n);
    if (*data == nullptr) return -1;
    *len = static_cast<size_t>(n);
    return 0;
}

// Compile-time check that the functions have the published signatures.
[[maybe_unused]] constexpr velder_obj_to_cbuf_t kObj = &obj_to_cbuf;
[[maybe_unused]] constexpr velder_buf_to_cbuf_t kBuf = &buf_to_cbuf;
[[maybe_unused]] constexpr velder_bytes_to_cbuf_t kBytes = &bytes_to_cbuf;
[[maybe_unused]] constexpr velder_str_to_cbuf_t kStr = &str_to_cbuf;

template <class F>
void export_one(PyObject* capi, const char* name, F* fn, const char* signature) {
    py::ref capsule = py::ref::checked(PyCapsule_New(reinterpret_cast<void*>(fn), signature, nullptr));
    py::require(PyDict_SetItemString(capi, name, capsule.get()));
}

}  // namespace

void export_converters(PyObject* capi) {
    export_one(capi, "obj_to_cbuf", &obj_to_cbuf, VELDER_SIG_OBJ_TO_CBUF);
    export_one(capi, "buf_to_cbuf", &buf_to_cbuf, VELDER_SIG_BUF_TO_CBUF);
    export_one(capi, "bytes_to_cbuf", &bytes_to_cbuf, VELDER_SIG_BYTES_TO_CBUF);
    export_one(capi, "str_to_cbuf", &str_to_cbuf, VELDER_SIG_STR_TO_CBUF);
}

}  // namespace velder::tidewire
