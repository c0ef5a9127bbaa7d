"""A user's program, checked with `mypy --strict` (and run) by test_typing.py:
every name it uses from velder must have a real type, not Any."""
import asyncio
from typing import List, Optional, Type

from typing_extensions import assert_type

import velder
import velder.utils.tidewire as tw_pkg
from velder import AsyncDispatcher, AsyncQueue, DefaultLogger, SPSCQueue, SyncDispatcher, get_include
from velder.utils.tidewire import CBufferView, VelPipe
from velder.spsc_queue import SPSCQueue as PkgSPSCQueue
from velder.utils.tidewire.tidewire import SyncDispatcher as ExtSyncDispatcher

# Both import paths name the same, typed classes.
assert_type(SyncDispatcher, Type[SyncDispatcher])
assert_type(tw_pkg.SyncDispatcher, Type[ExtSyncDispatcher])
assert_type(tw_pkg.AsyncQueue, Type[AsyncQueue])
assert_type(PkgSPSCQueue, Type[SPSCQueue])
assert_type(get_include(), str)
assert_type(tw_pkg.get_include(), str)
assert_type(velder.__version__, str)

received: List[bytes] = []


def on_message(msg: bytes) -> None:
    received.append(msg)


with SyncDispatcher(on_message, capacity=64, slot_size=128, nonblocking=False, detach=False) as d:
    assert_type(d, SyncDispatcher)
    d.setup()
    running: bool = d.is_running()
    assert running
    text: str = repr(d)
assert not d.is_running()

# batch=True or batch=N: the callback takes a list of messages; 0, None and
# False (the default) are per message.
batches: List[List[bytes]] = []
with SyncDispatcher(batches.append, coalesce=True, batch=True) as bd:
    bd.setup()
with SyncDispatcher(received.extend, batch=16):
    pass
with SyncDispatcher(on_message, batch=0):
    pass

q = SPSCQueue(slot_size=64, capacity=8)
assert_type(q.try_push(b"abc"), int)
popped = q.try_pop()
assert_type(popped, Optional[bytes])
assert popped == b"abc"
q.close()

pipe = VelPipe(capacity=8, slot_size=64, variable_size=True)
view = CBufferView(2)
print(repr(pipe), repr(view), text)

log = DefaultLogger()
log.debug("typed")
log.warn(42)


async def main() -> None:
    async def on_async(msg: bytes) -> None:
        received.append(msg)

    async def on_batch(msgs: List[bytes]) -> None:
        received.extend(msgs)

    with AsyncDispatcher(on_async) as ad:
        ad.setup()
        assert_type(ad.is_running(), bool)
    with AsyncDispatcher(on_batch, coalesce=True, batch=8) as bad:
        bad.setup()
    queue = AsyncQueue(capacity=4)
    rc: int = await queue.push_str("hello")
    assert rc == 1
    got: bytes = await queue.pop()
    assert got == b"hello"
    await queue.push_buf(b"a")
    assert_type(await queue.pop_many(), List[bytes])
    await queue.shutdown()


asyncio.run(main())
print("ok")
