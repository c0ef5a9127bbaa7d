// The wake-up socket: setup_socket and the wake-up datagram shared by both
// dispatchers.
//
// Rules of use:
//  * Dispatchers call `setup_socket(blocking, recvbuf)` directly (not the
//    module attribute) with the GIL held; it returns the new Python socket
//    object or throws error_already_set.
//  * Producers call `send_wakeup(fd, addr)` after a successful push, from any
//    thread, without the GIL: it sends the one-byte datagram (value 1) from
//    `fd` to `addr` and ignores the result. Callers skip it when fd is -1.
#pragma once

#include "tidewire/tidewire.hpp"
#include "tidewire/wake_protocol.hpp"  // send_wakeup and the producer / retire protocol

namespace velder::tidewire {

// A new AF_INET/SOCK_DGRAM socket object with the blocking mode set and the
// receive buffer sized from `recvbuf` (forced size first, plain size when
// that is refused), logging what it got. Throws on failure.
py::ref setup_socket(bool blocking, int recvbuf);

// Adds the module function setup_socket to the module.
void add_setup_socket(PyObject* module);

}  // namespace velder::tidewire
