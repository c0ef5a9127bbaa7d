// Shared state of velder.utils.tidewire.tidewire, for its class files.
//
// Rules of use:
//  * Each class file defines `void register_<class>(PyObject* module)`,
//    declared below, which fills the class's native table, readies the type
//    and adds it (py::add_class), and throws error_already_set on failure.
//    tidewire.cpp calls them in the module's order of registration; methods
//    that need method objects (method.hpp) are attached by a second
//    function `attach_<class>_methods()` at the later attachment step.
//  * Interned names, every class's, live in `names` (created by make_names()
//    during exec before any class is registered); add a field and a line in
//    names.cpp for each new one. They and the other process-wide objects
//    are never released.
//  * Module-level names (asyncio, sys, logger, DefaultLogger) are read at
//    each use through `global(names.x)`, never cached.
//  * The ring queue is reached only through rings.hpp: `ring_of(obj)` and
//    its table, `new_ring(...)` (the imported SPSCQueue type), and the
//    accessors of a ring field that producers read (`load_ring`,
//    `replace_ring`, `call_pinned`).
#pragma once

#include "cpy/compat.hpp"
#include "cpy/errors.hpp"
#include "cpy/method.hpp"
#include "cpy/module.hpp"
#include "cpy/ref.hpp"

#include <velder/spsc_queue.h>
#include <velder/tidewire.h>

#include <string>

namespace velder::tidewire {

namespace py = velder::py;

// The traceback and unraisable names start with this.
#define VELDER_TW "velder.utils.tidewire.tidewire."

// The defaults of both dispatchers' setup(host, recvbuf).
inline constexpr const char* kDefaultHost = "127.0.0.1";
inline constexpr int kDefaultRecvbuf = 16777216;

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
    // AsyncDispatcher (the loop and task methods are AsyncQueue's too).
    PyObject* sock_recv = nullptr;
    PyObject* sleep = nullptr;
    PyObject* get_running_loop = nullptr;
    PyObject* create_task = nullptr;
    PyObject* get_loop = nullptr;  // a task's get_loop()
    PyObject* call_soon_threadsafe = nullptr;
    PyObject* is_closed = nullptr;      // a loop's is_closed()
    PyObject* is_running = nullptr;     // a loop's is_running()
    PyObject* remove_reader = nullptr;  // a loop's remove_reader(fileobj)
    PyObject* done = nullptr;
    PyObject* cancel = nullptr;
    PyObject* exception = nullptr;
    PyObject* call_exception_handler = nullptr;
    PyObject* current_task = nullptr;
    PyObject* add_done_callback = nullptr;
    PyObject* reader = nullptr;  // "_AsyncDispatcher__reader"
    PyObject* reader_var = nullptr;  // "_AsyncDispatcher__reader_var"
    // Coroutine __name__ and __qualname__.
    PyObject* reader_name = nullptr;  // "__reader"
    PyObject* reader_var_name = nullptr;  // "__reader_var"
    PyObject* q_reader = nullptr;  // "AsyncDispatcher.__reader"
    PyObject* q_reader_var = nullptr;  // "AsyncDispatcher.__reader_var"
    // AsyncQueue.
    PyObject* Lock = nullptr;
    PyObject* Condition = nullptr;
    PyObject* CancelledError = nullptr;
    PyObject* notify = nullptr;
    PyObject* notify_all = nullptr;
    PyObject* wait = nullptr;
    PyObject* set_result = nullptr;
    PyObject* start_dispatcher = nullptr;
    PyObject* dispatch = nullptr;  // "_AsyncQueue__dispatch"
    PyObject* dict = nullptr;  // "__dict__"
    PyObject* update = nullptr;
    PyObject* new_ = nullptr;  // "__new__"
    PyObject* PickleError = nullptr;
    PyObject* unpickle = nullptr;  // "__pyx_unpickle_AsyncQueue"
    // Attributes of asyncio's Lock and Condition that the notification
    // shortcut reads.
    PyObject* acquire = nullptr;
    PyObject* release = nullptr;
    PyObject* locked = nullptr;
    PyObject* waiters = nullptr;  // "_waiters"
    PyObject* locked_flag = nullptr;  // "_locked"
    PyObject* wake_up_first = nullptr;  // "_wake_up_first"
    PyObject* notify_one = nullptr;  // "_notify"
    PyObject* qualname = nullptr;  // "__qualname__"
    // What Condition.wait() uses, for the wait done in place.
    PyObject* mixin_get_loop = nullptr;  // "_get_loop"
    PyObject* loop_attr = nullptr;  // "_loop"
    PyObject* create_future = nullptr;
    PyObject* append = nullptr;
    PyObject* remove = nullptr;
    PyObject* exceptions = nullptr;
    PyObject* lock_attr = nullptr;  // "_lock"
    PyObject* file = nullptr;  // "__file__"
    PyObject* co_filename = nullptr;
    // Coroutine __name__ and __qualname__.
    PyObject* push_buf = nullptr;
    PyObject* push_obj = nullptr;
    PyObject* push_str = nullptr;
    PyObject* pop = nullptr;
    PyObject* dispatch_name = nullptr;  // "__dispatch"
    PyObject* shutdown = nullptr;
    PyObject* aenter = nullptr;  // "__aenter__"
    PyObject* aexit = nullptr;  // "__aexit__"
    PyObject* q_push_buf = nullptr;  // "AsyncQueue.push_buf"
    PyObject* q_push_obj = nullptr;  // "AsyncQueue.push_obj"
    PyObject* q_push_str = nullptr;  // "AsyncQueue.push_str"
    PyObject* q_pop = nullptr;  // "AsyncQueue.pop"
    PyObject* q_dispatch = nullptr;  // "AsyncQueue.__dispatch"
    PyObject* q_shutdown = nullptr;  // "AsyncQueue.shutdown"
    PyObject* q_aenter = nullptr;  // "AsyncQueue.__aenter__"
    PyObject* q_aexit = nullptr;  // "AsyncQueue.__aexit__"
};
extern interned_names names;

struct constants {
    // (kDefaultHost, kDefaultRecvbuf): the defaults of the two setup methods.
    PyObject* setup_defaults = nullptr;
    // (None,): the default of AsyncDispatcher.drain's timeout.
    PyObject* drain_defaults = nullptr;
    PyObject* empty_tuple = nullptr;
};
extern constants consts;

// Creates `names` and `consts`; runs at the start of module exec, before any
// class is registered. Throws error_already_set.
void make_names();

// Registration of each class; tidewire.cpp calls them in the module's order.
void register_cbufferview(PyObject* module);
void register_velpipe(PyObject* module);
void register_async_queue(PyObject* module);
void attach_async_queue_methods();  // method objects, once the classes exist
void add_unpickle_async_queue(PyObject* module);  // __pyx_unpickle_AsyncQueue
void register_async_dispatcher(PyObject* module);
void attach_async_dispatcher_methods();  // method objects, once the classes exist
void register_sync_dispatcher(PyObject* module);
void attach_sync_dispatcher_methods();  // method objects, once the classes exist

// Stores the four converters in the module's __pyx_capi__ dictionary.
void export_converters(PyObject* capi);

// Adds the module function setup_socket (wake_socket.cpp).
void add_setup_socket(PyObject* module);

// The module-level name `name` (module dictionary, then builtins).
inline py::ref global(PyObject* name) { return this_module.global(name); }

// For the classes' reprs: the class name a repr shows (the last part of a
// static type's dotted name, a Python subclass's own name), and a str.
inline const char* short_type_name(PyObject* o) noexcept { return py::compat::type_short_name(Py_TYPE(o)); }
inline py::ref repr_text(const std::string& s) {
    return py::ref::checked(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

}  // namespace velder::tidewire
