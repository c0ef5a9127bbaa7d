// What both dispatchers share besides the wake-up channel: the set-up and
// close claims, setup's refusals, and the with-block and repr pieces.
#include "tidewire/dispatcher_shared.hpp"

#include "cpy/args.hpp"
#include "cpy/lifecycle.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>

namespace velder::tidewire {

using py::ref;

// Decides when a dispatcher may be set up or closed, and supplies the with-block and address
// pieces. The two claims test and mark one lifecycle_state: a setup leaves its thread ident there,
// closes are counted, and each destructor undoes its own mark. A claim whose constructor throws
// has marked nothing, and its destructor does not run, so the operation already in progress keeps
// its mark. keep_failure stores a callback's exception, which a later refuse_setup attaches as the
// cause of its error.
setup_claim::setup_claim(lifecycle_state& st, const char* owner) : st_(st) {
    if (st.setup_thread != 0 || st.closers != 0) {
        PyErr_Format(PyExc_RuntimeError, "%s.setup: %s() of this dispatcher is already in progress", owner,
                     st.setup_thread != 0 ? "setup" : "close");
        throw py::error_already_set{};
    }
    st.setup_thread = PyThread_get_thread_ident();
}

close_claim::close_claim(lifecycle_state& st, const char* owner) : st_(st) {
    // Tested before the wait: this thread's setup cannot finish while it is blocked here, so
    // waiting for it would never end.
    if (st.setup_thread == PyThread_get_thread_ident()) {
        PyErr_Format(PyExc_RuntimeError, "%s.close: called from inside setup() of the same dispatcher", owner);
        throw py::error_already_set{};
    }
    // A setup on another thread is between two calls that released the GIL;
    // it ends soon (or fails), and then this close stops what it started.
    py::wait_interruptibly([&] { return st.setup_thread == 0; }, [] { ::usleep(200); });
    // A count, since closes may overlap: with two in progress, the first to finish leaves 1 and
    // setup is still refused. An interrupted wait throws before this line, so the count stays
    // balanced.
    ++st.closers;
}

namespace {

// RuntimeError for a setup after a callback error, with that error as its
// cause and, at the end of the text, its type and text.
void raise_after_failure(const char* owner, PyObject* failure) {
    static constexpr const char* kText =
        "%s.setup: the receiver ended after a callback error, and pushes are refused since; "
        "call __init__ again or create a new dispatcher";
    if (failure == nullptr) {
        PyErr_Format(PyExc_RuntimeError, kText, owner);
        return;
    }
    // Still a format string: its first %s is filled with the owner only when the error is raised
    // below.
    std::string text = kText;
    py::ref what = py::ref::steal(PyObject_Str(failure));
    // A failing __str__ must not replace the refusal; the type name alone is then reported.
    if (!what) PyErr_Clear();
    const bool has_text = what && PyUnicode_Check(what.get()) && PyUnicode_GetLength(what.get()) > 0;
    // ValueError("bad") ends the text with "ValueError: bad", ValueError() with just "ValueError".
    // The message is passed as an argument, so percent signs in it are not read as format codes.
    text += has_text ? " (the callback raised %s: %U)" : " (the callback raised %s)";
    if (has_text)
        PyErr_Format(PyExc_RuntimeError, text.c_str(), owner, Py_TYPE(failure)->tp_name, what.get());
    else
        PyErr_Format(PyExc_RuntimeError, text.c_str(), owner, Py_TYPE(failure)->tp_name);
    // The error is taken out of the pending state to reach its exception object, given its cause,
    // and made pending again for refuse_setup to throw.
    py::py_error raised = py::py_error::fetch();
    if (raised.value() != nullptr && PyExceptionInstance_Check(failure)) {
        Py_INCREF(failure);
        PyException_SetCause(raised.value(), failure);  // steals the new reference
    }
    raised.restore();
}

}  // namespace

void keep_failure(lifecycle_state& life) noexcept {
    py::py_error exc = py::py_error::fetch();
    if (PyObject* v = exc.value(); v != nullptr) {
        Py_INCREF(v);
        // Stores the new exception before dropping the old one, whose deallocation can run Python
        // code that would otherwise find a dangling pointer.
        Py_XSETREF(life.failure, v);
    }
    exc.restore();
}

// The order picks the message: a callback failure is reported before an ended reader, and both
// before a running receiver. Only when no condition holds does it return; every other branch
// leaves a Python error pending for the shared throw.
void refuse_setup(const char* owner, bool has_ring, bool failed, bool alive, PyObject* failure, bool ended) {
    if (!has_ring)
        PyErr_Format(PyExc_RuntimeError, "%s.setup: the dispatcher has no ring queue (__init__ not run)", owner);
    else if (failed)
        raise_after_failure(owner, failure);
    else if (ended)
        PyErr_Format(PyExc_RuntimeError,
                     "%s.setup: the reader ended without close() (its task was cancelled or its event loop "
                     "ended), and pushes are refused since; call __init__ again or create a new dispatcher",
                     owner);
    else if (alive)
        PyErr_Format(PyExc_RuntimeError, "%s.setup: the receiver is already running; call close() first", owner);
    else
        return;
    throw py::error_already_set{};
}

std::string wakeup_address(int& sock_fd, const sockaddr_in& addr) {
    if (std::atomic_ref<int>(sock_fd).load(std::memory_order_seq_cst) == -1) return {};
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return {};
    // The port is stored in network byte order; without ntohs a little-endian host would print
    // 40123 as 48028.
    return std::string(" ") + text + ":" + std::to_string(ntohs(addr.sin_port));
}

const char dispatcher_enter_doc[] =
    "__enter__($self, /)\n--\n\nReturns the dispatcher itself; the with-block calls close() when it ends.";

PyObject* dispatcher_enter(PyObject* self, PyObject*) {
    Py_INCREF(self);
    return self;
}

const char dispatcher_exit_doc[] =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
    "Calls close(); an exception raised in the with-block propagates.";

namespace {

constexpr const char* kExitNames[] = {"exc_type", "exc_value", "traceback"};

}  // namespace

PyObject* exit_by_closing(const char* tbname, PyObject* self, PyObject* args, PyObject* kwds) {
    return py::guard_obj_tb(tbname, [&] {
        static constexpr py::params kExit{"__exit__", kExitNames, 3};
        PyObject* v[3];
        // The three values are parsed only to reject a wrong call before close() runs; they are
        // not used afterwards.
        py::parse_args(kExit, args, kwds, v);
        ref r = ref::checked(PyObject_CallMethodNoArgs(self, names.close));
        // None is false, so Python re-raises the block's exception; handing back a true result
        // from close() would suppress it.
        return py::none().release();
    });
}

}  // namespace velder::tidewire
