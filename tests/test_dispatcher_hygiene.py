"""Reference and thread hygiene of the dispatchers and AsyncQueue: after
set-up / deliver / close cycles the callbacks, the event loops and the
payloads handed in or out carry exactly the references they had before, and
no receiver thread is left behind."""

import asyncio
import gc
import sys
import threading

import pytest

from _support import WAIT
from velder.utils.tidewire.tidewire import AsyncDispatcher, AsyncQueue, SyncDispatcher

CYCLES = 20
PER_CYCLE = 200


def refs(*objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


class Keep:
    """A callback that keeps the messages; `target` messages set `done`."""

    def __init__(self):
        self.got = []
        self.done = threading.Event()
        self.target = 0

    def __call__(self, msg):
        self.got.append(msg)
        if len(self.got) >= self.target:
            self.done.set()


@pytest.mark.hygiene
@pytest.mark.parametrize("nonblocking,variable_size", [(True, False), (True, True), (False, False), (False, True)])
def test_sync_dispatcher_cycles_leave_no_references(harness, nonblocking, variable_size):
    cb = Keep()
    base = refs(cb)
    for i in range(CYCLES):
        cb.target += PER_CYCLE
        d = SyncDispatcher(cb, capacity=64, slot_size=128, nonblocking=nonblocking,
                           variable_size=variable_size, detach=bool(i % 2))
        d.setup()
        res = harness.Producer(harness.sync_state(d)["push_fn"], d, PER_CYCLE, size=48).join()
        assert res["pushed"] == PER_CYCLE and cb.done.wait(WAIT)
        cb.done.clear()
        d.close()
        del d
    assert len(cb.got) == CYCLES * PER_CYCLE
    # The delivered messages are held by the list alone.
    assert {sys.getrefcount(cb.got[i]) for i in range(0, len(cb.got), 97)} == {2}
    cb.got.clear()
    assert refs(cb) == base


def test_async_dispatcher_cycles_leave_no_references(harness, loop):
    got = []

    async def cb(msg):
        got.append(msg)

    async def main():
        for i in range(CYCLES):
            d = AsyncDispatcher(cb, capacity=64, slot_size=128, variable_size=bool(i % 2))
            d.setup()
            task = harness.ad_state(d)["task"]
            want = len(got) + PER_CYCLE
            prod = harness.Producer(harness.ad_state(d)["push_fn"], d, PER_CYCLE, size=48)
            while len(got) < want:              # joined after the drain: the ring holds 64
                await asyncio.sleep(0.001)
            assert prod.join()["pushed"] == PER_CYCLE
            d.close()
            await asyncio.wait([task])
            del d, task, prod

    loop.run_until_complete(asyncio.sleep(0))     # the loop's own first-run references
    base = refs(cb, loop)
    loop.run_until_complete(asyncio.wait_for(main(), 60))
    assert len(got) == CYCLES * PER_CYCLE
    assert {sys.getrefcount(got[i]) for i in range(0, len(got), 97)} == {2}
    assert refs(cb, loop) == base


def test_async_queue_cycles_leave_no_references(loop):
    got = []

    async def cb(msg):
        got.append(msg)

    payloads = [b"bytes payload", bytearray(b"bytearray payload"), memoryview(b"view payload")]

    async def main():
        for _ in range(CYCLES):
            q = AsyncQueue(slot_size=64, capacity=64)
            for p in payloads:
                assert await q.push_buf(p) == 1 and await q.push_obj(p) == 1
            assert await q.push_str("text payload") == 1
            assert [await q.pop() for _ in range(7)][-1] == b"text payload"
            q.start_dispatcher(cb)
            want = len(got) + 4 * len(payloads)
            for p in payloads:
                for _ in range(4):
                    assert await q.push_buf(p) == 1
            while len(got) < want:
                await asyncio.sleep(0)
            await q.shutdown()
            del q

    loop.run_until_complete(asyncio.sleep(0))
    base = refs(cb, loop, *payloads)
    loop.run_until_complete(asyncio.wait_for(main(), 60))
    assert len(got) == CYCLES * 4 * len(payloads)
    assert refs(cb, loop, *payloads) == base
