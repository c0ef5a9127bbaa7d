"""AsyncQueue between two coroutines on one loop, against asyncio.Queue
carrying the same bytes objects, in two shapes:

- streaming (`async_queue`): the producer awaits push_obj with ready-made
  bytes in batches, the consumer awaits pop and mostly finds a message
  waiting. Its peer is `CoroutineQueue` (peers.py); demo.py reports the
  ratio of the two rates.
- round trips (`async_queue_round_trip`, peer `asyncio_queue_round_trip`):
  each message goes to an echoing coroutine and back, so every pop waits
  and every push wakes it."""

import asyncio
import atexit

from . import Coroutines, gather_timed, Mechanism, Target, native, new_loop, register


@register
class AsyncQueueCoroutines(Mechanism):
    key = "async_queue"
    name = "coroutines, AsyncQueue"
    group = "project"
    tests = ("throughput",)
    memory = True
    targets = (Target("rate >= 1.0x asyncio.Queue", "tput64_rate", 1.0, ref="asyncio_queue"),)
    loop = "asyncio"
    # The producer yields to the loop after this many pushes, as the peer's
    # put() does when its queue (maxsize 1024) is full. AsyncQueue's push
    # never waits for room: a refused message is dropped, so a batch must fit
    # in the ring queue.
    batch = 1024
    capacity = 4096
    slot_size = 1024

    # One loop and one queue serve every run. A new queue per run would make
    # the memory check count the allocator keeping each freed ring (4 MiB of
    # touched slots) for a while, which is not growth per message.
    _loop = None
    _queue = None

    def run(self, cfg):
        if cfg.size > self.slot_size:
            raise ValueError("messages of %d bytes do not fit a %d-byte slot" % (cfg.size, self.slot_size))
        if self._loop is None:
            self._loop = new_loop(self.loop)
            atexit.register(self._loop.close)
        return self._loop.run_until_complete(self._run(cfg))

    async def _run(self, cfg):
        from velder.utils.tidewire.tidewire import AsyncQueue

        if self._queue is None:
            self._queue = AsyncQueue(slot_size=self.slot_size, capacity=self.capacity)
        q = self._queue
        rec = self.make_recorder(cfg)
        msgs = [native().message(i, cfg.size, 0) for i in range(cfg.n)]
        cb = rec.callback
        batch = self.batch

        async def produce():
            push = q.push_obj
            sleep = asyncio.sleep
            for i, m in enumerate(msgs, 1):
                await push(m)
                if i % batch == 0:
                    await sleep(0)

        async def consume():
            pop = q.pop
            for _ in range(cfg.n):
                cb(await pop())

        return await gather_timed(cfg, rec, produce(), consume())


async def _round_trips(cfg, rec, there, back):
    """Every message goes there and back between two coroutines, so every
    pop finds its queue empty and waits, and every push wakes that waiter:
    the path a push and a pop take when the consumer keeps up. `there` and
    `back` are (push, pop) pairs of awaitable functions."""
    msgs = [native().message(i, cfg.size, 0) for i in range(cfg.n)]
    push_there, pop_there = there
    push_back, pop_back = back
    cb = rec.callback

    async def echo():
        for _ in range(cfg.n):
            await push_back(await pop_there())

    async def ping():
        for m in msgs:
            await push_there(m)
            cb(await pop_back())

    return await gather_timed(cfg, rec, echo(), ping())


@register
class AsyncQueueRoundTrips(Coroutines):
    key = "async_queue_round_trip"
    name = "coroutines, AsyncQueue round trips"
    group = "project"
    tests = ("throughput",)
    targets = (Target("round trips >= 1.0x asyncio.Queue", "tput64_rate", 1.0, ref="asyncio_queue_round_trip"),)
    loop = "asyncio"

    async def _run(self, cfg):
        from velder.utils.tidewire.tidewire import AsyncQueue

        there, back = AsyncQueue(capacity=64), AsyncQueue(capacity=64)
        return await _round_trips(cfg, self.make_recorder(cfg), (there.push_obj, there.pop),
                                  (back.push_obj, back.pop))


@register
class AsyncioQueueRoundTrips(Coroutines):
    """The peer of AsyncQueueRoundTrips: asyncio.Queue carrying the same bytes."""
    key = "asyncio_queue_round_trip"
    name = "coroutines, asyncio.Queue round trips"
    group = "coroutine"
    tests = ("throughput",)
    loop = "asyncio"

    async def _run(self, cfg):
        there, back = asyncio.Queue(), asyncio.Queue()
        return await _round_trips(cfg, self.make_recorder(cfg), (there.put, there.get), (back.put, back.get))
