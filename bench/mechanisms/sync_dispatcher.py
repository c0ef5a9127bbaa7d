"""SyncDispatcher's modes: a native producer thread calls the dispatcher's
push_fn without the GIL, the dispatcher's receiver thread calls the
Recorder's callback.

nonblocking=True sends a one-byte wake-up datagram per stored message and the
receiver waits on the socket; nonblocking=False lets the receiver wait inside
the ring queue (no datagram). The fixed and variable-size families differ only
in the ring queue operations used. A mode is one entry of MODES: its
constructor keywords and its targets.
"""

from . import Target, Threaded, native, register_modes, ring_kwargs


class _Sync(Threaded):
    group = "project"
    memory = True
    tests = ("throughput", "full", "paced", "busy")
    kwargs = {}

    def start(self, callback):
        from velder.utils.tidewire import SyncDispatcher
        # detach=False: close() joins the receiver, so no thread of this run
        # is left when the next mechanism is measured.
        if self.kwargs.get("batch"):
            callback = self.bcallback  # records each message of the list
        self.d = SyncDispatcher(callback, detach=False, **self.kwargs, **ring_kwargs(self))
        self.d.setup()

    def target(self):
        return native().sync_push_fn(self.d), self.d

    def stop(self):
        self.d.close()
        self.d = None


# Targets every SyncDispatcher mode shares: the busy interpreter.
BUSY = (
    Target("busy: >= 99% delivered within the window", "busy_in_window", 0.99),
    Target("busy: p99 latency <= SimpleQueue consumer thread's", "busy_lat_p99", 1.0, ref="simple_queue",
           at_least=False),
    Target("busy: p99.9 push >= 100x below GIL-taking alternatives", "busy_push_p999", 100.0, ref="gil_peers",
           below=True),
    Target("p99 latency at 20k/s <= best GIL-free alternative", "paced_lat_p99", 1.0, ref="gil_free_peers",
           at_least=False),
)
# The in-queue modes: rate against the GIL-per-message call, also when the
# producer outruns the receiver on a small ring and retries.
IN_QUEUE = (
    Target("rate >= 1.5x GIL-per-message direct call", "tput64_rate", 1.5, ref="gil_callback"),
    Target("full ring, producer retries: rate >= 1.5x GIL-per-message call", "full64_rate", 1.5,
           ref="gil_callback", ref_figure="tput64_rate"),
    Target("rate >= 0.8x the floor", "tput64_rate", 0.8, ref="floor", aim=True),
)
# The per-message datagram modes: the producer's push against one sendto.
DATAGRAM = (
    Target("push ns <= 1.3x bare sendto", "tput64_push_p50", 1.3, ref="sendto", at_least=False),
)
# Batch delivery: one call per list of the messages taken in a burst.
BATCH = (
    Target("batch: rate >= 2x the floor", "tput64_rate", 2.0, ref="floor"),
)
# Coalesced wake-ups: one datagram per burst.
COALESCED = (
    Target("rate >= 1.0x GIL-per-message direct call", "tput64_rate", 1.0, ref="gil_callback"),
)

MODES = [
    dict(key="sync_nonblocking", name="SyncDispatcher nonblocking=True",
         kwargs=dict(nonblocking=True), targets=DATAGRAM + BUSY),
    dict(key="sync_blocking", name="SyncDispatcher nonblocking=False",
         kwargs=dict(nonblocking=False), targets=IN_QUEUE + BUSY),
    dict(key="sync_nonblocking_var", name="SyncDispatcher nonblocking=True, variable size",
         kwargs=dict(nonblocking=True, variable_size=True), targets=DATAGRAM + BUSY),
    dict(key="sync_blocking_var", name="SyncDispatcher nonblocking=False, variable size",
         kwargs=dict(nonblocking=False, variable_size=True), targets=IN_QUEUE + BUSY),
    dict(key="sync_nonblocking_coalesce", name="SyncDispatcher nonblocking=True, coalesce=True",
         kwargs=dict(nonblocking=True, coalesce=True), targets=COALESCED + BUSY),
    dict(key="sync_nonblocking_var_coalesce", name="SyncDispatcher nonblocking=True, variable size, coalesce=True",
         kwargs=dict(nonblocking=True, variable_size=True, coalesce=True), targets=COALESCED + BUSY),
    dict(key="sync_blocking_batch", name="SyncDispatcher nonblocking=False, batch=True",
         kwargs=dict(nonblocking=False, batch=True), targets=BATCH + BUSY),
    dict(key="sync_nonblocking_coalesce_batch", name="SyncDispatcher nonblocking=True, coalesce=True, batch=True",
         kwargs=dict(nonblocking=True, coalesce=True, batch=True), targets=BATCH + BUSY),
]

register_modes(_Sync, MODES)
