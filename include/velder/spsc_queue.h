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

struct VelderSPSCQueue;

typedef int (*velder_spsc_push_t)(struct VelderSPSCQueue *q, const char *data, size_t len);
typedef int (*velder_spsc_pop_t)(struct VelderSPSCQueue *q, const char **data, size_t *len);

/* The native method table, in its fixed order. */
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
}
#endif

#endif /* VELDER_SPSC_QUEUE_H */
