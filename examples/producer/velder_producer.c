/* velder_producer: a complete native producer for velder's dispatchers.
 *
 *     import velder_producer
 *     p = velder_producer.start(dispatcher, count)   # a native thread pushes
 *     stored, retries, last = p.join()
 *
 * start() accepts a SyncDispatcher or an AsyncDispatcher (or a subclass of
 * either; anything else is a TypeError, checked by the header's
 * velder_dispatcher_bind()) and starts one native thread that
 * pushes `count` messages b"message 0", b"message 1", ... through the
 * dispatcher's push_fn, without the GIL. A push that returns 0 found the
 * ring full: the thread waits 50 microseconds and tries the same message
 * again. A negative result (the dispatcher was closed, or the message does
 * not fit) ends the thread. join() waits for it and returns
 * (messages stored, full-ring retries, last push result).
 *
 * Install it with pip (pyproject.toml and setup.py beside this file), which
 * builds it against velder's headers:
 *     pip install ./examples/producer
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <velder/tidewire.h>

/* The module's import name and its init function (PyInit_ and the name's
 * last part): change both to name the module otherwise. velder's prebuilt
 * copy of this module, velder.demo, compiles this file with its own. */
#ifndef PRODUCER_MODULE
#define PRODUCER_MODULE "velder_producer"
#define PRODUCER_INIT PyInit_velder_producer
#endif

#include <pthread.h>
#include <stdio.h>
#include <time.h>

/* Filled once at import: the bridge's classes and tables. */
static VelderTidewireAPI tw;

typedef struct {
    PyObject_HEAD
    PyObject *target;      /* the dispatcher: a strong reference, kept while the thread pushes */
    VelderDispatcherTarget push_to; /* bound to it by velder_dispatcher_bind() */
    unsigned long count;
    pthread_t thread;
    int started, joined;
    int stop;              /* atomic: ask the thread to end early */
    unsigned long stored;  /* written by the thread, read after the join */
    unsigned long retries;
    int last;
} Producer;

static void *producer_main(void *arg) {
    Producer *p = (Producer *)arg;
    char msg[32];
    const struct timespec pause = {0, 50000}; /* 50 us */
    for (unsigned long i = 0; i < p->count; ++i) {
        int len = snprintf(msg, sizeof msg, "message %lu", i);
        int rc;
        /* One push through the dispatcher's own push entry. No GIL needed. */
        while ((rc = velder_dispatcher_push(&p->push_to, msg, (size_t)len)) == VELDER_SPSC_FULL) {
            /* Full: nothing was stored. Wait for the consumer and retry. */
            if (__atomic_load_n(&p->stop, __ATOMIC_SEQ_CST)) break;
            ++p->retries;
            nanosleep(&pause, NULL);
        }
        p->last = rc;
        if (rc <= 0) break; /* closed, never fits, or asked to stop */
        ++p->stored;
    }
    return NULL;
}

/* Waits for the thread with the GIL released; once. */
static void producer_join_thread(Producer *p) {
    if (!p->started || p->joined) return;
    Py_BEGIN_ALLOW_THREADS
    pthread_join(p->thread, NULL);
    Py_END_ALLOW_THREADS
    p->joined = 1;
}

static PyObject *Producer_join(PyObject *self, PyObject *unused) {
    Producer *p = (Producer *)self;
    (void)unused;
    producer_join_thread(p);
    return Py_BuildValue("(kki)", p->stored, p->retries, p->last);
}

static PyObject *Producer_stop(PyObject *self, PyObject *unused) {
    (void)unused;
    __atomic_store_n(&((Producer *)self)->stop, 1, __ATOMIC_SEQ_CST);
    Py_RETURN_NONE;
}

static void Producer_dealloc(PyObject *self) {
    Producer *p = (Producer *)self;
    __atomic_store_n(&p->stop, 1, __ATOMIC_SEQ_CST);
    producer_join_thread(p); /* the thread uses the dispatcher until it ends */
    Py_XDECREF(p->target);
    Py_TYPE(self)->tp_free(self);
}

static PyMethodDef Producer_methods[] = {
    {"join", Producer_join, METH_NOARGS, "join() -> (stored, retries, last result): waits for the thread."},
    {"stop", Producer_stop, METH_NOARGS, "stop(): asks the thread to stop retrying a full ring."},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject ProducerType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = PRODUCER_MODULE ".Producer",
    .tp_basicsize = sizeof(Producer),
    .tp_dealloc = Producer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A native thread pushing messages into a velder dispatcher.",
    .tp_methods = Producer_methods,
};

static PyObject *start(PyObject *module, PyObject *args) {
    PyObject *target;
    unsigned long count;
    Producer *p;
    int err;
    VelderDispatcherTarget push_to;
    (void)module;
    if (!PyArg_ParseTuple(args, "Ok:start", &target, &count)) return NULL;
    /* Only a real, initialised dispatcher has the layout that push_fn is
     * read from: TypeError or ValueError for anything else. */
    if (velder_dispatcher_bind(&tw, target, &push_to) < 0) return NULL;

    p = PyObject_New(Producer, &ProducerType);
    if (p == NULL) return NULL;
    p->push_to = push_to;
    p->count = count;
    p->started = p->joined = 0;
    p->stop = 0;
    p->stored = p->retries = 0;
    p->last = 0;
    Py_INCREF(target);
    p->target = target;

    err = pthread_create(&p->thread, NULL, producer_main, p);
    if (err != 0) {
        Py_DECREF(p);
        return PyErr_Format(PyExc_RuntimeError, "can't start the producer thread (error %d)", err);
    }
    p->started = 1;
    return (PyObject *)p;
}

static PyMethodDef module_methods[] = {
    {"start", start, METH_VARARGS,
     "start(dispatcher, count) -> Producer: a native thread pushes count messages."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, PRODUCER_MODULE, "A native producer for velder's dispatchers.", -1, module_methods,
    NULL, NULL, NULL, NULL,
};

PyMODINIT_FUNC PRODUCER_INIT(void) {
    PyObject *m;
    /* With the GIL, once: imports the bridge and checks its layouts. */
    if (velder_tidewire_import(&tw) < 0) return NULL;
    if (PyType_Ready(&ProducerType) < 0) return NULL;
    m = PyModule_Create(&module_def);
    if (m == NULL) return NULL;
    Py_INCREF(&ProducerType);
    if (PyModule_AddObject(m, "Producer", (PyObject *)&ProducerType) < 0) {
        Py_DECREF(&ProducerType);
        Py_DECREF(m);
        return NULL;
    }
    return m;
}
