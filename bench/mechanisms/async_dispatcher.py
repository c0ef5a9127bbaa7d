"""AsyncDispatcher on the default asyncio loop and on uvloop: the native
Producer thread calls the dispatcher's push_fn (no GIL), the reader task
awaits the Recorder's `acallback` for each message. Peers: the native thread
that takes the GIL and calls loop.call_soon_threadsafe per message
(`call_soon`, `call_soon_uvloop`) and the bare one-byte sendto (`sendto`),
both in peers.py."""

from . import Loop, native, register


class _AsyncDispatcher(Loop):
    group = "project"
    memory = True

    async def start(self, callback):
        from velder.utils.tidewire.tidewire import AsyncDispatcher
        self.d = AsyncDispatcher(self.acallback)
        self.d.setup()

    def target(self):
        return native().async_dispatcher_push_fn(self.d), self.d

    async def stop(self):
        self.d.close()
        self.d = None


@register
class AsyncDispatcherAsyncio(_AsyncDispatcher):
    key = "async_dispatcher"
    name = "AsyncDispatcher (asyncio)"
    loop = "asyncio"


@register
class AsyncDispatcherUvloop(_AsyncDispatcher):
    key = "async_dispatcher_uvloop"
    name = "AsyncDispatcher (uvloop)"
    loop = "uvloop"
