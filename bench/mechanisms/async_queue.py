"""AsyncQueue between two coroutines on one loop: the producer awaits
push_obj with ready-made bytes, the consumer awaits pop. Its peer is
`CoroutineQueue` (asyncio.Queue carrying the same bytes objects, peers.py);
demo.py reports the ratio of the two rates."""

import asyncio
import atexit

from . import Mechanism, Target, measure, native, new_loop, register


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

        t0 = native().now_ns()
        await asyncio.gather(produce(), consume())
        t1 = native().now_ns()
        res = {"pushed": cfg.n, "start_ns": t0, "end_ns": t1, "errors": 0, "worst_ns": None}
        return measure(cfg, rec, res, {"n": 0})
