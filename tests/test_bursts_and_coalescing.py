"""Receiver bursts and coalesced wake-ups.

A SyncDispatcher receiver delivers the messages already in its ring under one
GIL hold, but for no longer than the interpreter's switch interval, and checks
the running flag before each. With coalesce=True a push sends its wake-up
datagram only when the receiver announced that it is about to wait; by default
every stored message still costs one datagram."""

import asyncio
import os
import socket
import sys
import threading

import pytest

from _support import WAIT, native_threads, wait_until
from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher


# (nonblocking, variable_size): the four receiver loops.
LOOPS = pytest.mark.parametrize("nonblocking,variable_size", [(True, False), (True, True), (False, False),
                                                               (False, True)],
                                ids=["try_pop", "try_pop_var", "pop", "pop_var"])


def steal_datagrams(fd):
    """Reads (and so takes away) every wake-up datagram queued on `fd`."""
    s = socket.socket(fileno=os.dup(fd))
    s.setblocking(False)
    n = 0
    try:
        while True:
            try:
                s.recv(1)
            except BlockingIOError:
                return n
            n += 1
    finally:
        s.close()


# ---------------------------------------------------------------- bursts


@pytest.fixture
def short_switch_interval():
    old = sys.getswitchinterval()
    sys.setswitchinterval(0.0005)
    yield
    sys.setswitchinterval(old)


@LOOPS
def test_burst_lets_a_busy_python_thread_in(harness, short_switch_interval, nonblocking, variable_size):
    """The callback is a builtin (list.append), which never hands the GIL over
    by itself: only the burst's own bound lets the busy thread append its
    markers between deliveries. One run of messages means the receiver kept
    the GIL for the whole ring."""
    n = 200_000
    seen = []
    d = SyncDispatcher(seen.append, capacity=1 << 18, slot_size=16, nonblocking=nonblocking,
                       variable_size=variable_size, detach=False)
    res = harness.Producer(harness.sync_state(d)["push_fn"], d, n, size=8, retry=False).join()
    assert res["pushed"] == n                  # all queued before the receiver starts
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            seen.append(None)

    t = threading.Thread(target=busy)
    t.start()
    try:
        d.setup()
        assert wait_until(lambda: sum(m is not None for m in seen) == n)
    finally:
        stop.set()
        t.join()
        d.close()
    msgs = [m for m in seen if m is not None]
    assert [harness.check_message(m, i) for i, m in enumerate(msgs)] == list(range(n))
    runs = sum(1 for i, m in enumerate(seen) if m is not None and (i == 0 or seen[i - 1] is None))
    assert runs >= 3, "the receiver held the GIL through %d messages in %d run(s)" % (n, runs)


@LOOPS
def test_close_inside_a_burst_stops_it(harness, nonblocking, variable_size):
    """The running flag is checked before every delivery of a burst."""
    got = []
    box = {}

    def cb(msg):
        got.append(msg)
        if len(got) == 10:
            box["d"].close()

    box["d"] = d = SyncDispatcher(cb, nonblocking=nonblocking, variable_size=variable_size, detach=False)
    for i in range(500):
        assert harness.sync_push(d, b"%d" % i) == 1
    threads = native_threads()
    d.setup()
    assert wait_until(lambda: len(got) >= 10 and native_threads() <= threads)  # the receiver has ended
    assert got == [b"%d" % i for i in range(10)]
    del box["d"]


# ---------------------------------------------------------------- the keyword


@pytest.mark.parametrize("cls,count", [(SyncDispatcher, 9), (AsyncDispatcher, 6)])
def test_coalesce_is_keyword_only(cls, count):
    def cb(msg):
        pass

    cls(cb, coalesce=True).close()
    cls(cb, coalesce=0).close()
    with pytest.raises(TypeError, match=r"__init__\(\) takes at most %d positional arguments \(%d given\)"
                       % (count, count + 1)):
        cls(cb, *([1] * count))
    with pytest.raises(TypeError, match="unexpected keyword argument 'coalesced'"):
        cls(cb, coalesced=True)

    class Bad:
        def __bool__(self):
            raise ZeroDivisionError

    d = cls(cb)
    with pytest.raises(ZeroDivisionError):
        d.__init__(cb, coalesce=Bad())
    d.close()


# ---------------------------------------------------------------- datagrams


@pytest.mark.parametrize("coalesce,datagrams", [(False, 50), (True, 0)])
def test_sync_datagrams_per_push(harness, coalesce, datagrams):
    """While the receiver is busy in a callback, the default mode queues one
    datagram per stored message and the coalesced mode none; afterwards every
    push to a sleeping receiver still wakes it."""
    entered, release = threading.Event(), threading.Event()
    got = []

    def cb(msg):
        got.append(msg)
        if msg == b"first":
            entered.set()
            release.wait(WAIT)

    d = SyncDispatcher(cb, detach=False, coalesce=coalesce)
    d.setup()
    try:
        assert harness.sync_push(d, b"first") == 1
        assert entered.wait(WAIT)
        fd = harness.sync_state(d)["sock_fd"]
        steal_datagrams(fd)            # first's own, if the receiver found it before waiting
        for i in range(50):
            assert harness.sync_push(d, b"%d" % i) == 1
        assert steal_datagrams(fd) == datagrams
        release.set()
        assert wait_until(lambda: len(got) == 51)
        for i in range(20):                       # each to a receiver that went back to sleep
            assert harness.sync_push(d, b"late %d" % i) == 1
            assert wait_until(lambda: len(got) == 52 + i)
        assert got == [b"first"] + [b"%d" % i for i in range(50)] + [b"late %d" % i for i in range(20)]
    finally:
        release.set()
        d.close()


@pytest.mark.parametrize("coalesce,datagrams", [(False, 50), (True, 0)])
def test_async_datagrams_per_push(harness, coalesce, datagrams):
    loop = asyncio.new_event_loop()

    async def main():
        release = asyncio.Event()
        entered = asyncio.Event()
        got = []

        async def cb(msg):
            got.append(msg)
            if msg == b"first":
                entered.set()
                await release.wait()

        async def until(n):
            while len(got) < n:
                await asyncio.sleep(0.001)

        d = AsyncDispatcher(cb, coalesce=coalesce)
        d.setup()
        try:
            await asyncio.sleep(0.01)             # the reader waits on the socket
            assert harness.ad_push(d, b"first") == 1
            await entered.wait()
            fd = harness.ad_state(d)["sock_fd"]
            steal_datagrams(fd)
            for i in range(50):
                assert harness.ad_push(d, b"%d" % i) == 1
            assert steal_datagrams(fd) == datagrams
            release.set()
            await until(51)
            for i in range(20):
                assert harness.ad_push(d, b"late %d" % i) == 1
                await until(52 + i)
                await asyncio.sleep(0.001)        # let the reader go back to sock_recv
            assert got == [b"first"] + [b"%d" % i for i in range(50)] + [b"late %d" % i for i in range(20)]
        finally:
            d.close()

    try:
        loop.run_until_complete(asyncio.wait_for(main(), WAIT))
    finally:
        loop.close()


def test_async_reinit_into_coalesced_mode_wakes_the_reader(harness):
    """A reader that went to sleep in the per-message mode has announced
    nothing; after __init__ switches to coalesced wake-ups, pushes into the
    new ring must still reach it."""
    loop = asyncio.new_event_loop()

    async def main():
        got = []

        async def cb(msg):
            got.append(msg)

        d = AsyncDispatcher(cb)
        d.setup()
        try:
            assert harness.ad_push(d, b"before") == 1
            while not got:
                await asyncio.sleep(0.001)
            await asyncio.sleep(0.01)             # the reader sleeps in sock_recv
            d.__init__(cb, coalesce=True)
            assert harness.ad_push(d, b"after") == 1
            while len(got) < 2:
                await asyncio.sleep(0.001)
            assert got == [b"before", b"after"]
        finally:
            d.close()

    try:
        loop.run_until_complete(asyncio.wait_for(main(), 5))
    finally:
        loop.close()
