"""Batch delivery, the counters of stats(), the Python-side push() and drain()
on both dispatchers."""

import asyncio
import threading
import time

import pytest

from _support import WAIT
from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher

LOOPS = pytest.mark.parametrize("nonblocking,variable_size", [(True, False), (True, True), (False, False),
                                                               (False, True)],
                                ids=["try_pop", "try_pop_var", "pop", "pop_var"])


def adds_up(st):
    assert st["stored"] == st["delivered"] + st["queued"] + st["dropped"], st


def msgs(n, start=0):
    return [b"m%06d" % i for i in range(start, start + n)]


@LOOPS
def test_batches_keep_order_and_bound_under_bursts(nonblocking, variable_size):
    calls = []
    d = SyncDispatcher(calls.append, batch=7, detach=False, nonblocking=nonblocking, variable_size=variable_size)
    sent = msgs(3000)
    d.setup()
    try:
        # Bursts with pauses, so that batches of every size are taken.
        for i in range(0, len(sent), 250):
            for m in sent[i:i + 250]:
                assert d.push(m) > 0
            time.sleep(0.002)
        assert d.drain(WAIT)
    finally:
        d.close()
    assert all(type(c) is list and 1 <= len(c) <= 7 for c in calls)
    assert [m for c in calls for m in c] == sent
    st = d.stats()
    assert st["delivered"] == st["stored"] == len(sent) and st["callback_calls"] == len(calls)
    assert 1 <= st["longest_burst"] and st["bursts"] >= 1
    adds_up(st)


@pytest.mark.parametrize("value,bound", [(True, 1024), (1, 1), (5, 5)])
def test_batch_values(value, bound):
    calls = []
    d = SyncDispatcher(calls.append, batch=value, detach=False)
    for m in msgs(2000):
        d.push(m)
    d.setup()
    assert d.drain(WAIT)
    d.close()
    assert max(len(c) for c in calls) == min(bound, 2000)
    assert [m for c in calls for m in c] == msgs(2000)


def big_msgs(n, size=1000):
    return [b"%06d" % i + bytes([i % 251]) * (size - 6) for i in range(n)]


def check_byte_bound(calls, sent, size=1000):
    # A list ends with the message that brings it to 64 KiB: 66 of 1000 bytes.
    per_list = -(-65536 // size)
    assert [m for c in calls for m in c] == sent
    assert max(len(c) for c in calls) == per_list
    assert all(sum(map(len, c)) < 65536 + size for c in calls)


@pytest.mark.parametrize("nonblocking", [True, False])
def test_batches_of_large_messages_end_at_64_kib(nonblocking):
    calls = []
    d = SyncDispatcher(calls.append, batch=True, detach=False, nonblocking=nonblocking)
    sent = big_msgs(300)
    for m in sent:
        assert d.push(m) > 0
    d.setup()
    assert d.drain(WAIT)
    d.close()
    check_byte_bound(calls, sent)


def test_async_batches_of_large_messages_end_at_64_kib():
    async def main():
        calls = []

        async def cb(batch):
            calls.append(batch)

        sent = big_msgs(300)
        async with AsyncDispatcher(cb, batch=True) as d:
            for m in sent:
                assert d.push(m) > 0
            d.setup()
            assert await d.drain(WAIT) is True
        check_byte_bound(calls, sent)

    asyncio.run(main())


@pytest.mark.parametrize("value,exc", [(-1, ValueError), ("x", TypeError), (1.5, TypeError)])
def test_batch_refuses_bad_values(value, exc):
    with pytest.raises(exc):
        SyncDispatcher(print, batch=value)
    with pytest.raises(exc):
        AsyncDispatcher(print, batch=value)


@pytest.mark.parametrize("value", [None, False, 0])
def test_batch_off_delivers_bytes(value):
    got = []
    d = SyncDispatcher(got.append, batch=value, detach=False)
    d.push(b"a")
    d.setup()
    assert d.drain(WAIT)
    d.close()
    assert got == [b"a"]


@LOOPS
@pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")
def test_failing_batch_ends_receiver_and_counters_keep_the_rest(nonblocking, variable_size, capsys):
    calls = []

    def cb(batch):
        calls.append(list(batch))
        if len(calls) == 2:
            raise ValueError("second batch")

    d = SyncDispatcher(cb, batch=10, detach=False, nonblocking=nonblocking, variable_size=variable_size)
    for m in msgs(100):
        d.push(m)
    d.setup()
    deadline = time.monotonic() + WAIT
    while d.is_running() and time.monotonic() < deadline:
        time.sleep(0.005)
    assert not d.is_running()
    assert d.push(b"late") == -2
    st = d.stats()
    d.close()
    assert [m for c in calls for m in c] == msgs(20)
    assert st["delivered"] == 20 and st["queued"] == 80 and st["callback_errors"] == 1
    assert st["refused_closed"] == 1
    adds_up(st)
    assert "second batch" in capsys.readouterr().err


def test_close_during_batch_delivers_what_it_took():
    entered, release = threading.Event(), threading.Event()
    calls = []

    def cb(batch):
        calls.append(batch)
        entered.set()
        release.wait(WAIT)

    d = SyncDispatcher(cb, batch=4, detach=False)
    for m in msgs(50):
        d.push(m)
    d.setup()
    assert entered.wait(WAIT)
    closer = threading.Thread(target=d.close)
    closer.start()
    time.sleep(0.05)
    release.set()
    closer.join(WAIT)
    assert not closer.is_alive()
    got = [m for c in calls for m in c]
    assert got == msgs(len(got)) and len(got) >= 4
    adds_up(d.stats())


def test_refusals_are_counted_apart_and_add_up():
    d = SyncDispatcher(list.append, capacity=4, slot_size=16, detach=False)
    results = [d.push(m) for m in msgs(6)]
    assert results.count(0) == 2
    assert d.push(b"x" * 17) == -1
    got = []
    d.__init__(got.append, capacity=4, slot_size=16, detach=False)  # counters start again with the new ring
    for m in msgs(3):
        d.push(m)
    d.setup()
    assert d.drain(WAIT)
    d.close()
    assert d.push(b"after") == -2
    st = d.stats()
    assert (st["stored"], st["delivered"], st["refused_closed"], st["refused_full"]) == (3, 3, 1, 0)
    assert st["capacity"] == 4
    adds_up(st)

    d = SyncDispatcher(list.append, capacity=4, slot_size=16, detach=False)
    for m in msgs(6):
        d.push(m)
    assert d.push(b"x" * 17) == -1
    st = d.stats()
    assert (st["stored"], st["refused_full"], st["refused_too_long"], st["queued"]) == (4, 2, 1, 4)
    adds_up(st)
    d.close()


@pytest.mark.parametrize("variable_size", [False, True])
def test_overwrite_drops_add_up(variable_size):
    got = []
    d = SyncDispatcher(got.extend, batch=True, overwrite=True, capacity=8, slot_size=16, detach=False,
                       variable_size=variable_size)
    for m in msgs(40):
        assert d.push(m) > 0
    d.setup()
    assert d.drain(WAIT)
    d.close()
    st = d.stats()
    assert st["stored"] == 40 and st["dropped"] > 0 and st["delivered"] == len(got)
    assert got == sorted(got) and got[-1] == msgs(40)[-1]
    adds_up(st)


@pytest.mark.parametrize("coalesce", [False, True])
def test_wakeups_sent_and_saved(coalesce):
    got = []
    d = SyncDispatcher(got.append, coalesce=coalesce, detach=False)
    d.setup()
    for m in msgs(500):
        d.push(m)
    assert d.drain(WAIT)
    d.close()
    st = d.stats()
    assert st["wakeups_sent"] + st["wakeups_saved"] == 500
    if not coalesce:
        assert st["wakeups_sent"] == 500


def test_push_takes_bytes_like_objects():
    got = []
    d = SyncDispatcher(got.append, detach=False)
    for data in (b"ab", bytearray(b"cd"), memoryview(b"xefx")[1:3]):
        assert d.push(data) == 1
    with pytest.raises(TypeError):
        d.push("text")
    d.setup()
    assert d.drain(WAIT)
    d.close()
    assert got == [b"ab", b"cd", b"ef"]
    assert SyncDispatcher.__new__(SyncDispatcher).push(b"x") == -2


def test_second_pushing_thread_is_refused():
    # The first push waits inside a full ring (GIL released) while it holds
    # the producer's place; a second thread's push meanwhile is refused.
    d = SyncDispatcher(list.append, capacity=1, nonblocking=False, block_on_full=True, detach=False)
    assert d.push(b"first") == 1
    result = []
    t = threading.Thread(target=lambda: result.append(d.push(b"waits")))
    t.start()
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="another thread is pushing"):
        d.push(b"second")
    d.close()  # the waiting push returns "closed"
    t.join(WAIT)
    assert result == [-2]
    got = []
    d.__init__(got.append, detach=False)
    assert d.push(b"again") == 1


def test_concurrent_python_pushes_corrupt_nothing():
    got = []
    d = SyncDispatcher(got.append, detach=False)
    d.setup()
    refused, stored = [0], [[], []]

    def producer(k):
        for i in range(3000):
            m = b"%d-%05d" % (k, i)
            try:
                if d.push(m) > 0:
                    stored[k].append(m)
            except RuntimeError:
                refused[0] += 1

    ts = [threading.Thread(target=producer, args=(k,)) for k in range(2)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert d.drain(WAIT)
    d.close()
    for k in range(2):
        assert [m for m in got if m.startswith(b"%d-" % k)] == stored[k]
    assert len(got) == len(stored[0]) + len(stored[1])


def test_drain_false_on_stuck_callback_and_without_receiver():
    release = threading.Event()
    d = SyncDispatcher(lambda m: release.wait(WAIT), detach=False)
    d.setup()
    d.push(b"a")
    d.push(b"b")
    t0 = time.monotonic()
    assert d.drain(timeout=0.2) is False
    assert time.monotonic() - t0 >= 0.2
    release.set()
    assert d.drain() is True
    d.close()
    idle = SyncDispatcher(print)
    idle.push(b"never delivered")
    assert idle.drain() is False  # no receiver: returns at once
    assert SyncDispatcher(print).drain() is True


@pytest.mark.parametrize("cls", ["sync", "async"])
@pytest.mark.parametrize("timeout", [-1, -0.001, float("-inf"), float("nan")])
def test_drain_refuses_a_negative_timeout(cls, timeout):
    """As SPSCQueue's waiting methods and queue.Queue.get do: a negative
    timeout is an error, not a zero wait."""
    with pytest.raises(ValueError, match="^'timeout' must be a non-negative number$"):
        if cls == "sync":
            SyncDispatcher(print).drain(timeout)
        else:
            AsyncDispatcher(print).drain(timeout=timeout)   # raised by the call, before any await
    # Zero and None stay accepted.
    d = SyncDispatcher(print)
    assert d.drain(0) is True and d.drain(None) is True


def test_async_batches_counters_drain_and_async_with():
    async def main():
        calls = []

        async def cb(batch):
            calls.append(batch)

        async with AsyncDispatcher(cb, batch=16) as d:
            for m in msgs(100):
                d.push(m)
            d.setup()
            assert await d.drain(WAIT) is True
            for m in msgs(100, 100):
                d.push(m)
            assert await d.drain() is True
        assert not d.is_running()
        assert all(type(c) is list and 1 <= len(c) <= 16 for c in calls)
        assert [m for c in calls for m in c] == msgs(200)
        st = d.stats()
        assert st["delivered"] == 200 and st["callback_calls"] == len(calls)
        adds_up(st)

        async def stuck(m):
            await asyncio.sleep(WAIT)

        d = AsyncDispatcher(stuck)
        d.setup()
        d.push(b"x")
        d.push(b"y")
        assert await d.drain(timeout=0.1) is False
        d.close()

    asyncio.run(main())


def test_async_failing_batch_ends_reader_and_counts():
    async def main():
        calls = []

        async def cb(batch):
            calls.append(batch)
            if len(calls) == 2:
                raise ValueError("second batch")

        d = AsyncDispatcher(cb, batch=10)
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, ctx: None)
        for m in msgs(100):
            d.push(m)
        d.setup()
        assert await d.drain(WAIT) is False  # the reader ended
        assert not d.is_running()
        st = d.stats()
        assert (st["delivered"], st["queued"], st["callback_errors"]) == (20, 80, 1)
        adds_up(st)
        d.close()

    asyncio.run(main())


def test_async_queue_pop_many_and_stats():
    from velder.utils.tidewire.tidewire import AsyncQueue

    async def main():
        q = AsyncQueue(capacity=4, slot_size=16)
        for m in msgs(6):
            await q.push_buf(m)
        assert await q.pop_many(3) == msgs(3)
        assert await q.pop_many() == msgs(4)[3:]
        waiter = asyncio.ensure_future(q.pop_many(10))
        await asyncio.sleep(0.01)
        assert not waiter.done()  # awaits only when empty
        await q.push_buf(b"a")
        await q.push_buf(b"b")
        assert await waiter in ([b"a"], [b"a", b"b"])
        rest = await q.pop_many(10) if q.qsize() else []
        st = q.stats()
        assert st["stored"] == 6 and st["refused_full"] == 2 and st["capacity"] == 4
        assert st["delivered"] == 6 and st["queued"] == 0 and len(rest) in (0, 1)
        adds_up(st)
        with pytest.raises(ValueError):
            q.pop_many(0)

    asyncio.run(main())


@pytest.mark.parametrize("first", [dict(capacity=4, slot_size=16), dict(capacity=4, slot_size=16, overwrite=True)],
                         ids=["refusals", "overwrite"])
def test_async_queue_counters_start_again_with_a_new_ring(first):
    from velder.utils.tidewire.tidewire import AsyncQueue

    async def main():
        q = AsyncQueue(**first)
        for m in msgs(7):
            await q.push_buf(m)
        assert await q.push_buf(b"x" * 17) == -1
        assert len(await q.pop_many(2)) == 2
        before = q.stats()
        assert before["refused_full"] + before["dropped"] > 0
        adds_up(before)
        q.__init__(capacity=8, slot_size=32)  # the old ring and what it held are gone
        for m in msgs(3):
            await q.push_buf(m)
        assert await q.pop() == msgs(1)[0]
        st = q.stats()
        assert {k: st[k] for k in ("stored", "delivered", "queued", "dropped", "capacity")} == \
            dict(stored=3, delivered=1, queued=2, dropped=0, capacity=8)
        assert st["refused_full"] == st["refused_too_long"] == st["refused_closed"] == 0
        adds_up(st)

    asyncio.run(main())


def test_drain_from_the_callback_is_refused():
    errors = []

    def cb(m):
        try:
            d.drain(1.0)
        except RuntimeError as exc:
            errors.append(str(exc))

    d = SyncDispatcher(cb, detach=False)
    d.push(b"x")
    d.setup()
    assert d.drain(WAIT)
    d.close()
    assert errors and "wait for itself" in errors[0]

    async def main():
        aerrors = []

        async def acb(m):
            try:
                await ad.drain(1.0)
            except RuntimeError as exc:
                aerrors.append(str(exc))

        ad = AsyncDispatcher(acb)
        ad.push(b"x")
        ad.setup()
        assert await ad.drain(WAIT)
        ad.close()
        assert aerrors and "wait for itself" in aerrors[0]

    asyncio.run(main())


# Overwritten messages count as dropped as soon as they are lost, not only
# once a consumer comes to them: nothing here is ever drained.
@pytest.mark.parametrize("cls, variable_size", [(c, v) for c in ("SyncDispatcher", "AsyncDispatcher", "VelPipe")
                                                  for v in (False, True)] + [("AsyncQueue", False)])
def test_overwritten_messages_add_up_before_anyone_drains(harness, cls, variable_size):
    from velder.utils.tidewire import tidewire as tw

    if cls == "AsyncQueue":  # fixed-size messages only
        async def main():
            q = tw.AsyncQueue(capacity=4, slot_size=16, overwrite=True)
            for m in msgs(20):
                assert await q.push_buf(m) > 0
            return q.stats()

        st = asyncio.run(main())
    else:
        kw = dict(capacity=4, slot_size=16, overwrite=True, variable_size=variable_size)
        obj = tw.VelPipe(**kw) if cls == "VelPipe" else getattr(tw, cls)(print, **kw)
        push = (harness.pipe_fns(obj)["push_fn"] if cls == "VelPipe" else
                harness.sync_state(obj)["push_fn"] if cls == "SyncDispatcher" else harness.ad_state(obj)["push_fn"])
        harness.Producer(push, obj, 20, size=12).join()
        st = obj.stats()
    assert st["stored"] == 20 and st["delivered"] == 0
    assert 0 < st["queued"] <= 4 + 4 * variable_size
    adds_up(st)


def test_async_queue_dispatcher_counts_its_calls_and_errors():
    from velder.utils.tidewire.tidewire import AsyncQueue

    async def main():
        seen = []

        async def cb(m):
            seen.append(m)
            if len(seen) == 3:
                raise ValueError("third")

        q = AsyncQueue()
        for m in msgs(5):
            await q.push_buf(m)
        asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: None)  # the task's error, expected
        q.start_dispatcher(cb)
        while len(seen) < 3:
            await asyncio.sleep(0.001)
        for _ in range(10):
            await asyncio.sleep(0)  # the task ends with the error
        return seen, q.stats()

    seen, st = asyncio.run(main())
    assert len(seen) == 3
    assert (st["delivered"], st["callback_calls"], st["callback_errors"], st["queued"]) == (3, 3, 1, 2)


# __init__ while a native producer pushes: every push is counted with the
# ring it went into, so the new ring's figures add up, and drain() waits for
# what the new ring holds.
@pytest.mark.parametrize("cls", ["SyncDispatcher", "AsyncDispatcher", "VelPipe"])
def test_counters_add_up_across_a_reinit_under_a_pushing_producer(harness, cls):
    from velder.utils.tidewire import tidewire as tw

    got = []
    make = (lambda: tw.VelPipe(capacity=64, slot_size=32)) if cls == "VelPipe" else \
        (lambda: getattr(tw, cls)(got.append, capacity=64, slot_size=32))
    obj = make()
    push = (harness.pipe_fns(obj)["push_fn"] if cls == "VelPipe" else
            harness.sync_state(obj)["push_fn"] if cls == "SyncDispatcher" else harness.ad_state(obj)["push_fn"])
    for _ in range(40):
        p = harness.Producer(push, obj, 10 ** 7, size=24)
        time.sleep(0.0005)
        obj.__init__(*(() if cls == "VelPipe" else (got.append,)), capacity=64, slot_size=32)
        time.sleep(0.0005)
        p.stop()
        p.join()
        st = obj.stats()
        assert st["delivered"] == 0 and st["stored"] == st["queued"] <= 64, st
    if cls == "SyncDispatcher":
        obj.__init__(got.append, capacity=64, slot_size=32, detach=False)
        p = harness.Producer(push, obj, 10 ** 7, size=24)
        time.sleep(0.001)
        obj.__init__(got.append, capacity=64, slot_size=32, detach=False)
        p.stop()
        p.join()
        queued = obj.stats()["queued"]
        obj.setup()
        assert obj.drain(WAIT)
        st = obj.stats()
        assert st["delivered"] == st["stored"] == queued == len(got) and st["queued"] == 0, st
        obj.close()
