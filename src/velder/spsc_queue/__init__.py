"""The lock-free single-producer single-consumer ring queue.

``SPSCQueue`` lives in the extension module ``velder.spsc_queue.spsc_queue``
and is also importable from here (and from ``velder``):

    from velder.spsc_queue import SPSCQueue

As in ``velder``, the extension is loaded on first use of the name, not when
this package is imported.
"""

__all__ = ["SPSCQueue"]


def __getattr__(name):
    if name == "SPSCQueue":
        # import_module, not "from . import": see velder.utils.tidewire.
        import importlib
        value = getattr(importlib.import_module(__name__ + ".spsc_queue"), name)
        globals()[name] = value  # later lookups find it without this function
        return value
    raise AttributeError("module 'velder.spsc_queue' has no attribute %r" % (name,))


def __dir__():
    return sorted(set(globals()) | set(__all__))
