"""Imports every module of an installed velder wheel and uses each a little.

Run by scripts/wheels.sh with the python of a fresh venv that holds only the
wheel, from a folder outside the source tree, so that nothing but the
installed files can be imported. Exits non-zero on the first failure.
"""

import asyncio
import importlib
import os
import sys
import sysconfig

MODULES = [
    "velder",
    "velder.quillet",
    "velder.spsc_queue.spsc_queue",
    "velder.utils.tidewire.tidewire",
    "velder.utils.watchpost.watchpost",
]
HEADERS = ["tidewire.h", "spsc_queue.h", "quillet.h"]


def main():
    site = os.path.realpath(sysconfig.get_paths()["purelib"])
    for name in MODULES:
        mod = importlib.import_module(name)
        where = os.path.realpath(mod.__file__)
        if not where.startswith(site + os.sep):
            sys.exit("wheel-check: %s imported from %s, not from the venv's %s" % (name, where, site))

    from velder.spsc_queue.spsc_queue import SPSCQueue
    q = SPSCQueue(slot_size=64, capacity=4)
    if q.try_push(b"hello") != 1 or q.try_pop() != b"hello":
        sys.exit("wheel-check: SPSCQueue round trip failed")

    from velder.utils.tidewire import AsyncQueue, get_include
    missing = [h for h in HEADERS if not os.path.isfile(os.path.join(get_include(), "velder", h))]
    if missing:
        sys.exit("wheel-check: headers missing from %s: %s" % (get_include(), missing))

    async def round_trip():
        aq = AsyncQueue()
        await aq.push_buf(b"abc")
        msg = await aq.pop()
        await aq.shutdown()
        return msg
    if asyncio.run(round_trip()) != b"abc":
        sys.exit("wheel-check: AsyncQueue round trip failed")

    import velder.quillet as quillet
    quillet.native()  # loads libquillet.so.0 from the wheel
    print("wheel-check: CPython %d.%d: every module imports from %s" % (sys.version_info[:2] + (site,)))


if __name__ == "__main__":
    main()
