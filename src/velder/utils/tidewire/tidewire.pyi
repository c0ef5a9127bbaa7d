# Type stubs for the bridge module velder.utils.tidewire.tidewire.
import asyncio as asyncio
import socket
import sys as sys
from typing import Any, Awaitable, Callable, Dict, NoReturn, Optional, SupportsInt

from velder.quillet import DefaultLogger as DefaultLogger

logger: DefaultLogger
# Capsules of the native converters, by function name (see velder/tidewire.h).
__pyx_capi__: Dict[str, Any]
__test__: Dict[Any, Any]

class AsyncDispatcher:
    """AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False,
    bool zerocopy=False, bool variable_size=False)"""
    def __init__(
        self,
        callback: Callable[[bytes], Awaitable[Any]],
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        overwrite: object = False,
        zerocopy: object = False,
        variable_size: object = False,
    ) -> None: ...
    def setup(self, host: Optional[str] = "127.0.0.1", recvbuf: SupportsInt = 16777216) -> None:
        """AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"""
        ...
    async def _AsyncDispatcher__reader(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None:
        """AsyncDispatcher.__reader(self, loop, sock)"""
        ...
    async def _AsyncDispatcher__reader_var(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None:
        """AsyncDispatcher.__reader_var(self, loop, sock)"""
        ...
    def close(self) -> None:
        """AsyncDispatcher.close(self) -> None"""
        ...
    def __reduce__(self) -> NoReturn: ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn: ...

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

from typing import Awaitable, Callable, Coroutine, Optional, Tuple, Type, TypeVar, Union

_AQ = TypeVar("_AQ", bound="AsyncQueue")

class AsyncQueue:
    """AsyncQueue(loop=None, size_t slot_size=1024, size_t capacity=16384, bool overwrite=False,
    bool zerocopy=False, bool block_on_full=False)"""
    def __init__(
        self,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        slot_size: SupportsInt = 1024,
        capacity: SupportsInt = 16384,
        overwrite: object = False,
        zerocopy: object = False,
        block_on_full: object = False,
    ) -> None: ...
    def start_dispatcher(self, callback: Callable[[bytes], Awaitable[Any]]) -> None: ...
    def push_buf(self, msg: Any) -> Coroutine[Any, Any, int]: ...
    def push_obj(self, msg: Any) -> Coroutine[Any, Any, int]: ...
    def push_str(self, msg: str) -> Coroutine[Any, Any, int]: ...
    def pop(self) -> Coroutine[Any, Any, bytes]: ...
    def _AsyncQueue__dispatch(self) -> Coroutine[Any, Any, NoReturn]: ...
    def shutdown(self, *excinfo: Any) -> Coroutine[Any, Any, None]: ...
    def qsize(self) -> int:
        """Number of messages waiting in the ring queue, as asyncio.Queue.qsize()."""
        ...
    def __aenter__(self: _AQ) -> Coroutine[Any, Any, _AQ]:
        """`async with AsyncQueue() as q:` gives the queue itself."""
        ...
    def __aexit__(self, exc_type: Any, exc: Any, tb: Any) -> Coroutine[Any, Any, None]:
        """Awaits self.shutdown() when the block ends; an exception of the block goes on."""
        ...
    def __repr__(self) -> str: ...
    def __reduce__(self) -> Union[Tuple[Any, Tuple[Any, ...]], Tuple[Any, Tuple[Any, ...], Tuple[Any, ...]]]: ...
    def __setstate__(self, __pyx_state: Tuple[Any, ...]) -> None: ...

def __pyx_unpickle_AsyncQueue(
    __pyx_type: Type[_AQ], __pyx_checksum: SupportsInt, __pyx_state: Optional[Tuple[Any, ...]]
) -> _AQ:
    """__pyx_unpickle_AsyncQueue(__pyx_type, long __pyx_checksum, tuple __pyx_state)"""
    ...
