"""A native producer for velder's dispatchers: one native thread per
``start()`` pushes ``count`` messages b"message 0", b"message 1", ...
through the dispatcher's ``push_fn``, without the GIL."""
from typing import Tuple, Union, final

from velder import AsyncDispatcher, SyncDispatcher

@final
class Producer:
    """A native thread pushing messages into a velder dispatcher."""
    def join(self) -> Tuple[int, int, int]:
        """Waits for the thread; returns (messages stored, full-ring retries,
        last push result)."""
        ...
    def stop(self) -> None:
        """Asks the thread to stop retrying a full ring."""
        ...

def start(dispatcher: Union[SyncDispatcher, AsyncDispatcher], count: int) -> Producer:
    """Starts a native thread that pushes ``count`` messages into
    ``dispatcher`` (TypeError for anything but a dispatcher)."""
    ...
