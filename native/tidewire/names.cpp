// Interned names and constants of the module, made during module exec before
// any class is registered.
#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

interned_names names;
constants consts;

void make_names() {
    struct entry {
        PyObject** slot;
        const char* text;
    };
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
    };
    for (const entry& e : table) py::intern_into(*e.slot, e.text);

    if (consts.empty_tuple == nullptr) consts.empty_tuple = py::require(PyTuple_New(0));
    if (consts.setup_defaults == nullptr)
        consts.setup_defaults = py::require(Py_BuildValue("(si)", "127.0.0.1", 16777216));
    if (consts.drain_defaults == nullptr) consts.drain_defaults = py::require(Py_BuildValue("(O)", Py_None));
}

}  // namespace velder::tidewire
