// A native producer in C++ with pybind11:
//
//     import pybind11_producer
//     p = pybind11_producer.start(dispatcher, count)   # a native thread pushes
//     stored, retries, last = p.join()
//
// start() binds the dispatcher with the header's velder_dispatcher_bind()
// (TypeError for anything but a SyncDispatcher or an AsyncDispatcher,
// ValueError for one never initialised) and starts a std::thread that
// pushes b"message 0", b"message 1", ... without the GIL, retrying a full
// ring every 50 us.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <velder/tidewire.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>

namespace py = pybind11;

namespace {

VelderTidewireAPI tw;  // filled once at import

class Producer {
public:
    Producer(py::object dispatcher, unsigned long count) : target_(std::move(dispatcher)) {
        if (velder_dispatcher_bind(&tw, target_.ptr(), &push_to_) < 0) throw py::error_already_set();
        thread_ = std::thread([this, count] { run(count); });
    }
    Producer(const Producer &) = delete;
    Producer &operator=(const Producer &) = delete;
    ~Producer() {
        stop_ = true;
        wait();  // the thread uses the dispatcher until it ends
    }

    std::tuple<unsigned long, unsigned long, int> join() {
        wait();
        return {stored_, retries_, last_};
    }
    void stop() { stop_ = true; }

private:
    void wait() {
        if (!thread_.joinable()) return;
        py::gil_scoped_release nogil;
        thread_.join();
    }
    void run(unsigned long count) {  // no GIL here
        for (unsigned long i = 0; i < count; ++i) {
            const std::string msg = "message " + std::to_string(i);
            int rc;
            while ((rc = velder_dispatcher_push(&push_to_, msg.data(), msg.size())) == VELDER_SPSC_FULL) {
                if (stop_) break;  // full: nothing was stored; retry unless asked to stop
                ++retries_;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            last_ = rc;
            if (rc <= 0) break;  // closed, never fits, or asked to stop
            ++stored_;
        }
    }

    py::object target_;  // keeps the dispatcher alive while the thread pushes
    VelderDispatcherTarget push_to_{};
    std::atomic<bool> stop_{false};
    unsigned long stored_ = 0, retries_ = 0;
    int last_ = 0;
    std::thread thread_;  // last: started once everything above is set
};

}  // namespace

PYBIND11_MODULE(pybind11_producer, m) {
    if (velder_tidewire_import(&tw) < 0) throw py::error_already_set();
    py::class_<Producer>(m, "Producer")
        .def("join", &Producer::join, "join() -> (stored, retries, last result): waits for the thread.")
        .def("stop", &Producer::stop, "stop(): asks the thread to stop retrying a full ring.");
    m.def(
        "start", [](py::object dispatcher, unsigned long count) { return std::make_unique<Producer>(dispatcher, count); },
        py::arg("dispatcher"), py::arg("count"), "start(dispatcher, count) -> Producer: a native thread pushes count messages.");
}
