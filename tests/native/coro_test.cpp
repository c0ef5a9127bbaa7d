// Test-only extension `_velder_coro_test`: coroutine functions whose bodies
// are written with the native coroutine machinery of native/cpy/coro.hpp.
// Each has a Python `async def` twin in tests/test_coroutine.py that serves
// as the oracle.
#include "cpy/coro.hpp"

#include <string>
#include <utility>

namespace {

using velder::py::async_with;
using velder::py::coro_body;
using velder::py::error_already_set;
using velder::py::error_matches;
using velder::py::py_error;
using velder::py::ref;

ref asyncio_attr(const char* name) {
    ref mod = ref::checked(PyImport_ImportModule("asyncio"));
    return ref::checked(PyObject_GetAttrString(mod.get(), name));
}

ref sleep0() {
    ref sleep = asyncio_attr("sleep");
    ref zero = ref::checked(PyLong_FromLong(0));
    return ref::checked(PyObject_CallOneArg(sleep.get(), zero.get()));
}

// A simple (flags 0) buffer view held for the lifetime of the object.
class buffer_view {
public:
    explicit buffer_view(PyObject* o) {
        velder::py::require(PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE));
    }
    ~buffer_view() { PyBuffer_Release(&view_); }
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;
    [[nodiscard]] Py_ssize_t size() const noexcept { return view_.len; }

private:
    Py_buffer view_{};
};

// async def add_later(a, b): await asyncio.sleep(0); return a + b
coro_body add_later(ref a, ref b) {
    co_await sleep0();
    co_return ref::checked(PyNumber_Add(a.get(), b.get()));
}

// async def await_it(x): return await x
coro_body await_it(ref x) { co_return co_await x; }

// async def call_it(f): return f()
coro_body call_it(ref f) { co_return ref::checked(PyObject_CallNoArgs(f.get())); }

// async def await_all(xs): results = []; for x in xs: results.append(await x); return results
coro_body await_all(ref xs) {
    ref results = ref::checked(PyList_New(0));
    ref it = ref::checked(PyObject_GetIter(xs.get()));
    while (ref x = ref::steal(PyIter_Next(it.get()))) {
        ref r = co_await x;
        velder::py::require(PyList_Append(results.get(), r.get()));
    }
    if (PyErr_Occurred()) throw error_already_set{};
    co_return results;
}

// async def catch_all(x):
//     try: return await x
//     except Exception as e: return ("caught", type(e).__name__, str(e))
coro_body catch_all(ref x) {
    py_error caught;
    try {
        co_return co_await x;
    } catch (const error_already_set&) {
        if (!error_matches(PyExc_Exception)) throw;
        caught = py_error::fetch();
    }
    ref text = ref::checked(PyObject_Str(caught.value()));
    co_return ref::checked(Py_BuildValue("(ssO)", "caught", Py_TYPE(caught.value())->tp_name, text.get()));
}

// async def catch_cancel(x):
//     try: await x
//     except asyncio.CancelledError: await asyncio.sleep(0); return "cancelled"
//     return "completed"
coro_body catch_cancel(ref x) {
    py_error caught;
    try {
        co_await x;
    } catch (const error_already_set&) {
        caught = py_error::fetch();  // before any other Python call
    }
    if (caught.empty()) co_return ref::checked(PyUnicode_FromString("completed"));
    ref cancelled_error = asyncio_attr("CancelledError");
    if (!caught.matches(cancelled_error.get())) caught.rethrow();
    co_await sleep0();
    co_return ref::checked(PyUnicode_FromString("cancelled"));
}

// async def hold(buf, x): <take a simple buffer of buf>; await x; return len(buffer)
coro_body hold(ref buf, ref x) {
    buffer_view view(buf.get());
    co_await x;
    co_return ref::checked(PyLong_FromSsize_t(view.size()));
}

// async def with_cm(cm, action):
//     async with cm:
//         r = action()
//         if r is not None: await r
//     return "done"
coro_body with_cm(ref cm, ref action) {
    co_await async_with(cm, [&]() -> coro_body {
        ref r = ref::checked(PyObject_CallNoArgs(action.get()));
        if (r.get() != Py_None) co_await r;
        co_return nullptr;
    });
    co_return ref::checked(PyUnicode_FromString("done"));
}

// async def with_cm_plain(cm, f):
//     async with cm as entered: f(entered)
//     return "done"
coro_body with_cm_plain(ref cm, ref f) {
    co_await async_with(cm, [&](ref entered) { ref r = ref::checked(PyObject_CallOneArg(f.get(), entered.get())); });
    co_return ref::checked(PyUnicode_FromString("done"));
}

// async def nested(x): return await await_it(x)    (a coroutine object)
coro_body nested(ref x) {
    ref inner = velder::py::make_coroutine(await_it(x), "await_it", "Native.await_it");
    co_return co_await inner;
}

// async def nested(x): return await await_it(x)    (a body awaited directly)
coro_body nested_body(ref x) { co_return co_await await_it(x); }

// async def ignore_exit(x, y):
//     try: return await x
//     except GeneratorExit: pass
//     return await y
coro_body ignore_exit(ref x, ref y) {
    try {
        co_return co_await x;
    } catch (const error_already_set&) {
        if (!error_matches(PyExc_GeneratorExit)) throw;
        PyErr_Clear();
    }
    co_return co_await y;
}

// async def exit_value(x):
//     try: return await x
//     except GeneratorExit: return "closed"
coro_body exit_value(ref x) {
    try {
        co_return co_await x;
    } catch (const error_already_set&) {
        if (!error_matches(PyExc_GeneratorExit)) throw;
        PyErr_Clear();
    }
    co_return ref::checked(PyUnicode_FromString("closed"));
}

// ---- module functions: check the argument count, make the coroutine -----

template <auto Fn, std::size_t N>
PyObject* entry(const char* name, PyObject* const* args, Py_ssize_t nargs) noexcept {
    return velder::py::guard_obj([&]() -> PyObject* {
        if (nargs != static_cast<Py_ssize_t>(N)) {
            PyErr_Format(PyExc_TypeError, "%s() takes %zu arguments (%zd given)", name, N, nargs);
            return nullptr;
        }
        std::string qualname = std::string("Native.") + name;
        auto call = [&]<std::size_t... I>(std::index_sequence<I...>) {
            return Fn(ref::borrow(args[I])...);
        };
        return velder::py::make_coroutine(call(std::make_index_sequence<N>{}), name, qualname.c_str()).release();
    });
}

#define VELDER_CORO_TEST_FN(fn, n)                                                 \
    {#fn,                                                                        \
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(                 \
         +[](PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {      \
             return entry<fn, n>(#fn, args, nargs);                              \
         })),                                                                    \
     METH_FASTCALL, nullptr}

PyObject* never_awaited(PyObject*, PyObject* const* args, Py_ssize_t nargs) noexcept {
    // never_awaited(qualname): a coroutine with that __qualname__ (for the warning text)
    return velder::py::guard_obj([&]() -> PyObject* {
        if (nargs != 1 || !PyUnicode_Check(args[0])) {
            PyErr_SetString(PyExc_TypeError, "never_awaited(qualname: str)");
            return nullptr;
        }
        return velder::py::make_coroutine(call_it(ref::borrow(Py_None)), args[0], args[0]).release();
    });
}

PyMethodDef methods[] = {
    VELDER_CORO_TEST_FN(add_later, 2),
    VELDER_CORO_TEST_FN(await_it, 1),
    VELDER_CORO_TEST_FN(call_it, 1),
    VELDER_CORO_TEST_FN(await_all, 1),
    VELDER_CORO_TEST_FN(catch_all, 1),
    VELDER_CORO_TEST_FN(catch_cancel, 1),
    VELDER_CORO_TEST_FN(hold, 2),
    VELDER_CORO_TEST_FN(with_cm, 2),
    VELDER_CORO_TEST_FN(with_cm_plain, 2),
    VELDER_CORO_TEST_FN(nested, 1),
    VELDER_CORO_TEST_FN(nested_body, 1),
    VELDER_CORO_TEST_FN(ignore_exit, 2),
    VELDER_CORO_TEST_FN(exit_value, 1),
    {"never_awaited", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(never_awaited)),
     METH_FASTCALL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_velder_coro_test", "Native coroutine test bodies.", -1, methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__velder_coro_test() {
    return velder::py::guard_obj([]() -> PyObject* {
        velder::py::ready_coroutine_types();
        ref m = ref::checked(PyModule_Create(&module_def));
        ref t = ref::borrow(reinterpret_cast<PyObject*>(velder::py::coroutine_type()));
        velder::py::require(PyModule_AddObject(m.get(), "coroutine_type", t.get()));
        (void)t.release();
        return m.release();
    });
}
