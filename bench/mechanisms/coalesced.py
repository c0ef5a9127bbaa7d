"""The coalesced wake-up modes (coalesce=True): a push sends its datagram only
when the receiver announced that it is about to wait on the socket, so a
burst of pushes costs one datagram. Same producer and callback as the
per-message modes in sync_dispatcher.py and async_dispatcher.py."""

from . import Loop, Threaded, native, register


@register
class SyncNonblockingCoalesced(Threaded):
    key = "sync_nonblocking_coalesce"
    name = "SyncDispatcher nonblocking=True coalesce=True"
    group = "project"
    memory = True

    def start(self, callback):
        from velder.utils.tidewire import SyncDispatcher
        # detach=False: close() joins the receiver before the next mechanism runs.
        self.d = SyncDispatcher(callback, detach=False, coalesce=True)
        self.d.setup()

    def target(self):
        return native().sync_push_fn(self.d), self.d

    def stop(self):
        self.d.close()
        self.d = None


class _AsyncCoalesced(Loop):
    group = "project"
    memory = True

    async def start(self, callback):
        from velder.utils.tidewire.tidewire import AsyncDispatcher
        self.d = AsyncDispatcher(self.acallback, coalesce=True)
        self.d.setup()

    def target(self):
        return native().async_dispatcher_push_fn(self.d), self.d

    async def stop(self):
        self.d.close()
        self.d = None


@register
class AsyncDispatcherAsyncioCoalesced(_AsyncCoalesced):
    key = "async_dispatcher_coalesce"
    name = "AsyncDispatcher (asyncio) coalesce=True"
    loop = "asyncio"


@register
class AsyncDispatcherUvloopCoalesced(_AsyncCoalesced):
    key = "async_dispatcher_uvloop_coalesce"
    name = "AsyncDispatcher (uvloop) coalesce=True"
    loop = "uvloop"
