"""Runs the example producer against both dispatchers (after installing it
with `pip install ./examples/producer`)."""
import asyncio
import threading

import velder_producer

from velder import AsyncDispatcher, SyncDispatcher

COUNT = 10_000


def threaded() -> None:
    received = []
    done = threading.Event()

    def on_message(msg: bytes) -> None:  # runs on the dispatcher's receiver thread
        received.append(msg)
        if len(received) == COUNT:
            done.set()

    # A small ring, so that the producer meets a full ring and retries.
    with SyncDispatcher(on_message, capacity=64, slot_size=64) as d:
        d.setup()
        producer = velder_producer.start(d, COUNT)
        stored, retries, last = producer.join()
        assert done.wait(30), "not every message arrived"
    assert stored == COUNT and last == 1
    assert received == [b"message %d" % i for i in range(COUNT)]
    print("SyncDispatcher: %d messages, %d retries on a full ring" % (len(received), retries))


async def on_event_loop() -> None:
    received = []
    done = asyncio.Event()

    async def on_message(msg: bytes) -> None:  # awaited on the event loop
        received.append(msg)
        if len(received) == COUNT:
            done.set()

    with AsyncDispatcher(on_message, capacity=64, slot_size=64) as d:
        d.setup()  # inside the running loop
        producer = velder_producer.start(d, COUNT)
        await asyncio.wait_for(done.wait(), 30)
        stored, retries, last = producer.join()
    assert stored == COUNT and last == 1
    assert received == [b"message %d" % i for i in range(COUNT)]
    print("AsyncDispatcher: %d messages, %d retries on a full ring" % (len(received), retries))


if __name__ == "__main__":
    threaded()
    asyncio.run(on_event_loop())
