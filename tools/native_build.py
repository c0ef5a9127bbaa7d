"""Builds small native extension modules against velder's installed public
headers, the way a user's extension module would be built.

Used by the test suite (tests/conftest.py) and by the benchmarks (bench/,
the peer producers). The producer harness (tools/native/harness.cpp) is
shared by both and built by harness(). Each module is a configuration of
the CMake sub-project tools/extmodule, which shares the main project's
compiler settings (native/flags.cmake). A configuration (interpreter,
sanitizer, sources, flags, installed include folder) gets its own CMake build
tree under build/<kind>/py<XY>[-asan]/<name>-<digest>/; CMake then rebuilds
the module when its sources or the installed headers change.
"""

import fcntl
import hashlib
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SUBPROJECT = ROOT / "tools" / "extmodule"
HARNESS_DIR = ROOT / "tools" / "native"


class BuildError(RuntimeError):
    """CMake or the compiler failed; the message holds the command and its output."""


def _sanitizer():
    san = os.environ.get("VELDER_SANITIZE", "")
    return san if san == "address" else ""


def _build_dir(kind):
    tag = "py%d%d" % sys.version_info[:2]
    if _sanitizer():
        tag += "-" + _sanitizer()
    return ROOT / "build" / kind / tag


def _tool_env():
    """The environment for CMake and the compiler: the interpreter's own bin
    folder first (the venv's cmake and ninja), and no preloaded sanitizer
    runtime, under which the compiler must not run."""
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def _run(cmd, env, what):
    res = subprocess.run(cmd, capture_output=True, text=True, env=env)
    if res.returncode != 0:
        raise BuildError("%s failed:\n%s\n%s%s" % (what, " ".join(map(str, cmd)), res.stdout, res.stderr))


def compile_extension(name, sources, *, src_dir, kind="tests", extra=(), link_quillet=True, internal=()):
    """Compile `sources` (file names under `src_dir`) into the module `name`,
    put its folder on sys.path and import it.

    The sources see Python.h and velder's public headers (include/velder/*.h,
    as installed). With `link_quillet` the module links libquillet.so.0.
    VELDER_SANITIZE=address in the environment adds ASan+UBSan. Raises
    BuildError when the build fails.

    `internal` lists sources of the repository's native/ tree to compile in as
    well; the module then also sees native/ on the include path (for unit
    tests of internal toolkit pieces, which no user sees).
    """
    from velder.utils.tidewire import get_include

    srcs = [str(Path(src_dir, s).resolve()) for s in sources]
    internal_srcs = [str(ROOT / "native" / s) for s in internal]
    quillet_dir = ""
    if link_quillet:
        import velder.quillet
        quillet_dir = os.path.dirname(os.path.realpath(velder.quillet.library_path()))
    settings = {
        "VELDER_MODULE": name,
        "VELDER_SOURCES": ";".join(srcs),
        "VELDER_INTERNAL_SOURCES": ";".join(internal_srcs),
        "VELDER_INCLUDE_DIR": os.path.realpath(get_include()),
        "VELDER_QUILLET_DIR": quillet_dir,
        "VELDER_EXTRA_FLAGS": ";".join(extra),
        "VELDER_SANITIZE": _sanitizer(),
        "VELDER_WERROR": "ON",
        "VELDER_PYTHON_VERSION": "%d.%d.%d" % sys.version_info[:3],
        "Python_EXECUTABLE": sys.executable,
        # -O2 -g as a user's optimised build, without NDEBUG.
        "CMAKE_BUILD_TYPE": "RelWithDebInfo",
        "CMAKE_CXX_FLAGS_RELWITHDEBINFO": "-O2 -g",
    }
    digest = hashlib.sha256(repr(sorted(settings.items())).encode()).hexdigest()[:16]
    tree = _build_dir(kind) / ("%s-%s" % (name, digest))
    out_dir = tree / "module"
    settings["VELDER_OUTPUT_DIR"] = str(out_dir)
    env = _tool_env()
    tree.mkdir(parents=True, exist_ok=True)
    # Several processes (a test and the subprocesses it starts) may ask for
    # the same module at once; one builds, the others wait and reuse it.
    with open(tree / ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        cmake = shutil.which("cmake", path=env["PATH"])
        if cmake is None:
            raise BuildError("building %s: no cmake found (scripts/setup.sh installs it)" % name)
        if not (tree / "CMakeCache.txt").exists():
            cmd = [cmake, "-S", str(SUBPROJECT), "-B", str(tree)]
            if shutil.which("ninja", path=env["PATH"]):
                cmd += ["-G", "Ninja"]
            cmd += ["-D%s=%s" % kv for kv in settings.items()]
            try:
                _run(cmd, env, "configuring %s" % name)
            except BuildError:
                # A half-made tree would be taken for a configured one.
                (tree / "CMakeCache.txt").unlink(missing_ok=True)
                raise
        _run([cmake, "--build", str(tree)], env, "building %s" % name)
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    if not (out_dir / (name + suffix)).exists():
        raise BuildError("building %s left no %s in %s" % (name, name + suffix, out_dir))
    if str(out_dir) not in sys.path:
        sys.path.insert(0, str(out_dir))
    return __import__(name)


def harness():
    """The `_velder_harness` module (tools/native/harness.cpp): native producer,
    consumer and logging threads that drive the installed package without the
    GIL, for the test suite and the benchmarks. Raises BuildError."""
    return compile_extension("_velder_harness", ["harness.cpp"], src_dir=HARNESS_DIR, kind="tests")
