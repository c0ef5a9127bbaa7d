"""The quick starts' native producer, prebuilt in the package: one native
thread per ``start()`` pushes ``count`` messages b"message 0",
b"message 1", ... through the dispatcher's ``push_fn``, without the GIL.
``examples/producer`` is the same module as a project of its own, the
template for yours."""
from typing import Tuple, Union, final

from velder.utils.tidewire.tidewire import AsyncDispatcher, SyncDispatcher

@final
class Producer:
    """A native thread pushing messages into a velder dispatcher."""
    def join(self) -> Tuple[int, int, int]:
        """join() -> (stored, retries, last result): waits for the thread.

        Returns the messages stored, the pushes retried on a full ring and
        the last push result."""
        ...
    def stop(self) -> None:
        """stop(): asks the thread to stop retrying a full ring."""
        ...

def start(dispatcher: Union[SyncDispatcher, AsyncDispatcher], count: int) -> Producer:
    """start(dispatcher, count) -> Producer: a native thread pushes count messages.

    TypeError for anything but a SyncDispatcher or an AsyncDispatcher,
    ValueError for one whose ``__init__`` never succeeded."""
    ...
