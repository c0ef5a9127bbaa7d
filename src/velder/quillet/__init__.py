"""velder's logging package.

``DefaultLogger()`` returns a small logger whose methods write through the
standard ``logging`` module under the logger name ``velder``, so levels,
handlers and formats are configured the usual way:

    import logging
    logging.basicConfig(level=logging.DEBUG)
    from velder.quillet import DefaultLogger
    DefaultLogger().warn("ring full")

Native code logs through ``libquillet.so.0`` (public header
``velder/quillet.h``); ``native()`` loads that library with ctypes.
"""

import ctypes as _ctypes
import logging as _logging
import os as _os
from typing import Optional as _Optional

__all__ = ["DefaultLogger", "LOGGER_NAME", "native", "library_path"]

LOGGER_NAME = "velder"


def _text(msg: object) -> str:
    # Any argument is logged as its str(); a str() that raises is replaced by
    # a marker instead of propagating, since logging must never fail a caller.
    if isinstance(msg, str):
        return msg
    try:
        return str(msg)
    except Exception as exc:  # noqa: BLE001 - logging never raises
        return "<unprintable %s: %s>" % (type(msg).__name__, type(exc).__name__)


class DefaultLogger:
    """Logger writing to the standard ``logging`` logger ``name`` (default ``velder``).

    Each method takes one message; a non-``str`` message is logged as its
    ``str()``. The message is passed as data, never as a format string, so a
    ``%`` in it is printed as it stands.
    """

    __slots__ = ("_logger",)

    def __init__(self, name: str = LOGGER_NAME) -> None:
        self._logger = _logging.getLogger(name)

    @property
    def logger(self) -> _logging.Logger:
        """The underlying ``logging.Logger``."""
        return self._logger

    def _log(self, level: int, msg: object) -> None:
        if self._logger.isEnabledFor(level):
            self._logger.log(level, "%s", _text(msg))

    def debug(self, msg: object) -> None:
        """Logs ``msg`` at DEBUG level."""
        self._log(_logging.DEBUG, msg)

    def info(self, msg: object) -> None:
        """Logs ``msg`` at INFO level."""
        self._log(_logging.INFO, msg)

    def warn(self, msg: object) -> None:
        """Logs ``msg`` at WARNING level (``warning`` is the same method)."""
        self._log(_logging.WARNING, msg)

    warning = warn

    def error(self, msg: object) -> None:
        """Logs ``msg`` at ERROR level."""
        self._log(_logging.ERROR, msg)

    def __repr__(self) -> str:
        return "<DefaultLogger %r>" % (self._logger.name,)


def library_path() -> str:
    """Path of the installed ``libquillet.so.0``."""
    return _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "libquillet.so.0")


_native: _Optional[_ctypes.CDLL] = None


def native() -> _ctypes.CDLL:
    """Return ``libquillet.so.0`` loaded through ctypes, with typed functions."""
    global _native
    if _native is None:
        lib = _ctypes.CDLL(library_path())
        lib.quillet_log.argtypes = [_ctypes.c_int, _ctypes.c_char_p, _ctypes.c_char_p]
        lib.quillet_log.restype = _ctypes.c_int
        lib.quillet_set_fd.argtypes = [_ctypes.c_int]
        lib.quillet_set_fd.restype = _ctypes.c_int
        lib.quillet_set_level.argtypes = [_ctypes.c_int]
        lib.quillet_set_level.restype = _ctypes.c_int
        lib.quillet_get_level.restype = _ctypes.c_int
        lib.quillet_version.restype = _ctypes.c_char_p
        lib.quillet_lines_written.restype = _ctypes.c_ulonglong
        _native = lib
    return _native
