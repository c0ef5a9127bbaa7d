"""The companion module velder.utils.watchpost.watchpost: no contents, and
its import loads libquillet.so.0 through its run-time search path."""

import importlib
import shutil
import subprocess
import sys

import pytest

import velder.quillet
import velder.utils.watchpost.watchpost as wp
from _support import run_python

NAME = "velder.utils.watchpost.watchpost"


def test_only_standard_attributes():
    assert set(vars(wp)) == {"__name__", "__doc__", "__loader__", "__file__", "__package__", "__spec__",
                             "__builtins__", "__test__"}
    assert wp.__doc__ is None and wp.__test__ == {}
    assert wp.__name__ == NAME and wp.__package__ == "velder.utils.watchpost"


def test_second_import_returns_the_same_module():
    saved = sys.modules.pop(NAME)
    try:
        assert importlib.import_module(NAME) is wp
    finally:
        sys.modules[NAME] = saved


def test_import_loads_libquillet():
    res = run_python('''
        import velder.utils.watchpost.watchpost
        print([l.split()[-1] for l in open("/proc/self/maps") if "libquillet" in l][0])
    ''')
    assert res.returncode == 0, res.stderr
    assert res.stdout.strip() == velder.quillet.library_path()


@pytest.mark.skipif(shutil.which("readelf") is None, reason="needs readelf (binutils)")
def test_needed_library_and_runpath():
    out = subprocess.run(["readelf", "-d", wp.__file__], capture_output=True, text=True, check=True).stdout
    assert "Shared library: [libquillet.so.0]" in out
    assert "Library runpath: [$ORIGIN:$ORIGIN/../../quillet]" in out
    assert "(RPATH)" not in out


def copy_module(tmp_path, with_library):
    """The module (and maybe the library) copied to a folder of its own, to be
    imported there as the top-level module `watchpost`."""
    shutil.copy(wp.__file__, tmp_path)
    if with_library:
        shutil.copy(velder.quillet.library_path(), tmp_path)
    return str(tmp_path)


def test_missing_library_fails_import(tmp_path):
    folder = copy_module(tmp_path, with_library=False)
    res = run_python('''
        import sys
        sys.path.insert(0, sys.argv[1])
        try:
            import watchpost
        except ImportError as e:
            print("ImportError:", e)
    ''', folder, env={"LD_LIBRARY_PATH": ""})
    assert res.returncode == 0, res.stderr
    assert res.stdout.startswith("ImportError:") and "libquillet.so.0" in res.stdout


def test_library_beside_the_module_is_found(tmp_path):
    folder = copy_module(tmp_path, with_library=True)
    res = run_python('''
        import sys
        sys.path.insert(0, sys.argv[1])
        import watchpost
        print(sorted(vars(watchpost)))
    ''', folder, env={"LD_LIBRARY_PATH": ""})
    assert res.returncode == 0, res.stderr
    assert "__test__" in res.stdout
