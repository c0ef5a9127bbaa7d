// Benchmark extension `_velder_peers`: native producer threads and cheap native
// callbacks for the main job (bench/demo.py) and its mechanisms
// (bench/mechanisms/). Built by tools/native_build.py against Python.h and
// velder's installed public headers only, as a user's module would be.
//
// The pieces:
//   Producer   one native thread (or, for the floor, the calling thread) that
//              calls a push function `int (*)(void* target, const char*, size_t)`
//              once per message, optionally paced, timing every call. The
//              thread holds no GIL unless the push function takes it.
//   Recorder   the receiving side: `callback` (a builtin taking bytes) reads the
//              send time out of each message and records push-to-callback
//              latency; `acallback` does the same and returns an awaitable.
//   targets    push functions for the alternatives a user would pick instead:
//              CallTarget (take the GIL per message and call a Python callable
//              with the bytes: a direct callback, loop.call_soon_threadsafe,
//              SimpleQueue.put, janus sync_q.put), ZmqSend (zmq_send on a pyzmq
//              PUSH socket, no GIL), UdpSend (a one-byte loopback sendto, no
//              GIL), Sink (checks messages natively, no GIL), null_push
//              (stores nothing: the Producer loop's own cost).
//
// Message form (size >= 16): bytes 0..7 the sequence number, bytes 8..15 the
// CLOCK_MONOTONIC time in ns taken just before the push call (both little
// endian), byte i >= 16 is (i * 7 + seq) & 0xff.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <velder/tidewire.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

namespace {

using push_fn_t = int (*)(void*, const char*, size_t);
// Body loops begin at this offset. Producer and m_message reject smaller sizes, while the
// receiving side counts a shorter message as bad without reading it.
constexpr size_t kHeader = 16;

// ------------------------------------------------------------------ helpers

// Owned reference: released when it goes out of scope.
class Ref {
public:
    Ref() = default;
    // Takes over the caller's reference without increasing the count; use borrowed() for a pointer
    // that someone else still owns.
    explicit Ref(PyObject* o) : p_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // The source is left null, so its destructor releases nothing and the reference is dropped
    // exactly once.
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        if (this != &o) reset(std::exchange(o.p_, nullptr));
        return *this;
    }
    // Unless p_ is null, the destructor needs the GIL, so a Ref has to end before any scope that
    // releases the GIL.
    ~Ref() { Py_XDECREF(p_); }
    // Adds a reference of its own, so the caller's one stays untouched; null is accepted and gives
    // an empty Ref.
    static Ref borrowed(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    PyObject* get() const { return p_; }
    // Hands the reference to the caller and leaves this Ref empty. This is how functions here
    // return a new object while error paths before it still clean up.
    PyObject* release() { return std::exchange(p_, nullptr); }
    // The new pointer is stored before the old object is released, because the release can run
    // Python code that might come back to this Ref and must not find a dying object in it.
    void reset(PyObject* o = nullptr) {
        PyObject* old = std::exchange(p_, o);
        Py_XDECREF(old);
    }
    explicit operator bool() const { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

// Holds the GIL for its scope, from any thread.
class GilScope {
public:
    // Works on a thread Python has never seen by creating a thread state for it, and nests when
    // the thread already holds the GIL. The returned state must go back to PyGILState_Release on
    // the same thread.
    GilScope() : st_(PyGILState_Ensure()) {}
    GilScope(const GilScope&) = delete;
    GilScope& operator=(const GilScope&) = delete;
    ~GilScope() { PyGILState_Release(st_); }

private:
    PyGILState_STATE st_;
};

// Releases the GIL for its scope (the calling thread must hold it).
class NoGil {
public:
    // Until the destructor restores ts_, the scope may not touch Python objects or call the Python
    // API, except through code that takes the GIL itself.
    NoGil() : ts_(PyEval_SaveThread()) {}
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;
    ~NoGil() { PyEval_RestoreThread(ts_); }

private:
    PyThreadState* ts_;
};

// A hint to the CPU that this thread is in a spin-wait loop.
inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// Whole seconds are scaled to nanoseconds and the rest added: 2 s and 5 ns give 2000000005.
// Producer and Recorder both read this clock, so send and delivery times taken on different
// threads can be subtracted.
inline uint64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// memcpy rather than a cast pointer, since p need not be aligned for a 64-bit access. The bytes go
// out in the machine's own order, which is the documented little-endian form on little-endian
// machines only.
inline void put_u64(char* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline uint64_t get_u64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Leaves the first 16 bytes for the caller to write. For seq 3, byte 16 becomes 16 * 7 + 3 = 115.
void fill_body(char* buf, size_t size, uint64_t seq) {
    for (size_t i = kHeader; i < size; ++i) buf[i] = static_cast<char>((i * 7 + seq) & 0xff);
}

// The bodies of every message, for a producer that must not spend its time
// making them: byte i of message seq is (i * 7 + seq) & 0xff, which is
// pattern[i + (seq * 183 & 0xff)] with pattern[k] = k * 7 & 0xff (183 is 7's
// inverse modulo 256). fill_body's result, by one memcpy.
class body_pattern {
public:
    // The 256 extra bytes leave room for the largest shift, 255: the last byte fill() can read is
    // then at index size + 254.
    explicit body_pattern(size_t size) : bytes_(size + 256) {
        for (size_t k = 0; k < bytes_.size(); ++k) bytes_[k] = static_cast<char>((k * 7) & 0xff);
    }
    // For seq 3 the shift is 3 * 183 = 549, and 549 & 0xff = 37, so byte 16 comes from pattern[53]
    // = 371 & 0xff = 115, the same as fill_body gives. The size passed must not exceed the one
    // given to the constructor. For a huge seq the product wraps, which leaves its low eight bits
    // correct.
    void fill(char* buf, size_t size, uint64_t seq) const {
        // Without this test a size below 16 would wrap the unsigned subtraction into an enormous
        // copy length.
        if (size > kHeader)
            std::memcpy(buf + kHeader, bytes_.data() + kHeader + ((seq * 183) & 0xff), size - kHeader);
    }

private:
    std::vector<char> bytes_;
};

// Checks the body against the sequence number taken from the same message. Only the low eight bits
// of seq matter, so messages 1 and 257 have equal bodies; larger jumps are caught by the callers'
// next_seq comparison. A message of exactly 16 bytes has no body and passes.
bool body_intact(const char* data, size_t size, uint64_t seq) {
    for (size_t i = kHeader; i < size; ++i)
        if (data[i] != static_cast<char>((i * 7 + seq) & 0xff)) return false;
    return true;
}

// Returns a borrowed pointer, so whoever stores it must keep obj alive. Null can mean address 0 or
// a failed conversion; the caller tells them apart with PyErr_Occurred.
void* address_of(PyObject* obj) {
    // An int is a raw address; any other object is passed as its PyObject*.
    if (PyLong_Check(obj)) return PyLong_AsVoidPtr(obj);
    return obj;
}

// Summary of a list of nanosecond figures: n, mean, min, p50, p90, p99, p99.9, max.
PyObject* summary(std::vector<uint64_t> v) {
    // No figures means a dict with n = 0 and no other keys, since front(), back() and the mean
    // need at least one value.
    if (v.empty()) return Py_BuildValue("{sn}", "n", Py_ssize_t{0});
    // v is the function's own copy, so sorting leaves the caller's vector in the order of
    // recording.
    std::sort(v.begin(), v.end());
    auto q = [&v](double f) {
        // Nearest-rank quantile.
        size_t rank = static_cast<size_t>(f * static_cast<double>(v.size()) + 0.999999);
        // Keeps v[rank - 1] inside the vector. With 10 values, p50 gives 5.999999, cut to rank 5,
        // and p99 gives 10.899999, cut to rank 10, the largest value.
        if (rank < 1) rank = 1;
        if (rank > v.size()) rank = v.size();
        return static_cast<unsigned long long>(v[rank - 1]);
    };
    // A floating sum cannot wrap around the way a 64-bit integer total could.
    long double sum = 0;
    for (uint64_t x : v) sum += static_cast<long double>(x);
    // Py_BuildValue takes C varargs, which are not converted to the type the format names: n needs
    // Py_ssize_t, d a double and K an unsigned long long. Hence the cast on each value.
    return Py_BuildValue("{snsdsKsKsKsKsKsK}", "n", static_cast<Py_ssize_t>(v.size()), "mean",
                         static_cast<double>(sum / static_cast<long double>(v.size())), "min",
                         static_cast<unsigned long long>(v.front()), "p50", q(0.5), "p90", q(0.9), "p99", q(0.99),
                         "p999", q(0.999), "max", static_cast<unsigned long long>(v.back()));
}

// `points` quantiles from 0 to 1 (for a CDF plot), as a list of ints.
PyObject* quantile_list(std::vector<uint64_t> v, Py_ssize_t points) {
    std::sort(v.begin(), v.end());
    Ref out(PyList_New(0));
    // Fewer than two points would divide by zero below, and an empty v would wrap v.size() - 1;
    // both give an empty list. If the list itself could not be made, release() returns null with
    // the exception already set.
    if (!out || v.empty() || points < 2) return out.release();
    for (Py_ssize_t k = 0; k < points; ++k) {
        // Positions are spread over 0..size-1 and rounded down. With 10 values and 5 points, k = 1
        // gives 0.25 * 9 = 2.25, so index 2, and k = 4 gives index 9, the maximum.
        size_t idx = static_cast<size_t>(static_cast<double>(k) / static_cast<double>(points - 1) *
                                         static_cast<double>(v.size() - 1));
        Ref x(PyLong_FromUnsignedLongLong(v[idx]));
        // PyList_Append takes its own reference, so x still drops the one it holds. On failure out
        // releases the partly built list.
        if (!x || PyList_Append(out.get(), x.get()) < 0) return nullptr;
    }
    return out.release();
}

// ------------------------------------------------------------------ Recorder

struct RecorderState {
    std::vector<uint64_t> latency;  // push-to-callback, ns; at most `capacity` entries
    // Once this many latencies are stored, further deliveries are still counted and checked, but
    // their latency is not kept.
    size_t capacity = 0;
    size_t expect_size = 0;  // 0: any size
    // Checking the body costs a pass over the whole message inside the callback, so it is off
    // unless asked for.
    bool verify = false;
    std::atomic<uint64_t> count{0};  // written under the GIL, read by wait() without it
    // Plain fields: record() changes them with the GIL held and result() reads them with the GIL
    // held. next_seq is the number expected next, not the last one seen.
    uint64_t bad = 0, out_of_order = 0, next_seq = 0, first_ns = 0, last_ns = 0;
    // The delivery count at which arm_fn is called; 0 means nothing is armed.
    uint64_t arm_at = 0;
    Ref arm_fn;
};

// tp_alloc only hands out zeroed memory and runs no C++ constructors, so the vector, the atomic
// and the Ref live in a separate object made with new and freed in dealloc.
struct RecorderObject {
    PyObject_HEAD
    RecorderState* st;
};

// The type objects start out zeroed; fill_types sets their slots before PyType_Ready runs in
// module init.
PyTypeObject RecorderType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject DoneType{PyVarObject_HEAD_INIT(nullptr, 0)};
// One shared instance is enough because it holds no state: each await gets a new iterator from it.
// It spares acallback an allocation per message.
PyObject* g_done = nullptr;         // the one instance of DoneType
PyObject* g_empty_tuple = nullptr;  // iterated by DoneType's __await__

// Records one delivery. Called with the GIL held. Returns false with an
// exception set when the arm function raised or msg is not bytes.
// `t` is the delivery time (0: read the clock now; a batch is delivered at
// one moment, so its messages share one reading).
bool record(RecorderState* st, PyObject* msg, uint64_t t = 0) {
    if (!PyBytes_Check(msg)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(msg)->tp_name);
        return false;
    }
    // The clock is read before the message is parsed and checked, so that work is not added to the
    // message's own latency.
    if (t == 0) t = now_ns();
    const char* data = PyBytes_AS_STRING(msg);
    size_t len = static_cast<size_t>(PyBytes_GET_SIZE(msg));
    // A relaxed load is enough here, as record() is the one place that changes count and it runs
    // under the GIL.
    uint64_t n = st->count.load(std::memory_order_relaxed) + 1;
    if (n == 1) st->first_ns = t;
    st->last_ns = t;
    // A message of the wrong length is counted as a delivery and as bad, but its header is not
    // read and next_seq stays as it was. The next good message may therefore count as out of order
    // as well.
    if (len < kHeader || (st->expect_size && len != st->expect_size)) {
        ++st->bad;
    } else {
        uint64_t seq = get_u64(data), sent = get_u64(data + 8);
        // Counts breaks in the sequence, not missing messages, because the expectation restarts
        // from the number just seen. 0, 1, 4, 5 gives one break (4 instead of 2), while the swap
        // 0, 2, 1, 3 gives three.
        if (seq != st->next_seq) ++st->out_of_order;
        st->next_seq = seq + 1;
        // A send time later than t is recorded as 0, since the unsigned difference would wrap to a
        // huge value. The storage was reserved in __init__, so push_back does not allocate within
        // the capacity.
        if (st->latency.size() < st->capacity) st->latency.push_back(t >= sent ? t - sent : 0);
        if (st->verify && !body_intact(data, len, seq)) ++st->bad;
    }
    // Published last, with release order, so a thread that sees the new count through an acquire
    // load also sees the fields written above.
    st->count.store(n, std::memory_order_release);
    // The delivery is fully recorded by now, so the armed function sees a count that includes it,
    // and an exception from it does not undo the recording.
    if (st->arm_at && n >= st->arm_at) {
        // The function is moved out and arm_at cleared before the call. It therefore runs once,
        // and it may deliver further messages or arm the Recorder again without its new setting
        // being wiped afterwards.
        Ref fn(st->arm_fn.release());
        st->arm_at = 0;
        Ref r(PyObject_CallNoArgs(fn.get()));
        if (!r) return false;
    }
    return true;
}

// self is the Recorder, because the getter binds it into the builtin. A failure in record()
// reaches whoever called the callback as a Python exception.
PyObject* Recorder_callback(PyObject* self, PyObject* msg) {
    if (!record(reinterpret_cast<RecorderObject*>(self)->st, msg)) return nullptr;
    Py_RETURN_NONE;
}

// The recording is complete when the call returns, before anything is awaited; the shared Done
// object only satisfies a caller that awaits the result.
PyObject* Recorder_acallback(PyObject* self, PyObject* msg) {
    if (!record(reinterpret_cast<RecorderObject*>(self)->st, msg)) return nullptr;
    Py_INCREF(g_done);
    return g_done;
}

// A batch: a list of bytes, each recorded as one delivery.
bool record_batch(RecorderState* st, PyObject* batch) {
    if (!PyList_Check(batch)) {
        PyErr_Format(PyExc_TypeError, "expected a list, got %.200s", Py_TYPE(batch)->tp_name);
        return false;
    }
    const Py_ssize_t n = PyList_Size(batch);
    // Read once, before the loop, so the time spent recording earlier messages does not count as
    // latency of later ones.
    const uint64_t t = now_ns();
    // Stops at the first item that fails, with the earlier ones already recorded. An armed
    // function can fire in the middle of a batch, at exactly the message that reaches its count.
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!record(st, PyList_GetItem(batch, i), t)) return false;
    return true;
}

PyObject* Recorder_bcallback(PyObject* self, PyObject* batch) {
    if (!record_batch(reinterpret_cast<RecorderObject*>(self)->st, batch)) return nullptr;
    Py_RETURN_NONE;
}

PyObject* Recorder_abcallback(PyObject* self, PyObject* batch) {
    if (!record_batch(reinterpret_cast<RecorderObject*>(self)->st, batch)) return nullptr;
    Py_INCREF(g_done);
    return g_done;
}

// These definitions must be static: the builtin made by PyCFunction_New keeps a pointer to its
// definition, not a copy.
PyMethodDef bcallback_def = {"bcallback", Recorder_bcallback, METH_O,
                             "bcallback(list): record each message of a batch as one delivery."};
PyMethodDef abcallback_def = {"abcallback", Recorder_abcallback, METH_O,
                              "abcallback(list) -> awaitable: bcallback for an awaited callback."};
PyMethodDef callback_def = {"callback", Recorder_callback, METH_O,
                            "callback(msg): record one delivery (latency from the send time in msg)."};
PyMethodDef acallback_def = {"acallback", Recorder_acallback, METH_O,
                             "acallback(msg) -> awaitable: record one delivery; awaiting the result is a no-op."};

int Recorder_init(RecorderObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"capacity", "size", "verify", nullptr};
    Py_ssize_t capacity = 0, size = 0;
    int verify = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nnp", const_cast<char**>(kwlist), &capacity, &size, &verify))
        return -1;
    if (capacity < 0 || size < 0) {
        PyErr_SetString(PyExc_ValueError, "capacity and size must be >= 0");
        return -1;
    }
    // The new state is built on the side and swapped in at the end, so bad arguments or lack of
    // memory leave the old one in place.
    auto st = std::make_unique<RecorderState>();
    st->capacity = static_cast<size_t>(capacity);
    st->expect_size = static_cast<size_t>(size);
    st->verify = verify != 0;
    try {
        // Reserving everything now keeps reallocation, and the latency spikes it would cause, out
        // of the measured callbacks.
        st->latency.reserve(st->capacity);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    }
    // A second __init__ starts from zero: counts, latencies and any armed function go with the old
    // state.
    delete self->st;
    self->st = st.release();
    return 0;
}

PyObject* Recorder_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<RecorderObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    // A default state is made in tp_new, so the methods find a valid st even if __init__ was never
    // run.
    self->st = new (std::nothrow) RecorderState();
    if (!self->st) {
        // This runs Recorder_dealloc with st still null, which is fine because deleting null does
        // nothing.
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void Recorder_dealloc(RecorderObject* self) {
    // Also drops the reference to an armed function that was never called, through the Ref inside
    // the state.
    delete self->st;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

// Each access builds a new builtin holding a strong reference to the Recorder, so a dispatcher
// that keeps only the callback still keeps the state alive. Fetch it once before a run rather than
// once per message.
PyObject* Recorder_get_callback(RecorderObject* self, void*) {
    return PyCFunction_New(&callback_def, reinterpret_cast<PyObject*>(self));
}
PyObject* Recorder_get_acallback(RecorderObject* self, void*) {
    return PyCFunction_New(&acallback_def, reinterpret_cast<PyObject*>(self));
}
PyObject* Recorder_get_bcallback(RecorderObject* self, void*) {
    return PyCFunction_New(&bcallback_def, reinterpret_cast<PyObject*>(self));
}
PyObject* Recorder_get_abcallback(RecorderObject* self, void*) {
    return PyCFunction_New(&abcallback_def, reinterpret_cast<PyObject*>(self));
}
PyObject* Recorder_get_count(RecorderObject* self, void*) {
    // The acquire load pairs with the release store in record().
    return PyLong_FromUnsignedLongLong(self->st->count.load(std::memory_order_acquire));
}

PyObject* Recorder_result(RecorderObject* self, PyObject*) {
    RecorderState* st = self->st;
    return Py_BuildValue("{sKsKsKsKsK}", "count", static_cast<unsigned long long>(st->count.load()), "bad",
                         static_cast<unsigned long long>(st->bad), "out_of_order",
                         static_cast<unsigned long long>(st->out_of_order), "first_ns",
                         static_cast<unsigned long long>(st->first_ns), "last_ns",
                         static_cast<unsigned long long>(st->last_ns));
}

// summary() takes its vector by value, so the figures are copied and sorted without changing the
// Recorder, and more deliveries can follow.
PyObject* Recorder_latency(RecorderObject* self, PyObject*) { return summary(self->st->latency); }

PyObject* Recorder_latency_quantiles(RecorderObject* self, PyObject* arg) {
    Py_ssize_t points = PyLong_AsSsize_t(arg);
    // -1 is also a valid conversion result, so only a pending exception marks a failure; a real -1
    // goes on and yields an empty list.
    if (points == -1 && PyErr_Occurred()) return nullptr;
    return quantile_list(self->st->latency, points);
}

PyObject* Recorder_arm(RecorderObject* self, PyObject* args) {
    unsigned long long at;
    PyObject* fn;
    if (!PyArg_ParseTuple(args, "KO", &at, &fn)) return nullptr;
    // Checked here, where the caller gets the error, rather than later from inside the delivery
    // that reaches the count.
    if (!PyCallable_Check(fn)) {
        PyErr_SetString(PyExc_TypeError, "arm() needs a callable");
        return nullptr;
    }
    // An `at` of 0 always ends here, so the value 0 never reaches arm_at, where it means unarmed.
    if (self->st->count.load() >= at) {  // already there: call now
        Ref r(PyObject_CallNoArgs(fn));
        if (!r) return nullptr;
        Py_RETURN_NONE;
    }
    // Replaces a function armed earlier. It is stored before arm_at, because a nonzero arm_at
    // tells record() that there is a function to call.
    self->st->arm_fn = Ref::borrowed(fn);
    self->st->arm_at = at;
    Py_RETURN_NONE;
}

PyObject* Recorder_wait(RecorderObject* self, PyObject* args) {
    // Waits with the GIL released until `count` deliveries were recorded or
    // `timeout` seconds passed; checks for signals every 50 ms.
    unsigned long long want;
    double timeout;
    if (!PyArg_ParseTuple(args, "Kd", &want, &timeout)) return nullptr;
    // A negative timeout is treated as 0, which still tests the count once before giving up.
    const uint64_t deadline = now_ns() + static_cast<uint64_t>(std::max(0.0, timeout) * 1e9);
    for (;;) {
        bool reached = false;
        {
            // The deliveries being waited for need the GIL to be recorded, so waiting with it held
            // would block them. The scope ends before the signal check below, which needs the GIL
            // again.
            NoGil nogil;
            // A timeout of 0.12 s is split into slices ending at about 50, 100 and 120 ms, with a
            // signal check after each.
            uint64_t slice_end = std::min(deadline, now_ns() + 50'000'000);
            // The count is tested before the clock, so a target already reached gives True even
            // when the deadline has passed. Sleeping 100 us between tests leaves the CPU to the
            // threads being measured, at the price of noticing the end slightly late.
            while (!(reached = self->st->count.load(std::memory_order_acquire) >= want) && now_ns() < slice_end)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (reached) Py_RETURN_TRUE;
        // A signal handler that raised, as on Ctrl-C, ends the wait with its exception.
        if (PyErr_CheckSignals() < 0) return nullptr;
        if (now_ns() >= deadline) Py_RETURN_FALSE;
    }
}

PyMethodDef Recorder_methods[] = {
    {"result", reinterpret_cast<PyCFunction>(Recorder_result), METH_NOARGS,
     "result() -> {'count', 'bad', 'out_of_order', 'first_ns', 'last_ns'}"},
    {"latency", reinterpret_cast<PyCFunction>(Recorder_latency), METH_NOARGS,
     "latency() -> summary of push-to-callback latency in ns (n, mean, min, p50, p90, p99, p999, max)."},
    {"latency_quantiles", reinterpret_cast<PyCFunction>(Recorder_latency_quantiles), METH_O,
     "latency_quantiles(points) -> latency at `points` evenly spaced quantiles (for a CDF)."},
    {"arm", reinterpret_cast<PyCFunction>(Recorder_arm), METH_VARARGS,
     "arm(count, fn): call fn() from the callback that records the count-th delivery."},
    {"wait", reinterpret_cast<PyCFunction>(Recorder_wait), METH_VARARGS,
     "wait(count, timeout) -> bool: wait, GIL released, until count deliveries were recorded."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef Recorder_getset[] = {
    {"bcallback", reinterpret_cast<getter>(Recorder_get_bcallback), nullptr,
     "The batch callback (a builtin taking a list of bytes).", nullptr},
    {"abcallback", reinterpret_cast<getter>(Recorder_get_abcallback), nullptr,
     "The awaited batch callback.", nullptr},
    {"callback", reinterpret_cast<getter>(Recorder_get_callback), nullptr,
     "builtin callback(msg) -> None that records the delivery", nullptr},
    {"acallback", reinterpret_cast<getter>(Recorder_get_acallback), nullptr,
     "builtin acallback(msg) -> awaitable that records the delivery", nullptr},
    {"count", reinterpret_cast<getter>(Recorder_get_count), nullptr, "deliveries recorded so far", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// DoneType: an awaitable whose await finishes at once with None.
PyObject* Done_await(PyObject*) { return PyObject_GetIter(g_empty_tuple); }
// Only am_await is set. The empty tuple's iterator stops on its first step, so the awaiting
// coroutine goes on at once with None and does not suspend.
PyAsyncMethods Done_async = {Done_await, nullptr, nullptr};

// ------------------------------------------------------------------ Producer

struct ProducerState {
    // Null until __init__ has accepted its arguments; check_fresh uses that to refuse an
    // unprepared Producer.
    push_fn_t fn = nullptr;
    void* target = nullptr;
    // pace_ns is the interval between scheduled sends; 0 pushes as fast as the target accepts.
    uint64_t count = 0, pace_ns = 0;
    size_t size = 64;
    bool retry = true, record = true, gil_state = false;
    int cpu = -1;
    // One entry per timed push that was accepted, in order; left empty when record is off.
    std::vector<uint64_t> push_ns;
    uint64_t spin = 64;  // retries of one message that spin before the producer yields
    // Every time_every-th push is timed (and its message stamped with its
    // send time); the others carry send time 0. 1 = every push.
    uint64_t time_every = 1;
    // Plain fields written by the producing thread alone. The join makes them visible to the
    // thread that reads them, so they are meaningful only after it.
    uint64_t pushed = 0, refused = 0, errors = 0, retries = 0, yields = 0, start_ns = 0, end_ns = 0, worst_ns = 0;
    // May be set from another thread at any moment; the loop looks at it before each message and
    // after each refused attempt.
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::atomic<bool> ready{false};  // the thread is set up and about to produce
};

// For each message: write the body and number, wait for the scheduled time if paced, then push
// until the target takes it, fails, or refuses with no retry left to make. One buffer is reused
// for all messages, so a push function must copy what it wants to keep before it returns.
void produce(ProducerState* p) {
    std::vector<char> buf(std::max(p->size, kHeader));
    // Built before the start time is read, so making the table is not part of the measured run.
    const body_pattern bodies(p->size);
    uint64_t next_at = now_ns();
    p->start_ns = next_at;
    uint64_t untimed_left = 0;  // pushes before the next timed one
    for (uint64_t seq = 0; seq < p->count; ++seq) {
        if (p->stop.load(std::memory_order_relaxed)) break;
        bodies.fill(buf.data(), p->size, seq);
        put_u64(buf.data(), seq);
        // Every time_every-th message, counting down rather than dividing.
        const bool timed = untimed_left == 0;
        // With time_every = 4 the counter goes 0, 3, 2, 1, 0, which times messages 0, 4, 8 and so
        // on. With 1 it stays at 0 and every push is timed.
        untimed_left = timed ? p->time_every - 1 : untimed_left - 1;
        if (p->pace_ns) {
            // Open-loop schedule: a producer that fell behind sends at once.
            next_at += p->pace_ns;
            // A busy wait, because a sleep could overshoot by far more than a short interval.
            while (now_ns() < next_at) {
            }
        }
        bool stop_all = false;
        uint64_t retries_this = 0;  // retries of the message being pushed
        for (;;) {
            // Taken anew for each attempt and written into the message again. Push time and
            // latency therefore cover the accepted attempt only, not the time spent waiting for a
            // full target.
            const uint64_t t0 = timed ? now_ns() : 0;
            put_u64(buf.data() + 8, t0);
            // The result decides the rest: above 0 the message was taken, 0 means full for now,
            // below 0 is an error that ends the run.
            int rc = p->fn(p->target, buf.data(), p->size);
            if (rc > 0) {
                ++p->pushed;
                if (timed) {
                    const uint64_t dt = now_ns() - t0;
                    if (p->record) p->push_ns.push_back(dt);
                    p->worst_ns = std::max(p->worst_ns, dt);
                }
                break;
            }
            if (rc < 0) {
                ++p->errors;
                stop_all = true;
                break;
            }
            // A refused message is dropped and the loop moves to the next number, so the receiver
            // sees a gap in the sequence. After a stop request the outer loop then ends before the
            // next message, so a producer stuck on a full target can still be stopped.
            if (!p->retry || p->stop.load(std::memory_order_relaxed)) {
                ++p->refused;
                break;
            }
            // What a real producer does on a full ring: spin a little (the
            // receiver is likely to free a slot within microseconds), then
            // give the CPU away between attempts.
            if (++retries_this <= p->spin) {
                cpu_pause();
            } else {
                ++p->yields;
                sched_yield();
            }
            // Counts spinning and yielding retries alike, so retries - yields is the number that
            // only paused.
            ++p->retries;
        }
        if (stop_all) break;
    }
    p->end_ns = now_ns();
    // Stored after the last counter is written, with release order for the acquire load in the
    // `finished` getter.
    p->finished.store(true, std::memory_order_release);
}

void producer_thread(ProducerState* p) {
    // Done before ready is set, so moving to the chosen CPU is not part of the measured run.
    if (p->cpu >= 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(p->cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
    }
    // Without gil_state this thread has no Python thread state of its own; a push function that
    // needs Python must then create one through PyGILState_Ensure.
    if (!p->gil_state) {
        p->ready.store(true, std::memory_order_release);
        produce(p);
        return;
    }
    // Keep one thread state for the thread's life: each push's
    // PyGILState_Ensure then only takes the GIL.
    PyGILState_STATE g = PyGILState_Ensure();
    // Gives the GIL back but keeps the thread state that Ensure made. The loop runs without the
    // GIL, and the other Python threads can go on.
    PyThreadState* ts = PyEval_SaveThread();
    p->ready.store(true, std::memory_order_release);
    produce(p);
    // The GIL and the thread state must be as Ensure left them before Release can undo it, so the
    // order mirrors the setup above.
    PyEval_RestoreThread(ts);
    PyGILState_Release(g);
}

struct ProducerObject {
    PyObject_HEAD
    PyObject* target;  // kept alive while the thread may use it
    // The thread works on this pointer, not on the Python object, so it may be freed only after
    // the thread has been joined.
    ProducerState* st;
    // Not null from a successful start() until join; push_stats and dealloc take that to mean the
    // thread may still be writing.
    std::thread* thread;
    // Stays true after the join. A second run would add to the old counters and find stop or
    // finished already set.
    bool used;
};

int Producer_init(ProducerObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"fn", "target", "count", "size", "pace_ns", "retry",
                                   "record", "gil_state", "cpu", "spin", "time_every", nullptr};
    PyObject *fn_obj, *target;
    unsigned long long count, pace_ns = 0, spin = 64, time_every = 1;
    Py_ssize_t size = 64;
    int retry = 1, rec = 1, gil_state = 0, cpu = -1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "OOK|nKpppiKK", const_cast<char**>(kwlist), &fn_obj, &target,
                                     &count, &size, &pace_ns, &retry, &rec, &gil_state, &cpu, &spin,
                                     &time_every))
        return -1;
    // Before the first run __init__ may be called again and simply overwrites the settings; after
    // it, they are fixed.
    if (self->thread || self->used) {
        PyErr_SetString(PyExc_RuntimeError, "a Producer runs once");
        return -1;
    }
    if (size < static_cast<Py_ssize_t>(kHeader)) {
        PyErr_Format(PyExc_ValueError, "size must be at least %d", static_cast<int>(kHeader));
        return -1;
    }
    void* fn = PyLong_AsVoidPtr(fn_obj);
    // Null with no exception pending means the caller passed address 0, which needs an error of
    // its own.
    if (!fn) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "fn is NULL");
        return -1;
    }
    void* tgt = address_of(target);
    // A target of 0 is allowed, since null_push for one ignores it, so only a pending exception
    // shows that the conversion failed.
    if (PyErr_Occurred()) return -1;
    ProducerState* st = self->st;
    st->fn = reinterpret_cast<push_fn_t>(fn);
    st->target = tgt;
    st->count = count;
    st->pace_ns = pace_ns;
    st->size = static_cast<size_t>(size);
    st->retry = retry != 0;
    st->record = rec != 0;
    st->gil_state = gil_state != 0;
    st->cpu = cpu;
    st->spin = spin;
    // 0 is taken as 1, because the countdown in produce() computes time_every - 1 and would wrap
    // to a huge number.
    st->time_every = time_every == 0 ? 1 : time_every;
    if (st->record) {
        try {
            // One slot for each timed push, rounded up: 1000 messages with time_every 4 reserve
            // 251. The cap limits the memory claimed in advance; past it the vector grows during
            // the run.
            st->push_ns.reserve(static_cast<size_t>(std::min<uint64_t>(count / st->time_every + 1, 50'000'000)));
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return -1;
        }
    }
    // The new target gains its reference before the old one is released, so passing the same
    // object again is fine.
    Py_INCREF(target);
    Py_XSETREF(self->target, target);
    return 0;
}

// Shared by start() and run(): the Producer must be initialised and not used before. On false the
// exception is already set.
bool check_fresh(ProducerObject* self) {
    if (!self->st->fn) {
        PyErr_SetString(PyExc_RuntimeError, "Producer not initialised");
        return false;
    }
    if (self->used) {
        PyErr_SetString(PyExc_RuntimeError, "a Producer runs once");
        return false;
    }
    return true;
}

// Waits for the thread's ready flag with the GIL released. With gil_state the new thread needs the
// GIL to make its thread state before it can set that flag, so waiting with the GIL held would
// never end.
PyObject* Producer_start(ProducerObject* self, PyObject*) {
    if (!check_fresh(self)) return nullptr;
    try {
        self->thread = new std::thread(producer_thread, self->st);
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "could not start the producer thread");
        return nullptr;
    }
    // Set only once the thread exists, so a start that failed can be tried again.
    self->used = true;
    {
        // Thread start and thread-state creation stay out of the measured
        // run: return once the thread is about to send its first message.
        NoGil nogil;
        while (!self->st->ready.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    Py_RETURN_NONE;
}

PyObject* Producer_run(ProducerObject* self, PyObject*) {
    // The same loop on the calling thread, GIL held (the floor).
    if (!check_fresh(self)) return nullptr;
    // Marked before the loop, because the push function may run Python code that reaches this
    // object again.
    self->used = true;
    produce(self->st);
    // A push function called with the GIL held may leave an exception pending; Python rejects a
    // function that returns a value with one set.
    if (PyErr_Occurred()) return nullptr;
    Py_RETURN_NONE;
}

void join_thread(ProducerObject* self) {
    // Nothing to do if the thread was never started or was joined before, so join() can be
    // repeated and also works after run().
    if (!self->thread) return;
    {
        // The thread may need the GIL for its pushes or for its cleanup, so joining with the GIL
        // held could block both threads for good.
        NoGil nogil;
        self->thread->join();
    }
    // Only after the join: destroying a std::thread that is still joinable terminates the process.
    delete self->thread;
    self->thread = nullptr;
}

PyObject* Producer_join(ProducerObject* self, PyObject*) {
    join_thread(self);
    // Safe to read without atomics from here on, since the join orders all the thread's writes
    // before this point. If nothing was run, the counts and times are all 0.
    ProducerState* st = self->st;
    return Py_BuildValue("{sKsKsKsKsKsKsKsK}", "pushed", static_cast<unsigned long long>(st->pushed), "refused",
                         static_cast<unsigned long long>(st->refused), "errors",
                         static_cast<unsigned long long>(st->errors), "retries",
                         static_cast<unsigned long long>(st->retries), "yields",
                         static_cast<unsigned long long>(st->yields), "start_ns",
                         static_cast<unsigned long long>(st->start_ns), "end_ns",
                         static_cast<unsigned long long>(st->end_ns), "worst_ns",
                         static_cast<unsigned long long>(st->worst_ns));
}

PyObject* Producer_stop(ProducerObject* self, PyObject*) {
    // Only asks. A push in progress or a wait for the next paced send is finished first, and
    // join() is still needed.
    self->st->stop.store(true);
    Py_RETURN_NONE;
}

PyObject* Producer_push_stats(ProducerObject* self, PyObject*) {
    // The running thread may be appending to push_ns, which can move its storage. After run()
    // there is no thread, so the figures are available at once.
    if (self->thread) {
        PyErr_SetString(PyExc_RuntimeError, "join() first");
        return nullptr;
    }
    return summary(self->st->push_ns);
}

PyObject* Producer_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<ProducerObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->st = new (std::nothrow) ProducerState();
    // As in Recorder_new, the half-made object goes through its dealloc, which accepts a null st
    // while there is no thread.
    if (!self->st) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

void Producer_dealloc(ProducerObject* self) {
    if (self->thread) {  // not joined: finish the thread before freeing what it uses
        // Without the stop request the join would last until all remaining messages were sent.
        self->st->stop.store(true);
        join_thread(self);
    }
    // Released after the join, because the thread may push into the target up to its last moment.
    Py_XDECREF(self->target);
    delete self->st;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyObject* Producer_get_finished(ProducerObject* self, void*) {
    // True means the loop is over; the thread may still be cleaning up, so the counters should be
    // read through join().
    return PyBool_FromLong(self->st->finished.load(std::memory_order_acquire));
}

PyGetSetDef Producer_getset[] = {
    {"finished", reinterpret_cast<getter>(Producer_get_finished), nullptr, "the producer loop has ended", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef Producer_methods[] = {
    {"start", reinterpret_cast<PyCFunction>(Producer_start), METH_NOARGS, "Start the producer thread."},
    {"run", reinterpret_cast<PyCFunction>(Producer_run), METH_NOARGS,
     "Run the producer loop on the calling thread with the GIL held."},
    {"join", reinterpret_cast<PyCFunction>(Producer_join), METH_NOARGS,
     "Wait for the thread (GIL released); return its counts and start/end times (ns)."},
    {"stop", reinterpret_cast<PyCFunction>(Producer_stop), METH_NOARGS, "Ask the producer to stop early."},
    {"push_stats", reinterpret_cast<PyCFunction>(Producer_push_stats), METH_NOARGS,
     "Summary of the durations of the successful pushes in ns (after join)."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------ CallTarget

struct CallTargetObject {
    PyObject_HEAD
    PyObject* fn;
    PyObject* prefix;  // tuple of leading arguments
    // Picks the function whose address push_fn returns. A Producer already built keeps the address
    // it was given.
    int take_gil;
    // Changed only inside call_with_bytes, with the GIL held, so a plain integer is enough.
    uint64_t errors;
};

// Copies the message into a bytes object of its own, since the Producer reuses its buffer as soon
// as this returns. The GIL must be held. Returns 1 or -1 and never 0, so the Producer does not
// retry these calls.
int call_with_bytes(CallTargetObject* t, const char* data, size_t len) {
    Ref b(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    if (!b) {
        // No Python frame waits above this call to receive the exception, so it is reported
        // through the unraisable hook, which also clears it.
        PyErr_WriteUnraisable(t->fn);
        ++t->errors;
        return -1;
    }
    // Three leading arguments at most, which CallTarget_init enforces, plus the message.
    PyObject* argv[4];
    Py_ssize_t k = PyTuple_GET_SIZE(t->prefix);
    // Borrowed references: the prefix tuple keeps its items alive during the call.
    for (Py_ssize_t i = 0; i < k; ++i) argv[i] = PyTuple_GET_ITEM(t->prefix, i);
    argv[k] = b.get();
    Ref r(PyObject_Vectorcall(t->fn, argv, static_cast<size_t>(k + 1), nullptr));
    if (!r) {
        PyErr_WriteUnraisable(t->fn);
        ++t->errors;
        // A negative result ends the Producer's run, so the first call that raises is also the
        // last.
        return -1;
    }
    // The return value is dropped with r; a coroutine returned by fn would not be awaited.
    return 1;
}

// Any thread: takes the GIL for the call.
int call_push_gil(void* target, const char* data, size_t len) {
    // The references made in call_with_bytes are gone when it returns, so they are released while
    // this scope still holds the GIL.
    GilScope gil;
    return call_with_bytes(static_cast<CallTargetObject*>(target), data, len);
}

// The caller already holds the GIL (the floor).
int call_push_held(void* target, const char* data, size_t len) {
    return call_with_bytes(static_cast<CallTargetObject*>(target), data, len);
}

int CallTarget_init(CallTargetObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"fn", "prefix", "take_gil", nullptr};
    PyObject* fn;
    PyObject* prefix = nullptr;
    int take_gil = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "O|O!p", const_cast<char**>(kwlist), &fn, &PyTuple_Type, &prefix,
                                     &take_gil))
        return -1;
    if (!PyCallable_Check(fn)) {
        PyErr_SetString(PyExc_TypeError, "fn must be callable");
        return -1;
    }
    // Matches the argument array in call_with_bytes, which has room for three items and the
    // message.
    if (prefix && PyTuple_GET_SIZE(prefix) > 3) {
        PyErr_SetString(PyExc_ValueError, "at most 3 leading arguments");
        return -1;
    }
    // A missing prefix becomes an empty tuple, so the push path needs no null test.
    Ref p = prefix ? Ref::borrowed(prefix) : Ref(PyTuple_New(0));
    if (!p) return -1;
    Py_INCREF(fn);
    // The new pointer is in place before the old object is released, in case the release runs
    // Python code that looks at this target.
    Py_XSETREF(self->fn, fn);
    Py_XSETREF(self->prefix, p.release());
    self->take_gil = take_gil;
    return 0;
}

// fn can lead back to this object, for instance as a bound method of something that holds the
// target. The cycle collector can free such a loop only if it sees these references.
int CallTarget_traverse(CallTargetObject* self, visitproc visit, void* arg) {
    Py_VISIT(self->fn);
    Py_VISIT(self->prefix);
    return 0;
}

int CallTarget_clear(CallTargetObject* self) {
    Py_CLEAR(self->fn);
    Py_CLEAR(self->prefix);
    return 0;
}

void CallTarget_dealloc(CallTargetObject* self) {
    // Taken off the collector's list first, so a collection started by the releases below does not
    // visit a half-cleared object.
    PyObject_GC_UnTrack(self);
    CallTarget_clear(self);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyObject* CallTarget_get_push_fn(CallTargetObject* self, void*) {
    // The function behind the address takes the CallTarget itself as target, so pass the object to
    // Producer along with it.
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(self->take_gil ? call_push_gil : call_push_held));
}
PyObject* CallTarget_get_errors(CallTargetObject* self, void*) {
    return PyLong_FromUnsignedLongLong(self->errors);
}

PyGetSetDef CallTarget_getset[] = {
    {"push_fn", reinterpret_cast<getter>(CallTarget_get_push_fn), nullptr, "address of the push function", nullptr},
    {"errors", reinterpret_cast<getter>(CallTarget_get_errors), nullptr, "calls that raised", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------ ZmqSend

using zmq_send_t = int (*)(void*, const void*, size_t, int);

struct ZmqSendObject {
    PyObject_HEAD
    PyObject* socket;  // the pyzmq socket, kept alive
    void* handle;      // dlopen handle of the libzmq that pyzmq loaded
    // The raw libzmq socket, borrowed from the pyzmq object; it is valid only while that socket is
    // open.
    void* zsock;
    zmq_send_t send;
};

// zmq_send returns the number of bytes, or -1 on failure. With flags 0 it blocks when the socket's
// queue is full instead of reporting that, so a full queue shows up as a long push, not as a
// retry. ZeroMQ sockets are not for concurrent use: while a Producer pushes, no other thread may
// use this one.
int zmq_push(void* target, const char* data, size_t len) {
    auto* z = static_cast<ZmqSendObject*>(target);
    return z->send(z->zsock, data, len, 0) >= 0 ? 1 : -1;
}

int ZmqSend_init(ZmqSendObject* self, PyObject* args, PyObject*) {
    PyObject* sock;
    const char* lib;
    if (!PyArg_ParseTuple(args, "Os", &sock, &lib)) return -1;
    // A set handle marks a finished __init__, as it is stored only after everything has succeeded.
    if (self->handle) {
        PyErr_SetString(PyExc_RuntimeError, "already initialised");
        return -1;
    }
    // pyzmq offers the native socket's address as an int under this name.
    Ref under(PyObject_GetAttrString(sock, "underlying"));
    if (!under) return -1;
    void* zsock = PyLong_AsVoidPtr(under.get());
    if (!zsock) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "socket has no native handle");
        return -1;
    }
    // RTLD_NOLOAD: only the library instance that pyzmq already uses, so that
    // the socket and the function belong to the same libzmq.
    void* h = dlopen(lib, RTLD_NOW | RTLD_NOLOAD);
    if (!h) {
        PyErr_Format(PyExc_OSError, "libzmq is not loaded from %s: %s", lib, dlerror());
        return -1;
    }
    void* sym = dlsym(h, "zmq_send");
    if (!sym) {
        // Gives back the reference that dlopen took; with RTLD_NOLOAD a success still counts as
        // one more user of the library.
        dlclose(h);
        PyErr_SetString(PyExc_OSError, "zmq_send not found in libzmq");
        return -1;
    }
    self->handle = h;
    self->zsock = zsock;
    self->send = reinterpret_cast<zmq_send_t>(sym);
    // Without this reference Python could collect and close the pyzmq socket while the Producer
    // still sends on it.
    Py_INCREF(sock);
    Py_XSETREF(self->socket, sock);
    return 0;
}

void ZmqSend_dealloc(ZmqSendObject* self) {
    // The socket goes first, while its library is certain to be loaded; the handle is given back
    // after that.
    Py_XDECREF(self->socket);
    if (self->handle) dlclose(self->handle);
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

// One function serves all instances; the target argument tells it which socket to use.
PyObject* ZmqSend_get_push_fn(ZmqSendObject*, void*) {
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(zmq_push));
}

PyGetSetDef ZmqSend_getset[] = {
    {"push_fn", reinterpret_cast<getter>(ZmqSend_get_push_fn), nullptr, "address of the push function", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ------------------------------------------------------------------ UdpSend

// A socket bound to 127.0.0.1 that sends one-byte datagrams to itself, the
// way a dispatcher wakes its consumer, with a native thread draining it.
struct UdpState {
    // -1 means no socket is open; udp_close and __init__ both go by this value.
    int fd = -1;
    // Filled from getsockname, so it holds the real port that the kernel chose.
    sockaddr_in addr{};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> received{0};
    // Must be joined before the state is deleted, since a std::thread destroyed while joinable
    // terminates the process.
    std::thread drain;
};

struct UdpSendObject {
    PyObject_HEAD
    UdpState* st;
};

// Ignores the message and sends a single byte, so the figure is the cost of one wake-up through
// the kernel. A failed send returns -1 and ends the run.
int udp_push(void* target, const char*, size_t) {
    UdpState* st = static_cast<UdpSendObject*>(target)->st;
    static const char one = 1;
    ssize_t n = sendto(st->fd, &one, 1, 0, reinterpret_cast<const sockaddr*>(&st->addr), sizeof st->addr);
    return n == 1 ? 1 : -1;
}

void udp_close(UdpState* st) {
    // Makes a second call harmless, so dealloc can follow an explicit close().
    if (st->fd < 0) return;
    // Set before the datagram below. The drain thread is usually blocked in recv and looks at the
    // flag only after recv returns, so the datagram is what wakes it. That byte may be included in
    // `received`.
    st->stop.store(true);
    if (st->drain.joinable()) {
        static const char one = 1;
        sendto(st->fd, &one, 1, 0, reinterpret_cast<const sockaddr*>(&st->addr), sizeof st->addr);
        st->drain.join();
    }
    // Closed only after the join, so the thread cannot read from a descriptor number that the
    // system has already given to something else.
    close(st->fd);
    st->fd = -1;
}

int UdpSend_init(UdpSendObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"rcvbuf", nullptr};
    // 4 << 20 is 4194304 bytes, or 4 MiB.
    int rcvbuf = 4 << 20;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|i", const_cast<char**>(kwlist), &rcvbuf)) return -1;
    if (self->st->fd >= 0) {
        PyErr_SetString(PyExc_RuntimeError, "already initialised");
        return -1;
    }
    UdpState* st = self->st;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The comma operator lets one statement set the exception and still return -1, the failure
    // value of an init slot.
    if (fd < 0) return PyErr_SetFromErrno(PyExc_OSError), -1;
    // A request only: the system may settle on another size. A larger buffer lets the sender run
    // ahead of the drain thread before datagrams are dropped.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free one; getsockname below reads back which.
    a.sin_port = 0;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    socklen_t alen = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &alen) < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        close(fd);
        return -1;
    }
    // Descriptor and address are stored before the thread starts, because its loop reads st->fd.
    st->fd = fd;
    st->addr = a;
    try {
        // The thread uses the state, not the Python object, and never takes the GIL. The state
        // outlives it because dealloc joins the thread before deleting st.
        st->drain = std::thread([st] {
            char b[64];
            while (!st->stop.load(std::memory_order_relaxed)) {
                // Blocks while nothing arrives, so the thread uses no CPU when idle. An
                // interrupted call is tried again; any other error ends the loop.
                ssize_t n = recv(st->fd, b, sizeof b, 0);
                if (n >= 0) st->received.fetch_add(1, std::memory_order_relaxed);
                else if (errno != EINTR) break;
            }
        });
    } catch (...) {
        // No thread exists here, so this only closes the socket and sets fd back to -1.
        udp_close(st);
        PyErr_SetString(PyExc_RuntimeError, "could not start the drain thread");
        return -1;
    }
    return 0;
}

PyObject* UdpSend_new(PyTypeObject* type, PyObject*, PyObject*) {
    auto* self = reinterpret_cast<UdpSendObject*>(type->tp_alloc(type, 0));
    if (!self) return nullptr;
    self->st = new (std::nothrow) UdpState();
    if (!self->st) {
        Py_DECREF(self);
        return PyErr_NoMemory();
    }
    return reinterpret_cast<PyObject*>(self);
}

PyObject* UdpSend_close(UdpSendObject* self, PyObject*) {
    {
        // Joining can take a moment, so other Python threads may run meanwhile.
        NoGil nogil;
        udp_close(self->st);
    }
    Py_RETURN_NONE;
}

void UdpSend_dealloc(UdpSendObject* self) {
    {
        NoGil nogil;
        udp_close(self->st);
    }
    // The drain thread has ended by now, so nothing else uses the state.
    delete self->st;
    Py_TYPE(self)->tp_free(reinterpret_cast<PyObject*>(self));
}

PyObject* UdpSend_get_push_fn(UdpSendObject*, void*) {
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(udp_push));
}
PyObject* UdpSend_get_received(UdpSendObject* self, void*) {
    // Loopback datagrams can be dropped when the buffer is full, so this may stay below the number
    // of pushes.
    return PyLong_FromUnsignedLongLong(self->st->received.load());
}

PyGetSetDef UdpSend_getset[] = {
    {"push_fn", reinterpret_cast<getter>(UdpSend_get_push_fn), nullptr, "address of the push function", nullptr},
    {"received", reinterpret_cast<getter>(UdpSend_get_received), nullptr, "datagrams drained so far", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef UdpSend_methods[] = {
    {"close", reinterpret_cast<PyCFunction>(UdpSend_close), METH_NOARGS, "Stop the drain thread, close the socket."},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------ Sink

// Checks every message natively, without the GIL. Read after the producer's join.
struct SinkObject {
    PyObject_HEAD
    uint64_t count, bad, out_of_order, next_seq;
    uint64_t refuse, refused;  // refusals (result 0, as a full ring) before each message is taken
    size_t size;
};

int sink_push(void* target, const char* data, size_t len) {
    auto* s = static_cast<SinkObject*>(target);
    // With refuse = 2 a retrying Producer gets 0, 0, 1 for each message, which makes exactly two
    // retries per message and exercises its full-ring path predictably.
    if (s->refused < s->refuse) {
        ++s->refused;
        return 0;
    }
    // Starts the refusals afresh for the next message.
    s->refused = 0;
    ++s->count;
    if (len < kHeader || (s->size && len != s->size)) {
        ++s->bad;
        // A message of the wrong length still counts as taken, so the run goes on and the fault
        // appears in the result instead. Its header is not read and next_seq does not move.
        return 1;
    }
    uint64_t seq = get_u64(data);
    // The same rule as in the Recorder: one gap counts once, whatever its width.
    if (seq != s->next_seq) ++s->out_of_order;
    s->next_seq = seq + 1;
    if (!body_intact(data, len, seq)) ++s->bad;
    return 1;
}

int Sink_init(SinkObject* self, PyObject* args, PyObject* kwds) {
    static const char* kwlist[] = {"size", "refuse", nullptr};
    Py_ssize_t size = 0;
    unsigned long long refuse = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwds, "|nK", const_cast<char**>(kwlist), &size, &refuse)) return -1;
    // A negative size becomes 0, which accepts any length from the header size up.
    self->size = static_cast<size_t>(std::max<Py_ssize_t>(size, 0));
    // Calling __init__ again resets the counters, so one Sink can serve several runs.
    self->count = self->bad = self->out_of_order = self->next_seq = self->refused = 0;
    self->refuse = refuse;
    return 0;
}

PyObject* Sink_get_push_fn(SinkObject*, void*) { return PyLong_FromVoidPtr(reinterpret_cast<void*>(sink_push)); }

PyObject* Sink_result(SinkObject* self, PyObject*) {
    // The counters are plain integers written by the producing thread, so they are reliable only
    // after its join.
    return Py_BuildValue("{sKsKsK}", "count", static_cast<unsigned long long>(self->count), "bad",
                         static_cast<unsigned long long>(self->bad), "out_of_order",
                         static_cast<unsigned long long>(self->out_of_order));
}

PyGetSetDef Sink_getset[] = {
    {"push_fn", reinterpret_cast<getter>(Sink_get_push_fn), nullptr, "address of the push function", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef Sink_methods[] = {
    {"result", reinterpret_cast<PyCFunction>(Sink_result), METH_NOARGS, "{'count', 'bad', 'out_of_order'}"},
    {nullptr, nullptr, 0, nullptr},
};

// ------------------------------------------------------------------ functions

PyObject* m_message(PyObject*, PyObject* args) {
    unsigned long long seq, ts = 0;
    Py_ssize_t size;
    if (!PyArg_ParseTuple(args, "Kn|K", &seq, &size, &ts)) return nullptr;
    if (size < static_cast<Py_ssize_t>(kHeader)) {
        PyErr_Format(PyExc_ValueError, "size must be at least %d", static_cast<int>(kHeader));
        return nullptr;
    }
    // The bytes object starts uninitialised and may be written because nobody else has seen it
    // yet. fill_body covers byte 16 onwards and the two put_u64 calls cover bytes 0 to 15, so no
    // byte is left unset.
    PyObject* out = PyBytes_FromStringAndSize(nullptr, size);
    if (!out) return nullptr;
    char* p = PyBytes_AS_STRING(out);
    fill_body(p, static_cast<size_t>(size), seq);
    put_u64(p, seq);
    put_u64(p + 8, ts);
    return out;
}

PyObject* m_parse(PyObject*, PyObject* arg) {
    // -> (seq, send_ns, intact) of a message in this module's form.
    Py_buffer view;
    // Accepts any object with a contiguous buffer, such as bytes, bytearray or memoryview, without
    // copying it.
    if (PyObject_GetBuffer(arg, &view, PyBUF_SIMPLE) < 0) return nullptr;
    const char* d = static_cast<const char*>(view.buf);
    size_t len = static_cast<size_t>(view.len);
    PyObject* out;
    // Too short to hold a header: the result is (None, None, False) rather than an exception.
    if (len < kHeader) {
        out = Py_BuildValue("(OOO)", Py_None, Py_None, Py_False);
    } else {
        uint64_t seq = get_u64(d);
        out = Py_BuildValue("(KKO)", static_cast<unsigned long long>(seq), static_cast<unsigned long long>(get_u64(d + 8)),
                            body_intact(d, len, seq) ? Py_True : Py_False);
    }
    // Reached on both paths, also when building the tuple failed; until then the exporting object
    // stays locked against resizing.
    PyBuffer_Release(&view);
    return out;
}

// Costs little more than the call itself, so a throughput run with it shows the delivery path and
// not the callback.
PyObject* m_noop(PyObject*, PyObject*) { Py_RETURN_NONE; }

// A push that takes every message and does nothing with it.
int null_push(void*, const char*, size_t) { return 1; }

PyObject* m_null_push_fn(PyObject*, PyObject*) { return PyLong_FromVoidPtr(reinterpret_cast<void*>(null_push)); }

PyObject* m_now_ns(PyObject*, PyObject*) { return PyLong_FromUnsignedLongLong(now_ns()); }

// The bridge's native interface, imported on first use (GIL held); NULL with
// ImportError set when the module or its layouts do not match the header.
const VelderTidewireAPI* tidewire_api() {
    // Filled once and shared by later calls. After a failed import have_tw stays false, so the
    // next call tries again.
    static VelderTidewireAPI tw;
    static bool have_tw = false;
    if (!have_tw) {
        if (velder_tidewire_import(&tw) < 0) return nullptr;
        have_tw = true;
    }
    return &tw;
}

// async_dispatcher_push_fn(d): the address in an AsyncDispatcher's push_fn
// field, read through the public layout.
PyObject* m_async_dispatcher_push_fn(PyObject*, PyObject* o) {
    const VelderTidewireAPI* tw = tidewire_api();
    if (!tw) return nullptr;
    // The type is checked before the cast, since reading push_fn from an unrelated object would
    // read arbitrary memory.
    if (!PyObject_TypeCheck(o, tw->AsyncDispatcher)) {
        PyErr_SetString(PyExc_TypeError, "not an AsyncDispatcher");
        return nullptr;
    }
    // Returned as it stands: a null field gives 0, which Producer rejects as a NULL fn.
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(reinterpret_cast<VelderAsyncDispatcher*>(o)->push_fn));
}

// sync_push_fn(d): the push entry a SyncDispatcher chose (its push_fn
// field), as an address for Producer; read through the public header.
PyObject* m_sync_push_fn(PyObject*, PyObject* obj) {
    const VelderTidewireAPI* tw = tidewire_api();
    if (!tw) return nullptr;
    if (!PyObject_TypeCheck(obj, tw->SyncDispatcher)) {
        PyErr_SetString(PyExc_TypeError, "not a SyncDispatcher");
        return nullptr;
    }
    velder_sd_push_t fn = reinterpret_cast<VelderSyncDispatcher*>(obj)->push_fn;
    // Reported here with its cause, before the address reaches a Producer.
    if (fn == nullptr) {
        PyErr_SetString(PyExc_ValueError, "SyncDispatcher.__init__ has not run (push_fn is NULL)");
        return nullptr;
    }
    return PyLong_FromVoidPtr(reinterpret_cast<void*>(fn));
}

PyMethodDef module_methods[] = {
    {"sync_push_fn", m_sync_push_fn, METH_O, "sync_push_fn(d) -> address of the SyncDispatcher's push_fn."},
    {"message", m_message, METH_VARARGS, "message(seq, size, send_ns=0) -> bytes in the benchmark's message form."},
    {"parse", m_parse, METH_O, "parse(msg) -> (seq, send_ns, intact)"},
    {"noop", m_noop, METH_O, "noop(msg): does nothing (a callback for throughput)."},
    {"now_ns", m_now_ns, METH_NOARGS, "CLOCK_MONOTONIC in ns (the clock of the send times)."},
    {"null_push_fn", m_null_push_fn, METH_NOARGS, "null_push_fn() -> address of a push that stores nothing."},
    {"async_dispatcher_push_fn", m_async_dispatcher_push_fn, METH_O,
     "async_dispatcher_push_fn(d) -> address of the AsyncDispatcher's push_fn."},
    {nullptr, nullptr, 0, nullptr},
};

// The -1 says that the module keeps its state in C globals, here the static types and the shared
// Done object, and so does not support separate copies per sub-interpreter.
PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "_velder_peers",
                          "Native producers, callbacks and alternative transports for velder's benchmarks.", -1,
                          module_methods, nullptr, nullptr, nullptr, nullptr};

PyTypeObject ProducerType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject CallTargetType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject ZmqSendType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject UdpSendType{PyVarObject_HEAD_INIT(nullptr, 0)};
PyTypeObject SinkType{PyVarObject_HEAD_INIT(nullptr, 0)};

// Must run before PyType_Ready, which reads these slots. Assigning by name does not depend on the
// order of PyTypeObject's many fields.
void fill_types() {
    RecorderType.tp_name = "_velder_peers.Recorder";
    RecorderType.tp_basicsize = sizeof(RecorderObject);
    RecorderType.tp_flags = Py_TPFLAGS_DEFAULT;
    RecorderType.tp_doc =
        "Recorder(capacity=0, size=0, verify=False)\n\n"
        "Receiving side of a benchmark run. `callback` and `acallback` count deliveries, check\n"
        "the sequence, and record up to `capacity` push-to-callback latencies. size != 0\n"
        "counts messages of another length as bad; verify checks every body byte.";
    RecorderType.tp_new = Recorder_new;
    RecorderType.tp_init = reinterpret_cast<initproc>(Recorder_init);
    RecorderType.tp_dealloc = reinterpret_cast<destructor>(Recorder_dealloc);
    RecorderType.tp_methods = Recorder_methods;
    RecorderType.tp_getset = Recorder_getset;

    DoneType.tp_name = "_velder_peers.Done";
    // Done adds no fields of its own, so the plain object header is its whole size.
    DoneType.tp_basicsize = sizeof(PyObject);
    DoneType.tp_flags = Py_TPFLAGS_DEFAULT;
    DoneType.tp_as_async = &Done_async;

    ProducerType.tp_name = "_velder_peers.Producer";
    ProducerType.tp_basicsize = sizeof(ProducerObject);
    ProducerType.tp_flags = Py_TPFLAGS_DEFAULT;
    ProducerType.tp_doc =
        "Producer(fn, target, count, size=64, pace_ns=0, retry=True, record=True, gil_state=False, cpu=-1,\n"
        "         spin=64)\n\n"
        "Calls fn(target, data, size) -> int for `count` messages, from a native thread without\n"
        "the GIL (start/join) or on the calling thread (run). fn is an address (int); target is an\n"
        "object (passed as its PyObject*) or an int address. pace_ns > 0 sends one message every\n"
        "pace_ns (busy wait). A result 0 is retried (retry: the first `spin` retries of a message\n"
        "spin, later ones call sched_yield first) or counted as refused; < 0 stops.\n"
        "record keeps every push duration; gil_state keeps a Python thread state for the\n"
        "thread's life (for push functions that take the GIL); cpu >= 0 pins the thread.";
    ProducerType.tp_new = Producer_new;
    ProducerType.tp_init = reinterpret_cast<initproc>(Producer_init);
    ProducerType.tp_dealloc = reinterpret_cast<destructor>(Producer_dealloc);
    ProducerType.tp_methods = Producer_methods;
    ProducerType.tp_getset = Producer_getset;

    CallTargetType.tp_name = "_velder_peers.CallTarget";
    CallTargetType.tp_basicsize = sizeof(CallTargetObject);
    // The GC flag obliges the type to supply tp_traverse and makes the collector track its
    // instances; the dealloc has to untrack them.
    CallTargetType.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    CallTargetType.tp_doc =
        "CallTarget(fn, prefix=(), take_gil=True)\n\n"
        "Push target whose push function calls fn(*prefix, bytes(message)); with take_gil it\n"
        "takes the GIL per message (PyGILState_Ensure), else the caller must hold it.";
    CallTargetType.tp_new = PyType_GenericNew;
    CallTargetType.tp_init = reinterpret_cast<initproc>(CallTarget_init);
    CallTargetType.tp_dealloc = reinterpret_cast<destructor>(CallTarget_dealloc);
    CallTargetType.tp_traverse = reinterpret_cast<traverseproc>(CallTarget_traverse);
    CallTargetType.tp_clear = reinterpret_cast<inquiry>(CallTarget_clear);
    CallTargetType.tp_getset = CallTarget_getset;

    ZmqSendType.tp_name = "_velder_peers.ZmqSend";
    ZmqSendType.tp_basicsize = sizeof(ZmqSendObject);
    ZmqSendType.tp_flags = Py_TPFLAGS_DEFAULT;
    ZmqSendType.tp_doc =
        "ZmqSend(socket, libzmq_path)\n\n"
        "Push target that calls zmq_send on the pyzmq socket's native handle, without the GIL.\n"
        "libzmq_path must name the libzmq that pyzmq has loaded.";
    // The generic constructor gives zeroed memory, so handle and socket start out null, which
    // __init__ and dealloc rely on.
    ZmqSendType.tp_new = PyType_GenericNew;
    ZmqSendType.tp_init = reinterpret_cast<initproc>(ZmqSend_init);
    ZmqSendType.tp_dealloc = reinterpret_cast<destructor>(ZmqSend_dealloc);
    ZmqSendType.tp_getset = ZmqSend_getset;

    UdpSendType.tp_name = "_velder_peers.UdpSend";
    UdpSendType.tp_basicsize = sizeof(UdpSendObject);
    UdpSendType.tp_flags = Py_TPFLAGS_DEFAULT;
    UdpSendType.tp_doc =
        "UdpSend(rcvbuf=4 MiB)\n\n"
        "Push target that sends a one-byte datagram from a socket bound to 127.0.0.1 to its own\n"
        "address (the message is not sent); a native thread drains the socket.";
    // Needs its own constructor because UdpState holds atomics and a std::thread, which zeroed
    // memory does not properly create.
    UdpSendType.tp_new = UdpSend_new;
    UdpSendType.tp_init = reinterpret_cast<initproc>(UdpSend_init);
    UdpSendType.tp_dealloc = reinterpret_cast<destructor>(UdpSend_dealloc);
    UdpSendType.tp_getset = UdpSend_getset;
    UdpSendType.tp_methods = UdpSend_methods;

    SinkType.tp_name = "_velder_peers.Sink";
    SinkType.tp_basicsize = sizeof(SinkObject);
    SinkType.tp_flags = Py_TPFLAGS_DEFAULT;
    SinkType.tp_doc =
        "Sink(size=0, refuse=0)\n\nPush target that checks each message natively (no GIL); it refuses\n"
        "each message `refuse` times (result 0, as a full ring) before taking it.";
    // Sink holds only integers, so zeroed memory is a valid start and no dealloc of its own is
    // needed.
    SinkType.tp_new = PyType_GenericNew;
    SinkType.tp_init = reinterpret_cast<initproc>(Sink_init);
    SinkType.tp_getset = Sink_getset;
    SinkType.tp_methods = Sink_methods;
}

}  // namespace

PyMODINIT_FUNC PyInit__velder_peers(void) {
    fill_types();
    PyTypeObject* types[] = {&RecorderType, &DoneType, &ProducerType, &CallTargetType,
                             &ZmqSendType,  &UdpSendType, &SinkType};
    // Ready before the Done instance is made below, since an object can be created only from a
    // finished type.
    for (PyTypeObject* t : types)
        if (PyType_Ready(t) < 0) return nullptr;
    Ref m(PyModule_Create(&module_def));
    if (!m) return nullptr;
    // Done is left out of the module: users meet it only as the result of acallback or abcallback.
    for (PyTypeObject* t : types)
        if (t != &DoneType && PyModule_AddType(m.get(), t) < 0) return nullptr;
    // Made once and kept for the life of the process. The tests reuse the objects if this function
    // runs again, and the callbacks rely on both being non-null.
    if (!g_empty_tuple && !(g_empty_tuple = PyTuple_New(0))) return nullptr;
    if (!g_done && !(g_done = PyType_GenericNew(&DoneType, nullptr, nullptr))) return nullptr;
    // On the error returns above, m drops the half-built module; here its reference passes to the
    // import system.
    return m.release();
}
