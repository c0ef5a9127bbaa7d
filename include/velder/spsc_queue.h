/* Native interface of velder.spsc_queue.spsc_queue.SPSCQueue.
 *
 * Every SPSCQueue instance starts with the object header and the pointer to
 * the class's native method table; the rest of its 232 bytes is private. The
 * type's dictionary holds the table in the unnamed capsule "__pyx_vtable__".
 *
 * Every entry may be called without the GIL and touches no Python object.
 * One producer thread calls the push entries, one consumer thread the pop
 * entries (5 to 9); close may be called from any thread. The detailed
 * contract of each entry (results, waiting, pointer validity) is documented
 * next to the entries below.
 *
 * Construction (Python): SPSCQueue(slot_size=2048, capacity=16384,
 * overwrite=False, zerocopy=False, block_on_full=False), by position in this
 * order or by keyword. Sizes are integers >= 1 (slot area at most 1 TiB),
 * flags are truth values.
 *
 * Families. A queue carries either fixed-size messages (entries 0, 1, 5, 6,
 * 7: `capacity` slots of at most `slot_size` bytes each) or variable-size
 * records (entries 2, 3, 8, 9: a byte ring of capacity * slot_size bytes,
 * rounded up to 8; each record takes 8 header bytes plus its payload rounded
 * up to 8, and never wraps, so the largest record payload is ring bytes - 8).
 * The first message stored fixes the family; from then on the other family's
 * pushes and pops return VELDER_SPSC_WRONG_FAMILY and change nothing. Until
 * then pops of either family find the queue empty.
 *
 * Modes:
 *   overwrite      a push into a full queue drops the oldest messages and
 *                  returns VELDER_SPSC_STORED_DROPPED; the producer never
 *                  waits. A consumer never sees a torn or half-overwritten
 *                  message: it copies each message out and discards copies
 *                  that the producer overran, then continues with the oldest
 *                  intact message. zerocopy and block_on_full have no effect.
 *   zerocopy       pops hand out a pointer into the queue's own memory; the
 *                  message keeps its room until it stops being valid (below).
 *                  Without zerocopy a message of at most slot_size bytes is
 *                  copied to a consumer-side buffer and its room is freed at
 *                  once; a longer variable-size record is handed out in place.
 *   block_on_full  push and push_var wait for room (or close). Without it
 *                  they behave as try_push and try_push_var. The try_ entries
 *                  never wait.
 *
 * Pointer validity: the data pointer of a pop that returned 1 stays readable
 * until the consumer's next pop (any of 5, 7, 8, 9) or release (6).
 *
 * Waiting: pop and pop_var spin briefly, then sleep on a futex; a producer
 * makes a wake-up system call only when the consumer announced that it
 * sleeps. close wakes every waiter.
 *
 * Close: after close every push returns VELDER_SPSC_CLOSED. Messages stored
 * before close can still be popped; once the queue is drained every pop
 * returns VELDER_SPSC_CLOSED at once (waiting pops too).
 *
 * A queue whose __init__ never succeeded behaves as a closed, empty queue.
 */
#ifndef VELDER_SPSC_QUEUE_H
#define VELDER_SPSC_QUEUE_H

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Instance size of SPSCQueue, fixed as part of the native interface. */
#define VELDER_SPSC_QUEUE_BASICSIZE 232

/* Push results (> 0 means stored). */
#define VELDER_SPSC_STORED 1          /* stored */
#define VELDER_SPSC_STORED_DROPPED 2  /* stored; older unread messages were overwritten */
#define VELDER_SPSC_FULL 0            /* no room now; nothing stored */
#define VELDER_SPSC_NEVER_FITS (-1)   /* longer than the largest message of its family */
/* Pop results (only 1 means a message). */
#define VELDER_SPSC_MESSAGE 1  /* a message is at the outputs */
#define VELDER_SPSC_EMPTY 0    /* nothing to take now */
/* Results of both. */
#define VELDER_SPSC_CLOSED (-2)        /* closed (pops: and drained) */
#define VELDER_SPSC_WRONG_FAMILY (-3)  /* the queue carries the other family */
#define VELDER_SPSC_INVALID (-4)       /* NULL data with a length, or NULL outputs */

struct VelderSPSCQueue;

typedef int (*velder_spsc_push_t)(struct VelderSPSCQueue *q, const char *data, size_t len);
typedef int (*velder_spsc_pop_t)(struct VelderSPSCQueue *q, const char **data, size_t *len);

/* The native method table, in its fixed order.
 *
 *  0 push(q, data, len)          producer; fixed family. As try_push, but with
 *                                block_on_full waits while the queue is full.
 *  1 try_push(q, data, len)      producer; copies len bytes before it returns.
 *                                1 or 2 stored, 0 full, -1 len > slot_size,
 *                                -2 closed, -3 wrong family, -4 data NULL.
 *  2 push_var(q, data, len)      producer; variable family, as push.
 *  3 try_push_var(q, data, len)  producer; variable family, as try_push
 *                                (-1: the record is larger than the ring;
 *                                0 only when it fits nowhere: an empty
 *                                queue takes any record).
 *  4 size(q)                     any thread; messages stored and not yet
 *                                taken, a snapshot.
 *  5 pop(q, &data, &len)         consumer; fixed family. Waits for a message:
 *                                1 message, -2 closed and drained, -3 wrong
 *                                family, -4 NULL outputs. Valid until release.
 *  6 release(q)                  consumer; ends the validity of the last
 *                                popped message and frees its room. 1 if a
 *                                message was outstanding, else 0.
 *  7 try_pop(q, &data, &len)     consumer; fixed family, never waits:
 *                                1 message, 0 empty, else as pop.
 *  8 pop_var(q, &data, &len)     consumer; variable family, as pop.
 *  9 try_pop_var(q, &data, &len) consumer; variable family, as try_pop.
 * 10 close(q)                    any thread; refuses later pushes and wakes
 *                                every waiting push and pop.
 */
typedef struct VelderSPSCQueueVTable {
    velder_spsc_push_t push;           /* 0 */
    velder_spsc_push_t try_push;       /* 1 */
    velder_spsc_push_t push_var;       /* 2 */
    velder_spsc_push_t try_push_var;   /* 3 */
    size_t (*size)(struct VelderSPSCQueue *q);  /* 4: messages stored now (a snapshot) */
    velder_spsc_pop_t pop;             /* 5 */
    int (*release)(struct VelderSPSCQueue *q);  /* 6 */
    velder_spsc_pop_t try_pop;         /* 7 */
    velder_spsc_pop_t pop_var;         /* 8 */
    velder_spsc_pop_t try_pop_var;     /* 9 */
    void (*close)(struct VelderSPSCQueue *q);   /* 10 */
} VelderSPSCQueueVTable;

/* Public part of the instance layout. */
typedef struct VelderSPSCQueue {
    PyObject_HEAD
    VelderSPSCQueueVTable *vtab;
    char _private[VELDER_SPSC_QUEUE_BASICSIZE - sizeof(PyObject) - sizeof(void *)];
} VelderSPSCQueue;

#ifdef __cplusplus
#define VELDER_SPSC_CAST(T, p) (reinterpret_cast<T>(p))
#else
#define VELDER_SPSC_CAST(T, p) ((T)(p))
#endif

/* The native table of an SPSCQueue instance (or of an instance of a
 * subclass). `obj` is borrowed. */
static inline VelderSPSCQueueVTable *velder_spsc_queue_vtab(PyObject *obj) {
    return VELDER_SPSC_CAST(VelderSPSCQueue *, obj)->vtab;
}

#define VELDER_SPSC_QUEUE_MODULE "velder.spsc_queue.spsc_queue"
#define VELDER__SPSC_SIZE_TEXT                                              \
    "%.200s.%.200s size changed, may indicate binary incompatibility. "   \
    "Expected %zd from C header, got %zd from PyObject"

/* Imports velder.spsc_queue.spsc_queue, checks SPSCQueue against this
 * header and returns the pointer of its "__pyx_vtable__" capsule. Stores a
 * new reference to the type in *type_out when type_out is not NULL. Returns
 * NULL with an exception set on failure. Needs the GIL.
 *
 * The checks, and the errors they raise:
 *   - the module or its attribute SPSCQueue missing: the import's own
 *     ModuleNotFoundError / ImportError, or AttributeError;
 *   - SPSCQueue not a type: TypeError "... is not a type object";
 *   - an instance size (basic size plus item size) below
 *     VELDER_SPSC_QUEUE_BASICSIZE, so that the layout above would read past
 *     the object: ValueError "... size changed, may indicate binary
 *     incompatibility. Expected 232 from C header, got N from PyObject";
 *   - a basic size above it: the same text as a RuntimeWarning (the table
 *     pointer is still where this header expects it), which fails only when
 *     the warning filters turn it into an error;
 *   - no "__pyx_vtable__" in the type's dictionary: KeyError;
 *   - a capsule without a pointer: RuntimeError "invalid vtable found for
 *     imported type". */
static inline VelderSPSCQueueVTable *velder_spsc_queue_import(PyTypeObject **type_out) {
    const Py_ssize_t expected = VELDER_SPSC_QUEUE_BASICSIZE;
    PyObject *mod, *obj, *key, *capsule;
    PyTypeObject *type;
    Py_ssize_t basic, instance;
    void *table;
    mod = PyImport_ImportModule(VELDER_SPSC_QUEUE_MODULE);
    if (mod == NULL) return NULL;
    obj = PyObject_GetAttrString(mod, "SPSCQueue");
    Py_DECREF(mod);
    if (obj == NULL) return NULL;
    if (!PyType_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", VELDER_SPSC_QUEUE_MODULE, "SPSCQueue");
        Py_DECREF(obj);
        return NULL;
    }
    type = VELDER_SPSC_CAST(PyTypeObject *, obj);
    basic = type->tp_basicsize;
    instance = basic + type->tp_itemsize;
    if (instance < expected) {
        PyErr_Format(PyExc_ValueError, VELDER__SPSC_SIZE_TEXT, VELDER_SPSC_QUEUE_MODULE, "SPSCQueue",
                     expected, instance);
        Py_DECREF(obj);
        return NULL;
    }
    if (basic > expected &&
        PyErr_WarnFormat(PyExc_RuntimeWarning, 0, VELDER__SPSC_SIZE_TEXT, VELDER_SPSC_QUEUE_MODULE, "SPSCQueue",
                         expected, basic) < 0) {
        Py_DECREF(obj);
        return NULL;
    }
    key = PyUnicode_FromString("__pyx_vtable__");
    capsule = key != NULL ? PyObject_GetItem(type->tp_dict, key) : NULL; /* KeyError when absent */
    Py_XDECREF(key);
    if (capsule == NULL) {
        Py_DECREF(obj);
        return NULL;
    }
    table = PyCapsule_GetPointer(capsule, NULL);
    Py_DECREF(capsule);
    if (table == NULL) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "invalid vtable found for imported type");
        Py_DECREF(obj);
        return NULL;
    }
    if (type_out != NULL)
        *type_out = type;
    else
        Py_DECREF(obj);
    return VELDER_SPSC_CAST(VelderSPSCQueueVTable *, table);
}

#ifdef __cplusplus
}
#endif

#endif /* VELDER_SPSC_QUEUE_H */
