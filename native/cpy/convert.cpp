/*
 * Turns Python objects into native integers and checks argument types, reporting each refusal as a
 * pending Python exception plus a thrown error_already_set. The integer converters are thin
 * instantiations of to_signed or to_unsigned, which first get an int object from int_of, then let
 * CPython narrow it to a long, and last check the target's own range. The name passed along serves
 * only the error text.
 */
#include "cpy/convert.hpp"

#include "cpy/compat.hpp"

#include <limits>

namespace velder::py {

namespace {

// The int to convert: `o` itself when it is an int, else what its type's
// __int__ returns. New reference; throws on failure.
ref int_of(PyObject* o) {
    if (PyLong_Check(o)) return ref::borrow(o);
    PyNumberMethods* nb = Py_TYPE(o)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) raise(PyExc_TypeError, "an integer is required");
    ref r = ref::checked(nb->nb_int(o));
    if (!PyLong_CheckExact(r.get())) {
        if (!PyLong_Check(r.get())) {
            PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(r.get())->tp_name);
            throw error_already_set{};
        }
        // A warnings filter can turn this warning into an exception; the call then returns -1 and
        // the conversion fails instead of going on with the subclass instance.
        require(PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                                 "__int__ returned non-int (type %.200s).  The ability to return an instance "
                                 "of a strict subclass of int is deprecated, and may be removed in a future "
                                 "version of Python.",
                                 Py_TYPE(r.get())->tp_name));
    }
    return r;
}

[[noreturn]] void raise_too_large(const char* tname) {
    PyErr_Format(PyExc_OverflowError, "value too large to convert to %s", tname);
    throw error_already_set{};
}

template <class T>
T to_signed(PyObject* o, const char* tname) {
    ref i = int_of(o);
    long v = PyLong_AsLong(i.get());
    // -1 is also a valid value, so only a pending exception tells failure apart.
    if (v == -1 && PyErr_Occurred()) throw error_already_set{};
    // When T is as wide as long, PyLong_AsLong has already refused what does not fit.
    if constexpr (sizeof(T) < sizeof(long)) {
        if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) raise_too_large(tname);
    }
    return static_cast<T>(v);
}

template <class T>
T to_unsigned(PyObject* o, const char* tname) {
    ref i = int_of(o);
    // Tested before the conversion, because PyLong_AsUnsignedLong would refuse a negative with its
    // own text.
    if (compat::long_is_negative(i.get())) {
        PyErr_Format(PyExc_OverflowError, "can't convert negative value to %s", tname);
        throw error_already_set{};
    }
    unsigned long v = PyLong_AsUnsignedLong(i.get());
    if (v == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw error_already_set{};
    if constexpr (sizeof(T) < sizeof(unsigned long)) {
        // For uint16_t, 65535 passes and 65536 raises.
        if (v > std::numeric_limits<T>::max()) raise_too_large(tname);
    }
    return static_cast<T>(v);
}

}  // namespace

std::size_t as_size_t(PyObject* o) { return to_unsigned<std::size_t>(o, "size_t"); }
int as_int(PyObject* o) { return to_signed<int>(o, "int"); }
long as_long(PyObject* o) { return to_signed<long>(o, "long"); }
std::uint16_t as_uint16(PyObject* o) { return to_unsigned<std::uint16_t>(o, "uint16_t"); }
int as_socket(PyObject* o) { return to_signed<int>(o, "PLATFORM_SOCKET"); }

PyObject* exact_arg(PyObject* o, PyTypeObject* type, const char* name, bool none_ok) {
    // Compares type identity, so an instance of a subclass is refused too.
    if (Py_TYPE(o) == type || (none_ok && o == Py_None)) return o;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", name,
                 type->tp_name, Py_TYPE(o)->tp_name);
    throw error_already_set{};
}

void raise_expected(const char* expected, PyObject* got) {
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", expected, Py_TYPE(got)->tp_name);
    throw error_already_set{};
}

}  // namespace velder::py
