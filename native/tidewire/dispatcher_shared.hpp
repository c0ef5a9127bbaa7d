// What both dispatchers share besides the wake-up channel: the state of a
// set-up and a close and their claims, the checks that refuse a setup, a
// callback's failure kept for that refusal, and the Python conveniences
// built the same way for both (with-blocks, the wake-up address of a repr).
// Everything here runs with the GIL.
#pragma once

#include "tidewire/tidewire.hpp"

#include <netinet/in.h>

#include <string>

namespace velder::tidewire {

// State of a dispatcher's set-up and close, only touched with the GIL.
struct lifecycle_state {
    unsigned long setup_thread = 0;  // thread ident of a setup in progress, 0 = none
    int closers = 0;                 // closes in progress
    bool failed = false;             // the receiver ended after a callback error
    PyObject* failure = nullptr;     // that callback's exception (strong), or NULL
    bool ended = false;              // the reader ended without close() (cancelled, its loop ended)
};

// Taken at the start of a setup. Throws RuntimeError when a setup or close
// of the same dispatcher is already in progress.
class setup_claim {
public:
    setup_claim(lifecycle_state& st, const char* owner);
    ~setup_claim() { st_.setup_thread = 0; }
    setup_claim(const setup_claim&) = delete;
    setup_claim& operator=(const setup_claim&) = delete;

private:
    lifecycle_state& st_;
};

// Taken at the start of a close. A setup in progress on another thread is
// waited for (GIL released, signal handlers run, so Ctrl-C interrupts it); a
// close from inside a setup on the same thread raises RuntimeError.
class close_claim {
public:
    close_claim(lifecycle_state& st, const char* owner);
    ~close_claim() { --st_.closers; }
    close_claim(const close_claim&) = delete;
    close_claim& operator=(const close_claim&) = delete;

private:
    lifecycle_state& st_;
};

// The checks of a setup before it changes anything, the same for both
// dispatchers: RuntimeError when there is no ring queue (__init__ never
// ran), when the receiver ended after a callback error (chained to that
// error, `failure`, when it is known, and naming it) or (`ended`) for
// another reason than close(), or when it is alive (a second receiver would
// share the single-consumer ring).
void refuse_setup(const char* owner, bool has_ring, bool failed, bool alive, PyObject* failure = nullptr,
                  bool ended = false);

// GIL held, a callback's exception pending (it stays pending): keeps it in
// `life.failure` for the next setup's refusal.
void keep_failure(lifecycle_state& life) noexcept;

// " 127.0.0.1:40123" while a wake-up descriptor is published in `sock_fd`
// (read atomically: producers and close() share it), else "".
std::string wakeup_address(int& sock_fd, const sockaddr_in& addr);

// __enter__ of both dispatchers: returns the object.
PyObject* dispatcher_enter(PyObject* self, PyObject*);
extern const char dispatcher_enter_doc[];

// __exit__ of both dispatchers: close() through the attribute, so that a
// subclass's own close runs; the exception of the block, if any, goes on.
// `tbname` is the traceback entry of a failure.
PyObject* exit_by_closing(const char* tbname, PyObject* self, PyObject* args, PyObject* kwds);
extern const char dispatcher_exit_doc[];

}  // namespace velder::tidewire
