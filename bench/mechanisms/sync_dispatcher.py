"""SyncDispatcher's four modes: a native producer thread calls the
dispatcher's push_fn without the GIL, the dispatcher's receiver thread calls
the Recorder's callback.

nonblocking=True sends a one-byte wake-up datagram per stored message and the
receiver waits on the socket; nonblocking=False lets the receiver wait inside
the ring queue (no datagram). The fixed and variable-size families differ only
in the ring queue operations used.
"""

from . import Threaded, native, register


class _Sync(Threaded):
    group = "project"
    memory = True
    nonblocking = True
    variable_size = False

    def start(self, callback):
        from velder.utils.tidewire import SyncDispatcher
        # detach=False: close() joins the receiver, so no thread of this run
        # is left when the next mechanism is measured.
        self.d = SyncDispatcher(callback, nonblocking=self.nonblocking, variable_size=self.variable_size,
                                detach=False)
        self.d.setup()

    def target(self):
        return native().sync_push_fn(self.d), self.d

    def stop(self):
        self.d.close()
        self.d = None


@register
class SyncNonblocking(_Sync):
    key = "sync_nonblocking"
    name = "SyncDispatcher nonblocking=True"


@register
class SyncBlocking(_Sync):
    key = "sync_blocking"
    name = "SyncDispatcher nonblocking=False"
    nonblocking = False


@register
class SyncNonblockingVar(_Sync):
    key = "sync_nonblocking_var"
    name = "SyncDispatcher nonblocking=True, variable size"
    variable_size = True


@register
class SyncBlockingVar(_Sync):
    key = "sync_blocking_var"
    name = "SyncDispatcher nonblocking=False, variable size"
    nonblocking = False
    variable_size = True
