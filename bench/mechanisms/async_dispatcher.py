"""AsyncDispatcher on the default asyncio loop and on uvloop: the native
Producer thread calls the dispatcher's push_fn (no GIL), the reader task
awaits the Recorder's `acallback` for each message. Peers: the native thread
that takes the GIL and calls loop.call_soon_threadsafe per message
(`call_soon`, `call_soon_uvloop`) and the bare one-byte sendto (`sendto`),
both in peers.py. A mode is one entry of MODES."""

from . import Loop, Target, native, register_modes, ring_kwargs


class _AsyncDispatcher(Loop):
    group = "project"
    memory = True
    tests = ("throughput", "full", "paced", "busy")
    kwargs = {}

    async def start(self, callback):
        from velder.utils.tidewire.tidewire import AsyncDispatcher
        callback = self.abcallback if self.kwargs.get("batch") else self.acallback
        self.d = AsyncDispatcher(callback, **self.kwargs, **ring_kwargs(self))
        self.d.setup()

    def target(self):
        return native().async_dispatcher_push_fn(self.d), self.d

    async def stop(self):
        self.d.close()
        self.d = None


BUSY = (
    Target("busy: p99.9 push >= 100x below GIL-taking alternatives", "busy_push_p999", 100.0, ref="gil_peers",
           below=True),
    Target("p99 latency at 20k/s <= best GIL-free alternative", "paced_lat_p99", 1.0, ref="gil_free_peers",
           at_least=False),
)
DATAGRAM = (
    Target("push ns <= 1.3x bare sendto", "tput64_push_p50", 1.3, ref="sendto", at_least=False),
)

MODES = [
    dict(key="async_dispatcher", name="AsyncDispatcher (asyncio)", loop="asyncio",
         kwargs={}, targets=DATAGRAM + BUSY),
    dict(key="async_dispatcher_uvloop", name="AsyncDispatcher (uvloop)", loop="uvloop",
         kwargs={}, targets=DATAGRAM + BUSY),
    dict(key="async_dispatcher_coalesce", name="AsyncDispatcher (asyncio), coalesce=True", loop="asyncio",
         kwargs=dict(coalesce=True),
         targets=(Target("rate >= 10x call_soon_threadsafe", "tput64_rate", 10.0, ref="call_soon"),) + BUSY),
    dict(key="async_dispatcher_uvloop_coalesce", name="AsyncDispatcher (uvloop), coalesce=True", loop="uvloop",
         kwargs=dict(coalesce=True),
         targets=(Target("rate >= 3x call_soon_threadsafe", "tput64_rate", 3.0, ref="call_soon_uvloop"),) + BUSY),
    dict(key="async_dispatcher_coalesce_batch", name="AsyncDispatcher (asyncio), coalesce=True, batch=True",
         loop="asyncio", kwargs=dict(coalesce=True, batch=True), targets=BUSY),
]

register_modes(_AsyncDispatcher, MODES)
