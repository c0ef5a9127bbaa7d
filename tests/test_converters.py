"""The four payload converters, called by a native caller through the
capsules of __pyx_capi__ (fetched by the public import helper)."""

import sys

import pytest

import velder.utils.tidewire.tidewire as tw

SIGS = {
    "obj_to_cbuf": "int (PyObject *, PyObject **, char const **, size_t *)",
    "buf_to_cbuf": "int (PyObject *, Py_buffer *, char const **, size_t *)",
    "bytes_to_cbuf": "int (PyObject *, char const **, size_t *)",
    "str_to_cbuf": "int (PyObject *, char const **, size_t *)",
}


def test_obj_to_cbuf_on_bytes_returns_the_object_itself(harness):
    b = b"payload"
    before = sys.getrefcount(b)
    r = harness.obj_to_cbuf(b)
    assert (r["rc"], r["data"], r["len"]) == (0, b"payload", 7)
    assert r["holder"] is b
    assert sys.getrefcount(b) == before + 1       # the holder reference
    del r
    assert sys.getrefcount(b) == before


@pytest.mark.parametrize("obj,expected", [
    (bytearray(b"abc"), b"abc"), (memoryview(b"xyz"), b"xyz"), ([1, 2], b"\x01\x02"), (bytearray(), b""),
])
def test_obj_to_cbuf_copies_other_payloads(harness, obj, expected):
    r = harness.obj_to_cbuf(obj)
    assert (r["rc"], r["data"], r["len"], r["holder"]) == (0, expected, len(expected), expected)
    assert type(r["holder"]) is bytes and r["holder"] is not obj


@pytest.mark.parametrize("obj", ["text", 5, object()])
def test_obj_to_cbuf_failure(harness, obj):
    r = harness.obj_to_cbuf(obj)
    assert r["rc"] == -1 and type(r["exc"]) is TypeError
    assert r["holder"] is None                     # NULL holder
    assert r["data_unchanged"] and r["len_unchanged"]


@pytest.mark.parametrize("obj,expected", [
    (b"", b""), (b"abc", b"abc"), (bytearray(b"de"), b"de"), (memoryview(b"fgh")[1:], b"gh"),
])
def test_buf_to_cbuf(harness, obj, expected):
    r = harness.buf_to_cbuf(obj)
    assert (r["rc"], r["data"], r["len"]) == (0, expected, len(expected))
    assert r["view_obj"] is not None


@pytest.mark.parametrize("obj", ["text", 3, memoryview(b"abcd")[::2]])
def test_buf_to_cbuf_failure(harness, obj):
    r = harness.buf_to_cbuf(obj)
    assert r["rc"] == -1 and isinstance(r["exc"], (TypeError, BufferError))
    assert r["data_unchanged"] and r["len_unchanged"]


def test_bytes_to_cbuf(harness):
    b = b"\x00\x01bytes"
    r1, r2 = harness.bytes_to_cbuf(b), harness.bytes_to_cbuf(b)
    assert (r1["rc"], r1["data"], r1["len"]) == (0, b, 7)
    assert r1["addr"] == r2["addr"]


def test_str_to_cbuf_utf8_is_cached_in_the_str(harness):
    s = "\u00e9"
    r1, r2 = harness.str_to_cbuf(s), harness.str_to_cbuf(s)
    assert (r1["rc"], r1["data"], r1["len"]) == (0, b"\xc3\xa9", 2)
    assert r1["addr"] == r2["addr"]


@pytest.mark.parametrize("obj,exc", [("\ud800", UnicodeEncodeError), (b"bytes", TypeError), (1, TypeError)])
def test_str_to_cbuf_failure(harness, obj, exc):
    r = harness.str_to_cbuf(obj)
    assert r["rc"] == -1 and type(r["exc"]) is exc
    assert r["addr"] == 0                          # data output set to NULL
    assert r["len_unchanged"]


@pytest.mark.parametrize("name", list(SIGS))
def test_capsule_found_only_by_its_signature(harness, name):
    assert harness.capi_lookup(name, SIGS[name]) != 0
    for other in {*SIGS.values(), None, "int"} - {SIGS[name]}:
        with pytest.raises(ValueError, match="incorrect name"):
            harness.capi_lookup(name, other)


def test_import_helper_accepts_the_module(harness):
    harness.tidewire_import()


def capi_with(**changes):
    """A copy of __pyx_capi__ with entries replaced (None: removed)."""
    capi = dict(tw.__pyx_capi__)
    for name, value in changes.items():
        if value is None:
            del capi[name]
        else:
            capi[name] = capi[value]
    return capi


@pytest.mark.parametrize("patch,text", [
    (lambda mp: mp.setattr(tw, "__pyx_capi__", capi_with(str_to_cbuf="buf_to_cbuf")),
     "__pyx_capi__['str_to_cbuf'] is not a capsule named \"int (PyObject *, char const **, size_t *)\""),
    (lambda mp: mp.setattr(tw, "__pyx_capi__", capi_with(obj_to_cbuf=None)),
     "__pyx_capi__ has no function 'obj_to_cbuf'"),
    (lambda mp: mp.setattr(tw, "VelPipe", tw.CBufferView), "VelPipe size changed"),
    (lambda mp: mp.setattr(tw, "CBufferView", 3), "'CBufferView' is not a type"),
    # A Python subclass carries a dict and weak references: a larger layout.
    (lambda mp: mp.setattr(tw, "AsyncDispatcher", type("Sub", (tw.AsyncDispatcher,), {"__slots__": ("extra",)})),
     "AsyncDispatcher size changed"),
    # Same size, but the class's own table is not in its dictionary.
    (lambda mp: mp.setattr(tw, "AsyncQueue", type("Sub", (tw.AsyncQueue,), {"__slots__": ()})),
     "AsyncQueue has no valid __pyx_vtable__ capsule"),
    (lambda mp: mp.delattr(tw, "AsyncDispatcher"), "no class 'AsyncDispatcher'"),
    (lambda mp: mp.delattr(tw, "__pyx_capi__"), "__pyx_capi__ is missing or not a dict"),
])
def test_import_helper_refuses_mismatches(harness, monkeypatch, patch, text):
    patch(monkeypatch)
    with pytest.raises(ImportError) as info:
        harness.tidewire_import()
    assert str(info.value).startswith("velder.utils.tidewire.tidewire: " + text)


# A user's source that compiles the whole header and touches every class's
# member of the import struct; valid as C and as C++.
USER_SOURCE = """#include <velder/tidewire.h>
int use(void) {
    VelderTidewireAPI api;
    if (velder_tidewire_import(&api) < 0) return -1;
    return api.AsyncQueue != NULL && api.asyncqueue_vtable != NULL && api.CBufferView != NULL &&
           api.cbufferview_vtable != NULL && api.VelPipe != NULL && api.velpipe_vtable != NULL &&
           api.SyncDispatcher != NULL && api.syncdispatcher_vtable != NULL && api.AsyncDispatcher != NULL &&
           api.asyncdispatcher_vtable != NULL && api.str_to_cbuf != NULL;
}
"""


@pytest.mark.parametrize("compiler,suffix,std", [
    ("gcc", ".c", "c99"),
    ("gcc", ".c", "c11"),
    ("g++", ".cpp", "c++20"),
])
def test_public_header_compiles_strictly(tmp_path, compiler, suffix, std):
    import shutil
    import subprocess
    import sysconfig
    from velder.utils.tidewire import get_include
    if shutil.which(compiler) is None:
        pytest.skip("needs " + compiler)
    src = tmp_path / ("user" + suffix)
    src.write_text(USER_SOURCE)
    res = subprocess.run([compiler, "-std=" + std, "-Wall", "-Wextra", "-pedantic", "-Werror",
                          "-fsyntax-only", "-I" + get_include(), "-I" + sysconfig.get_paths()["include"], str(src)],
                         capture_output=True, text=True)
    assert res.returncode == 0, res.stderr
