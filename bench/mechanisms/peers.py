"""The alternatives a user would pick instead of velder, and the floor.

Each one is fed by the same native Producer loop as the project's modes; the
push functions live in bench/native/peers.cpp.
"""

import asyncio
import queue
import threading

from . import Coroutines, gather_timed, Loop, MechanismError, RunConfig, Threaded, measure, native, register


@register
class Floor(Threaded):
    """A C loop on the calling thread making bytes and calling the callback:
    the cost of the Python side alone."""
    key = "floor"
    name = "floor: C loop calling the callback"
    group = "floor"
    tests = ("throughput", "paced")
    gil_free = False

    def run(self, cfg):
        rec = self.make_recorder(cfg)
        target = native().CallTarget(rec.callback, take_gil=False)
        prod = native().Producer(target.push_fn, target, cfg.n, size=cfg.size, pace_ns=cfg.pace_ns,
                                 record=cfg.record, time_every=cfg.time_every)
        prod.run()
        return measure(cfg, rec, prod.join(), prod.push_stats())


@register
class GilCallback(Threaded):
    """A native thread taking the GIL per message (PyGILState_Ensure, one
    thread state kept for the thread's life) and calling the callback."""
    key = "gil_callback"
    name = "native thread, GIL per msg, direct call"
    gil_free = False
    gil_state = True

    def start(self, callback):
        self._target = native().CallTarget(callback)

    def target(self):
        return self._target.push_fn, self._target


class _CallSoon(Loop):
    gil_free = False
    gil_state = True

    async def start(self, callback):
        loop = asyncio.get_running_loop()
        self._target = native().CallTarget(loop.call_soon_threadsafe, (callback,))

    def target(self):
        return self._target.push_fn, self._target


@register
class CallSoon(_CallSoon):
    """A native thread calling loop.call_soon_threadsafe(callback, bytes) per
    message (taking the GIL for it); the loop calls the callback."""
    key = "call_soon"
    name = "native thread, call_soon_threadsafe (asyncio)"


@register
class CallSoonUvloop(_CallSoon):
    key = "call_soon_uvloop"
    name = "native thread, call_soon_threadsafe (uvloop)"
    loop = "uvloop"


@register
class SimpleQueuePeer(Threaded):
    """A native thread putting bytes into a queue.SimpleQueue (GIL per
    message); a Python consumer thread calls the callback."""
    key = "simple_queue"
    name = "native thread, SimpleQueue + Python thread"
    gil_free = False
    gil_state = True

    def start(self, callback):
        self._q = q = queue.SimpleQueue()

        def consume():
            get = q.get
            while True:
                m = get()
                if m is None:
                    return
                callback(m)

        self._thread = threading.Thread(target=consume, name="simple-queue-consumer", daemon=True)
        self._thread.start()
        self._target = native().CallTarget(q.put)

    def target(self):
        return self._target.push_fn, self._target

    def stop(self):
        self._q.put(None)
        self._thread.join()


@register
class JanusPeer(Loop):
    """A native thread calling janus sync_q.put (GIL per message); a task on
    the loop awaits async_q.get and calls the callback."""
    key = "janus"
    name = "native thread, janus queue"
    requires = ("janus",)
    gil_free = False
    gil_state = True

    async def start(self, callback):
        import janus
        self._q = q = janus.Queue()

        async def consume():
            get = q.async_q.get
            while True:
                m = await get()
                if m is None:
                    return
                callback(m)

        self._task = asyncio.get_running_loop().create_task(consume())
        self._target = native().CallTarget(q.sync_q.put)

    def target(self):
        return self._target.push_fn, self._target

    async def stop(self):
        self._q.async_q.put_nowait(None)
        await self._task
        self._q.close()
        await self._q.wait_closed()


def _loaded_libzmq():
    """Path of the libzmq that pyzmq has loaded into this process."""
    import zmq  # noqa: F401  (loads libzmq)
    with open("/proc/self/maps") as f:
        for line in f:
            path = line.split()[-1]
            if "libzmq" in path.rsplit("/", 1)[-1]:
                return path
    raise MechanismError("pyzmq's libzmq not found in /proc/self/maps")


@register
class ZmqPeer(Threaded):
    """pyzmq inproc PUSH/PULL: a native thread calls zmq_send (libzmq's C
    function, found in the library pyzmq loaded) on the PUSH socket without the
    GIL; a Python thread receives from the PULL socket and calls the callback."""
    key = "zmq"
    name = "native thread, pyzmq inproc PUSH/PULL"
    requires = ("zmq",)
    _serial = 0

    def start(self, callback):
        import zmq
        ZmqPeer._serial += 1
        addr = "inproc://velder-bench-%d" % ZmqPeer._serial
        self._ctx = zmq.Context()
        self._pull = self._ctx.socket(zmq.PULL)
        self._pull.bind(addr)
        self._push = self._ctx.socket(zmq.PUSH)
        self._push.connect(addr)
        pull = self._pull

        def consume():
            recv = pull.recv
            while True:
                m = recv()
                if not m:
                    return
                callback(m)

        self._thread = threading.Thread(target=consume, name="zmq-consumer", daemon=True)
        self._thread.start()
        self._target = native().ZmqSend(self._push, _loaded_libzmq())

    def target(self):
        return self._target.push_fn, self._target

    def stop(self):
        # The producer thread has been joined: this thread may use the socket.
        self._push.send(b"")
        self._thread.join()
        self._target = None
        self._push.close(linger=0)
        self._pull.close(linger=0)
        self._ctx.term()


@register
class Sendto(Threaded):
    """A bare one-byte loopback sendto per message from a native thread: the
    cost of one wake-up (a native thread drains the socket)."""
    key = "sendto"
    name = "bare 1-byte loopback sendto"
    group = "baseline"
    delivers = False

    def start(self, callback):
        self._udp = native().UdpSend()

    def target(self):
        return self._udp.push_fn, self._udp

    def stop(self):
        self._udp.close()


@register
class ProducerAlone(Threaded):
    """The native Producer loop on its own thread, into a push that stores
    nothing: the most any mechanism it feeds can reach (making and timing
    each message is its own cost)."""
    key = "producer_alone"
    name = "producer alone, push stores nothing"
    group = "baseline"
    delivers = False
    tests = ("throughput",)

    def target(self):
        return native().null_push_fn(), None


@register
class CoroutineQueue(Coroutines):
    """asyncio.Queue between two coroutines on one loop, carrying ready-made
    bytes: the peer of AsyncQueue's coroutine producers."""
    key = "asyncio_queue"
    name = "coroutines, asyncio.Queue"
    group = "coroutine"
    tests = ("throughput",)
    loop = "asyncio"
    maxsize = 1024

    async def _run(self, cfg):
        rec = self.make_recorder(cfg)
        msgs = [native().message(i, cfg.size, 0) for i in range(cfg.n)]
        q = asyncio.Queue(self.maxsize)
        cb = rec.callback

        async def produce():
            put = q.put
            for m in msgs:
                await put(m)

        async def consume():
            get = q.get
            for _ in range(cfg.n):
                cb(await get())

        return await gather_timed(cfg, rec, produce(), consume())


__all__ = ["RunConfig"]
