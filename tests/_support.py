"""Helpers shared by the test modules: subprocess runs, stand-in modules,
bounded waits and the native thread count. (The shared fixtures, the event
loop ones among them, are in conftest.py.)"""

import os
import subprocess
import sys
import textwrap
import time

# Bound of every wait: a fault fails the test instead of hanging it.
WAIT = 20.0

TW = "velder.utils.tidewire.tidewire"
RING = "velder.spsc_queue.spsc_queue"

# Source of a function that builds a stand-in for the ring queue module: a
# type whose basic size is 16 + 8 * nslots bytes (232 for 27 slots) and,
# optionally, an unnamed __pyx_vtable__ capsule. Its constructor records its
# arguments in `ring_calls` (positional, keyword items in order) and raises
# `fail` when given. Only for import-time and constructor checks: the
# stand-in's table is not callable.
FAKE_RING = textwrap.dedent('''
    ring_calls = []
    def fake_ring(nslots=27, capsule=True, make_type=True, fail=None):
        import ctypes, types
        mod = types.ModuleType("velder.spsc_queue.spsc_queue")
        if not make_type:
            mod.SPSCQueue = 42
            return mod
        def __init__(self, *args, **kwargs):
            ring_calls.append((args, list(kwargs.items())))
            if fail is not None:
                raise fail
        T = type("SPSCQueue", (), {"__slots__": tuple("s%d" % i for i in range(nslots)),
                                   "__init__": __init__})
        if capsule:
            buf = ctypes.create_string_buffer(88)
            new = ctypes.pythonapi.PyCapsule_New
            new.restype = ctypes.py_object
            new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
            T.__pyx_vtable__ = new(ctypes.addressof(buf), None, None)
            T._table = buf
        mod.SPSCQueue = T
        return mod
''')


def run_python(code, *args, env=None, timeout=60, python_args=()):
    """Run `code` in a fresh interpreter; returns the CompletedProcess."""
    full_env = dict(os.environ)
    full_env.pop("PYTHONWARNINGS", None)
    if env:
        full_env.update(env)
    return subprocess.run([sys.executable, *python_args, "-c", textwrap.dedent(code), *args],
                          capture_output=True, text=True, timeout=timeout, env=full_env)


def run_json(code, **kw):
    """Run `code`, which prints one JSON document last; return it parsed."""
    import json
    res = run_python(code, **kw)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def wait_until(pred, timeout=WAIT):
    """Polls `pred` until it holds (True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.002)
    return True


def native_threads():
    """The process's thread count, native threads Python does not know included."""
    return len(os.listdir("/proc/self/task"))
