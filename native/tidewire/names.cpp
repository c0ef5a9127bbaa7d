// Interned names and constants of the module, every class's, made during
// module exec before any class is registered.
#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

// One process-wide instance, filled by make_names and then read throughout the module. For
// example, names.slot_size serves new_ring as a keyword and ring_summary as an attribute name, so
// a single entry has to suit both uses.
interned_names names;
// Static storage starts out zeroed, and make_names relies on that: a null member means "not built
// yet".
constants consts;

// Has to finish before anything reads names or consts, because readers don't check for null:
// default_host takes item 0 of consts.setup_defaults with an unchecked macro, and new_ring passes
// consts.empty_tuple straight to PyObject_Call.
void make_names() {
    struct entry {
        // The member's address rather than its value, so that the loop below can fill the member
        // through the table.
        PyObject** slot;
        const char* text;
    };
    // Member and text need not match. Some members carry a trailing underscore because the bare
    // word is a C++ keyword (new) or a macro (errno). Python mangles private names only when it
    // compiles a class body, so C++ code must spell the mangled form itself: reader is
    // "_AsyncDispatcher__reader", while reader_name keeps the plain "__reader" and q_reader the
    // qualified "AsyncDispatcher.__reader".
    const entry table[] = {
        {&names.slot_size, "slot_size"},
        {&names.capacity, "capacity"},
        {&names.overwrite, "overwrite"},
        {&names.zerocopy, "zerocopy"},
        {&names.block_on_full, "block_on_full"},
        {&names.asyncio, "asyncio"},
        {&names.sys, "sys"},
        {&names.logger, "logger"},
        {&names.DefaultLogger, "DefaultLogger"},
        {&names.socket, "socket"},
        {&names.af_inet, "AF_INET"},
        {&names.sock_dgram, "SOCK_DGRAM"},
        {&names.sol_socket, "SOL_SOCKET"},
        {&names.so_rcvbuf, "SO_RCVBUF"},
        {&names.setblocking, "setblocking"},
        {&names.setsockopt, "setsockopt"},
        {&names.getsockopt, "getsockopt"},
        {&names.platform, "platform"},
        {&names.startswith, "startswith"},
        {&names.linux_, "linux"},
        {&names.errno_, "errno"},
        {&names.warn, "warn"},
        {&names.debug, "debug"},
        {&names.setup, "setup"},
        {&names.close, "close"},
        {&names.bind, "bind"},
        {&names.getsockname, "getsockname"},
        {&names.fileno, "fileno"},
        {&names.encode, "encode"},
        {&names.sock_recv, "sock_recv"},
        {&names.sleep, "sleep"},
        {&names.get_running_loop, "get_running_loop"},
        {&names.create_task, "create_task"},
        {&names.get_loop, "get_loop"},
        {&names.call_soon_threadsafe, "call_soon_threadsafe"},
        {&names.is_closed, "is_closed"},
        {&names.is_running, "is_running"},
        {&names.remove_reader, "remove_reader"},
        {&names.done, "done"},
        {&names.cancel, "cancel"},
        {&names.exception, "exception"},
        {&names.call_exception_handler, "call_exception_handler"},
        {&names.current_task, "current_task"},
        {&names.add_done_callback, "add_done_callback"},
        {&names.reader, "_AsyncDispatcher__reader"},
        {&names.reader_var, "_AsyncDispatcher__reader_var"},
        {&names.reader_name, "__reader"},
        {&names.reader_var_name, "__reader_var"},
        {&names.q_reader, "AsyncDispatcher.__reader"},
        {&names.q_reader_var, "AsyncDispatcher.__reader_var"},
        {&names.Lock, "Lock"},
        {&names.Condition, "Condition"},
        {&names.CancelledError, "CancelledError"},
        {&names.notify, "notify"},
        {&names.notify_all, "notify_all"},
        {&names.wait, "wait"},
        {&names.set_result, "set_result"},
        {&names.start_dispatcher, "start_dispatcher"},
        {&names.dispatch, "_AsyncQueue__dispatch"},
        {&names.dict, "__dict__"},
        {&names.update, "update"},
        {&names.new_, "__new__"},
        {&names.PickleError, "PickleError"},
        {&names.unpickle, "__pyx_unpickle_AsyncQueue"},
        {&names.acquire, "acquire"},
        {&names.release, "release"},
        {&names.locked, "locked"},
        {&names.waiters, "_waiters"},
        {&names.locked_flag, "_locked"},
        {&names.wake_up_first, "_wake_up_first"},
        {&names.notify_one, "_notify"},
        {&names.qualname, "__qualname__"},
        {&names.mixin_get_loop, "_get_loop"},
        {&names.loop_attr, "_loop"},
        {&names.create_future, "create_future"},
        {&names.append, "append"},
        {&names.remove, "remove"},
        {&names.exceptions, "exceptions"},
        {&names.lock_attr, "_lock"},
        {&names.file, "__file__"},
        {&names.co_filename, "co_filename"},
        {&names.push_buf, "push_buf"},
        {&names.push_obj, "push_obj"},
        {&names.push_str, "push_str"},
        {&names.pop, "pop"},
        {&names.dispatch_name, "__dispatch"},
        {&names.shutdown, "shutdown"},
        {&names.aenter, "__aenter__"},
        {&names.aexit, "__aexit__"},
        {&names.q_push_buf, "AsyncQueue.push_buf"},
        {&names.q_push_obj, "AsyncQueue.push_obj"},
        {&names.q_push_str, "AsyncQueue.push_str"},
        {&names.q_pop, "AsyncQueue.pop"},
        {&names.q_dispatch, "AsyncQueue.__dispatch"},
        {&names.q_shutdown, "AsyncQueue.shutdown"},
        {&names.q_aenter, "AsyncQueue.__aenter__"},
        {&names.q_aexit, "AsyncQueue.__aexit__"},
    };
    // A new name needs a row above as well as its member; without the row this loop never reaches
    // it.
    for (const entry& e : table) py::intern_into(*e.slot, e.text);

    // The null tests here and below keep a tuple that already exists, so a repeated call neither
    // leaks it nor swaps it under its users. PyObject_Call needs a real tuple even when every
    // argument goes by keyword, as in new_ring.
    if (consts.empty_tuple == nullptr) consts.empty_tuple = py::require(PyTuple_New(0));
    // Order matters: host is item 0 and recvbuf item 1, matching setup's parameter names, and
    // default_host reads item 0 by position.
    if (consts.setup_defaults == nullptr)
        consts.setup_defaults = py::require(Py_BuildValue("(si)", kDefaultHost, kDefaultRecvbuf));
    // The parentheses in the format make a one-item tuple, (None); a bare "O" would give None
    // itself.
    if (consts.drain_defaults == nullptr) consts.drain_defaults = py::require(Py_BuildValue("(O)", Py_None));
}

}  // namespace velder::tidewire
