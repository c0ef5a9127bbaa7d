"""The native contract: instance sizes are the published layouts, and native
subclasses compiled against those layouts (fields of their own right after
the last published field) work through their whole life."""

import json
import os

import pytest

from _support import run_python

from velder.utils.tidewire import tidewire as tw


@pytest.mark.parametrize("cls, size", [(tw.VelPipe, 56), (tw.SyncDispatcher, 104), (tw.AsyncDispatcher, 96)])
def test_instances_have_the_published_sizes(cls, size):
    assert (cls.__basicsize__, cls.__itemsize__) == (size, 0)


def test_import_helper_accepts_the_sizes(harness):
    harness.tidewire_import()  # compares every class's size with the header's


# Runs in a child under the debug allocator, which reports a write past the
# end of an instance when it is freed. Every object is re-initialised,
# pushed into from a native thread, delivers and is collected.
SUBCLASS_LIFE = r'''
import asyncio, gc, json, sys, threading
sys.path[:0] = sys.argv[1:]
import _velder_harness as h, _velder_subclasses as s

N = 200
report = {}

# VelPipe: re-initialised twice, then one message through a native producer
# and consumer thread.
pipes, ok = [], 0
for i in range(N):
    p = s.SubPipe(64, 64)
    p.__init__(64, 64, variable_size=bool(i % 2))
    p.__init__(64, 64, variable_size=bool(i % 2))
    f = h.pipe_fns(p)
    c = h.Consumer(f["pop_fn"], f["release_fn"], p, 3, blocking=True)
    pr = h.Producer(f["push_fn"], p, 3, size=24)
    pr.join()
    got = c.join()
    ok += got["received"] == 3 and got["bad"] == 0 and p.intact()
    pipes.append(p)
report["pipe"] = ok
del pipes, p, c, pr
gc.collect()

# SyncDispatcher: each of the four receiver loops, re-initialised before and
# after a run, pushed into from a native thread.
got = []
ok = 0
for i in range(N // 10):
    nonblocking, variable = bool(i & 1), bool(i & 2)
    kw = dict(capacity=64, slot_size=64, nonblocking=nonblocking, variable_size=variable, detach=bool(i & 4))
    d = s.SubSync(got.append, **kw)
    d.__init__(got.append, **kw)
    before = len(got)
    d.setup()
    pr = h.Producer(h.sync_state(d)["push_fn"], d, 5, size=24)
    pr.join()
    while len(got) < before + 5:
        threading.Event().wait(0.001)
    d.close()
    d.__init__(got.append, **kw)
    ok += d.intact() and "<SubSync" in repr(d)
    cycle = [d]
    cycle.append(cycle)      # collected by the cycle collector
    del cycle, d
    gc.collect()
report["sync"] = ok
report["sync_delivered"] = len(got)

# AsyncDispatcher: set up on a loop, pushed into from a native thread.
async def one(i):
    done = asyncio.Event()
    seen = []
    async def cb(m):
        seen.append(m)
        if len(seen) == 4:
            done.set()
    d = s.SubAsync(cb, 64, 64, variable_size=bool(i % 2))
    d.__init__(cb, 64, 64, variable_size=bool(i % 2))
    d.setup()
    pr = h.Producer(h.ad_state(d)["push_fn"], d, 4, size=24)
    await asyncio.wait_for(done.wait(), 30)
    pr.join()
    d.close()
    await asyncio.sleep(0)
    return d.intact() and all(h.check_message(m, k) == k for k, m in enumerate(seen))

async def main():
    return sum([await one(i) for i in range(N // 10)])
report["async"] = asyncio.run(main())
gc.collect()
report["broken_at_free"] = s.broken_at_free()
print(json.dumps(report))
'''


@pytest.mark.parametrize("allocator", ["debug", "malloc"])
def test_native_subclasses_live_and_die_cleanly(harness, subclasses, allocator):
    dirs = sorted({os.path.dirname(m.__file__) for m in (harness, subclasses)})
    res = run_python(SUBCLASS_LIFE, *dirs, env={"PYTHONMALLOC": allocator}, timeout=240)
    assert res.returncode == 0, res.stderr
    assert "broken" not in res.stderr, res.stderr
    report = json.loads(res.stdout.strip().splitlines()[-1])
    assert report == {"pipe": 200, "sync": 20, "sync_delivered": 100, "async": 20, "broken_at_free": 0}


# The four receiver loops, and the event-loop reader, over a ring that keeps
# the protocol to the letter.
# 500 messages wait before the receiver starts and the callback pauses now
# and then, so most deliveries are part of a burst.
PROTOCOL_RUN = r'''
import json, sys, time
sys.path[:0] = sys.argv[1:]
import _velder_protocol_ring as pr
sys.modules["velder.spsc_queue.spsc_queue"] = pr
from velder.utils.tidewire import tidewire as tw
import _velder_harness as h

out = {}
for nonblocking in (True, False):
    for variable in (False, True):
        got = []
        def cb(m, got=got):
            got.append(m)
            if len(got) % 100 == 0:
                time.sleep(0.002)
        d = tw.SyncDispatcher(cb, capacity=4096, slot_size=64, nonblocking=nonblocking,
                              variable_size=variable, detach=False)
        fn = h.sync_state(d)["push_fn"]
        h.Producer(fn, d, 500, size=24).join()
        d.setup()
        h.Producer(fn, d, 1500, size=24, first_seq=500).join()
        deadline = time.monotonic() + 60
        while len(got) < 2000 and time.monotonic() < deadline:
            time.sleep(0.005)
        d.close()
        in_order = [h.check_message(m, i) for i, m in enumerate(got)] == list(range(2000))
        out["%s/%s" % (nonblocking, variable)] = dict(pr.violations(), delivered=len(got), in_order=in_order)
        pr.reset()

# The event-loop reader, whose pops run with the GIL (they never wait).
import asyncio
async def reader(variable):
    got, done = [], asyncio.Event()
    async def cb(m):
        got.append(m)
        if len(got) == 2000:
            done.set()
    d = tw.AsyncDispatcher(cb, capacity=4096, slot_size=64, variable_size=variable)
    fn = h.ad_state(d)["push_fn"]
    h.Producer(fn, d, 500, size=24).join()
    d.setup()
    p = h.Producer(fn, d, 1500, size=24, first_seq=500)
    await asyncio.wait_for(done.wait(), 60)
    p.join()
    d.close()
    await asyncio.sleep(0)
    return [h.check_message(m, i) for i, m in enumerate(got)] == list(range(2000))
for variable in (False, True):
    in_order = asyncio.run(reader(variable))
    out["async/%s" % variable] = dict(pr.violations(), delivered=2000, in_order=in_order)
    pr.reset()
print(json.dumps(out))
'''


def run_on_protocol_ring(script, harness, protocol_ring, timeout):
    """Runs `script` (which installs the stand-in ring) in a fresh
    interpreter; returns the JSON of its last line."""
    dirs = sorted({os.path.dirname(m.__file__) for m in (harness, protocol_ring)})
    res = run_python(script, *dirs, timeout=timeout)
    assert res.returncode == 0, res.stderr
    return json.loads(res.stdout.strip().splitlines()[-1])


def test_receivers_keep_the_ring_protocol_in_bursts(harness, protocol_ring):
    report = run_on_protocol_ring(PROTOCOL_RUN, harness, protocol_ring, 240)
    clean = dict(release_without_pop=0, call_while_lent=0, waiting_pop_with_gil=0, size_calls=0, delivered=2000,
                 in_order=True)
    assert report == {k: clean for k in ("True/False", "True/True", "False/False", "False/True",
                                         "async/False", "async/True")}


# What the additions (repr, stats(), qsize(), drain()) say over a ring that
# keeps only the protocol: they never call its size entry nor ask it for
# velder's own attributes, they count what they can themselves, and they say
# None for what only velder's ring could tell (its capacity; with overwrite,
# what it lost and so what it still holds).
FOREIGN_RING_FIGURES = r'''
import asyncio, json, sys
sys.path[:0] = sys.argv[1:]
import _velder_protocol_ring as pr
sys.modules["velder.spsc_queue.spsc_queue"] = pr
from velder.utils.tidewire import tidewire as tw
import _velder_harness as h

FIGURES = ("stored", "delivered", "queued", "capacity", "dropped")
out = {}
def note(key, obj, **extra):
    s = obj.stats()
    out[key] = dict({k: s[k] for k in FIGURES}, repr=repr(obj), **extra)

for overwrite in (False, True):
    d = tw.SyncDispatcher(print, capacity=8, slot_size=64, overwrite=overwrite)
    h.Producer(h.sync_state(d)["push_fn"], d, 3, size=24).join()
    note("sync/%s" % overwrite, d)
    d.close()
    a = tw.AsyncDispatcher(print, capacity=8, slot_size=64, overwrite=overwrite)
    h.Producer(h.ad_state(a)["push_fn"], a, 3, size=24).join()
    note("async/%s" % overwrite, a)
    a.close()
    p = tw.VelPipe(capacity=8, slot_size=64, overwrite=overwrite)
    h.Producer(h.pipe_fns(p)["push_fn"], p, 3, size=24).join()
    note("pipe/%s" % overwrite, p)

    async def queue():
        q = tw.AsyncQueue(None, 64, 8, overwrite)
        for i in range(3):
            await q.push_buf(b"m%d" % i)
        first = await q.pop()
        note("queue/%s" % overwrite, q, qsize=q.qsize(), first=first.decode())
    asyncio.run(queue())

# A set-up dispatcher delivers and drains over the stand-in too.
got = []
d = tw.SyncDispatcher(got.append, capacity=8, slot_size=64, detach=False)
d.setup()
h.Producer(h.sync_state(d)["push_fn"], d, 5, size=24, retry=True).join()
out["drained"] = d.drain(30)
note("sync/delivered", d)
d.close()
out["violations"] = pr.violations()
print(json.dumps(out))
'''


def test_the_additions_need_only_the_ring_protocol(harness, protocol_ring):
    out = run_on_protocol_ring(FOREIGN_RING_FIGURES, harness, protocol_ring, 120)
    assert out.pop("violations") == dict(release_without_pop=0, call_while_lent=0, waiting_pop_with_gil=0,
                                         size_calls=0)
    assert out.pop("drained") is True
    ring = "ring=_velder_protocol_ring.SPSCQueue"
    for key, fig in out.items():
        cls, mode = key.split("/")
        overwrite = mode == "True"
        assert ring in fig["repr"], key
        assert fig["capacity"] is None, key
        if cls == "queue":
            assert (fig["stored"], fig["delivered"], fig["qsize"], fig["first"]) == (3, 1, 2, "m0"), key
            assert "qsize=2" in fig["repr"], key
            if not overwrite:
                assert (fig["queued"], fig["dropped"]) == (2, 0), key
        elif mode == "delivered":
            assert (fig["stored"], fig["delivered"], fig["queued"], fig["dropped"]) == (5, 5, 0, 0), key
        else:
            assert (fig["stored"], fig["delivered"]) == (3, 0), key
        if overwrite:
            assert fig["queued"] is None and fig["dropped"] is None, key
        elif cls != "queue" and mode != "delivered":
            assert (fig["queued"], fig["dropped"]) == (3, 0), key
            assert "queued=3" in fig["repr"], key
