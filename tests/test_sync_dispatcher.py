"""SyncDispatcher: native producer threads pushing through push_fn without the
GIL, the receiver thread calling the callback, setup / close and the object's
lifecycle, including a receiver that outlives its dispatcher."""

import copy
import functools
import gc
import inspect
import os
import pickle
import socket
import sys
import threading
import time
import tracemalloc
import weakref

import pytest

from _support import FAKE_RING, WAIT, native_threads, run_json, run_python, wait_until
from velder.spsc_queue.spsc_queue import SPSCQueue
from velder.utils.tidewire.tidewire import SyncDispatcher

TW = "velder.utils.tidewire.tidewire."

# (nonblocking, variable_size) -> (push_fn entry, receiver loop)
LOOPS = {
    (True, False): ("try_push_notify", "_SyncDispatcher__try_pop"),
    (True, True): ("try_push_var_notify", "_SyncDispatcher__try_pop_var"),
    (False, False): ("push", "_SyncDispatcher__pop"),
    (False, True): ("push_var", "_SyncDispatcher__pop_var"),
}
MODES = pytest.mark.parametrize("nonblocking,variable_size", list(LOOPS), ids=[v[1][17:] for v in LOOPS.values()])


class Collector:
    """A callback that keeps every message and signals when `n` arrived."""

    def __init__(self, n=1):
        self.n = n
        self.got = []
        self.done = threading.Event()

    def __call__(self, msg):
        self.got.append(msg)
        if len(self.got) >= self.n:
            self.done.set()


def push_all(harness, d, count, **kw):
    """Pushes `count` checkable messages from a native thread; returns its counts."""
    return harness.Producer(harness.sync_state(d)["push_fn"], d, count, **kw).join()


@pytest.fixture
def unraisable(monkeypatch):
    """The unraisable reports, as (object, exception type, text)."""
    class Seen(list):
        event = threading.Event()

    seen = Seen()
    event = seen.event

    def hook(u):
        seen.append((u.object, u.exc_type, str(u.exc_value)))
        event.set()

    monkeypatch.setattr(sys, "unraisablehook", hook)
    return seen


# ---------------------------------------------------------------- construction


@MODES
def test_push_fn_selection_and_fields(harness, nonblocking, variable_size):
    d = SyncDispatcher(print, variable_size=variable_size, nonblocking=nonblocking, detach=0)
    st = harness.sync_state(d)
    assert st["push"] == LOOPS[nonblocking, variable_size][0]
    assert type(st["queue"]) is SPSCQueue and st["callback"] is print
    q = st["queue"]
    assert (q.slot_size, q.capacity, q.overwrite, q.zerocopy, q.block_on_full) == (2048, 16384, False, False, False)
    assert (st["nonblocking"], st["variable_size"], st["detach"]) == (nonblocking, variable_size, 0)
    assert (st["sock_fd"], st["family"], st["port"], st["running"], st["thread"]) == (-1, 0, 0, 1, 0)


def test_created_state_before_init(harness):
    st = harness.sync_state(SyncDispatcher.__new__(SyncDispatcher))
    assert st["push_fn"] == 0 and st["queue"] is None and st["callback"] is None
    assert (st["sock_fd"], st["running"], st["detach"], st["nonblocking"]) == (-1, 1, 0, 0)


def test_ring_constructor_call():
    code = FAKE_RING + '''
import json, sys
sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring()
import os
from velder.utils.tidewire.tidewire import SyncDispatcher
# Kept alive and never closed: the stand-in's table cannot be called.
keep = [SyncDispatcher(print), SyncDispatcher(print, 1, 2, 3, [], "x", variable_size=True)]
try:
    SyncDispatcher(print, -1)
except OverflowError:
    pass
print(json.dumps(ring_calls), flush=True)
os._exit(0)
'''
    assert run_json(code) == [
        [[], [["slot_size", 2048], ["capacity", 16384], ["overwrite", False], ["zerocopy", False],
              ["block_on_full", False]]],
        [[], [["slot_size", 2], ["capacity", 1], ["overwrite", False], ["zerocopy", True],
              ["block_on_full", True]]],
    ]                                   # the bad call created no ring queue


class Index:
    def __int__(self):
        return 7


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    ((print,) * 10, {}, TypeError, "__init__() takes at most 9 positional arguments (10 given)"),
    ((print, -1), {}, OverflowError, "can't convert negative value to size_t"),
    ((print,), {"slot_size": 2 ** 64}, OverflowError, None),
    ((print,), {"capacity": "8"}, TypeError, "an integer is required"),
    ((print,), {"colour": 1}, TypeError, "__init__() got an unexpected keyword argument 'colour'"),
    ((print, 1), {"capacity": 1}, TypeError, "__init__() got multiple values for keyword argument 'capacity'"),
])
def test_init_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        SyncDispatcher(*args, **kwargs)
    if text is not None:
        assert str(info.value) == text


async def _acb(msg):
    pass


class _AsyncCall:
    async def __call__(self, msg):
        pass

    async def method(self, msg):
        pass


def _gen(msg):
    yield msg


# (callback, refused on every supported version); where versions differ
# (functools.partial, markcoroutinefunction) inspect.iscoroutinefunction of
# the running interpreter decides.
CALLBACKS = [
    (_acb, True),
    (_AsyncCall().method, True),
    (functools.partial(_acb), None),
    (lambda m: _acb(m), False),        # returns a coroutine, but is not a coroutine function
    (_AsyncCall(), False),             # an instance whose __call__ is async: inspect says no
    (_gen, False),
    (print, False),
    (42, False),                       # any object is accepted and stored
    (None, False),
]
if hasattr(inspect, "markcoroutinefunction"):
    CALLBACKS.append((inspect.markcoroutinefunction(lambda m: None), None))


@pytest.mark.parametrize("callback,refused", CALLBACKS)
def test_coroutine_function_refused(harness, callback, refused):
    """Its coroutines would never be awaited: every message would be lost."""
    if refused is None:
        refused = inspect.iscoroutinefunction(callback)
    assert inspect.iscoroutinefunction(callback) is refused
    if not refused:
        assert harness.sync_state(SyncDispatcher(callback))["callback"] is callback
        return
    with pytest.raises(TypeError, match="coroutine function.*AsyncDispatcher") as info:
        SyncDispatcher(callback)
    import traceback
    assert traceback.extract_tb(info.tb)[-1].name == TW + "SyncDispatcher.__init__"
    # Refused before anything changes: the object keeps its callback and ring.
    d = SyncDispatcher(print)
    queue = harness.sync_state(d)["queue"]
    with pytest.raises(TypeError, match="AsyncDispatcher"):
        d.__init__(callback, capacity=8)
    st = harness.sync_state(d)
    assert st["callback"] is print and st["queue"] is queue


def test_init_conversions(harness):
    d = SyncDispatcher(None, Index(), Index(), detach=None, nonblocking=[], variable_size="y")
    st = harness.sync_state(d)
    assert (st["queue"].capacity, st["queue"].slot_size) == (7, 7)
    assert (st["detach"], st["nonblocking"], st["variable_size"], st["push"]) == (0, 0, 1, "push_var")


def test_traceback_entries():
    import traceback
    for call, name in [(lambda: SyncDispatcher(), "SyncDispatcher.__init__"),
                       (lambda: SyncDispatcher(print).setup(1), "SyncDispatcher.setup"),
                       (lambda: SyncDispatcher(print).close(1), "SyncDispatcher.close")]:
        with pytest.raises(TypeError) as info:
            call()
        assert traceback.extract_tb(info.tb)[-1].name == TW + name


@pytest.mark.parametrize("call,exc,text", [
    (lambda d: d.setup(b"127.0.0.1"), TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
    (lambda d: d.setup(host=5), TypeError, "Argument 'host' has incorrect type (expected str, got int)"),
    (lambda d: d.setup(type("S", (str,), {})("127.0.0.1")), TypeError,
     "Argument 'host' has incorrect type (expected str, got S)"),
    (lambda d: d.setup("127.0.0.1", 2 ** 40), OverflowError, "value too large to convert to int"),
    (lambda d: d.setup(recvbuf="1"), TypeError, "an integer is required"),
    (lambda d: d.setup("a", 1, 2), TypeError, "setup() takes at most 2 positional arguments (3 given)"),
    (lambda d: d.setup(port=1), TypeError, "setup() got an unexpected keyword argument 'port'"),
    (lambda d: d.close(1), TypeError, "close() takes exactly 0 positional arguments (1 given)"),
    (lambda d: d.close(now=True), TypeError, "close() got an unexpected keyword argument 'now'"),
    (lambda d: d.setup(None), TypeError, None),                         # bind((None, 0)) refuses None
    (lambda d: d.setup("192.0.2.1"), OSError, None),                    # not an address of this machine
])
def test_setup_close_argument_errors(harness, call, exc, text):
    d = SyncDispatcher(print, detach=False)
    with pytest.raises(exc) as info:
        call(d)
    if text is not None:
        assert str(info.value) == text
    assert harness.sync_state(d)["sock_fd"] == -1 and harness.sync_state(d)["thread"] == 0
    d.close()


def test_setup_without_socket_ignores_host_and_recvbuf(harness):
    d = SyncDispatcher(Collector(), nonblocking=False, detach=False)
    d.setup(None, -1)
    assert harness.sync_state(d)["sock_fd"] == -1 and harness.sync_state(d)["thread"] == 1
    d.close()
    assert harness.sync_state(d)["thread"] == 0


def test_method_objects_and_docs():
    assert SyncDispatcher.__doc__ == (
        "SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, "
        "bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True, "
        "bool nonblocking=True)")
    assert SyncDispatcher.setup.__doc__ == \
        "SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"
    assert SyncDispatcher.close.__doc__ == "SyncDispatcher.close(self) -> void"
    assert SyncDispatcher.setup.__defaults__ == ("127.0.0.1", 16777216)
    assert SyncDispatcher.setup.__qualname__ == "SyncDispatcher.setup"
    assert type(SyncDispatcher.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"


@pytest.mark.parametrize("call", [pickle.dumps, copy.copy, copy.deepcopy,
                                  lambda d: d.__reduce__(), lambda d: d.__setstate__(None),
                                  lambda d: d.__setstate__(__pyx_state=None)])
def test_pickling_refused(call):
    with pytest.raises(TypeError, match="^no default __reduce__ due to non-trivial __cinit__$"):
        call(SyncDispatcher(print))


# ---------------------------------------------------------------- delivery


@MODES
@pytest.mark.parametrize("detach,coalesce", [(True, False), (False, False), (True, True)])
def test_messages_arrive_in_order_intact(harness, nonblocking, variable_size, detach, coalesce):
    n = 20000
    col = Collector(n)
    d = SyncDispatcher(col, capacity=256, slot_size=64, variable_size=variable_size, nonblocking=nonblocking,
                       detach=detach, coalesce=coalesce)
    d.setup()
    st = harness.sync_state(d)
    if nonblocking:
        assert st["family"] == socket.AF_INET and st["ip"] == "127.0.0.1" and st["port"] > 0
        assert st["sock_fd"] >= 0
    assert (st["thread"] == 1) is (not detach)
    # Sizes 0..64, so empty messages are in the stream too; retried when full.
    res = push_all(harness, d, n, size=64, vary=True)
    assert res["pushed"] == n
    assert col.done.wait(WAIT)
    assert [harness.check_message(m, i) for i, m in enumerate(col.got)] == list(range(n))
    assert all(type(m) is bytes for m in col.got)
    assert [len(m) for m in col.got[:66]] == [i % 65 for i in range(66)]
    d.close()
    assert harness.sync_state(d)["sock_fd"] == -1 and harness.sync_state(d)["running"] == 0


def test_messages_pushed_before_setup(harness):
    col = Collector(3)
    d = SyncDispatcher(col, detach=False)
    assert [harness.sync_push(d, m) for m in (b"a", b"", b"ccc")] == [1, 1, 1]  # no socket yet: no datagram
    d.setup()
    assert col.done.wait(WAIT) and col.got == [b"a", b"", b"ccc"]
    d.close()


@MODES
def test_raising_callback_ends_loop(harness, unraisable, capsys, nonblocking, variable_size):
    calls = []

    def cb(msg):
        calls.append(msg)
        raise ZeroDivisionError("boom %d" % len(calls))

    d = SyncDispatcher(cb, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    for m in (b"one", b"two", b"three"):
        assert harness.sync_push(d, m) == 1
    d.setup()
    assert unraisable.event.wait(WAIT)
    # The receiver is gone: pushes are refused (closed) instead of stored.
    res = push_all(harness, d, 5, retry=False)
    assert (res["pushed"], res["refused"]) == (0, 5)
    assert harness.sync_push(d, b"x") == -2
    assert repr(d).startswith("<SyncDispatcher stopped ") and " joinable" in repr(d)
    with pytest.raises(RuntimeError, match="receiver ended after a callback error") as refused:
        d.setup()
    # Chained to the callback's error, which the text names at its end.
    assert isinstance(refused.value.__cause__, ZeroDivisionError) and refused.value.__cause__.args == ("boom 1",)
    assert str(refused.value).endswith("; call __init__ again or create a new dispatcher "
                                       "(the callback raised ZeroDivisionError: boom 1)")
    d.close()                                  # joins: the thread has ended
    assert repr(d).startswith("<SyncDispatcher closed ") and "joinable" not in repr(d)
    with pytest.raises(RuntimeError, match="receiver ended after a callback error") as refused:
        d.setup()
    assert isinstance(refused.value.__cause__, ZeroDivisionError)
    assert calls == [b"one"]
    assert unraisable == [(TW + "SyncDispatcher." + LOOPS[nonblocking, variable_size][1], ZeroDivisionError,
                           "boom 1")]
    err = capsys.readouterr().err
    assert "Traceback" in err and "ZeroDivisionError: boom 1" in err


@pytest.mark.parametrize("nonblocking", [True, False])
def test_close_waits_for_callback_in_progress(harness, nonblocking):
    entered, release = threading.Event(), threading.Event()
    order = []

    def cb(msg):
        entered.set()
        release.wait(WAIT)
        time.sleep(0.05)          # a close that does not wait returns well before this
        order.append("callback done")

    d = SyncDispatcher(cb, nonblocking=nonblocking, detach=False)
    d.setup()
    harness.sync_push(d, b"m")
    assert entered.wait(WAIT)

    def closer():
        d.close()
        order.append("close returned")

    t = threading.Thread(target=closer)
    t.start()
    # close has begun once the ring queue refuses pushes; the callback still runs.
    assert wait_until(lambda: harness.sync_push(d, b"late") < 0)
    release.set()
    t.join(WAIT)
    assert order == ["callback done", "close returned"]


@MODES
def test_pushes_after_close_never_delivered(harness, nonblocking, variable_size):
    col = Collector(10)
    d = SyncDispatcher(col, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    d.setup()
    assert push_all(harness, d, 10)["pushed"] == 10
    assert col.done.wait(WAIT)
    d.close()
    res = push_all(harness, d, 100, retry=False)
    assert (res["pushed"], res["refused"]) == (0, 100)
    assert [harness.sync_push(d, b"x", entry) for entry in (1, 2, 3, 4)] == [-2, -2, -2, -2]
    assert len(col.got) == 10


@MODES
def test_no_memory_growth_per_message(harness, nonblocking, variable_size):
    n = 50000
    col_done = threading.Event()
    count = [0]

    def cb(msg, count=count):
        count[0] += 1
        if count[0] % n == 0:
            col_done.set()

    d = SyncDispatcher(cb, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    d.setup()
    tracemalloc.start()
    try:
        push_all(harness, d, n)                 # warm-up: pools and caches settle
        assert col_done.wait(WAIT)
        col_done.clear()
        before = tracemalloc.get_traced_memory()[0]
        for _ in range(4):
            push_all(harness, d, n)
            assert col_done.wait(WAIT)
            col_done.clear()
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
        d.close()
    assert grown < 64 * 1024, "%d bytes more after %d messages" % (grown, 4 * n)


# ---------------------------------------------------------------- lifecycle


def test_close_before_setup_and_twice(harness):
    d = SyncDispatcher(print)
    d.close()
    d.close()
    assert harness.sync_push(d, b"x") == -2    # the ring queue is closed
    st = harness.sync_state(d)
    assert (st["running"], st["sock_fd"], st["thread"]) == (0, -1, 0)


def test_no_datagram_on_reused_descriptor(harness):
    """After close the old descriptor number belongs to whoever opens a file
    next: later pushes and a second close send nothing through it."""
    col = Collector(1)
    d = SyncDispatcher(col, detach=False)
    d.setup()
    st = harness.sync_state(d)
    old_fd, old_port = st["sock_fd"], st["port"]
    harness.sync_push(d, b"hello")
    assert col.done.wait(WAIT)
    d.close()
    # One socket takes over the old address, others (one of them likely the
    # old number) listen elsewhere.
    listeners = []
    try:
        heir = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listeners.append(heir)
        heir.bind(("127.0.0.1", old_port))
        for _ in range(4):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            listeners.append(s)
        assert old_fd in [s.fileno() for s in listeners]
        for s in listeners:
            s.setblocking(False)
        push_all(harness, d, 50, retry=False)
        for entry in (1, 2):
            harness.sync_push(d, b"x", entry)
        d.close()
        del d
        gc.collect()
        for s in listeners:
            with pytest.raises(BlockingIOError):
                s.recvfrom(16)
    finally:
        for s in listeners:
            s.close()


def test_close_races_a_pushing_producer(harness):
    """A producer that keeps pushing while close runs: no datagram ever
    reaches a socket opened right after close on the old address."""
    for _ in range(20):
        d = SyncDispatcher(lambda m: None, capacity=64, slot_size=16, detach=False)
        d.setup()
        port = harness.sync_state(d)["port"]
        prod = harness.Producer(harness.sync_state(d)["push_fn"], d, 200000, size=8, retry=False)
        d.close()
        heir = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            heir.bind(("127.0.0.1", port))
            heir.setblocking(False)
            prod.stop()
            prod.join()
            with pytest.raises(BlockingIOError):
                heir.recvfrom(16)
        finally:
            heir.close()


def test_second_setup_and_reinit_refused_while_live(harness):
    col = Collector(1)
    d = SyncDispatcher(col, detach=False)
    d.setup()
    queue = harness.sync_state(d)["queue"]
    with pytest.raises(RuntimeError, match="already running"):
        d.setup()
    with pytest.raises(RuntimeError, match="close"):
        d.__init__(print, nonblocking=False)
    st = harness.sync_state(d)
    assert st["queue"] is queue and st["callback"] is col and st["push"] == "try_push_notify"
    harness.sync_push(d, b"still works")
    assert col.done.wait(WAIT) and col.got == [b"still works"]
    d.close()
    # Closed for good: a new setup starts a receiver that ends at once, and
    # binds a new socket that the next close releases.
    d.setup()
    assert harness.sync_state(d)["sock_fd"] >= 0
    d.close()
    assert harness.sync_state(d)["sock_fd"] == -1 and harness.sync_state(d)["thread"] == 0
    d.__init__(print)                           # allowed once closed
    assert harness.sync_state(d)["queue"] is not queue


RESTART_MODES = pytest.mark.parametrize("kw", [
    {}, {"coalesce": True}, {"nonblocking": False}, {"nonblocking": False, "variable_size": True},
    {"variable_size": True, "detach": False}, {"batch": 4}, {"nonblocking": False, "block_on_full": True},
], ids=["default", "coalesce", "pop", "pop_var", "try_pop_var-joined", "batch", "pop-block_on_full"])


@RESTART_MODES
def test_reinit_after_close_sets_up_and_delivers(harness, kw):
    """close() ends a set-up; __init__ then makes a dispatcher that sets up
    again and delivers, like a new one, as often as it is done."""
    base = native_threads()
    d = SyncDispatcher(print, **kw)
    for round_ in range(3):
        col = Collector()
        d.__init__(col, **kw)
        assert " idle " in repr(d) and not d.is_running()
        assert harness.sync_push(d, b"early %d" % round_) == 1       # stored before setup: delivered after
        d.setup()
        assert d.is_running() and " running " in repr(d)
        assert [harness.sync_push(d, b"m%d-%d" % (round_, i)) for i in range(2)] == [1, 1]
        assert d.drain(WAIT) is True
        flat = [m for b in col.got for m in (b if type(b) is list else [b])]   # batches are lists
        assert flat == [b"early %d" % round_, b"m%d-0" % round_, b"m%d-1" % round_]
        st = d.stats()
        assert (st["stored"], st["delivered"], st["queued"]) == (3, 3, 0)
        d.close()
        assert " closed " in repr(d) and not d.is_running()
        assert harness.sync_push(d, b"after close") == -2              # refused, never "stored"
    assert wait_until(lambda: native_threads() <= base)


@pytest.mark.parametrize("kw", [{}, {"coalesce": True}, {"nonblocking": False}, {"detach": False},
                                {"nonblocking": False, "variable_size": True}],
                         ids=["try_pop", "coalesce", "pop", "try_pop-joined", "pop_var"])
def test_reinit_inside_the_callback_ends_the_old_receiver(harness, kw):
    """close(), __init__ and setup() from inside the callback: the old
    receiver is still in its delivery when its flags are set again, and must
    still end (neither spin on its closed ring nor sleep for ever on its
    socket) while the new one delivers."""
    base = native_threads()
    got = []
    done = threading.Event()
    box = {}

    def first(msg):
        d = box["d"]
        d.close()
        d.__init__(second, **kw)
        d.setup()
        assert harness.sync_push(d, b"to the new receiver") == 1

    def second(msg):
        got.append(msg)
        done.set()

    box["d"] = d = SyncDispatcher(first, **kw)
    d.setup()
    assert harness.sync_push(d, b"to the old receiver") == 1
    assert done.wait(WAIT) and got == [b"to the new receiver"]
    assert d.is_running()
    assert wait_until(lambda: native_threads() <= base + 1), (native_threads(), base)   # the new one alone
    d.close()
    del box["d"], d
    # Only the new receiver was told to end by the last close: the old one
    # must have ended by itself.
    assert wait_until(lambda: native_threads() <= base), (native_threads(), base)


@pytest.mark.parametrize("nonblocking", [True, False])
def test_close_from_inside_callback(harness, nonblocking):
    base = native_threads()
    done = threading.Event()
    box = {}

    def cb(msg):
        box["d"].close()          # cannot join its own thread: it detaches it and returns
        done.set()

    box["d"] = d = SyncDispatcher(cb, nonblocking=nonblocking, detach=False)
    d.setup()
    harness.sync_push(d, b"x")
    assert done.wait(WAIT)
    assert wait_until(lambda: native_threads() <= base)
    assert harness.sync_state(d)["thread"] == 0 and harness.sync_state(d)["running"] == 0
    del box["d"], d


@pytest.mark.parametrize("detach", [True, False])
def test_receiver_outlives_its_dispatcher(harness, detach):
    """The object is freed while its receiver is inside the callback: the
    receiver finishes the delivery and ends without touching freed memory."""
    base = native_threads()
    entered, release = threading.Event(), threading.Event()
    seen = []

    def cb(msg):
        seen.append(msg)
        entered.set()
        release.wait(WAIT)

    d = SyncDispatcher(cb, capacity=64, slot_size=16, detach=detach)
    d.setup()
    ref = weakref.ref(cb)
    push_all(harness, d, 20, size=8)
    assert entered.wait(WAIT)
    if detach:
        del d, cb                  # dealloc: close does not wait for the thread
        gc.collect()
        release.set()
    else:
        threading.Timer(0.05, release.set).start()
        del d, cb                  # dealloc: close joins (with the GIL released)
    assert wait_until(lambda: native_threads() <= base)
    assert ref() is None           # the receiver dropped its callback reference
    assert len(seen) == 1


def test_joinable_thread_at_dealloc_is_stopped(harness):
    """A subclass whose close never reaches the base: deallocation calls the
    override, then stops the receiver and lets it go."""
    base = native_threads()
    calls = []

    class KeepOpen(SyncDispatcher):
        def close(self):
            calls.append("close")

    d = KeepOpen(lambda m: None, detach=False)
    d.setup()
    del d
    assert calls == ["close"]
    assert wait_until(lambda: native_threads() <= base)


def test_dealloc_reports_failing_close(unraisable):
    class Failing(SyncDispatcher):
        def close(self):
            raise KeyError("nope")

    d = Failing(print)
    del d
    assert unraisable == [(TW + "SyncDispatcher.__dealloc__", KeyError, "'nope'")]


def test_native_entries_dispatch_to_overrides(harness):
    calls = []

    class Sub(SyncDispatcher):
        def setup(self, host="127.0.0.1", recvbuf=16777216):
            calls.append(("setup", host, recvbuf))

        def close(self):
            calls.append(("close",))

    d = Sub(print, detach=False)
    harness.sync_setup(d, 0)
    harness.sync_setup(d, 0, "10.0.0.1")
    harness.sync_setup(d, 0, None, 5)
    harness.sync_close(d, 0)
    assert calls == [("setup", "127.0.0.1", 16777216), ("setup", "10.0.0.1", 16777216), ("setup", None, 5),
                     ("close",)]
    harness.sync_setup(d, 1)                    # the class's own body
    assert harness.sync_state(d)["thread"] == 1 and harness.sync_state(d)["sock_fd"] >= 0
    harness.sync_close(d, 1)
    assert harness.sync_state(d)["thread"] == 0 and harness.sync_state(d)["sock_fd"] == -1
    calls.clear()
    del d
    assert calls == [("close",)]                # deallocation dispatches too


@pytest.mark.parametrize("set_up", [False, True])
def test_cycle_through_callback_is_collected(set_up):
    class Owner:
        def on_message(self, msg):
            pass

    o = Owner()
    o.d = SyncDispatcher(o.on_message, detach=False)
    if set_up:
        o.d.setup()
        o.d.close()
    ref = weakref.ref(o)
    del o
    gc.collect()
    assert ref() is None


def test_setup_thread_start_failure():
    """With no room for a thread stack, setup raises instead of ending the
    process; close and deallocation still work."""
    code = '''
import resource, json
from velder.utils.tidewire.tidewire import SyncDispatcher
d = SyncDispatcher(print, detach=False)
out = {}
try:
    d.setup()
except RuntimeError as e:
    out["error"] = str(e)
d.close()
del d
print(json.dumps(out))
'''
    import resource
    limit = 1 << 46   # a 64 TiB default thread stack cannot be mapped

    def preexec():
        resource.setrlimit(resource.RLIMIT_STACK, (limit, resource.RLIM_INFINITY))

    import subprocess
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                         preexec_fn=preexec)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip().splitlines()[-1] == '{"error": "can\'t start new thread"}'


@pytest.mark.parametrize("detach", ["True", "False"])
def test_interpreter_exit_with_a_live_receiver(harness, detach):
    """The process exits while the receiver is in the callback or waiting for
    the GIL: no crash, no std::terminate."""
    code = '''
import sys, threading, time
sys.path.insert(0, %r)
import _velder_harness as h
from velder.utils.tidewire.tidewire import SyncDispatcher
entered = threading.Event()
def cb(msg):
    entered.set()
    time.sleep(0.001)
d = SyncDispatcher(cb, capacity=64, slot_size=16, detach=%s)
d.setup()
p = h.Producer(h.sync_state(d)["push_fn"], d, 100000, size=8)
entered.wait(10)
p.stop()
p.join()          # the producer is done; the receiver still has a backlog
print("exiting")
''' % (os.path.dirname(harness.__file__), detach)
    env = None
    if "ASAN_OPTIONS" in os.environ:
        # CPython ends a thread that asks for the GIL during finalisation with
        # pthread_exit; the forced unwind leaves the sanitizer's stack shadow
        # of its frames poisoned, which its own alternate-stack teardown then
        # reports. Without that alternate stack nothing else changes. Leak
        # checking stays on: the unwind frees the receiver's record.
        env = {"ASAN_OPTIONS": os.environ["ASAN_OPTIONS"] + ":use_sigaltstack=0"}
    res = run_python(code, timeout=60, env=env)
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == "exiting"
    assert "terminate" not in res.stderr
