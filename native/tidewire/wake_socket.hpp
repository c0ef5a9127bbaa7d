// The wake-up socket's creation: setup_socket, which both dispatchers'
// setup() uses (through wake_channel::open) and the module exposes.
//
// Rules of use:
//  * Dispatchers call `setup_socket(blocking, recvbuf)` directly (not the
//    module attribute) with the GIL held; it returns the new Python socket
//    object or throws error_already_set.
//  * What goes over the socket afterwards is the wake-up channel's
//    (wake_channel.hpp): a push entry calls its notify() after a stored
//    message, which sends the datagram by the producer / retire protocol of
//    wake_protocol.hpp.
#pragma once

#include "tidewire/tidewire.hpp"

namespace velder::tidewire {

// A new AF_INET/SOCK_DGRAM socket object with the blocking mode set and the
// receive buffer sized from `recvbuf` (forced size first, plain size when
// that is refused), logging what it got. Throws on failure.
py::ref setup_socket(bool blocking, int recvbuf);

}  // namespace velder::tidewire
