"""AsyncDispatcher: native producer threads pushing into a dispatcher whose
reader task awaits the callback on the default asyncio loop and on uvloop;
construction, set-up, close from any thread, the wake-up descriptor's
lifetime, garbage collection, deallocation and pickling."""

import asyncio
import copy
import gc
import pickle
import socket
import sys
import threading
import traceback
import types

import pytest

from _support import FAKE_RING, run_json
import velder.utils.tidewire.tidewire as tw
from velder.spsc_queue.spsc_queue import SPSCQueue
from velder.utils.tidewire.tidewire import AsyncDispatcher

LOOPBACK = socket.inet_aton("127.0.0.1")


class Sink:
    """An async callback that keeps what it gets and signals when it has
    `want` messages."""

    def __init__(self, want=0):
        self.got = []
        self.want = want
        self.enough = asyncio.Event()

    async def __call__(self, msg):
        self.got.append(msg)
        if self.want and len(self.got) >= self.want:
            self.enough.set()

    async def wait(self, want):
        self.want = want
        if len(self.got) >= want:
            return
        await self.enough.wait()


async def settle(n=5):
    for _ in range(n):
        await asyncio.sleep(0)


def in_order_and_intact(harness, msgs, first=0):
    return [harness.check_message(m, first + i) for i, m in enumerate(msgs)] == \
        list(range(first, first + len(msgs)))


# ---------------------------------------------------------------- construction


def test_ring_constructor_call():
    code = FAKE_RING + '''
import json, os, sys
sys.modules["velder.spsc_queue.spsc_queue"] = fake_ring()
from velder.utils.tidewire.tidewire import AsyncDispatcher
# Kept alive: closing one would call the stand-in's table, which is not callable.
keep = [AsyncDispatcher(print), AsyncDispatcher(print, 4096, 512, [], "x", variable_size=True)]
try:
    AsyncDispatcher(print, capacity=-1)
except OverflowError:
    pass
print(json.dumps(ring_calls), flush=True)
os._exit(0)
'''
    assert run_json(code) == [
        [[], [["slot_size", 2048], ["capacity", 16384], ["overwrite", False], ["zerocopy", False]]],
        [[], [["slot_size", 512], ["capacity", 4096], ["overwrite", False], ["zerocopy", True]]],
    ]                                   # capacity=-1 created no ring queue


@pytest.mark.parametrize("variable_size, entry", [(False, "try_push_notify"), (True, "try_push_var_notify")])
def test_initial_state(harness, variable_size, entry):
    cb = object()                       # stored unchanged, not tested for being callable
    d = AsyncDispatcher(cb, 64, 128, variable_size=variable_size)
    st = harness.ad_state(d)
    assert st["entry"] == entry and st["same_table"]
    assert (st["sock_fd"], st["family"], st["port"], st["ip"], st["zero_tail"]) == (-1, 0, 0, bytes(4), 1)
    assert (st["running"], st["variable_size"]) == (1, int(variable_size))
    assert st["callback"] is cb and type(st["queue"]) is SPSCQueue
    assert (st["queue"].capacity, st["queue"].slot_size) == (64, 128)
    assert st["sock"] is None and st["task"] is None


def test_before_init_nothing_is_set(harness):
    d = AsyncDispatcher.__new__(AsyncDispatcher)
    st = harness.ad_state(d)
    assert (st["push_fn"], st["entry"], st["queue"], st["callback"], st["sock_fd"]) == (0, None, None, None, -1)


def test_init_again_replaces_queue_and_callback(harness):
    d = AsyncDispatcher(print)
    old = harness.ad_state(d)["queue"]
    d.__init__(len, variable_size=True)
    st = harness.ad_state(d)
    assert st["queue"] is not old and st["callback"] is len and st["entry"] == "try_push_var_notify"


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((), {}, TypeError, "__init__() takes at least 1 positional argument (0 given)"),
    ((print,) + (1,) * 6, {}, TypeError, "__init__() takes at most 6 positional arguments (7 given)"),
    ((print,), {"capacity": -1}, OverflowError, "can't convert negative value to size_t"),
    ((print,), {"slot_size": "10"}, TypeError, "an integer is required"),
    ((print,), {"block_on_full": True}, TypeError, "__init__() got an unexpected keyword argument 'block_on_full'"),
    ((print,), {"callback": print}, TypeError, "__init__() got multiple values for keyword argument 'callback'"),
])
def test_init_argument_errors(harness, args, kwargs, exc, text):
    d = AsyncDispatcher(len)
    before = harness.ad_state(d)["queue"]
    with pytest.raises(exc) as info:
        d.__init__(*args, **kwargs)
    assert str(info.value) == text
    assert harness.ad_state(d)["queue"] is before and harness.ad_state(d)["callback"] is len
    names = [f.name for f in traceback.extract_tb(info.tb)]
    assert names[-1] == "velder.utils.tidewire.tidewire.AsyncDispatcher.__init__"


# ---------------------------------------------------------------- Python-visible surface


def test_docstrings_defaults_annotations_and_coroutine_marking():
    AD = AsyncDispatcher
    assert AD.__doc__ == ("AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, "
                          "bool overwrite=False, bool zerocopy=False, bool variable_size=False)")
    assert AD.setup.__doc__ == "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"
    assert AD.setup.__defaults__ == ("127.0.0.1", 16777216)
    assert AD.close.__doc__ == "AsyncDispatcher.close(self) -> None"
    assert AD.close.__annotations__ == {"return": "None"}
    assert AD._AsyncDispatcher__reader.__doc__ == "AsyncDispatcher.__reader(self, loop, sock)"
    assert AD._AsyncDispatcher__reader_var.__doc__ == "AsyncDispatcher.__reader_var(self, loop, sock)"
    d = AD(print)
    for fn in (AD._AsyncDispatcher__reader, AD._AsyncDispatcher__reader_var,
               d._AsyncDispatcher__reader, d._AsyncDispatcher__reader_var):
        assert asyncio.iscoroutinefunction(fn)
    for fn in (AD.setup, AD.close, d.setup, d.close):
        assert not asyncio.iscoroutinefunction(fn)
    assert type(AD.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert not hasattr(d, "__dict__")
    with pytest.raises(TypeError):
        __import__("weakref").ref(d)


@pytest.mark.parametrize("method, name, qualname", [
    ("_AsyncDispatcher__reader", "__reader", "AsyncDispatcher.__reader"),
    ("_AsyncDispatcher__reader_var", "__reader_var", "AsyncDispatcher.__reader_var"),
])
def test_reader_coroutine_objects(method, name, qualname):
    d = AsyncDispatcher(print)
    coro = getattr(d, method)(None, sock=None)
    assert asyncio.iscoroutine(coro)
    assert (coro.__name__, coro.__qualname__) == (name, qualname)
    coro.close()                        # never started: nothing runs
    with pytest.raises(TypeError) as info:
        getattr(d, method)(None)        # sock missing: no coroutine is made
    assert str(info.value) == "%s() takes exactly 2 positional arguments (1 given)" % name


@pytest.mark.parametrize("call, exc, text", [
    (lambda d: d.setup(b"127.0.0.1"), TypeError, "Argument 'host' has incorrect type (expected str, got bytes)"),
    (lambda d: d.setup(type("S", (str,), {})("127.0.0.1")), TypeError,
     "Argument 'host' has incorrect type (expected str, got S)"),
    (lambda d: d.setup("127.0.0.1", 2 ** 40), OverflowError, "value too large to convert to int"),
    (lambda d: d.setup("127.0.0.1", "10"), TypeError, "an integer is required"),
    (lambda d: d.setup("a", 1, 2), TypeError, "setup() takes at most 2 positional arguments (3 given)"),
    (lambda d: d.setup(port=1), TypeError, "setup() got an unexpected keyword argument 'port'"),
    (lambda d: d.close(1), TypeError, "close() takes exactly 0 positional arguments (1 given)"),
])
def test_method_argument_errors(harness, call, exc, text):
    d = AsyncDispatcher(print)
    with pytest.raises(exc) as info:
        call(d)
    assert str(info.value) == text
    assert harness.ad_state(d)["sock"] is None       # nothing was created


def test_pickling_refused():
    d = AsyncDispatcher(print)
    text = "no default __reduce__ due to non-trivial __cinit__"
    for attempt in (lambda: pickle.dumps(d), lambda: copy.copy(d), lambda: copy.deepcopy(d),
                    lambda: d.__reduce__(), lambda: d.__setstate__(())):
        with pytest.raises(TypeError, match=text):
            attempt()
    with pytest.raises(TypeError, match=r"__setstate__\(\) takes exactly 1 positional argument \(0 given\)"):
        d.__setstate__()


# ---------------------------------------------------------------- native entries


def test_push_before_setup_stores_without_datagram_and_refusals_pass_through(harness):
    d = AsyncDispatcher(print, capacity=2, slot_size=16)
    q = harness.ad_state(d)["queue"]
    assert [harness.ad_push(d, b"x" * 4) for _ in range(3)] == [1, 1, 0]   # third: full
    assert harness.ad_push(d, b"x" * 17) == -1                             # never fits
    assert harness.ad_push(d, b"x", 2) == -3                               # wrong family, passed through
    assert [q.try_pop(), q.try_pop(), q.try_pop()] == [b"xxxx", b"xxxx", None]


def test_setup_entry_dispatches_to_python_override(harness):
    calls = []

    class Sub(AsyncDispatcher):
        def setup(self, host, recvbuf):
            calls.append((host, recvbuf))

    d = Sub(print)
    harness.ad_setup(d, 0)                           # no record: both defaults
    harness.ad_setup(d, 0, 1, "10.0.0.1", 5)        # host given
    harness.ad_setup(d, 0, 2, "10.0.0.2", 5)        # both given
    assert calls == [("127.0.0.1", 16777216), ("10.0.0.1", 16777216), ("10.0.0.2", 5)]
    with pytest.raises(RuntimeError, match="no running event loop"):
        harness.ad_setup(d, 1)                       # skip_dispatch 1: the class's own body
    assert calls[-1] == ("10.0.0.2", 5)
    d.close()


# ---------------------------------------------------------------- set-up and delivery


def test_setup_binds_and_publishes_address(harness, run):
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink)
        d.setup()
        st = harness.ad_state(d)
        sock = st["sock"]
        assert isinstance(sock, socket.socket) and not sock.getblocking()
        assert (st["family"], st["ip"], st["zero_tail"]) == (socket.AF_INET, LOOPBACK, 1)
        assert st["port"] == sock.getsockname()[1] and st["sock_fd"] == sock.fileno()
        assert isinstance(st["task"], asyncio.Task)
        harness.ad_push(d, harness.message(7, 32))
        await sink.wait(1)
        assert sink.got == [harness.message(7, 32)]
        d.close()

    run(main)


@pytest.mark.parametrize("variable_size", [False, True])
def test_one_datagram_per_stored_message_none_for_refused(harness, run, variable_size):
    async def main():
        d = AsyncDispatcher(Sink(), capacity=1, slot_size=16, variable_size=variable_size)
        d.setup()                                    # the reader has not run yet: we read its socket
        sock = harness.ad_state(d)["sock"]
        results = [harness.ad_push(d, b"abc"), harness.ad_push(d, b"d" * 4096)]
        assert results[0] == 1 and results[1] <= 0  # stored; refused (full or never fits)
        assert sock.recv(16) == b"\x01"
        assert nothing_received(sock)
        d.close()

    run(main)


def test_setup_any_host_and_recvbuf(harness, run):
    async def main():
        d = AsyncDispatcher(Sink())
        d.setup("0.0.0.0", 65536)
        st = harness.ad_state(d)
        assert st["ip"] == bytes(4) and st["sock"].getsockname()[0] == "0.0.0.0"
        d.close()

    run(main)


def test_setup_failures(harness):
    d = AsyncDispatcher(print)
    with pytest.raises(RuntimeError, match="no running event loop") as info:
        d.setup()                                    # no running loop: bound socket kept
    assert traceback.extract_tb(info.tb)[-1].name == "velder.utils.tidewire.tidewire.AsyncDispatcher.setup"
    st = harness.ad_state(d)
    assert st["sock"].getsockname()[1] == st["port"] != 0 and st["sock_fd"] == st["sock"].fileno()
    d.close()
    assert harness.ad_state(d)["sock"] is None and harness.ad_state(d)["sock_fd"] == -1
    with pytest.raises(TypeError):
        d.setup(None)                                # fails in bind, with the new socket stored
    assert isinstance(harness.ad_state(d)["sock"], socket.socket)
    d.close()


@pytest.mark.parametrize("coalesce", [False, True], ids=["per-message", "coalesced"])
@pytest.mark.parametrize("variable_size, vary", [(False, False), (True, True)])
def test_native_producer_many_messages_in_order(harness, run, variable_size, vary, coalesce):
    n = 20000

    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink, capacity=1024, slot_size=128, variable_size=variable_size, coalesce=coalesce)
        d.setup()
        st = harness.ad_state(d)
        prod = harness.Producer(st["push_fn"], d, n, size=100, vary=vary)
        await sink.wait(n)
        res = prod.join()
        assert res["pushed"] == n and len(sink.got) == n
        assert in_order_and_intact(harness, sink.got)
        if vary:
            assert [len(m) for m in sink.got[:202]] == [i % 101 for i in range(202)]
        d.close()

    run(main)


def test_messages_pushed_before_setup_arrive_at_first_pass(harness, run):
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink)
        prod = harness.Producer(harness.ad_state(d)["push_fn"], d, 50)
        assert prod.join()["pushed"] == 50           # no socket yet: no datagram, stored
        d.setup()
        await sink.wait(50)
        assert in_order_and_intact(harness, sink.got)
        d.close()

    run(main)


def test_burst_then_idle_then_more(harness, run):
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink, capacity=4096)
        d.setup()
        fn = harness.ad_state(d)["push_fn"]
        harness.Producer(fn, d, 3000).join()         # burst: drained in passes, datagrams left over
        await sink.wait(3000)
        await asyncio.sleep(0.05)                    # idle: the reader consumes the extra datagrams
        assert len(sink.got) == 3000
        harness.Producer(fn, d, 10, first_seq=3000).join()
        await sink.wait(3010)
        assert in_order_and_intact(harness, sink.got)
        d.close()

    run(main)


def test_sleep0_after_every_128_deliveries(harness, run, monkeypatch):
    got = []
    sleeps = []
    real = asyncio

    def recording_sleep(delay):
        sleeps.append((len(got), delay))
        return real.sleep(delay)

    proxy = types.SimpleNamespace(get_running_loop=real.get_running_loop, sleep=recording_sleep)

    async def main():
        sink = Sink()
        sink.got = got
        d = AsyncDispatcher(sink)
        for i in range(300):
            harness.ad_push(d, harness.message(i, 16))
        monkeypatch.setattr(tw, "asyncio", proxy)    # the reader reads the module global at each use
        d.setup()
        await sink.wait(300)
        await settle()
        assert sleeps == [(128, 0), (256, 0)]
        assert in_order_and_intact(harness, sink.got)
        d.close()

    run(main)


def test_other_tasks_run_during_a_long_drain(harness, run):
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink)
        for i in range(1000):
            harness.ad_push(d, harness.message(i, 16))
        seen = []

        async def ticker():
            while True:
                seen.append(len(sink.got))
                await asyncio.sleep(0)

        t = asyncio.get_running_loop().create_task(ticker())
        d.setup()
        await sink.wait(1000)
        t.cancel()
        # The ticker ran between deliveries, at multiples of 128, not only at the ends.
        assert any(0 < k < 1000 and k % 128 == 0 for k in seen)
        d.close()

    run(main)


def test_reader_keeps_up_with_a_loop_that_has_time_to_spare(harness, loop):
    """Another task stores 160 messages per turn of its own, from the loop:
    a reader that yields after every 128 deliveries falls 32 behind per
    turn and the ring fills within 128 turns; one that stays on while it
    falls behind takes the lot in a fraction of its time bound (they take
    well under 0.1 ms), so no push is refused."""
    got = []

    async def cb(m):
        got.append(m)

    async def main():
        d = AsyncDispatcher(cb, capacity=4096, slot_size=64, coalesce=True)
        d.setup()
        await settle()
        results = []
        for turn in range(400):
            results += [harness.ad_push(d, harness.message(turn * 160 + i, 16)) for i in range(160)]
            await asyncio.sleep(0)
        assert await d.drain(20) is True
        d.close()
        return results

    results = loop.run_until_complete(asyncio.wait_for(main(), 60))
    assert results.count(1) == len(results) == 400 * 160
    assert in_order_and_intact(harness, got)


# ---------------------------------------------------------------- failures of the reader


class Boom(Exception):
    pass


def test_raising_callback_ends_task_with_exception(harness, run):
    async def main():
        got = []
        reports = []

        async def cb(msg):
            got.append(msg)
            if len(got) == 2:
                raise Boom("no")

        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx))
        d = AsyncDispatcher(cb)
        for i in range(5):
            harness.ad_push(d, harness.message(i, 16))
        d.setup()
        task = harness.ad_state(d)["task"]
        with pytest.raises(Boom):
            await task
        assert len(got) == 2
        names = [f.name for f in traceback.extract_tb(task.exception().__traceback__)]
        assert "__reader" in names
        # Reported when the reader ended, not whenever the task is collected.
        assert len(reports) == 1 and reports[0]["exception"] is task.exception()
        assert "callback error" in reports[0]["message"]
        # From then on nothing is stored for a reader that no longer exists.
        assert harness.ad_push(d, b"later") == -2
        await settle()
        assert len(got) == 2
        with pytest.raises(RuntimeError, match="receiver ended after a callback error") as refused:
            d.setup()
        assert refused.value.__cause__ is task.exception()
        assert str(refused.value).endswith(" (the callback raised %s: %s)"
                                           % (type(task.exception()).__name__, task.exception()))
        q = harness.ad_state(d)["queue"]
        left = [q.try_pop() for _ in range(4)]
        assert left[:3] == [harness.message(i, 16) for i in (2, 3, 4)] and left[3] is None
        d.close()
        with pytest.raises(RuntimeError, match="receiver ended after a callback error"):
            d.setup()

    run(main)


@pytest.mark.parametrize("callback, text", [
    (lambda m: None, "object NoneType can't be used in 'await' expression"),
    (lambda m: 42, "object int can't be used in 'await' expression"),
])
def test_non_awaitable_callback_result(harness, run, callback, text):
    async def main():
        d = AsyncDispatcher(callback, variable_size=True)
        harness.ad_push(d, b"a")
        harness.ad_push(d, b"b")
        d.setup()
        task = harness.ad_state(d)["task"]
        with pytest.raises(TypeError, match=text):
            await task
        assert "__reader_var" in [f.name for f in traceback.extract_tb(task.exception().__traceback__)]
        q = harness.ad_state(d)["queue"]
        assert [q.try_pop_var(), q.try_pop_var()] == [b"b", None]           # the first one was taken
        d.close()

    run(main)


# ---------------------------------------------------------------- close


def test_close_from_another_thread_while_reader_waits(harness, run):
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink)
        d.setup()
        harness.ad_push(d, b"one")
        await sink.wait(1)
        await settle()                               # the reader now waits in sock_recv
        task = harness.ad_state(d)["task"]
        assert not task.done()
        closer = threading.Thread(target=d.close)
        closer.start()
        closer.join()
        st = harness.ad_state(d)
        assert (st["task"], st["sock"], st["sock_fd"], st["running"]) == (None, None, -1, 0)
        await asyncio.wait([task])                   # ends: finished or cancelled
        assert task.cancelled() or task.result() is None
        assert harness.ad_push(d, b"two") == -2      # the ring queue is closed

    run(main)


def test_close_twice_and_close_before_setup(harness, run):
    async def main():
        d = AsyncDispatcher(Sink())
        assert d.close() is None
        assert d.close() is None
        assert harness.ad_state(d)["running"] == 0
        d.setup()                                    # after close: the reader ends at once
        task = harness.ad_state(d)["task"]
        assert await task is None
        d.close()
        d.close()
        st = harness.ad_state(d)
        assert (st["task"], st["sock"], st["sock_fd"]) == (None, None, -1)

    run(main)


def test_close_hands_finalize_to_the_tasks_loop(harness):
    loop = asyncio.new_event_loop()
    try:
        d = AsyncDispatcher(Sink())

        async def start():
            d.setup()

        loop.run_until_complete(start())
        task = harness.ad_state(d)["task"]
        handed = []
        loop.call_soon_threadsafe = handed.append    # the loop is reached only through this
        d.close()
        assert harness.ad_state(d)["task"] is None and not task.done()
        (fin,) = handed
        assert (fin.__name__, fin.__qualname__) == ("_finalize", "close.<locals>._finalize")
        assert fin() is None
        loop.run_until_complete(asyncio.wait([task]))
        assert task.cancelled()
        assert fin() is None                         # done now: nothing to cancel
    finally:
        loop.close()


def test_reader_without_ring_queue_raises():
    d = AsyncDispatcher.__new__(AsyncDispatcher)     # never initialised: no ring queue
    coro = d._AsyncDispatcher__reader(None, None)
    with pytest.raises(RuntimeError, match="no ring queue"):
        coro.send(None)


@pytest.mark.parametrize("place", ["on the loop", "loop stopped", "loop closed"])
def test_close_closes_the_socket_before_it_returns(harness, loop, place):
    """close() closes the wake-up socket itself, whatever state the reader's
    loop is in: the loop's registration is dropped first, so the cancelled
    read leaves the number alone once someone else has it."""
    d = AsyncDispatcher(Sink())

    async def start():
        d.setup()
        await settle()                               # the reader waits in sock_recv

    loop.run_until_complete(start())
    st = harness.ad_state(d)
    sock, task, fd = st["sock"], st["task"], st["sock_fd"]

    async def close_on_the_loop():
        d.close()
        return sock.fileno()

    if place == "on the loop":
        assert loop.run_until_complete(close_on_the_loop()) == -1
    else:
        if place == "loop closed":
            loop.close()
        assert d.close() is None                     # no "Event loop is closed"
        assert sock.fileno() == -1
    st = harness.ad_state(d)
    assert (st["task"], st["sock"], st["sock_fd"], st["running"]) == (None, None, -1, 0)
    assert d.close() is None
    if loop.is_closed():
        task._log_destroy_pending = False            # pending for ever: the test closed its loop
        return
    # The loop goes on: a socket that reuses the number hears its own reads.
    a, b = reuse_pair(fd)
    try:

        async def read_reused():
            got = loop.create_task(loop.sock_recv(a, 10))
            await asyncio.wait([task])               # the reader's cancellation ran
            b.send(b"x")
            return await asyncio.wait_for(got, 10)

        assert loop.run_until_complete(read_reused()) == b"x"
        assert task.cancelled()
    finally:
        a.close()
        b.close()


def reuse_pair(fd):
    """A socket pair whose first (non-blocking) socket has descriptor number `fd`."""
    extra = []
    try:
        for _ in range(64):
            a, b = socket.socketpair()
            if a.fileno() == fd:
                a.setblocking(False)
                return a, b
            extra += [a, b]
        pytest.fail("descriptor %d was not reused" % fd)
    finally:
        for s in extra:
            s.close()


def reuse_descriptor(fd, port):
    """A UDP socket that has descriptor number `fd` and is bound to the
    dispatcher's old address, so a stray wake-up on that number would arrive."""
    extra = []
    try:
        for _ in range(64):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            if s.fileno() == fd:
                s.bind(("127.0.0.1", port))
                s.setblocking(False)
                return s
            extra.append(s)
        pytest.fail("descriptor %d was not reused" % fd)
    finally:
        for s in extra:
            s.close()


def nothing_received(sock):
    try:
        sock.recv(16)
    except BlockingIOError:
        return True
    return False


def test_no_wakeup_on_descriptor_reused_after_close(harness, run):
    """After close the old descriptor number belongs to someone else: neither
    pushes (into a re-initialised queue), nor a second close, nor
    deallocation send on it."""
    async def main():
        d = AsyncDispatcher(Sink())
        d.setup()
        st = harness.ad_state(d)
        fd, port = st["sock_fd"], st["port"]
        d.close()
        await settle()
        other = reuse_descriptor(fd, port)
        try:
            assert other.fileno() == fd
            d.__init__(Sink())                       # an open ring queue again
            fn = harness.ad_state(d)["push_fn"]
            assert harness.Producer(fn, d, 100).join()["pushed"] == 100
            assert nothing_received(other)
            d.close()
            assert nothing_received(other)
            del d
            gc.collect()
            assert nothing_received(other)
            # The check can fail: a datagram sent on this number does arrive.
            other.sendto(b"\x01", ("127.0.0.1", port))
            assert other.recv(16) == b"\x01"
        finally:
            other.close()

    run(main)


def test_second_setup_refused_while_the_reader_runs(harness, run):
    """A second reader would wait on a socket nobody wakes and share the
    single-consumer ring: refused, and nothing changes, whatever the host."""
    async def main():
        sink = Sink()
        d = AsyncDispatcher(sink)
        d.setup()
        keys = ("sock", "sock_fd", "port", "task")
        before = {k: harness.ad_state(d)[k] for k in keys}
        for host in ("127.0.0.1", "no.such.host.invalid", None):
            with pytest.raises(RuntimeError, match="already running"):
                d.setup(host)
        assert {k: harness.ad_state(d)[k] for k in keys} == before
        harness.ad_push(d, b"m")
        await sink.wait(1)
        d.close()
        await asyncio.wait([before["task"]])

    run(main)


# ---------------------------------------------------------------- collection and deallocation


def test_gc_traverse_and_collect_cycle(run):
    async def main():
        class Holder:
            freed = False

            async def cb(self, msg):
                pass

            def __del__(self):
                Holder.freed = True

        h = Holder()
        d = AsyncDispatcher(h.cb)
        h.d = d                                      # cycle: d -> bound method -> h -> d
        assert h.cb.__self__ is h and any(isinstance(r, SPSCQueue) for r in gc.get_referents(d))
        del h, d
        gc.collect()
        assert Holder.freed

    run(main)


def test_set_up_dispatcher_in_cycle_is_collected(harness, run):
    async def main():
        class Holder:
            freed = False

            async def cb(self, msg):
                pass

            def __del__(self):
                Holder.freed = True

        h = Holder()
        d = AsyncDispatcher(h.cb)
        h.d = d
        d.setup()
        task = harness.ad_state(d)["task"]
        d.close()
        del h, d
        await asyncio.wait([task])
        del task
        gc.collect()
        assert Holder.freed

    run(main)


def test_dealloc_calls_close_of_subclass(harness):
    closed = []

    class Sub(AsyncDispatcher):
        def close(self):
            closed.append(harness.ad_state(self)["running"])
            super().close()

    d = Sub(print)
    q = harness.ad_state(d)["queue"]
    del d
    assert closed == [1] and q.closed


def test_close_that_keeps_the_object_alive(harness):
    """A close() run by deallocation that stores the object keeps it alive
    and usable. Its finalizer has run: when it goes for good it is torn
    down without another close()."""
    kept = []
    calls = []

    class Sub(AsyncDispatcher):
        def close(self):
            calls.append(1)
            if len(calls) == 1:
                kept.append(self)
            super().close()

    d = Sub(print)
    del d
    survivor = kept.pop()
    assert type(survivor) is Sub and harness.ad_state(survivor)["running"] == 0
    survivor.__init__(print)
    assert harness.ad_push(survivor, b"still usable") == 1
    del survivor
    gc.collect()
    assert len(calls) == 1


def test_dealloc_reports_failing_close(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)

    class Sub(AsyncDispatcher):
        def close(self):
            raise Boom("in close")

    d = Sub(print)
    del d
    assert len(seen) == 1
    assert seen[0].exc_type is Boom
    assert "velder.utils.tidewire.tidewire.AsyncDispatcher.__dealloc__" in str(seen[0].object)


def test_dealloc_of_never_set_up_dispatcher_closes_queue(harness):
    d = AsyncDispatcher(print)
    q = harness.ad_state(d)["queue"]
    assert not q.closed
    del d
    assert q.closed and q.try_push(b"x") == -2
