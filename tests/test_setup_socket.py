"""setup_socket: the wake-up socket, its receive buffer and its log lines."""

import builtins
import errno
import json
import logging
import shutil
import socket
import subprocess
import sys
import textwrap
import traceback
import types

import pytest

import velder.utils.tidewire.tidewire as tw
from _support import run_json
from velder.quillet import DefaultLogger

CAP_TEXT = "SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."
ENTRY = "velder.utils.tidewire.tidewire.setup_socket"


class Capture(logging.Handler):
    def __init__(self):
        super().__init__(logging.DEBUG)
        self.lines = []

    def emit(self, record):
        self.lines.append((record.levelname, record.getMessage()))


@pytest.fixture
def log():
    logger = logging.getLogger("velder")
    handler, old = Capture(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler.lines
    logger.removeHandler(handler)
    logger.setLevel(old)


def rcvbuf(sock):
    return sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


def has_net_admin():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("CapEff:"):
                return bool(int(line.split()[1], 16) & (1 << 12))
    return False


@pytest.mark.parametrize("blocking,recvbuf", [(True, 0), (False, -5), (1.5, 0), (None, 0)])
def test_no_buffer_option_without_positive_size(log, blocking, recvbuf):
    with tw.setup_socket(blocking, recvbuf) as s:
        assert (s.family, s.type) == (socket.AF_INET, socket.SOCK_DGRAM)
        assert s.getblocking() == bool(blocking)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
            assert rcvbuf(s) == rcvbuf(plain)          # the system's default
        assert log == [("DEBUG", "SO_RCVBUF= %d" % rcvbuf(s))]
        assert s.getsockname() == ("0.0.0.0", 0)       # not bound


@pytest.mark.skipif(not has_net_admin(), reason="needs CAP_NET_ADMIN")
def test_forced_size_with_capability(log):
    with tw.setup_socket(True, 1 << 22) as s:
        assert rcvbuf(s) >= 1 << 22                    # beyond rmem_max: the forced size took
        assert log == [("DEBUG", "SO_RCVBUF= %d" % rcvbuf(s))]


@pytest.mark.skipif(shutil.which("setpriv") is None, reason="needs setpriv (util-linux)")
def test_fallback_without_capability():
    code = textwrap.dedent('''
        import json, logging, socket
        lines = []
        class H(logging.Handler):
            def emit(self, r):
                lines.append([r.levelname, r.getMessage()])
        log = logging.getLogger("velder")
        log.addHandler(H())
        log.setLevel(logging.DEBUG)
        import velder.utils.tidewire.tidewire as tw
        s = tw.setup_socket(True, 16777216)
        plain = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        print(json.dumps({"lines": lines, "rcvbuf": s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF),
                          "default": plain.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)}))
    ''')
    proc = subprocess.run(["setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                           sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    dropped = json.loads(proc.stdout.strip().splitlines()[-1])
    assert dropped["lines"] == [["WARNING", CAP_TEXT], ["DEBUG", "SO_RCVBUF= %d" % dropped["rcvbuf"]]]
    assert dropped["rcvbuf"] > dropped["default"]      # the plain SO_RCVBUF was set
    if has_net_admin():
        kept = run_json(code)
        assert kept["lines"] == [["DEBUG", "SO_RCVBUF= %d" % kept["rcvbuf"]]]


class ScriptedSocket(socket.socket):
    """A socket whose setsockopt calls are recorded and may raise."""
    calls = []
    fail_force = None
    fail_plain = None

    def setsockopt(self, level, option, value):
        type(self).calls.append((level, option, value))
        if option == 33 and self.fail_force is not None:
            raise self.fail_force
        if option == socket.SO_RCVBUF and self.fail_plain is not None:
            raise self.fail_plain
        return super().setsockopt(level, option, value)


@pytest.fixture
def scripted(monkeypatch):
    ScriptedSocket.calls = []
    monkeypatch.setattr(socket, "socket", ScriptedSocket)
    monkeypatch.setattr(ScriptedSocket, "fail_force", None)
    monkeypatch.setattr(ScriptedSocket, "fail_plain", None)
    return ScriptedSocket


@pytest.mark.parametrize("error,text", [
    (OSError(errno.EPERM, "denied"), CAP_TEXT),
    (PermissionError(errno.EACCES, "denied"), CAP_TEXT),
    (OSError(errno.EINVAL, "bad value"), "WARNING: SO_RCVBUFFORCE failed ([Errno 22] bad value). Falling back."),
    (OSError("no errno"), "WARNING: SO_RCVBUFFORCE failed (no errno). Falling back."),
])
def test_forced_size_refused(log, scripted, error, text):
    scripted.fail_force = error
    with tw.setup_socket(False, 65536) as s:
        assert type(s) is ScriptedSocket
        assert scripted.calls == [(socket.SOL_SOCKET, 33, 65536), (socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)]
        assert log == [("WARNING", text), ("DEBUG", "SO_RCVBUF= %d" % rcvbuf(s))]


def test_other_errors_of_the_forced_call_propagate(log, scripted):
    scripted.fail_force = ValueError("not an OSError")
    with pytest.raises(ValueError) as info:
        tw.setup_socket(True, 4096)
    assert [f.name for f in traceback.extract_tb(info.tb)][-2:] == [ENTRY, "setsockopt"]
    assert log == []


def test_fallback_failure_has_the_first_error_as_context(log, scripted):
    first = OSError(errno.EPERM, "denied")
    scripted.fail_force = first
    scripted.fail_plain = OSError(errno.ENOBUFS, "also refused")
    with pytest.raises(OSError) as info:
        tw.setup_socket(True, 4096)
    assert info.value is scripted.fail_plain and info.value.__context__ is first
    assert log == [("WARNING", CAP_TEXT)]


def test_not_linux_sets_plain_size(log, scripted, monkeypatch):
    monkeypatch.setattr(tw, "sys", types.SimpleNamespace(platform="darwin"))
    with tw.setup_socket(True, 65536) as s:
        assert scripted.calls == [(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)]
        assert log == [("DEBUG", "SO_RCVBUF= %d" % rcvbuf(s))]


class Recorder:
    def __init__(self, fail=None):
        self.calls, self.fail = [], fail

    def warn(self, *args):
        self.calls.append(("warn", args))

    def debug(self, *args):
        self.calls.append(("debug", args))
        if self.fail:
            raise self.fail


def test_logger_is_read_from_the_module_at_each_call(monkeypatch):
    rec = Recorder()
    monkeypatch.setattr(tw, "logger", rec)
    tw.setup_socket(True, 0).close()
    [(method, (text,))] = rec.calls
    assert method == "debug" and type(text) is str and text.startswith("SO_RCVBUF= ")


def test_logger_failure_propagates(monkeypatch):
    monkeypatch.setattr(tw, "logger", Recorder(fail=LookupError("log down")))
    with pytest.raises(LookupError, match="log down") as info:
        tw.setup_socket(True, 0)
    assert ENTRY in [f.name for f in traceback.extract_tb(info.tb)]


def test_module_global_falls_back_to_builtins(monkeypatch):
    monkeypatch.delattr(tw, "logger")
    with pytest.raises(NameError) as info:
        tw.setup_socket(True, 0)
    assert str(info.value) == "name 'logger' is not defined"
    rec = Recorder()
    monkeypatch.setattr(builtins, "logger", rec, raising=False)
    tw.setup_socket(True, 0).close()
    assert rec.calls and rec.calls[0][0] == "debug"


@pytest.mark.parametrize("args,kwargs,exc,text", [
    ((), {}, TypeError, "setup_socket() takes exactly 2 positional arguments (0 given)"),
    ((True,), {}, TypeError, "setup_socket() takes exactly 2 positional arguments (1 given)"),
    ((True, 1, 2), {}, TypeError, "setup_socket() takes exactly 2 positional arguments (3 given)"),
    ((), {"blocking": True}, TypeError, "setup_socket() takes exactly 2 positional arguments (1 given)"),
    ((), {"recvbuf": 0}, TypeError, "setup_socket() takes exactly 2 positional arguments (0 given)"),
    ((True, 0), {"size": 1}, TypeError, "setup_socket() got an unexpected keyword argument 'size'"),
    ((True, 0), {"blocking": 1}, TypeError, "setup_socket() got multiple values for keyword argument 'blocking'"),
    ((True, "10"), {}, TypeError, "an integer is required"),
    ((True, 2**40), {}, OverflowError, "value too large to convert to int"),
    ((True, -2**40), {}, OverflowError, "value too large to convert to int"),
])
def test_argument_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        tw.setup_socket(*args, **kwargs)
    assert str(info.value) == text
    assert traceback.extract_tb(info.tb)[-1].name == ENTRY


def test_keywords_and_metadata(log):
    tw.setup_socket(recvbuf=0, blocking=False).close()
    assert tw.setup_socket.__doc__ == "setup_socket(bool blocking, int recvbuf)"
    assert (tw.setup_socket.__name__, tw.setup_socket.__module__) == ("setup_socket", tw.__name__)


def test_default_logger_is_the_velder_logger():
    assert isinstance(tw.logger, DefaultLogger) and tw.logger.logger.name == "velder"
