/* Native interface of velder.utils.tidewire.tidewire, for other extension
 * modules. Valid C (C99 and later) and C++.
 *
 * What is here, in this order:
 *  - the four payload converters, exported in the module's __pyx_capi__
 *    dictionary as capsules named by their signatures (VELDER_SIG_*);
 *  - the module's five classes, in the module's order: AsyncQueue,
 *    CBufferView, VelPipe, SyncDispatcher, AsyncDispatcher. For each, the
 *    instance layout and the native method table. Each type's dictionary
 *    holds its table in the unnamed capsule "__pyx_vtable__", and every
 *    instance stores the table's address right after the object header;
 *  - VelderTidewireAPI and velder_tidewire_import(), the one call that
 *    imports the module, fetches and checks all of the above and fills the
 *    struct;
 *  - velder_dispatcher_bind() and velder_dispatcher_push(): type-check an
 *    object once as either dispatcher, then push into it.
 *
 *     static VelderTidewireAPI tw;          (once, GIL held, e.g. in PyInit_)
 *     if (velder_tidewire_import(&tw) < 0) return NULL;
 *
 * Layouts and tables have a fixed order and no version field: this header
 * and the module are built from the same tree, and the import helper checks
 * capsule names, non-NULL pointers and the instance size of every class.
 *
 * Threads and the GIL, in short (each section below has the details):
 *  - the converters, CBufferView's loaders, AsyncQueue's entry and the
 *    dispatchers' setup (and SyncDispatcher's close) entries need the GIL;
 *  - VelPipe's push_fn / pop_fn / release_fn and the dispatchers' push_fn
 *    and push entries touch no Python object and may be called without it;
 *    a ring queue has one producer and one consumer, so at most one thread
 *    pushes into a given object at a time.
 * Keep a reference to an object for as long as native code uses it.
 */
#ifndef VELDER_TIDEWIRE_H
#define VELDER_TIDEWIRE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stddef.h>
#include <string.h>

#include <velder/spsc_queue.h>

#ifdef __cplusplus
extern "C" {
#endif
#if defined(__GNUC__) && defined(__cplusplus)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"
#endif

#define VELDER_TIDEWIRE_MODULE "velder.utils.tidewire.tidewire"

/* ------------------------------------------------------------ converters
 * Turn a Python payload into a (data, len) pair. Call with the GIL held.
 * Each returns 0 on success, or -1 with a Python exception set; after a
 * failure data/len are not valid.
 *
 * obj_to_cbuf(obj, &holder, &data, &len): holder = bytes(obj) (a new
 *     reference, NULL on failure); data/len point into it. Release holder
 *     when done with data.
 * buf_to_cbuf(obj, &view, &data, &len): a simple buffer request (flags 0)
 *     into `view`; data/len are its buf/len. PyBuffer_Release(&view) when
 *     done.
 * bytes_to_cbuf(obj, &data, &len): obj must be a bytes object (not tested);
 *     always 0. Keep obj alive.
 * str_to_cbuf(obj, &data, &len): the UTF-8 form cached in the str (data is
 *     NULL on failure). Keep obj alive.
 */
typedef int (*velder_obj_to_cbuf_t)(PyObject *, PyObject **, char const **, size_t *);
typedef int (*velder_buf_to_cbuf_t)(PyObject *, Py_buffer *, char const **, size_t *);
typedef int (*velder_bytes_to_cbuf_t)(PyObject *, char const **, size_t *);
typedef int (*velder_str_to_cbuf_t)(PyObject *, char const **, size_t *);

/* Capsule names in __pyx_capi__ (byte for byte). */
#define VELDER_SIG_OBJ_TO_CBUF "int (PyObject *, PyObject **, char const **, size_t *)"
#define VELDER_SIG_BUF_TO_CBUF "int (PyObject *, Py_buffer *, char const **, size_t *)"
#define VELDER_SIG_BYTES_TO_CBUF "int (PyObject *, char const **, size_t *)"
#define VELDER_SIG_STR_TO_CBUF "int (PyObject *, char const **, size_t *)"

/* ------------------------------------------------------------ AsyncQueue
 * A queue of byte messages for coroutines on one event loop. Everything
 * runs on the loop's thread with the GIL held; the table is no way to push
 * from another thread.
 *
 * Entry 0: queue->vtab->start_dispatcher(queue, callback, skip_dispatch)
 * starts the dispatcher task that awaits callback(message) for every
 * message. skip_dispatch 0 honours a Python subclass's override of
 * start_dispatcher (as a Python call would); 1 runs the class's own body.
 * The result is a new reference to None (or to the override's result), or
 * NULL with an exception set.
 *
 * Fields: read-only for native callers. The object fields hold strong
 * references and are never NULL on a live instance (None when unset); `_q`
 * is an SPSCQueue or None and belongs to the queue's own coroutines: do not
 * push or pop it natively.
 */
struct VelderAsyncQueue;
typedef PyObject *(*velder_aq_start_dispatcher_t)(struct VelderAsyncQueue *self, PyObject *callback,
                                                  int skip_dispatch);

typedef struct VelderAsyncQueueVTable {
    velder_aq_start_dispatcher_t start_dispatcher; /* 0 */
} VelderAsyncQueueVTable;

typedef struct VelderAsyncQueue {
    PyObject_HEAD
    VelderAsyncQueueVTable *vtab;
    PyObject *_q;           /* the SPSCQueue, or None */
    PyObject *_loop;        /* loop on which the dispatcher task is created */
    PyObject *_callback;    /* the dispatcher's callback */
    PyObject *_lock;        /* asyncio.Lock under the condition */
    PyObject *_notify_cond; /* asyncio.Condition over _lock */
    PyObject *_task;        /* the dispatcher task */
    int _running;           /* kept in the pickled state only */
} VelderAsyncQueue;

/* ------------------------------------------------------------ CBufferView
 * A reusable view of one payload. Create it from Python as
 * CBufferView(msg_kind), then for each payload call view->load(view, obj)
 * with the GIL held and read data/size. The loaders return 0, or -1 with a
 * Python exception set; after a failed load data/size are not valid.
 * One thread at a time uses a view (the GIL serialises the loads).
 *
 * What keeps the bytes alive:
 *   _load_bytes, and _load on bytes/str: nothing (keep obj alive);
 *   _load_buf, and _load on a buffer object: `view`, until the next buffer
 *       load or deallocation;
 *   _load_obj, and _load on anything else: `holder`, until the next
 *       conversion load or deallocation.
 * Fields are written by the loaders only: read them, do not write them.
 */
struct VelderCBufferView;
typedef int (*velder_cbuf_load_t)(struct VelderCBufferView *self, PyObject *obj);

typedef struct VelderCBufferViewVTable {
    velder_cbuf_load_t _load_bytes; /* 0: msg_kind 0 */
    velder_cbuf_load_t _load_buf;   /* 1: msg_kind 2 */
    velder_cbuf_load_t _load_str;   /* 2: msg_kind 1 */
    velder_cbuf_load_t _load_obj;   /* 3: msg_kind 3 */
    velder_cbuf_load_t _load;       /* 4: any other msg_kind (default 4) */
} VelderCBufferViewVTable;

typedef struct VelderCBufferView {
    PyObject_HEAD
    VelderCBufferViewVTable *vtab;
    const char *data;       /* start of the loaded payload */
    size_t size;            /* its length in bytes */
    int msg_kind;           /* as given to __init__ (0 before) */
    Py_buffer view;         /* held buffer; holds nothing while view.buf is NULL */
    PyObject *holder;       /* bytes object of a conversion load, or NULL */
    velder_cbuf_load_t load; /* loader chosen by msg_kind (NULL before __init__) */
} VelderCBufferView;

/* ------------------------------------------------------------ VelPipe
 * A plain pipe over one ring queue, with no callback and no wake-up. After
 * VelPipe(...) succeeded, one producer thread calls
 * pipe->push_fn(pipe, data, len) and one consumer thread
 * pipe->pop_fn(pipe, &data, &len); when that returned 1 and the message has
 * been used, the consumer calls pipe->release_fn(pipe). None of the three
 * needs the GIL. Results are the ring queue's (VELDER_SPSC_* in
 * velder/spsc_queue.h); the popped data stays readable until the next pop
 * or release.
 *
 * With block_on_full, push_fn into a full ring waits for room. It first
 * tries the ring's non-waiting push of its family and waits only when the
 * ring is full, then with the GIL released if the calling thread holds it,
 * so a producer that holds the GIL does not stall a consumer that needs it
 * (a Python thread popping through pop_fn); the ring's result is returned
 * unchanged either way. pop_fn waits inside the ring until a message
 * arrives or the ring is closed: call it without the GIL.
 *
 * A pipe whose __init__ never succeeded has NULL pointers: do not call them
 * then. Calling __init__ again replaces the ring queue: the old one is
 * closed (pushes and pops on it return VELDER_SPSC_CLOSED once drained) and
 * freed once no thread is inside a call on it and no consumer may still
 * read a message it popped from it, so a thread racing the
 * re-initialisation never touches freed memory. A consumer thread is taken
 * to be done with a popped message at its next pop or release on any pipe:
 * a thread that consumes from several pipes that may be re-initialised
 * meanwhile finishes with one message before it pops another.
 *
 * The layout below is the whole instance (56 bytes); a native subclass puts
 * its own fields right after release_fn.
 */
struct VelderVelPipe;
typedef int (*velder_pipe_push_t)(struct VelderVelPipe *self, const char *data, size_t len);
typedef int (*velder_pipe_pop_t)(struct VelderVelPipe *self, const char **data, size_t *len);
typedef int (*velder_pipe_release_t)(struct VelderVelPipe *self);

typedef struct VelderVelPipeVTable {
    velder_pipe_push_t push;           /* 0: ring push */
    velder_pipe_push_t push_var;       /* 1: ring push_var */
    velder_pipe_pop_t pop;             /* 2: ring pop */
    velder_pipe_pop_t pop_var;         /* 3: ring pop_var */
    velder_pipe_release_t release;     /* 4: ring release */
    velder_pipe_release_t release_var; /* 5: does nothing, returns 0 */
} VelderVelPipeVTable;

typedef struct VelderVelPipe {
    PyObject_HEAD
    VelderVelPipeVTable *vtab;
    PyObject *_q;                     /* the SPSCQueue, or None */
    velder_pipe_push_t push_fn;       /* push or push_var */
    velder_pipe_pop_t pop_fn;         /* pop or pop_var */
    velder_pipe_release_t release_fn; /* release or release_var */
} VelderVelPipe;

/* ------------------------------------------------------------ SyncDispatcher
 * Messages from native producers to a Python callback called on a native
 * receiver thread of the dispatcher's own. After SyncDispatcher(...) and
 * setup() succeeded, one producer thread calls d->push_fn(d, data, len)
 * without the GIL (or with it); a result > 0 means stored. Results are the
 * ring queue's (see velder/spsc_queue.h); 0 or less stores nothing. Once
 * close() ran, or a callback error ended the receiver, pushes return
 * VELDER_SPSC_CLOSED: nothing is stored for a receiver that is gone.
 *
 * push_fn is one of entries 1 to 4, chosen by __init__:
 *   variable_size  nonblocking  push_fn
 *   false          true         try_push_notify      (ring try_push + wake-up datagram)
 *   true           true         try_push_var_notify  (ring try_push_var + wake-up datagram)
 *   false          false        push                 (ring push, no datagram)
 *   true           false        push_var             (ring push_var, no datagram)
 * It is NULL on an object whose __init__ never succeeded.
 *
 * Fields a native caller may read: queue, detach, variable_size, push_fn,
 * nonblocking are set by __init__ (GIL held) and stable while the object is
 * set up. sock_fd and running change under the producer's feet: read them
 * with __atomic_load_n(..., __ATOMIC_SEQ_CST). sock_fd is the descriptor of
 * the wake-up socket while the dispatcher owns it and -1 otherwise: close()
 * sets it to -1 before the socket is closed (and waits for notifying pushes
 * that already read the old value), so a native caller that sends on
 * sock_fd itself must do so only while it knows the dispatcher is set up.
 * Native callers write no field.
 *
 * Lifetime: the receiver thread never reads this object (except a loop
 * entry replaced by a native subclass, which the thread calls with the
 * object pointer and which must then keep what it reads valid itself). It
 * holds its own references to the ring queue and the callback and its own
 * duplicate of the socket descriptor, so it may outlive the object.
 *
 * Restart: __init__ after close() gives the object a new ring queue and
 * sets running back to 1, and setup() then starts a new receiver. Our own
 * loops end all the same if they belong to the closed set-up (each knows
 * the set-up it was started for); a loop entry replaced by a native
 * subclass that ends on running == 0 alone must have ended before that
 * __init__ (close() with detach false joins it).
 *
 * The layout below is the whole instance (104 bytes); a native subclass
 * puts its own fields right after thread.
 */
struct VelderSyncDispatcher;
typedef int (*velder_sd_push_t)(struct VelderSyncDispatcher *self, const char *data, size_t len);
typedef void (*velder_sd_loop_t)(struct VelderSyncDispatcher *self);

/* Optional arguments of entry 0 (setup): n given (0, 1 = host, 2 = host
 * and recvbuf); a NULL record means both defaults ('127.0.0.1', 16777216). */
typedef struct VelderSyncDispatcherSetupArgs {
    int n;
    PyObject *host; /* None or a str */
    int recvbuf;
} VelderSyncDispatcherSetupArgs;

/* Entries 0 and 9 need the GIL and report failure by leaving a Python
 * exception set; with skip_dispatch 0 they call a Python subclass's
 * override of setup / close instead. Entries 1 to 4 need no GIL. Entries 5
 * to 8 run a receiver loop on the calling thread, without the GIL, until
 * close() or a callback error (written as unraisable); setup() starts the
 * receiver thread on the one that suits variable_size and nonblocking. */
typedef struct VelderSyncDispatcherVTable {
    void (*setup)(struct VelderSyncDispatcher *self, int skip_dispatch,
                  VelderSyncDispatcherSetupArgs *optional_args); /* 0 */
    velder_sd_push_t try_push_notify;             /* 1 */
    velder_sd_push_t try_push_var_notify;         /* 2 */
    velder_sd_push_t push;                        /* 3 */
    velder_sd_push_t push_var;                    /* 4 */
    velder_sd_loop_t _SyncDispatcher__try_pop;     /* 5: try_pop, waits on the socket */
    velder_sd_loop_t _SyncDispatcher__try_pop_var; /* 6: try_pop_var, waits on the socket */
    velder_sd_loop_t _SyncDispatcher__pop;         /* 7: pop + release, waits in the queue */
    velder_sd_loop_t _SyncDispatcher__pop_var;     /* 8: pop_var, waits in the queue */
    void (*close)(struct VelderSyncDispatcher *self, int skip_dispatch); /* 9 */
} VelderSyncDispatcherVTable;

typedef struct VelderSyncDispatcher {
    PyObject_HEAD
    VelderSyncDispatcherVTable *vtab;
    PyObject *queue;         /* the SPSCQueue, or None */
    int sock_fd;             /* wake-up socket descriptor, -1 = none (read atomically) */
    struct sockaddr_in addr; /* where wake-up datagrams go (the socket's own address) */
    int detach;              /* detach the receiver thread after starting it */
    int variable_size;       /* variable-size family of ring operations */
    velder_sd_push_t push_fn; /* the push entry chosen by __init__ */
    PyObject *callback;      /* called with each message as bytes */
    PyObject *sock;          /* the wake-up socket object, or None */
    int nonblocking;         /* receiver waits on the socket (1) or in the queue (0) */
    unsigned char running;   /* atomic boolean: 1 until close(), 1 again after __init__ */
    pthread_t thread;        /* joinable receiver thread (detach false), 0 = none */
} VelderSyncDispatcher;

/* ------------------------------------------------------------ AsyncDispatcher
 * Messages from native producers to an awaited callback on an asyncio loop.
 * After AsyncDispatcher(callback, ...) succeeded, one producer thread (at a
 * time) calls d->push_fn(d, data, len), without the GIL: the message is
 * copied into the ring queue and, once setup() has run, a one-byte wake-up
 * datagram goes to the dispatcher's own socket. The result is the ring
 * queue's (see velder/spsc_queue.h); > 0 means stored. push_fn is NULL and
 * `queue` is None before __init__ has succeeded: do not push then. Once
 * close() ran (from any thread), or a callback error ended the reader,
 * pushes return VELDER_SPSC_CLOSED. A ring replaced by a new __init__ is
 * closed and freed once no push is inside it, so a push racing the
 * re-initialisation is safe.
 *
 * Entry 0 (setup) needs the GIL, must run on the loop's thread and reports
 * failure by leaving a Python exception set; with skip_dispatch 0 it calls a
 * Python subclass's override of setup instead. Entries 1 and 2 need no GIL.
 *
 * sock_fd is published with a release store after addr is complete; read it
 * atomically with acquire ordering (after close() it is -1 again). Native
 * callers write no field.
 *
 * The layout below is the whole instance (96 bytes); a native subclass puts
 * its own fields right after variable_size.
 */
struct VelderAsyncDispatcher;
typedef int (*velder_ad_push_t)(struct VelderAsyncDispatcher *self, const char *data, size_t len);

/* Optional arguments of entry 0: n given (0, 1 = host, 2 = host and
 * recvbuf); a NULL record means both defaults ('127.0.0.1', 16777216). */
typedef struct VelderAsyncDispatcherSetupArgs {
    int n;
    PyObject *host; /* None or a str */
    int recvbuf;
} VelderAsyncDispatcherSetupArgs;

typedef struct VelderAsyncDispatcherVTable {
    void (*setup)(struct VelderAsyncDispatcher *self, int skip_dispatch,
                  VelderAsyncDispatcherSetupArgs *optional_args); /* 0 */
    velder_ad_push_t try_push_notify;                             /* 1: try_push + wake-up */
    velder_ad_push_t try_push_var_notify;                         /* 2: try_push_var + wake-up */
} VelderAsyncDispatcherVTable;

typedef struct VelderAsyncDispatcher {
    PyObject_HEAD
    VelderAsyncDispatcherVTable *vtab;
    PyObject *queue;          /* the SPSCQueue, or None */
    int sock_fd;              /* wake-up socket descriptor, -1 = none (read atomically) */
    struct sockaddr_in addr;  /* where wake-up datagrams go (the socket's own address) */
    velder_ad_push_t push_fn; /* entry 1 or 2, chosen by variable_size */
    PyObject *callback;       /* awaited as callback(bytes) for each message */
    PyObject *sock;           /* the wake-up socket object, or None */
    PyObject *task;           /* the reader task, or None */
    int running;              /* 1 until close() */
    int variable_size;        /* variable-size family of ring operations */
} VelderAsyncDispatcher;

/* ------------------------------------------------------------ import helper
 * Everything velder_tidewire_import() fetches. Fill it once with the GIL
 * held; after that any thread may read it. All pointers stay valid for the
 * life of the process: the module is never unloaded and keeps its classes
 * and tables alive, so the struct holds no references and needs no release.
 *
 * The type pointers are for PyObject_TypeCheck before casting an object to
 * its layout. Call entries through the instance (obj->vtab->entry), which
 * is what a native subclass's table replaces; the class's own table here
 * tells which entry a field such as push_fn holds.
 */
typedef struct VelderTidewireAPI {
    velder_obj_to_cbuf_t obj_to_cbuf;
    velder_buf_to_cbuf_t buf_to_cbuf;
    velder_bytes_to_cbuf_t bytes_to_cbuf;
    velder_str_to_cbuf_t str_to_cbuf;
    PyTypeObject *AsyncQueue;
    const VelderAsyncQueueVTable *asyncqueue_vtable;
    PyTypeObject *CBufferView;
    const VelderCBufferViewVTable *cbufferview_vtable;
    PyTypeObject *VelPipe;
    const VelderVelPipeVTable *velpipe_vtable;
    PyTypeObject *SyncDispatcher;
    const VelderSyncDispatcherVTable *syncdispatcher_vtable;
    PyTypeObject *AsyncDispatcher;
    const VelderAsyncDispatcherVTable *asyncdispatcher_vtable;
} VelderTidewireAPI;

/* Raises ImportError "velder.utils.tidewire.tidewire: <what>" chained to the
 * pending exception, if any. Returns -1. */
static inline int velder__tw_fail(const char *what) {
    PyObject *t, *v, *tb, *cause = NULL;
    PyErr_Fetch(&t, &v, &tb);
    if (t != NULL) {
        PyErr_NormalizeException(&t, &v, &tb);
        cause = v;
        Py_XDECREF(t);
        Py_XDECREF(tb);
    }
    PyErr_Format(PyExc_ImportError, VELDER_TIDEWIRE_MODULE ": %s", what);
    if (cause != NULL) {
        PyObject *t2, *v2, *tb2;
        PyErr_Fetch(&t2, &v2, &tb2);
        PyErr_NormalizeException(&t2, &v2, &tb2);
        PyException_SetCause(v2, cause); /* steals cause */
        PyErr_Restore(t2, v2, tb2);
    }
    return -1;
}

/* The pointer of capsule capi[name] with capsule name `sig`, or NULL with
 * ImportError set. */
static inline void *velder__tw_capi(PyObject *capi, const char *name, const char *sig) {
    char what[256];
    PyObject *cap = PyDict_GetItemString(capi, name); /* borrowed */
    void *p;
    if (cap == NULL) {
        PyOS_snprintf(what, sizeof what, "__pyx_capi__ has no function '%s'", name);
        velder__tw_fail(what);
        return NULL;
    }
    p = PyCapsule_GetPointer(cap, sig);
    if (p == NULL) {
        PyOS_snprintf(what, sizeof what, "__pyx_capi__['%s'] is not a capsule named \"%s\"", name, sig);
        velder__tw_fail(what);
    }
    return p;
}

/* Stores the function pointer of capsule capi[name] into *fn_out (a pointer
 * to a function pointer); -1 with ImportError set on failure. */
static inline int velder__tw_fn(PyObject *capi, const char *name, const char *sig, void *fn_out) {
    void *p = velder__tw_capi(capi, name, sig);
    if (p == NULL) return -1;
    memcpy(fn_out, &p, sizeof p);
    return 0;
}

/* Fetches class `name` of `module`, checks that it is a type of instance
 * size `size` and returns its __pyx_vtable__ pointer, or NULL with
 * ImportError set. */
static inline void *velder__tw_class(PyObject *module, const char *name, Py_ssize_t size, PyTypeObject **type_out) {
    char what[256];
    PyObject *type = PyObject_GetAttrString(module, name);
    PyObject *cap;
    void *p;
    if (type == NULL) {
        PyOS_snprintf(what, sizeof what, "no class '%s'", name);
        velder__tw_fail(what);
        return NULL;
    }
    if (!PyType_Check(type)) {
        Py_DECREF(type);
        PyOS_snprintf(what, sizeof what, "'%s' is not a type", name);
        velder__tw_fail(what);
        return NULL;
    }
    if (((PyTypeObject *)type)->tp_basicsize != size) {
        PyOS_snprintf(what, sizeof what,
                      "%s size changed, may indicate binary incompatibility: expected %zd from the header, got %zd",
                      name, size, ((PyTypeObject *)type)->tp_basicsize);
        Py_DECREF(type);
        velder__tw_fail(what);
        return NULL;
    }
    /* The type's own dictionary only: a subclass that inherits the capsule
     * through its base is not the class this layout describes. */
    cap = PyDict_GetItemString(((PyTypeObject *)type)->tp_dict, "__pyx_vtable__"); /* borrowed */
    p = cap != NULL ? PyCapsule_GetPointer(cap, NULL) : NULL;
    if (p == NULL) {
        Py_DECREF(type);
        PyOS_snprintf(what, sizeof what, "%s has no valid __pyx_vtable__ capsule", name);
        velder__tw_fail(what);
        return NULL;
    }
    /* The module keeps its classes alive for the life of the process. */
    *type_out = (PyTypeObject *)type;
    Py_DECREF(type);
    return p;
}

/* Imports velder.utils.tidewire.tidewire and fills `api`: the converters,
 * then each class in the module's order. Returns 0, or -1 with ImportError
 * set (naming the first thing that is wrong, the underlying error as its
 * __cause__) and `api` unchanged. Call with the GIL held, typically from the
 * caller's module initialisation. */
static inline int velder_tidewire_import(VelderTidewireAPI *api) {
    PyObject *module, *capi;
    VelderTidewireAPI out;
    module = PyImport_ImportModule(VELDER_TIDEWIRE_MODULE);
    if (module == NULL) return velder__tw_fail("cannot import the module");
    capi = PyObject_GetAttrString(module, "__pyx_capi__");
    if (capi == NULL || !PyDict_Check(capi)) {
        Py_XDECREF(capi);
        Py_DECREF(module);
        return velder__tw_fail("__pyx_capi__ is missing or not a dict");
    }
    /* Function pointers are copied bytewise out of the capsules' void *:
     * ISO C has no cast between object and function pointers. */
    if (velder__tw_fn(capi, "obj_to_cbuf", VELDER_SIG_OBJ_TO_CBUF, &out.obj_to_cbuf) < 0 ||
        velder__tw_fn(capi, "buf_to_cbuf", VELDER_SIG_BUF_TO_CBUF, &out.buf_to_cbuf) < 0 ||
        velder__tw_fn(capi, "bytes_to_cbuf", VELDER_SIG_BYTES_TO_CBUF, &out.bytes_to_cbuf) < 0 ||
        velder__tw_fn(capi, "str_to_cbuf", VELDER_SIG_STR_TO_CBUF, &out.str_to_cbuf) < 0) {
        Py_DECREF(capi);
        Py_DECREF(module);
        return -1;
    }
    Py_DECREF(capi);
    if ((out.asyncqueue_vtable = (const VelderAsyncQueueVTable *)velder__tw_class(
             module, "AsyncQueue", (Py_ssize_t)sizeof(VelderAsyncQueue), &out.AsyncQueue)) == NULL ||
        (out.cbufferview_vtable = (const VelderCBufferViewVTable *)velder__tw_class(
             module, "CBufferView", (Py_ssize_t)sizeof(VelderCBufferView), &out.CBufferView)) == NULL ||
        (out.velpipe_vtable = (const VelderVelPipeVTable *)velder__tw_class(
             module, "VelPipe", (Py_ssize_t)sizeof(VelderVelPipe), &out.VelPipe)) == NULL ||
        (out.syncdispatcher_vtable = (const VelderSyncDispatcherVTable *)velder__tw_class(
             module, "SyncDispatcher", (Py_ssize_t)sizeof(VelderSyncDispatcher), &out.SyncDispatcher)) == NULL ||
        (out.asyncdispatcher_vtable = (const VelderAsyncDispatcherVTable *)velder__tw_class(
             module, "AsyncDispatcher", (Py_ssize_t)sizeof(VelderAsyncDispatcher), &out.AsyncDispatcher)) == NULL) {
        Py_DECREF(module);
        return -1;
    }
    Py_DECREF(module);
    *api = out;
    return 0;
}

/* ------------------------------------------------------------ dispatcher push helper
 * For a producer that accepts either dispatcher: velder_dispatcher_bind()
 * does the type checks once, with the GIL held, and
 * velder_dispatcher_push() then pushes through the bound dispatcher's
 * push_fn from any thread, with or without the GIL.
 *
 *     VelderDispatcherTarget t;
 *     if (velder_dispatcher_bind(&tw, obj, &t) < 0) return NULL;   (GIL held)
 *     Py_INCREF(obj);                  (keep obj alive while threads push)
 *     ... on the producer thread:
 *     rc = velder_dispatcher_push(&t, data, len);
 *
 * bind accepts a SyncDispatcher or an AsyncDispatcher (or a subclass of
 * either, checked against the types velder_tidewire_import() fetched) whose
 * __init__ has succeeded, and returns 0; anything else is -1 with TypeError
 * set, a dispatcher whose __init__ never succeeded -1 with ValueError set.
 * It takes no reference. push returns the dispatcher's push_fn result
 * (VELDER_SPSC_* in velder/spsc_queue.h: > 0 stored, 0 full, < 0 refused);
 * one producer thread at a time pushes into a given dispatcher.
 */
typedef struct VelderDispatcherTarget {
    VelderSyncDispatcher *sync_dispatcher;   /* set for a SyncDispatcher, else NULL */
    VelderAsyncDispatcher *async_dispatcher; /* set for an AsyncDispatcher, else NULL */
} VelderDispatcherTarget;

static inline int velder_dispatcher_bind(const VelderTidewireAPI *api, PyObject *obj, VelderDispatcherTarget *out) {
    VelderDispatcherTarget t = {NULL, NULL};
    if (PyObject_TypeCheck(obj, api->SyncDispatcher)) {
        t.sync_dispatcher = (VelderSyncDispatcher *)obj;
        if (t.sync_dispatcher->push_fn == NULL) t.sync_dispatcher = NULL;
    } else if (PyObject_TypeCheck(obj, api->AsyncDispatcher)) {
        t.async_dispatcher = (VelderAsyncDispatcher *)obj;
        if (t.async_dispatcher->push_fn == NULL) t.async_dispatcher = NULL;
    } else {
        PyErr_Format(PyExc_TypeError, "expected a SyncDispatcher or an AsyncDispatcher, not %.200s",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    if (t.sync_dispatcher == NULL && t.async_dispatcher == NULL) {
        /* push_fn is NULL until the dispatcher's __init__ has succeeded. */
        PyErr_Format(PyExc_ValueError, "the %.200s was never initialised (its __init__ did not succeed)",
                     Py_TYPE(obj)->tp_name);
        return -1;
    }
    *out = t;
    return 0;
}

static inline int velder_dispatcher_push(const VelderDispatcherTarget *t, const char *data, size_t len) {
    if (t->sync_dispatcher != NULL) return t->sync_dispatcher->push_fn(t->sync_dispatcher, data, len);
    return t->async_dispatcher->push_fn(t->async_dispatcher, data, len);
}

#if defined(__GNUC__) && defined(__cplusplus)
#pragma GCC diagnostic pop
#endif
#ifdef __cplusplus
}
#endif

#endif /* VELDER_TIDEWIRE_H */
