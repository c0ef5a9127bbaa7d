"""The mechanisms that the main job (bench/demo.py) compares, and how one run
of one mechanism is measured.

A mechanism carries benchmark messages from a producer to the Recorder's
callback. Every mechanism is fed by the same native Producer loop
(bench/native/peers.cpp): one thread calling a push function
``int (*)(void* target, const char* data, size_t len)`` per message, timing
each call, writing the send time (CLOCK_MONOTONIC ns) into bytes 8..15 of
the message. The receiving side is always the same builtin callback
(`Recorder.callback`, or `Recorder.acallback` where the callback is awaited),
which records push-to-callback latency, so every mechanism pays the same
callback cost.

Adding a mode of SyncDispatcher or AsyncDispatcher
===================================================

A mode is one entry of the MODES table in sync_dispatcher.py or
async_dispatcher.py: its key (stable id in JSON and charts), its table name,
the constructor keywords that make it, and its targets::

    dict(key="sync_nonblocking_coalesce",
         name="SyncDispatcher nonblocking=True, coalesce=True",
         kwargs=dict(nonblocking=True, coalesce=True),
         targets=COALESCED + BUSY),

Every keyword of a mode must be one the installed velder takes: a mode is
skipped (with a note) only when a module it ``requires`` is missing, as for
any mechanism.

Targets
=======

A `Target` holds one figure of the mode (a row key of demo.py's summary, such
as ``tput64_rate``, ``full64_rate``, ``busy_in_window`` or ``busy_lat_p99``)
against a limit, absolute or relative to a reference: another mechanism's key
or the best GIL-taking / GIL-free alternative. demo.py evaluates every
target of every mode that ran, prints it with `met` or `MISSED` and draws
its limit as a line on the chart of that figure.

Adding another mechanism
========================

Write one class in any module of this package (every ``bench/mechanisms/*.py``
is imported automatically; a new file per mechanism keeps merges trivial) and
decorate it with ``@register``. One fed through a ``push_fn`` needs three
methods::

    from . import Threaded, register

    @register
    class SimpleQueuePeer(Threaded):
        key = "simple_queue"                       # stable id (JSON, targets)
        name = "SimpleQueue + Python thread"       # table label
        group = "peer"                             # project | peer | floor | baseline
        gil_free = False                           # the push takes the GIL

        def start(self, callback):                 # build the consumer side
            ...

        def target(self):                          # (push address as int, target)
            return self._target.push_fn, self._target

        def stop(self):                            # after all messages arrived
            ...

The target is passed to the push function as its ``PyObject*`` (an int is
passed as a raw address). For an asyncio consumer subclass `Loop` instead, set
``loop = "asyncio"`` or ``"uvloop"``, and write ``async def start(self,
callback)`` / ``async def stop(self)``; use ``self.acallback`` (set before
start) where the callback is awaited. A mechanism whose producer is not a
native thread (for example coroutine producers) overrides
``run(self, cfg)`` and returns ``measure(...)``'s dict itself; see
`CoroutineQueue` in peers.py.

Attributes: ``requires`` (module names; a missing one skips the mechanism
with a note), ``gil_free`` (the producer never takes the GIL; decides which
alternatives count as "GIL-free" in the targets), ``gil_state`` (the push
function takes the GIL: keep a thread state for the producer's life),
``tests`` (which of "throughput", "full", "paced", "busy" apply; "full" is
for modes that own a ring: ``self.capacity`` is then the run's ring size, see
`ring_kwargs`), ``delivers`` (False for a producer-only baseline such as the
bare sendto), ``targets`` (a tuple of `Target`).
"""

import asyncio
import importlib
import os
import pkgutil
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent

_native = None


def native():
    """The `_velder_peers` module, built on first use against the installed headers."""
    global _native
    if _native is None:
        sys.path.insert(0, str(ROOT / "tools"))
        import native_build
        _native = native_build.compile_extension(
            "_velder_peers", ["peers.cpp"], src_dir=ROOT / "bench" / "native", kind="bench",
            link_quillet=False, extra=["-Wconversion", "-Wshadow"])
    return _native


@dataclass
class RunConfig:
    """One measurement: `n` messages of `size` bytes.

    pace_ns > 0 paces the producer; busy runs pure-Python work on the main
    thread (threaded consumers) or as a task on the loop (asyncio consumers)
    while the producer pushes; lat_capacity latencies are kept; record keeps
    every push duration (off for the memory check); verify checks every byte.
    duration > 0 stops the producer after that many seconds (the run then
    expects the messages pushed so far, not n): a producer that waits for the
    GIL may fall far behind its pace. capacity > 0 gives the modes that own
    a ring queue a ring of that many slots instead of their default (a small
    one fills when the producer outruns the receiver); spin is the number of
    retries of one refused message that spin before the producer calls
    sched_yield between retries.
    """
    n: int
    size: int = 64
    pace_ns: int = 0
    busy: bool = False
    lat_capacity: int = 0
    record: bool = True
    verify: bool = False
    timeout: float = 30.0
    cpu: int = -1
    duration: float = 0.0
    capacity: int = 0
    spin: int = 64
    time_every: int = 1


@dataclass(frozen=True)
class Target:
    """A figure of one mode held against a limit.

    The value is `figure` of the mode divided by `ref_figure` (default: the
    same figure) of the reference, or the reference divided by the figure
    with `below=True` ("N times below"), or the figure itself when `ref` is
    empty. `ref` is a mechanism key, or "gil_peers" / "gil_free_peers": the
    best (lowest) figure among the alternatives that take the GIL / that do
    not. The target is met when value >= limit (`at_least`) or value <=
    limit; an `aim` is reported beside the targets but is not one.
    """
    text: str
    figure: str
    limit: float
    ref: str = ""
    ref_figure: str = ""
    at_least: bool = True
    below: bool = False
    aim: bool = False


class MechanismError(RuntimeError):
    pass


def python_work(iterations=300):
    """Pure-Python work, a few tens of microseconds per call."""
    x = 0
    for i in range(iterations):
        x = (x + i * i) % 1000003
    return x


def measure(cfg, rec, prod_result, push_stats, delivers=True, work=None, expected=None, in_window=None):
    """The dict one run reports: rate, producer ns per push, latency, checks.
    `in_window` is the number of messages delivered when the producer's time
    box ended (reported as a share of cfg.n, the messages due). Raises MechanismError when fewer than `expected` (default
    cfg.n) messages arrived, or any arrived malformed or out of order."""
    expected = cfg.n if expected is None else expected
    r = rec.result() if rec is not None else {"count": 0, "bad": 0, "out_of_order": 0, "last_ns": 0}
    start = prod_result["start_ns"]
    end = r["last_ns"] if delivers else prod_result["end_ns"]
    n = r["count"] if delivers else prod_result["pushed"]
    out = {
        "n": cfg.n, "size": cfg.size, "delivered": n, "pushed": prod_result["pushed"],
        "bad": r["bad"], "out_of_order": r["out_of_order"],
        "rate": n / ((end - start) / 1e9) if end > start else float("nan"),
        "push": push_stats, "push_worst": prod_result.get("worst_ns"),
        "retries_per_msg": prod_result.get("retries", 0) / max(prod_result["pushed"], 1),
        "yields_per_msg": prod_result.get("yields", 0) / max(prod_result["pushed"], 1),
    }
    if in_window is not None and cfg.n:
        # Shares of the cfg.n messages due in the time box (a paced run's n
        # is its pace times its duration), not of what the producer managed
        # to push: a producer held up by the GIL pushes fewer.
        out["in_window"] = min(in_window / cfg.n, 1.0)
        out["pushed_share"] = min(prod_result["pushed"] / cfg.n, 1.0)
    if delivers and rec is not None and cfg.lat_capacity:
        out["latency"] = rec.latency()
        out["latency_cdf"] = rec.latency_quantiles(101)
    if work is not None:
        out["work_per_s"] = work
    if delivers and n < expected:
        raise MechanismError("delivered %d of %d messages" % (n, expected))
    if r["bad"] or r["out_of_order"]:
        raise MechanismError("%d malformed and %d out-of-order messages" % (r["bad"], r["out_of_order"]))
    if prod_result.get("errors"):
        raise MechanismError("%d push errors" % prod_result["errors"])
    return out


class Mechanism:
    key = None
    name = None
    group = "peer"
    requires = ()
    gil_free = True
    gil_state = False
    memory = False
    delivers = True
    tests = ("throughput", "paced", "busy")
    note = ""
    targets = ()  # Target objects that this mode must meet

    def unavailable(self):
        """None, or the reason why this mechanism cannot run here."""
        for mod in self.requires:
            try:
                importlib.import_module(mod)
            except Exception as exc:  # ImportError, or a broken install
                return "%s not available (%s)" % (mod, exc.__class__.__name__)
        return None

    def make_recorder(self, cfg):
        return native().Recorder(capacity=cfg.lat_capacity, size=cfg.size, verify=cfg.verify)

    def producer(self, cfg):
        fn, target = self.target()
        return native().Producer(fn, target, cfg.n, size=cfg.size, pace_ns=cfg.pace_ns,
                                 record=cfg.record, gil_state=self.gil_state, cpu=cfg.cpu, spin=cfg.spin,
                                 time_every=cfg.time_every)

    def run(self, cfg):
        raise NotImplementedError


class Threaded(Mechanism):
    """Consumer side that runs without an event loop (own threads, or none)."""

    def start(self, callback):
        pass

    def target(self):
        raise NotImplementedError

    def stop(self):
        pass

    def run(self, cfg):
        rec = self.make_recorder(cfg)
        self.callback = rec.callback
        self.acallback = rec.acallback
        self.bcallback = rec.bcallback
        self.abcallback = rec.abcallback
        self.capacity = cfg.capacity
        self.start(rec.callback)
        prod = None
        try:
            prod = self.producer(cfg)
            prod.start()
            work = None
            in_window = None
            t_end = time.perf_counter() + (cfg.duration or cfg.timeout)
            if cfg.busy:
                # Phase 1: the producer pushes while this thread works.
                work = _busy_until(lambda: prod.finished or time.perf_counter() >= t_end, cfg.timeout)
            elif cfg.duration:
                while not prod.finished and time.perf_counter() < t_end:
                    time.sleep(0.005)
            if cfg.duration:
                prod.stop()
                in_window = rec.count
            res = prod.join()
            expected = res["pushed"] if cfg.duration else cfg.n
            if self.delivers:
                if cfg.busy:  # phase 2: keep working until the backlog arrived
                    _busy_until(lambda: rec.count >= expected, cfg.timeout)
                rec.wait(expected, cfg.timeout)
            return measure(cfg, rec, res, prod.push_stats(), self.delivers, work, expected,
                           in_window if self.delivers else None)
        finally:
            if prod is not None:
                prod.stop()
                prod.join()
            self.stop()


def _busy_until(done, timeout):
    """Runs python_work on this thread until done() or the timeout; returns
    work calls per second."""
    t0 = time.perf_counter()
    deadline = t0 + timeout
    calls = 0
    while not done() and time.perf_counter() < deadline:
        python_work()
        calls += 1
    return calls / max(time.perf_counter() - t0, 1e-9)


def new_loop(kind):
    if kind == "uvloop":
        import uvloop
        return uvloop.new_event_loop()
    return asyncio.new_event_loop()


class Coroutines(Mechanism):
    """Producer and consumer are coroutines on one new event loop of kind
    `loop`; subclasses write `async def _run(self, cfg)`."""
    loop = "asyncio"

    def run(self, cfg):
        loop = new_loop(self.loop)
        try:
            return loop.run_until_complete(self._run(cfg))
        finally:
            loop.close()


async def gather_timed(cfg, rec, *coros):
    """Runs the producer and consumer coroutines `coros` to the end and
    measures the run as one that pushed cfg.n messages."""
    t0 = native().now_ns()
    await asyncio.gather(*coros)
    t1 = native().now_ns()
    res = {"pushed": cfg.n, "start_ns": t0, "end_ns": t1, "errors": 0, "worst_ns": None}
    return measure(cfg, rec, res, {"n": 0})


class Loop(Mechanism):
    """Consumer side on an asyncio event loop that runs on the main thread."""
    loop = "asyncio"

    def unavailable(self):
        if self.loop == "uvloop":
            try:
                import uvloop  # noqa: F401
            except ImportError:
                return "uvloop not available"
        return super().unavailable()

    async def start(self, callback):
        pass

    def target(self):
        raise NotImplementedError

    async def stop(self):
        pass

    def run(self, cfg):
        loop = new_loop(self.loop)
        try:
            return loop.run_until_complete(self._run(cfg))
        finally:
            loop.run_until_complete(loop.shutdown_asyncgens())
            loop.close()

    async def _run(self, cfg):
        loop = asyncio.get_running_loop()
        rec = self.make_recorder(cfg)
        self.callback = rec.callback
        self.acallback = rec.acallback
        self.bcallback = rec.bcallback
        self.abcallback = rec.abcallback
        self.capacity = cfg.capacity
        await self.start(rec.callback)
        prod = None
        busy = None
        in_window = None
        stats = {"calls": 0}
        try:
            prod = self.producer(cfg)
            prod.start()
            t0 = time.perf_counter()
            if cfg.busy:
                busy = loop.create_task(_busy_task(stats))
            expected = cfg.n
            if cfg.duration:
                t_end = t0 + cfg.duration
                while not prod.finished and time.perf_counter() < t_end:
                    await asyncio.sleep(0.005)
                prod.stop()
                in_window = rec.count
                expected = prod.join()["pushed"]
            done = loop.create_future()
            rec.arm(expected, lambda: done.done() or done.set_result(None))
            try:
                await asyncio.wait_for(done, cfg.timeout)
            except asyncio.TimeoutError:
                pass
            prod.stop()
            res = prod.join()
            work = None
            if busy is not None:
                busy.cancel()
                work = stats["calls"] / max(time.perf_counter() - t0, 1e-9)
            return measure(cfg, rec, res, prod.push_stats(), True, work, expected, in_window)
        finally:
            if busy is not None:
                busy.cancel()
                await asyncio.gather(busy, return_exceptions=True)
            if prod is not None:
                prod.stop()
                prod.join()
            await self.stop()


async def _busy_task(stats):
    # Pure-Python work in slices of ~1 ms, yielding to the loop between slices.
    while True:
        t_end = time.perf_counter() + 0.001
        while time.perf_counter() < t_end:
            python_work()
            stats["calls"] += 1
        await asyncio.sleep(0)


MECHANISMS = []


def ring_kwargs(mech):
    """Constructor keywords for the ring of a mode that owns one: the run's
    capacity when it asks for one, else none (the mode's default)."""
    return {"capacity": mech.capacity} if getattr(mech, "capacity", 0) else {}


def register_modes(base, modes):
    """Registers one mechanism per entry of `modes`: a dict with "key",
    "name", "kwargs" (the constructor keywords that make the mode) and
    optionally "targets" and any other class attribute. `base` builds the
    consumer side from self.kwargs."""
    for entry in modes:
        attrs = dict(entry)
        attrs["targets"] = tuple(attrs.get("targets", ()))
        name = "".join(part.title() for part in attrs["key"].split("_"))
        register(type(name, (base,), attrs))


def register(cls):
    """Class decorator: add a mechanism to the comparison (in registration order)."""
    if not cls.key or not cls.name:
        raise TypeError("%s needs a key and a name" % cls.__name__)
    if any(m.key == cls.key for m in MECHANISMS):
        raise ValueError("duplicate mechanism key %r" % cls.key)
    MECHANISMS.append(cls())
    return cls


def load_all():
    """Import every module of this package (each registers its mechanisms)."""
    for info in sorted(pkgutil.iter_modules([str(Path(__file__).parent)]), key=lambda i: i.name):
        importlib.import_module("%s.%s" % (__name__, info.name))
    return MECHANISMS


def rss_bytes():
    """Resident set size of this process."""
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_check(mech, n, size=64, chunks=10):
    """Resident memory before and after `n` messages through `mech`.

    A warm-up run of n/chunks messages first lets allocator pools and caches
    settle; then `chunks` runs of n/chunks messages each, without per-push
    records, and RSS after each. Growth per message is the slope between the
    first and the last chunk, so a one-off allocation does not count.
    """
    per = max(n // chunks, 1000)
    cfg = RunConfig(n=per, size=size, record=False, timeout=120.0)
    mech.run(cfg)  # warm-up
    samples = [rss_bytes()]
    for _ in range(chunks):
        mech.run(cfg)
        samples.append(rss_bytes())
    total = per * chunks
    return {"messages": total, "rss_before": samples[0], "rss_after": samples[-1],
            "rss_samples": samples,
            "growth_per_msg": (samples[-1] - samples[1]) / max(total - per, 1)}
