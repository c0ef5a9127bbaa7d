// Stress of ring_hazard.hpp, run under ThreadSanitizer (and AddressSanitizer
// when built with it) by `make tsan`: a producer pushes into the ring that
// a field names, a consumer pops from it and keeps reading its message
// after the pop returned (as a pipe's consumer may), and a reclaimer keeps
// replacing the ring and frees every replaced one that no slot names. A
// ring freed under a caller is a use-after-free the sanitizers report, and
// a dead ring's canary fails the case in a plain build too.
//
// VELDER_STRESS_ROUNDS sets the replacements (default 20000, 2000 under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tidewire/ring_hazard.hpp"

namespace {

using namespace velder::tidewire;

constexpr uint64_t kAlive = 0x5AFE'5AFE'5AFE'5AFEull;

struct fake_ring {
    std::atomic<uint64_t> canary{kAlive};
    std::atomic<uint64_t> stored{0};
    uint64_t message = 42;  // what a pop hands out; read after the pop returned
};

int rounds() {
    if (const char* v = std::getenv("VELDER_STRESS_ROUNDS")) return std::max(1, std::atoi(v) * 100);
#if defined(__SANITIZE_THREAD__)
    return 2000;
#else
    return 20000;
#endif
}

TEST(RingHazard, ReplacedRingsAreFreedOnlyWhenNoCallerUsesThem) {
    fake_ring* field = new fake_ring;
    std::atomic<bool> done{false};
    std::atomic<uint64_t> dead_seen{0}, calls{0};

    std::thread producer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            ring_pin<fake_ring> p(field);
            fake_ring* r = p.get();
            if (r == nullptr || r->canary.load(std::memory_order_relaxed) != kAlive) {
                dead_seen.fetch_add(1);
                continue;
            }
            r->stored.fetch_add(1, std::memory_order_relaxed);
            calls.fetch_add(1, std::memory_order_relaxed);
        }
    });
    std::thread consumer([&] {
        while (!done.load(std::memory_order_relaxed)) {
            const uint64_t* msg;
            fake_ring* from;
            {
                ring_pin<fake_ring> p(field);
                from = p.get();
                if (from == nullptr) {
                    dead_seen.fetch_add(1);
                    continue;
                }
                msg = &from->message;  // "popped": readable until this thread's next consumer call
                p.hold(true);
            }
            // Outside the entry, as a pipe's consumer reads its message.
            if (*msg != 42 || from->canary.load(std::memory_order_relaxed) != kAlive) dead_seen.fetch_add(1);
        }
        // The thread's slot goes back when it ends; its held ring with it.
    });

    std::vector<fake_ring*> pen;
    std::size_t freed = 0;
    const int n = rounds();
    for (int i = 0; i < n; ++i) {
        fake_ring* old = field;
        std::atomic_ref<fake_ring*>(field).store(new fake_ring, std::memory_order_release);
        pen.push_back(old);
        hazard_fence();
        std::size_t kept = 0;
        for (fake_ring* r : pen) {
            if (ring_in_use(r)) {
                pen[kept++] = r;
                continue;
            }
            r->canary.store(0, std::memory_order_relaxed);
            delete r;
            ++freed;
        }
        pen.resize(kept);
        // Callers pinned a replaced ring for one call at most, and the
        // consumer holds at most one: the pen never grows.
        ASSERT_LE(pen.size(), 3u);
    }
    done.store(true);
    producer.join();
    consumer.join();
    EXPECT_EQ(dead_seen.load(), 0u);
    EXPECT_GT(calls.load(), 0u);
    EXPECT_GE(freed + 3, static_cast<std::size_t>(n));
    hazard_fence();
    for (fake_ring* r : pen) {
        EXPECT_FALSE(ring_in_use(r));  // both threads ended and gave their slots back
        delete r;
    }
    delete field;
}

}  // namespace
