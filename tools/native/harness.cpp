// Extension `_velder_harness`: native threads that call native
// function pointers without the GIL, the way a user's producer code does.
// Shared by the test suite and the benchmarks; built by
// tools/native_build.py harness() against the installed public headers only.
//
// Messages have a checkable form: bytes 0..7 hold the sequence number (little
// endian) when the message is at least 8 bytes long, and every later byte i
// is (seq * 31 + i) & 0xff. check_message() in Python and verify() here agree.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <velder/quillet.h>
#include <velder/tidewire.h>
#include <velder/spsc_queue.h>

#include <arpa/inet.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using push_fn_t = int (*)(void*, const char*, size_t);
using pop_fn_t = int (*)(void*, const char**, size_t*);
using release_fn_t = int (*)(void*);

// Runs C function pointers from native threads and shows Python the raw results. A Producer or
// Consumer starts its thread in __init__; the thread works on the object's fields without the GIL,
// and the counters belong to it until join() has waited for it and cleared the thread pointer. The
// content written here is what verify checks on the other side. Other functions read or call the
// native tables of velder objects: for tidewire objects an as_ helper fills the shared g_tw table
// if needed and checks the type, then the caller reads fields or calls an entry and reports the
// outcome as Python values.
void fill_message(char* out, uint64_t seq, size_t size) {
    // The pattern goes over the whole buffer first and the sequence number then covers bytes 0 to
    // 7. For seq 1 and size 10, bytes 8 and 9 are 39 and 40; for size 3 there is no room for the
    // number and the bytes are 31, 32, 33.
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((seq * 31 + i) & 0xff);
    if (size >= 8) std::memcpy(out, &seq, 8);
}

// Returns the sequence number of a well-formed message, or -1.
int64_t verify(const char* data, size_t size, uint64_t expected_seq) {
    // expected_seq counts only for messages under 8 bytes, which carry no number; longer ones
    // replace it with their own, so the caller must compare the result to notice a gap. A short
    // message with another sequence number fails the pattern, unless the two numbers differ by a
    // multiple of 256, as only the low byte of seq * 31 enters it. An empty message matches
    // whatever is expected.
    uint64_t seq = expected_seq;
    if (size >= 8) std::memcpy(&seq, data, 8);
    for (size_t i = 8; i < size; ++i)
        if (data[i] != static_cast<char>((seq * 31 + i) & 0xff)) return -1;
    if (size < 8)
        for (size_t i = 0; i < size; ++i)
            if (data[i] != static_cast<char>((seq * 31 + i) & 0xff)) return -1;
    return static_cast<int64_t>(seq);
}

uint64_t now_ns() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// An int that does not fit a pointer gives null with a Python error set. Null may also be a given
// address 0, so callers test PyErr_Occurred() instead of the result. No reference is taken.
void* address_of(PyObject* obj) {
    // An int is taken as a raw address; any other object is passed as itself.
    if (PyLong_Check(obj)) return PyLong_AsVoidPtr(obj);
    return obj;
}

// ---------------------------------------------------------------- Producer

struct ProducerObject {
    // tp_alloc runs no C++ constructors, so the thread, vectors and atomic are held by pointer and
    // made with new. A non-null thread means started and not yet joined; until the join the fields
    // below are in use by the thread and must not be changed, except for the stop flag.
    PyObject_HEAD
    PyObject* target;  // kept alive while the thread may use it
    std::thread* thread;
    push_fn_t fn;
    void* self;
    uint64_t count, first_seq, pace_ns;
    size_t size;
    bool retry;
    bool vary;  // message i has seq % (size + 1) bytes instead of size
    // Results, written by the thread, read after join.
    uint64_t pushed, refused, retries;
    std::vector<uint64_t>* push_ns;  // per-push duration
    std::vector<uint64_t>* stamps;   // per-push start time (steady clock)
    // Set by stop() or deallocation; the thread polls it with relaxed loads,
    // as it guards no data (join() orders the results).
    std::atomic<bool>* stop;
};

// Sends the messages one after another and returns when count is reached or stop is seen. Each
// message tried ends as either pushed or refused, so after a full run pushed + refused equals
// count; retries are counted apart.
void producer_run(ProducerObject* p) {
    // Producer thread, no GIL: touches only native memory.
    std::vector<char> buf(std::max<size_t>(p->size, 1));
    uint64_t next_at = now_ns();
    for (uint64_t i = 0; i < p->count && !p->stop->load(std::memory_order_relaxed); ++i) {
        uint64_t seq = p->first_seq + i;
        // The modulus is size + 1 so that both 0 and the full size occur: with size 64, seq 64 has
        // 64 bytes and seq 65 has none.
        size_t size = p->vary ? static_cast<size_t>(seq % (p->size + 1)) : p->size;
        fill_message(buf.data(), seq, size);
        if (p->pace_ns) {
            // Deadlines are counted from the start of the run, not from the last push, so a slow
            // push does not shift the schedule. With pace_ns 1000, messages are due at start +
            // 1000, + 2000, + 3000; if the first push ends at + 3500, the next two go out without
            // a wait.
            next_at += p->pace_ns;
            while (now_ns() < next_at) {
            }
        }
        for (;;) {
            // t0 is taken anew for each attempt, so a recorded duration covers only the call that
            // succeeded, not the refused attempts or yields before it.
            uint64_t t0 = now_ns();
            int rc = p->fn(p->self, buf.data(), size);
            uint64_t t1 = now_ns();
            if (rc > 0) {
                ++p->pushed;
                p->push_ns->push_back(t1 - t0);
                p->stamps->push_back(t0);
                break;
            }
            // stop is tested here as well as in the outer loop, or a push that keeps being refused
            // would hold the thread, and with it join(), forever. A message given up because of
            // stop counts as refused.
            if (!p->retry || p->stop->load(std::memory_order_relaxed)) {
                ++p->refused;
                break;
            }
            ++p->retries;
            std::this_thread::yield();
        }
    }
}

// Checks the arguments, stores them and starts the thread last, because the thread reads those
// fields without a lock from its first step. Starting a std::thread orders the writes made before
// it ahead of everything the thread does.
int Producer_init(ProducerObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"fn", "target", "count", "size", "first_seq", "pace_ns", "retry", "vary", nullptr};
    PyObject *fn_obj, *target;
    unsigned long long count, first_seq = 0, pace_ns = 0;
    Py_ssize_t size = 64;
    int retry = 1, vary = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOK|nKKpp", const_cast<char**>(kwlist), &fn_obj, &target,
                                     &count, &size, &first_seq, &pace_ns, &retry, &vary))
        return -1;
    // This comes before any field is written, since a running thread is using them. After join()
    // the pointer is null again and another __init__ is accepted.
    if (self->thread) {
        PyErr_SetString(PyExc_RuntimeError, "producer already started");
        return -1;
    }
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must be >= 0");
        return -1;
    }
    void* fn = PyLong_AsVoidPtr(fn_obj);
    // Null has two causes: PyLong_AsVoidPtr failed and set its own exception, which is kept, or fn
    // was 0, which sets none and gets the ValueError here.
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "fn is NULL");
        return -1;
    }
    self->fn = reinterpret_cast<push_fn_t>(fn);
    self->self = address_of(target);
    if (PyErr_Occurred()) return -1;
    // The new reference is taken before the old one is dropped, so the same target may be passed
    // again. If target is an int address, only the int object is kept alive; the caller must keep
    // the memory behind it valid until the thread has ended.
    Py_INCREF(target);
    Py_XSETREF(self->target, target);
    self->count = count;
    self->first_seq = first_seq;
    self->pace_ns = pace_ns;
    self->size = static_cast<size_t>(size);
    self->retry = retry != 0;
    self->vary = vary != 0;
    // Room is reserved up front, so for counts up to 50 million push_back need not reallocate
    // while pushes are being timed. The cap holds this first request to 400 MB of 8-byte values
    // per vector; for a larger count the vector grows during the run.
    self->push_ns->reserve(std::min<uint64_t>(count, 50'000'000));
    self->stamps->reserve(std::min<uint64_t>(count, 50'000'000));
    try {
        // std::thread reports failure by throwing, and a C++ exception must not pass through the
        // interpreter's C code, so it becomes a RuntimeError. self->thread keeps its null then.
        self->thread = new std::thread(producer_run, self);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "could not start producer thread");
        return -1;
    }
    return 0;
}

// Waits at most once per thread: the pointer is cleared afterwards, so a repeated call returns the
// same counts at once. The null pointer is also what lets push_ns() and stamps() read the vectors.
PyObject* Producer_join(ProducerObject* self, PyObject*) {
    if (self->thread) {
        // The producer never takes the GIL, but the receiver it feeds may
        // (a dispatcher delivering to Python): waiting with the GIL held
        // could stop both forever.
        Py_BEGIN_ALLOW_THREADS
        self->thread->join();
        Py_END_ALLOW_THREADS
        delete self->thread;
        self->thread = nullptr;
    }
    return Py_BuildValue("{sKsKsK}", "pushed", static_cast<unsigned long long>(self->pushed), "refused",
                         static_cast<unsigned long long>(self->refused), "retries",
                         static_cast<unsigned long long>(self->retries));
}

// Only sets the flag and returns; the thread may still be inside a push, so join() is needed
// before the results are read.
PyObject* Producer_stop(ProducerObject* self, PyObject*) {
    self->stop->store(true);
    Py_RETURN_NONE;
}

PyObject* to_list(const std::vector<uint64_t>& v) {
    PyObject* out = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!out) return nullptr;
    for (size_t i = 0; i < v.size(); ++i) {
        PyObject* x = PyLong_FromUnsignedLongLong(v[i]);
        if (!x) {
            Py_DECREF(out);
            return nullptr;
        }
        // PyList_SET_ITEM takes over the reference to x, so x is not released here. On the error
        // path above the half-filled list can be dropped, as list deallocation accepts null slots.
        PyList_SET_ITEM(out, static_cast<Py_ssize_t>(i), x);
    }
    return out;
}

PyObject* Producer_push_ns(ProducerObject* self, PyObject*) {
    // While the thread lives it may be appending to this vector, and push_back can move the
    // storage, so reading is refused until join().
    if (self->thread) {
        PyErr_SetString(PyExc_RuntimeError, "join() first");
        return nullptr;
    }
    return to_list(*self->push_ns);
}

PyObject* Producer_stamps(ProducerObject* self, PyObject*) {
    if (self->thread) {
        PyErr_SetString(PyExc_RuntimeError, "join() first");
        return nullptr;
    }
    // Entry i belongs to the same push as entry i of push_ns(), because both vectors are appended
    // together on success.
    return to_list(*self->stamps);
}

PyObject* Producer_new(PyTypeObject* type, PyObject*, PyObject*) {
    // tp_alloc returns zeroed memory, so thread and target start out null and the counters at 0;
    // Producer_init and Producer_dealloc rely on that.
    auto* self = reinterpret_cast<ProducerObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->push_ns = new std::vector<uint64_t>();
    self->stamps = new std::vector<uint64_t>();
    self->stop = new std::atomic<bool>(false);
    return reinterpret_cast<PyObject*>(self);
}

void Producer_dealloc(ProducerObject* self) {
    if (self->thread) {  // a test forgot join(): finish the thread before freeing what it uses
        // The order is stop, join, free: the thread uses the vectors, the flag and the target
        // until it ends, so nothing may be released before the join returns.
        self->stop->store(true);
        Py_BEGIN_ALLOW_THREADS  // as in join()
        self->thread->join();
        Py_END_ALLOW_THREADS
        delete self->thread;
    }
    Py_XDECREF(self->target);
    delete self->push_ns;
    delete self->stamps;
    delete self->stop;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyMethodDef Producer_methods[] = {
    {"join", reinterpret_cast<PyCFunction>(Producer_join), METH_NOARGS,
     "Wait for the thread (GIL released); return {'pushed', 'refused', 'retries'}."},
    {"stop", reinterpret_cast<PyCFunction>(Producer_stop), METH_NOARGS, "Ask the thread to stop early."},
    {"push_ns", reinterpret_cast<PyCFunction>(Producer_push_ns), METH_NOARGS,
     "Durations of the successful pushes in nanoseconds (after join)."},
    {"stamps", reinterpret_cast<PyCFunction>(Producer_stamps), METH_NOARGS,
     "Steady-clock start times of the successful pushes (after join)."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ProducerType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_velder_harness.Producer";
    t.tp_basicsize = sizeof(ProducerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Producer(fn, target, count, size=64, first_seq=0, pace_ns=0, retry=True, vary=False)\n\n"
        "Starts a native thread that calls fn(target, data, size) -> int, without the GIL,\n"
        "for messages first_seq .. first_seq+count-1. A result <= 0 is retried when retry\n"
        "is true, else counted as refused. With vary, message seq has seq % (size + 1) bytes.\n"
        "fn is an address (int); target is an object\n"
        "(passed as its PyObject*) or an int address.";
    t.tp_new = Producer_new;
    t.tp_init = reinterpret_cast<initproc>(Producer_init);
    t.tp_dealloc = reinterpret_cast<destructor>(Producer_dealloc);
    t.tp_methods = Producer_methods;
    return t;
}();

// ---------------------------------------------------------------- Consumer

struct ConsumerObject {
    // The ownership rule of ProducerObject holds here too: while thread is non-null the counters
    // are the thread's. A null release means that nothing is called after a message. last_rc holds
    // the result of the latest pop that gave no message.
    PyObject_HEAD
    PyObject* target;
    std::thread* thread;
    pop_fn_t pop;
    release_fn_t release;
    void* self;
    uint64_t count, first_seq;
    bool blocking;
    uint64_t received, bad, out_of_order, empty_polls, last_rc;
    // Set by stop() or deallocation; the thread polls it with relaxed loads,
    // as it guards no data (join() orders the results).
    std::atomic<bool>* stop;
};

void consumer_run(ConsumerObject* c) {
    // Consumer thread, no GIL. Blocking pops wait in the callee; otherwise an
    // empty result is polled again.
    uint64_t expect = c->first_seq;
    while (c->received < c->count && !c->stop->load(std::memory_order_relaxed)) {
        const char* data = nullptr;
        size_t len = 0;
        int rc = c->pop(c->self, &data, &len);
        if (rc != 1) {
            // A negative result is sign-extended, so -1 is stored as 2^64 - 1; Consumer_join casts
            // it to int and gets -1 back.
            c->last_rc = static_cast<uint64_t>(rc);
            if (c->blocking) break;  // closed
            // Any result other than 1 counts as empty here, errors too, so a non-blocking consumer
            // whose pop keeps failing goes on polling until stop() is called.
            ++c->empty_polls;
            std::this_thread::yield();
            continue;
        }
        // The message is checked before release is called, as the callee may reuse the memory
        // behind data after that.
        int64_t seq = verify(data, len, expect);
        // Messages under 8 bytes cannot be out of order, since verify returns expect for them; a
        // lost one makes the next fail the pattern and count as bad instead.
        if (seq < 0) ++c->bad;
        else if (static_cast<uint64_t>(seq) != expect) ++c->out_of_order;
        // The expectation follows what arrived, so one gap is counted once: with first_seq 0 and
        // 8-byte messages 0, 1, 3, 4, message 3 meets expect 2 and is out of order, then expect
        // becomes 4 and message 4 fits. After a malformed message expect just moves on by one. Bad
        // and out-of-order messages still count as received.
        expect = (seq < 0 ? expect : static_cast<uint64_t>(seq)) + 1;
        ++c->received;
        if (c->release) c->release(c->self);
    }
}

// Keeps the order of Producer_init: refuse while a thread exists, check the addresses, store the
// fields, start the thread last.
int Consumer_init(ConsumerObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"pop", "release", "target", "count", "blocking", "first_seq", nullptr};
    PyObject *pop_obj, *rel_obj, *target;
    unsigned long long count, first_seq = 0;
    int blocking = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOOK|pK", const_cast<char**>(kwlist), &pop_obj, &rel_obj,
                                     &target, &count, &blocking, &first_seq))
        return -1;
    if (self->thread) {
        PyErr_SetString(PyExc_RuntimeError, "consumer already started");
        return -1;
    }
    void* pop = PyLong_AsVoidPtr(pop_obj);
    if (!pop) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "pop is NULL");
        return -1;
    }
    // None gives null without an error, so PyErr_Occurred() rather than the pointer tells success
    // from failure. An address of 0 also means that no release is called.
    void* rel = rel_obj == Py_None ? nullptr : PyLong_AsVoidPtr(rel_obj);
    if (PyErr_Occurred()) return -1;
    self->pop = reinterpret_cast<pop_fn_t>(pop);
    self->release = reinterpret_cast<release_fn_t>(rel);
    self->self = address_of(target);
    if (PyErr_Occurred()) return -1;
    Py_INCREF(target);
    Py_XSETREF(self->target, target);
    self->count = count;
    self->first_seq = first_seq;
    self->blocking = blocking != 0;
    try {
        self->thread = new std::thread(consumer_run, self);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "could not start consumer thread");
        return -1;
    }
    return 0;
}

PyObject* Consumer_join(ConsumerObject* self, PyObject*) {
    if (self->thread) {
        // The consumer never takes the GIL, but its producer may be Python
        // code or a thread that needs it: waiting with the GIL held could
        // stop both forever.
        Py_BEGIN_ALLOW_THREADS
        self->thread->join();
        Py_END_ALLOW_THREADS
        delete self->thread;
        self->thread = nullptr;
    }
    // With the thread joined its counters can be read without a lock. The double cast of last_rc
    // first restores the int with its sign and then widens it for the L format.
    return Py_BuildValue("{sKsKsKsKsL}", "received", static_cast<unsigned long long>(self->received), "bad",
                         static_cast<unsigned long long>(self->bad), "out_of_order",
                         static_cast<unsigned long long>(self->out_of_order), "empty_polls",
                         static_cast<unsigned long long>(self->empty_polls), "last_rc",
                         static_cast<long long>(static_cast<int>(self->last_rc)));
}

// A blocking pop is not interrupted: the thread sees the flag only once pop returns, so a target
// that keeps pop waiting must be closed or fed before join() can finish.
PyObject* Consumer_stop(ConsumerObject* self, PyObject*) {
    self->stop->store(true);
    Py_RETURN_NONE;
}

PyObject* Consumer_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<ConsumerObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->stop = new std::atomic<bool>(false);
    return reinterpret_cast<PyObject*>(self);
}

void Consumer_dealloc(ConsumerObject* self) {
    if (self->thread) {
        // As in Producer_dealloc, the thread must end before the flag and the target go. With a
        // blocking pop this waits until pop returns.
        self->stop->store(true);
        Py_BEGIN_ALLOW_THREADS  // as in join()
        self->thread->join();
        Py_END_ALLOW_THREADS
        delete self->thread;
    }
    Py_XDECREF(self->target);
    delete self->stop;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyMethodDef Consumer_methods[] = {
    {"join", reinterpret_cast<PyCFunction>(Consumer_join), METH_NOARGS,
     "Wait for the thread (GIL released); return counts of received, bad and out-of-order messages."},
    {"stop", reinterpret_cast<PyCFunction>(Consumer_stop), METH_NOARGS, "Ask the thread to stop early."},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject ConsumerType = [] {
    PyTypeObject t{PyVarObject_HEAD_INIT(nullptr, 0)};
    t.tp_name = "_velder_harness.Consumer";
    t.tp_basicsize = sizeof(ConsumerObject);
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_doc =
        "Consumer(pop, release, target, count, blocking=False, first_seq=0)\n\n"
        "Starts a native thread that calls pop(target, &data, &len) -> int without the GIL\n"
        "until count messages were taken (1 = message), verifying each message's content and\n"
        "sequence, and release(target) after each when release is not None. A non-blocking\n"
        "consumer polls again on an empty result; a blocking one stops on a result other than 1.";
    t.tp_new = Consumer_new;
    t.tp_init = reinterpret_cast<initproc>(Consumer_init);
    t.tp_dealloc = reinterpret_cast<destructor>(Consumer_dealloc);
    t.tp_methods = Consumer_methods;
    return t;
}();

// ---------------------------------------------------------------- functions

PyObject* h_message(PyObject*, PyObject* args) {
    unsigned long long seq;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Kn", &seq, &size)) return nullptr;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must be >= 0");
        return nullptr;
    }
    // With a null source the bytes object is created uninitialised; writing into it is allowed
    // because no other code has seen it yet.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
    if (out) fill_message(PyBytes_AS_STRING(out), seq, static_cast<size_t>(size));
    return out;
}

PyObject* h_check_message(PyObject*, PyObject* args) {
    Py_buffer view;
    unsigned long long expected = 0;
    if (!PyArg_ParseTuple(args, "y*|K", &view, &expected)) return nullptr;
    // y* accepts contiguous bytes-like objects and holds their buffer, so verify reads the data in
    // place and the buffer must be released afterwards. The expected number matters only for data
    // under 8 bytes.
    int64_t seq = verify(static_cast<const char*>(view.buf), static_cast<size_t>(view.len), expected);
    PyBuffer_Release(&view);
    return PyLong_FromLongLong(seq);
}

PyObject* h_log_threads(PyObject*, PyObject* args) {
    // Calls quillet_log from `threads` native threads, `lines` times each, with
    // the GIL released; returns the number of failed calls.
    int threads, lines;
    if (!PyArg_ParseTuple(args, "ii", &threads, &lines)) return nullptr;
    std::atomic<int> failures{0};
    Py_BEGIN_ALLOW_THREADS
    std::vector<std::thread> ts;
    // Each thread gets its own t by value, while failures is shared by reference and therefore
    // atomic. Zero or negative arguments start no thread or log no line, and the result is then 0.
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([t, lines, &failures] {
            for (int i = 0; i < lines; ++i)
                if (quillet_logf(QUILLET_INFO, "harness", "thread %d line %d", t, i) <= 0) ++failures;
        });
    // A std::thread destroyed while still joinable ends the process, so all are joined before ts
    // leaves the block that Py_BEGIN_ALLOW_THREADS opened.
    for (auto& th : ts) th.join();
    Py_END_ALLOW_THREADS
    return PyLong_FromLong(failures.load());
}

// ---------------------------------------------------------------- tidewire
// Native callers of velder.utils.tidewire.tidewire, through <velder/tidewire.h>.

VelderTidewireAPI g_tw;
// g_tw may be used only once this is true. Both are read and written with the GIL held, so they
// have no lock of their own.
bool g_tw_ready = false;

bool need_tidewire() {
    if (g_tw_ready) return true;
    if (velder_tidewire_import(&g_tw) < 0) return false;
    g_tw_ready = true;
    return true;
}

PyObject* h_tidewire_import(PyObject*, PyObject*) {
    // Runs the import each time, even if the table is already there, so a failure can be observed.
    // Filling a local first leaves g_tw as it was when the import fails.
    VelderTidewireAPI api;
    if (velder_tidewire_import(&api) < 0) return nullptr;
    g_tw = api;
    g_tw_ready = true;
    Py_RETURN_NONE;
}

// Sentinels: outputs a failing call must leave unchanged.
const char kUnset[] = "unset";
constexpr size_t kUnsetLen = 987654321;

// A dict describing a converter call: rc, exc (the exception raised, or
// None), data (a bytes copy of the output, or None when NULL or unchanged),
// addr, len, data_unchanged, len_unchanged.
PyObject* describe(int rc, const char* data, size_t len) {
    PyObject *t, *v, *tb;
    // Must run right after the converter, while its exception is still pending. Fetching takes the
    // exception over and clears the indicator, so the objects below are created with no error set;
    // with none pending all three become null and exc is None.
    PyErr_Fetch(&t, &v, &tb);
    PyErr_NormalizeException(&t, &v, &tb);
    Py_XDECREF(t);
    Py_XDECREF(tb);
    bool data_unchanged = data == kUnset, len_unchanged = len == kUnsetLen;
    PyObject* copy;
    // data is read only when rc is 0 and the converter has set it; after a failure it may not
    // point to readable memory, so only its address is reported.
    if (rc == 0 && data != nullptr && !data_unchanged)
        copy = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    else {
        copy = Py_None;
        Py_INCREF(copy);
    }
    // N hands over the references in v and copy, which is why None gets its own reference first; O
    // takes new ones for the two flags.
    PyObject* out = Py_BuildValue("{sisNsNsKsnsOsO}", "rc", rc, "exc", v ? v : (Py_INCREF(Py_None), Py_None),
                                  "data", copy, "addr",
                                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(data)), "len",
                                  static_cast<Py_ssize_t>(len), "data_unchanged",
                                  data_unchanged ? Py_True : Py_False, "len_unchanged",
                                  len_unchanged ? Py_True : Py_False);
    return out;
}

PyObject* h_obj_to_cbuf(PyObject*, PyObject* obj) {
    if (!need_tidewire()) return nullptr;
    PyObject* holder = reinterpret_cast<PyObject*>(1);  // must become NULL or a reference
    const char* data = kUnset;
    size_t len = kUnsetLen;
    int rc = g_tw.obj_to_cbuf(obj, &holder, &data, &len);
    PyObject* d = describe(rc, data, len);
    if (!d) {
        // With rc 0 a non-null holder reference belongs to this function, so it is dropped when
        // there is no dict to carry it.
        if (rc == 0) Py_XDECREF(holder);
        return nullptr;
    }
    // The holder reference is handed to the caller (None when NULL).
    PyObject* h = holder ? holder : (Py_INCREF(Py_None), Py_None);
    PyDict_SetItemString(d, "holder", h);
    Py_DECREF(h);
    return d;
}

PyObject* h_buf_to_cbuf(PyObject*, PyObject* obj) {
    if (!need_tidewire()) return nullptr;
    Py_buffer view;
    view.obj = nullptr;
    const char* data = kUnset;
    size_t len = kUnsetLen;
    int rc = g_tw.buf_to_cbuf(obj, &view, &data, &len);
    // describe copies the bytes while the buffer is still held; after PyBuffer_Release data may
    // point to freed memory. The view is used and released only with rc 0.
    PyObject* d = describe(rc, data, len);
    if (d && rc == 0) PyDict_SetItemString(d, "view_obj", view.obj ? view.obj : Py_None);
    if (rc == 0) PyBuffer_Release(&view);
    return d;
}

PyObject* h_bytes_to_cbuf(PyObject*, PyObject* obj) {
    if (!need_tidewire()) return nullptr;
    if (!PyBytes_Check(obj)) {  // the converter does not test the type
        PyErr_SetString(PyExc_TypeError, "bytes_to_cbuf needs a bytes object");
        return nullptr;
    }
    const char* data = kUnset;
    size_t len = kUnsetLen;
    // No holder or view comes back, so the bytes must be copied while the caller's reference keeps
    // obj alive, as describe does before this returns.
    int rc = g_tw.bytes_to_cbuf(obj, &data, &len);
    return describe(rc, data, len);
}

PyObject* h_str_to_cbuf(PyObject*, PyObject* obj) {
    if (!need_tidewire()) return nullptr;
    const char* data = kUnset;
    size_t len = kUnsetLen;
    int rc = g_tw.str_to_cbuf(obj, &data, &len);
    return describe(rc, data, len);
}

// Looks a capsule of __pyx_capi__ up with a caller-chosen name: the pointer
// as an int, or the exception PyCapsule_GetPointer raises.
PyObject* h_capi_lookup(PyObject*, PyObject* args) {
    const char *fn, *sig;
    if (!PyArg_ParseTuple(args, "sz", &fn, &sig)) return nullptr;
    PyObject* m = PyImport_ImportModule(VELDER_TIDEWIRE_MODULE);
    if (!m) return nullptr;
    PyObject* capi = PyObject_GetAttrString(m, "__pyx_capi__");
    Py_DECREF(m);
    if (!capi) return nullptr;
    // The result is borrowed from capi, so the pointer is read before capi is dropped.
    // PyDict_GetItemString sets no exception for a missing key, hence the KeyError below; for a
    // wrong capsule name PyCapsule_GetPointer has already set one.
    PyObject* cap = PyDict_GetItemString(capi, fn);
    void* p = cap ? PyCapsule_GetPointer(cap, sig) : nullptr;
    Py_DECREF(capi);
    if (!cap) {
        PyErr_SetString(PyExc_KeyError, fn);
        return nullptr;
    }
    if (!p) return nullptr;
    return PyLong_FromVoidPtr(p);
}

// need_tidewire comes first because the type to test against is itself in g_tw. The result is the
// same object under its native layout, with no new reference, so it is valid only as long as o is.
// as_pipe, as_ad and as_sync follow the same steps.
VelderCBufferView* as_view(PyObject* o) {
    if (!need_tidewire()) return nullptr;
    if (!PyObject_TypeCheck(o, g_tw.CBufferView)) {
        PyErr_SetString(PyExc_TypeError, "not a CBufferView");
        return nullptr;
    }
    return reinterpret_cast<VelderCBufferView*>(o);
}

// A dict of what a view holds: msg_kind, load (index of its loader in the
// table, or None), data (bytes copy of data/size, or None when NULL), size,
// view_obj (the object whose buffer is held, or None), holder (or None).
PyObject* view_state(VelderCBufferView* v) {
    // The table is read as an array of five function pointers, so that a loader can be named by
    // its index; h_view_load indexes it the same way.
    const velder_cbuf_load_t* table = reinterpret_cast<const velder_cbuf_load_t*>(v->vtab);
    PyObject* load = Py_None;
    for (int i = 0; i < 5; ++i)
        if (v->load != nullptr && table[i] == v->load) load = PyLong_FromLong(i);
    if (load == Py_None) Py_INCREF(load);
    PyObject* data;
    if (v->data) data = PyBytes_FromStringAndSize(v->data, static_cast<Py_ssize_t>(v->size));
    else {
        data = Py_None;
        Py_INCREF(data);
    }
    // N hands over load and data, while O takes new references to the borrowed fields. view.obj is
    // looked at only if view.buf is set, so a view without a buffer shows None.
    return Py_BuildValue("{sisNsNsnsOsO}", "msg_kind", v->msg_kind, "load", load, "data", data, "size",
                         static_cast<Py_ssize_t>(v->size), "view_obj",
                         v->view.buf ? (v->view.obj ? v->view.obj : Py_None) : Py_None, "holder",
                         v->holder ? v->holder : Py_None);
}

PyObject* h_view_state(PyObject*, PyObject* o) {
    VelderCBufferView* v = as_view(o);
    return v ? view_state(v) : nullptr;
}

// view_load(view, obj, entry=-1): calls table entry `entry` (0..4), or the
// view's `load` field for -1. Returns (rc, exception or None, state).
PyObject* h_view_load(PyObject*, PyObject* args) {
    PyObject *o, *obj;
    int entry = -1;
    if (!PyArg_ParseTuple(args, "OO|i", &o, &obj, &entry)) return nullptr;
    VelderCBufferView* v = as_view(o);
    if (!v) return nullptr;
    velder_cbuf_load_t fn;
    // Any negative entry selects the load field and 0 to 4 index the table; 5 and up is a
    // ValueError.
    if (entry < 0) fn = v->load;
    else if (entry < 5) fn = reinterpret_cast<const velder_cbuf_load_t*>(v->vtab)[entry];
    else {
        PyErr_SetString(PyExc_ValueError, "entry must be -1 .. 4");
        return nullptr;
    }
    if (!fn) {
        PyErr_SetString(PyExc_ValueError, "the view has no loader (no __init__ yet)");
        return nullptr;
    }
    int rc = fn(v, obj);
    PyObject *t = nullptr, *e = nullptr, *tb = nullptr;
    // The exception is taken out before view_state runs, since that creates Python objects and
    // needs a clear indicator. The state is thus reported after a failed load too, showing what
    // the loader left behind.
    if (rc < 0) {
        PyErr_Fetch(&t, &e, &tb);
        PyErr_NormalizeException(&t, &e, &tb);
        if (e && tb) PyException_SetTraceback(e, tb);
        Py_XDECREF(t);
        Py_XDECREF(tb);
    }
    PyObject* state = view_state(v);
    if (!state) {
        Py_XDECREF(e);
        return nullptr;
    }
    return Py_BuildValue("(iNN)", rc, e ? e : (Py_INCREF(Py_None), Py_None), state);
}

VelderVelPipe* as_pipe(PyObject* o) {
    if (!need_tidewire()) return nullptr;
    if (!PyObject_TypeCheck(o, g_tw.VelPipe)) {
        PyErr_SetString(PyExc_TypeError, "not a VelPipe");
        return nullptr;
    }
    return reinterpret_cast<VelderVelPipe*>(o);
}

// pipe_fns(pipe): {push_fn, pop_fn, release_fn} as addresses (0 for NULL),
// and which table entries they are ({push, pop, release}: entry names).
PyObject* h_pipe_fns(PyObject*, PyObject* o) {
    VelderVelPipe* p = as_pipe(o);
    if (!p) return nullptr;
    const VelderVelPipeVTable* t = p->vtab;
    // Entries are recognised by address, tested in this order. Null becomes None through the z
    // format, and an address outside the table gives "?".
    auto name_of = [t](void* fn) -> const char* {
        if (!fn) return nullptr;
        if (fn == reinterpret_cast<void*>(t->push)) return "push";
        if (fn == reinterpret_cast<void*>(t->push_var)) return "push_var";
        if (fn == reinterpret_cast<void*>(t->pop)) return "pop";
        if (fn == reinterpret_cast<void*>(t->pop_var)) return "pop_var";
        if (fn == reinterpret_cast<void*>(t->release)) return "release";
        if (fn == reinterpret_cast<void*>(t->release_var)) return "release_var";
        return "?";
    };
    void* push = reinterpret_cast<void*>(p->push_fn);
    void* pop = reinterpret_cast<void*>(p->pop_fn);
    void* rel = reinterpret_cast<void*>(p->release_fn);
    return Py_BuildValue("{sNsNsNszszszsO}", "push_fn", PyLong_FromVoidPtr(push), "pop_fn", PyLong_FromVoidPtr(pop),
                         "release_fn", PyLong_FromVoidPtr(rel), "push", name_of(push), "pop", name_of(pop),
                         "release", name_of(rel), "q", p->_q);
}

// pipe_release(pipe): calls release_fn once; returns its result.
PyObject* h_pipe_release(PyObject*, PyObject* o) {
    VelderVelPipe* p = as_pipe(o);
    if (!p) return nullptr;
    // The field may still be null here, and calling a null function pointer would crash the
    // process.
    if (!p->release_fn) {
        PyErr_SetString(PyExc_ValueError, "pipe not initialised");
        return nullptr;
    }
    return PyLong_FromLong(p->release_fn(p));
}

PyObject* h_ring_table(PyObject*, PyObject* queue) {
    // Reads an SPSCQueue's table pointer through the public layout, after
    // checking the object's type with the public import helper.
    PyTypeObject* type = nullptr;
    VelderSPSCQueueVTable* imported = velder_spsc_queue_import(&type);
    if (!imported) return nullptr;
    // The import hands over a reference to the type that is dropped on the next line, so the test
    // result is kept in ok first.
    const int ok = PyObject_TypeCheck(queue, type);
    Py_DECREF(type);
    if (!ok) {
        PyErr_SetString(PyExc_TypeError, "ring_table() needs an SPSCQueue");
        return nullptr;
    }
    return PyLong_FromVoidPtr(velder_spsc_queue_vtab(queue));
}

PyObject* h_ring_entries(PyObject* self, PyObject* queue) {
    // Going through h_ring_table gives the type check as well; the address comes back as a Python
    // int and is turned into the table pointer again.
    PyObject* addr = h_ring_table(self, queue);
    if (!addr) return nullptr;
    auto* t = static_cast<VelderSPSCQueueVTable*>(PyLong_AsVoidPtr(addr));
    Py_DECREF(addr);
    void* entries[] = {
        reinterpret_cast<void*>(t->push),    reinterpret_cast<void*>(t->try_push),
        reinterpret_cast<void*>(t->push_var), reinterpret_cast<void*>(t->try_push_var),
        reinterpret_cast<void*>(t->size),    reinterpret_cast<void*>(t->pop),
        reinterpret_cast<void*>(t->release), reinterpret_cast<void*>(t->try_pop),
        reinterpret_cast<void*>(t->pop_var), reinterpret_cast<void*>(t->try_pop_var),
        reinterpret_cast<void*>(t->close),
    };
    // 11 is the length of the array above and the bound of the loop below, so the three must
    // change together. List position equals array position: size is at index 4.
    PyObject* out = PyList_New(11);
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < 11; ++i) {
        PyObject* x = entries[i] ? PyLong_FromVoidPtr(entries[i]) : PyLong_FromLong(0);
        if (!x) {
            Py_DECREF(out);
            return nullptr;
        }
        PyList_SET_ITEM(out, i, x);
    }
    return out;
}

PyObject* h_ring_size(PyObject* self, PyObject* queue) {
    // Calls table entry 4 (size) natively.
    PyObject* addr = h_ring_table(self, queue);
    if (!addr) return nullptr;
    auto* t = static_cast<VelderSPSCQueueVTable*>(PyLong_AsVoidPtr(addr));
    Py_DECREF(addr);
    return PyLong_FromSize_t(t->size(reinterpret_cast<VelderSPSCQueue*>(queue)));
}

// ------------------------------------------------------------ AsyncDispatcher

VelderAsyncDispatcher* as_ad(PyObject* o) {
    if (!need_tidewire()) return nullptr;
    if (!PyObject_TypeCheck(o, g_tw.AsyncDispatcher)) {
        PyErr_SetString(PyExc_TypeError, "not an AsyncDispatcher");
        return nullptr;
    }
    return reinterpret_cast<VelderAsyncDispatcher*>(o);
}

// ad_state(d): the dispatcher's native fields, the table's entries and which
// one push_fn is.
PyObject* h_ad_state(PyObject*, PyObject* o) {
    VelderAsyncDispatcher* d = as_ad(o);
    if (!d) return nullptr;
    const VelderAsyncDispatcherVTable* t = d->vtab;
    void* push = reinterpret_cast<void*>(d->push_fn);
    // push_fn is matched with the two push entries of this object's own table; same_table
    // separately tells whether that table is the one the import gave.
    const char* entry = !push                                                 ? nullptr
                        : push == reinterpret_cast<void*>(t->try_push_notify)     ? "try_push_notify"
                        : push == reinterpret_cast<void*>(t->try_push_var_notify) ? "try_push_var_notify"
                                                                                  : "?";
    // sock_fd is read once with an atomic acquire load, so a change by another atomic writer
    // cannot be seen half done. The other fields are plain reads.
    const int fd = __atomic_load_n(&d->sock_fd, __ATOMIC_ACQUIRE);
    return Py_BuildValue("{sNszsisisisy#sisisisOsOsOsOsO}", "push_fn", PyLong_FromVoidPtr(push), "entry", entry,
                         "sock_fd", fd, "family", static_cast<int>(d->addr.sin_family), "port",
                         static_cast<int>(ntohs(d->addr.sin_port)), "ip",
                         reinterpret_cast<const char*>(&d->addr.sin_addr), static_cast<Py_ssize_t>(4), "zero_tail",
                         static_cast<int>(std::all_of(d->addr.sin_zero, d->addr.sin_zero + 8,
                                                      [](unsigned char c) { return c == 0; })),
                         "running", d->running, "variable_size", d->variable_size, "queue", d->queue, "callback",
                         d->callback, "sock", d->sock, "task", d->task, "same_table",
                         t == g_tw.asyncdispatcher_vtable ? Py_True : Py_False);
}

// ad_push(d, data, entry=-1): push_fn (entry -1) or table entry 1 / 2 on the
// calling thread; returns the result.
PyObject* h_ad_push(PyObject*, PyObject* args) {
    PyObject* o;
    Py_buffer data;
    int entry = -1;
    if (!PyArg_ParseTuple(args, "Oy*|i", &o, &data, &entry)) return nullptr;
    VelderAsyncDispatcher* d = as_ad(o);
    if (!d) {
        PyBuffer_Release(&data);
        return nullptr;
    }
    // Any entry other than 1 or 2, including 0, falls through to push_fn. The call is made with
    // the GIL held, unlike in h_sync_push.
    velder_ad_push_t fn = entry == 1 ? d->vtab->try_push_notify : entry == 2 ? d->vtab->try_push_var_notify : d->push_fn;
    int rc = fn(d, static_cast<const char*>(data.buf), static_cast<size_t>(data.len));
    PyBuffer_Release(&data);
    return PyLong_FromLong(rc);
}

// ad_setup(d, skip_dispatch, n=-1, host=None, recvbuf=0): table entry 0,
// with no optional-argument record when n is -1.
PyObject* h_ad_setup(PyObject*, PyObject* args) {
    PyObject *o, *host = Py_None;
    int skip, n = -1, recvbuf = 0;
    if (!PyArg_ParseTuple(args, "Oi|iOi", &o, &skip, &n, &host, &recvbuf)) return nullptr;
    VelderAsyncDispatcher* d = as_ad(o);
    if (!d) return nullptr;
    // The record lives on the stack, so it is valid only until this function returns. n = 0 still
    // passes a record, one with a count of 0, while a negative n passes null, so both forms of a
    // call can be made.
    VelderAsyncDispatcherSetupArgs opt{n, host, recvbuf};
    d->vtab->setup(d, skip, n < 0 ? nullptr : &opt);
    // A failure of setup is read from the error indicator, not from a result.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

VelderSyncDispatcher* as_sync(PyObject* o) {
    if (!need_tidewire()) return nullptr;
    if (!PyObject_TypeCheck(o, g_tw.SyncDispatcher)) {
        PyErr_SetString(PyExc_TypeError, "not a SyncDispatcher");
        return nullptr;
    }
    return reinterpret_cast<VelderSyncDispatcher*>(o);
}

// sync_state(d): the dispatcher's native fields, as a native caller reads
// them; push names the table entry that push_fn is (None for NULL).
PyObject* h_sync_state(PyObject*, PyObject* o) {
    VelderSyncDispatcher* d = as_sync(o);
    if (!d) return nullptr;
    const VelderSyncDispatcherVTable* t = d->vtab;
    const char* push = nullptr;
    if (d->push_fn == t->try_push_notify) push = "try_push_notify";
    else if (d->push_fn == t->try_push_var_notify) push = "try_push_var_notify";
    else if (d->push_fn == t->push) push = "push";
    else if (d->push_fn == t->push_var) push = "push_var";
    else if (d->push_fn) push = "?";
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &d->addr.sin_addr, ip, sizeof ip);
    return Py_BuildValue("{sNszsisisisisisssisisisOsO}", "push_fn",
                         PyLong_FromVoidPtr(reinterpret_cast<void*>(d->push_fn)), "push", push, "sock_fd",
                         __atomic_load_n(&d->sock_fd, __ATOMIC_SEQ_CST), "family", static_cast<int>(d->addr.sin_family),
                         "port", static_cast<int>(ntohs(d->addr.sin_port)), "detach", d->detach, "variable_size",
                         d->variable_size, "ip", ip, "nonblocking", d->nonblocking, "running",
                         static_cast<int>(__atomic_load_n(&d->running, __ATOMIC_SEQ_CST)), "thread",
                         d->thread != 0 ? 1 : 0, "queue", d->queue, "callback", d->callback);
}

// sync_push(d, data, entry=0): push_fn (entry 0) or table entry 1..4 with
// the bytes, GIL released; returns the result.
PyObject* h_sync_push(PyObject*, PyObject* args) {
    PyObject* o;
    Py_buffer buf;
    int entry = 0;
    if (!PyArg_ParseTuple(args, "Oy*|i", &o, &buf, &entry)) return nullptr;
    VelderSyncDispatcher* d = as_sync(o);
    velder_sd_push_t fn = nullptr;
    if (d) {
        const VelderSyncDispatcherVTable* t = d->vtab;
        // Index 0 is push_fn and 1 to 4 are the entries in this order, so sync_push(d, data, 3)
        // calls push. fn stays null for an index out of range or a null pointer, and both give the
        // ValueError.
        velder_sd_push_t table[] = {d->push_fn, t->try_push_notify, t->try_push_var_notify, t->push, t->push_var};
        if (entry >= 0 && entry <= 4) fn = table[entry];
        if (!fn) PyErr_SetString(PyExc_ValueError, "no such push entry (or push_fn NULL)");
    }
    // One exit for both failures, a wrong type with the error from as_sync and a missing entry, so
    // that the buffer is released in either case.
    if (!fn) {
        PyBuffer_Release(&buf);
        return nullptr;
    }
    int rc;
    // Called as a native producer calls it, without the GIL: a waiting push
    // needs the receiver, which needs the GIL, to make room. The buffer view
    // keeps the bytes in place meanwhile.
    Py_BEGIN_ALLOW_THREADS
    rc = fn(d, static_cast<const char*>(buf.buf), static_cast<size_t>(buf.len));
    Py_END_ALLOW_THREADS
    PyBuffer_Release(&buf);
    return PyLong_FromLong(rc);
}

// sync_setup(d, skip_dispatch, *optional): table entry 0 with the optional
// arguments record (count = how many of host, recvbuf are given).
PyObject* h_sync_setup(PyObject*, PyObject* args) {
    PyObject* o;
    int skip;
    PyObject* host = Py_None;
    int recvbuf = 0;
    if (!PyArg_ParseTuple(args, "Oi|Oi", &o, &skip, &host, &recvbuf)) return nullptr;
    VelderSyncDispatcher* d = as_sync(o);
    if (!d) return nullptr;
    // The count comes from the arguments given: sync_setup(d, 0) has 2, so n is 0 and null is
    // passed; with host n is 1, with recvbuf too it is 2. A host given as None still counts.
    VelderSyncDispatcherSetupArgs opt{static_cast<int>(PyTuple_GET_SIZE(args)) - 2, host, recvbuf};
    d->vtab->setup(d, skip, opt.n > 0 ? &opt : nullptr);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

// sync_close(d, skip_dispatch): table entry 9.
PyObject* h_sync_close(PyObject*, PyObject* args) {
    PyObject* o;
    int skip;
    if (!PyArg_ParseTuple(args, "Oi", &o, &skip)) return nullptr;
    VelderSyncDispatcher* d = as_sync(o);
    if (!d) return nullptr;
    // Like setup, this entry reports failure through the error indicator, which is checked after
    // the call.
    d->vtab->close(d, skip);
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef module_methods[] = {
    {"ring_table", h_ring_table, METH_O,
     "ring_table(queue) -> address of the SPSCQueue's native table, read through the public layout."},
    {"ring_entries", h_ring_entries, METH_O,
     "ring_entries(queue) -> the 11 entry addresses of the SPSCQueue's native table (0 for NULL)."},
    {"ring_size", h_ring_size, METH_O, "ring_size(queue) -> the result of table entry 4 (size)."},
    {"message", h_message, METH_VARARGS, "message(seq, size) -> bytes in the harness's checkable form."},
    {"check_message", h_check_message, METH_VARARGS,
     "check_message(data, expected_seq=0) -> the message's sequence number, or -1 if malformed."},
    {"log_threads", h_log_threads, METH_VARARGS,
     "log_threads(threads, lines) -> failures; native threads log through libquillet without the GIL."},
    {"tidewire_import", h_tidewire_import, METH_NOARGS,
     "tidewire_import(): run velder_tidewire_import() (ImportError on failure)."},
    {"obj_to_cbuf", h_obj_to_cbuf, METH_O, "obj_to_cbuf(obj) -> dict (rc, exc, data, addr, len, holder, ...)."},
    {"buf_to_cbuf", h_buf_to_cbuf, METH_O, "buf_to_cbuf(obj) -> dict (rc, exc, data, addr, len, view_obj, ...)."},
    {"bytes_to_cbuf", h_bytes_to_cbuf, METH_O, "bytes_to_cbuf(bytes) -> dict (rc, data, addr, len)."},
    {"str_to_cbuf", h_str_to_cbuf, METH_O, "str_to_cbuf(obj) -> dict (rc, exc, data, addr, len, ...)."},
    {"capi_lookup", h_capi_lookup, METH_VARARGS,
     "capi_lookup(name, capsule_name) -> address; PyCapsule_GetPointer with that name."},
    {"view_state", h_view_state, METH_O, "view_state(view) -> dict of the CBufferView's fields."},
    {"view_load", h_view_load, METH_VARARGS,
     "view_load(view, obj, entry=-1) -> (rc, exc, state); entry -1 calls the view's load field."},
    {"pipe_fns", h_pipe_fns, METH_O, "pipe_fns(pipe) -> dict of push_fn/pop_fn/release_fn and their entries."},
    {"pipe_release", h_pipe_release, METH_O, "pipe_release(pipe) -> release_fn(pipe)."},
    {"ad_state", h_ad_state, METH_O, "ad_state(d) -> dict of the AsyncDispatcher's native fields."},
    {"ad_push", h_ad_push, METH_VARARGS, "ad_push(d, data, entry=-1) -> push_fn (or entry 1/2) result."},
    {"ad_setup", h_ad_setup, METH_VARARGS,
     "ad_setup(d, skip_dispatch, n=-1, host=None, recvbuf=0): table entry 0 (n -1: no record)."},
    {"sync_state", h_sync_state, METH_O, "sync_state(d) -> dict of the SyncDispatcher's native fields."},
    {"sync_push", h_sync_push, METH_VARARGS, "sync_push(d, data, entry=0) -> push_fn (0) or entry 1..4 result."},
    {"sync_setup", h_sync_setup, METH_VARARGS, "sync_setup(d, skip_dispatch, [host, [recvbuf]]): entry 0."},
    {"sync_close", h_sync_close, METH_VARARGS, "sync_close(d, skip_dispatch): entry 9."},
    {nullptr, nullptr, 0, nullptr},
};

// A size of -1 says that the module keeps its state in globals, here g_tw and g_tw_ready, and does
// not support sub-interpreters.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velder_harness", "Native producer harness for velder tests.",
                          -1, module_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__velder_harness(void) {
    if (PyType_Ready(&ProducerType) < 0 || PyType_Ready(&ConsumerType) < 0) return nullptr;
    PyObject* m = PyModule_Create(&module_def);
    if (!m) return nullptr;
    // PyModule_AddType takes its own reference to each static type; if adding one fails, the new
    // module is dropped before returning the error.
    if (PyModule_AddType(m, &ProducerType) < 0 || PyModule_AddType(m, &ConsumerType) < 0) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}
