"""The native producer samples of docs/native.md, one per toolchain: C with
setuptools (examples/producer), C++ with pybind11, Cython against the shipped
velder/tidewire.pxd, and C++ with nanobind through scikit-build-core. Each is
built once per session with `pip install` as a user would, from a copy of
its folder into a folder of its own (all four at once, without build
isolation: the build requirements are this environment's), then run against
both dispatchers in a fresh interpreter. A Cython probe checks the shipped
.pxd against the header."""

import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
# module name -> (sample folder, extra compiler flags). The generated C of
# Cython is not warning-clean by design; everything else is built with
# warnings as errors (the public header included, as C and as C++).
SAMPLES = {
    "velder_producer": ("producer", {"CFLAGS": "-Wall -Wextra -Werror"}),
    "pybind11_producer": ("pybind11", {"CFLAGS": "-Wall -Wextra -Werror"}),
    "cython_producer": ("cython", {}),
    "nanobind_producer": ("nanobind", {"CXXFLAGS": "-Wall -Wextra -Werror"}),
}


def _build_env(extra):
    # The venv's cmake and ninja first on PATH; no preloaded sanitizer
    # runtime for the compilers.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    env.update(extra)
    return env


@pytest.fixture(scope="session")
def built_samples(tmp_path_factory):
    """{module: folder it was installed into}, or the pip output of a build
    that failed."""
    base = tmp_path_factory.mktemp("samples")
    procs = {}
    for module, (folder, flags) in SAMPLES.items():
        src = base / folder
        shutil.copytree(ROOT / "examples" / folder, src,
                        ignore=shutil.ignore_patterns("build", "*.egg-info", "__pycache__"))
        log = open(base / (folder + ".log"), "w+")
        cmd = [sys.executable, "-m", "pip", "--disable-pip-version-check", "install", "-q", "--no-build-isolation",
               "--no-deps", "--no-index", "--target", str(base / (folder + "-site")), str(src)]
        procs[module] = (subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT, env=_build_env(flags)), log)
    results = {}
    for module, (proc, log) in procs.items():
        rc = proc.wait(timeout=900)
        log.seek(0)
        results[module] = (rc, log.read(), base / SAMPLES[module][0])
        log.close()
    return results


CHECK = textwrap.dedent('''
    import asyncio, importlib, sys, threading
    from velder import AsyncDispatcher, SyncDispatcher

    mod = importlib.import_module(sys.argv[1])
    N = 3000
    expected = [b"message %d" % i for i in range(N)]

    # A small ring, so that the producer meets a full ring and retries.
    got = []
    done = threading.Event()
    def on_message(msg):
        got.append(msg)
        if len(got) == N:
            done.set()
    with SyncDispatcher(on_message, capacity=16, slot_size=64, coalesce=True) as d:
        d.setup()
        stored, retries, last = mod.start(d, N).join()
        assert done.wait(60)
    assert (stored, last) == (N, 1) and got == expected, (stored, last, got[:3])

    async def on_loop():
        got = []
        done = asyncio.Event()
        async def on_message(msg):
            got.append(msg)
            if len(got) == N:
                done.set()
        with AsyncDispatcher(on_message, capacity=16, slot_size=64) as d:
            d.setup()
            producer = mod.start(d, N)
            await asyncio.wait_for(done.wait(), 60)
            result = producer.join()
        assert (result[0], result[2]) == (N, 1) and got == expected, result
    asyncio.run(on_loop())

    # The header's velder_dispatcher_bind: only an initialised dispatcher.
    for bad in (object(), SyncDispatcher, b"x"):
        try:
            mod.start(bad, 1)
        except TypeError as e:
            assert "expected a SyncDispatcher or an AsyncDispatcher, not" in str(e), e
        else:
            raise AssertionError(bad)
    for cls in (SyncDispatcher, AsyncDispatcher):
        try:
            mod.start(cls.__new__(cls), 1)
        except ValueError as e:
            assert "never initialised" in str(e), e
        else:
            raise AssertionError(cls)
    # A subclass is a dispatcher; a closed one refuses every push.
    class Mine(SyncDispatcher):
        pass
    d = Mine(print)
    d.close()
    assert tuple(mod.start(d, 5).join()) == (0, 0, -2)
    print("ok", mod.__file__)
''')


@pytest.mark.parametrize("module", list(SAMPLES))
def test_sample_builds_and_runs(module, built_samples, tmp_path):
    rc, log, src = built_samples[module]
    assert rc == 0, log
    # The build ran outside the source tree.
    assert not (src / "build").exists()
    site = src.parent / (src.name + "-site")
    env = dict(os.environ, PYTHONPATH=str(site))
    res = subprocess.run([sys.executable, "-c", CHECK, module], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert res.stdout.split() == ["ok", str(next(site.glob(module + ".*.so")))]


@pytest.fixture(scope="module")
def pxd_probe(tmp_path_factory):
    """tests/native/pxd_probe.pyx, which uses every declaration of the shipped
    velder/tidewire.pxd, compiled by Cython and the C compiler against the
    installed header; the folder it is in."""
    from velder import get_include
    out = tmp_path_factory.mktemp("pxd_probe")
    env = _build_env({})
    res = subprocess.run([sys.executable, "-m", "cython", "-3", "-I", get_include(), "-o", str(out / "pxd_probe.c"),
                          str(Path(__file__).parent / "native" / "pxd_probe.pyx")],
                         capture_output=True, text=True, env=env, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    so = out / ("pxd_probe" + sysconfig.get_config_var("EXT_SUFFIX"))
    res = subprocess.run(["gcc", "-shared", "-fPIC", "-O1", "-I", sysconfig.get_paths()["include"], "-I", get_include(),
                          str(out / "pxd_probe.c"), "-o", str(so)], capture_output=True, text=True, env=env, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    return out


PROBE = textwrap.dedent('''
    import pxd_probe as p
    from velder import AsyncDispatcher, AsyncQueue, SyncDispatcher
    from velder.utils.tidewire import CBufferView, VelPipe

    assert p.constants() == {"module": "velder.utils.tidewire.tidewire", "codes": [1, 2, 0, -1, 1, 0, -2, -3, -4]}
    assert p.types() == ([AsyncQueue, CBufferView, VelPipe, SyncDispatcher, AsyncDispatcher], True)
    assert p.converters(b"ab", "cd", bytearray(b"ef")) == [b"ab", b"cd", b"ef", b"ef"]
    try:  # a converter's -1 is the exception it set ("except -1")
        p.converters(b"", "", 5)
    except TypeError:
        pass
    else:
        raise AssertionError("buf_to_cbuf(5) did not raise")
    assert p.view_load(CBufferView(0), b"xy") == (b"xy", 0, False)
    assert p.view_load(CBufferView(3), bytearray(b"zz")) == (b"zz", 3, True)
    assert p.pipe_round_trip(VelPipe(capacity=4, slot_size=64), b"hi") == (1, 1, b"hi", True, True)

    def cb(msg):
        pass
    d = SyncDispatcher(cb, variable_size=True, nonblocking=False, detach=False)
    assert p.dispatcher_fields(d) == ("sync", True, 0, 1, 0, cb, True, True, -1, 1)
    assert p.push(d, b"q") == 1
    d.close()
    assert p.push(d, b"q") == -2
    a = AsyncDispatcher(cb, variable_size=True)
    assert p.dispatcher_fields(a) == ("async", True, 1, cb, True, True, True, -1, 1)
    assert p.push(a, b"q") == 1
    a.close()
    print("ok")
''')


def test_pxd_matches_the_header(pxd_probe, tmp_path):
    # Compiled, every declaration agrees with the header; run, the fields
    # it reads hold what the Python side set.
    env = dict(os.environ, PYTHONPATH=str(pxd_probe))
    res = subprocess.run([sys.executable, "-c", PROBE], cwd=tmp_path, env=env, capture_output=True, text=True,
                         timeout=120)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stdout + res.stderr
