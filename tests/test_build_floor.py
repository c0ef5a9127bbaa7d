"""The compilers velder builds with: CMake stops before compiling, naming
what to install, when the compiler is missing or below the floor, and the
extension modules compile with Clang as well as with GCC (which builds the
package for every other test)."""

import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
BIN = Path(sys.executable).parent  # the venv's cmake and ninja


def _cmake(*args, env=None, timeout=600):
    return subprocess.run([str(BIN / "cmake"), *args], env=env, capture_output=True, text=True, timeout=timeout)


def _plain_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env.update(extra)
    return env


def _flat(text):
    # CMake wraps its messages: compare them as one line.
    return " ".join(text.split())


@pytest.mark.parametrize("compiler, version, accepted", [
    ("GNU", "11.4.0", False),
    ("GNU", "12.2.0", True),
    ("Clang", "14.0.6", False),
    ("Clang", "15.0.6", True),
    ("Clang", "19.1.7", True),
])
def test_compiler_floor(compiler, version, accepted, tmp_path):
    script = tmp_path / "check.cmake"
    script.write_text('include("%s")\nvelder_check_compiler_version(%s %s "%s %s")\n'
                      % ((ROOT / "native" / "compiler.cmake").as_posix(), compiler, version, compiler, version))
    res = _cmake("-P", str(script))
    out = _flat(res.stdout + res.stderr)
    if accepted:
        assert res.returncode == 0, out
    else:
        assert res.returncode != 0
        assert "%s %s: too old" % (compiler, version) in out, out
        assert "GCC 12 or newer, or Clang 15 or newer" in out and "apt-get install g++" in out, out


def test_missing_compiler_names_what_to_install(tmp_path):
    res = _cmake("-S", str(ROOT), "-B", str(tmp_path / "b"), "-G", "Ninja",
                 env=_plain_env(CC="no-such-cc", CXX="no-such-c++"), timeout=120)
    out = _flat(res.stdout + res.stderr)
    assert res.returncode != 0
    assert "No C++ compiler was found" in out and "apt-get install g++" in out, out


def _clang():
    """The newest clang++ of at least the floor on PATH (scripts/setup.sh
    installs one), with its C compiler."""
    found = []
    for name in ["clang++"] + ["clang++-%d" % v for v in range(15, 26)]:
        path = shutil.which(name)
        if not path:
            continue
        ver = subprocess.run([path, "-dumpversion"], capture_output=True, text=True).stdout.strip()
        m = re.match(r"(\d+)", ver)
        if m and int(m.group(1)) >= 15:
            found.append((int(m.group(1)), path))
    if not found:
        pytest.fail("no clang++ 15 or newer on PATH: scripts/setup.sh installs one", pytrace=False)
    _, cxx = max(found)
    cc = shutil.which(Path(cxx).name.replace("clang++", "clang"))
    return cxx, cc


def test_extension_modules_compile_with_clang(tmp_path):
    cxx, cc = _clang()
    build = tmp_path / "clang"
    env = _plain_env(PATH=str(BIN) + os.pathsep + os.environ.get("PATH", ""))
    res = _cmake("-S", str(ROOT), "-B", str(build), "-G", "Ninja", "-DCMAKE_CXX_COMPILER=" + cxx,
                 "-DCMAKE_C_COMPILER=" + cc, "-DVELDER_WERROR=ON", "-DCMAKE_BUILD_TYPE=",
                 "-DPython_EXECUTABLE=" + sys.executable, env=env)
    assert res.returncode == 0, res.stdout + res.stderr
    res = _cmake("--build", str(build), "--parallel", str(min(4, os.cpu_count() or 1)), env=env)
    assert res.returncode == 0, res.stdout[-6000:] + res.stderr
    built = sorted(p.name.split(".")[0] for p in build.rglob("*.so"))
    assert {"tidewire", "spsc_queue", "watchpost"} <= set(built), built
