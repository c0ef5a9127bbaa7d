"""Loading and registration of velder.utils.tidewire.tidewire: the module's
attributes, its native exports, and what happens at import time (second
interpreter, version check, ring queue and logger imports, failures)."""

import asyncio
import builtins
import importlib
import os
import subprocess
import sys
import textwrap

import pytest

import velder.quillet
import velder.utils.tidewire.tidewire as tw
from _support import FAKE_RING, RING, TW, run_json, run_python

STANDARD = {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__"}
VTW = "velder.utils.tidewire.tidewire."

# Runs in a subprocess: attempt() imports the bridge and reports the outcome.
ATTEMPT = textwrap.dedent('''
    import json, sys, traceback, warnings
    def attempt(filter="always"):
        out = {}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter(filter, RuntimeWarning)
            try:
                import velder.utils.tidewire.tidewire as m
                out["ok"] = True
            except BaseException as e:
                out["ok"] = False
                out["exc"] = type(e).__name__
                out["msg"] = str(e)
                out["tb"] = [f.name for f in traceback.extract_tb(e.__traceback__)]
        out["warnings"] = [[w.category.__name__, str(w.message)] for w in caught
                           if issubclass(w.category, RuntimeWarning)]
        out["in_sys_modules"] = "velder.utils.tidewire.tidewire" in sys.modules
        return out
''')


def test_module_attributes():
    assert set(vars(tw)) - STANDARD == {
        "__builtins__", "__pyx_capi__", "__test__", "AsyncDispatcher", "CBufferView", "VelPipe",
        "SyncDispatcher", "DefaultLogger", "asyncio", "sys", "logger", "setup_socket",
        "AsyncQueue", "__pyx_unpickle_AsyncQueue"}
    assert tw.__doc__ is None
    assert tw.__name__ == TW and tw.__package__ == "velder.utils.tidewire"
    assert tw.__loader__ is tw.__spec__.loader and tw.__file__ == tw.__spec__.origin
    assert not hasattr(tw, "__path__")
    assert tw.__builtins__ is builtins
    assert tw.__test__ == {}
    assert tw.DefaultLogger is velder.quillet.DefaultLogger
    assert type(tw.logger) is velder.quillet.DefaultLogger
    assert tw.asyncio is asyncio and tw.sys is sys
    assert sys.modules[TW] is tw


def test_capi_capsules():
    assert list(tw.__pyx_capi__) == ["obj_to_cbuf", "buf_to_cbuf", "bytes_to_cbuf", "str_to_cbuf"]
    names = {k: repr(v).split('"')[1] for k, v in tw.__pyx_capi__.items()}
    assert names == {
        "obj_to_cbuf": "int (PyObject *, PyObject **, char const **, size_t *)",
        "buf_to_cbuf": "int (PyObject *, Py_buffer *, char const **, size_t *)",
        "bytes_to_cbuf": "int (PyObject *, char const **, size_t *)",
        "str_to_cbuf": "int (PyObject *, char const **, size_t *)",
    }


@pytest.mark.parametrize("cls,doc,gc,public", [
    (tw.CBufferView, "CBufferView(int msg_kind=4) -> None", False, []),
    (tw.VelPipe, "VelPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
                 "bool overwrite=False, bool block_on_full=False, bool variable_size=False)", True, ["stats"]),
])
def test_classes(cls, doc, gc, public):
    assert "%s.%s" % (cls.__module__, cls.__qualname__) == VTW + cls.__name__
    assert cls.__doc__ == doc
    assert repr(cls.__dict__["__pyx_vtable__"]).startswith("<capsule object NULL at ")
    assert bool(cls.__flags__ & (1 << 14)) == gc        # Py_TPFLAGS_HAVE_GC
    assert [n for n in dir(cls) if not n.startswith("__")] == public
    assert {"__reduce__", "__setstate__"} <= set(cls.__dict__)
    assert issubclass(type("Sub", (cls,), {}), cls)     # subclassable


def test_second_import_returns_the_same_module():
    logger = tw.logger
    saved = sys.modules.pop(TW)
    try:
        again = importlib.import_module(TW)
        assert again is tw
        assert again.logger is logger          # exec did not run again
    finally:
        sys.modules[TW] = saved


SUBINTERP = textwrap.dedent('''
    import json
    out = []
    for name in ("velder.utils.tidewire.tidewire", "velder.utils.watchpost.watchpost"):
        try:
            __import__(name)
            out.append("imported")
        except ImportError as e:
            out.append(str(e))
    print(json.dumps(out))
''')


def test_second_interpreter_is_refused():
    out = run_json("import _testcapi, velder.utils.tidewire.tidewire, velder.utils.watchpost.watchpost\n"
                   "_testcapi.run_in_subinterp(%r)" % SUBINTERP)
    text = "Interpreter change detected - this module can only be loaded into one interpreter per process."
    assert out == [text, text]


def test_no_version_warning_on_the_build_interpreter():
    res = run_python("import velder.utils.tidewire.tidewire, velder.utils.watchpost.watchpost",
                     python_args=["-W", "error::RuntimeWarning"])
    assert res.returncode == 0, res.stderr


@pytest.fixture(scope="module")
def fake_version(tmp_path_factory):
    """A preload library whose Py_GetVersion reports 3.8."""
    d = tmp_path_factory.mktemp("fakever")
    src = d / "fakever.c"
    src.write_text('const char *Py_GetVersion(void) { return "3.8.10 (fake, for a test)"; }\n')
    lib = d / "libfakever.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    # After any preload already in use (a sanitizer runtime must stay first).
    return " ".join(filter(None, [os.environ.get("LD_PRELOAD"), str(lib)]))


@pytest.mark.parametrize("module", [TW, "velder.utils.watchpost.watchpost"])
def test_version_mismatch_warns(fake_version, module):
    code = ATTEMPT.replace("velder.utils.tidewire.tidewire", module) + textwrap.dedent('''
        first = attempt()
        print(json.dumps(first))
    ''')
    out = run_json(code, env={"LD_PRELOAD": fake_version})
    assert out["ok"], out
    # The module compares the running interpreter (faked as 3.8) with the one
    # it was built for, the one running this test.
    assert out["warnings"] == [["RuntimeWarning", "compile time Python version %d.%d of module '%s' "
                                "does not match runtime version 3.8" % (sys.version_info[:2] + (module,))]]


@pytest.mark.parametrize("module", [TW, "velder.utils.watchpost.watchpost"])
def test_version_warning_as_error_fails_import(fake_version, module):
    code = ATTEMPT.replace("velder.utils.tidewire.tidewire", module) + 'print(json.dumps(attempt("error")))'
    out = run_json(code, env={"LD_PRELOAD": fake_version})
    assert not out["ok"] and out["exc"] == "RuntimeWarning"
    assert out["tb"][-1] == "init " + module
    assert not out["in_sys_modules"]


def ring_attempt(setup, then_real=False):
    code = FAKE_RING + ATTEMPT + textwrap.dedent('''
        import sys
        %s
        out = attempt()
        if %r:
            sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring()
            out["retry"] = attempt()
        print(json.dumps(out))
    ''') % (setup, then_real)
    return run_json(code)


SIZE_TEXT = ("velder.spsc_queue.spsc_queue.SPSCQueue size changed, may indicate binary incompatibility. "
             "Expected 232 from C header, got %d from PyObject")


@pytest.mark.parametrize("setup,exc,msg", [
    ("fake_ring(nslots=26)", "ValueError", SIZE_TEXT % 224),
    ("fake_ring(make_type=False)", "TypeError", "velder.spsc_queue.spsc_queue.SPSCQueue is not a type object"),
    ("fake_ring(capsule=False)", "KeyError", "'__pyx_vtable__'"),
    ("__import__('types').ModuleType('velder.spsc_queue.spsc_queue')", "AttributeError",
     "module 'velder.spsc_queue.spsc_queue' has no attribute 'SPSCQueue'"),
])
def test_bad_ring_queue_fails_import_and_is_forgotten(setup, exc, msg):
    out = ring_attempt('sys.modules["velder.spsc_queue.spsc_queue"] = ' + setup, then_real=True)
    assert (out["ok"], out["exc"], out["msg"]) == (False, exc, msg)
    assert out["tb"][-1] == "init velder.utils.tidewire.tidewire"
    assert not out["in_sys_modules"]
    # A later import starts afresh.
    assert out["retry"]["ok"] and out["retry"]["in_sys_modules"]


def test_larger_ring_queue_imports_with_warning():
    out = ring_attempt('sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring(nslots=28)')
    assert out["ok"]
    assert out["warnings"] == [["RuntimeWarning", SIZE_TEXT % 240]]


def test_missing_ring_module():
    out = ring_attempt('sys.modules["velder.spsc_queue.spsc_queue"] = None')
    assert (out["ok"], out["exc"]) == (False, "ModuleNotFoundError")


LOGGER_ATTEMPT = ATTEMPT + textwrap.dedent('''
    import types, sys
    fake = types.ModuleType("velder.quillet")
    sys.modules["velder.quillet"] = fake
    @SETUP@
    out = attempt()
    if out["ok"]:
        m = sys.modules["velder.utils.tidewire.tidewire"]
        out["logger_type"] = type(m.logger).__name__
        out["DefaultLogger"] = getattr(m.DefaultLogger, "__name__", None)
    print(json.dumps(out))
''')


def test_logger_package_without_default_logger():
    out = run_json(LOGGER_ATTEMPT.replace("@SETUP@", ""))
    assert (out["ok"], out["exc"], out["msg"]) == (False, "ImportError", "cannot import name DefaultLogger")
    assert out["tb"][-1] == "init velder.utils.tidewire.tidewire"
    assert not out["in_sys_modules"]


def test_default_logger_from_submodule_entry():
    out = run_json(LOGGER_ATTEMPT.replace("@SETUP@", textwrap.dedent('''
        class SubLogger:
            def warn(self, m): pass
            def debug(self, m): pass
        sys.modules["velder.quillet.DefaultLogger"] = SubLogger
    ''')))
    assert out["ok"] and out["DefaultLogger"] == "SubLogger" and out["logger_type"] == "SubLogger"


def test_default_logger_that_raises_fails_import():
    out = run_json(LOGGER_ATTEMPT.replace("@SETUP@", textwrap.dedent('''
        def DefaultLogger():
            raise LookupError("no logger today")
        fake.DefaultLogger = DefaultLogger
    ''')))
    assert (out["ok"], out["exc"], out["msg"]) == (False, "LookupError", "no logger today")
    assert out["tb"][-2:] == ["init velder.utils.tidewire.tidewire", "DefaultLogger"]
    assert not out["in_sys_modules"]


@pytest.mark.parametrize("module,short", [(TW, "tidewire"), ("velder.utils.watchpost.watchpost", "watchpost")])
def test_exec_with_another_module_object_is_refused(module, short):
    import ctypes
    import types
    mod = importlib.import_module(module)
    init = getattr(ctypes.PyDLL(mod.__file__), "PyInit_" + short)
    init.restype = ctypes.c_void_p
    exec_def = ctypes.pythonapi.PyModule_ExecDef
    exec_def.argtypes = [ctypes.py_object, ctypes.c_void_p]
    exec_def.restype = ctypes.c_int
    with pytest.raises(RuntimeError) as info:
        exec_def(types.ModuleType(module), init())
    assert str(info.value) == "Module '%s' has already been imported. Re-initialisation is not supported." % short
    assert sys.modules[module] is mod


def test_package_reexports_the_extension():
    # The package resolves bridge names lazily; asking for the extension module
    # itself by `from ... import` must not recurse.
    res = run_python("""
        from velder.utils.tidewire import tidewire, VelPipe, get_include
        import velder.utils.tidewire as pkg
        assert VelPipe is tidewire.VelPipe and pkg.tidewire is tidewire
        try:
            pkg.no_such_name
        except AttributeError as exc:
            assert "no_such_name" in str(exc)
        print("ok")
    """)
    assert res.stdout.strip() == "ok", res.stderr
