"""Bad input for every Python-callable of the modules: random argument counts,
keywords, types and extreme values. Every call must end in a return or a
Python exception (a crash ends the test process), must leave the reference
counts of its arguments as they were, and many calls must not make Python's
memory grow.

The registry CALLABLES has one entry per callable: a name, a factory that
returns a fresh bound callable (and, when needed, an object to tidy up after
the call), and the parameter names it knows, which the keyword generator
mixes with unknown ones. To cover a new class, add its entries, for example

    Entry("SyncDispatcher", lambda: tw.SyncDispatcher, SYNC_INIT),
    Entry("SyncDispatcher.setup", lambda: target(tw.SyncDispatcher(print).setup,
          cleanup=lambda d: d.close()), ("host", "recvbuf")),

Never register a call that may wait for ever (a blocking pop on an open,
empty ring, a blocking push into a full one): give it a closed target, as the
SPSCQueue entries below do.

VELDER_FUZZ_EXAMPLES sets the hypothesis examples per entry (default 60) and
scales the leak replay.
"""

import asyncio
import gc
import os
import random
import socket
import sys
import tracemalloc
from dataclasses import dataclass
from typing import Callable, Optional, Tuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import velder.utils.tidewire as tw_pkg
import velder.utils.tidewire.tidewire as tw
from velder.spsc_queue.spsc_queue import SPSCQueue

EXAMPLES = int(os.environ.get("VELDER_FUZZ_EXAMPLES", "60"))
UNDER_ASAN = os.environ.get("VELDER_SANITIZE") == "address"
FUZZ = settings(max_examples=EXAMPLES, deadline=None, database=None,
                suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])


# ---------------------------------------------------------------- hostile values

class Boom(Exception):
    """Raised by the hostile objects below."""


class IntLike:
    def __init__(self, v):
        self.v = v

    def __int__(self):
        return self.v


class IndexLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


class BadInt:
    def __int__(self):
        raise Boom("__int__")


class BadIndex:
    def __index__(self):
        raise Boom("__index__")


class IntReturnsStr:
    def __int__(self):
        return "12"


class BadBool:
    def __bool__(self):
        raise Boom("__bool__")


class BadLen:
    def __len__(self):
        raise Boom("__len__")


class BadBytes:
    def __bytes__(self):
        raise Boom("__bytes__")


class BytesOfWrongType:
    def __bytes__(self):
        return "not bytes"


class Str(str):
    pass


class StrWithBadEncode(str):
    def encode(self, *a, **k):
        raise Boom("encode")


class Bytes(bytes):
    pass


class Int(int):
    pass


# Factories, so that every call gets objects of its own (their reference
# counts are then ours to check).
VALUE_MAKERS = [
    lambda: None, lambda: True, lambda: False,
    lambda: 0, lambda: 1, lambda: -1, lambda: 7, lambda: 64,
    lambda: 2 ** 31 - 1, lambda: 2 ** 31, lambda: -2 ** 31 - 1,
    lambda: 2 ** 32, lambda: 2 ** 40, lambda: 2 ** 40 + 1,
    lambda: 2 ** 63 - 1, lambda: 2 ** 63, lambda: -2 ** 63, lambda: 2 ** 64 - 1, lambda: 2 ** 64,
    lambda: 2 ** 100, lambda: -2 ** 100, lambda: Int(5), lambda: Int(-5),
    lambda: 0.0, lambda: -0.0, lambda: 1.5, lambda: float("nan"), lambda: float("inf"), lambda: 1e300,
    lambda: 1j,
    lambda: IntLike(3), lambda: IntLike(-3), lambda: IntLike(2 ** 64), lambda: IntLike(2 ** 63),
    lambda: IndexLike(5), lambda: IndexLike(-5), lambda: IndexLike(2 ** 64),
    lambda: BadInt(), lambda: BadIndex(), lambda: IntReturnsStr(), lambda: BadBool(), lambda: BadLen(),
    lambda: BadBytes(), lambda: BytesOfWrongType(),
    lambda: "", lambda: "127.0.0.1", lambda: "0.0.0.0", lambda: "héllo\u20ac", lambda: "\ud800",
    lambda: Str("127.0.0.1"), lambda: Str("x"), lambda: StrWithBadEncode("abc"),
    lambda: b"", lambda: b"abc", lambda: b"\x00" * 9, lambda: b"y" * 5000, lambda: Bytes(b"sub"),
    lambda: bytearray(b"ba"), lambda: memoryview(b"0123456789"), lambda: memoryview(b"0123456789")[::2],
    lambda: memoryview(bytearray(16)).cast("d"),
    lambda: [], lambda: [1, 2], lambda: (), lambda: ("127.0.0.1", 0), lambda: {}, lambda: {"a": 1},
    lambda: object(), lambda: int, lambda: SPSCQueue, lambda: print,
]

values = st.one_of(
    st.sampled_from(VALUE_MAKERS).map(lambda make: make()),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70).map(Int),
    st.integers(min_value=-2 ** 70, max_value=2 ** 70),
    st.text(max_size=8), st.binary(max_size=300), st.floats(),
)


def random_value(rng):
    return rng.choice(VALUE_MAKERS)()


# ---------------------------------------------------------------- the registry

@dataclass
class Target:
    fn: Callable
    keep: object = None                       # an object to tidy up after the call
    cleanup: Optional[Callable] = None        # cleanup(keep)


def target(fn, keep=None, cleanup=None):
    return Target(fn, keep, cleanup)


@dataclass
class Entry:
    name: str
    make: Callable[[], object]   # returns a callable or a Target
    params: Tuple[str, ...] = ()
    max_args: int = 8


def _queue(closed=False, **kw):
    q = SPSCQueue(**kw)
    if closed:
        q.close()
    return q


def _filled_closed(var):
    # A closed queue that still holds messages: a blocking pop returns at once.
    q = SPSCQueue(slot_size=16, capacity=4)
    push = q.try_push_var if var else q.try_push
    push(b"one")
    push(b"two")
    q.close()
    return q


RING_INIT = ("slot_size", "capacity", "overwrite", "zerocopy", "block_on_full")
PIPE_INIT = ("capacity", "slot_size", "zerocopy", "overwrite", "block_on_full", "variable_size")
NO_PARAMS = ()


def _close_socket(result):
    if isinstance(result, socket.socket):
        result.close()
    elif hasattr(result, "throw") and hasattr(result, "close"):
        result.close()                        # a coroutine that is never run


CALLABLES = [
    # velder.spsc_queue.spsc_queue
    Entry("SPSCQueue", lambda: SPSCQueue, RING_INIT),
    Entry("SPSCQueue.__init__ again", lambda: _queue(slot_size=8, capacity=2).__init__, RING_INIT),
    Entry("SPSCQueue.try_push", lambda: _queue(slot_size=64, capacity=2).try_push, ("data",)),
    Entry("SPSCQueue.try_push_var", lambda: _queue(slot_size=64, capacity=2).try_push_var, ("data",)),
    Entry("SPSCQueue.push", lambda: _queue(slot_size=64, capacity=2).push, ("data",)),
    Entry("SPSCQueue.push block_on_full closed",
          lambda: _queue(closed=True, slot_size=8, capacity=1, block_on_full=True).push, ("data",)),
    Entry("SPSCQueue.push_var", lambda: _queue(slot_size=64, capacity=2).push_var, ("data",)),
    Entry("SPSCQueue.push_var block_on_full closed",
          lambda: _queue(closed=True, slot_size=8, capacity=1, block_on_full=True).push_var, ("data",)),
    Entry("SPSCQueue.try_pop", lambda: _filled_closed(False).try_pop, NO_PARAMS),
    Entry("SPSCQueue.try_pop_var", lambda: _filled_closed(True).try_pop_var, NO_PARAMS),
    Entry("SPSCQueue.pop", lambda: _filled_closed(False).pop, NO_PARAMS),
    Entry("SPSCQueue.pop_var", lambda: _filled_closed(True).pop_var, NO_PARAMS),
    Entry("SPSCQueue.release", lambda: _filled_closed(False).release, NO_PARAMS),
    Entry("SPSCQueue.close", lambda: _queue().close, NO_PARAMS),
    Entry("SPSCQueue.__reduce__", lambda: _queue().__reduce__, NO_PARAMS),
    Entry("SPSCQueue.__reduce_ex__", lambda: _queue().__reduce_ex__, ("protocol",)),
    Entry("SPSCQueue uninitialised .try_push", lambda: SPSCQueue.__new__(SPSCQueue).try_push, ("data",)),
    Entry("SPSCQueue uninitialised .pop", lambda: SPSCQueue.__new__(SPSCQueue).pop, NO_PARAMS),
    # velder.utils.tidewire.tidewire
    Entry("CBufferView", lambda: tw.CBufferView, ("msg_kind",)),
    Entry("CBufferView.__init__ again", lambda: tw.CBufferView().__init__, ("msg_kind",)),
    Entry("CBufferView.__reduce__", lambda: tw.CBufferView().__reduce__, NO_PARAMS),
    Entry("CBufferView.__setstate__", lambda: tw.CBufferView().__setstate__, ("state",)),
    Entry("VelPipe", lambda: tw.VelPipe, PIPE_INIT),
    Entry("VelPipe.__init__ again", lambda: tw.VelPipe(capacity=2, slot_size=8).__init__, PIPE_INIT),
    Entry("VelPipe.__reduce__", lambda: tw.VelPipe(capacity=2, slot_size=8).__reduce__, NO_PARAMS),
    Entry("VelPipe.__setstate__", lambda: tw.VelPipe(capacity=2, slot_size=8).__setstate__, ("state",)),
    Entry("setup_socket", lambda: tw.setup_socket, ("blocking", "recvbuf")),
    Entry("get_include", lambda: tw_pkg.get_include, NO_PARAMS),
]

# Classes and functions of the bridge that are built separately: their
# constructors and pickling methods are fuzzed as soon as they exist. Their
# other methods need a set-up object and a cleanup, e.g.
#     Entry("SyncDispatcher.setup", lambda: _dispatcher_method("setup"), ("host", "recvbuf")),
# with a factory returning target(d.setup, keep=d, cleanup=lambda d: d.close()).
# Give `setup` only loopback hosts: its socket is bound to the host it gets.
LATER = {
    "SyncDispatcher": ("callback", "capacity", "slot_size", "zerocopy", "overwrite", "block_on_full",
                       "variable_size", "detach", "nonblocking"),
    "AsyncDispatcher": ("callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size"),
    "AsyncQueue": ("loop", "slot_size", "capacity", "overwrite", "zerocopy", "block_on_full"),
}
for _cls, _params in LATER.items():
    if hasattr(tw, _cls):
        CALLABLES += [
            Entry(_cls, lambda c=_cls: getattr(tw, c), _params),
            Entry(_cls + ".__reduce__", lambda c=_cls: getattr(tw, c).__reduce__, ("self",)),
            Entry(_cls + ".__setstate__", lambda c=_cls: getattr(tw, c).__setstate__, ("self", "state")),
        ]
if hasattr(tw, "__pyx_unpickle_AsyncQueue"):
    CALLABLES.append(Entry("__pyx_unpickle_AsyncQueue", lambda: tw.__pyx_unpickle_AsyncQueue,
                           ("__pyx_type", "__pyx_checksum", "__pyx_state")))


# ---------------------------------------------------------------- dispatcher and AsyncQueue methods

LOOPBACK = "127.0.0.1"
FUZZ_LOOP = asyncio.new_event_loop()     # runs AsyncDispatcher.setup; never the current loop


def _loopback_only(fn):
    """setup binds its socket to the host it gets: any string host is
    replaced by the loopback address (a str subclass by one of its own), so
    no example binds elsewhere or resolves a name."""
    def call(*args, **kwargs):
        args = list(args)
        if args and isinstance(args[0], str):
            args[0] = type(args[0])(LOOPBACK) if type(args[0]) is not StrWithBadEncode else LOOPBACK
        if isinstance(kwargs.get("host"), str):
            kwargs["host"] = LOOPBACK
        return fn(*args, **kwargs)
    return call


def _sync(**kw):
    return tw.SyncDispatcher(print, capacity=4, slot_size=16, **kw)


def _sync_method(name, set_up=False):
    d = _sync(detach=False)
    if set_up:
        d.setup()
    fn = getattr(d, name)
    return target(_loopback_only(fn) if name == "setup" else fn, keep=d, cleanup=lambda d: d.close())


def _async_close(d):
    d.close()
    FUZZ_LOOP.run_until_complete(asyncio.sleep(0))     # the cancelled reader task ends


def _async_setup():
    d = tw.AsyncDispatcher(print, capacity=4, slot_size=16)
    setup = _loopback_only(d.setup)

    def call(*args, **kwargs):
        # The error comes back without the loop's frames, which would hold
        # the arguments in reference cycles while the collector is off.
        async def inside():
            try:
                return True, setup(*args, **kwargs)
            except Exception as exc:
                return False, exc.with_traceback(None)
        ok, value = FUZZ_LOOP.run_until_complete(inside())
        if ok:
            return value
        try:
            raise value
        finally:
            del value
    return target(call, keep=d, cleanup=_async_close)


def _async_method(name):
    d = tw.AsyncDispatcher(print, capacity=4, slot_size=16)
    return target(getattr(d, name), keep=d, cleanup=_async_close)


class FakeLoop:
    """Stands in for AsyncQueue's loop: create_task closes the coroutine."""

    def create_task(self, coro):
        coro.close()


def _aq_method(name):
    # Built outside a running loop: its loop is the stand-in; every coroutine
    # method's argument check runs at call time, the coroutine is then closed.
    q = tw.AsyncQueue(FakeLoop(), 16, 4)
    return getattr(q, name)


SYNC_PARAMS = LATER["SyncDispatcher"]
ASYNC_PARAMS = LATER["AsyncDispatcher"]
CHECKSUMS = (0xb5fb52f, 0x4bd5b12, 0x5d4ebbc)


def _unpickle_with_checksum():
    # The type and a valid checksum are fixed, the state is random.
    def call(*args, **kwargs):
        return tw.__pyx_unpickle_AsyncQueue(tw.AsyncQueue, random.choice(CHECKSUMS), *args, **kwargs)
    return call


if hasattr(tw, "SyncDispatcher"):
    CALLABLES += [
        Entry("SyncDispatcher.setup", lambda: _sync_method("setup"), ("host", "recvbuf")),
        Entry("SyncDispatcher.setup blocking", lambda: target(
            _loopback_only(_sync(nonblocking=False, detach=False).setup)), ("host", "recvbuf")),
        Entry("SyncDispatcher.close", lambda: _sync_method("close", set_up=True), NO_PARAMS),
        Entry("SyncDispatcher.__init__ again", lambda: _sync_method("__init__"), SYNC_PARAMS),
        Entry("SyncDispatcher bound __reduce__", lambda: _sync().__reduce__, NO_PARAMS),
        Entry("SyncDispatcher bound __setstate__", lambda: _sync().__setstate__, ("__pyx_state",)),
    ]
if hasattr(tw, "AsyncDispatcher"):
    CALLABLES += [
        Entry("AsyncDispatcher.setup", _async_setup, ("host", "recvbuf")),
        Entry("AsyncDispatcher.close", lambda: _async_method("close"), NO_PARAMS),
        Entry("AsyncDispatcher.__init__ again", lambda: _async_method("__init__"), ASYNC_PARAMS),
        Entry("AsyncDispatcher._AsyncDispatcher__reader", lambda: _async_method("_AsyncDispatcher__reader"),
              ("loop", "sock")),
        Entry("AsyncDispatcher._AsyncDispatcher__reader_var",
              lambda: _async_method("_AsyncDispatcher__reader_var"), ("loop", "sock")),
        Entry("AsyncDispatcher bound __reduce__", lambda: _async_method("__reduce__"), NO_PARAMS),
        Entry("AsyncDispatcher bound __setstate__", lambda: _async_method("__setstate__"), ("__pyx_state",)),
    ]
if hasattr(tw, "AsyncQueue"):
    CALLABLES += [
        Entry("AsyncQueue." + m, lambda m=m: _aq_method(m), params)
        for m, params in [("push_buf", ("msg",)), ("push_obj", ("msg",)), ("push_str", ("msg",)),
                          ("pop", NO_PARAMS), ("_AsyncQueue__dispatch", NO_PARAMS),
                          ("shutdown", ("excinfo",)), ("start_dispatcher", ("callback",)),
                          ("__reduce__", NO_PARAMS), ("__setstate__", ("__pyx_state",)),
                          ("__init__", LATER["AsyncQueue"])]
    ]
    CALLABLES.append(Entry("__pyx_unpickle_AsyncQueue valid checksum", _unpickle_with_checksum,
                           ("__pyx_state",)))

# The dispatchers' with-block and state methods, on set-up dispatchers.
EXIT_PARAMS = ("exc_type", "exc_value", "traceback")
if hasattr(tw.SyncDispatcher, "is_running"):
    CALLABLES += [
        Entry("SyncDispatcher." + m, lambda m=m: _sync_method(m, set_up=True), params)
        for m, params in [("is_running", NO_PARAMS), ("__enter__", NO_PARAMS), ("__exit__", EXIT_PARAMS),
                          ("__repr__", NO_PARAMS)]
    ] + [
        Entry("AsyncDispatcher." + m, lambda m=m: _async_method(m), params)
        for m, params in [("is_running", NO_PARAMS), ("__enter__", NO_PARAMS), ("__exit__", EXIT_PARAMS),
                          ("__repr__", NO_PARAMS)]
    ] + [
        Entry("VelPipe.__repr__", lambda: tw.VelPipe(4, 16).__repr__, NO_PARAMS),
        Entry("CBufferView.__repr__", lambda: tw.CBufferView().__repr__, NO_PARAMS),
    ]

BY_NAME = {e.name: e for e in CALLABLES}


def test_registry_covers_every_public_callable():
    # A new class or module function of the bridge must get fuzz entries.
    covered = {e.name.split(".")[0].split(" ")[0] for e in CALLABLES}
    public = {n for n in dir(tw) if callable(getattr(tw, n)) and not n.startswith("__")
              and n != "DefaultLogger" and getattr(getattr(tw, n), "__module__", "").startswith("velder.utils.tidewire")}
    public |= {n for n in dir(tw) if n.startswith("__pyx_unpickle")}
    assert public <= covered, sorted(public - covered)


# ---------------------------------------------------------------- running one call

# Allocations that CPython or a build may refuse with MemoryError are fine
# under a normal build, but ASan's allocator aborts on allocation sizes beyond
# its limit instead of failing them, so such rings are not tried there.
def _too_big_for_asan(name, args, kwargs):
    inits = {"SPSCQueue": RING_INIT, "VelPipe": PIPE_INIT, **LATER}
    init = inits.get(name.split(".")[0])
    if not UNDER_ASAN or init is None or name.endswith(("__reduce__", "__setstate__")):
        return False
    bound = dict(zip(init, args))
    bound.update({k: v for k, v in kwargs.items() if isinstance(k, str)})
    def num(v, default):
        for conv in (int, lambda x: x.__index__()):
            try:
                return int(conv(v))
            except BaseException:
                pass
        return default
    slot = num(bound.get("slot_size", 2048), 2048)
    cap = num(bound.get("capacity", 16384), 16384)
    return slot > 0 and cap > 0 and cap * (8 + slot) > 1 << 28


def call_once(entry, args, kwargs):
    """Calls the entry once; returns ('return', type name) or ('raise', exception
    type name). Exceptions that are not Exception subclasses propagate."""
    made = entry.make()
    t = made if isinstance(made, Target) else Target(made)
    if _too_big_for_asan(entry.name, args, kwargs):
        return ("skipped", None)
    try:
        result = t.fn(*args, **kwargs)
    except Exception as exc:  # the outcome we accept besides a return
        outcome = ("raise", type(exc).__name__)
        del exc
    else:
        outcome = ("return", type(result).__name__)
        _close_socket(result)
        del result
    finally:
        if t.cleanup:
            t.cleanup(t.keep)
    return outcome


def arguments(entry):
    # 1 and b"..." are keys that are not strings ("keywords must be strings").
    names = st.sampled_from(list(entry.params) + ["bogus", "self", "", "slot_size", "x" * 40, 1, b"capacity"])
    return st.tuples(st.lists(values, max_size=entry.max_args),
                     st.dictionaries(names, values, max_size=4))


def owned(o):
    """Whether the test holds the object's references alone: singletons,
    cached small values and types are shared with the whole interpreter."""
    if o is None or isinstance(o, (bool, type)) or callable(o) and not hasattr(o, "__dict__"):
        return False
    if type(o) in (int, str, bytes, tuple, float) and (not o or (isinstance(o, int) and -5 <= o <= 256)
                                                       or (not isinstance(o, (int, float)) and len(o) == 1)):
        return False
    return sys.getrefcount(o) < 20


def refcounts(objs):
    return [sys.getrefcount(o) for o in objs]


@pytest.mark.parametrize("name", list(BY_NAME))
def test_fuzz_arguments(name):
    entry = BY_NAME[name]

    @FUZZ
    @given(data=arguments(entry))
    def run(data):
        args, kwargs = data
        objs = [o for o in list(args) + list(kwargs.values()) if owned(o)]
        # No collection between the two counts: garbage of earlier examples
        # that holds references must not be freed in between.
        gc.disable()
        try:
            before = refcounts(objs)
            call_once(entry, args, kwargs)
            after = refcounts(objs)
        finally:
            gc.enable()
        leaked = [(repr(o)[:60], b, a) for o, b, a in zip(objs, before, after) if a != b]
        assert not leaked, "argument reference counts changed: %r" % leaked

    run()


def test_many_bad_calls_do_not_grow_memory():
    """Replays random bad calls from a fixed seed: after a warm-up, Python's
    traced memory and its allocated block count stay flat (native leaks are
    the ASan run's to find)."""
    rng = random.Random(1234)
    rounds = max(300, EXAMPLES * 10)
    entries = [e for e in CALLABLES if e.name != "setup_socket"]   # its logger may keep records

    def one_round():
        for entry in entries:
            nargs = rng.randrange(0, 4)
            args = [random_value(rng) for _ in range(nargs)]
            kwargs = {}
            if entry.params and rng.random() < 0.5:
                kwargs[rng.choice(entry.params)] = random_value(rng)
            call_once(entry, args, kwargs)

    for _ in range(50):
        one_round()
    gc.collect()
    # Two equal windows: a leak per call grows both, while a cache that the
    # interpreter fills once (3.13 allocates such a table on first need, at a
    # moment that depends on what ran before) grows only one of them.
    windows = []
    tracemalloc.start()
    try:
        for _ in range(2):
            blocks0 = sys.getallocatedblocks()
            mem0 = tracemalloc.get_traced_memory()[0]
            for _ in range(rounds // 2):
                one_round()
            gc.collect()
            windows.append((sys.getallocatedblocks() - blocks0, tracemalloc.get_traced_memory()[0] - mem0))
    finally:
        tracemalloc.stop()
    calls = (rounds // 2) * len(entries)
    # A leak of one object per call would be `calls` blocks; the bounds allow
    # caches that settle (interned names, free lists) and nothing per call.
    assert min(w[0] for w in windows) < max(200, calls // 100), (windows, calls)
    assert min(w[1] for w in windows) < 64 * 1024 + calls, (windows, calls)
