"""velder: carry byte messages from GIL-free native producer threads to Python.

The names most programs need, importable from here:

* ``SyncDispatcher`` -- a callback on a native receiver thread;
* ``AsyncDispatcher`` -- an awaited callback on an asyncio event loop;
* ``AsyncQueue`` -- awaitable push and pop between coroutines;
* ``SPSCQueue`` -- the lock-free single-producer single-consumer ring;
* ``DefaultLogger`` -- velder's logger over the standard logging module;
* ``get_include()`` -- the folder of the public C headers.
"""
from typing import List

from velder.quillet import DefaultLogger as DefaultLogger
from velder.spsc_queue.spsc_queue import SPSCQueue as SPSCQueue
from velder.utils.tidewire import get_include as get_include
from velder.utils.tidewire.tidewire import AsyncDispatcher as AsyncDispatcher
from velder.utils.tidewire.tidewire import AsyncQueue as AsyncQueue
from velder.utils.tidewire.tidewire import SyncDispatcher as SyncDispatcher

__all__ = ["SyncDispatcher", "AsyncDispatcher", "AsyncQueue", "SPSCQueue", "DefaultLogger", "get_include"]

# The installed distribution's version ("0+unknown" in a tree without metadata).
__version__: str

def __dir__() -> List[str]: ...
