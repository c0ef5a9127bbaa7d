"""Lifecycle faults shared by both dispatchers (and the pipe): a close() that
keeps the object alive, setup racing close or another setup, re-initialisation
under a pushing producer, a second setup while the receiver runs, a host the
wake-up cannot reach, and a close that waits for a stuck callback. Cases that
could crash the interpreter run in a child process, most of them under the
debug allocator so that a freed object fails loudly."""

import asyncio
import os
import sys
import threading

import pytest

from _support import run_python
from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher

DEBUG_MALLOC = {"PYTHONMALLOC": "debug"}


def run_in_new_loop(coro):
    """Runs `coro` on a loop of its own, leaving the thread's current loop as
    it was (asyncio.run would unset it, which later in-process tests need)."""
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.close()


def child(harness, body, timeout=120, env=DEBUG_MALLOC):
    """Runs `body` in a child with the harness importable as `h`; returns its stdout."""
    code = "import sys\nsys.path.insert(0, %r)\nimport _velder_harness as h\n" % os.path.dirname(harness.__file__)
    res = run_python(code + body, timeout=timeout, env=env)
    assert res.returncode == 0, res.stderr
    return res.stdout


# ---------------------------------------------------------------- close() that stores self

RESURRECT = '''
import asyncio, gc
from velder.utils.tidewire.tidewire import SyncDispatcher, AsyncDispatcher
kept = []
CLS, SETUP, CYCLE, KW = %r, %r, %r, %r

def make(base):
    class Keeper(base):
        def close(self):
            kept.append(self)          # a registry, a log record...
            super().close()
    if KW.pop("with_del", False):
        # A __del__ of its own takes the finalizer slot: close still runs
        # (after it), and may still keep the object.
        Keeper.__del__ = lambda self: None
    return Keeper

def cb(msg):
    return None

async def acb(msg):
    pass

async def main():
    base = SyncDispatcher if CLS == "sync" else AsyncDispatcher
    d = make(base)(cb if CLS == "sync" else acb, **KW)
    if CYCLE:
        holder = [d]
        d.__init__(lambda m, holder=holder: None, **KW)
    if SETUP:
        d.setup()
    del d
    if CYCLE:
        del holder
        gc.collect()
    assert len(kept) == 1, kept
    r = kept.pop()
    # Still a working object: its methods and its table run without a crash.
    r.close()
    kept.clear()                       # that close stored it once more
    rc = h.sync_push(r, b"x") if CLS == "sync" else h.ad_push(r, b"x")
    assert rc == -2, rc                # closed: refused, not stored
    await asyncio.sleep(0.01)
    del r
    gc.collect()
    print("ok", len(kept))

asyncio.run(main())
'''


# A set-up AsyncDispatcher is kept alive by its reader task, and a set-up
# SyncDispatcher whose callback refers to it by its receiver: neither is
# dropped while it runs.
@pytest.mark.parametrize("cls,setup,cycle,kw", [
    ("sync", False, False, {}),
    ("sync", True, False, {}),                                      # detached receiver
    ("sync", True, False, {"detach": False}),                       # joined by close
    ("sync", True, False, {"nonblocking": False, "variable_size": True}),
    ("sync", False, True, {"detach": False}),
    ("async", False, False, {}),
    ("async", False, True, {"variable_size": True}),
    ("sync", True, False, {"with_del": True, "detach": False}),
    ("async", False, False, {"with_del": True}),
])
def test_close_storing_self_keeps_a_usable_object(harness, cls, setup, cycle, kw):
    out = child(harness, RESURRECT % (cls, setup, cycle, dict(kw)))
    # The second drop runs close again only beside a __del__ of the
    # subclass's own; otherwise the finalizer has run once and for all.
    assert out.split() == ["ok", "1" if kw.get("with_del") else "0"]


@pytest.mark.parametrize("cls", ["VelPipe", "AsyncQueue"])
def test_finalizer_resurrecting_other_classes(harness, cls):
    out = child(harness, '''
import asyncio, gc
from velder.utils.tidewire import tidewire
kept = []
class Keeper(getattr(tidewire, %r)):
    def __del__(self):
        kept.append(self)
async def main():
    k = Keeper()
    del k
    gc.collect()
    assert len(kept) == 1
    del kept[:]
    gc.collect()
    print("ok")
asyncio.run(main())
''' % cls)
    assert out.strip() == "ok"


# ---------------------------------------------------------------- setup racing close or setup

RACE = '''
import os, sys, threading, time
from velder.utils.tidewire.tidewire import SyncDispatcher
sys.setswitchinterval(1e-6)
base = len(os.listdir("/proc/self/task"))
won = 0
for i in range(%d):
    d = SyncDispatcher(lambda m: None, detach=%r)
    go = threading.Barrier(2)
    results = []
    def do(op):
        go.wait()
        try:
            getattr(d, op)()
            results.append(op)
        except RuntimeError as e:
            assert "in progress" in str(e) or "already running" in str(e), e
    ts = [threading.Thread(target=do, args=(op,)) for op in %r]
    for t in ts: t.start()
    for t in ts: t.join()
    won += results.count("setup")
    d.close()
    st = h.sync_state(d)
    assert st["sock_fd"] == -1 and st["thread"] == 0, st
    if %r == ("setup", "setup"):
        assert results.count("setup") <= 1, results
deadline = time.monotonic() + 30
while len(os.listdir("/proc/self/task")) > base and time.monotonic() < deadline:
    time.sleep(0.01)
print(len(os.listdir("/proc/self/task")) - base, won > 0)
'''


@pytest.mark.parametrize("ops", [("setup", "close"), ("setup", "setup")])
@pytest.mark.parametrize("detach", [True, False])
def test_setup_races_close_or_setup(harness, ops, detach):
    out = child(harness, RACE % (300, detach, ops, ops))
    # Every receiver that a setup started was stopped by the final close.
    assert out.split()[0] == "0"


def test_async_setup_races_close_from_another_thread(harness):
    out = child(harness, '''
import asyncio, sys, threading
from velder.utils.tidewire.tidewire import AsyncDispatcher
sys.setswitchinterval(1e-6)

async def cb(m):
    pass

async def main():
    for i in range(200):
        d = AsyncDispatcher(cb)
        t = threading.Thread(target=d.close)
        t.start()
        try:
            d.setup()
        except RuntimeError as e:
            assert "in progress" in str(e), e
        t.join()
        d.close()
        st = h.ad_state(d)
        assert st["sock"] is None and st["sock_fd"] == -1 and st["task"] is None, st
    await asyncio.sleep(0.05)
    left = [t for t in asyncio.all_tasks() if t is not asyncio.current_task()]
    print(len(left))

asyncio.run(main())
''')
    assert out.strip() == "0"


# ---------------------------------------------------------------- re-initialisation under a producer

REINIT = '''
from velder.utils.tidewire.tidewire import SyncDispatcher, AsyncDispatcher, VelPipe
CLS = %r
make = {"sync": lambda: SyncDispatcher(lambda m: None, capacity=64, slot_size=64),
        "async": lambda: AsyncDispatcher(lambda m: None, capacity=64, slot_size=64),
        "pipe": lambda: VelPipe(capacity=64, slot_size=64)}[CLS]
o = make()
fn = h.pipe_fns(o)["push_fn"] if CLS == "pipe" else (h.sync_state(o) if CLS == "sync" else h.ad_state(o))["push_fn"]
p = h.Producer(fn, o, 10**9, size=32, retry=False)
for i in range(2000):
    o.__init__(*(() if CLS == "pipe" else (lambda m: None,)), capacity=64, slot_size=64)
p.stop()
res = p.join()
del p, o          # freed before exit: every retired ring goes with its owner
print(res["pushed"] + res["refused"] > 0)
'''


@pytest.mark.parametrize("cls", ["sync", "async", "pipe"])
def test_reinit_under_a_pushing_producer(harness, cls):
    assert child(harness, REINIT % cls).strip() == "True"


# Hundreds of re-initialisations, each filling its new ring (2 MiB of
# slots) through a producer that pushes throughout: the replaced rings are
# freed, so resident memory and address space stay flat.
REINIT_MEMORY = '''
from velder.utils.tidewire.tidewire import SyncDispatcher, AsyncDispatcher, VelPipe
CLS = %r
def mib():
    f = dict(line.split(":", 1) for line in open("/proc/self/status"))
    return int(f["VmRSS"].split()[0]) // 1024, int(f["VmSize"].split()[0]) // 1024
KW = dict(capacity=1024, slot_size=2048)
args = () if CLS == "pipe" else (lambda m: None,)
o = {"sync": SyncDispatcher, "async": AsyncDispatcher, "pipe": VelPipe}[CLS](*args, **KW)
def fields():
    return h.pipe_fns(o) if CLS == "pipe" else h.sync_state(o) if CLS == "sync" else h.ad_state(o)
p = h.Producer(fields()["push_fn"], o, 10**12, size=2000, retry=False)
def cycle():
    o.__init__(*args, **KW)
    q = fields()["q" if CLS == "pipe" else "queue"]
    while h.ring_size(q) < 1000:
        pass
for _ in range(30):
    cycle()
before = mib()
for _ in range(300):
    cycle()
after = mib()
p.stop()
p.join()
del p, o, fields   # freed before exit, with the rings they hold
print(after[0] - before[0], after[1] - before[1])
'''


@pytest.mark.parametrize("cls", ["sync", "async", "pipe"])
def test_reinit_frees_the_replaced_rings(harness, cls):
    env = dict(DEBUG_MALLOC)
    if "ASAN_OPTIONS" in os.environ:
        # The sanitizer keeps freed blocks in quarantine (256 MiB by default).
        env["ASAN_OPTIONS"] = os.environ["ASAN_OPTIONS"] + ":quarantine_size_mb=8"
    rss, vm = map(int, child(harness, REINIT_MEMORY % cls, timeout=240, env=env).split())
    assert rss < 40 and vm < 40, (rss, vm)   # 300 kept rings would be 600 MiB


def test_reinit_retires_the_old_ring(harness):
    """A push that reached the ring a re-initialisation replaced reports
    "closed" rather than "stored" for a message nobody will read."""
    d = AsyncDispatcher(lambda m: None)
    old = harness.ad_state(d)["queue"]
    d.__init__(lambda m: None)
    assert harness.ad_state(d)["queue"] is not old
    assert old.try_push(b"late") == -2
    assert harness.ad_push(d, b"new") == 1


# ---------------------------------------------------------------- hosts a wake-up cannot reach

@pytest.mark.parametrize("cls", ["sync", "async"])
@pytest.mark.parametrize("host", ["127.255.255.255", "<broadcast>"])
def test_setup_refuses_a_broadcast_host(harness, cls, host):
    async def main():
        d = SyncDispatcher(lambda m: None) if cls == "sync" else AsyncDispatcher(lambda m: None)
        with pytest.raises(OSError, match="cannot send to its own address"):
            d.setup(host)
        st = harness.sync_state(d) if cls == "sync" else harness.ad_state(d)
        assert st["sock_fd"] == -1      # nothing published for producers to send on
        if cls == "sync":
            assert st["thread"] == 0
        d.close()

    # Not asyncio.run: it would leave the main thread without a current loop
    # for later tests that ask for one.
    loop = asyncio.new_event_loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


# ---------------------------------------------------------------- Ctrl-C while close waits

@pytest.mark.parametrize("detach", [False, True])
def test_close_waiting_for_a_stuck_callback_is_interruptible(harness, detach):
    out = child(harness, '''
import _thread, signal, threading
from velder.utils.tidewire.tidewire import SyncDispatcher
# interrupt_main() only simulates a SIGINT: with the signal ignored where the
# run started (nohup, a background job) it does nothing, so install the
# handler that turns it into KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)
entered, release = threading.Event(), threading.Event()
def cb(msg):
    entered.set()
    release.wait(60)
d = SyncDispatcher(cb, detach=%r)
d.setup()
assert h.sync_push(d, b"x") == 1
assert entered.wait(20)
threading.Timer(0.2, _thread.interrupt_main).start()
try:
    d.close()
    print("not interrupted")
except KeyboardInterrupt:
    print("interrupted")
release.set()
d.close()          # the thread is still joinable: this close joins it
print(h.sync_state(d)["thread"])
''' % detach, env=None, timeout=60)
    assert out.split() == ["interrupted", "0"]


# ---------------------------------------------------------------- pushes before __init__

@pytest.mark.parametrize("cls,entry", [("sync", 1), ("sync", 2), ("sync", 3), ("sync", 4), ("async", 1), ("async", 2)])
def test_push_entries_before_init_report_closed(harness, cls, entry):
    """Both dispatchers make the same check: no ring yet means "closed"."""
    out = child(harness, '''
from velder.utils.tidewire.tidewire import SyncDispatcher, AsyncDispatcher
if %r == "sync":
    print(h.sync_push(SyncDispatcher.__new__(SyncDispatcher), b"x", %d))
else:
    print(h.ad_push(AsyncDispatcher.__new__(AsyncDispatcher), b"x", %d))
''' % (cls, entry, entry), env=None)
    assert out.strip() == "-2"


# ---------------------------------------------------------------- after a callback error

@pytest.mark.parametrize("cls", ["sync", "async"])
def test_reinit_after_a_callback_error_makes_a_working_dispatcher(harness, cls, monkeypatch):
    monkeypatch.setattr(sys, "unraisablehook", lambda u: None)   # the expected report

    async def main():
        got = []
        failed = asyncio.Event() if cls == "async" else threading.Event()
        arrived = threading.Event()

        def bad(msg):
            failed.set()
            raise ValueError("bad")

        async def abad(msg):
            bad(msg)

        def good(msg):
            got.append(msg)
            arrived.set()

        async def agood(msg):
            good(msg)

        sync = cls == "sync"
        d = SyncDispatcher(bad, detach=False) if sync else AsyncDispatcher(abad)
        push = harness.sync_push if sync else harness.ad_push
        d.setup()
        assert push(d, b"first") == 1
        if sync:
            assert failed.wait(20)
        else:
            await asyncio.wait_for(failed.wait(), 20)
            await asyncio.sleep(0.01)
        while push(d, b"refused") != -2:      # the receiver closes the ring as it ends
            await asyncio.sleep(0.001)
        d.__init__(good, detach=False) if sync else d.__init__(agood)
        d.setup()
        assert push(d, b"again") == 1
        for _ in range(2000):
            if arrived.is_set():
                break
            await asyncio.sleep(0.01)
        assert got == [b"again"]
        d.close()

    loop = asyncio.new_event_loop()
    loop.set_exception_handler(lambda loop, ctx: None)
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()


# ---------------------------------------------------------------- the loop's registration of a closed socket

# A socket opened in the loop step that closed a dispatcher gets the freed
# descriptor number: the loop must have dropped its registration of the old
# one first, or the new socket's reads never wake. CLOSER: "loop" closes on
# the loop's thread, "thread" from another thread; KIND: the loop.
STALE_REGISTRATION = '''
import asyncio, socket, threading
from velder.utils.tidewire.tidewire import AsyncDispatcher
CLOSER, KIND = %r, %r
if KIND == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())

async def main():
    got = []
    arrived = asyncio.Event()
    async def cb(m):
        got.append(m)
        arrived.set()
    loop = asyncio.get_running_loop()
    for _ in range(3):
        d = AsyncDispatcher(cb)
        d.setup()
        await asyncio.sleep(0.02)              # the reader waits in sock_recv
        if CLOSER == "thread":
            t = threading.Thread(target=d.close)
            t.start()
            t.join()
        else:
            d.close()
        d2 = AsyncDispatcher(cb)               # same loop step
        d2.setup()
        a, b = socket.socketpair()
        a.setblocking(False)
        pending = loop.create_task(loop.sock_recv(a, 10))
        await asyncio.sleep(0.02)
        assert h.ad_push(d2, b"hello") == 1
        await asyncio.wait_for(arrived.wait(), 10)
        b.send(b"x")
        assert await asyncio.wait_for(pending, 10) == b"x"
        assert got == [b"hello"], got
        got.clear()
        arrived.clear()
        d2.close()
        a.close()
        b.close()
        await asyncio.sleep(0.02)
        assert d.is_running() is False
    print("ok")

asyncio.run(main())
'''


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("closer", ["loop", "thread"])
def test_socket_opened_after_close_hears_its_wakeups(harness, closer, kind):
    if kind == "uvloop":
        pytest.importorskip("uvloop")
    assert child(harness, STALE_REGISTRATION % (closer, kind), timeout=60).split() == ["ok"]


async def waiting_reader():
    """A set-up AsyncDispatcher whose reader waits in sock_recv."""
    async def cb(m):
        pass
    d = AsyncDispatcher(cb)
    d.setup()
    await asyncio.sleep(0.02)
    return d


def test_close_from_another_thread_closes_the_socket_once_the_reader_is_gone(harness):
    async def main():
        d = await waiting_reader()
        sock = harness.ad_state(d)["sock"]
        t = threading.Thread(target=d.close)
        t.start()
        t.join()
        assert harness.ad_state(d)["sock"] is None and harness.ad_state(d)["sock_fd"] == -1
        for _ in range(1000):
            if sock.fileno() == -1:
                break
            await asyncio.sleep(0.005)
        assert sock.fileno() == -1       # closed, on the loop, once the reader left
        assert harness.ad_push(d, b"x") == -2

    run_in_new_loop(main())


# ---------------------------------------------------------------- a reader that ends without close()

ENDED_BY_LOOP = '''
import asyncio
from velder.utils.tidewire.tidewire import AsyncDispatcher
got = []
async def cb(m):
    got.append(m)
VAR = %r
d = AsyncDispatcher(cb, capacity=4, variable_size=VAR)
async def main():
    d.setup()
    await asyncio.sleep(0.01)
asyncio.run(main())                    # the loop's end cancels the reader
assert d.is_running() is False
results = [h.ad_push(d, b"m") for _ in range(8)]
assert results == [-2] * 8, results    # refused, not "stored" until full and then 0
async def again():
    try:
        d.setup()
    except RuntimeError as exc:
        assert "ended without close()" in str(exc), exc
    else:
        raise AssertionError("setup accepted")
    d.__init__(cb, capacity=4, variable_size=VAR)   # the advised recovery
    d.setup()
    assert h.ad_push(d, b"again") == 1
    for _ in range(1000):
        if got:
            break
        await asyncio.sleep(0.005)
    assert got == [b"again"], got
    d.close()
asyncio.run(again())
print("ok")
'''


@pytest.mark.parametrize("var", [False, True])
def test_pushes_after_the_loop_ended_are_refused(harness, var):
    assert child(harness, ENDED_BY_LOOP % var).split() == ["ok"]


def test_cancelled_reader_refuses_pushes(harness):
    async def main():
        d = await waiting_reader()
        task = harness.ad_state(d)["task"]
        task.cancel()
        await asyncio.sleep(0.01)
        assert task.cancelled() and d.is_running() is False
        assert harness.ad_push(d, b"x") == -2
        d.close()

    run_in_new_loop(main())


# ---------------------------------------------------------------- set up again after close()

def close_from(d, closer):
    if closer == "thread":
        t = threading.Thread(target=d.close)
        t.start()
        t.join()
    else:
        d.close()


@pytest.mark.parametrize("closer", ["loop", "thread"])
def test_reinit_after_close_sets_up_and_delivers(harness, loop, closer):
    got = []

    async def cb(m):
        got.append(m)

    async def main():
        d = await waiting_reader()
        d.__init__(cb)                           # a live reader follows the new ring
        close_from(d, closer)
        d.__init__(cb)
        d.setup()
        assert d.is_running() is True
        assert [harness.ad_push(d, m) for m in (b"a", b"b", b"c")] == [1, 1, 1]
        assert await d.drain(10) is True
        assert got == [b"a", b"b", b"c"]
        assert repr(d).startswith("<AsyncDispatcher running ")
        d.close()
        assert harness.ad_push(d, b"late") == -2

    loop.run_until_complete(asyncio.wait_for(main(), 20))


def test_a_closed_reader_never_resumes_on_the_new_ring(harness, loop):
    """The callback swallows the cancellation of close(), so the old reader
    task goes on after its await: it must stop there, not take messages out
    of the ring that the next setup's reader owns."""
    seen = []
    entered = []

    async def cb(m):
        seen.append((m, asyncio.current_task()))
        if m == b"slow":
            entered[0].set()
            try:
                await asyncio.sleep(30)
            except asyncio.CancelledError:
                pass
        else:
            await asyncio.sleep(0)               # the ring still holds messages when the old task resumes

    async def main():
        entered.append(asyncio.Event())          # made on the running loop (3.9)
        d = AsyncDispatcher(cb)
        d.setup()
        old = harness.ad_state(d)["task"]
        assert harness.ad_push(d, b"slow") == 1
        await entered[0].wait()
        d.close()
        d.__init__(cb)
        d.setup()
        new = harness.ad_state(d)["task"]
        assert [harness.ad_push(d, b"%d" % i) for i in range(50)] == [1] * 50
        assert await d.drain(10) is True
        await asyncio.wait([old], timeout=10)
        assert old.done() and not new.done()
        later = seen[1:]
        assert [m for m, _ in later] == [b"%d" % i for i in range(50)]
        assert all(t is new for _, t in later)
        d.close()

    loop.run_until_complete(asyncio.wait_for(main(), 20))


# ---------------------------------------------------------------- a loop closed under a waiting reader

@pytest.mark.parametrize("then", ["close", "reinit"])
def test_loop_closed_under_a_waiting_reader(harness, loop, then):
    """loop.close() without cancelling the reader: the reader never runs
    again, so the dispatcher says so, refuses pushes, closes without error
    and can be set up again on another loop."""
    got = []

    async def cb(m):
        got.append(m)

    d = AsyncDispatcher(cb, capacity=4)

    async def start():
        d.setup()
        await asyncio.sleep(0.02)

    loop.run_until_complete(start())
    st = harness.ad_state(d)
    task, sock = st["task"], st["sock"]
    loop.close()
    assert d.is_running() is False
    assert [harness.ad_push(d, b"m") for _ in range(6)] == [-2] * 6
    assert repr(d).startswith("<AsyncDispatcher stopped ")
    again = type(loop)()
    try:
        if then == "close":
            assert d.close() is None
            assert sock.fileno() == -1
            assert d.close() is None
        else:
            async def set_up_again():
                with pytest.raises(RuntimeError, match=r"ended without close\(\)"):
                    d.setup()
                d.__init__(cb, capacity=4)
                d.setup()
                assert harness.ad_push(d, b"again") == 1
                assert await d.drain(10) is True
                assert got == [b"again"]
                d.close()

            again.run_until_complete(asyncio.wait_for(set_up_again(), 20))
            assert sock.fileno() == -1
    finally:
        again.close()
    task._log_destroy_pending = False            # pending for ever: its loop is closed


# At interpreter exit a dispatcher whose loop is gone closes quietly (its
# deallocation's close). ENDING: "run" lets asyncio.run() end the loop (the
# reader is cancelled), "close" closes the loop under the waiting reader.
EXIT_QUIETLY = '''
import asyncio
KIND, ENDING = %r, %r
from velder.utils.tidewire.tidewire import AsyncDispatcher
if KIND == "uvloop":
    import uvloop
    asyncio.set_event_loop_policy(uvloop.EventLoopPolicy())
async def cb(m):
    pass
d = AsyncDispatcher(cb)
async def main():
    d.setup()
    await asyncio.sleep(0.02)
if ENDING == "run":
    asyncio.run(main())
else:
    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.close()
    h.ad_state(d)["task"]._log_destroy_pending = False
print("ok")
'''


@pytest.mark.parametrize("kind", ["asyncio", "uvloop"])
@pytest.mark.parametrize("ending", ["run", "close"])
def test_dispatcher_of_a_finished_loop_closes_quietly_at_exit(harness, kind, ending):
    if kind == "uvloop":
        pytest.importorskip("uvloop")
    code = "import sys\nsys.path.insert(0, %r)\nimport _velder_harness as h\n" % os.path.dirname(harness.__file__)
    res = run_python(code + EXIT_QUIETLY % (kind, ending), timeout=60)
    assert res.returncode == 0, res.stderr
    assert res.stdout.split() == ["ok"]
    assert res.stderr == ""


# ---------------------------------------------------------------- re-initialising into the other family

@pytest.mark.parametrize("var", [False, True])
def test_reinit_into_the_other_family_is_refused_while_the_reader_runs(harness, var):
    got = []

    async def cb(m):
        got.append(m)

    async def main():
        d = AsyncDispatcher(cb, variable_size=var)
        d.setup()
        with pytest.raises(RuntimeError, match=r"__init__: the reader runs with variable_size=%s; call close\(\)"
                           % var):
            d.__init__(cb, variable_size=not var)
        d.__init__(cb, variable_size=var)        # the same family follows the new ring
        assert harness.ad_push(d, b"kept") == 1
        for _ in range(1000):
            if got:
                break
            await asyncio.sleep(0.005)
        assert got == [b"kept"]
        d.close()
        d.__init__(cb, variable_size=not var)    # closed: nothing runs on the old family

    run_in_new_loop(main())


@pytest.mark.parametrize("reinits", [1, 3])
def test_reinit_under_a_live_reader_delivers_what_the_old_rings_held(harness, loop, reinits):
    """The same family re-initialised while the reader waits: the reader
    empties the replaced rings, oldest first, before the new one; the new
    ring's counters count the new ring alone."""
    got = []

    async def cb(m):
        got.append(m)

    async def main():
        d = AsyncDispatcher(cb, capacity=64)
        d.setup()
        await asyncio.sleep(0.01)                # the reader waits on its socket
        sent = []
        for gen in range(reinits):
            for i in range(10):
                sent.append(b"%d.%d" % (gen, i))
                assert harness.ad_push(d, sent[-1]) == 1
            d.__init__(cb, capacity=64)          # the reader has not run since the pushes
        for i in range(5):
            sent.append(b"new.%d" % i)
            assert harness.ad_push(d, sent[-1]) == 1
        assert await d.drain(10) is True
        assert got == sent
        st = d.stats()
        assert (st["stored"], st["delivered"], st["queued"], st["dropped"]) == (5, 5, 0, 0)
        d.close()

    loop.run_until_complete(asyncio.wait_for(main(), 20))


# ---------------------------------------------------------------- one report per failed reader

ONE_REPORT = '''
import asyncio, gc
from velder.utils.tidewire.tidewire import AsyncDispatcher
reports = []
NEXT = %r
async def bad(m):
    raise ValueError("boom")
async def good(m):
    pass
async def main():
    asyncio.get_running_loop().set_exception_handler(lambda loop, ctx: reports.append(ctx["message"]))
    d = AsyncDispatcher(bad)
    d.setup()
    assert h.ad_push(d, b"x") == 1
    for _ in range(1000):
        if reports:
            break
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.02)
    if NEXT == "reinit":                     # what setup advises
        d.__init__(good)
        d.setup()
        d.close()
    elif NEXT == "close":
        d.close()
    del d
    for _ in range(3):
        gc.collect()
        await asyncio.sleep(0.01)
asyncio.run(main())
gc.collect()
print(len(reports))
'''


@pytest.mark.parametrize("after", ["reinit", "close", "drop"])
def test_failed_reader_is_reported_once(harness, after):
    assert child(harness, ONE_REPORT % after).split() == ["1"]


# ---------------------------------------------------------------- nothing runs once close() returned

CALLBACKS_AFTER_CLOSE = '''
import threading, time
from velder.utils.tidewire.tidewire import SyncDispatcher
late = 0
for run in range(150):
    state = {"closed": False}
    def cb(msg, state=state):
        global late
        sum(range(50))                   # a little Python work, so the GIL can switch
        if state["closed"]:
            late += 1
    d = SyncDispatcher(cb, nonblocking=(run %% 2 == 0), detach=%r)
    d.setup()
    pusher = threading.Thread(target=lambda d=d: [h.sync_push(d, b"m") for _ in range(200)])
    pusher.start()
    time.sleep(0.0005 * (run %% 5))
    d.close()
    state["closed"] = True
    pusher.join()
    time.sleep(0.002)
print(late)
'''


@pytest.mark.parametrize("detach", [True, False])
def test_no_callback_runs_after_close_returned(harness, detach):
    assert child(harness, CALLBACKS_AFTER_CLOSE % detach, timeout=120).split() == ["0"]


SLOW_CALLBACK = '''
import threading, time
from velder.utils.tidewire.tidewire import SyncDispatcher
events = []
entered = threading.Event()
def cb(msg):
    if msg == b"inside":
        d.close()                        # from the callback itself: returns at once
        events.append("closed inside")
        return
    entered.set()
    time.sleep(0.3)
    events.append("callback ended")
d = SyncDispatcher(cb)
d.setup()
assert h.sync_push(d, b"slow") == 1
assert entered.wait(20)
d.close()
events.append("close returned")
d2 = SyncDispatcher(cb)
d = d2
d.setup()
assert h.sync_push(d, b"inside") == 1
for _ in range(2000):
    if "closed inside" in events:
        break
    time.sleep(0.005)
print(",".join(events))
'''


def test_close_waits_for_a_callback_in_progress(harness):
    out = child(harness, SLOW_CALLBACK, timeout=60)
    assert out.strip() == "callback ended,close returned,closed inside"


# ---------------------------------------------------------------- a blocking push while holding the GIL

GIL_HELD_PUSH = '''
import ctypes, threading
from velder.utils.tidewire.tidewire import SyncDispatcher
VAR = %r
got = []
done = threading.Event()
def cb(msg):
    got.append(msg)
    if len(got) == 10:
        done.set()
# detach=False: close() joins the receiver, so none is left ending as the child exits.
d = SyncDispatcher(cb, capacity=2, slot_size=2048, nonblocking=False, block_on_full=True, variable_size=VAR,
                   detach=False)
d.setup()
# PYFUNCTYPE keeps the GIL across the call, as a producer module that holds it does.
push = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t)(h.sync_state(d)["push_fn"])
msgs = [bytes([i]) * 1500 for i in range(10)]
results = [push(id(d), m, len(m)) for m in msgs]
assert done.wait(30)
d.close()
print(results == [1] * 10, got == msgs)
'''


@pytest.mark.parametrize("var", [False, True])
def test_blocking_push_with_the_gil_held_lets_the_receiver_make_room(harness, var):
    assert child(harness, GIL_HELD_PUSH % var, timeout=60).split() == ["True", "True"]


# ---------------------------------------------------------------- close in a fork() child

# The child inherits a dispatcher whose receiver is inside a callback (its
# joinable handle, with detach=False) and one whose producer thread may be
# between its descriptor check and its sendto: neither thread exists in the
# child, so its close() must neither join nor wait for them.
FORK_CLOSE = '''
import os, threading, time, warnings
from velder.utils.tidewire.tidewire import SyncDispatcher
warnings.simplefilter("ignore", DeprecationWarning)   # fork() with threads, 3.12+
DETACH, NONBLOCKING = %r, %r
entered, release = threading.Event(), threading.Event()
def cb(m):
    entered.set()
    release.wait(60)
d = SyncDispatcher(cb, detach=DETACH, nonblocking=NONBLOCKING)
d.setup()
# With nonblocking=False no socket is ever made in this process: the fork
# must be noticed all the same.
busy = SyncDispatcher(lambda m: None, nonblocking=NONBLOCKING)
busy.setup()
stop = []
def produce():
    while not stop:
        h.sync_push(busy, b"m")
producer = threading.Thread(target=produce)
producer.start()
assert h.sync_push(d, b"block") == 1
assert entered.wait(20)
stuck = 0
for _ in range(10):
    pid = os.fork()
    if pid == 0:
        d.close()
        busy.close()
        os._exit(0)
    deadline = time.monotonic() + 20
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            stuck += status != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            stuck += 1
            break
        time.sleep(0.01)
stop.append(1)
producer.join()
release.set()
d.close()
busy.close()
print(stuck)
'''


@pytest.mark.parametrize("detach,nonblocking", [(False, True), (True, True), (False, False)])
def test_close_in_a_fork_child_waits_for_nothing_of_the_parent(harness, detach, nonblocking):
    assert child(harness, FORK_CLOSE % (detach, nonblocking), timeout=300, env=None).split() == ["0"]


# A fork() child inherits a dispatcher that was set up in the parent (its
# receiver runs there): the child makes it its own with close() and
# __init__, or __init__ alone, and setup() then starts a receiver in the
# child. setup() alone is refused (the ring and socket are the parent's
# copies). The parent's dispatcher goes on delivering.
FORK_REUSE = '''
import os, threading, time, warnings
from velder.utils.tidewire.tidewire import SyncDispatcher
warnings.simplefilter("ignore", DeprecationWarning)   # fork() with threads, 3.12+
KW = %r
got = []
arrived = threading.Event()
def cb(m):
    got.append(m)
    arrived.set()
d = SyncDispatcher(cb, **KW)
d.setup()
assert h.sync_push(d, b"parent") == 1
assert arrived.wait(20)

def in_child(path):
    child_got = []
    done = threading.Event()
    def child_cb(m):
        child_got.append(m)
        done.set()
    if d.is_running():
        return 10                               # no receiver runs in this process
    if path == "setup":
        try:
            d.setup()
        except RuntimeError as exc:
            if "fork()" not in str(exc):
                return 11
        else:
            return 12
    if path == "close":
        d.close()
    d.__init__(child_cb, **KW)
    d.setup()
    if not d.is_running():
        return 13
    if h.sync_push(d, b"child") != 1:
        return 14
    if not done.wait(20) or child_got not in ([b"child"], [[b"child"]]) or not d.drain(20):
        return 15
    d.close()
    if h.sync_push(d, b"late") != -2:
        return 16
    return 0

statuses = []
for path in ("close", "init", "setup"):
    pid = os.fork()
    if pid == 0:
        code = 99
        try:
            code = in_child(path)
        finally:
            os._exit(code)
    deadline = time.monotonic() + 60
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            statuses.append(os.WEXITSTATUS(status) if os.WIFEXITED(status) else -1)
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            statuses.append("hung")
            break
        time.sleep(0.01)
arrived.clear()
assert h.sync_push(d, b"parent again") == 1
assert arrived.wait(20)
flat = [m for b in got for m in (b if type(b) is list else [b])]   # batches are lists
assert flat == [b"parent", b"parent again"], got
d.close()
print(statuses)
'''


@pytest.mark.parametrize("kw", [{}, {"nonblocking": False}, {"detach": False}, {"coalesce": True, "batch": 8}],
                         ids=["try_pop", "pop", "joined", "coalesce-batch"])
def test_a_fork_child_reuses_an_inherited_dispatcher(harness, kw):
    assert child(harness, FORK_REUSE % kw, timeout=300, env=None).split() == ["[0,", "0,", "0]"]
