# Type stubs for the bridge module velder.utils.tidewire.tidewire.
import asyncio as asyncio
import socket
import sys as sys
from typing import Any, Callable, Dict, NoReturn, Optional, SupportsInt

from velder.quillet import DefaultLogger as DefaultLogger

logger: DefaultLogger
# Capsules of the native converters, by function name (see velder/tidewire.h).
__pyx_capi__: Dict[str, Any]
__test__: Dict[Any, Any]

class CBufferView:
    """CBufferView(int msg_kind=4) -> None"""
    def __init__(self, msg_kind: SupportsInt = 4) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn: ...

class VelPipe:
    """VelPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, bool overwrite=False,
    bool block_on_full=False, bool variable_size=False)"""
    def __init__(
        self,
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        zerocopy: object = False,
        overwrite: object = False,
        block_on_full: object = False,
        variable_size: object = False,
    ) -> None: ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn: ...

class SyncDispatcher:
    """SyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False,
    bool overwrite=False, bool block_on_full=False, bool variable_size=False, bool detach=True,
    bool nonblocking=True)"""
    def __init__(
        self,
        callback: Callable[[bytes], Any],
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        zerocopy: object = False,
        overwrite: object = False,
        block_on_full: object = False,
        variable_size: object = False,
        detach: object = True,
        nonblocking: object = True,
    ) -> None: ...
    def setup(self, host: Optional[str] = "127.0.0.1", recvbuf: SupportsInt = 16777216) -> None:
        """SyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"""
        ...
    def close(self) -> None:
        """SyncDispatcher.close(self) -> void"""
        ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn: ...

def setup_socket(blocking: object, recvbuf: SupportsInt) -> socket.socket:
    """setup_socket(bool blocking, int recvbuf)"""
    ...
