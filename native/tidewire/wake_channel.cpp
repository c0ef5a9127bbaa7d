// The wake-up channel shared by both dispatchers: socket set-up, publishing
// and retiring the descriptor, the close's wake-up, closing the socket, and
// the fork handlers that reset its in-flight counts. Runs with the GIL
// except where noted.
#include "tidewire/wake_channel.hpp"

#include "cpy/convert.hpp"
#include "cpy/lifecycle.hpp"
#include "tidewire/wake_socket.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace velder::tidewire {

namespace {

// (address text, port) out of getsockname's result: a tuple or list of
// length 2 directly, any other iterable by iteration.
void unpack_pair(PyObject* seq, py::ref& first, py::ref& second) {
    if (PyTuple_CheckExact(seq) || PyList_CheckExact(seq)) {
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
        if (n == 2) {
            first = py::ref::borrow(PySequence_Fast_GET_ITEM(seq, 0));
            second = py::ref::borrow(PySequence_Fast_GET_ITEM(seq, 1));
            return;
        }
        if (n > 2) PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        else PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", n, n == 1 ? "" : "s");
        throw py::error_already_set{};
    }
    py::ref it = py::ref::checked(PyObject_GetIter(seq));
    py::ref got[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        got[i] = py::ref::steal(PyIter_Next(it.get()));
        if (!got[i]) {
            if (PyErr_Occurred()) throw py::error_already_set{};
            PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
            throw py::error_already_set{};
        }
    }
    if (py::ref extra = py::ref::steal(PyIter_Next(it.get()))) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", Py_ssize_t{2});
        throw py::error_already_set{};
    }
    if (PyErr_Occurred()) throw py::error_already_set{};
    first = std::move(got[0]);
    second = std::move(got[1]);
}

// OSError(err, text) (its subclass for `err`, e.g. PermissionError).
[[noreturn]] void raise_os_error(int err, PyObject* text) {
    py::ref exc = py::ref::checked(PyObject_CallFunction(PyExc_OSError, "iO", err, text));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw py::error_already_set{};
}

// ------------------------------------------------------------------ fork

// The in-flight counts of the channels whose descriptor is published. A
// fork() child has only the thread that forked, so a count raised by any
// other thread of the parent would never come down there and a close in
// the child would wait for it for ever: the child handler sets them to 0.
// The mutex is held across fork() (prepare / parent / child handlers), so
// the child never sees the list half changed.
std::mutex fork_mutex;
std::vector<int*>* published_counts = nullptr;  // never freed: used by the fork handlers
std::atomic<unsigned> fork_gen{0};

void before_fork() noexcept { fork_mutex.lock(); }
void after_fork_parent() noexcept { fork_mutex.unlock(); }
void after_fork_child() noexcept {
    for (int* count : *published_counts) std::atomic_ref<int>(*count).store(0, std::memory_order_relaxed);
    fork_gen.fetch_add(1, std::memory_order_relaxed);
    fork_mutex.unlock();
}

void track_senders(int* count) {
    watch_forks();
    std::lock_guard<std::mutex> hold(fork_mutex);
    if (std::find(published_counts->begin(), published_counts->end(), count) == published_counts->end())
        published_counts->push_back(count);
}

void untrack_senders(int* count) noexcept {
    if (published_counts == nullptr) return;
    std::lock_guard<std::mutex> hold(fork_mutex);
    auto it = std::find(published_counts->begin(), published_counts->end(), count);
    if (it != published_counts->end()) published_counts->erase(it);
}

}  // namespace

void watch_forks() {
    static const bool installed = [] {
        published_counts = new std::vector<int*>;
        return ::pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child) == 0;
    }();
    (void)installed;  // without the handlers a fork child may wait as before
}

unsigned fork_generation() noexcept { return fork_gen.load(std::memory_order_relaxed); }

py::ref wake_channel::open(bool blocking, PyObject* host, int recvbuf) {
    // Every call below may release the GIL (and so let another thread drop
    // the `sock` field): the socket is used through this strong reference.
    py::ref sock = setup_socket(blocking, recvbuf);
    retire();  // the previous socket (if any) goes with the field
    py::set_field(sock_, sock.new_ref());
    py::ref where = py::ref::checked(PyTuple_Pack(2, host, py::to_py(0).get()));
    py::ref bound = py::ref::checked(PyObject_CallMethodOneArg(sock.get(), names.bind, where.get()));
    py::ref name = py::ref::checked(PyObject_CallMethodNoArgs(sock.get(), names.getsockname));
    py::ref text, port;
    unpack_pair(name.get(), text, port);
    // No producer reads addr while sock_fd is -1, which it is here.
    addr_.sin_family = AF_INET;
    addr_.sin_port = htons(py::as_uint16(port.get()));
    py::ref encoded = py::ref::checked(PyObject_CallMethodNoArgs(text.get(), names.encode));
    const char* chars;
    if (PyBytes_Check(encoded.get())) chars = PyBytes_AS_STRING(encoded.get());
    else if (PyByteArray_Check(encoded.get())) chars = PyByteArray_AS_STRING(encoded.get());
    else py::raise_expected("bytes or bytearray", encoded.get());
    (void)::inet_pton(AF_INET, chars, &addr_.sin_addr);
    py::ref fileno = py::ref::checked(PyObject_CallMethodNoArgs(sock.get(), names.fileno));
    const int fd = py::as_socket(fileno.get());
    // Producers ignore a failing wake-up send by design, so a socket that
    // cannot reach its own address (a broadcast address without
    // SO_BROADCAST) would store every message and deliver none: refuse it.
    int err;
    {
        // Without the GIL: the probe waits (briefly) for its own datagram.
        py::gil_release nogil;
        err = probe_wakeup(fd, addr_);
    }
    if (err != 0) {
        char where_text[INET_ADDRSTRLEN] = "?";
        (void)::inet_ntop(AF_INET, &addr_.sin_addr, where_text, sizeof where_text);
        // ETIMEDOUT: the send went out but never came back; otherwise the
        // send itself failed (EACCES for a broadcast address).
        const bool lost = err == ETIMEDOUT;
        py::ref msg = py::ref::checked(PyUnicode_FromFormat(
            "%s.setup: the wake-up socket %s its own address %s:%d (%s); "
            "bind it to a unicast address of this machine%s",
            owner_, lost ? "did not get back its datagram to" : "cannot send to", where_text,
            static_cast<int>(ntohs(addr_.sin_port)), std::strerror(err), lost ? "" : ", not a broadcast address"));
        raise_os_error(err, msg.get());
    }
    track_senders(&senders_);
    publish_wakeup_fd(fd_, fd);
    return sock;
}

void wake_channel::wake() {
    if (fd() == -1) return;
    // Without the GIL: a system call, and the woken receiver may want the GIL.
    py::gil_release nogil;
    wake_receiver(fd_, addr_);
}

void wake_channel::retire() {
    if (fd() == -1) return;
    if (retire_wakeup_fd(fd_, senders_)) {
        // Without the GIL: the wait is for other threads' sendto, which
        // needs no Python state, so Python threads run meanwhile.
        py::gil_release nogil;
        wait_for_senders(senders_);
    }
    untrack_senders(&senders_);
}

void wake_channel::close_socket() {
    if (sock_ == Py_None) return;
    retire();
    py::ref sock = py::ref::borrow(sock_);  // the field may change while close() runs
    py::ref r = py::ref::checked(PyObject_CallMethodNoArgs(sock.get(), names.close));
    if (sock_ == sock.get()) {
        Py_INCREF(Py_None);
        py::set_field(sock_, Py_None);
    }
}

void wake_channel::drop_socket() noexcept {
    retire();
    Py_INCREF(Py_None);
    py::set_field(sock_, Py_None);
}

}  // namespace velder::tidewire
