"""The lock-free single-producer single-consumer ring queue: ``SPSCQueue``,
from the extension module ``velder.spsc_queue.spsc_queue``."""
from typing import List

from velder.spsc_queue import spsc_queue as spsc_queue
from velder.spsc_queue.spsc_queue import SPSCQueue as SPSCQueue

__all__ = ["SPSCQueue"]

def __dir__() -> List[str]: ...
