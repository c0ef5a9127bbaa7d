"""The mechanisms the main job compares (bench/mechanisms/) carry every message
intact and in order, and the benchmark's own native pieces detect it when not.

No timing is checked here; bench/demo.py reports the figures."""

import asyncio
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
import mechanisms as M  # noqa: E402

MECHS = {m.key: m for m in M.load_all()}

RUNS = {
    "64B": dict(n=400, size=64, verify=True),
    "1KiB": dict(n=300, size=1024, verify=True),
    # paced with latencies kept, and time-boxed with the main thread or the loop busy
    "paced-busy": dict(n=300, size=64, pace_ns=100_000, lat_capacity=300, busy=True, duration=0.05,
                       verify=True),
}


@pytest.fixture(scope="module")
def peers():
    return M.native()


@pytest.mark.parametrize("run", sorted(RUNS))
@pytest.mark.parametrize("key", sorted(MECHS))
def test_mechanism_delivers_everything_intact(peers, key, run):
    mech = MECHS[key]
    why = mech.unavailable()
    if why:
        pytest.skip(why)
    cfg = M.RunConfig(timeout=20, **RUNS[run])
    if cfg.busy and "busy" not in mech.tests:
        cfg.busy, cfg.duration = False, 0.0
    # measure() raises MechanismError on a missing, malformed or out-of-order message
    r = mech.run(cfg)
    assert r["bad"] == 0 and r["out_of_order"] == 0
    if mech.delivers:
        expected = r["pushed"] if cfg.duration else cfg.n
        assert r["delivered"] == expected > 0
    else:
        assert r["pushed"] == cfg.n
    if cfg.lat_capacity and mech.delivers:
        assert r["latency"]["n"] == r["delivered"]


@pytest.mark.parametrize("size,pace_ns", [(16, 0), (64, 20_000), (1024, 0)])
def test_generic_producer_through_a_push_function(peers, size, pace_ns):
    # The path the project's modes use: an address and a target, no GIL.
    sink = peers.Sink(size=size)
    prod = peers.Producer(sink.push_fn, sink, 2000, size=size, pace_ns=pace_ns)
    prod.start()
    res = prod.join()
    assert res["pushed"] == 2000 and res["errors"] == 0
    assert sink.result() == {"count": 2000, "bad": 0, "out_of_order": 0}
    assert prod.push_stats()["n"] == 2000


def test_recorder_counts_corrupt_and_reordered_messages(peers):
    rec = peers.Recorder(capacity=10, size=64, verify=True)
    cb = rec.callback
    cb(peers.message(0, 64, peers.now_ns()))
    good = bytearray(peers.message(1, 64, peers.now_ns()))
    good[40] ^= 1
    cb(bytes(good))                                   # corrupt body
    cb(peers.message(5, 64, peers.now_ns()))          # gap: out of order
    cb(peers.message(6, 32, peers.now_ns()))          # wrong size
    with pytest.raises(TypeError):
        cb("not bytes")
    r = rec.result()
    assert (r["count"], r["bad"], r["out_of_order"]) == (4, 2, 1)
    seq, _, intact = peers.parse(bytes(good))
    assert seq == 1 and not intact


def test_recorder_async_callback_and_arm(peers):
    rec = peers.Recorder(capacity=4)
    fired = []
    rec.arm(2, lambda: fired.append(rec.count))

    async def deliver():
        for i in range(3):
            assert await rec.acallback(peers.message(i, 64, peers.now_ns())) is None

    asyncio.run(deliver())
    assert fired == [2] and rec.count == 3 and rec.latency()["n"] == 3


def test_producer_stops_on_push_error(peers, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_type))

    def bad(_msg):
        raise ValueError("refused")

    target = peers.CallTarget(bad)
    prod = peers.Producer(target.push_fn, target, 100, gil_state=True)
    prod.start()
    res = prod.join()
    assert (res["pushed"], res["errors"], target.errors) == (0, 1, 1)
    assert reported == [ValueError]


def test_memory_check_runs_a_mechanism_in_chunks(peers):
    # The reusable RSS check the project modes plug into (memory = True).
    r = M.memory_check(MECHS["gil_callback"], 20_000, chunks=4)
    assert r["messages"] == 20_000 and len(r["rss_samples"]) == 5
    assert all(s > 0 for s in r["rss_samples"])
