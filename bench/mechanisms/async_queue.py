"""AsyncQueue between two coroutines on one loop: the producer awaits
push_obj with ready-made bytes, the consumer awaits pop. Its peer is
`CoroutineQueue` (asyncio.Queue carrying the same bytes objects, peers.py);
demo.py reports the ratio of the two rates."""

import asyncio

from . import Mechanism, measure, native, new_loop, register


@register
class AsyncQueueCoroutines(Mechanism):
    key = "async_queue"
    name = "coroutines, AsyncQueue"
    group = "project"
    tests = ("throughput",)
    memory = True
    loop = "asyncio"
    # The producer yields to the loop after this many pushes, as the peer's
    # put() does when its queue (maxsize 1024) is full. AsyncQueue's push
    # never waits for room: a refused message is dropped, so a batch must fit
    # in the ring queue.
    batch = 1024
    capacity = 16384

    def run(self, spec):
        loop = new_loop(self.loop)
        try:
            return loop.run_until_complete(self._run(spec))
        finally:
            loop.close()

    async def _run(self, spec):
        from velder.utils.tidewire.tidewire import AsyncQueue

        rec = self.make_recorder(spec)
        msgs = [native().message(i, spec.size, 0) for i in range(spec.n)]
        q = AsyncQueue(slot_size=max(1024, spec.size), capacity=self.capacity)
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
            for _ in range(spec.n):
                cb(await pop())

        t0 = native().now_ns()
        await asyncio.gather(produce(), consume())
        t1 = native().now_ns()
        await q.shutdown()
        res = {"pushed": spec.n, "start_ns": t0, "end_ns": t1, "errors": 0, "worst_ns": None}
        return measure(spec, rec, res, {"n": 0})
