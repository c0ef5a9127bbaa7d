"""The logging package and its native library."""

import logging
import os
import subprocess
import sys

import pytest

import velder.quillet as quillet
from velder.quillet import DefaultLogger

# Native logging threads must all be gone after each test.
pytestmark = pytest.mark.hygiene


class _Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)


@pytest.fixture
def captured():
    log = logging.getLogger("velder")
    handler = _Capture()
    old = log.level
    log.addHandler(handler)
    log.setLevel(logging.DEBUG)
    yield handler.records
    log.removeHandler(handler)
    log.setLevel(old)


class Unprintable:
    def __str__(self):
        raise ValueError("no")


@pytest.mark.parametrize("method,level", [
    ("debug", logging.DEBUG), ("info", logging.INFO),
    ("warn", logging.WARNING), ("error", logging.ERROR)])
def test_methods_reach_the_velder_logger(captured, method, level):
    getattr(DefaultLogger(), method)("x %s 100%")
    [rec] = captured
    assert (rec.name, rec.levelno, rec.getMessage()) == ("velder", level, "x %s 100%")


@pytest.mark.parametrize("arg,text", [(12, "12"), (None, "None"), (b"ab", "b'ab'")])
def test_non_str_is_logged_as_its_str(captured, arg, text):
    DefaultLogger().warn(arg)
    assert captured[-1].getMessage() == text


def test_failing_str_never_raises(captured):
    DefaultLogger().warn(Unprintable())
    assert captured[-1].getMessage() == "<unprintable Unprintable: ValueError>"


def test_levels_are_configured_the_usual_way(captured):
    logging.getLogger("velder").setLevel(logging.WARNING)
    lg = DefaultLogger()
    lg.debug("hidden")
    lg.warn("shown")
    assert [r.getMessage() for r in captured] == ["shown"]


def test_library_carries_its_soname():
    path = quillet.library_path()
    assert os.path.basename(path) == "libquillet.so.0" and os.path.isfile(path)
    out = subprocess.run(["readelf", "-d", path], capture_output=True, text=True).stdout
    assert "Library soname: [libquillet.so.0]" in out


def _read_fd_lines(fd):
    os.lseek(fd, 0, os.SEEK_SET)
    data = b""
    while True:
        chunk = os.read(fd, 1 << 16)
        if not chunk:
            return data.decode().splitlines()
        data += chunk


def test_native_threads_log_whole_lines(harness, tmp_path):
    lib = quillet.native()
    fd = os.open(str(tmp_path / "log"), os.O_RDWR | os.O_CREAT)
    old = lib.quillet_set_fd(fd)
    try:
        assert harness.log_threads(6, 500) == 0
        assert lib.quillet_log(30, b"velder", b"from ctypes") > 0
    finally:
        lib.quillet_set_fd(old)
    lines = _read_fd_lines(fd)
    os.close(fd)
    assert len(lines) == 3001
    seen = {}
    for line in lines[:-1]:
        head, _, body = line.partition(" INFO harness: thread ")
        assert body, line
        t, _, i = body.partition(" line ")
        assert int(i) == seen.get(t, -1) + 1   # whole lines, in order per thread
        seen[t] = int(i)
    assert lines[-1].endswith(" WARN velder: from ctypes")


def test_get_include_points_at_installed_headers():
    from velder.utils.tidewire import get_include
    inc = get_include()
    assert os.path.isfile(os.path.join(inc, "velder", "quillet.h"))
    assert inc.startswith(os.path.dirname(os.path.dirname(quillet.__file__)))
