"""The bridge: the extension module velder.utils.tidewire.tidewire.

Messages are bytes. Native producer threads push them (without the GIL)
through the ``push_fn`` of a dispatcher, declared in ``<velder/tidewire.h>``;
Python receives each one as a new ``bytes`` object.

Results of a push, as the ring queue gives them: 1 stored, 2 stored after
older unread messages were overwritten (``overwrite``), 0 full (nothing
stored: try again later), -1 longer than the largest message, -2 closed,
-3 the ring carries the other family of messages.
"""
import asyncio as asyncio
import socket
import sys as sys
from types import TracebackType
from typing import (Any, Awaitable, Callable, Coroutine, Dict, List, Literal, NoReturn, Optional, SupportsInt, Tuple,
                    Type, TypeVar, Union, overload)

from typing_extensions import disjoint_base

from velder.quillet import DefaultLogger as DefaultLogger

logger: DefaultLogger
# Capsules of the native converters, by function name (see velder/tidewire.h).
__pyx_capi__: Dict[str, Any]
__test__: Dict[Any, Any]

_AD = TypeVar("_AD", bound="AsyncDispatcher")
_SD = TypeVar("_SD", bound="SyncDispatcher")
_AQ = TypeVar("_AQ", bound="AsyncQueue")

@disjoint_base
class AsyncDispatcher:
    """Delivers native producers' messages to ``await callback(msg)`` on an
    asyncio event loop, one message at a time and in order.

    Arguments: ``callback`` is called with each message as ``bytes`` and must
    return an awaitable (an ``async def`` function fits); ``capacity`` and
    ``slot_size``: the ring holds ``capacity`` messages of up to
    ``slot_size`` bytes (with ``variable_size``, records packed into
    ``capacity * slot_size`` bytes); ``overwrite``: a full ring drops its
    oldest messages instead of refusing new ones; ``zerocopy``: the ring's
    pop hands out pointers into the ring (no effect for Python callbacks);
    ``variable_size``: use the variable-size record family.

    ``coalesce`` (keyword only): by default every stored message sends one
    wake-up datagram, which costs the producer a ``sendto`` and the loop a
    ``sock_recv`` per message. With ``coalesce=True`` a push sends one only
    when the reader has announced that it is about to wait on the socket, so
    a burst of messages costs one datagram; no wake-up is lost. Choose it
    for many small messages that arrive in bursts; keep the default when
    something counts the datagrams on the socket (one per stored message).

    Call ``setup()`` inside the running loop; native code then pushes with
    ``d->push_fn(d, data, len)``. Use as ``with AsyncDispatcher(cb) as d:``
    to have ``close()`` called at the end of the block, or ``async with``.

    ``batch`` (keyword only): with ``batch=True`` (up to 1024) or
    ``batch=N`` (up to N) the callback is awaited with a ``list`` of
    ``bytes``: the messages waiting in the ring, in order, at most that many
    per await; a list also ends once its messages hold 64 KiB. After a
    batch that emptied the ring the reader lets the loop run once before
    it looks again, so that batches fill. Off by default (False, None or
    0).

    When the callback raises (or returns something that cannot be awaited),
    the reader task ends with that exception and no later message is
    delivered: ``is_running()`` turns False; the messages stay in the ring.
    A reader that ends in any other way than ``close()`` (its task
    cancelled, its event loop ended or closed under it) does the same; in
    both cases later pushes return -2 until ``__init__`` is called again.
    """
    @overload
    def __init__(
        self,
        callback: Callable[[bytes], Awaitable[Any]],
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        overwrite: object = False,
        zerocopy: object = False,
        variable_size: object = False,
        *,
        coalesce: object = False,
        batch: Literal[False, 0, None] = False,
    ) -> None:
        """Makes a new ring queue (and may be called again on a live object).
        While the reader runs, ``variable_size`` cannot change (RuntimeError:
        call ``close()`` first). After ``close()`` it makes the dispatcher
        ready for ``setup()`` again. Without ``batch`` the callback is
        awaited with each message (``bytes``), with ``batch=True`` or
        ``batch=N`` with a ``List[bytes]``."""
        ...
    @overload
    def __init__(
        self,
        callback: Callable[[List[bytes]], Awaitable[Any]],
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        overwrite: object = False,
        zerocopy: object = False,
        variable_size: object = False,
        *,
        coalesce: object = False,
        batch: Union[bool, int],
    ) -> None: ...
    def setup(self, host: Optional[str] = "127.0.0.1", recvbuf: SupportsInt = 16777216) -> None:
        """Binds the wake-up UDP socket to ``(host, 0)`` with a receive buffer of
        ``recvbuf`` bytes and starts the reader task on the running loop.

        Must be called from a coroutine or callback of the running event loop:
        elsewhere it raises the RuntimeError of ``asyncio.get_running_loop()``
        ("no running event loop"); the socket is made and bound by then and
        is closed by ``close()``. ``host`` must be exactly a ``str``; keep the
        loopback default. Returns None.
        """
        ...
    async def _AsyncDispatcher__reader(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None:
        """The reader task's body for fixed-size messages (started by setup())."""
        ...
    async def _AsyncDispatcher__reader_var(self, loop: asyncio.AbstractEventLoop, sock: socket.socket) -> None:
        """The reader task's body for variable-size records (started by setup())."""
        ...
    def close(self) -> None:
        """Refuses every later push (result -2), cancels the reader task (an
        awaiting callback sees CancelledError) and closes the socket before
        it returns, after the loop's remove_reader dropped the reader's
        registration of it; called from another thread while the loop runs,
        it leaves the socket to the loop's thread, which closes it at its
        next step. Any thread may call it, also once the loop is closed;
        messages still in the ring are not delivered.
        """
        ...
    def is_running(self) -> bool:
        """True while the dispatcher is set up and its reader task is alive;
        False before setup(), after close(), and once the reader task ended
        (for example after the callback raised)."""
        ...
    def stats(self) -> Dict[str, int]:
        """The counters, as a new dict, with the keys and meanings of
        SyncDispatcher.stats(); ``bursts`` counts the reader's passes over a
        non-empty ring."""
        ...
    def push(self, data: Any, /) -> int:
        """Stores the bytes of ``data`` as the native push entry in
        ``push_fn`` does (wake-up included, GIL released) and returns the
        ring's result; one thread at a time (RuntimeError otherwise), never
        while a native producer pushes into the same dispatcher."""
        ...
    async def drain(self, timeout: Optional[float] = None) -> bool:
        """Awaits until every message stored before the call was delivered
        (or dropped by ``overwrite``): True; False once ``timeout`` seconds
        passed (a stuck callback) or when the reader task is gone. It polls
        the counters once a millisecond. A negative ``timeout`` raises
        ValueError when drain() is called. RuntimeError when awaited by the
        callback itself."""
        ...
    async def __aenter__(self: _AD) -> _AD:
        """Returns the dispatcher itself."""
        ...
    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        """Calls close(); an exception of the block propagates."""
        ...
    def __enter__(self: _AD) -> _AD:
        """Returns the dispatcher itself."""
        ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Calls close(); an exception of the with-block propagates."""
        ...
    def __reduce__(self) -> NoReturn:
        """Refused: raises TypeError."""
        ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn:
        """Refused: raises TypeError."""
        ...

@disjoint_base
class CBufferView:
    """A reusable view of one payload, for native callers: from C,
    ``view->load(view, obj)`` (GIL held) fills ``view->data`` and
    ``view->size``. ``msg_kind`` picks the loader: 0 bytes, 1 str (UTF-8),
    2 buffer, 3 ``bytes()`` conversion, anything else chooses per payload.
    From Python the class can only be constructed.
    """
    def __init__(self, msg_kind: SupportsInt = 4) -> None: ...
    def __reduce__(self) -> NoReturn:
        """Refused: raises TypeError."""
        ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn:
        """Refused: raises TypeError."""
        ...

@disjoint_base
class VelPipe:
    """A plain pipe over one ring queue, for native callers: one producer thread
    calls ``pipe->push_fn``, one consumer thread ``pipe->pop_fn`` and then
    ``pipe->release_fn``, none of them needing the GIL. ``block_on_full``
    makes a push into a full pipe wait for room. From Python the class is
    constructed and its counters read (stats()).
    """
    def __init__(
        self,
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        zerocopy: object = False,
        overwrite: object = False,
        block_on_full: object = False,
        variable_size: object = False,
    ) -> None: ...
    def stats(self) -> Dict[str, int]:
        """The pipe's counters, as the dispatchers' stats() gives them:
        ``stored`` and the refusals apart (counted by the push entries),
        ``delivered`` (messages popped), ``queued``, ``capacity``,
        ``dropped``; the others stay 0. RuntimeError for a pipe that keeps
        no counters (more than a few thousand pipes alive at once)."""
        ...
    def __reduce__(self) -> NoReturn:
        """Refused: raises TypeError."""
        ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn:
        """Refused: raises TypeError."""
        ...

@disjoint_base
class SyncDispatcher:
    """Delivers native producers' messages to ``callback(msg)`` on a native
    receiver thread of the dispatcher's own, which takes the GIL only for
    each call.

    Arguments: ``callback`` is called with each message as ``bytes``, its
    result is ignored (a coroutine function, whose coroutines would never
    be awaited, is refused with TypeError: use AsyncDispatcher); ``capacity``/``slot_size``: the ring's size (as for
    AsyncDispatcher; note the order differs from SPSCQueue and AsyncQueue,
    which take ``slot_size`` first); ``zerocopy``, ``overwrite``: ring modes;
    ``block_on_full``: with ``nonblocking=False`` a push into a full ring
    waits for room; with the default ``nonblocking=True`` it has no effect
    (those pushes never wait); ``variable_size``: variable-size records;
    ``detach``: close() does not wait for the receiver thread (False: it
    joins it); ``nonblocking``: the receiver sleeps on a wake-up socket and
    every stored message sends one datagram (True) or it waits inside the
    ring (False, cheaper per message).

    The receiver takes the GIL once for all the messages already in the
    ring and delivers them in order under that one hold, letting other
    Python threads in at least about once per switch interval
    (``sys.getswitchinterval()``).

    ``coalesce`` (keyword only; with ``nonblocking=True``): by default every
    stored message sends one wake-up datagram. With ``coalesce=True`` a push
    sends one only when the receiver has announced that it is about to
    sleep on the socket, so a burst of messages costs one datagram (one
    ``sendto``) instead of one per message; no wake-up is lost. Choose it
    for many small messages that arrive in bursts; keep the default when
    something counts the datagrams on the socket (one per stored message).

    ``batch`` (keyword only): with ``batch=True`` (up to 1024) or
    ``batch=N`` (up to N) the callback receives a ``list`` of ``bytes``
    instead: the messages taken in one burst, in order, at most that many
    per call (the callback's type is then ``Callable[[List[bytes]], Any]``);
    a list also ends once its messages hold 64 KiB. A batch burst that finds
    the ring empty early pauses about 20 us, without the GIL, before the
    next, so that batches fill. Off by default (False, None or 0).

    When the callback raises, the error is printed and reported to
    ``sys.unraisablehook`` and the receiver thread ends: no later message
    is delivered (those in the ring stay counted as ``queued``). Use as
    ``with SyncDispatcher(cb) as d:`` to have ``close()`` called at the end
    of the block.
    """
    @overload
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
        *,
        coalesce: object = False,
        batch: Literal[False, 0, None] = False,
    ) -> None: ...
    @overload
    def __init__(
        self,
        callback: Callable[[List[bytes]], Any],
        capacity: SupportsInt = 16384,
        slot_size: SupportsInt = 2048,
        zerocopy: object = False,
        overwrite: object = False,
        block_on_full: object = False,
        variable_size: object = False,
        detach: object = True,
        nonblocking: object = True,
        *,
        coalesce: object = False,
        batch: Union[bool, int],
    ) -> None: ...
    def setup(self, host: Optional[str] = "127.0.0.1", recvbuf: SupportsInt = 16777216) -> None:
        """Starts the receiver thread; with ``nonblocking`` it first binds the
        wake-up UDP socket to ``(host, 0)`` with a receive buffer of
        ``recvbuf`` bytes. RuntimeError when the receiver already runs, and
        in a fork() child for a dispatcher set up in the parent (call
        ``__init__`` first). After ``close()``, ``__init__`` and then
        ``setup()`` start a new receiver.
        ``host`` must be exactly a ``str``; keep the loopback default.
        Returns None.
        """
        ...
    def close(self) -> None:
        """Refuses every later push (result -2) and ends the receiver thread:
        no callback starts after close() returned, and close waits
        (interruptibly) for one that is running, unless called from the
        callback itself; with ``detach=False`` it also joins the thread.
        Messages still in the ring are not delivered. Returns None.
        """
        ...
    def is_running(self) -> bool:
        """True while the dispatcher is set up and its receiver thread
        delivers messages; False before setup() and after close() (and in
        a fork() child, where the parent's receiver does not run)."""
        ...
    def stats(self) -> Dict[str, int]:
        """The counters, as a new dict: ``stored``; refusals apart
        (``refused_full``, ``refused_closed``, ``refused_too_long``,
        ``refused_other``); ``delivered`` (messages handed to the callback,
        a failing call's included) and ``callback_calls``; ``wakeups_sent``
        and ``wakeups_saved`` (by coalescing); ``bursts`` and
        ``longest_burst``; ``callback_errors``; ``queued`` (in the ring now),
        ``capacity`` and ``dropped`` (lost to ``overwrite``). Once nothing
        moves, stored = delivered + queued + dropped. Over a ring queue
        other than velder's own, ``capacity`` is None, and with
        ``overwrite`` so are ``queued`` and ``dropped``. Each counter has one
        writer (the producer's side or the receiver's), so pushes pay no
        lock for them; ``__init__`` starts the figures again with its new ring
        (``longest_burst`` excepted)."""
        ...
    def push(self, data: Any, /) -> int:
        """Stores the bytes of ``data`` (any object with a simple buffer) as
        the native push entry in ``push_fn`` does, wake-up included, with
        the GIL released, and returns the ring's result. For Python producer
        threads and for testing a callback: one thread at a time (another
        thread's push meanwhile raises RuntimeError), and never while a
        native producer pushes into the same dispatcher (the ring has one
        producer)."""
        ...
    def drain(self, timeout: Optional[float] = None) -> bool:
        """Waits (GIL released, Ctrl-C interrupts it) until every message
        stored before the call was delivered (or dropped by ``overwrite``):
        True; False once ``timeout`` seconds passed (a stuck callback) or at
        once when no receiver runs that could deliver them. A negative
        ``timeout`` raises ValueError. RuntimeError when called from the
        callback (it would wait for itself)."""
        ...
    def __enter__(self: _SD) -> _SD:
        """Returns the dispatcher itself."""
        ...
    def __exit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc_value: Optional[BaseException],
        traceback: Optional[TracebackType],
    ) -> None:
        """Calls close(); an exception of the with-block propagates."""
        ...
    def __reduce__(self) -> NoReturn:
        """Refused: raises TypeError."""
        ...
    def __setstate__(self, __pyx_state: Any) -> NoReturn:
        """Refused: raises TypeError."""
        ...

def setup_socket(blocking: object, recvbuf: SupportsInt) -> socket.socket:
    """A new UDP socket (AF_INET) in blocking or non-blocking mode whose
    receive buffer is asked to be ``recvbuf`` bytes; logs what it got.
    """
    ...

@disjoint_base
class AsyncQueue:
    """A queue of byte messages between coroutines on one event loop, over a
    ring queue of ``capacity`` messages of up to ``slot_size`` bytes (note:
    ``slot_size`` comes first here, as in SPSCQueue).

    Arguments: ``loop`` is the loop of the dispatcher task; None takes the
    running loop (RuntimeError "AsyncQueue must be created inside a running
    event loop." outside one); ``overwrite``: a full queue drops its oldest
    messages; ``zerocopy``, ``block_on_full``: ring modes (pushes from
    coroutines never wait for room: a full queue refuses with 0).
    """
    def __init__(
        self,
        loop: Optional[asyncio.AbstractEventLoop] = None,
        slot_size: SupportsInt = 1024,
        capacity: SupportsInt = 16384,
        overwrite: object = False,
        zerocopy: object = False,
        block_on_full: object = False,
    ) -> None: ...
    def start_dispatcher(self, callback: Callable[[bytes], Awaitable[Any]]) -> None:
        """Starts a task that awaits ``callback(msg)`` for each message, in
        order. Returns None.
        """
        ...
    def push_buf(self, msg: Any) -> Coroutine[Any, Any, int]:
        """Stores the bytes of ``msg`` (any object with a simple buffer) and
        wakes one waiter. Awaiting gives the ring's push result: 1 or 2
        stored, 0 full, a negative code when refused (nothing queued).
        """
        ...
    def push_obj(self, msg: Any) -> Coroutine[Any, Any, int]:
        """As push_buf, with ``bytes(msg)`` as the payload."""
        ...
    def push_str(self, msg: str) -> Coroutine[Any, Any, int]:
        """As push_buf, with the UTF-8 form of ``msg`` as the payload."""
        ...
    def pop(self) -> Coroutine[Any, Any, bytes]:
        """Awaits the next message and returns it as ``bytes``."""
        ...
    def _AsyncQueue__dispatch(self) -> Coroutine[Any, Any, NoReturn]:
        """The dispatcher task's body (started by start_dispatcher())."""
        ...
    def shutdown(self, *excinfo: Any) -> Coroutine[Any, Any, None]:
        """Wakes every waiter, cancels the dispatcher task and awaits it; raises
        the exception of a dispatcher task that failed.
        """
        ...
    def qsize(self) -> int:
        """The number of messages waiting in the ring, as asyncio.Queue.qsize()."""
        ...
    async def pop_many(self, max: SupportsInt = 1024) -> List[bytes]:
        """Every waiting message, at most ``max``, as a list of ``bytes`` in
        order; awaits pop() only when none is waiting. ValueError for ``max`` 0."""
        ...
    def stats(self) -> Dict[str, int]:
        """The counters, as the dispatchers' stats() gives them: ``stored``,
        the refusals apart, ``delivered`` (taken by pop, pop_many or the
        dispatcher task), ``queued``, ``capacity``, ``dropped``, and the
        dispatcher task's ``callback_calls`` and ``callback_errors``; the
        wake-up and burst counters stay 0."""
        ...
    async def __aenter__(self: _AQ) -> _AQ:
        """Returns the queue itself."""
        ...
    async def __aexit__(
        self,
        exc_type: Optional[Type[BaseException]],
        exc: Optional[BaseException],
        tb: Optional[TracebackType],
    ) -> None:
        """Awaits self.shutdown() when the block ends; an exception of the block goes on."""
        ...
    def __repr__(self) -> str: ...
    def __reduce__(self) -> Union[Tuple[Any, Tuple[Any, ...]], Tuple[Any, Tuple[Any, ...], Tuple[Any, ...]]]: ...
    def __setstate__(self, __pyx_state: Tuple[Any, ...]) -> None: ...

def __pyx_unpickle_AsyncQueue(
    __pyx_type: Type[_AQ], __pyx_checksum: SupportsInt, __pyx_state: Optional[Tuple[Any, ...]]
) -> _AQ:
    """Rebuilds a pickled AsyncQueue (pickle calls it): a new ``__pyx_type``
    instance with the fields of ``__pyx_state``; ``__pyx_checksum`` must name
    the state layout (pickle.PickleError otherwise).
    """
    ...
