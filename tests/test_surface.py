"""What a Python user meets first: the imports and the version, with-blocks
of the dispatchers, is_running(), and the repr of each class."""

import asyncio
import importlib
import importlib.metadata
import re
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

from _support import wait_until
import velder
import velder.quillet
import velder.utils.tidewire as tw_pkg
import velder.utils.tidewire.tidewire as tw
from velder.spsc_queue.spsc_queue import SPSCQueue

ROOT = Path(__file__).resolve().parent.parent
CLOSED = -2


# ---------------------------------------------------------------- imports and version

def test_names_of_both_import_paths_are_the_extension_objects():
    homes = {"SyncDispatcher": tw, "AsyncDispatcher": tw, "AsyncQueue": tw, "SPSCQueue": sys.modules[SPSCQueue.__module__],
             "DefaultLogger": velder.quillet, "get_include": tw_pkg}
    assert sorted(velder.__all__) == sorted(homes)
    for name, home in homes.items():
        assert getattr(velder, name) is getattr(home, name), name
    for name in tw_pkg.__all__:
        assert getattr(tw_pkg, name) is getattr(tw, name, None) or name == "get_include", name
    namespace = {}
    exec("from velder import *\nfrom velder.utils.tidewire import *", namespace)
    assert set(velder.__all__) | set(tw_pkg.__all__) <= set(namespace)
    with pytest.raises(AttributeError, match="'velder' has no attribute 'Nope'"):
        velder.Nope


def test_importing_velder_loads_no_extension():
    # Build scripts call velder.get_include() and read __version__: neither
    # may load the bridge (and with it asyncio and the ring module).
    code = textwrap.dedent('''
        import sys, velder
        velder.get_include(); velder.__version__
        print("velder.utils.tidewire.tidewire" in sys.modules, "asyncio" in sys.modules)
        velder.SyncDispatcher
        print("velder.utils.tidewire.tidewire" in sys.modules)
    ''')
    res = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert res.stdout.split() == ["False", "False", "True"], res.stderr


def test_version_comes_from_the_metadata_or_the_source_tree():
    assert velder.__version__ == importlib.metadata.version("velder")
    # A source tree that was never installed: no metadata on the path (-S
    # leaves site-packages out), the version of its pyproject.toml.
    declared = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
    code = "import sys; sys.path.insert(0, %r); import velder; print(velder.__file__, velder.__version__)" % (
        str(ROOT / "src"))
    res = subprocess.run([sys.executable, "-S", "-c", code], capture_output=True, text=True, timeout=60)
    where, version = res.stdout.split()
    assert where.startswith(str(ROOT / "src")) and version == declared, res.stderr


# ---------------------------------------------------------------- dispatchers, as the tests drive them

async def _async_cb(msg):
    pass


def _run(coro):
    # A loop of the test's own: unlike asyncio.run, this leaves the thread's
    # current-loop setting alone for the tests that follow.
    loop = asyncio.new_event_loop()
    try:
        return loop.run_until_complete(coro)
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


SYNC_MODES = [
    pytest.param(dict(), id="sync-default"),
    pytest.param(dict(nonblocking=False, detach=False), id="sync-in-queue-joinable"),
    pytest.param(dict(variable_size=True, nonblocking=False), id="sync-in-queue-variable"),
]


@pytest.mark.parametrize("kwargs", SYNC_MODES)
def test_sync_with_block_returns_the_dispatcher_and_closes_it(harness, kwargs):
    got = []
    with tw.SyncDispatcher(got.append, **kwargs) as d:
        assert type(d) is tw.SyncDispatcher
        assert not d.is_running()
        d.setup()
        assert d.is_running()
        assert harness.sync_push(d, b"inside") > 0
        assert wait_until(lambda: got == [b"inside"])
    assert not d.is_running()
    assert harness.sync_push(d, b"after") == CLOSED
    # An exception in the block propagates, and the dispatcher is closed too.
    with pytest.raises(KeyError):
        with tw.SyncDispatcher(got.append, **kwargs) as d2:
            d2.setup()
            raise KeyError("in the block")
    assert not d2.is_running() and harness.sync_push(d2, b"x") == CLOSED


def test_async_with_block_returns_the_dispatcher_and_closes_it(harness):
    async def main():
        got = []
        arrived = asyncio.Event()

        async def cb(msg):
            got.append(msg)
            arrived.set()

        with tw.AsyncDispatcher(cb) as d:
            assert type(d) is tw.AsyncDispatcher
            assert not d.is_running()
            d.setup()
            assert d.is_running()
            assert harness.ad_push(d, b"inside") > 0
            await asyncio.wait_for(arrived.wait(), 10)
        assert got == [b"inside"]
        assert not d.is_running()
        assert harness.ad_push(d, b"after") == CLOSED
        with pytest.raises(KeyError):
            with tw.AsyncDispatcher(cb) as d2:
                d2.setup()
                raise KeyError("in the block")
        assert not d2.is_running() and harness.ad_push(d2, b"x") == CLOSED
        await asyncio.sleep(0)   # let the cancelled readers finish

    _run(main())


def test_async_is_running_turns_false_when_the_reader_ends_after_a_callback_error(harness):
    async def main():
        failed = asyncio.Event()

        async def cb(msg):
            failed.set()
            raise ValueError("callback error")

        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, context: None)  # the task's error is expected
        d = tw.AsyncDispatcher(cb)
        d.setup()
        assert d.is_running()
        harness.ad_push(d, b"one")
        harness.ad_push(d, b"two")
        await asyncio.wait_for(failed.wait(), 10)
        for _ in range(100):
            if not d.is_running():
                break
            await asyncio.sleep(0.001)
        assert not d.is_running()
        assert repr(d).startswith("<AsyncDispatcher stopped fixed ") and "queued=1" in repr(d)
        d.close()
        assert repr(d).startswith("<AsyncDispatcher closed ")

    _run(main())


def test_sync_is_running_turns_false_when_the_receiver_ends_after_a_callback_error(harness, monkeypatch):
    reported = threading.Event()
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.set())

    def cb(msg):
        raise ValueError("callback error")

    with tw.SyncDispatcher(cb) as d:
        d.setup()
        harness.sync_push(d, b"one")
        assert reported.wait(10)
        assert wait_until(lambda: not d.is_running(), timeout=2.0)


def test_subclass_keeps_its_own_running_attribute_and_close(harness):
    # is_running is a method: a subclass's own `running` attribute neither
    # shadows it nor is touched by it, and __exit__ calls the subclass's close.
    calls = []

    class Sync(tw.SyncDispatcher):
        def __init__(self, cb):
            super().__init__(cb)
            self.running = "the subclass's own"

        def close(self):
            calls.append("sync close")
            super().close()

    class Async(tw.AsyncDispatcher):
        running = False      # a class attribute of the same name

        def close(self):
            calls.append("async close")
            super().close()

    with Sync(print) as s:
        s.setup()
        assert s.is_running() and s.running == "the subclass's own"
    assert not s.is_running() and s.running == "the subclass's own"
    assert repr(s).startswith("<Sync closed ")
    assert calls == ["sync close"]

    async def main():
        with Async(_async_cb) as a:
            a.setup()
            assert a.is_running() and a.running is False
        assert not a.is_running()
        assert repr(a).startswith("<Async closed ")
        assert calls == ["sync close", "async close"]
        await asyncio.sleep(0)

    _run(main())
    assert harness.sync_push(s, b"x") == CLOSED


# ---------------------------------------------------------------- repr

def _closed_sync():
    d = tw.SyncDispatcher(print, capacity=8, slot_size=64, overwrite=True)
    d.close()
    return d


REPRS = [
    (lambda: tw.SyncDispatcher(print),
     r"<SyncDispatcher idle nonblocking=True fixed slot_size=2048 capacity=16384 queued=0>"),
    (lambda: tw.SyncDispatcher(print, 4, 32, variable_size=True, nonblocking=False, detach=False),
     r"<SyncDispatcher idle nonblocking=False variable slot_size=32 capacity=4 queued=0>"),
    (_closed_sync, r"<SyncDispatcher closed nonblocking=True fixed slot_size=64 capacity=8 queued=0 overwrite>"),
    (lambda: tw.SyncDispatcher.__new__(tw.SyncDispatcher), r"<SyncDispatcher uninitialised>"),
    (lambda: tw.AsyncDispatcher(_async_cb, variable_size=True, zerocopy=True),
     r"<AsyncDispatcher idle variable slot_size=2048 capacity=16384 queued=0 zerocopy>"),
    (lambda: tw.AsyncDispatcher.__new__(tw.AsyncDispatcher), r"<AsyncDispatcher uninitialised>"),
    (lambda: tw.VelPipe(), r"<VelPipe fixed slot_size=2048 capacity=16384 queued=0>"),
    (lambda: tw.VelPipe(8, 16, block_on_full=True, variable_size=True),
     r"<VelPipe variable slot_size=16 capacity=8 queued=0 block_on_full>"),
    (lambda: tw.VelPipe.__new__(tw.VelPipe), r"<VelPipe uninitialised>"),
    (lambda: tw.CBufferView(), r"<CBufferView msg_kind=4 \(chosen per payload\) size=0>"),
    (lambda: tw.CBufferView(1), r"<CBufferView msg_kind=1 \(str\) size=0>"),
    (lambda: tw.CBufferView.__new__(tw.CBufferView), r"<CBufferView uninitialised>"),
    (lambda: type("MyPipe", (tw.VelPipe,), {})(capacity=2),
     r"<MyPipe fixed slot_size=2048 capacity=2 queued=0>"),
]


@pytest.mark.parametrize("make,expected", REPRS)
def test_repr(make, expected):
    text = repr(make())
    assert re.fullmatch(expected, text), text


def test_repr_follows_the_state(harness):
    d = tw.SyncDispatcher(lambda m: None, capacity=4, slot_size=64, nonblocking=False)
    harness.sync_push(d, b"waiting")
    assert "queued=1" in repr(d)
    with d:
        d.setup()
        text = repr(d)
        assert text.startswith("<SyncDispatcher running nonblocking=False fixed slot_size=64 capacity=4 ")
    s = tw.SyncDispatcher(print)
    with s:
        s.setup()
        m = re.fullmatch(r"<SyncDispatcher running .* 127\.0\.0\.1:(\d+)>", repr(s))
        assert m and int(m.group(1)) == harness.sync_state(s)["port"], repr(s)
    assert "127.0.0.1" not in repr(s)   # no wake-up address once closed
    j = tw.SyncDispatcher(print, nonblocking=False, detach=False)
    j.setup()
    assert repr(j).endswith(" joinable>")           # a thread that close() will join
    j.close()
    assert "joinable" not in repr(j)                 # joined


def test_repr_of_a_loaded_view(harness):
    view = tw.CBufferView(2)
    payload = bytearray(b"hello")
    harness.view_load(view, payload)
    assert repr(view) == "<CBufferView msg_kind=2 (buffer) size=5 holds a buffer>"
