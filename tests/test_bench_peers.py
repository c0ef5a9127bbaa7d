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
    # a ring of a few slots: the producer finds it full and retries (modes that own a ring)
    "full-ring": dict(n=3000, size=64, capacity=4, spin=2, verify=True),
}


@pytest.fixture(scope="module")
def peers():
    return M.native()


# the full-ring run applies to the modes that own a ring
CASES = [(key, run) for key in sorted(MECHS) for run in sorted(RUNS)
         if not RUNS[run].get("capacity") or "full" in MECHS[key].tests]


@pytest.mark.parametrize("key,run", CASES)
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
    if cfg.duration and mech.delivers:
        # the share of the messages due delivered while the producer ran
        assert 0.0 <= r["in_window"] <= 1.0


@pytest.mark.parametrize("size,pace_ns,time_every", [(16, 0, 1), (64, 20_000, 1), (1024, 0, 1), (64, 0, 16),
                                                      (1000, 0, 3)])
def test_generic_producer_through_a_push_function(peers, size, pace_ns, time_every):
    # The path the project's modes use: an address and a target, no GIL.
    # Every message's body is checked; one push in time_every is timed.
    sink = peers.Sink(size=size)
    prod = peers.Producer(sink.push_fn, sink, 2000, size=size, pace_ns=pace_ns, time_every=time_every)
    prod.start()
    res = prod.join()
    assert res["pushed"] == 2000 and res["errors"] == 0
    assert sink.result() == {"count": 2000, "bad": 0, "out_of_order": 0}
    assert prod.push_stats()["n"] == -(-2000 // time_every)


@pytest.mark.parametrize("refuse,spin", [(0, 64), (1, 0), (5, 3), (3, 64)])
def test_producer_retries_refused_pushes_spinning_then_yielding(peers, refuse, spin):
    # Each message is refused `refuse` times (as by a full ring): all are
    # retried until taken, in order; the first `spin` retries of a message
    # spin, the rest yield first.
    sink = peers.Sink(size=64, refuse=refuse)
    prod = peers.Producer(sink.push_fn, sink, 500, size=64, spin=spin)
    prod.start()
    res = prod.join()
    assert sink.result() == {"count": 500, "bad": 0, "out_of_order": 0}
    assert (res["pushed"], res["refused"], res["errors"]) == (500, 0, 0)
    assert res["retries"] == 500 * refuse
    assert res["yields"] == 500 * max(refuse - spin, 0)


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


def _demo():
    sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "bench"))
    import demo
    return demo


class _Mode:
    def __init__(self, key, *targets):
        self.key, self.targets = key, targets


def test_targets_are_evaluated_against_their_references():
    demo = _demo()
    T = M.Target
    rows = {
        "mine": {"key": "mine", "group": "project", "tput64_rate": 3e6, "busy_push_p999": 2e4,
                 "busy_in_window": 0.5, "paced_lat_p99": 4e5},
        "gil": {"key": "gil", "group": "peer", "gil_free": False, "tput64_rate": 2e6, "busy_push_p999": 5e6},
        "gil2": {"key": "gil2", "group": "peer", "gil_free": False, "busy_push_p999": 1e6},
        "free": {"key": "free", "group": "peer", "gil_free": True, "paced_lat_p99": 2e5},
    }
    cases = [
        # target, value, status
        (T("ratio", "tput64_rate", 1.5, ref="gil"), 1.5, "met"),
        (T("ratio missed", "tput64_rate", 2.0, ref="gil"), 1.5, "MISSED"),
        (T("below the best GIL peer", "busy_push_p999", 100.0, ref="gil_peers", below=True), 50.0, "MISSED"),
        (T("at most", "paced_lat_p99", 1.0, ref="gil_free_peers", at_least=False), 2.0, "MISSED"),
        (T("absolute", "busy_in_window", 0.4), 0.5, "met"),
        (T("aim", "tput64_rate", 2.0, ref="gil", aim=True), 1.5, "aim open"),
        (T("no reference row", "tput64_rate", 1.0, ref="absent"), None, "n/a"),
    ]
    out = demo._targets(rows, [_Mode("mine", *[c[0] for c in cases])])
    assert [(t.get("value"), t["status"]) for t in out] == [(pytest.approx(v) if v else v, st)
                                                          for _, v, st in cases]
    # the best GIL-taking alternative is the lowest push time (gil2), and the
    # chart line sits at the limit in the figure's own units
    below = out[2]
    assert "gil2" in below["reference"] and below["threshold"] == pytest.approx(1e6 / 100)
    assert out[0]["threshold"] == pytest.approx(3e6)


def test_run_is_recorded_and_progress_is_plain_off_a_terminal(capsys):
    import platform
    from importlib.metadata import version

    demo = _demo()
    info = demo._run_info()
    assert info["python_version"] == platform.python_version()
    assert info["velder_version"] == version("velder")
    assert info["git_commit"] is None or len(info["git_commit"]) == 40
    # pytest's captured output is not a terminal: plain lines, no bar
    bar = demo._progress(3, quiet=False)
    for _ in range(3):
        bar.update()
    bar.close()
    assert "progress: 3/3 runs (100%)" in capsys.readouterr().out
