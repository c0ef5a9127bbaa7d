// A method object for Python-visible functions that need more than a
// PyMethodDef gives: `__defaults__`, `__annotations__`, coroutine marking.
//
// Rules of use:
//  * Write the body as a `method_impl`: `self` is the instance (already
//    checked to be an instance of the owner class; NULL for a plain
//    function), then the vectorcall arguments after `self`. Parse them with
//    args.hpp (vectorcall form) and return a new reference or NULL with an
//    exception set (use guard_obj_tb from errors.hpp).
//  * Describe it in a static `method_def` and put it into the class with
//    `attach_method` (after PyType_Ready), or make a free-standing object with
//    `make_method` (owner NULL) for a module function.
//  * The object binds like a Python function: looked up on an instance it is
//    bound (types.MethodType), on the class it is itself; calls made through
//    `obj.method(...)` go straight to the body without a bound object.
//  * `coroutine = true` marks the method as a coroutine function for
//    asyncio.iscoroutinefunction (its `_is_coroutine` attribute is
//    asyncio.coroutines._is_coroutine, looked up when asked for). The body
//    itself returns the coroutine object.
//  * `find_override` (dispatch.hpp) recognises these objects as the class's
//    own built-in method.
#pragma once

#include "cpy/ref.hpp"

namespace velder::py {

using method_impl = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

struct method_def {
    const char* name;      // __name__, and the key in the class dictionary
    const char* qualname;  // __qualname__, for example "AsyncDispatcher.setup"
    const char* doc;       // __doc__ (may be NULL)
    method_impl impl;
    bool coroutine = false;
};

// The method object type ("velder_function"); readied on first use.
PyTypeObject* method_type();

// Creates a method object. `owner` is the class whose instances the method
// takes as `self` (NULL for a plain function); `module_name` is its
// __module__; `defaults` (a tuple) and `annotations` (a dict) may be NULL.
ref make_method(const method_def& def, PyTypeObject* owner, PyObject* module_name, PyObject* defaults = nullptr,
                PyObject* annotations = nullptr);

// Creates the method object and stores it in `owner`'s dictionary under
// `def.name`.
void attach_method(PyTypeObject* owner, const method_def& def, PyObject* module_name,
                   PyObject* defaults = nullptr, PyObject* annotations = nullptr);

// The body of `o` when it is one of these method objects, else NULL.
method_impl method_body(PyObject* o) noexcept;

// A body of any PyMethodDef calling convention (METH_VARARGS |
// METH_KEYWORDS, METH_FASTCALL | METH_KEYWORDS, ...) as the PyCFunction
// that the table stores; CPython calls it with the signature its flags name.
template <class... A>
inline PyCFunction as_cfunction(PyObject* (*f)(A...)) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace velder::py
