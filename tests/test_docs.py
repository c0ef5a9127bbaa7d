"""The documented way of producing, and the README's snippets, as a user
meets them: examples/producer is built with setuptools against the installed
headers and run; every Python snippet of README.md runs as written; the
snippets that quote an example file match that file."""

import os
import re
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
EXAMPLE = ROOT / "examples" / "producer"
README = ROOT / "README.md"


def _env(extra_path=None):
    # The compiler and the snippets run as a user's would: without a
    # preloaded sanitizer runtime for the compiler, with the built example
    # importable.
    env = dict(os.environ)
    if extra_path is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(extra_path), env.get("PYTHONPATH")]))
    return env


@pytest.fixture(scope="module")
def built_example(tmp_path_factory):
    """examples/producer copied to a temporary folder and built in place with
    setuptools, warnings as errors."""
    where = tmp_path_factory.mktemp("producer")
    for f in EXAMPLE.iterdir():
        if f.is_file():
            shutil.copy(f, where / f.name)
    env = {k: v for k, v in _env().items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["CFLAGS"] = "-Wall -Wextra -Werror"
    res = subprocess.run([sys.executable, "setup.py", "-q", "build_ext", "--inplace"], cwd=where, env=env,
                         capture_output=True, text=True, timeout=300)
    assert res.returncode == 0, res.stdout + res.stderr
    assert list(where.glob("velder_producer*.so")), res.stdout
    return where


def _python(code, cwd, timeout=120):
    return subprocess.run([sys.executable, "-c", code], cwd=cwd, env=_env(cwd), capture_output=True, text=True,
                          timeout=timeout)


def test_example_runs_against_both_dispatchers(built_example):
    res = subprocess.run([sys.executable, "run.py"], cwd=built_example, env=_env(built_example),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stdout + res.stderr
    assert "SyncDispatcher: 10000 messages" in res.stdout
    assert "AsyncDispatcher: 10000 messages" in res.stdout


def test_example_checks_what_it_is_given(built_example):
    # The type check is what keeps a producer from reading push_fn out of an
    # object of another layout; a subclass is fine, a closed dispatcher
    # refuses every push.
    code = textwrap.dedent('''
        import velder_producer
        from velder import SyncDispatcher, AsyncQueue, SPSCQueue
        from velder.utils.tidewire import VelPipe
        for bad in (object(), SPSCQueue(), VelPipe(), SyncDispatcher):
            try:
                velder_producer.start(bad, 1)
            except TypeError as e:
                assert "SyncDispatcher or an AsyncDispatcher" in str(e), e
            else:
                raise AssertionError(bad)
        try:
            velder_producer.start(SyncDispatcher.__new__(SyncDispatcher), 1)
        except ValueError:
            pass
        else:
            raise AssertionError("uninitialised dispatcher accepted")

        class Mine(SyncDispatcher):
            pass
        d = Mine(print)
        d.close()
        assert velder_producer.start(d, 5).join() == (0, 0, -2)
        print("ok")
    ''')
    res = _python(code, built_example)
    assert res.returncode == 0 and res.stdout.strip() == "ok", res.stdout + res.stderr


def _readme_blocks(lang):
    text = README.read_text()
    return [(text.count("\n", 0, m.start()) + 2, m.group(1))
            for m in re.finditer(r"^```%s\n(.*?)^```" % lang, text, re.S | re.M)]


def _python_blocks():
    return [pytest.param(code, id="README.md:%d" % line) for line, code in _readme_blocks("python")]


@pytest.mark.parametrize("code", _python_blocks())
def test_readme_python_snippet_runs(code, built_example, tmp_path):
    first = code.splitlines()[0]
    quoted = re.fullmatch(r"# (examples/\S+)", first)
    if quoted:
        # A snippet that shows an example file shows all of it, as it is.
        assert code.split("\n", 1)[1] == (ROOT / quoted.group(1)).read_text()
        return
    script = tmp_path / "snippet.py"
    script.write_text(code)
    res = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=_env(built_example),
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, code + "\n" + res.stdout + res.stderr


def test_readme_c_excerpts_quote_the_example():
    # Each C snippet marked "from examples/..." holds lines of that file, in
    # the file's order ("/* ... */" lines stand for the code left out).
    checked = 0
    for line, code in _readme_blocks("c"):
        lines = code.splitlines()
        m = re.fullmatch(r"/\* from (examples/\S+) \*/", lines[0])
        if not m:
            continue
        source = [s.strip() for s in (ROOT / m.group(1)).read_text().splitlines()]
        pos = 0
        for wanted in lines[1:]:
            if not wanted.strip() or wanted.strip().startswith("/* ..."):
                continue
            try:
                pos = source.index(wanted.strip(), pos) + 1
            except ValueError:
                pytest.fail("README.md:%d: %r is not in %s (in this order)" % (line, wanted, m.group(1)))
        checked += 1
    assert checked, "README.md quotes no example C code"
