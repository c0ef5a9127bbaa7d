// setup_socket: the dispatchers' wake-up socket, created through the Python
// socket module so that the dispatchers and the event loop can use its
// Python methods. Runs with the GIL held.
#include "tidewire/wake_socket.hpp"

#include "cpy/args.hpp"
#include "cpy/convert.hpp"
#include "cpy/method.hpp"

namespace velder::tidewire {

namespace {

// Option 33 at SOL_SOCKET: SO_RCVBUFFORCE on Linux (needs CAP_NET_ADMIN).
constexpr long kSoRcvbufForce = 33;

py::ref attr(PyObject* o, PyObject* name) { return py::ref::checked(PyObject_GetAttr(o, name)); }

// The trailing nullptr ends the variadic argument list, so every entry in `args` must be a
// non-null PyObject*: a null one would cut the call short at that point.
template <class... A>
py::ref call_method(PyObject* o, PyObject* name, A... args) {
    return py::ref::checked(PyObject_CallMethodObjArgs(o, name, args..., nullptr));
}

void log(PyObject* method, PyObject* text) {
    py::ref logger = global(names.logger);
    call_method(logger.get(), method, text);
}

// PyObject_RichCompareBool gives 1, 0 or -1 for an error, so the result goes through require
// before it is read as a truth value.
bool equals(PyObject* a, long b) {
    py::ref n = py::to_py(b);
    return py::require(PyObject_RichCompareBool(a, n.get(), Py_EQ)) != 0;
}

// The OSError of the forced-size call is being handled: log why, then set
// the plain size. Exceptions raised here get it as their __context__.
void fall_back(PyObject* socket_mod, PyObject* sock, PyObject* size) {
    // The pending exception is taken out first, because the attribute lookups and calls below must
    // not run with an error set.
    py::py_error exc = py::py_error::fetch();
    py::handling_exception handling(exc);
    py::ref err = attr(exc.value(), names.errno_);
    py::ref text;
    // errno 1 (EPERM) and 13 (EACCES) mean missing privilege and get the capability hint. Another
    // value, say 22, takes the else branch, which puts the exception's own text in the warning.
    if (equals(err.get(), 1) || equals(err.get(), 13))
        text = py::ref::checked(
            PyUnicode_FromString("SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."));
    else
        text = py::ref::checked(
            PyUnicode_FromFormat("WARNING: SO_RCVBUFFORCE failed (%S). Falling back.", exc.value()));
    log(names.warn, text.get());
    py::ref level = attr(socket_mod, names.sol_socket);
    py::ref option = attr(socket_mod, names.so_rcvbuf);
    // A failure here is not caught: it leaves through setup_socket, so no socket is returned when
    // both sizes are refused.
    call_method(sock, names.setsockopt, level.get(), option.get(), size);
}

py::ref setup_socket_body(bool blocking, int recvbuf) {
    py::ref socket_mod =
        py::ref::checked(PyImport_ImportModuleLevelObject(names.socket, this_module.dict(), nullptr, nullptr, 0));
    py::ref ctor = attr(socket_mod.get(), names.socket);
    py::ref family = attr(socket_mod.get(), names.af_inet);
    py::ref kind = attr(socket_mod.get(), names.sock_dgram);
    py::ref sock = py::ref::checked(PyObject_CallFunctionObjArgs(ctor.get(), family.get(), kind.get(), nullptr));
    call_method(sock.get(), names.setblocking, blocking ? Py_True : Py_False);

    // Zero or a negative `recvbuf` leaves the system's default size in place; the size is still
    // read back and logged below.
    if (recvbuf > 0) {
        py::ref size = py::to_py(recvbuf);
        py::ref sys = global(names.sys);
        py::ref platform = attr(sys.get(), names.platform);
        py::ref is_linux = call_method(platform.get(), names.startswith, names.linux_);
        if (py::as_bool(is_linux.get())) {
            py::ref level = attr(socket_mod.get(), names.sol_socket);
            py::ref option = py::to_py(kSoRcvbufForce);
            // The result is taken with steal, not checked, so that a null can be examined here and
            // an OSError turned into the fallback.
            py::ref r = py::ref::steal(PyObject_CallMethodObjArgs(sock.get(), names.setsockopt, level.get(),
                                                                  option.get(), size.get(), nullptr));
            if (!r) {
                if (!PyErr_ExceptionMatches(PyExc_OSError)) throw py::error_already_set{};
                // The traceback entry has to be added while the OSError is still pending, since
                // fall_back fetches it at once.
                py::add_traceback(VELDER_TW "setup_socket");
                fall_back(socket_mod.get(), sock.get(), size.get());
            }
        } else {
            py::ref level = attr(socket_mod.get(), names.sol_socket);
            py::ref option = attr(socket_mod.get(), names.so_rcvbuf);
            call_method(sock.get(), names.setsockopt, level.get(), option.get(), size.get());
        }
    }

    // The size is read back because the kernel may change the request: Linux doubles it, so asking
    // for 65536 can log 131072.
    py::ref level = attr(socket_mod.get(), names.sol_socket);
    py::ref option = attr(socket_mod.get(), names.so_rcvbuf);
    py::ref got = call_method(sock.get(), names.getsockopt, level.get(), option.get());
    py::ref text = py::ref::checked(PyUnicode_FromFormat("SO_RCVBUF= %S", got.get()));
    log(names.debug, text.get());
    return sock;
}

// The order here fixes the indexes used on `v` in py_setup_socket: 0 is blocking, 1 is recvbuf.
constexpr const char* kNames[] = {"blocking", "recvbuf"};
constexpr py::params kParams{"setup_socket", kNames, 2};

PyObject* py_setup_socket(PyObject*, PyObject* args, PyObject* kwds) {
    bool blocking;
    int recvbuf;
    // Argument errors get the entry here; the body adds its own.
    int rc = py::guard_int_tb(VELDER_TW "setup_socket", [&] {
        PyObject* v[2];
        py::parse_args(kParams, args, kwds, v);
        blocking = py::as_bool(v[0]);
        recvbuf = py::as_int(v[1]);
        return 0;
    });
    // Both locals are set only when the guard returned 0; on failure the Python error is already
    // set.
    if (rc < 0) return nullptr;
    return py::guard_obj([&] { return setup_socket(blocking, recvbuf).release(); });
}

// The function object keeps a pointer to this definition, so it needs static lifetime.
PyMethodDef setup_socket_def = {
    "setup_socket",
    py::as_cfunction(&py_setup_socket),
    METH_VARARGS | METH_KEYWORDS,
    "setup_socket(bool blocking, int recvbuf)",
};

}  // namespace

py::ref setup_socket(bool blocking, int recvbuf) {
    try {
        return setup_socket_body(blocking, recvbuf);
    } catch (const py::error_already_set&) {
        py::add_traceback(VELDER_TW "setup_socket");
        throw;
    }
}

void add_setup_socket(PyObject* module) {
    py::ref fn = py::ref::checked(PyCFunction_NewEx(&setup_socket_def, nullptr, this_module.name_object()));
    // The module takes its own reference; `fn` drops the local one on return.
    py::require(PyObject_SetAttrString(module, "setup_socket", fn.get()));
}

}  // namespace velder::tidewire
