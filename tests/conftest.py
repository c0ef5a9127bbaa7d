"""Shared fixtures: the native producer harness and the test-only native
modules, built against the installed public headers the way a user's
extension module would be."""

import asyncio
import os
import sys
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tools"))
import native_build  # noqa: E402
from hygiene import register as _register_hygiene, thread_hygiene  # noqa: E402,F401


def pytest_configure(config):
    _register_hygiene(config)


def _built(build, *args, **kwargs):
    """build(*args, **kwargs), a build failure failing the test with its output."""
    try:
        return build(*args, **kwargs)
    except native_build.BuildError as exc:
        pytest.fail(str(exc), pytrace=False)


def _compile_extension(name, sources, extra=(), internal=()):
    """Compile tests/native sources into an importable module (see tools/native_build.py)."""
    return _built(native_build.compile_extension, name, sources, src_dir=HERE / "native", kind="tests",
                  extra=extra, internal=internal)


@pytest.fixture(scope="session")
def harness():
    """The `_velder_harness` module (native producer and consumer threads,
    tools/native/harness.cpp, shared with the benchmarks)."""
    return _built(native_build.harness)


@pytest.fixture(scope="session")
def subclasses(harness):
    """`_velder_subclasses`: native subclasses of VelPipe, SyncDispatcher and
    AsyncDispatcher with fields of their own after the published layouts."""
    return _compile_extension("_velder_subclasses", ["subclasses.cpp"])


@pytest.fixture(scope="session")
def protocol_ring():
    """`_velder_protocol_ring`: a ring queue stand-in that counts calls
    breaking the ring protocol (install it before importing the bridge)."""
    return _compile_extension("_velder_protocol_ring", ["protocol_ring.cpp"])


@pytest.fixture(scope="session")
def caller():
    """`_velder_aq_caller`: a native AsyncQueue caller built against the public header."""
    return _compile_extension("_velder_aq_caller", ["async_queue_caller.cpp"])


@pytest.fixture(scope="session")
def coro_test():
    """The `_velder_coro_test` module: coroutine bodies written with the
    native coroutine machinery of native/cpy/coro.hpp."""
    return _compile_extension("_velder_coro_test", ["coro_test.cpp"], internal=["cpy/coro.cpp", "cpy/errors.cpp"])


TOOLKIT = HERE.parent / "native" / "cpy"


@pytest.fixture(scope="session")
def probe():
    """`_velder_toolkit_probe`: the C-API toolkit's pieces, driven directly."""
    internal = ["cpy/" + p.name for p in sorted(TOOLKIT.glob("*.cpp")) if p.name != "coro.cpp"]
    return _compile_extension("_velder_toolkit_probe", ["toolkit_probe.cpp"], internal=internal)


@pytest.fixture(params=["asyncio", "uvloop"])
def loop(request):
    """A fresh event loop of each kind (the default asyncio loop, uvloop where
    it is installed), closed after the test unless the test closed it."""
    if request.param == "uvloop":
        loop = pytest.importorskip("uvloop").new_event_loop()
    else:
        loop = asyncio.new_event_loop()
    yield loop
    if not loop.is_closed():
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


@pytest.fixture
def run(loop):
    """run(async_fn, *args): runs it to completion on `loop`, bounded so that
    a failure cannot hang the suite."""

    def go(fn, *args):
        return loop.run_until_complete(asyncio.wait_for(fn(*args), 10))

    return go


def pytest_sessionfinish(session, exitstatus):
    """Records pytest's own result where scripts/run-asan.sh asks for it: under
    the leak checker the process's exit code is not pytest's."""
    path = os.environ.get("VELDER_PYTEST_STATUS")
    if path:
        Path(path).write_text("%d\n" % int(exitstatus))
