"""Faults around the dispatchers that their own suites do not already cover:
foreign datagrams flooding the wake-up port, a producer blocked in a full push
when the ring queue closes, an async callback that closes its own dispatcher
or never returns, close racing deliveries from another thread, and an event
loop closed before the dispatcher is closed or freed. Every wait is bounded;
a case that could crash the interpreter runs in a child process."""

import asyncio
import gc
import socket
import threading
import time

import pytest

from _support import WAIT, run_python, wait_until
from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher

SYNC_LOOPS = pytest.mark.parametrize("nonblocking,variable_size",
                                     [(True, False), (True, True), (False, False), (False, True)])


def bounded(loop, coro):
    return loop.run_until_complete(asyncio.wait_for(coro, WAIT))


class Flood:
    """A thread that sends datagrams of odd sizes (empty, one byte, near the
    largest) from another loopback socket to `port` until stopped."""

    SIZES = (0, 1, 7, 8, 9, 512, 65000)

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.port = port
        self.sent = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run)
        self.thread.start()

    def run(self):
        payloads = [bytes([0xA5]) * n for n in self.SIZES]
        while not self.stop.is_set():
            for p in payloads:
                try:
                    self.sock.sendto(p, ("127.0.0.1", self.port))
                    self.sent += 1
                except OSError:          # nobody bound there any more, or buffers full
                    pass
            time.sleep(0)

    def end(self):
        self.stop.set()
        self.thread.join(WAIT)
        self.sock.close()


def ordered(harness, msgs):
    return [harness.check_message(m, i) for i, m in enumerate(msgs)] == list(range(len(msgs)))


# ---------------------------------------------------------------- foreign datagrams


@pytest.mark.hygiene
@pytest.mark.parametrize("variable_size", [False, True])
def test_foreign_datagrams_are_spurious_wakeups_sync(harness, variable_size):
    """Only the non-blocking loops have a wake-up socket."""
    nonblocking = True
    n = 5000
    got, done = [], threading.Event()

    def cb(msg):
        got.append(msg)
        if len(got) == n:
            done.set()

    d = SyncDispatcher(cb, capacity=64, slot_size=128, nonblocking=nonblocking, variable_size=variable_size,
                       detach=False)
    d.setup()
    st = harness.sync_state(d)
    flood = Flood(st["port"])
    try:
        assert wait_until(lambda: flood.sent > 100)
        res = harness.Producer(st["push_fn"], d, n, size=64).join()
        assert res["pushed"] == n
        assert done.wait(WAIT)
        time.sleep(0.05)                 # datagrams still arriving are only wake-ups
        d.close()
        assert wait_until(lambda: flood.sent > 200)   # keeps sending at the freed port: harmless
    finally:
        flood.end()
        d.close()
    assert len(got) == n and ordered(harness, got)


def test_foreign_datagrams_are_spurious_wakeups_async(harness, loop):
    n = 5000

    async def main():
        got = []
        enough = asyncio.Event()

        async def cb(msg):
            got.append(msg)
            if len(got) == n:
                enough.set()

        for variable_size in (False, True):
            got.clear()
            enough.clear()
            d = AsyncDispatcher(cb, capacity=64, slot_size=128, variable_size=variable_size)
            d.setup()
            st = harness.ad_state(d)
            flood = Flood(st["port"])
            try:
                prod = harness.Producer(st["push_fn"], d, n, size=64)
                await enough.wait()
                assert prod.join()["pushed"] == n
                await asyncio.sleep(0.05)
                task = st["task"]
                assert not task.done()           # junk datagrams did not end the reader
                d.close()
                await asyncio.wait([task])
            finally:
                flood.end()
                d.close()
            assert len(got) == n and ordered(harness, got)

    bounded(loop, main())


# ---------------------------------------------------------------- blocked producer


@pytest.mark.hygiene
@pytest.mark.parametrize("closer", ["dispatcher", "ring"])
def test_close_wakes_a_producer_blocked_in_a_full_push(harness, closer):
    """block_on_full with the blocking loop: the callback holds the receiver,
    the ring fills, the producer waits inside push. Closing releases it with
    refusals; it neither hangs nor has a message delivered twice."""
    entered, release = threading.Event(), threading.Event()
    got = []

    def cb(msg):
        got.append(harness.check_message(msg, len(got)))
        entered.set()
        release.wait(WAIT)

    d = SyncDispatcher(cb, capacity=8, slot_size=64, block_on_full=True, nonblocking=False, detach=False)
    d.setup()
    st = harness.sync_state(d)
    q = st["queue"]
    prod = harness.Producer(st["push_fn"], d, 1000, size=32, retry=False)
    assert entered.wait(WAIT)
    assert wait_until(lambda: len(q) >= 1 and harness.sync_state(d)["queue"] is q)
    time.sleep(0.05)                       # the producer is now parked in push on the full ring
    out = {}
    joiner = threading.Thread(target=lambda: out.update(prod.join()))
    joiner.start()
    if closer == "ring":
        q.close()
    closing = threading.Thread(target=d.close)
    closing.start()
    joiner.join(WAIT)
    assert not joiner.is_alive(), "producer still blocked after close"
    release.set()
    closing.join(WAIT)
    assert not closing.is_alive()
    assert out["pushed"] + out["refused"] == 1000 and out["refused"] > 0
    assert out["pushed"] <= 8 + 2                # what fit in the ring, plus the message in the callback
    assert got == list(range(len(got))) and len(got) <= out["pushed"]


# ---------------------------------------------------------------- async callbacks


def test_async_callback_closes_its_own_dispatcher(harness, loop):
    async def main():
        box, got = {}, []

        async def cb(msg):
            got.append(msg)
            box["d"].close()
            await asyncio.sleep(0)       # the reader's own task was cancelled here

        box["d"] = d = AsyncDispatcher(cb)
        for i in range(5):
            harness.ad_push(d, harness.message(i, 16))
        d.setup()
        task = harness.ad_state(d)["task"]
        await asyncio.wait([task])
        assert task.cancelled() or task.exception() is None
        st = harness.ad_state(d)
        assert (st["task"], st["sock"], st["running"]) == (None, None, 0)
        assert got == [harness.message(0, 16)]
        assert harness.ad_push(d, b"x") == -2
        d.close()

    bounded(loop, main())


def test_async_callback_that_never_returns_is_cancelled_by_close(harness, loop):
    async def main():
        seen = []
        forever = asyncio.Event()

        async def cb(msg):
            seen.append(msg)
            try:
                await forever.wait()
            except asyncio.CancelledError:
                seen.append("cancelled")
                raise

        d = AsyncDispatcher(cb)
        d.setup()
        harness.ad_push(d, b"stuck")
        harness.ad_push(d, b"never")
        task = harness.ad_state(d)["task"]
        while not seen:
            await asyncio.sleep(0.001)
        d.close()
        await asyncio.wait([task])
        assert task.cancelled()
        assert seen == [b"stuck", "cancelled"]

    bounded(loop, main())


def test_close_from_another_thread_races_deliveries(harness, loop):
    """Close from a plain thread while a producer keeps the reader busy: the
    task ends, what arrived is an intact in-order prefix, and nothing arrives
    after the task is gone."""
    async def main():
        for round_ in range(10):
            got = []

            async def cb(msg):
                got.append(msg)
                if round_ % 2:
                    await asyncio.sleep(0)

            d = AsyncDispatcher(cb, capacity=256, slot_size=64, variable_size=bool(round_ % 3 == 0))
            d.setup()
            st = harness.ad_state(d)
            prod = harness.Producer(st["push_fn"], d, 2 * 10 ** 6, size=32)   # busy until stopped
            while len(got) < 20 * (round_ + 1):
                await asyncio.sleep(0.0005)
            closer = threading.Thread(target=d.close)
            closer.start()
            while closer.is_alive():
                await asyncio.sleep(0.001)
            await asyncio.wait([st["task"]])
            prod.stop()
            res = prod.join()
            n = len(got)
            await asyncio.sleep(0.02)
            assert len(got) == n                           # nothing after the task ended
            seqs = [harness.check_message(m, 0) for m in got]
            assert -1 not in seqs and all(a < b for a, b in zip(seqs, seqs[1:]))
            assert n <= res["pushed"]
            assert harness.ad_state(d)["sock"] is None

    bounded(loop, main())


@pytest.mark.hygiene
@SYNC_LOOPS
def test_close_from_another_thread_races_deliveries_sync(harness, nonblocking, variable_size):
    for _ in range(10):
        got = []
        d = SyncDispatcher(got.append, capacity=256, slot_size=64, nonblocking=nonblocking,
                           variable_size=variable_size, detach=False)
        d.setup()
        st = harness.sync_state(d)
        prod = harness.Producer(st["push_fn"], d, 2 * 10 ** 6, size=32)   # busy until stopped
        assert wait_until(lambda: len(got) > 100)
        closer = threading.Thread(target=d.close)
        closer.start()
        closer.join(WAIT)
        assert not closer.is_alive()
        n = len(got)
        prod.stop()
        res = prod.join()
        time.sleep(0.01)
        assert len(got) == n                  # close returned after the receiver's last delivery
        seqs = [harness.check_message(m, 0) for m in got]
        assert -1 not in seqs and all(a < b for a, b in zip(seqs, seqs[1:]))
        assert n <= res["pushed"]
        st = harness.sync_state(d)
        assert (st["sock_fd"], st["thread"], st["running"]) == (-1, 0, 0)


# ---------------------------------------------------------------- closed event loop


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("ending", ["close", "del"])
def test_event_loop_closed_before_the_dispatcher(kind, ending):
    """The loop is closed while the reader task is pending; then the
    dispatcher is closed (twice) or just dropped. No crash, and nothing
    raised: the reader of a closed loop never runs again, so close() has
    nothing to hand it and closes the socket itself."""
    if kind == "uvloop":
        pytest.importorskip("uvloop")
    code = '''
import asyncio, gc, sys
from velder.utils.tidewire.tidewire import AsyncDispatcher
kind, ending = sys.argv[1], sys.argv[2]
loop = __import__("uvloop").new_event_loop() if kind == "uvloop" else asyncio.new_event_loop()
got = []
async def cb(m):
    got.append(m)
d = AsyncDispatcher(cb)
async def start():
    d.setup()
    for _ in range(3):
        await asyncio.sleep(0)
loop.run_until_complete(start())
loop.close()
errors = []
sys.unraisablehook = lambda u: errors.append(u.exc_type.__name__)
if ending == "close":
    for _ in range(2):
        try:
            d.close()
        except RuntimeError as e:
            errors.append(str(e))
else:
    del d
    gc.collect()
print(ending, errors, flush=True)
'''
    res = run_python(code, kind, ending, timeout=60)
    assert res.returncode == 0, res.stderr
    last = res.stdout.strip().splitlines()[-1]
    assert last == ending + " []"
