"""AsyncDispatcher on a busy event loop: a native producer thread pushes at a
steady rate while another task on the loop holds it for a while (a blocking
call) between its yields. Prints how many pushes the ring refused as full,
per mode; with a loop that has time to spare (the busy task leaves part of
each period free) no push should be refused.

    .venv/bin/python bench/busy_loop.py [--rate 50000] [--seconds 5]
        [--hold-ms 3.5] [--capacity 16384] [--modes coalesce,batch,plain]
"""

import argparse
import asyncio
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))

MODES = {
    "plain": {},
    "coalesce": {"coalesce": True},
    "batch": {"coalesce": True, "batch": True},
}


def harness():
    import native_build
    return native_build.harness()


async def run_one(h, kw, rate, seconds, hold, capacity, uv):
    from velder.utils.tidewire.tidewire import AsyncDispatcher

    n = int(rate * seconds)
    got = 0

    async def cb(m):
        nonlocal got
        got += len(m) if isinstance(m, list) else 1

    stop = False

    async def busy():
        while not stop:
            time.sleep(hold)               # the loop is held, as by a blocking call
            await asyncio.sleep(0)

    d = AsyncDispatcher(cb, capacity=capacity, slot_size=128, **kw)
    d.setup()
    t = asyncio.get_running_loop().create_task(busy())
    await asyncio.sleep(0.05)
    prod = h.Producer(h.ad_state(d)["push_fn"], d, n, size=64, pace_ns=int(1e9 / rate), retry=False)
    end = time.monotonic() + seconds + 0.5
    while time.monotonic() < end:
        await asyncio.sleep(0.05)
    out = prod.join()                      # the producer is done by now
    await d.drain(5)
    stop = True
    await t
    d.close()
    await asyncio.sleep(0.01)              # the reader's cancellation runs
    return n, out["refused"], got


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rate", type=float, default=50_000)
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--hold-ms", type=float, default=3.5)
    ap.add_argument("--capacity", type=int, default=16384)
    ap.add_argument("--modes", default="coalesce,batch,plain")
    ap.add_argument("--loop", choices=["asyncio", "uvloop"], default="asyncio")
    a = ap.parse_args()
    h = harness()
    for mode in a.modes.split(","):
        loop = __import__("uvloop").new_event_loop() if a.loop == "uvloop" else asyncio.new_event_loop()
        try:
            n, refused, got = loop.run_until_complete(
                run_one(h, MODES[mode], a.rate, a.seconds, a.hold_ms / 1000, a.capacity, a.loop))
        finally:
            loop.close()
        print("%-9s %s: %d pushes, %d refused as full, %d delivered" % (mode, a.loop, n, refused, got), flush=True)


if __name__ == "__main__":
    main()
