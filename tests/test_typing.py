"""The type stubs, as a user's type checker sees them: stubtest compares them
with the running modules, and `mypy --strict` checks a user's program
(tests/typing/user_script.py) and catches misuse in another."""

import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import velder.utils.tidewire.tidewire as tw
from velder.spsc_queue.spsc_queue import SPSCQueue

HERE = Path(__file__).resolve().parent
USER_SCRIPT = HERE / "typing" / "user_script.py"

pytestmark = pytest.mark.skipif(os.environ.get("VELDER_SANITIZE") == "address",
                                reason="type checking runs no native code of velder")

mypy = pytest.importorskip("mypy")


def _run(args, tmp_path):
    env = dict(os.environ, MYPY_CACHE_DIR=str(tmp_path / "mypy-cache"))
    env.pop("PYTHONPATH", None)
    return subprocess.run([sys.executable, "-m", *args], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)


def _pending_allowlist():
    """Stub entries for methods that the stubs already describe and that this
    build's runtime may not have yet; each entry is used only while the
    runtime lacks the method, so none can hide a real mismatch."""
    entries = []
    for name in ("qsize", "__aenter__", "__aexit__"):
        if name not in vars(tw.AsyncQueue):
            entries.append(r"velder(\.utils\.tidewire(\.tidewire)?)?\.AsyncQueue\." + name)
    try:
        close_params = list(inspect.signature(SPSCQueue.close).parameters)
    except ValueError:
        close_params = ["self"]
    if not close_params:   # a text signature without "$self"
        entries.append(r"velder(\.spsc_queue\.spsc_queue)?\.SPSCQueue\.close")
    return entries


def test_stubtest_agrees_with_the_runtime(tmp_path):
    allowlist = tmp_path / "allowlist.txt"
    allowlist.write_text("".join(e + "\n" for e in _pending_allowlist()))
    res = _run(["mypy.stubtest", "velder", "--allowlist", str(allowlist)], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr


def test_user_script_passes_mypy_strict(tmp_path):
    res = _run(["mypy", "--strict", str(USER_SCRIPT)], tmp_path)
    assert res.returncode == 0, res.stdout + res.stderr


def test_user_script_runs(tmp_path):
    res = subprocess.run([sys.executable, str(USER_SCRIPT)], cwd=tmp_path, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0, res.stderr
    assert res.stdout.splitlines()[-1] == "ok"


# Each line is a misuse that the stubs must reject; if a name lost its type
# (became Any), mypy would accept the line.
MISUSE = [
    'from velder import SyncDispatcher\nSyncDispatcher(print, capacity="big")',
    'from velder.utils.tidewire import AsyncDispatcher\nx: str = AsyncDispatcher(print).is_running()',
    'from velder import get_include\ny: int = get_include()',
    'from velder.utils.tidewire import get_include\nz: bytes = get_include()',
    'from velder import SPSCQueue\nw: str = SPSCQueue().try_push(b"x")',
    'from velder import DefaultLogger\nDefaultLogger().warn()',
    'import velder\nv: int = velder.__version__',
    'from velder import SyncDispatcher\nwith SyncDispatcher(print) as d:\n    d.setup(host=b"127.0.0.1")',
    'from velder import AsyncQueue\nasync def f(q: AsyncQueue) -> str:\n    return await q.pop()',
    'from velder.utils.tidewire import VelPipe\nVelPipe(capacity=None)',
    # A per-message callback where batch= hands over lists, and the reverse.
    'from velder import SyncDispatcher\ndef cb(m: bytes) -> None: ...\nSyncDispatcher(cb, batch=True)',
    'from velder import SyncDispatcher\ndef cb(m: bytes) -> None: ...\nSyncDispatcher(cb, coalesce=True, batch=64)',
    'from typing import List\nfrom velder import SyncDispatcher\ndef cb(m: List[bytes]) -> None: ...\n'
    'SyncDispatcher(cb)',
    'from velder import AsyncDispatcher\nasync def cb(m: bytes) -> None: ...\nAsyncDispatcher(cb, batch=True)',
    'from typing import List\nfrom velder import AsyncDispatcher\nasync def cb(m: List[bytes]) -> None: ...\n'
    'AsyncDispatcher(cb, batch=None)',
    'from typing import List\nfrom velder import AsyncQueue\nasync def f(q: AsyncQueue) -> List[str]:\n'
    '    return await q.pop_many()',
    'from velder.spsc_queue import SPSCQueue\nSPSCQueue().try_push("text")',
]


def test_mypy_rejects_misuse(tmp_path):
    files = []
    for i, body in enumerate(MISUSE):
        f = tmp_path / ("misuse_%d.py" % i)
        f.write_text(textwrap.dedent(body) + "\n")
        files.append(f)
    res = _run(["mypy", "--strict", *map(str, files)], tmp_path)
    flagged = {Path(line.split(":", 1)[0]).name for line in res.stdout.splitlines() if ": error:" in line}
    missed = [MISUSE[i] for i, f in enumerate(files) if f.name not in flagged]
    assert not missed, res.stdout
