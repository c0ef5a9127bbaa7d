"""Load: 64 dispatchers fed at once by 64 native producer threads, on at most
two cores, with small rings in plain, overwrite and block_on_full mode: the
SyncDispatchers' four receiver loops and AsyncDispatchers (both readers) on
one event loop. For every dispatcher each message pushed is delivered exactly
once, intact and in order, or accounted for: refused by the push result (the
producer counts it) or, with overwrite, counted by the ring as dropped.

VELDER_LOAD_MESSAGES sets the messages per producer (default 10000)."""

import asyncio
import os
import threading
import time

import pytest

from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher

MESSAGES = int(os.environ.get("VELDER_LOAD_MESSAGES", "10000"))
DISPATCHERS = 64
WAIT = 240.0   # bound of the whole run: a lost message fails the test instead of hanging it
RING = dict(capacity=16, slot_size=64)
SIZE = 40      # fixed messages; variable ones have seq % 41 bytes


def plan():
    """(kind, ring mode, nonblocking, variable_size, retry) for each dispatcher:
    every combination in turn until there are 64."""
    combos = []
    for ring in ("plain", "overwrite", "block_on_full"):
        for nonblocking in (True, False):
            for variable in (False, True):
                for retry in (False, True):
                    combos.append(("sync", ring, nonblocking, variable, retry))
    for ring in ("plain", "overwrite"):
        for variable in (False, True):
            for retry in (False, True):
                combos.append(("async", ring, None, variable, retry))
    return [combos[i % len(combos)] for i in range(DISPATCHERS)]


class Record:
    """What one dispatcher delivered: sequence numbers (-1 for a damaged
    message) in arrival order."""

    def __init__(self, harness):
        self.check = harness.check_message
        self.seqs = []

    def sync_cb(self, msg):
        self.seqs.append(self.check(msg, len(self.seqs)))

    async def async_cb(self, msg):
        self.seqs.append(self.check(msg, len(self.seqs)))


def make(kind, ring, nonblocking, variable, rec):
    flags = {"overwrite": ring == "overwrite"}
    if kind == "sync":
        flags["block_on_full"] = ring == "block_on_full"
        return SyncDispatcher(rec.sync_cb, variable_size=variable, nonblocking=nonblocking,
                              detach=False, **RING, **flags)
    return AsyncDispatcher(rec.async_cb, variable_size=variable, **RING, **flags)


@pytest.fixture
def two_cores():
    """Pins this thread, and so every thread it starts, to two CPUs."""
    before = os.sched_getaffinity(0)
    os.sched_setaffinity(0, sorted(before)[:2])
    yield len(os.sched_getaffinity(0))
    os.sched_setaffinity(0, before)


@pytest.mark.hygiene
def test_64_dispatchers_64_producers_nothing_lost(harness, two_cores):
    assert two_cores <= 2
    loop = asyncio.new_event_loop()
    runs = []   # [config, dispatcher, record, ring queue, producer]
    results = {}

    def join_all():
        # Joins release the GIL; the event loop keeps running meanwhile.
        for i, run in enumerate(runs):
            results[i] = run[4].join()

    async def main():
        for cfg in plan():
            kind, ring, nonblocking, variable, retry = cfg
            rec = Record(harness)
            d = make(kind, ring, nonblocking, variable, rec)
            d.setup()
            state = harness.sync_state(d) if kind == "sync" else harness.ad_state(d)
            runs.append([cfg, d, rec, state["queue"], state["push_fn"]])
        for run in runs:
            (kind, ring, nonblocking, variable, retry), d, push_fn = run[0], run[1], run[4]
            # A message shorter than 8 bytes carries no sequence number, so
            # lengths vary only where no message can go missing.
            vary = variable and retry and ring != "overwrite"
            run[4] = harness.Producer(push_fn, d, MESSAGES, size=SIZE, retry=retry, vary=vary)
        joiner = threading.Thread(target=join_all)
        joiner.start()
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if len(results) == len(runs) and all(
                    len(run[2].seqs) + run[3].dropped >= results[i]["pushed"] for i, run in enumerate(runs)):
                break
            await asyncio.sleep(0.02)
        for run in runs:
            run[1].close()
        for run in runs:
            run[4].stop()           # only matters when a fault left a producer stuck
        joiner.join(WAIT)

    try:
        loop.run_until_complete(main())
    finally:
        for run in runs:
            run[1].close()
        loop.run_until_complete(asyncio.sleep(0))
        loop.close()

    assert len(results) == DISPATCHERS
    totals = {"pushed": 0, "delivered": 0, "refused": 0, "dropped": 0}
    for i, run in enumerate(runs):
        what, _, rec, queue = run[:4]
        kind, ring, nonblocking, variable, retry = what
        res, seqs, dropped = results[i], rec.seqs, queue.dropped
        assert -1 not in seqs, what                                   # intact
        assert all(a < b for a, b in zip(seqs, seqs[1:])), what       # in order, none twice
        assert all(0 <= s < MESSAGES for s in seqs), what
        assert res["pushed"] + res["refused"] == MESSAGES, what
        assert len(seqs) + dropped == res["pushed"], (what, len(seqs), dropped, res)
        if ring != "overwrite":
            assert dropped == 0, what
        if retry or ring == "overwrite" or (ring == "block_on_full" and not nonblocking):
            assert res["refused"] == 0, what                          # these pushes never refuse
        if ring != "overwrite" and res["refused"] == 0:
            assert seqs == list(range(MESSAGES)), what
        totals["pushed"] += res["pushed"]
        totals["delivered"] += len(seqs)
        totals["refused"] += res["refused"]
        totals["dropped"] += dropped
    print("load:", totals)
    assert totals["delivered"] + totals["refused"] + totals["dropped"] == DISPATCHERS * MESSAGES
