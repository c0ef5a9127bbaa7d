"""Builds small native extension modules against velder's installed public
headers, the way a user's extension module would be built.

Used by the test suite (tests/conftest.py, the producer harness) and by the
benchmarks (bench/, the peer producers). A module is rebuilt only when its
sources, the installed headers or the flags change; each build lands in its
own folder under build/<kind>/py39/<digest>/ and is imported from there.
"""

import hashlib
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


class BuildError(RuntimeError):
    """The compiler failed; the message holds the command and its output."""


def _build_dir(kind):
    return ROOT / "build" / kind / ("py%d%d" % sys.version_info[:2])


def compile_extension(name, sources, *, src_dir, kind="tests", extra=(), link_quillet=True, internal=()):
    """Compile `sources` (file names under `src_dir`) into the module `name`,
    put its folder on sys.path and import it.

    The sources see Python.h and velder's public headers (include/velder/*.h,
    as installed). With `link_quillet` the module links libquillet.so.0.
    VELDER_SANITIZE=address in the environment adds ASan+UBSan. Raises
    BuildError when the compiler fails.

    `internal` lists sources of the repository's native/ tree to compile in as
    well; the module then also sees native/ on the include path (for unit
    tests of internal toolkit pieces, which no user sees).
    """
    from velder.utils.tidewire import get_include

    inc = get_include()
    native = ROOT / "native"
    srcs = [Path(src_dir) / s for s in sources] + [native / s for s in internal]
    flags = ["-std=c++20", "-O2", "-g", "-shared", "-fPIC", "-pthread",
             "-Wall", "-Wextra", "-Werror", "-Wno-missing-field-initializers",
             "-I" + sysconfig.get_paths()["include"], "-I" + inc]
    if os.environ.get("VELDER_SANITIZE", "") == "address":
        flags += ["-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
    headers = []
    if internal:
        flags.append("-I" + str(native))
        headers = sorted(native.glob("cpy/*.hpp"))
    flags += list(extra)
    libs = []
    if link_quillet:
        import velder.quillet
        quillet_dir = os.path.dirname(velder.quillet.library_path())
        libs = ["-L" + quillet_dir, "-l:libquillet.so.0", "-Wl,-rpath," + quillet_dir]
    libs.append("-ldl")
    digest = hashlib.sha256()
    for p in srcs + headers:
        digest.update(p.read_bytes())
    for root, _, files in os.walk(inc):
        for f in sorted(files):
            digest.update(Path(root, f).read_bytes())
    digest.update(" ".join(flags + libs).encode())
    out_dir = _build_dir(kind) / digest.hexdigest()[:16]
    out = out_dir / (name + sysconfig.get_config_var("EXT_SUFFIX"))
    if not out.exists():
        out_dir.mkdir(parents=True, exist_ok=True)
        tmp = out.with_suffix(".tmp%d" % os.getpid())
        cmd = [os.environ.get("CXX", "g++"), *flags, *map(str, srcs), "-o", str(tmp), *libs]
        # The compiler must not run under a preloaded sanitizer runtime.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
        res = subprocess.run(cmd, capture_output=True, text=True, env=env)
        if res.returncode != 0:
            raise BuildError("building %s failed:\n%s\n%s" % (name, " ".join(cmd), res.stderr))
        os.replace(tmp, out)
    if str(out_dir) not in sys.path:
        sys.path.insert(0, str(out_dir))
    return __import__(name)
