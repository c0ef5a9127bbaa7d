"""velder: carry byte messages from GIL-free native producer threads to Python.

The names most programs need are importable from here:

    from velder import SyncDispatcher, AsyncDispatcher, AsyncQueue, SPSCQueue, DefaultLogger, get_include

Subpackages:

* ``velder.utils.tidewire`` -- the bridge (dispatchers, queue, pipe, views);
* ``velder.spsc_queue`` -- the lock-free single-producer single-consumer ring;
* ``velder.quillet`` -- logging (Python side and the native ``libquillet.so.0``);
* ``velder.utils.watchpost`` -- the companion module that loads libquillet.

Importing ``velder`` loads no extension module: each name is imported on
first use, so ``velder.get_include()`` and ``velder.__version__`` stay cheap
in a build script.
"""

__all__ = ["SyncDispatcher", "AsyncDispatcher", "AsyncQueue", "SPSCQueue", "DefaultLogger", "get_include"]

# Where each lazily imported name lives.
_HOME = {
    "SyncDispatcher": "velder.utils.tidewire.tidewire",
    "AsyncDispatcher": "velder.utils.tidewire.tidewire",
    "AsyncQueue": "velder.utils.tidewire.tidewire",
    "SPSCQueue": "velder.spsc_queue.spsc_queue",
    "DefaultLogger": "velder.quillet",
    "get_include": "velder.utils.tidewire",
}


def _version():
    # The installed distribution's version; in a source tree that was never
    # installed, the one its pyproject.toml names.
    try:
        from importlib.metadata import PackageNotFoundError, version
    except ImportError:  # pragma: no cover - Python without importlib.metadata
        PackageNotFoundError, version = LookupError, None
    if version is not None:
        try:
            return version("velder")
        except PackageNotFoundError:
            pass
    import os
    import re
    here = os.path.dirname(os.path.abspath(__file__))
    try:
        with open(os.path.join(here, "..", "..", "pyproject.toml"), encoding="utf-8") as f:
            text = f.read()
    except OSError:
        return "0+unknown"
    m = re.search(r'^\[project\][^\[]*?^version\s*=\s*"([^"]+)"', text, re.M | re.S)
    return m.group(1) if m else "0+unknown"


def __getattr__(name):
    if name == "__version__":
        value = _version()
    elif name in _HOME:
        import importlib
        value = getattr(importlib.import_module(_HOME[name]), name)
    else:
        raise AttributeError("module 'velder' has no attribute %r" % (name,))
    globals()[name] = value  # later lookups find it without this function
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__) | {"__version__"})
