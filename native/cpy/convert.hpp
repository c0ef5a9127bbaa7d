// Converters from Python arguments to native values, with the project's texts.
//
// Rules of use:
//  * Each converter takes a borrowed object and returns the native value, or
//    throws error_already_set with the exception set. Convert arguments in
//    parameter order, so the first bad one is the one reported.
//  * Integers: an `int` (or subclass) is converted directly; any other object
//    goes through its type's __int__ (nb_int); without one, TypeError "an
//    integer is required". Unsigned targets refuse negatives with "can't
//    convert negative value to <type>"; a value that does not fit raises
//    "value too large to convert to <type>" (beyond 64 bits, CPython's own
//    OverflowError).
//  * `as_bool` is the truth value of any object (None is false).
//  * `exact_arg` accepts an object of exactly the given type (or None when
//    allowed) and otherwise raises "Argument '%.200s' has incorrect type
//    (expected %.200s, got %.200s)".
#pragma once

#include "cpy/ref.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>

namespace velder::py {

std::size_t as_size_t(PyObject* o);
int as_int(PyObject* o);
long as_long(PyObject* o);
std::uint16_t as_uint16(PyObject* o);
// PLATFORM_SOCKET (an `int` on Linux).
int as_socket(PyObject* o);

inline bool as_bool(PyObject* o) {
    if (o == Py_True) return true;
    if (o == Py_False || o == Py_None) return false;
    return require(PyObject_IsTrue(o)) != 0;
}

// Returns `o` (borrowed) when it is exactly of `type`, or None with
// `none_ok`; otherwise raises the incorrect-type TypeError naming `name`.
PyObject* exact_arg(PyObject* o, PyTypeObject* type, const char* name, bool none_ok);

// Raises TypeError "Expected %s, got %.200s" (an argument of a body that must
// be of type `expected`) and throws.
[[noreturn]] void raise_expected(const char* expected, PyObject* got);

// A simple (flags 0) read-only view of a bytes-like object's contents,
// released on every path out of its scope. Made empty and filled by
// request(), or filled at once; it may move (into a coroutine's frame).
class buffer_view {
public:
    buffer_view() noexcept = default;
    explicit buffer_view(PyObject* o) { request(o); }
    buffer_view(buffer_view&& o) noexcept : view_(o.view_), obtained_(std::exchange(o.obtained_, false)) {}
    buffer_view(const buffer_view&) = delete;
    buffer_view& operator=(const buffer_view&) = delete;
    buffer_view& operator=(buffer_view&&) = delete;
    ~buffer_view() {
        if (obtained_) PyBuffer_Release(&view_);
    }
    // Views `o`'s contents; throws error_already_set (TypeError for an
    // object without the buffer interface).
    void request(PyObject* o) {
        require(PyObject_GetBuffer(o, &view_, PyBUF_SIMPLE));
        obtained_ = true;
    }
    [[nodiscard]] const char* data() const noexcept { return static_cast<const char*>(view_.buf); }
    [[nodiscard]] std::size_t size() const noexcept { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
    bool obtained_ = false;
};

// Python ints from native values (new references; throw on failure).
inline ref to_py(std::size_t v) { return ref::checked(PyLong_FromSize_t(v)); }
inline ref to_py(int v) { return ref::checked(PyLong_FromLong(v)); }
inline ref to_py(long v) { return ref::checked(PyLong_FromLong(v)); }

}  // namespace velder::py
