"""The velder bridge: the classes of velder.utils.tidewire.tidewire, and the
folder of the public C headers."""
from typing import List

from velder.utils.tidewire import tidewire as tidewire
from velder.utils.tidewire.tidewire import AsyncDispatcher as AsyncDispatcher
from velder.utils.tidewire.tidewire import AsyncQueue as AsyncQueue
from velder.utils.tidewire.tidewire import CBufferView as CBufferView
from velder.utils.tidewire.tidewire import SyncDispatcher as SyncDispatcher
from velder.utils.tidewire.tidewire import VelPipe as VelPipe
from velder.utils.tidewire.tidewire import setup_socket as setup_socket

__all__ = ["AsyncDispatcher", "AsyncQueue", "CBufferView", "SyncDispatcher", "VelPipe", "get_include",
           "setup_socket"]

def get_include() -> str:
    """The directory that holds ``velder/*.h``: add it to the include path of
    an extension module that calls the bridge, the ring queue or libquillet
    natively, then ``#include <velder/tidewire.h>``."""
    ...

def __dir__() -> List[str]: ...
