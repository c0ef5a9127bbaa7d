"""velder: carry byte messages from GIL-free native producer threads to Python.

Subpackages:

* ``velder.utils.tidewire`` -- the bridge (dispatchers, queue, pipe, views);
* ``velder.spsc_queue`` -- the lock-free single-producer single-consumer ring;
* ``velder.quillet`` -- logging (Python side and the native ``libquillet.so.0``);
* ``velder.utils.watchpost`` -- the companion module that loads libquillet.
"""

__version__ = "0.1.0"
