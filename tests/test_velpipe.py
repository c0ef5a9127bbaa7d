"""VelPipe: construction from Python, and native producers and consumers on
their own threads without the GIL, through push_fn / pop_fn / release_fn."""

import copy
import gc
import os
import pickle
import threading
import traceback
import weakref

import pytest

from _support import FAKE_RING, run_json, run_python
from velder.spsc_queue.spsc_queue import SPSCQueue
from velder.utils.tidewire.tidewire import VelPipe

# Native producer and consumer threads must all be gone after each test.
pytestmark = pytest.mark.hygiene

FIXED = {"push": "push", "pop": "pop", "release": "release"}
VARIABLE = {"push": "push_var", "pop": "pop_var", "release": "release_var"}


def ring_params(q):
    return (q.slot_size, q.capacity, q.overwrite, q.zerocopy, q.block_on_full)


def selected(fns):
    return {k: fns[k] for k in ("push", "pop", "release")}


def test_defaults(harness):
    fns = harness.pipe_fns(VelPipe())
    assert type(fns["q"]) is SPSCQueue
    assert ring_params(fns["q"]) == (2048, 16384, False, False, False)
    assert selected(fns) == FIXED


def test_ring_constructor_call():
    code = FAKE_RING + '''
import json, sys
sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring()
from velder.utils.tidewire.tidewire import VelPipe
VelPipe()
VelPipe(1, 2, 3, [], "x", variable_size=True)
try:
    VelPipe(-1)
except OverflowError:
    pass
print(json.dumps(ring_calls))
'''
    assert run_json(code) == [
        [[], [["slot_size", 2048], ["capacity", 16384], ["overwrite", False], ["zerocopy", False],
              ["block_on_full", False]]],
        [[], [["slot_size", 2], ["capacity", 1], ["overwrite", False], ["zerocopy", True],
              ["block_on_full", True]]],
    ]                                   # VelPipe(-1) created no ring queue


def test_variable_size_selection_and_release_var(harness):
    pipe = VelPipe(capacity=8, slot_size=64, variable_size=True)
    fns = harness.pipe_fns(pipe)
    assert selected(fns) == VARIABLE
    p = harness.Producer(fns["push_fn"], pipe, 1, size=20)
    assert p.join()["pushed"] == 1
    assert [harness.pipe_release(pipe) for _ in range(3)] == [0, 0, 0]
    assert len(fns["q"]) == 1                       # release_var left the queue alone
    c = harness.Consumer(fns["pop_fn"], fns["release_fn"], pipe, 1, blocking=True)
    assert c.join()["received"] == 1 and c.join()["bad"] == 0


@pytest.mark.parametrize("kwargs,params", [
    ({"capacity": 4, "slot_size": 8}, (8, 4, False, False, False)),
    ({"zerocopy": 1, "overwrite": None, "block_on_full": "yes"}, (2048, 16384, False, True, True)),
    ({"overwrite": 2.5, "capacity": True}, (2048, 1, True, False, False)),
])
def test_conversions(harness, kwargs, params):
    assert ring_params(harness.pipe_fns(VelPipe(**kwargs))["q"]) == params


class Index:
    def __int__(self):
        return 16


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((-1,), {}, OverflowError, "can't convert negative value to size_t"),
    ((), {"slot_size": -5}, OverflowError, "can't convert negative value to size_t"),
    ((2**64,), {}, OverflowError, None),
    (("16",), {}, TypeError, "an integer is required"),
    ((1, 2, 3, 4, 5, 6, 7), {}, TypeError, "__init__() takes at most 6 positional arguments (7 given)"),
    ((), {"size": 1}, TypeError, "__init__() got an unexpected keyword argument 'size'"),
    ((1,), {"capacity": 1}, TypeError, "__init__() got multiple values for keyword argument 'capacity'"),
    ((), {"slot_size": 0}, ValueError, "slot_size must be at least 1"),      # from the ring queue
])
def test_init_failure_keeps_previous_state(harness, args, kwargs, exc, text):
    pipe = VelPipe(capacity=32)
    before = harness.pipe_fns(pipe)
    with pytest.raises(exc) as info:
        pipe.__init__(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text
    assert traceback.extract_tb(info.tb)[-1].name == "velder.utils.tidewire.tidewire.VelPipe.__init__"
    assert harness.pipe_fns(pipe) == before


def test_failed_first_init_leaves_pipe_empty(harness):
    pipe = VelPipe.__new__(VelPipe)
    with pytest.raises(OverflowError):
        pipe.__init__(-1)
    fns = harness.pipe_fns(pipe)
    assert (fns["q"], fns["push_fn"], fns["pop_fn"], fns["release_fn"]) == (None, 0, 0, 0)


def test_init_again_replaces_queue(harness):
    pipe = VelPipe(capacity=Index())
    first = harness.pipe_fns(pipe)
    assert first["q"].capacity == 16
    pipe.__init__(variable_size=True)
    second = harness.pipe_fns(pipe)
    assert second["q"] is not first["q"] and selected(second) == VARIABLE


def test_takes_part_in_gc():
    pipe = VelPipe(capacity=4, slot_size=4)
    assert any(type(r) is SPSCQueue for r in gc.get_referents(pipe))

    class Sub(VelPipe):
        pass
    s = Sub(capacity=4, slot_size=4)
    s.me = s
    ref = weakref.ref(s)
    del s
    gc.collect()
    assert ref() is None


@pytest.mark.parametrize("call", [pickle.dumps, copy.copy, copy.deepcopy])
def test_pickling_refused(call):
    with pytest.raises(TypeError) as info:
        call(VelPipe(capacity=4, slot_size=4))
    assert str(info.value) == "no default __reduce__ due to non-trivial __cinit__"


def run_threads(harness, pipe, count, **producer_kw):
    """A native producer and a native consumer on the pipe; returns both reports."""
    fns = harness.pipe_fns(pipe)
    consumer = harness.Consumer(fns["pop_fn"], fns["release_fn"], pipe, count, blocking=True)
    producer = harness.Producer(fns["push_fn"], pipe, count, **producer_kw)
    sent = producer.join()
    done = threading.Event()
    result = {}

    def wait():
        result.update(consumer.join())
        done.set()
    threading.Thread(target=wait, daemon=True).start()
    if not done.wait(60):
        fns["q"].close()               # wakes the consumer's pop so the test ends
        done.wait(10)
    return sent, result


@pytest.mark.parametrize("kwargs,count,producer_kw", [
    ({"capacity": 64, "slot_size": 128}, 200000, {"size": 128}),
    ({"capacity": 8, "slot_size": 16, "block_on_full": True}, 50000, {"size": 16, "retry": False}),
    ({"capacity": 64, "slot_size": 64, "variable_size": True}, 100000, {"size": 700, "vary": True}),
])
def test_native_threads_in_order_and_intact(harness, kwargs, count, producer_kw):
    pipe = VelPipe(**kwargs)
    sent, got = run_threads(harness, pipe, count, **producer_kw)
    assert sent["pushed"] == count and sent["refused"] == 0
    assert (got["received"], got["bad"], got["out_of_order"]) == (count, 0, 0)
    # The entries count what they did: every push that stored, every pop
    # that took a message; refusals (a full ring) are counted apart.
    st = pipe.stats()
    assert (st["stored"], st["delivered"], st["queued"], st["dropped"]) == (count, count, 0, 0)
    assert st["refused_closed"] == st["refused_too_long"] == 0 and st["capacity"] == kwargs["capacity"]


# A producer that holds the GIL (PYFUNCTYPE keeps it across the call, as a
# producer module that holds it does) pushes into a full waiting pipe whose
# consumer is a Python thread: the consumer needs the GIL after each pop, so
# the waiting push must let it go.
GIL_HELD_PUSH = """
import ctypes, os, sys, threading
sys.path.insert(0, %r)
import _velder_harness as h
from velder.utils.tidewire.tidewire import VelPipe
VAR = %r
pipe = VelPipe(capacity=2, slot_size=2048, block_on_full=True, variable_size=VAR)
fns = h.pipe_fns(pipe)
push = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)(fns["push_fn"])
pop = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                       ctypes.POINTER(ctypes.c_size_t))(fns["pop_fn"])
release = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p)(fns["release_fn"])
msgs = [bytes([i]) * 1500 for i in range(20)]
got = []
def consume():
    data, n = ctypes.c_void_p(), ctypes.c_size_t()
    for _ in msgs:
        if pop(id(pipe), ctypes.byref(data), ctypes.byref(n)) != 1:
            break
        got.append(ctypes.string_at(data.value, n.value))   # Python work: needs the GIL
        release(id(pipe))
consumer = threading.Thread(target=consume)
consumer.start()
results = [push(id(pipe), m, len(m)) for m in msgs]
consumer.join(30)
print(results == [1] * len(msgs), got == msgs, pipe.stats()["stored"])
"""


@pytest.mark.parametrize("var", [False, True])
def test_waiting_push_with_the_gil_held_lets_a_python_consumer_run(harness, var):
    res = run_python(GIL_HELD_PUSH % (os.path.dirname(harness.__file__), var), timeout=30)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["True", "True", "20"]
