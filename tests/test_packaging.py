"""The package's metadata says what is built and tested: requires-python,
the version classifiers and the interpreters the build scripts look for
(scripts/find-python.sh, which .ci/run and `make wheels` loop over) name the
same CPython versions, and the installed metadata is the project's."""

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

import pytest
from packaging.specifiers import SpecifierSet

try:
    import tomllib
except ImportError:
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
PROJECT = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
CANDIDATES = ["3.%d" % minor for minor in range(6, 20)]


def supported_by_scripts():
    out = subprocess.run([str(ROOT / "scripts" / "find-python.sh"), "--supported"],
                         capture_output=True, text=True, check=True).stdout
    return out.split()


def classifier_versions(classifiers):
    return [m.group(1) for c in classifiers
            for m in [re.fullmatch(r"Programming Language :: Python :: (3\.\d+)", c)] if m]


def test_versions_agree():
    scripts = supported_by_scripts()
    allowed = SpecifierSet(PROJECT["requires-python"])
    assert [v for v in CANDIDATES if v + ".0" in allowed] == scripts
    assert classifier_versions(PROJECT["classifiers"]) == scripts
    assert "%d.%d" % sys.version_info[:2] in scripts


def test_installed_metadata_is_the_projects():
    meta = importlib.metadata.metadata("velder")
    assert SpecifierSet(meta["Requires-Python"]) == SpecifierSet(PROJECT["requires-python"])
    assert sorted(meta.get_all("Classifier")) == sorted(PROJECT["classifiers"])


def find_python(*args):
    return subprocess.run([str(ROOT / "scripts" / "find-python.sh"), *args], capture_output=True, text=True)


def test_find_python_takes_an_interpreter_path():
    res = find_python("--version", sys.executable)
    assert (res.returncode, res.stdout.strip()) == (0, "%d.%d" % sys.version_info[:2])


@pytest.mark.parametrize("choice, message", [
    ("3.8", "velder supports CPython 3.9 3.10 3.11 3.12 3.13, not 3.8"),
    ("3.14", "velder supports CPython 3.9 3.10 3.11 3.12 3.13, not 3.14"),
    ("/nonexistent/python3", "PYTHON=/nonexistent/python3 is not a working CPython interpreter"),
    ("/bin/true", "PYTHON=/bin/true is not a working CPython interpreter"),
])
def test_find_python_refuses(choice, message):
    res = find_python(choice)
    assert res.returncode == 1 and res.stdout == ""
    assert message in res.stderr
