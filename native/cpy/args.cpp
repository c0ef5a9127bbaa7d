/*
 * Both parse_args overloads wrap their keywords in a small adapter with size() and each(), then
 * hand over to the one parse template. It fills the slots by position first, then by keyword, and
 * counts the keywords it used. Only when that count falls short does it walk the keywords again to
 * pick the error text. Values put in the slots stay borrowed from the caller's arguments, while
 * the tuple for extra positionals owns its items.
 */
#include "cpy/args.hpp"

#include <algorithm>

namespace velder::py {

namespace {

// Index of parameter `key` (a str), keyword-only ones included, or -1.
Py_ssize_t param_index(const params& p, PyObject* key) noexcept {
    for (Py_ssize_t i = 0; i < p.count + p.kwonly; ++i)
        if (PyUnicode_CompareWithASCIIString(key, p.names[i]) == 0) return i;
    return -1;
}

// Keywords given as a dict (may be NULL).
struct dict_keywords {
    PyObject* dict;
    // A NULL dict counts as 0, and parse then returns before it calls each().
    Py_ssize_t size() const noexcept { return dict ? PyDict_Size(dict) : 0; }
    template <class F>
    void each(F&& f) const {
        Py_ssize_t pos = 0;
        PyObject *key, *value;  // borrowed
        while (PyDict_Next(dict, &pos, &key, &value)) f(key, value);
    }
};

// Keywords given as vectorcall names and values.
struct vector_keywords {
    PyObject* names;
    PyObject* const* values;
    Py_ssize_t size() const noexcept { return names ? PyTuple_GET_SIZE(names) : 0; }
    template <class F>
    void each(F&& f) const {
        for (Py_ssize_t i = 0, n = size(); i < n; ++i) f(PyTuple_GET_ITEM(names, i), values[i]);
    }
};

// Value of the keyword named like parameter `i`, or NULL (borrowed).
template <class K>
PyObject* find_keyword(const K& kw, const char* name) {
    PyObject* found = nullptr;
    kw.each([&](PyObject* key, PyObject* value) {
        // The str test comes first because the comparison needs a str; a key of another type stays
        // unmatched and is reported at the end of parse.
        if (found == nullptr && PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0)
            found = value;
    });
    return found;
}

template <class K>
void parse(const params& p, PyObject* const* args, Py_ssize_t nargs, const K& kw, PyObject** out, ref* rest) {
    if (nargs > p.count && !p.varargs) raise_arg_count(p, nargs);
    // With count 2 and 5 positionals, npos is 2 and the other 3 go to the rest tuple.
    const Py_ssize_t npos = std::min(nargs, p.count);
    for (Py_ssize_t i = 0; i < p.count; ++i) out[i] = i < npos ? args[i] : nullptr;
    for (Py_ssize_t i = p.count; i < p.count + p.kwonly; ++i) out[i] = nullptr;
    if (p.varargs && rest != nullptr) {
        Py_ssize_t extra = nargs - npos;
        ref t = ref::checked(PyTuple_New(extra));
        for (Py_ssize_t i = 0; i < extra; ++i) {
            // PyTuple_SET_ITEM steals a reference and args are borrowed, so each item needs its
            // own.
            Py_INCREF(args[npos + i]);
            PyTuple_SET_ITEM(t.get(), i, args[npos + i]);
        }
        *rest = std::move(t);
    }
    const Py_ssize_t nkw = kw.size();
    if (nkw == 0) {
        if (nargs < p.required) raise_arg_count(p, nargs);
        return;
    }
    Py_ssize_t matched = 0;
    // Starts at npos, so a keyword repeating a positional stays uncounted and is caught below.
    for (Py_ssize_t i = npos; i < p.count; ++i) {
        if (PyObject* v = find_keyword(kw, p.names[i])) {
            out[i] = v;
            ++matched;
        } else if (i < p.required) {
            // With two required parameters and only the second given by keyword, i is 0 and the
            // text says 0 given.
            raise_arg_count(p, i);
        }
    }
    for (Py_ssize_t i = p.count; i < p.count + p.kwonly; ++i) {
        if (PyObject* v = find_keyword(kw, p.names[i])) {
            out[i] = v;
            ++matched;
        }
    }
    if (matched == nkw) return;
    kw.each([&](PyObject* key, PyObject*) {
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", p.func);
            throw error_already_set{};
        }
        Py_ssize_t idx = param_index(p, key);
        // An index below npos was filled by position, hence a duplicate; -1 is an unknown name.
        if (idx >= npos) return;  // taken above
        if (idx >= 0)
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", p.func, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", p.func, key);
        throw error_already_set{};
    });
}

}  // namespace

void raise_arg_count(const params& p, Py_ssize_t given) {
    // With varargs the maximum is unbounded, which keeps "exactly" out of the text.
    const Py_ssize_t max = p.varargs ? PY_SSIZE_T_MAX : p.count;
    const bool exact = p.required == max;
    Py_ssize_t expected;
    const char* word;
    if (given < p.required) {
        expected = p.required;
        word = "at least";
    } else {
        expected = max;
        word = "at most";
    }
    if (exact) word = "exactly";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", p.func, word,
                 expected, expected == 1 ? "" : "s", given);
    throw error_already_set{};
}

void parse_args(const params& p, PyObject* args, PyObject* kwds, PyObject** out, ref* rest) {
    PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
    parse(p, items, PyTuple_GET_SIZE(args), dict_keywords{kwds}, out, rest);
}

void parse_args(const params& p, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out,
                ref* rest) {
    // Keyword values follow the positionals: with nargs 2, the first is args[2]. So nargs must be
    // the plain count, without the vectorcall offset flag.
    parse(p, args, nargs, vector_keywords{kwnames, args + nargs}, out, rest);
}

}  // namespace velder::py
