"""Shared fixtures: the native producer harness, built against the installed
public headers the way a user's extension module would be."""

import hashlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

HERE = Path(__file__).resolve().parent
BUILD = HERE.parent / "build" / "tests" / ("py%d%d" % sys.version_info[:2])


def _compile_extension(name, sources, extra=(), deps=()):
    """Compile tests/native sources into an importable module under BUILD.

    Rebuilt when the sources, `deps` (more files, relative to tests/native),
    the installed headers or the flags change.
    """
    from velder.utils.tidewire import get_include
    import velder.quillet

    inc = get_include()
    quillet_dir = os.path.dirname(velder.quillet.library_path())
    srcs = [HERE / "native" / s for s in sources]
    flags = ["-std=c++20", "-O2", "-g", "-shared", "-fPIC", "-pthread",
             "-Wall", "-Wextra", "-Werror", "-Wno-missing-field-initializers",
             "-I" + sysconfig.get_paths()["include"], "-I" + inc]
    san = os.environ.get("VELDER_SANITIZE", "")
    if san == "address":
        flags += ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
    flags += list(extra)
    libs = ["-L" + quillet_dir, "-l:libquillet.so.0", "-Wl,-rpath," + quillet_dir]
    digest = hashlib.sha256()
    for p in [*srcs, *(HERE / "native" / d for d in deps)]:
        digest.update(p.read_bytes())
    for root, _, files in os.walk(inc):
        for f in sorted(files):
            digest.update(Path(root, f).read_bytes())
    digest.update(" ".join(flags + libs).encode())
    out_dir = BUILD / digest.hexdigest()[:16]
    out = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not out.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        tmp = out.with_suffix(".tmp%d" % os.getpid())
        cmd = [os.environ.get("CXX", "g++"), *flags, *map(str, srcs), "-o", str(tmp), *libs]
        res = subprocess.run(cmd, capture_output=True, text=True)
        if res.returncode != 0:
            pytest.fail("building %s failed:\n%s\n%s" % (name, " ".join(cmd), res.stderr), pytrace=False)
        os.replace(tmp, out)
    if str(out_dir) not in sys.path:
        sys.path.insert(0, str(out_dir))
    return __import__(name)


@pytest.fixture(scope="session")
def harness():
    """The `_velder_harness` module (native producer and consumer threads)."""
    return _compile_extension("_velder_harness", ["harness.cpp"])


TOOLKIT = HERE.parent / "native" / "cpy"


@pytest.fixture(scope="session")
def probe():
    """`_velder_toolkit_probe`: the C-API toolkit's pieces, driven directly."""
    sources = ["toolkit_probe.cpp"] + ["../../native/cpy/" + p.name for p in sorted(TOOLKIT.glob("*.cpp"))]
    headers = ["../../native/cpy/" + p.name for p in sorted(TOOLKIT.glob("*.hpp"))]
    return _compile_extension("_velder_toolkit_probe", sources, deps=headers)
