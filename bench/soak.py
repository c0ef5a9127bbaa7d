"""Soak: many messages through each of velder's modes, resident memory sampled.
The modes: the ring queue and VelPipe (fixed and variable records, native
consumer), SyncDispatcher's four receiver loops and AsyncDispatcher's two
readers on asyncio and on uvloop.

    python bench/soak.py [--messages N] [--chunk N] [--only NAME,...] [--max-growth-mib M]

Each mode is fed by the test harness's native producer thread (no GIL) and
drained by a native consumer thread that checks every message's content and
order. The producer runs in chunks of --chunk messages (its per-push records
are freed after each chunk); the process's resident set size is sampled
after every chunk. The report gives, per mode, the messages carried, the
messages per second, the RSS after the first chunk and at the end, and the
growth in bytes per message after the first chunk. The run fails (exit 1)
when a message is lost, malformed or out of order, or when RSS grew by more
than --max-growth-mib after the first chunk.

Adding a mode is one entry in MODES: a name and a function that, given the
harness module, returns a Feed: the producer's push entry (an address and
its target), message size and variation, and a start_consumer(count)
function returning an object with join() -> {"received", "bad",
"out_of_order"} and close(). A dispatcher mode's consumer is the dispatcher
itself (its receiver thread or reader task calling a callback that checks
each message with harness.check_message); its close() closes the dispatcher.
"""

import argparse
import ctypes
import gc
import json
import os
import sys
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Optional

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

PAGE = os.sysconf("SC_PAGE_SIZE")


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def harness():
    import native_build
    return native_build.harness()


def ring_table(q):
    """The SPSCQueue native table's 11 entries as addresses."""
    cap = type(q).__dict__["__pyx_vtable__"]
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    table = get(cap, None)
    return list((ctypes.c_void_p * 11).from_address(table))


@dataclass
class Feed:
    push_fn: int
    target: object
    size: int
    vary: bool
    start_consumer: Callable[[int], object]


class NativeConsumer:
    """The harness's consumer thread on a pop entry; close() closes the ring."""

    def __init__(self, h, pop_fn, release_fn, target, ring, count):
        self.ring = ring
        self.c = h.Consumer(pop_fn, release_fn, target, count, blocking=True)

    def join(self):
        return self.c.join()

    def close(self):
        self.ring.close()


def spsc_mode(variable):
    def make(h):
        from velder.spsc_queue.spsc_queue import SPSCQueue
        q = SPSCQueue(slot_size=256, capacity=4096)
        t = [e.value if hasattr(e, "value") else e for e in ring_table(q)]
        push, pop, release = (t[3], t[8], None) if variable else (t[1], t[5], t[6])
        return Feed(push, q, 200 if variable else 64, variable,
                    lambda n: NativeConsumer(h, pop, release, q, q, n))
    return make


def pipe_mode(variable):
    def make(h):
        from velder.utils.tidewire.tidewire import VelPipe
        pipe = VelPipe(capacity=4096, slot_size=256, variable_size=variable)
        fns = h.pipe_fns(pipe)
        return Feed(fns["push_fn"], pipe, 200 if variable else 64, variable,
                    lambda n: NativeConsumer(h, fns["pop_fn"], fns["release_fn"], pipe, fns["q"], n))
    return make


class CheckingCallback:
    """A dispatcher's callback: checks each message's content and order the
    way the native consumer does; join() waits until `count` arrived."""

    def __init__(self, h, count):
        self.check = h.check_message
        self.count = count
        self.received = self.bad = self.out_of_order = self.next = 0
        self.done = threading.Event()

    def __call__(self, msg):
        seq = self.check(msg, self.next)
        if seq < 0:
            self.bad += 1
            seq = self.next
        elif seq != self.next:
            self.out_of_order += 1
        self.next = seq + 1
        self.received += 1
        if self.received >= self.count:
            self.done.set()

    async def coro(self, msg):
        self(msg)

    def counts(self):
        return {"received": self.received, "bad": self.bad, "out_of_order": self.out_of_order}


class DispatcherConsumer:
    def __init__(self, cb, dispatcher, stop=None):
        self.cb, self.d, self.stop = cb, dispatcher, stop

    def join(self, timeout=600.0):
        # A lost message shows as a short count once nothing arrives any more.
        last = -1
        while not self.cb.done.wait(timeout=timeout / 60) and self.cb.received != last:
            last = self.cb.received
        return self.cb.counts()

    def close(self):
        self.d.close()
        if self.stop:
            self.stop()


def sync_mode(nonblocking, variable):
    def make(h):
        from velder.utils.tidewire.tidewire import SyncDispatcher
        box = {}

        def start(n):
            cb = CheckingCallback(h, n)
            d = box["d"] = SyncDispatcher(cb, capacity=4096, slot_size=256, nonblocking=nonblocking,
                                          variable_size=variable, detach=False)
            d.setup()
            return DispatcherConsumer(cb, d)

        feed = Feed(0, None, 200 if variable else 64, variable, start)
        feed.resolve_push = lambda: h.sync_state(box["d"])["push_fn"]
        feed.resolve_target = lambda: box["d"]
        return feed
    return make


def async_mode(loop_kind, variable):
    def make(h):
        import asyncio
        from velder.utils.tidewire.tidewire import AsyncDispatcher
        if loop_kind == "uvloop":
            import uvloop
            loop = uvloop.new_event_loop()
        else:
            loop = asyncio.new_event_loop()
        box = {}

        def start(n):
            cb = CheckingCallback(h, n)
            d = box["d"] = AsyncDispatcher(cb.coro, capacity=4096, slot_size=256, variable_size=variable)
            # The loop runs on its own thread so that the producer's join can block here.
            runner = threading.Thread(target=loop.run_forever)
            runner.start()

            async def setup():
                d.setup()
            asyncio.run_coroutine_threadsafe(setup(), loop).result(60)

            def stop():
                async def settle():
                    await asyncio.sleep(0.01)
                asyncio.run_coroutine_threadsafe(settle(), loop).result(60)
                loop.call_soon_threadsafe(loop.stop)
                runner.join()
                loop.close()
            return DispatcherConsumer(cb, d, stop)

        feed = Feed(0, None, 200 if variable else 64, variable, start)
        feed.resolve_push = lambda: h.ad_state(box["d"])["push_fn"]
        feed.resolve_target = lambda: box["d"]
        return feed
    return make


# One entry per mode.
MODES = [
    ("spsc-fixed", spsc_mode(False)),
    ("spsc-variable", spsc_mode(True)),
    ("velpipe-fixed", pipe_mode(False)),
    ("velpipe-variable", pipe_mode(True)),
    ("sync-try-pop", sync_mode(True, False)),
    ("sync-try-pop-var", sync_mode(True, True)),
    ("sync-pop", sync_mode(False, False)),
    ("sync-pop-var", sync_mode(False, True)),
    ("async-asyncio", async_mode("asyncio", False)),
    ("async-asyncio-var", async_mode("asyncio", True)),
    ("async-uvloop", async_mode("uvloop", False)),
    ("async-uvloop-var", async_mode("uvloop", True)),
]


def soak(h, name, make, messages, chunk):
    feed = make(h)
    consumer = feed.start_consumer(messages)
    # Dispatcher modes know their push entry and target only once set up.
    if getattr(feed, "resolve_push", None):
        feed.push_fn = feed.resolve_push()
    if getattr(feed, "resolve_target", None):
        feed.target = feed.resolve_target()
    samples = []
    sent = refused = 0
    t0 = time.perf_counter()
    try:
        while sent < messages:
            n = min(chunk, messages - sent)
            prod = h.Producer(feed.push_fn, feed.target, n, size=feed.size, first_seq=sent, retry=True,
                              vary=feed.vary)
            res = prod.join()
            del prod
            sent += res["pushed"]
            refused += res["refused"]
            if res["pushed"] != n:
                break
            gc.collect()
            samples.append((sent, rss_bytes()))
        got = consumer.join()
    finally:
        consumer.close()
    secs = time.perf_counter() - t0
    first_n, first_rss = samples[0]
    last_n, last_rss = samples[-1]
    per_msg = (last_rss - first_rss) / (last_n - first_n) if last_n > first_n else 0.0
    return {
        "mode": name, "messages": sent, "received": got["received"], "bad": got["bad"],
        "out_of_order": got["out_of_order"], "refused": refused, "seconds": round(secs, 2),
        "msgs_per_s": round(sent / secs) if secs else None,
        "rss_first_mib": round(first_rss / 2 ** 20, 2), "rss_last_mib": round(last_rss / 2 ** 20, 2),
        "rss_max_mib": round(max(r for _, r in samples) / 2 ** 20, 2),
        "growth_bytes": last_rss - first_rss, "growth_bytes_per_msg": per_msg, "samples": len(samples),
    }


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--messages", type=float, default=1e8, help="messages per mode (default 1e8)")
    ap.add_argument("--chunk", type=float, default=1e6, help="messages per producer run / RSS sample")
    ap.add_argument("--only", default="", help="comma-separated mode names")
    ap.add_argument("--max-growth-mib", type=float, default=8.0,
                    help="fail when RSS grew more than this after the first chunk (default 8)")
    ap.add_argument("--json", default="", help="also write the results to this file")
    args = ap.parse_args(argv)
    messages, chunk = int(args.messages), int(args.chunk)
    wanted = set(filter(None, args.only.split(",")))
    unknown = wanted - {n for n, _ in MODES}
    if unknown:
        ap.error("unknown modes: %s (have %s)" % (", ".join(sorted(unknown)), ", ".join(n for n, _ in MODES)))
    h = harness()
    results, failed = [], []
    print("%-18s %12s %10s %11s %9s %9s %12s" % ("mode", "messages", "seconds", "msg/s", "RSS MiB", "growth",
                                                  "B/msg"))
    for name, make in MODES:
        if wanted and name not in wanted:
            continue
        r = soak(h, name, make, messages, min(chunk, messages))
        results.append(r)
        print("%-18s %12d %10.2f %11d %9.1f %9d %12.6f" % (name, r["messages"], r["seconds"], r["msgs_per_s"] or 0,
                                                          r["rss_last_mib"], r["growth_bytes"],
                                                          r["growth_bytes_per_msg"]))
        problems = []
        if r["messages"] != messages or r["received"] != messages:
            problems.append("carried %d of %d, received %d" % (r["messages"], messages, r["received"]))
        if r["bad"] or r["out_of_order"]:
            problems.append("%d malformed, %d out of order" % (r["bad"], r["out_of_order"]))
        if r["growth_bytes"] > args.max_growth_mib * 2 ** 20:
            problems.append("RSS grew %.1f MiB after the first chunk (limit %.1f)"
                            % (r["growth_bytes"] / 2 ** 20, args.max_growth_mib))
        if problems:
            failed.append(name)
            print("  FAIL %s: %s" % (name, "; ".join(problems)))
    if args.json:
        Path(args.json).write_text(json.dumps(results, indent=1))
    print("soak: %d mode(s), %d failed" % (len(results), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
