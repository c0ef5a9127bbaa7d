# cython: language_level=3
"""A native producer in Cython, against velder's shipped declarations
(velder/tidewire.pxd, found through velder.get_include()):

    import cython_producer
    p = cython_producer.start(dispatcher, count)   # a thread pushes, without the GIL
    stored, retries, last = p.join()
"""
import threading

from libc.stdio cimport snprintf
from posix.unistd cimport usleep

from velder.tidewire cimport (VELDER_SPSC_FULL, VelderDispatcherTarget, VelderTidewireAPI,
                              velder_dispatcher_bind, velder_dispatcher_push, velder_tidewire_import)

# Filled once at import: the bridge's classes and tables (ImportError if not).
cdef VelderTidewireAPI tw
velder_tidewire_import(&tw)


cdef class Producer:
    """A thread pushing b"message 0", b"message 1", ... into a dispatcher."""
    cdef object target                   # keeps the dispatcher alive while the thread pushes
    cdef VelderDispatcherTarget push_to  # bound to it by velder_dispatcher_bind()
    cdef unsigned long count, stored, retries
    cdef int last
    cdef bint stopping
    cdef object thread

    def __cinit__(self, dispatcher, unsigned long count):
        # TypeError for anything but a SyncDispatcher or an AsyncDispatcher,
        # ValueError for one whose __init__ never succeeded.
        velder_dispatcher_bind(&tw, dispatcher, &self.push_to)
        self.target = dispatcher
        self.count = count
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        cdef char msg[32]
        cdef int n, rc = 0
        cdef unsigned long i
        with nogil:   # the pushes need no GIL
            for i in range(self.count):
                n = snprintf(msg, sizeof(msg), "message %lu", i)
                rc = velder_dispatcher_push(&self.push_to, msg, <size_t>n)
                while rc == VELDER_SPSC_FULL:
                    # Full: nothing was stored. Wait for the consumer and
                    # retry, unless stop() was called (read with the GIL).
                    with gil:
                        if self.stopping:
                            break
                    self.retries += 1
                    usleep(50)
                    rc = velder_dispatcher_push(&self.push_to, msg, <size_t>n)
                self.last = rc
                if rc <= 0:
                    break   # closed, never fits, or asked to stop
                self.stored += 1

    def join(self):
        """join() -> (stored, retries, last result): waits for the thread."""
        self.thread.join()
        return self.stored, self.retries, self.last

    def stop(self):
        """stop(): asks the thread to stop retrying a full ring."""
        self.stopping = True


def start(dispatcher, unsigned long count):
    """start(dispatcher, count) -> Producer: a thread pushes count messages."""
    return Producer(dispatcher, count)
