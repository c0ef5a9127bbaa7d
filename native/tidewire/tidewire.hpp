// Shared state of velder.utils.tidewire.tidewire, for its class files.
//
// Rules of use:
//  * Each class file defines `void register_<class>(PyObject* module)`,
//    declared below, which fills the class's native table, readies the type
//    and adds it (py::add_class), and throws error_already_set on failure.
//    tidewire.cpp calls them in the module's order of registration; methods
//    that need method objects (method.hpp) are attached by a second
//    function `attach_<class>_methods()` at the later attachment step.
//  * Interned names live in `names` (created by make_names() during exec
//    before any class is registered); add a field and a line in names.cpp
//    for each new one. They and the other process-wide objects are never
//    released.
//  * Module-level names (asyncio, sys, logger, DefaultLogger) are read at
//    each use through `global(names.x)`, never cached.
//  * The ring queue is reached only through `ring_of(obj)` and its table;
//    `new_ring(...)` calls the imported SPSCQueue type.
#pragma once

#include "../cpy/errors.hpp"
#include "../cpy/module.hpp"
#include "../cpy/ref.hpp"

#include <velder/spsc_queue.h>
#include <velder/tidewire.h>

namespace velder::tidewire {

namespace py = velder::py;

// The traceback and unraisable names start with this.
#define VELDER_TW "velder.utils.tidewire.tidewire."

// The module itself (its dictionary, name and globals).
extern py::module_instance this_module;

struct interned_names {
    // Ring queue constructor keywords.
    PyObject* slot_size = nullptr;
    PyObject* capacity = nullptr;
    PyObject* overwrite = nullptr;
    PyObject* zerocopy = nullptr;
    PyObject* block_on_full = nullptr;
    // Module globals.
    PyObject* asyncio = nullptr;
    PyObject* sys = nullptr;
    PyObject* logger = nullptr;
    PyObject* DefaultLogger = nullptr;
    // setup_socket.
    PyObject* socket = nullptr;
    PyObject* af_inet = nullptr;  // "AF_INET"
    PyObject* sock_dgram = nullptr;  // "SOCK_DGRAM"
    PyObject* sol_socket = nullptr;  // "SOL_SOCKET"
    PyObject* so_rcvbuf = nullptr;  // "SO_RCVBUF"
    PyObject* setblocking = nullptr;
    PyObject* setsockopt = nullptr;
    PyObject* getsockopt = nullptr;
    PyObject* platform = nullptr;
    PyObject* startswith = nullptr;
    PyObject* linux_ = nullptr;  // "linux"
    PyObject* errno_ = nullptr;  // "errno"
    PyObject* warn = nullptr;
    PyObject* debug = nullptr;
    // Dispatcher set-up.
    PyObject* setup = nullptr;
    PyObject* close = nullptr;
    PyObject* bind = nullptr;
    PyObject* getsockname = nullptr;
    PyObject* fileno = nullptr;
    PyObject* encode = nullptr;
};
extern interned_names names;

struct constants {
    // ("127.0.0.1", 16777216): the defaults of the two setup methods.
    PyObject* setup_defaults = nullptr;
    // (None,): the default of AsyncDispatcher.drain's timeout.
    PyObject* drain_defaults = nullptr;
    PyObject* empty_tuple = nullptr;
};
extern constants consts;

// Creates `names` and `consts`; runs at the start of module exec, before any
// class is registered. Throws error_already_set.
void make_names();

// The imported ring queue type, set once the classes are registered; NULL
// before. A strong reference held for the life of the process.
extern PyTypeObject* spsc_type;

// The module-level name `name` (module dictionary, then builtins).
inline py::ref global(PyObject* name) { return this_module.global(name); }

// The ring queue behind a field that holds an SPSCQueue.
inline VelderSPSCQueue* ring_of(PyObject* q) noexcept { return reinterpret_cast<VelderSPSCQueue*>(q); }

// True when the field `q` holds a ring queue (it is None before __init__ and
// after the collector cleared the object).
inline bool has_ring(PyObject* q) noexcept {
    return q != Py_None && spsc_type != nullptr && PyObject_TypeCheck(q, spsc_type);
}

// How new_ring passes its arguments to the SPSCQueue constructor.
enum class ring_args { keywords, positional };

// A new SPSCQueue: SPSCQueue(slot_size=, capacity=, overwrite=, zerocopy=,
// [block_on_full=]) with keywords in that order; `block_on_full` < 0 leaves
// it out. With ring_args::positional the same values go by position, in the
// same order. Throws on failure.
py::ref new_ring(size_t slot_size, size_t capacity, bool overwrite, bool zerocopy, int block_on_full,
                 ring_args how = ring_args::keywords);

// Registration of each class; tidewire.cpp calls them in the module's order.
void register_cbufferview(PyObject* module);
void register_velpipe(PyObject* module);
void register_async_queue(PyObject* module);
void attach_async_queue_methods();  // method objects, once the classes exist
void add_unpickle_async_queue(PyObject* module);  // __pyx_unpickle_AsyncQueue
// AsyncQueue's counters and pop_many (async_queue_counters.cpp), GIL held:
// a push's ring result, a message taken by pop or the dispatcher, a new
// ring from __init__, the object being freed, and the methods' attachment.
void async_queue_counted_push(PyObject* self, int rc);
void async_queue_counted_pop(PyObject* self);
void async_queue_restart_counters(PyObject* self);
void async_queue_forget_counters(PyObject* self) noexcept;
void attach_async_queue_extras(PyTypeObject* type);
void register_async_dispatcher(PyObject* module);
void attach_async_dispatcher_methods();  // method objects, once the classes exist
void register_sync_dispatcher(PyObject* module);
void attach_sync_dispatcher_methods();  // method objects, once the classes exist

// Stores the four converters in the module's __pyx_capi__ dictionary.
void export_converters(PyObject* capi);

// Python conveniences (conveniences.cpp): with-blocks, is_running() and the
// repr of the classes. Each method goes into its class's PyMethodDef table
// as one VELDER_*_METHOD line; each repr is the class's tp_repr.
// Whether the dispatcher's receiver (thread or reader task) is alive: set up,
// not stopped by close(), not ended after a callback error. GIL held; the
// AsyncDispatcher one calls the task's done() and may throw.
bool sync_dispatcher_receiver_alive(PyObject* self) noexcept;
// Whether the SyncDispatcher's receiver ended after a callback error (until
// __init__ runs again). GIL held.
bool sync_dispatcher_receiver_failed(PyObject* self) noexcept;
bool async_dispatcher_receiver_alive(PyObject* self);
// Both dispatchers: __enter__ returns the object; __exit__ calls close().
PyObject* dispatcher_enter(PyObject* self, PyObject*);
extern const char dispatcher_enter_doc[];
extern const char dispatcher_exit_doc[];
PyObject* sync_dispatcher_is_running(PyObject* self, PyObject*);
PyObject* sync_dispatcher_exit(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* sync_dispatcher_repr(PyObject* self);
extern const char sync_dispatcher_is_running_doc[];
PyObject* async_dispatcher_is_running(PyObject* self, PyObject*);
PyObject* async_dispatcher_exit(PyObject* self, PyObject* args, PyObject* kwds);
PyObject* async_dispatcher_repr(PyObject* self);
extern const char async_dispatcher_is_running_doc[];
PyObject* velpipe_repr(PyObject* self);
PyObject* cbufferview_repr(PyObject* self);

#define VELDER_TW_NOARGS(name, fn) {name, &::velder::tidewire::fn, METH_NOARGS, ::velder::tidewire::fn##_doc}
#define VELDER_TW_KWARGS(name, fn, doc)                                                                   \
    {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&::velder::tidewire::fn)),          \
     METH_VARARGS | METH_KEYWORDS, ::velder::tidewire::doc}
#define VELDER_SD_IS_RUNNING_METHOD VELDER_TW_NOARGS("is_running", sync_dispatcher_is_running)
#define VELDER_SD_ENTER_METHOD VELDER_TW_NOARGS("__enter__", dispatcher_enter)
#define VELDER_SD_EXIT_METHOD VELDER_TW_KWARGS("__exit__", sync_dispatcher_exit, dispatcher_exit_doc)
#define VELDER_AD_IS_RUNNING_METHOD VELDER_TW_NOARGS("is_running", async_dispatcher_is_running)
#define VELDER_AD_ENTER_METHOD VELDER_TW_NOARGS("__enter__", dispatcher_enter)
#define VELDER_AD_EXIT_METHOD VELDER_TW_KWARGS("__exit__", async_dispatcher_exit, dispatcher_exit_doc)

}  // namespace velder::tidewire
