"""Imports every module of an installed velder wheel and uses each a little.

Run by scripts/wheels.sh with the python of a fresh venv that holds only the
wheel, from a folder outside the source tree, so that nothing but the
installed files can be imported. Then runs the README's quick starts, as
written, with that python: they need nothing but the wheel. Exits non-zero
on the first failure.
"""

import asyncio
import importlib
import os
import re
import subprocess
import sys
import sysconfig

MODULES = [
    "velder",
    "velder.demo",
    "velder.quillet",
    "velder.spsc_queue.spsc_queue",
    "velder.utils.tidewire.tidewire",
    "velder.utils.watchpost.watchpost",
]
HEADERS = ["tidewire.h", "tidewire.pxd", "spsc_queue.h", "quillet.h"]
README = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "README.md")


def quick_starts():
    """The Python samples of the README's "Quick start" section."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    section = re.search(r"^## Quick start\n(.*?)^## ", text, re.S | re.M).group(1)
    return re.findall(r"^```python\n(.*?)^```", section, re.S | re.M)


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

    samples = quick_starts()
    if len(samples) < 2:
        sys.exit("wheel-check: the README's quick start has %d Python samples, not 2" % len(samples))
    for i, code in enumerate(samples):
        # -I: the venv's files only (no user site, no PYTHONPATH, not the cwd).
        res = subprocess.run([sys.executable, "-I", "-c", code], capture_output=True, text=True, timeout=120)
        if res.returncode != 0:
            sys.exit("wheel-check: quick start %d failed:\n%s\n%s%s" % (i + 1, code, res.stdout, res.stderr))
        print("wheel-check: quick start %d: %s" % (i + 1, res.stdout.strip().splitlines()[-1]))


if __name__ == "__main__":
    main()
