"""AsyncQueue: producers, pop and the dispatcher task on one event loop
(the default asyncio loop and uvloop), shutdown, pickling and copying, and
objects that have no ring queue."""

import asyncio
import collections
import copy
import gc
import hashlib
import os
import pickle
import random
import sys
import textwrap
import traceback

import pytest

from _support import FAKE_RING, run_json, run_python
from velder.spsc_queue.spsc_queue import SPSCQueue
import velder.utils.tidewire.tidewire as tw
from velder.utils.tidewire.tidewire import AsyncQueue

FIELDS = ("_callback", "_lock", "_loop", "_notify_cond", "_q", "_running", "_task")
FIELD_TEXT = ", ".join(FIELDS)
CHECKSUMS = tuple(int(hashlib.new(h, " ".join(FIELDS).encode()).hexdigest()[:7], 16)
                  for h in ("sha256", "sha1", "md5"))
unpickle = tw.__pyx_unpickle_AsyncQueue


def fields(q):
    """The seven fields, read through __reduce__'s state."""
    red = q.__reduce__()
    state = red[2] if len(red) == 3 else red[1][2]
    return dict(zip(FIELDS, state))


@pytest.fixture
def run(run, loop):
    """conftest's run(), with its loop the thread's current one meanwhile."""
    asyncio.set_event_loop(loop)
    yield run
    asyncio.set_event_loop(None)


@pytest.fixture
def current_loop():
    """A current but not running event loop, so that asyncio.Lock() and
    asyncio.Condition() can be made outside a coroutine."""
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    yield loop
    asyncio.set_event_loop(None)
    loop.close()


async def settle(n=5):
    for _ in range(n):
        await asyncio.sleep(0)


# ---- the type -----------------------------------------------------------------


def test_type_and_methods():
    assert AsyncQueue.__doc__ == ("AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, "
                                  "bool overwrite=False, bool zerocopy=False, bool block_on_full=False)")
    assert repr(AsyncQueue.__dict__["__pyx_vtable__"]).startswith("<capsule object NULL at ")
    assert AsyncQueue.__flags__ & (1 << 14)              # takes part in garbage collection
    assert not hasattr(AsyncQueue.__new__(AsyncQueue), "__dict__")
    assert not hasattr(AsyncQueue, "__await__")
    assert asyncio.iscoroutinefunction(AsyncQueue.__aenter__)
    assert asyncio.iscoroutinefunction(AsyncQueue.__aexit__)
    assert unpickle.__doc__ == "__pyx_unpickle_AsyncQueue(__pyx_type, long __pyx_checksum, tuple __pyx_state)"
    assert AsyncQueue.start_dispatcher.__doc__ == "AsyncQueue.start_dispatcher(self, callback)"
    assert not asyncio.iscoroutinefunction(AsyncQueue.start_dispatcher)


CORO_METHODS = [
    ("push_buf", (b"x",), "push_buf", "AsyncQueue.push_buf(self, msg)"),
    ("push_obj", (b"x",), "push_obj", "AsyncQueue.push_obj(self, msg)"),
    ("push_str", ("x",), "push_str", "AsyncQueue.push_str(self, msg)"),
    ("pop", (), "pop", "AsyncQueue.pop(self)"),
    ("_AsyncQueue__dispatch", (), "__dispatch", "AsyncQueue.__dispatch(self)"),
    ("shutdown", (1, 2, 3), "shutdown", "AsyncQueue.shutdown(self, *excinfo)"),
]


@pytest.mark.parametrize("attr,args,name,doc", CORO_METHODS)
def test_coroutine_methods(current_loop, attr, args, name, doc):
    q = AsyncQueue(loop=object())
    method = getattr(AsyncQueue, attr)
    assert method.__doc__ == doc and asyncio.iscoroutinefunction(method)
    coro = getattr(q, attr)(*args)
    assert asyncio.iscoroutine(coro)
    assert (coro.__name__, coro.__qualname__) == (name, "AsyncQueue." + name)
    coro.close()


@pytest.mark.parametrize("call,text", [
    (lambda q: q.push_buf(), "push_buf() takes exactly 1 positional argument (0 given)"),
    (lambda q: q.push_obj(b"a", b"b"), "push_obj() takes exactly 1 positional argument (2 given)"),
    (lambda q: q.push_str(m="x"), "push_str() takes exactly 1 positional argument (0 given)"),
    (lambda q: q.push_buf(b"a", msg=b"b"), "push_buf() got multiple values for keyword argument 'msg'"),
    (lambda q: q.pop(1), "pop() takes exactly 0 positional arguments (1 given)"),
    (lambda q: q._AsyncQueue__dispatch(x=1), "__dispatch() got an unexpected keyword argument 'x'"),
    (lambda q: q.shutdown(1, x=2), "shutdown() got an unexpected keyword argument 'x'"),
    (lambda q: q.start_dispatcher(), "start_dispatcher() takes exactly 1 positional argument (0 given)"),
    (lambda q: q.start_dispatcher(f=1), "start_dispatcher() takes exactly 1 positional argument (0 given)"),
    (lambda q: q.__reduce__(1), "__reduce__() takes exactly 0 positional arguments (1 given)"),
])
def test_call_errors_raise_at_once(current_loop, call, text):
    q = AsyncQueue(loop=object())
    with pytest.raises(TypeError) as err:
        call(q)
    assert str(err.value) == text


# ---- construction -------------------------------------------------------------


def test_new_alone_has_creation_values():
    q = AsyncQueue.__new__(AsyncQueue)
    assert fields(q) == dict.fromkeys(FIELDS) | {"_running": False}


def test_init_inside_running_loop(run):
    async def main():
        q = AsyncQueue(None, 4096)
        f = fields(q)
        assert f["_loop"] is asyncio.get_running_loop()
        assert type(f["_lock"]) is asyncio.Lock
        assert type(f["_notify_cond"]) is asyncio.Condition and f["_notify_cond"]._lock is f["_lock"]
        ring = f["_q"]
        assert type(ring) is SPSCQueue
        assert (ring.slot_size, ring.capacity, ring.overwrite, ring.zerocopy, ring.block_on_full) == \
            (4096, 16384, False, False, False)
        assert f["_callback"] is None and f["_task"] is None
        # A second __init__ replaces the ring queue, lock, condition and loop.
        q.__init__(loop="other")
        g = fields(q)
        assert g["_loop"] == "other"
        assert all(g[k] is not f[k] for k in ("_q", "_lock", "_notify_cond"))
    run(main)


def test_init_outside_a_running_loop(current_loop):
    q = AsyncQueue.__new__(AsyncQueue)
    with pytest.raises(RuntimeError) as err:
        q.__init__()
    assert str(err.value) == "AsyncQueue must be created inside a running event loop."
    assert type(err.value.__context__) is RuntimeError
    assert "no running event loop" in str(err.value.__context__)
    assert VTW_INIT in [f.name for f in traceback.extract_tb(err.value.__traceback__)]
    f = fields(q)
    assert f["_loop"] is None and type(f["_q"]) is SPSCQueue and f["_notify_cond"] is not None
    marker = object()
    assert fields(AsyncQueue(marker))["_loop"] is marker     # any object, unchecked


VTW_INIT = "velder.utils.tidewire.tidewire.AsyncQueue.__init__"


@pytest.mark.parametrize("kwargs,exc,text", [
    ({"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ({"slot_size": 2 ** 64}, OverflowError, None),
    ({"slot_size": "8"}, TypeError, "an integer is required"),
    ({"size": 1}, TypeError, "__init__() got an unexpected keyword argument 'size'"),
    ({"_args": (None, 1, 2, 3, 4, 5, 6)}, TypeError, "__init__() takes at most 6 positional arguments (7 given)"),
    ({"_args": (None,), "loop": None}, TypeError, "__init__() got multiple values for keyword argument 'loop'"),
])
def test_init_argument_errors_change_nothing(current_loop, kwargs, exc, text):
    q = AsyncQueue(loop="kept")
    before = fields(q)
    args = kwargs.pop("_args", ())
    with pytest.raises(exc) as err:
        q.__init__(*args, **kwargs)
    if text is not None:
        assert str(err.value) == text
    after = fields(q)
    assert all(after[k] is before[k] for k in FIELDS)


def test_ring_queue_gets_five_positional_arguments():
    code = FAKE_RING + '''
import json, sys
sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring()
from velder.utils.tidewire.tidewire import AsyncQueue
AsyncQueue(0, 4096)
AsyncQueue(0, overwrite=None, zerocopy=1, block_on_full=[1])
class Idx:
    def __int__(self): return 7
AsyncQueue(0, Idx(), capacity=Idx())
try:
    AsyncQueue(0, capacity=-1)
except OverflowError:
    pass
print(json.dumps(ring_calls))
'''
    assert run_json(code) == [
        [[4096, 16384, False, False, False], []],
        [[1024, 16384, False, True, True], []],
        [[7, 7, False, False, False], []],
    ]                                   # capacity=-1 created no ring queue


# ---- producers and pop ----------------------------------------------------------

PAYLOADS = [
    ("push_buf", b"", b""),
    ("push_buf", bytearray(b"ab"), b"ab"),
    ("push_buf", memoryview(b"abcdef")[1:4], b"bcd"),
    ("push_obj", bytearray(b"xy"), b"xy"),
    ("push_obj", b"raw", b"raw"),
    ("push_obj", memoryview(b"mv"), b"mv"),
    ("push_str", "\xe9", b"\xc3\xa9"),
    ("push_str", "", b""),
]


@pytest.mark.parametrize("method,payload,expected", PAYLOADS)
def test_payloads(run, method, payload, expected):
    async def main():
        q = AsyncQueue()
        assert await getattr(q, method)(payload) == 1
        got = await q.pop()
        assert type(got) is bytes and got == expected
    run(main)


REJECTED = [
    ("push_buf", memoryview(bytearray(b"abcdef"))[::2], BufferError),   # not contiguous
    ("push_buf", "text", TypeError),
    ("push_buf", 1, TypeError),
    ("push_obj", "text", TypeError),
    ("push_obj", 3, TypeError),                                         # not bytes(3)
    ("push_str", b"bytes", TypeError),
    ("push_str", "\ud800", UnicodeEncodeError),
]


@pytest.mark.parametrize("method,payload,exc", REJECTED)
def test_rejected_payloads_queue_nothing(run, method, payload, exc):
    async def main():
        q = AsyncQueue()
        coro = getattr(q, method)(payload)           # only awaiting it raises
        with pytest.raises(exc) as err:
            await coro
        assert "velder.utils.tidewire.tidewire.AsyncQueue." + method in \
            [f.name for f in traceback.extract_tb(err.value.__traceback__)]
        await q.push_buf(b"next")
        assert await q.pop() == b"next"
    run(main)


def test_pop_waits_for_a_push(run):
    async def main():
        q = AsyncQueue()
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        assert not waiter.done()
        await q.push_buf(b"hi")
        assert await waiter == b"hi"
    run(main)


def test_cancelled_pop_releases_the_lock_and_loses_nothing(run):
    async def main():
        q = AsyncQueue()
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        assert not fields(q)["_lock"].locked()
        await q.push_buf(b"after")
        assert await q.pop() == b"after"
    run(main)


def test_refused_message_notifies_nobody(run):
    async def main():
        q = AsyncQueue(slot_size=4)
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        # Longer than a slot: refused, and the producer is told so.
        assert await q.push_buf(b"12345") == -1
        await settle()
        assert not waiter.done()
        assert await q.push_str("ok") == 1
        assert await waiter == b"ok"
    run(main)


def test_pop_of_a_held_message_does_not_take_the_lock(run):
    async def main():
        q = AsyncQueue()
        await q.push_buf(b"m")
        lock = fields(q)["_lock"]
        await lock.acquire()
        try:
            assert await q.pop() == b"m"
        finally:
            lock.release()
    run(main)


def test_zerocopy_queue_hands_out_copies(run):
    async def main():
        q = AsyncQueue(zerocopy=True)
        for m in (b"first", b"second", b"third"):
            await q.push_buf(m)
        assert [await q.pop() for _ in range(3)] == [b"first", b"second", b"third"]
    run(main)


def test_bytearray_is_held_while_the_push_is_suspended(run):
    async def main():
        q = AsyncQueue()
        lock = fields(q)["_lock"]
        await lock.acquire()                      # the notification has to wait
        data = bytearray(b"abc")
        task = asyncio.ensure_future(q.push_buf(data))
        await settle()
        assert not task.done()
        with pytest.raises(BufferError):
            data.extend(b"d")
        assert await q.pop() == b"abc"            # stored before anyone is notified
        lock.release()
        assert await task == 1
        data.extend(b"d")                         # released once the coroutine ended
    run(main)


@pytest.mark.parametrize("ending", ["cancel", "close", "drop"])
@pytest.mark.parametrize("method", ["push_buf", "push_obj"])
def test_suspended_producer_releases_its_payload(run, method, ending):
    async def main():
        q = AsyncQueue()
        lock = fields(q)["_lock"]
        await lock.acquire()
        data = bytearray(b"abc") if method == "push_buf" else b"payload-%d" % id(q)
        before = sys.getrefcount(data)
        coro = getattr(q, method)(data)
        if ending == "cancel":
            task = asyncio.ensure_future(coro)
            del coro
            await settle()
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
            del task
        else:
            coro.send(None)                       # suspended in the condition's __aenter__
            if ending == "close":
                coro.close()
            del coro
            gc.collect()
        assert sys.getrefcount(data) == before
        if method == "push_buf":
            data.extend(b"d")
        lock.release()
        assert await q.pop() in (b"abc", data)    # the message stays queued
    run(main)


# ---- the dispatcher -------------------------------------------------------------


def test_dispatcher_delivers_in_order_one_at_a_time(run):
    async def main():
        q = AsyncQueue()
        got, gate, first_in = [], asyncio.Event(), asyncio.Event()

        async def callback(msg):
            got.append(msg)
            if len(got) == 1:
                first_in.set()
                await gate.wait()
            await asyncio.sleep(0)

        assert q.start_dispatcher(callback) is None
        assert got == []                          # runs only once the loop gets control
        task = fields(q)["_task"]
        assert isinstance(task, asyncio.Task) and fields(q)["_callback"] is callback
        await q.push_buf(b"m0")
        await first_in.wait()
        await q.push_buf(b"m1")
        assert await q.pop() == b"m1"             # still queued while the callback runs
        for i in range(2, 40):
            await q.push_obj(b"m%d" % i)
        gate.set()
        while len(got) < 39:
            await asyncio.sleep(0)
        assert got == [b"m0"] + [b"m%d" % i for i in range(2, 40)]
        assert await q.shutdown() is None
        assert task.cancelled()
    run(main)


def test_plain_function_callback_fails_the_task(run):
    async def main():
        q = AsyncQueue()
        seen = []
        q.start_dispatcher(seen.append)           # returns None: not awaitable
        await q.push_buf(b"one")
        await q.push_buf(b"two")
        task = fields(q)["_task"]
        await asyncio.wait([task])
        assert seen == [b"one"]
        with pytest.raises(TypeError, match="object NoneType can't be used in 'await' expression"):
            task.result()
        with pytest.raises(TypeError):            # shutdown re-raises the task's exception
            await q.shutdown()
        assert await q.pop() == b"two"            # later messages stay in the queue
    run(main)


def test_shutdown_reraises_a_failed_dispatcher(run):
    async def main():
        q = AsyncQueue()

        async def callback(msg):
            raise ValueError(msg)

        q.start_dispatcher(callback)
        await q.push_buf(b"boom")
        await asyncio.wait([fields(q)["_task"]])
        for _ in range(2):                        # every later shutdown too
            with pytest.raises(ValueError, match="boom"):
                await q.shutdown()
    run(main)


def test_shutdown_without_a_dispatcher(run):
    async def main():
        q = AsyncQueue()
        await q.push_buf(b"kept")
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        assert await q.shutdown() is None
        assert await q.shutdown(1, 2, 3) is None
        assert await waiter == b"kept"            # the queue is untouched
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        await q.shutdown()
        await settle()
        assert not waiter.done()                  # woken, found nothing, waits again
        await q.push_buf(b"late")
        assert await waiter == b"late"
    run(main)


@pytest.mark.parametrize("excinfo", [(), (ValueError, ValueError("x"), None)])
def test_shutdown_cancels_a_suspended_callback(run, excinfo):
    async def main():
        q = AsyncQueue()
        events = []

        async def callback(msg):
            events.append(msg)
            try:
                await asyncio.get_running_loop().create_future()
            except asyncio.CancelledError:
                events.append("cancelled")
                raise

        q.start_dispatcher(callback)
        await q.push_buf(b"m")
        await settle()
        assert await q.shutdown(*excinfo) is None
        assert events == [b"m", "cancelled"] and fields(q)["_task"].cancelled()
        # The queue stays usable, and a new dispatcher can be started.
        got = asyncio.get_running_loop().create_future()

        async def second(msg):
            got.set_result(msg)

        q.start_dispatcher(second)
        await q.push_str("again")
        assert await got == b"again"
        await q.shutdown()
    run(main)


def test_shutdown_while_the_dispatcher_waits(run):
    async def main():
        q = AsyncQueue()

        async def callback(msg):
            pass

        q.start_dispatcher(callback)
        await settle()
        assert await q.shutdown() is None
        assert fields(q)["_task"].cancelled()
    run(main)


def test_layout_seen_by_a_native_caller(run, caller):
    async def main():
        q = AsyncQueue()
        f = fields(q)
        assert caller.layout(q) == (True, (f["_q"], f["_loop"], None, f["_lock"], f["_notify_cond"], None), 0)
        q.__setstate__((1, 2, 3, 4, None, True, 5))
        assert caller.layout(q) == (True, (None, 3, 1, 2, 4, 5), 1)
    run(main)


def test_start_dispatcher_through_the_native_table(run, caller):
    class Sub(AsyncQueue):
        def start_dispatcher(self, callback):
            calls.append(callback)
            return "overridden"

    calls = []

    async def main():
        async def cb(msg):
            pass

        sub = Sub()
        assert caller.start(sub, cb, 0) == "overridden" and calls == [cb]
        assert caller.start(sub, cb, 1) is None and calls == [cb]       # the class's own body
        assert fields(sub)["_callback"] is cb
        base = AsyncQueue()
        assert caller.start(base, cb, 0) is None and isinstance(fields(base)["_task"], asyncio.Task)
        await sub.shutdown()
        await base.shutdown()
        with pytest.raises(AttributeError), pytest.warns(RuntimeWarning):  # NULL with the error set
            caller.start(AsyncQueue(loop=object()), cb, 1)
    run(main)


def test_start_dispatcher_uses_a_subclass_dispatch_and_reports_create_task_errors(run):
    class Sub(AsyncQueue):
        async def _AsyncQueue__dispatch(self):
            return "sub"

    async def main():
        q = Sub()
        q.start_dispatcher(None)
        assert await fields(q)["_task"] == "sub"

        class NoTasks:
            pass

        other = AsyncQueue(loop=NoTasks())
        with pytest.raises(AttributeError, match="create_task") as err, \
                pytest.warns(RuntimeWarning, match="never awaited"):
            other.start_dispatcher(print)
        names = [f.name for f in traceback.extract_tb(err.value.__traceback__)]
        assert names.count("velder.utils.tidewire.tidewire.AsyncQueue.start_dispatcher") == 1
        f = fields(other)
        assert f["_callback"] is print and f["_task"] is None
    run(main)


def test_second_start_dispatcher_leaves_the_first_task_running(run):
    async def main():
        q = AsyncQueue()
        got = []

        async def first(msg):
            got.append(("first", msg))

        async def second(msg):
            got.append(("second", msg))

        q.start_dispatcher(first)
        t1 = fields(q)["_task"]
        await settle()
        q.start_dispatcher(second)
        t2 = fields(q)["_task"]
        assert t2 is not t1 and fields(q)["_callback"] is second
        await settle()
        await q.push_buf(b"m")
        await settle()
        assert got == [("second", b"m")]          # whichever task took it, the newest callback ran
        await q.shutdown()
        assert t2.cancelled() and not t1.done()   # shutdown stops only the task in _task
        t1.cancel()
        await asyncio.gather(t1, return_exceptions=True)
    run(main)


def test_reference_cycles_through_the_fields_are_collected(run):
    def live():
        return sum(type(o) is AsyncQueue for o in gc.get_objects())

    gc.collect()
    before = live()

    async def main():
        q = AsyncQueue()

        async def callback(msg, q=q):             # q -> _callback -> q
            pass

        q.start_dispatcher(callback)
        await q.push_buf(b"x")
        await settle()
        await q.shutdown()                        # q -> _task -> q's coroutine -> q

    run(main)
    gc.collect()
    assert live() == before


# ---- objects without a ring queue ----------------------------------------------


def _made_by_new(caller):
    return AsyncQueue.__new__(AsyncQueue)


def _cleared(caller):
    q = AsyncQueue()
    caller.clear(q)
    assert fields(q) == dict.fromkeys(FIELDS) | {"_running": False}
    return q


def _restored(caller):
    q = AsyncQueue()
    state = tuple(None if k == "_q" else v for k, v in fields(q).items())
    r = unpickle(AsyncQueue, CHECKSUMS[0], None)
    r.__setstate__(state)
    return r


@pytest.mark.parametrize("make", [_made_by_new, _cleared, _restored])
def test_no_ring_queue_raises_instead_of_crashing(run, caller, make):
    async def main():
        q = make(caller)
        for coro in (q.push_buf(b"x"), q.push_obj(b"x"), q.push_str("x"), q.pop()):
            with pytest.raises(RuntimeError, match=r"AsyncQueue has no ring queue \(_q is None\)"):
                await coro
        if make is _restored:                     # loop and condition are there
            q.start_dispatcher(print)
            await settle()                        # the task runs and fails
            with pytest.raises(RuntimeError, match="no ring queue"):
                await q.shutdown()
        else:
            with pytest.raises(AttributeError), pytest.warns(RuntimeWarning, match="never awaited"):
                q.start_dispatcher(print)
            with pytest.raises(AttributeError, match="__aexit__"):
                await q.shutdown()
        q.__init__()                              # usable again afterwards
        await q.push_buf(b"ok")
        assert await q.pop() == b"ok"
    run(main)


# ---- pickling and copying -------------------------------------------------------


class Sub(AsyncQueue):
    pass


def test_checksums_are_the_field_digests():
    assert CHECKSUMS == (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc)


def test_new_instance_reduces_to_the_pair_form_and_round_trips():
    q = AsyncQueue.__new__(AsyncQueue)
    assert q.__reduce__() == (unpickle, (AsyncQueue, CHECKSUMS[0], (None,) * 5 + (False, None)))
    back = pickle.loads(pickle.dumps(q))
    assert type(back) is AsyncQueue and fields(back) == fields(q)


def test_subclass_state_with_and_without_dict():
    s = Sub.__new__(Sub)
    assert s.__reduce__() == (unpickle, (Sub, CHECKSUMS[0], (None,) * 5 + (False, None)))
    s.tag = [1, 2]
    red = s.__reduce__()
    assert red == (unpickle, (Sub, CHECKSUMS[0], None), (None,) * 5 + (False, None, {"tag": [1, 2]}))
    back = pickle.loads(pickle.dumps(s))
    assert type(back) is Sub and back.tag == [1, 2]


@pytest.mark.parametrize("checksum", CHECKSUMS)
def test_unpickle_accepts_the_three_checksums(checksum):
    q = unpickle(AsyncQueue, checksum, None)
    assert type(q) is AsyncQueue and fields(q) == fields(AsyncQueue.__new__(AsyncQueue))
    r = unpickle(Sub, checksum, ("cb", "lock", "loop", "cond", None, 1, "task", {"a": 1}))
    assert fields(r) == {"_callback": "cb", "_lock": "lock", "_loop": "loop", "_notify_cond": "cond",
                         "_q": None, "_running": True, "_task": "task"}
    assert r.a == 1


SETSTATE_NAME = "velder.utils.tidewire.tidewire.__pyx_unpickle_AsyncQueue__set_state"


@pytest.mark.parametrize("call,exc,text", [
    (lambda: unpickle(AsyncQueue, 0, None), pickle.PickleError,
     "Incompatible checksums (0x0 vs (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc) = (%s))" % FIELD_TEXT),
    (lambda: unpickle(AsyncQueue, -1, None), pickle.PickleError,
     "Incompatible checksums (0xffffffff vs (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc) = (%s))" % FIELD_TEXT),
    (lambda: unpickle(AsyncQueue, "x", None), TypeError, "an integer is required"),
    (lambda: unpickle(AsyncQueue, CHECKSUMS[0], []), TypeError,
     "Argument '__pyx_state' has incorrect type (expected tuple, got list)"),
    (lambda: unpickle(AsyncQueue, CHECKSUMS[0]), TypeError,
     "__pyx_unpickle_AsyncQueue() takes exactly 3 positional arguments (2 given)"),
    (lambda: unpickle(int, CHECKSUMS[0], None), TypeError, None),      # not a subtype
    (lambda: unpickle(AsyncQueue, CHECKSUMS[0], (1, 2)), IndexError, "tuple index out of range"),
    (lambda: unpickle(AsyncQueue, CHECKSUMS[0], (None,) * 7 + ({"a": 1},)), AttributeError, None),
    (lambda: AsyncQueue.__new__(AsyncQueue).__setstate__([]), TypeError, "Expected tuple, got list"),
    (lambda: AsyncQueue.__new__(AsyncQueue).__setstate__(type("T", (tuple,), {})()), TypeError,
     "Expected tuple, got T"),
    (lambda: AsyncQueue.__new__(AsyncQueue).__setstate__(None), TypeError,
     "cannot pass None into a C function argument that is declared 'not None'"),
    (lambda: AsyncQueue.__new__(AsyncQueue).__setstate__(), TypeError,
     "__setstate__() takes exactly 1 positional argument (0 given)"),
])
def test_unpickle_and_setstate_errors(call, exc, text):
    with pytest.raises(exc) as err:
        call()
    if text is not None:
        assert str(err.value) == text


def test_setstate_assigns_in_order_until_a_bad_ring_queue():
    q = AsyncQueue.__new__(AsyncQueue)
    with pytest.raises(TypeError) as err:
        q.__setstate__(("cb", "lock", "loop", "cond", 5, True, "task"))
    assert str(err.value) == "Cannot convert int to velder.spsc_queue.spsc_queue.SPSCQueue"
    assert SETSTATE_NAME in [f.name for f in traceback.extract_tb(err.value.__traceback__)]
    f = fields(q)
    assert (f["_callback"], f["_lock"], f["_loop"], f["_notify_cond"]) == ("cb", "lock", "loop", "cond")
    assert f["_q"] is None and f["_running"] is False and f["_task"] is None
    ring = SPSCQueue(8, 8)
    q.__setstate__(("cb", "lock", "loop", "cond", ring, [], "task", {}, "ignored"))
    assert fields(q)["_q"] is ring and fields(q)["_running"] is False


async def ignore(msg):
    pass


def test_shallow_copy_shares_the_ring_queue(run):
    async def main():
        q = AsyncQueue()
        q.start_dispatcher(ignore)
        c = copy.copy(q)
        assert type(c) is AsyncQueue and c is not q
        assert all(fields(c)[k] is fields(q)[k] for k in FIELDS)
        await q.shutdown()
        await c.push_buf(b"shared")
        assert await q.pop() == b"shared"
        with pytest.raises(TypeError):            # a loop and a lock cannot be pickled
            pickle.dumps(q)
    run(main)


# ---- lost wake-ups, dropped coroutines, shutdown from inside ---------------------


@pytest.mark.parametrize("call,queued", [("push_buf(b'm')", 1), ("push_str('m')", 1), ("shutdown()", 0)])
def test_with_block_driven_after_its_coroutine_was_dropped(call, queued):
    """A coroutine's asynchronous with statement (its cr_await) outlives the
    coroutine: driving it must not read the dropped coroutine's frame. A native
    frame is plain heap memory, so the interpreter runs on malloc and the
    freed block is taken again by bytes objects of every small size before
    the statement is driven: a stale read then fails loudly even without a
    sanitizer (under ASan, which sets its own allocator, it is reported)."""
    code = '''
import asyncio, gc
from velder.utils.tidewire.tidewire import AsyncQueue

async def main():
    q = AsyncQueue()
    lock = q.__reduce__()[2][1]
    await lock.acquire()                  # the notification has to wait
    push = q.CALL
    push.send(None)                       # suspended in the condition's __aenter__
    inner = push.cr_await
    del push
    gc.collect()
    junk = [b"\\xa5" * n for n in range(1, 2048) for _ in range(2)]
    lock.release()
    outcome = "finished"
    try:
        for _ in range(100):
            inner.send(None)
        outcome = "never finished"
    except StopIteration:
        pass
    except RuntimeError as exc:           # closed together with the push
        outcome = "closed: %s" % exc
    del junk
    print(outcome, q.qsize())

asyncio.run(main())
'''.replace("CALL", call)
    env = None if os.environ.get("VELDER_SANITIZE") else {"PYTHONMALLOC": "malloc"}
    res = run_python(code, env=env)
    assert res.returncode == 0, res.stderr
    outcome = res.stdout.strip().splitlines()[-1]
    assert outcome.endswith(" %d" % queued) and "never" not in outcome


async def _cancel_while_notified(q, kind):
    """Starts a waiter of the given kind and a plain pop behind it; pushes
    one message, which notifies the first waiter, and cancels that waiter
    before it runs. Returns the pop behind it."""
    if kind == "pop":
        first = asyncio.ensure_future(q.pop())
    else:
        q.start_dispatcher(lambda msg: asyncio.sleep(0))
        first = fields(q)["_task"]
    await settle()
    second = asyncio.ensure_future(q.pop())
    await settle()
    assert await q.push_buf(b"m") == 1
    first.cancel()
    with pytest.raises(asyncio.CancelledError):
        await first
    return second


@pytest.mark.parametrize("kind", ["pop", "dispatcher"])
def test_cancelled_waiter_passes_its_wake_up_on(run, kind):
    async def main():
        q = AsyncQueue()
        second = await _cancel_while_notified(q, kind)
        await settle(20)
        assert second.done(), "the next waiter sleeps while a message waits"
        assert second.result() == b"m"
        assert not fields(q)["_lock"].locked()
    run(main)


def test_cancelled_pop_on_an_empty_queue_wakes_nobody(run):
    async def main():
        q = AsyncQueue()
        first = asyncio.ensure_future(q.pop())
        await settle()
        second = asyncio.ensure_future(q.pop())
        await settle()
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            await first
        await settle()
        assert not second.done()
        await q.push_buf(b"later")
        assert await second == b"later"
    run(main)


def test_push_cancelled_after_storing_still_wakes_a_waiter(run):
    async def main():
        q = AsyncQueue()
        lock = fields(q)["_lock"]
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        await lock.acquire()                      # the push's notification has to wait
        push = asyncio.ensure_future(q.push_buf(b"m"))
        await settle()
        push.cancel()                             # the message is stored already
        with pytest.raises(asyncio.CancelledError):
            await push
        lock.release()
        await settle(20)
        assert waiter.done(), "the waiter sleeps while a message waits"
        assert waiter.result() == b"m"
        assert not lock.locked()
    run(main)


def test_shutdown_from_the_dispatchers_own_callback(run):
    async def main():
        q = AsyncQueue()
        got = []

        async def callback(msg):
            got.append(msg)
            if msg == b"stop":
                assert await q.shutdown() is None
                got.append("after shutdown")

        for m in (b"a", b"stop", b"late"):
            await q.push_buf(m)
        q.start_dispatcher(callback)
        task = fields(q)["_task"]
        await asyncio.wait({task}, timeout=5)
        assert task.cancelled()                   # not failed with a RuntimeError
        assert got == [b"a", b"stop", "after shutdown"]
        assert await q.pop() == b"late"           # the dispatcher ended after that callback
        assert await q.shutdown() is None         # awaiting the finished task again
        q.start_dispatcher(callback)              # and a new one runs
        await q.push_buf(b"again")
        await settle(10)
        assert got[-1] == b"again"
        await q.shutdown()
    run(main)


# ---- with-blocks, qsize, repr ----------------------------------------------------


def test_async_with_gives_the_queue_and_shuts_it_down(run):
    async def main():
        seen = []

        async def callback(msg):
            seen.append(msg)

        async with AsyncQueue(slot_size=64, capacity=8) as q:
            assert type(q) is AsyncQueue
            assert q.qsize() == 0
            assert repr(q) == "<AsyncQueue fixed slot_size=64 capacity=8 qsize=0>"
            await q.push_buf(b"a")
            await q.push_str("b")
            assert q.qsize() == 2
            assert repr(q) == "<AsyncQueue fixed slot_size=64 capacity=8 qsize=2>"
            assert await q.pop() == b"a"
            assert q.qsize() == 1
            q.start_dispatcher(callback)
            await settle()
        task = fields(q)["_task"]
        assert task.cancelled() and seen == [b"b"]
        # An exception of the block goes on after the shutdown.
        with pytest.raises(KeyError):
            async with AsyncQueue() as q2:
                q2.start_dispatcher(callback)
                await settle()
                raise KeyError("block")
        assert fields(q2)["_task"].cancelled()
    run(main)


def test_async_with_awaits_a_subclass_shutdown(run):
    class Recorded(AsyncQueue):
        calls = []

        async def shutdown(self, *excinfo):
            self.calls.append(excinfo)
            await super().shutdown()

    async def main():
        async with Recorded() as q:
            assert repr(q).startswith("<Recorded fixed slot_size=1024 capacity=16384 qsize=0")
        assert Recorded.calls == [()]
    run(main)


def test_qsize_and_repr_without_a_ring_queue():
    q = AsyncQueue.__new__(AsyncQueue)
    assert repr(q) == "<AsyncQueue without a ring queue>"
    with pytest.raises(RuntimeError, match="no ring queue"):
        q.qsize()
    with pytest.raises(TypeError):
        q.qsize(1)


# ---- the notification of a push, for conditions other than the queue's own -----


class RecordingCondition(asyncio.Condition):
    def __init__(self, lock, log):
        super().__init__(lock)
        self.log = log

    async def __aenter__(self):
        self.log.append("enter")
        return await super().__aenter__()

    async def __aexit__(self, *exc):
        self.log.append("exit")
        return await super().__aexit__(*exc)


class RecordingLock(asyncio.Lock):
    def __init__(self, log):
        super().__init__()
        self.log = log

    async def acquire(self):
        self.log.append("acquire")
        return await super().acquire()


def _recording(obj, name, log):
    """Replaces obj.<name> on the instance by a wrapper that logs `name`."""
    plain = getattr(obj, name)
    if asyncio.iscoroutinefunction(plain):
        async def wrapper(*args):
            log.append(name)
            return await plain(*args)
    else:
        def wrapper(*args):
            log.append(name)
            return plain(*args)
    setattr(obj, name, wrapper)
    return obj


def _with_condition(q, cond):
    """Gives `q` the condition `cond` (and its lock) through __setstate__."""
    state = list(q.__reduce__()[2])
    state[1], state[3] = cond._lock, cond
    q.__setstate__(tuple(state))
    return q


OTHER_CONDITIONS = [
    ("subclassed condition", lambda log: RecordingCondition(asyncio.Lock(), log), ["enter", "exit"]),
    ("subclassed lock", lambda log: asyncio.Condition(RecordingLock(log)), ["acquire"]),
    ("notify on the instance", lambda log: _recording(asyncio.Condition(), "notify", log), ["notify"]),
    ("acquire on the instance", lambda log: _recording(asyncio.Condition(), "acquire", log), ["acquire"]),
    ("locked on the instance", lambda log: _recording(asyncio.Condition(), "locked", log), ["locked"]),
    ("lock's wake-up on the instance",
     lambda log: asyncio.Condition(_recording(asyncio.Lock(), "_wake_up_first", log)), ["_wake_up_first"]),
]


@pytest.mark.parametrize("make,expected", [c[1:] for c in OTHER_CONDITIONS], ids=[c[0] for c in OTHER_CONDITIONS])
def test_push_keeps_the_with_protocol_for_any_other_condition(run, make, expected):
    """A push may skip `async with cond: cond.notify()` only when nobody
    could tell: every condition or lock that differs from asyncio's own in
    any way sees the whole statement, for each push."""
    async def main():
        q = AsyncQueue()
        log = []
        _with_condition(q, make(log))
        for method, payload in (("push_buf", b"a"), ("push_obj", b"b"), ("push_str", "c")):
            assert await getattr(q, method)(payload) == 1
        assert log == expected * 3
        assert [await q.pop() for _ in range(3)] == [b"a", b"b", b"c"]
    run(main)


def test_push_keeps_the_with_protocol_once_asyncio_classes_change():
    code = '''
import asyncio, asyncio.locks, json
from velder.utils.tidewire.tidewire import AsyncQueue
log = []
async def main():
    q = AsyncQueue()
    await q.push_buf(b"plain")
    plain = asyncio.locks.Condition.notify
    def notify(self, n=1):
        log.append("notify")
        return plain(self, n)
    asyncio.locks.Condition.notify = notify
    await q.push_buf(b"patched")
    wake = asyncio.locks.Lock._wake_up_first
    asyncio.locks.Lock._wake_up_first = lambda self: (log.append("wake"), wake(self))[1]
    asyncio.locks.Condition.notify = plain
    await q.push_buf(b"lock patched")
    return [await q.pop() for _ in range(3)]
got = asyncio.run(main())
print(json.dumps([log, [m.decode() for m in got]]))
'''
    assert run_json(code) == [["notify", "wake"], ["plain", "patched", "lock patched"]]


# Changes made at start-up, before velder first looks at asyncio's classes
# (as tracing and instrumentation libraries make them): each must leave a
# push with the whole statement, which calls Condition.__aenter__.
PATCHED_AT_START = {
    "notify wrapped": """
        plain = asyncio.locks.Condition.notify
        asyncio.locks.Condition.notify = lambda self, n=1: plain(self, n)
    """,
    "Lock.acquire wrapped": """
        plain = asyncio.locks.Lock.acquire
        async def acquire(self):
            return await plain(self)
        asyncio.locks.Lock.acquire = acquire
    """,
    "__aenter__ wrapped on the mixin": """
        plain = asyncio.locks._ContextManagerMixin.__aenter__
        async def aenter(self):
            return await plain(self)
        asyncio.locks._ContextManagerMixin.__aenter__ = aenter
    """,
    "a subclass installed as asyncio.Condition": """
        class Condition(asyncio.Condition):
            pass
        asyncio.Condition = Condition
    """,
    "notify's code replaced": """
        plain = asyncio.locks.Condition.notify
        asyncio.locks.Condition.first_notify = type(plain)(plain.__code__, plain.__globals__, "notify",
                                                           plain.__defaults__)
        def notify(self, n=1):
            return type(self).first_notify(self, n)
        plain.__code__ = notify.__code__
    """,
}


@pytest.mark.parametrize("patch", PATCHED_AT_START)
def test_classes_patched_before_first_use_get_the_whole_statement(patch):
    code = """
import asyncio, asyncio.locks, json, os, sys
%s
from velder.utils.tidewire.tidewire import AsyncQueue
seen = []
def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_filename.endswith(os.path.join("asyncio", "locks.py")):
        seen.append(frame.f_code.co_name)
async def main():
    q = AsyncQueue()
    sys.setprofile(profile)
    try:
        for m in (b"a", b"b"):
            assert await q.push_buf(m) == 1
    finally:
        sys.setprofile(None)
    return [await q.pop() for _ in range(2)]
got = asyncio.run(main())
print(json.dumps([seen.count("__aenter__"), [m.decode() for m in got]]))
""" % textwrap.dedent(PATCHED_AT_START[patch])
    assert run_json(code) == [2, ["a", "b"]]


# Changes to a condition's instance made after the queue has used it (so
# that whatever the queue keeps about it has been made): the next push or
# pop sees each. On CPython 3.13 the dict version of such an instance no
# longer changes for these stores.
def _notify_logged(cond, log):
    plain = cond.notify
    cond.notify = lambda n=1: (log.append("notify"), plain(n))[1]


def _wait_logged(cond, log):
    plain = cond.wait

    async def wait():
        log.append("wait")
        return await plain()
    cond.wait = wait


def _waiters_replaced(cond, log):
    cond._waiters = collections.deque()      # the old deque is freed here
    log.append("replaced")


INSTANCE_CHANGES = [("notify", _notify_logged, ["notify"]), ("wait", _wait_logged, ["wait"]),
                    ("_waiters", _waiters_replaced, ["replaced"])]


@pytest.mark.parametrize("change,expected", [c[1:] for c in INSTANCE_CHANGES], ids=[c[0] for c in INSTANCE_CHANGES])
def test_instance_changes_after_first_use_are_seen(run, change, expected):
    async def main():
        q = AsyncQueue()
        cond, log = fields(q)["_notify_cond"], []
        first = asyncio.ensure_future(q.pop())
        await settle()
        assert await q.push_buf(b"1") == 1 and await first == b"1"
        change(cond, log)
        waiter = asyncio.ensure_future(q.pop())
        await settle()
        assert await q.push_buf(b"2") == 1
        assert await waiter == b"2"
        assert log == expected
        assert not cond._lock.locked() and len(cond._waiters) == 0
    run(main)


# Changes made after the queue has used asyncio's classes and its own
# condition for a push and a waiting pop (so that whatever it keeps about
# them has been made): the next pop and push see each. `cond` is the
# queue's condition, `log` what the change records.
PATCHED_AFTER_FIRST_USE = {
    "Condition.wait wrapped": ("""
        plain = asyncio.locks.Condition.wait
        async def wait(self):
            log.append("wait")
            return await plain(self)
        asyncio.locks.Condition.wait = wait
    """, {"wait"}),
    "Lock._wake_up_first wrapped": ("""
        plain = asyncio.locks.Lock._wake_up_first
        def wake(self):
            log.append("wake")
            return plain(self)
        asyncio.locks.Lock._wake_up_first = wake
    """, {"wake"}),
    "__getattribute__ on Condition": ("""
        def getattribute(self, name):
            log.append(name)
            return object.__getattribute__(self, name)
        asyncio.locks.Condition.__getattribute__ = getattribute
    """, {"notify", "wait"}),
    "the lock's wake-up on its instance": ("""
        plain = cond._lock._wake_up_first
        cond._lock._wake_up_first = lambda: (log.append("wake"), plain())[1]
    """, {"wake"}),
}


@pytest.mark.parametrize("patch", PATCHED_AFTER_FIRST_USE)
def test_changes_after_first_use_reach_the_next_pop_and_push(patch):
    change, expected = PATCHED_AFTER_FIRST_USE[patch]
    code = """
import asyncio, asyncio.locks, json
from velder.utils.tidewire.tidewire import AsyncQueue
log = []
async def settle():
    for _ in range(5):
        await asyncio.sleep(0)
async def cycle(q, m):
    waiter = asyncio.ensure_future(q.pop())
    await settle()
    assert await q.push_buf(m) == 1
    return (await waiter).decode()
async def main():
    q = AsyncQueue()
    red = q.__reduce__()
    cond = (red[2] if len(red) == 3 else red[1][2])[3]
    got = [await cycle(q, b"before")]
%s
    got.append(await cycle(q, b"after"))
    assert not cond._lock.locked() and len(cond._waiters) == 0
    return got
got = asyncio.run(main())
print(json.dumps([sorted(set(log)), got]))
""" % textwrap.indent(textwrap.dedent(change), "    ")
    seen, got = run_json(code)
    assert got == ["before", "after"]
    assert expected <= set(seen)


def test_back_to_back_pushes_wake_as_many_waiters(run):
    """The first push wakes the first waiter, which stays listed (done) in
    the condition until it runs: the second push must still wake the
    second waiter."""
    async def main():
        q = AsyncQueue()
        waiters = [asyncio.ensure_future(q.pop()) for _ in range(3)]
        await settle()
        for m in (b"1", b"2", b"3"):
            assert await q.push_buf(m) == 1
        await settle(20)
        assert all(w.done() for w in waiters)
        assert sorted(w.result() for w in waiters) == [b"1", b"2", b"3"]
    run(main)


@pytest.mark.parametrize("consumer", ["pop", "dispatcher"])
def test_waiting_consumer_keeps_the_with_protocol_for_another_condition(run, consumer):
    async def main():
        q = AsyncQueue()
        log = []
        _with_condition(q, RecordingCondition(asyncio.Lock(), log))
        got = []

        async def callback(msg):
            got.append(msg)

        if consumer == "pop":
            waiter = asyncio.ensure_future(q.pop())
        else:
            q.start_dispatcher(callback)
        await settle()
        assert log == ["enter"]                   # waiting inside the statement
        await q.push_buf(b"m")
        await settle()
        assert log == ["enter", "enter", "exit", "exit"] + (["enter"] if consumer == "dispatcher" else [])
        if consumer == "pop":
            assert waiter.result() == b"m"
        else:
            assert got == [b"m"]
            await q.shutdown()
    run(main)


async def _random_run(q, lock, seed, steps, after_step=None):
    """A bounded random run of pops, pushes, cancellations (with messages)
    and a lock that the run takes and gives back, which also lets a notified
    pop find the lock held when it re-acquires it. Calls after_step(pops,
    pushes) after every step; leaves the lock free and the loop settled, and
    returns the pops and pushes."""
    rnd = random.Random(seed)
    pops, pushes, held = [], [], False
    for step in range(steps):
        r = rnd.random()
        if r < 0.3:
            pops.append(asyncio.ensure_future(q.pop()))
        elif r < 0.5:
            pushes.append(asyncio.ensure_future(q.push_buf(b"%d" % step)))
        elif r < 0.65 and pops:
            rnd.choice(pops).cancel("c%d" % step)
        elif r < 0.7 and pushes:
            rnd.choice(pushes).cancel("p%d" % step)
        elif r < 0.85:
            if held:
                lock.release()
                held = False
            elif not lock.locked():
                await lock.acquire()
                held = True
        else:
            await asyncio.sleep(0)
        if after_step is not None:
            after_step(pops, pushes)
    if held:
        lock.release()
    await settle(60)
    return pops, pushes


@pytest.mark.parametrize("seed", range(4))
def test_no_waiter_sleeps_while_messages_wait(run, seed):
    """Bounded random runs of pops, pushes, cancellations and a contended
    lock: once the loop has settled, no pop may still be waiting while a
    message sits in the queue, and no message is delivered twice."""
    async def main():
        q = AsyncQueue(capacity=1024)
        lock = fields(q)["_lock"]
        waiters, _ = await _random_run(q, lock, seed, 400)
        sleeping = [w for w in waiters if not w.done()]
        assert not (sleeping and q.qsize()), "%d pops sleep on %d messages" % (len(sleeping), q.qsize())
        taken = [w.result() for w in waiters if w.done() and not w.cancelled()]
        taken += [await q.pop() for _ in range(q.qsize())]
        assert len(taken) == len(set(taken))
        assert not lock.locked()
        for w in sleeping:
            w.cancel()
        await settle()
    run(main)


# ---- the wait of a waiting consumer, against asyncio's own Condition.wait() ----


class SameCondition(asyncio.Condition):
    """asyncio's Condition under another class: a queue holding it takes the
    whole asynchronous with statement and CPython's own wait(), which is
    what the in-place wait of a plain condition must be indistinguishable
    from."""


def _chain(exc):
    """An exception and its contexts, as type and arguments."""
    seen = []
    while exc is not None and len(seen) < 8:
        seen.append("%s%r" % (type(exc).__name__, exc.args))
        exc = exc.__context__
    return seen


def _outcome(fut):
    if not fut.done():
        return "waiting"
    try:
        return repr(fut.result())
    except BaseException as exc:  # a cancellation included: its contexts tell which error the coroutine raised
        return _chain(exc)


async def _wait_script(make_cond, seed):
    """A random run (see _random_run) over a queue with the condition
    make_cond() gives. Returns the state seen after every step: each pop's
    and push's outcome, the lock, the condition's waiters and the queue."""
    cond = make_cond()
    q = _with_condition(AsyncQueue(capacity=1024), cond)
    lock = cond._lock
    trace = []

    def record(pops, pushes):
        trace.append(([_outcome(f) for f in pops], [_outcome(f) for f in pushes],
                      lock.locked(), len(cond._waiters), q.qsize()))

    pops, pushes = await _random_run(q, lock, seed, 300, record)
    trace.append(([_outcome(f) for f in pops], lock.locked(), len(cond._waiters), q.qsize()))
    for f in pops + pushes:
        f.cancel()
    await settle(20)
    return trace


@pytest.mark.parametrize("seed", range(6))
def test_waiting_pop_is_indistinguishable_from_the_conditions_own_wait(run, seed):
    async def main():
        plain = await _wait_script(asyncio.Condition, seed)
        own = await _wait_script(SameCondition, seed)
        for step, (a, b) in enumerate(zip(plain, own)):
            assert a == b, "step %d differs" % step
        assert len(plain) == len(own)
    run(main)


def _reacquire_cancelled_twice(run, make):
    async def main():
        q = _with_condition(AsyncQueue(), make())
        lock = fields(q)["_lock"]
        first = asyncio.ensure_future(q.pop())
        await settle()
        assert await q.push_buf(b"m") == 1        # notifies `first`, which has not run yet
        await lock.acquire()
        await settle()
        for msg in ("one", "two"):
            first.cancel(msg)
            await settle()
            assert not first.done()
        lock.release()
        await settle()
        with pytest.raises(asyncio.CancelledError) as info:
            await first
        assert not lock.locked()
        assert q.qsize() == 1 and await q.pop() == b"m"
        return _chain(info.value)
    return run(main)


def test_pop_cancelled_while_it_reacquires_a_held_lock(run):
    """A notified pop finds the lock held, is cancelled twice while it waits
    for it, and ends once the lock is free: it raises what this CPython's
    wait() raises (3.13 the last cancellation again, older versions a new
    CancelledError), the lock is free and the message still waits."""
    plain = _reacquire_cancelled_twice(run, asyncio.Condition)
    assert plain == _reacquire_cancelled_twice(run, SameCondition)
    assert ("two" in repr(plain)) == (sys.version_info >= (3, 13))


# The CPython versions whose Condition.wait() the in-place wait was verified
# against (the differential runs above); on any other the condition's own
# wait() runs, with the statement's steps around it done in place.
VERIFIED_WAITS = {(3, 9, 18), (3, 12, 1), (3, 13, 0)}


def _calls_while_a_pop_waits(run, make):
    """The functions of asyncio.locks that run while a pop over make()'s
    condition waits and a push wakes it ("push" and "pushed" mark the push)."""
    seen = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code.co_filename.endswith(os.path.join("asyncio", "locks.py")):
            seen.append(frame.f_code.co_name)

    async def main():
        q = _with_condition(AsyncQueue(), make())
        sys.setprofile(profile)
        try:
            waiter = asyncio.ensure_future(q.pop())
            await settle()
            seen.append("push")
            await q.push_buf(b"m")
            seen.append("pushed")
            assert await waiter == b"m"
        finally:
            sys.setprofile(None)
    run(main)
    return seen


def test_plain_condition_waits_without_the_statement_around_it(run):
    """A pop that waits on asyncio's own condition does the steps of `async
    with` around the wait (Condition.__aenter__ awaiting acquire(),
    Condition.__aexit__ calling release()) in place, and the push notifies
    in place; the wait itself is done in place where this CPython's wait()
    is one verified, else it runs as it stands. The same class under
    another name gets the whole statement and the condition's own wait()."""
    # Copying stores __slotnames__ on both classes, which changes them
    # without changing anything the queue relies on.
    copy.copy(asyncio.Lock()), copy.copy(asyncio.Condition())
    own = _calls_while_a_pop_waits(run, SameCondition)
    push, pushed = own.index("push"), own.index("pushed")
    assert own[:2] == ["__aenter__", "acquire"] and own[-3:] == ["__aexit__", "release", "_wake_up_first"]
    assert "notify" in own[push:pushed] and "wait" in own[2:push]
    plain = _calls_while_a_pop_waits(run, asyncio.Condition)
    if sys.version_info[:3] in VERIFIED_WAITS:
        assert plain == ["push", "pushed"]
    else:
        assert plain == own[2:push + 1] + own[pushed:-3]


def test_an_unverified_wait_runs_as_it_stands():
    """asyncio's own Condition.wait() with code that no test verified (here
    another text for an error no pop can meet): the wait runs as it stands, only the statement's
    steps around it are done in place, and pops and pushes behave as with a
    subclass that gets the whole statement."""
    code = textwrap.dedent('''
        import asyncio, asyncio.locks, json, os, sys
        here = %r
        sys.path[:0] = [here, os.path.join(os.path.dirname(here), "tools")]
        wait = asyncio.locks.Condition.wait
        consts = tuple("an unverified text" if isinstance(c, str) and "un-acquired" in c else c
                       for c in wait.__code__.co_consts)
        wait.__code__ = wait.__code__.replace(co_consts=consts)
        import test_async_queue as t
        run = lambda main: asyncio.run(main())
        own = t._calls_while_a_pop_waits(run, t.SameCondition)
        push, pushed = own.index("push"), own.index("pushed")
        plain = t._calls_while_a_pop_waits(run, asyncio.Condition)
        same = [asyncio.run(t._wait_script(make, seed)) == asyncio.run(t._wait_script(t.SameCondition, seed))
                for make in (asyncio.Condition,) for seed in range(2)]
        print(json.dumps([plain == own[2:push + 1] + own[pushed:-3], "wait" in plain, same]))
    ''' % os.path.dirname(os.path.abspath(__file__)))
    assert run_json(code) == [True, True, [True, True]]
