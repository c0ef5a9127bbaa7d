"""The package's metadata says what is built and tested: requires-python,
the version classifiers and the interpreters the build scripts look for
(scripts/find-python.sh, which .ci/run and `make wheels` loop over) name the
same CPython versions, and the installed metadata is the project's."""

import importlib.metadata
import re
import subprocess
import sys
from pathlib import Path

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
