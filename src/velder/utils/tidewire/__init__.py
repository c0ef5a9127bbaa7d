"""The velder bridge.

The classes live in the extension module ``velder.utils.tidewire.tidewire``;
they are also reachable from this package (imported on first use, so that
``get_include()`` works without loading the extension):

    from velder.utils.tidewire import SyncDispatcher, AsyncDispatcher, AsyncQueue

``get_include()`` returns the folder of the public C headers, for extension
modules that call the bridge natively.
"""

import os as _os

__all__ = ["AsyncDispatcher", "AsyncQueue", "CBufferView", "SyncDispatcher", "VelPipe", "get_include",
           "setup_socket"]


def get_include() -> str:
    """Return the directory that holds ``velder/*.h``.

    Add it to the include path of an extension module that calls the bridge,
    the ring queue or libquillet natively, then ``#include <velder/tidewire.h>``.
    """
    return _os.path.join(_os.path.dirname(_os.path.dirname(_os.path.dirname(
        _os.path.abspath(__file__)))), "include")


def __getattr__(name: str) -> object:
    # Load the extension only when a bridge name is asked for, so that
    # get_include() works without importing it.
    if name.startswith("__"):
        raise AttributeError(name)
    # import_module, not "from . import": the latter asks this function for
    # the submodule's name again before it is loaded, without end.
    import importlib
    _tw = importlib.import_module(__name__ + ".tidewire")
    if name == "tidewire":
        return _tw
    try:
        return getattr(_tw, name)
    except AttributeError:
        raise AttributeError(
            "module 'velder.utils.tidewire' has no attribute %r" % (name,)) from None


def __dir__():
    return sorted(set(globals()) | set(__all__))
