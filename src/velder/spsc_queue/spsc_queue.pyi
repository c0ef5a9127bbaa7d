"""Type stubs of velder.spsc_queue.spsc_queue: the lock-free single-producer
single-consumer ring queue of byte messages."""
from typing import Optional, Union

from typing_extensions import disjoint_base

_Buffer = Union[bytes, bytearray, memoryview]

@disjoint_base
class SPSCQueue:
    """Lock-free single-producer single-consumer queue of byte messages.

    One thread pushes, one thread pops; close() and len() work from any
    thread. Arguments: ``slot_size`` (first, unlike the dispatchers) and
    ``capacity``: ``capacity`` fixed-size slots of up to ``slot_size`` bytes,
    or for variable-size records a byte ring of ``capacity * slot_size``
    bytes; ``overwrite``: a full queue drops its oldest messages (counted in
    ``dropped``); ``zerocopy``: native pops hand out pointers into the queue;
    ``block_on_full``: push and push_var wait for room (the try_ methods never
    wait). The first stored message fixes the family (fixed or variable).

    Results of the push methods: 1 stored, 2 stored after overwriting older
    unread messages, 0 full (nothing stored: retry later, or use
    ``block_on_full`` or ``overwrite``), -1 never fits, -2 closed, -3 wrong
    family.
    """

    def __init__(
        self,
        slot_size: int = 2048,
        capacity: int = 16384,
        overwrite: object = False,
        zerocopy: object = False,
        block_on_full: object = False,
    ) -> None: ...
    def push(self, data: _Buffer, /, *, timeout: Optional[float] = None) -> int:
        """Stores a fixed-size message; with block_on_full waits (GIL released, Ctrl-C interrupts) for room, at
        most `timeout` seconds (None: no limit; 0, full, when it ran out). Returns the push result."""
        ...
    def try_push(self, data: _Buffer, /) -> int:
        """Stores a fixed-size message if there is room now. Returns the push result."""
        ...
    def push_var(self, data: _Buffer, /, *, timeout: Optional[float] = None) -> int:
        """Stores a variable-size record; with block_on_full waits for room, as push. Returns the push result."""
        ...
    def try_push_var(self, data: _Buffer, /) -> int:
        """Stores a variable-size record if it fits now. Returns the push result."""
        ...
    def pop(self, *, timeout: Optional[float] = None) -> Optional[bytes]:
        """Waits for the next fixed-size message (GIL released, Ctrl-C interrupts), at most `timeout` seconds
        (None: no limit); None when none came, or once closed and drained."""
        ...
    def try_pop(self) -> Optional[bytes]:
        """The next fixed-size message, or None when there is none now."""
        ...
    def pop_var(self, *, timeout: Optional[float] = None) -> Optional[bytes]:
        """Waits for the next variable-size record, as pop; None when none came, or once closed and drained."""
        ...
    def try_pop_var(self) -> Optional[bytes]:
        """The next variable-size record, or None when there is none now."""
        ...
    def release(self) -> int:
        """Frees the room of the last popped message: 1 if one was outstanding, else 0."""
        ...
    def close(self) -> None:
        """Refuses later pushes (-2) and wakes every waiter; stored messages can still be popped."""
        ...
    def __len__(self) -> int:
        """Messages stored and not yet taken (a snapshot)."""
        ...
    def __repr__(self) -> str: ...
    @property
    def slot_size(self) -> int:
        """Bytes per fixed-size slot."""
        ...
    @property
    def capacity(self) -> int:
        """Number of fixed-size slots."""
        ...
    @property
    def overwrite(self) -> bool:
        """A full queue drops its oldest messages."""
        ...
    @property
    def zerocopy(self) -> bool:
        """Native pops hand out pointers into the queue."""
        ...
    @property
    def block_on_full(self) -> bool:
        """push and push_var wait for room."""
        ...
    @property
    def closed(self) -> bool:
        """close() was called."""
        ...
    @property
    def dropped(self) -> int:
        """Messages lost to overwriting before they were taken."""
        ...
    @property
    def family(self) -> Optional[str]:
        """'fixed', 'variable', or None before the first message."""
        ...
    @property
    def max_var_message(self) -> int:
        """The largest variable-size record payload, in bytes."""
        ...
