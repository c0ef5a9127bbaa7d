# cython: language_level=3
"""Touches every declaration of velder/tidewire.pxd, so that the C compiler
checks each one against velder/tidewire.h (Cython emits code only for the
names a module uses), and reports what the header's values are."""
from cpython.buffer cimport PyBuffer_Release
from cpython.object cimport PyObject, PyTypeObject
from cpython.ref cimport Py_XDECREF

from velder.tidewire cimport *


cdef VelderTidewireAPI tw
velder_tidewire_import(&tw)


def constants():
    return {
        "module": (<bytes>VELDER_TIDEWIRE_MODULE).decode(),
        "codes": [VELDER_SPSC_STORED, VELDER_SPSC_STORED_DROPPED, VELDER_SPSC_FULL, VELDER_SPSC_NEVER_FITS,
                  VELDER_SPSC_MESSAGE, VELDER_SPSC_EMPTY, VELDER_SPSC_CLOSED, VELDER_SPSC_WRONG_FAMILY,
                  VELDER_SPSC_INVALID],
    }


def types():
    # The classes the import fetched, and that every table is there.
    tables = (tw.asyncqueue_vtable != NULL and tw.cbufferview_vtable != NULL and tw.velpipe_vtable != NULL
              and tw.syncdispatcher_vtable != NULL and tw.asyncdispatcher_vtable != NULL)
    return ([<object><PyObject *>tw.AsyncQueue, <object><PyObject *>tw.CBufferView, <object><PyObject *>tw.VelPipe,
             <object><PyObject *>tw.SyncDispatcher, <object><PyObject *>tw.AsyncDispatcher],
            tables)


def converters(bytes b, str s, obj):
    cdef const char *data
    cdef size_t n
    cdef PyObject *holder = NULL
    cdef Py_buffer view
    out = []
    tw.bytes_to_cbuf(<PyObject *>b, &data, &n)
    out.append(data[:n])
    tw.str_to_cbuf(<PyObject *>s, &data, &n)
    out.append(data[:n])
    tw.buf_to_cbuf(<PyObject *>obj, &view, &data, &n)
    out.append(data[:n])
    PyBuffer_Release(&view)
    tw.obj_to_cbuf(<PyObject *>obj, &holder, &data, &n)
    out.append(data[:n])
    Py_XDECREF(holder)
    return out


def view_load(view, payload):
    if not isinstance(view, <type><PyObject *>tw.CBufferView):
        raise TypeError("not a CBufferView")
    cdef VelderCBufferView *v = <VelderCBufferView *><PyObject *>view
    cdef int rc
    rc = v.load(v, <PyObject *>payload)
    if rc < 0:
        raise RuntimeError("load failed without an exception")
    return v.data[:v.size], v.msg_kind, v.holder != NULL


def pipe_round_trip(pipe, bytes msg):
    if not isinstance(pipe, <type><PyObject *>tw.VelPipe):
        raise TypeError("not a VelPipe")
    cdef VelderVelPipe *p = <VelderVelPipe *><PyObject *>pipe
    cdef const char *data
    cdef const char *src = msg
    cdef size_t n, srclen = len(msg)
    cdef int pushed, popped
    cdef bint known = (p.push_fn == tw.velpipe_vtable.push or p.push_fn == tw.velpipe_vtable.push_var) and (
        p.pop_fn == tw.velpipe_vtable.pop or p.pop_fn == tw.velpipe_vtable.pop_var) and (
        p.release_fn == tw.velpipe_vtable.release or p.release_fn == tw.velpipe_vtable.release_var)
    with nogil:
        pushed = p.push_fn(p, src, srclen)
        popped = p.pop_fn(p, &data, &n)
    out = data[:n] if popped == VELDER_SPSC_MESSAGE else None
    p.release_fn(p)
    return pushed, popped, out, known, <object>p._q is not None


def dispatcher_fields(d):
    cdef VelderDispatcherTarget t
    cdef VelderSyncDispatcher *s
    cdef VelderAsyncDispatcher *a
    cdef const VelderSyncDispatcherVTable *se = tw.syncdispatcher_vtable
    cdef const VelderAsyncDispatcherVTable *ae = tw.asyncdispatcher_vtable
    velder_dispatcher_bind(&tw, d, &t)
    if t.sync_dispatcher != NULL:
        s = t.sync_dispatcher
        known = (s.push_fn == se.try_push_notify or s.push_fn == se.try_push_var_notify or s.push_fn == se.push
                 or s.push_fn == se.push_var)
        return ("sync", known, s.detach, s.variable_size, s.nonblocking, <object>s.callback,
                <object>s.queue is not None, <object>s.sock is None, s.sock_fd, s.running)
    a = t.async_dispatcher
    known = a.push_fn == ae.try_push_notify or a.push_fn == ae.try_push_var_notify
    return ("async", known, a.variable_size, <object>a.callback, <object>a.queue is not None,
            <object>a.sock is None, <object>a.task is None, a.sock_fd, a.running)


def push(d, bytes msg):
    cdef VelderDispatcherTarget t
    cdef const char *data = msg
    cdef size_t n = len(msg)
    cdef int rc
    velder_dispatcher_bind(&tw, d, &t)
    with nogil:
        rc = velder_dispatcher_push(&t, data, n)
    return rc
