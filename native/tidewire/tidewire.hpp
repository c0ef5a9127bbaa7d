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

extern py::module_frame frame;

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
    PyObject* empty_tuple = nullptr;
};
extern constants consts;

// Creates `names` and `consts` (exec step 5).
void make_names();

// The imported ring queue type (exec step 9); NULL before.
extern PyTypeObject* spsc_type;

// The module-level name `name` (module dictionary, then builtins).
inline py::ref global(PyObject* name) { return frame.global(name); }

// The ring queue behind a field that holds an SPSCQueue.
inline VelderSPSCQueue* ring_of(PyObject* q) noexcept { return reinterpret_cast<VelderSPSCQueue*>(q); }

// How new_ring passes its arguments to the SPSCQueue constructor.
enum class ring_args { keywords, positional };

// A new SPSCQueue: SPSCQueue(slot_size=, capacity=, overwrite=, zerocopy=,
// [block_on_full=]) with keywords in that order; `block_on_full` < 0 leaves
// it out. With ring_args::positional the same values go by position, in the
// same order. Throws on failure.
py::ref new_ring(size_t slot_size, size_t capacity, bool overwrite, bool zerocopy, int block_on_full,
                 ring_args how = ring_args::keywords);

// Registration of each class (exec step 8), in the module's order.
void register_cbufferview(PyObject* module);
void register_velpipe(PyObject* module);
void register_async_queue(PyObject* module);
void attach_async_queue_methods();        // exec step 15
void add_unpickle_async_queue(PyObject* module);  // exec step 16
void register_async_dispatcher(PyObject* module);
void attach_async_dispatcher_methods();  // exec step 15
void register_sync_dispatcher(PyObject* module);
void attach_sync_dispatcher_methods();  // exec step 15

// __pyx_capi__ (exec step 7).
void export_converters(PyObject* capi);

}  // namespace velder::tidewire
