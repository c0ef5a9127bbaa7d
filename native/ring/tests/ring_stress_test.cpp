// Two-thread stress tests of the ring core, one per mode: a producer thread
// pushes numbered messages of varying length, a consumer thread checks that
// every message it gets is intact and that the sequence numbers go up (with
// no gap unless the ring overwrites, where gaps must add up to dropped()).
// The producer closes the ring at the end, racing the consumer's pops.
//
// VELDER_STRESS_MESSAGES sets the number of messages per test (default
// 1000000, 50000 under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ring/tests/ring_test_util.hpp"
#include "ring/spsc_ring.hpp"

namespace velder::ring {
namespace {

struct Mode {
    bool var;
    bool overwrite;
    bool block_on_full;
    bool zerocopy;
    bool blocking_pop;
    bool membarrier;
};

std::string mode_name(const testing::TestParamInfo<Mode>& info) {
    const Mode& m = info.param;
    std::string s = m.var ? "Variable" : "Fixed";
    if (m.overwrite) s += "Overwrite";
    if (m.block_on_full) s += "BlockOnFull";
    if (m.zerocopy) s += "Zerocopy";
    s += m.blocking_pop ? "BlockingPop" : "TryPop";
    if (!m.membarrier) s += "Fences";
    return s;
}

uint64_t message_count() {
    if (const char* env = std::getenv("VELDER_STRESS_MESSAGES")) return std::strtoull(env, nullptr, 10);
#if defined(__SANITIZE_THREAD__)
    return 50000;
#else
    return 1000000;
#endif
}

class RingStress : public testing::TestWithParam<Mode> {};

TEST_P(RingStress, OrderAndContentSurviveTwoThreads) {
    const Mode m = GetParam();
    Config c;
    // Fixed slots of 200 bytes: payloads up to 128 bytes live in the slots'
    // cells, longer ones in their rooms, so both are raced. 64 for records.
    c.slot_size = m.var ? 64 : 200;
    c.capacity = 61;  // not a power of two; the variable ring is 3904 bytes
    c.overwrite = m.overwrite;
    c.zerocopy = m.zerocopy;
    c.block_on_full = m.block_on_full;
    c.membarrier = m.membarrier;
    Ring r(c);
    const uint64_t total = message_count();
    // Lengths 8..200 for fixed slots; 8..300 for records (several per wrap),
    // with every 16th record up to 3000 bytes (longer than half the ring).
    const std::size_t span = m.var ? 293 : 193;
    auto len_of = [span, var = m.var](uint64_t seq) {
        if (var && seq % 16 == 5) return 8 + static_cast<std::size_t>((seq * 40503u) % 2993);
        return 8 + static_cast<std::size_t>((seq * 2654435761u) % span);
    };

    std::thread producer([&] {
        char buf[4096];
        for (uint64_t seq = 0; seq < total; ++seq) {
            const std::size_t len = len_of(seq);
            test::fill(buf, seq, len);
            for (;;) {
                const int rc = m.var ? (m.block_on_full ? r.push_var(buf, len) : r.try_push_var(buf, len))
                                     : (m.block_on_full ? r.push(buf, len) : r.try_push(buf, len));
                if (rc > 0) break;
                ASSERT_EQ(rc, kFull);
                ASSERT_FALSE(m.block_on_full);  // a waiting push only returns with room
                std::this_thread::yield();
            }
        }
        r.close();
    });

    uint64_t received = 0, next = 0, bad = 0, out_of_order = 0, checksum = 0;
    for (;;) {
        const char* d = nullptr;
        std::size_t n = 0;
        const int rc = m.var ? (m.blocking_pop ? r.pop_var(&d, &n) : r.try_pop_var(&d, &n))
                             : (m.blocking_pop ? r.pop(&d, &n) : r.try_pop(&d, &n));
        if (rc == kEmpty && !m.blocking_pop) {
            std::this_thread::yield();
            continue;
        }
        if (rc != kMessage) {
            EXPECT_EQ(rc, kClosed);
            break;
        }
        const uint64_t seq = n >= 8 ? test::seq_of(d) : ~uint64_t{0};
        if (n != len_of(seq) || !test::check(d, n, seq)) {
            ++bad;
        } else if (seq < next || (!m.overwrite && seq != next)) {
            ++out_of_order;
        } else {
            next = seq + 1;
            checksum += seq;
        }
        ++received;
        if (m.blocking_pop && received % 3 == 0) r.release();
    }
    producer.join();

    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(out_of_order, 0u);
    if (m.overwrite) {
        EXPECT_EQ(received + r.dropped(), total);
        EXPECT_EQ(next, total);  // the newest message is never lost
    } else {
        EXPECT_EQ(received, total);
        EXPECT_EQ(checksum, total * (total - 1) / 2);
        EXPECT_EQ(r.dropped(), 0u);
    }
    EXPECT_EQ(r.size(), 0u);
}

std::vector<Mode> all_modes() {
    std::vector<Mode> out;
    for (bool var : {false, true})
        for (bool overwrite : {false, true})
            for (bool block : {false, true})
                for (bool zerocopy : {false, true})
                    for (bool blocking_pop : {false, true}) {
                        if (overwrite && (block || zerocopy)) continue;  // no effect with overwrite
                        out.push_back({var, overwrite, block, zerocopy, blocking_pop, true});
                    }
    // The fence-only wake handshake, where both sides park.
    for (bool var : {false, true}) out.push_back({var, false, true, false, true, false});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, RingStress, testing::ValuesIn(all_modes()), mode_name);

}  // namespace
}  // namespace velder::ring
