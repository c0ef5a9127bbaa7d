# Cython declarations of <velder/tidewire.h> (and the result codes of
# <velder/spsc_queue.h>), installed beside the header. With the folder that
# velder.get_include() returns on Cython's include path and the C compiler's:
#
#     from velder.tidewire cimport (VelderTidewireAPI, VelderDispatcherTarget,
#         velder_tidewire_import, velder_dispatcher_bind, velder_dispatcher_push)
#
#     cdef VelderTidewireAPI tw
#     velder_tidewire_import(&tw)           # at import, GIL held; ImportError on failure
#
# The header is the reference: each declaration here names its C
# counterpart, and layouts list the fields a native caller reads (Cython
# takes the real layouts from the header). The entries that touch no Python
# object (the pushes, pops and releases) are declared nogil, as the header
# allows; everything else needs the GIL.

from cpython.object cimport PyObject, PyTypeObject


cdef extern from "velder/tidewire.h":
    # Push and pop results (velder/spsc_queue.h).
    enum:
        VELDER_SPSC_STORED            # 1: stored
        VELDER_SPSC_STORED_DROPPED    # 2: stored; older unread messages were overwritten
        VELDER_SPSC_FULL              # 0: no room now; nothing stored
        VELDER_SPSC_NEVER_FITS        # -1: longer than the largest message of its family
        VELDER_SPSC_MESSAGE           # 1: a message is at the outputs (pops)
        VELDER_SPSC_EMPTY             # 0: nothing to take now (pops)
        VELDER_SPSC_CLOSED            # -2: closed (pops: and drained)
        VELDER_SPSC_WRONG_FAMILY      # -3: the queue carries the other family
        VELDER_SPSC_INVALID           # -4: NULL data with a length, or NULL outputs

    const char *VELDER_TIDEWIRE_MODULE

    # Converters (GIL held; 0, or -1 with an exception set).
    ctypedef int (*velder_obj_to_cbuf_t)(PyObject *, PyObject **, const char **, size_t *) except -1
    ctypedef int (*velder_buf_to_cbuf_t)(PyObject *, Py_buffer *, const char **, size_t *) except -1
    ctypedef int (*velder_bytes_to_cbuf_t)(PyObject *, const char **, size_t *) except -1
    ctypedef int (*velder_str_to_cbuf_t)(PyObject *, const char **, size_t *) except -1

    # VelPipe: push_fn / pop_fn / release_fn need no GIL.
    ctypedef struct VelderVelPipe
    ctypedef int (*velder_pipe_push_t)(VelderVelPipe *self, const char *data, size_t len) noexcept nogil
    ctypedef int (*velder_pipe_pop_t)(VelderVelPipe *self, const char **data, size_t *len) noexcept nogil
    ctypedef int (*velder_pipe_release_t)(VelderVelPipe *self) noexcept nogil
    ctypedef struct VelderVelPipe:
        PyObject *_q
        velder_pipe_push_t push_fn
        velder_pipe_pop_t pop_fn
        velder_pipe_release_t release_fn

    # SyncDispatcher: push_fn needs no GIL; NULL before __init__ succeeded.
    ctypedef struct VelderSyncDispatcher
    ctypedef int (*velder_sd_push_t)(VelderSyncDispatcher *self, const char *data, size_t len) noexcept nogil
    ctypedef struct VelderSyncDispatcher:
        PyObject *queue
        int sock_fd                 # read it atomically (see the header)
        int detach
        int variable_size
        velder_sd_push_t push_fn
        PyObject *callback
        PyObject *sock
        int nonblocking
        unsigned char running       # read it atomically

    # AsyncDispatcher: push_fn needs no GIL; NULL before __init__ succeeded.
    ctypedef struct VelderAsyncDispatcher
    ctypedef int (*velder_ad_push_t)(VelderAsyncDispatcher *self, const char *data, size_t len) noexcept nogil
    ctypedef struct VelderAsyncDispatcher:
        PyObject *queue
        int sock_fd                 # read it atomically (see the header)
        velder_ad_push_t push_fn
        PyObject *callback
        PyObject *sock
        PyObject *task
        int running
        int variable_size

    # CBufferView: view.load(view, obj) with the GIL; then data / size.
    ctypedef struct VelderCBufferView
    ctypedef int (*velder_cbuf_load_t)(VelderCBufferView *self, PyObject *obj)
    ctypedef struct VelderCBufferView:
        const char *data
        size_t size
        int msg_kind
        PyObject *holder
        velder_cbuf_load_t load

    # The method tables, for comparing a push_fn with the class's entries.
    ctypedef struct VelderAsyncQueueVTable:
        pass
    ctypedef struct VelderCBufferViewVTable:
        pass
    ctypedef struct VelderVelPipeVTable:
        velder_pipe_push_t push
        velder_pipe_push_t push_var
        velder_pipe_pop_t pop
        velder_pipe_pop_t pop_var
        velder_pipe_release_t release
        velder_pipe_release_t release_var
    ctypedef struct VelderSyncDispatcherVTable:
        velder_sd_push_t try_push_notify
        velder_sd_push_t try_push_var_notify
        velder_sd_push_t push
        velder_sd_push_t push_var
    ctypedef struct VelderAsyncDispatcherVTable:
        velder_ad_push_t try_push_notify
        velder_ad_push_t try_push_var_notify

    # What velder_tidewire_import() fills (once, GIL held; then read-only).
    ctypedef struct VelderTidewireAPI:
        velder_obj_to_cbuf_t obj_to_cbuf
        velder_buf_to_cbuf_t buf_to_cbuf
        velder_bytes_to_cbuf_t bytes_to_cbuf
        velder_str_to_cbuf_t str_to_cbuf
        PyTypeObject *AsyncQueue
        const VelderAsyncQueueVTable *asyncqueue_vtable
        PyTypeObject *CBufferView
        const VelderCBufferViewVTable *cbufferview_vtable
        PyTypeObject *VelPipe
        const VelderVelPipeVTable *velpipe_vtable
        PyTypeObject *SyncDispatcher
        const VelderSyncDispatcherVTable *syncdispatcher_vtable
        PyTypeObject *AsyncDispatcher
        const VelderAsyncDispatcherVTable *asyncdispatcher_vtable

    # 0, or -1 with ImportError set (raised here as a Python exception).
    int velder_tidewire_import(VelderTidewireAPI *api) except -1

    # Either dispatcher, type-checked once: bind with the GIL (TypeError for
    # anything else, ValueError for one never initialised), then push from
    # any thread.
    ctypedef struct VelderDispatcherTarget:
        VelderSyncDispatcher *sync_dispatcher
        VelderAsyncDispatcher *async_dispatcher
    int velder_dispatcher_bind(const VelderTidewireAPI *api, object obj,
                               VelderDispatcherTarget *out) except -1
    int velder_dispatcher_push(const VelderDispatcherTarget *t, const char *data, size_t len) noexcept nogil
