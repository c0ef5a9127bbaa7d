// Argument parsing with the project's exact argument-count and keyword texts.
//
// Rules of use:
//  * Describe each Python-visible callable once, in static storage:
//        constexpr const char* kNames[] = {"capacity", "slot_size"};
//        constexpr params kInit{"__init__", kNames, 0};   // 0 required
//    `func` is the name the messages show ("__init__" for constructors).
//    Keyword-only parameters are the last names, counted by keyword_only:
//        constexpr const char* kNames[] = {"callback", "coalesce"};
//        constexpr params kInit{"__init__", kNames, 1, keyword_only{1}};
//    They are always optional, and the argument-count texts count the
//    positional parameters only.
//  * Call `parse_args` with the slot's own arguments: the (tuple, dict) form
//    for tp_init / METH_VARARGS|METH_KEYWORDS, or the vectorcall form
//    (array, count, kwnames) for method objects (method.hpp). It fills `out`
//    (one slot per parameter, keyword-only ones included) with borrowed pointers, NULL for an optional
//    parameter not given, and throws error_already_set on a bad call.
//  * Then convert each value with convert.hpp, in parameter order.
//  * Texts: "%.200s() takes %.8s %zd positional argument%.1s (%zd given)"
//    ("exactly" when all parameters are required, else "at least" when too
//    few were given and "at most" when too many), "%s() got an unexpected
//    keyword argument '%U'", "%s() got multiple values for keyword argument
//    '%U'" and "%.200s() keywords must be strings". A missing required
//    parameter reports as given the number of parameters before it.
#pragma once

#include "cpy/ref.hpp"

#include <cstddef>

namespace velder::py {

// How many of a callable's last parameter names are keyword-only.
struct keyword_only {
    Py_ssize_t count;
};

struct params {
    const char* func;
    const char* const* names;
    Py_ssize_t count;  // positional-or-keyword parameters
    Py_ssize_t required;
    // Extra positional arguments are collected (`*args`) instead of refused.
    bool varargs;
    Py_ssize_t kwonly = 0;  // keyword-only parameters, after the `count` others in `names`

    // A callable without parameters.
    constexpr explicit params(const char* f, bool var = false) noexcept
        : func(f), names(nullptr), count(0), required(0), varargs(var) {}
    template <std::size_t N>
    constexpr params(const char* f, const char* const (&n)[N], Py_ssize_t req, bool var = false) noexcept
        : func(f), names(n), count(static_cast<Py_ssize_t>(N)), required(req), varargs(var) {}
    template <std::size_t N>
    constexpr params(const char* f, const char* const (&n)[N], Py_ssize_t req, keyword_only kw) noexcept
        : func(f), names(n), count(static_cast<Py_ssize_t>(N) - kw.count), required(req), varargs(false),
          kwonly(kw.count) {}
};

// Raises the TypeError for a wrong positional count and throws.
[[noreturn]] void raise_arg_count(const params& p, Py_ssize_t given);

// (tuple, dict) form. `rest`, when the callable takes `*args`, receives the
// extra positional arguments as a tuple (empty when there are none).
void parse_args(const params& p, PyObject* args, PyObject* kwds, PyObject** out, ref* rest = nullptr);

// Vectorcall form: `args[0..nargs)` are positional, the keyword values follow
// them in the order of `kwnames` (a tuple of str, or NULL).
void parse_args(const params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                ref* rest = nullptr);

// For slots that take no arguments at all beyond `self`.
inline void parse_no_args(const char* func, PyObject* args, PyObject* kwds) {
    parse_args(params(func), args, kwds, nullptr);
}

}  // namespace velder::py
