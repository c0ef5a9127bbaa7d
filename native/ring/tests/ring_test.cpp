// Single-threaded and small two-thread tests of the ring core: wrap and
// capacity edges, result codes, family mixing, zerocopy validity, overwrite
// and close semantics.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include "ring/tests/ring_test_util.hpp"
#include "ring/spsc_ring.hpp"

namespace velder::ring {
namespace {

using test::check;
using test::message;

Config cfg(std::size_t slot, std::size_t cap, bool overwrite = false, bool zerocopy = false, bool block = false) {
    Config c;
    c.slot_size = slot;
    c.capacity = cap;
    c.overwrite = overwrite;
    c.zerocopy = zerocopy;
    c.block_on_full = block;
    return c;
}

// Waits (yielding) until pred() holds; the threads may share one core.
template <class P>
void wait_until(P pred) {
    while (!pred()) std::this_thread::yield();
}

TEST(RingConfig, RefusesZeroOverflowAndAbsurdSizes) {
    EXPECT_EQ(check_config(cfg(0, 1)), ConfigError::zero_slot_size);
    EXPECT_EQ(check_config(cfg(1, 0)), ConfigError::zero_capacity);
    EXPECT_EQ(check_config(cfg(std::size_t{1} << 30, std::size_t{1} << 40)), ConfigError::overflow);
    EXPECT_EQ(check_config(cfg(SIZE_MAX, 1)), ConfigError::too_large);
    EXPECT_EQ(check_config(cfg(std::size_t{1} << 20, std::size_t{1} << 21)), ConfigError::too_large);
    EXPECT_EQ(check_config(cfg(1, 1)), ConfigError::ok);
    EXPECT_THROW(Ring(cfg(0, 4)), std::invalid_argument);
}

// Fill to capacity, drain, many times over, for awkward slot sizes and
// capacities (1 and non powers of two), checking every message, copied or
// handed out in place. Slots of 129 bytes and more keep payloads over 128
// bytes apart from their cells.
TEST(RingFixed, WrapsAtEveryCapacityAndSlotSize) {
    for (bool zerocopy : {false, true}) {
        for (std::size_t cap : {1, 2, 3, 5, 8}) {
            for (std::size_t slot : {1, 7, 8, 9, 64, 120, 121, 128, 129, 300}) {
                Ring r(cfg(slot, cap, false, zerocopy));
                uint64_t next = 0, want = 0;
                for (int round = 0; round < 4 * static_cast<int>(cap) + 3; ++round) {
                    for (std::size_t i = 0; i < cap; ++i, ++next) {
                        auto m = message(next, (next % (slot + 1)));
                        ASSERT_EQ(r.try_push(m.data(), m.size()), kStored);
                    }
                    auto extra = message(0, slot);
                    ASSERT_EQ(r.try_push(extra.data(), extra.size()), kFull) << cap << "/" << slot;
                    ASSERT_EQ(r.size(), cap);
                    for (std::size_t i = 0; i < cap; ++i, ++want) {
                        const char* d = nullptr;
                        std::size_t n = 0;
                        ASSERT_EQ(r.try_pop(&d, &n), kMessage);
                        ASSERT_EQ(n, want % (slot + 1));
                        ASSERT_TRUE(check(d, n, want));
                    }
                    const char* d;
                    std::size_t n;
                    ASSERT_EQ(r.try_pop(&d, &n), kEmpty);
                    ASSERT_EQ(r.size(), 0u);
                }
            }
        }
    }
}

// Random pushes and pops of random sizes against a model queue: order,
// content and the pad that skips the end of the ring.
TEST(RingVariable, MatchesAModelQueueAcrossWraps) {
    for (bool zerocopy : {false, true}) {
        Ring r(cfg(8, 12, false, zerocopy));  // 96-byte record ring
        ASSERT_EQ(r.max_var_message(), 88u);
        std::mt19937 rng(42);
        std::deque<std::pair<uint64_t, std::size_t>> model;
        uint64_t seq = 0;
        int stored = 0;
        for (int op = 0; op < 20000; ++op) {
            if (rng() % 2) {
                const std::size_t len = rng() % 40;
                auto m = message(seq, len);
                const int rc = r.try_push_var(m.data(), len);
                ASSERT_TRUE(rc == kStored || rc == kFull);
                if (rc == kStored) {
                    model.emplace_back(seq++, len);
                    ++stored;
                }
            } else {
                const char* d = nullptr;
                std::size_t n = 0;
                const int rc = r.try_pop_var(&d, &n);
                if (model.empty()) {
                    ASSERT_EQ(rc, kEmpty);
                } else if (rc == kMessage) {
                    ASSERT_EQ(n, model.front().second);
                    ASSERT_TRUE(check(d, n, model.front().first));
                    model.pop_front();
                } else {
                    ASSERT_EQ(rc, kEmpty);  // only a pad was skipped... which cannot hide a record
                    FAIL() << "a stored record was not returned";
                }
            }
            ASSERT_EQ(r.size(), model.size());
        }
        EXPECT_GT(stored, 5000);
    }
}

// A record that does not fit before the end goes to the start of the ring
// in the same push whenever there is room there: on an empty ring any
// record does, wherever the tail is, even one that covers the header of the
// pad that skips the end. The room left behind it is usable at once; a push
// that fits nowhere is refused (0) and changes nothing.
TEST(RingVariable, RecordThatDoesNotFitBeforeTheEndGoesToTheStart) {
    for (bool zerocopy : {false, true}) {
        for (std::size_t first = 0; first <= 48; first += 8) {
            const std::size_t tail = 8 + first;  // where the first record leaves the tail
            for (std::size_t len = 0; len <= 56; ++len) {
                const std::size_t need = 8 + (len + 7) / 8 * 8;
                if (need <= 64 - tail) continue;  // fits before the end
                SCOPED_TRACE(testing::Message() << "zerocopy " << zerocopy << " tail " << tail << " len " << len);
                Ring r(cfg(64, 1, false, zerocopy));  // 64-byte record ring, largest payload 56
                const char* d;
                std::size_t n;
                auto m0 = message(0, first);
                ASSERT_EQ(r.try_push_var(m0.data(), first), kStored);
                ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
                r.release();
                auto big = message(1, len);
                ASSERT_EQ(r.try_push_var(big.data(), len), kStored);
                EXPECT_EQ(r.size(), 1u);
                // Behind it: up to the pad's header, or when the record
                // covers that header (the consumer skips the pad unread) up
                // to the end. Then really full.
                const std::size_t room = need > tail ? 64 - need : tail - need;
                for (std::size_t i = 0; i < room / 8; ++i) ASSERT_EQ(r.try_push_var(nullptr, 0), kStored) << i;
                EXPECT_EQ(r.try_push_var(nullptr, 0), kFull);
                EXPECT_EQ(r.size(), 1 + room / 8);
                ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
                EXPECT_EQ(n, len);
                EXPECT_TRUE(check(d, n, 1));
                for (std::size_t i = 0; i < room / 8; ++i) {
                    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
                    EXPECT_EQ(n, 0u);
                }
                EXPECT_EQ(r.try_pop_var(&d, &n), kEmpty);
                EXPECT_EQ(r.size(), 0u);
            }
        }
    }
}

// Refusals that are real: the record fits neither before the end nor at
// the start (an unread record is there), or the consumer still holds the
// last record in place. Each ends with the consumer's next step.
TEST(RingVariable, FullOnlyWhileTheConsumerHasSomethingToGiveBack) {
    Ring r(cfg(64, 1));
    const char* d;
    std::size_t n;
    auto a = message(1, 16), b = message(2, 16), c = message(3, 40);
    ASSERT_EQ(r.try_push_var(a.data(), 16), kStored);  // bytes 0..24
    ASSERT_EQ(r.try_push_var(b.data(), 16), kStored);  // bytes 24..48
    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
    EXPECT_EQ(r.try_push_var(c.data(), 40), kFull);  // 48 bytes: 16 at the end, 24 at the start
    EXPECT_EQ(r.size(), 1u);
    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
    EXPECT_TRUE(check(d, n, 2));
    ASSERT_EQ(r.try_push_var(c.data(), 40), kStored);  // empty now: at the start, in one push
    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
    EXPECT_TRUE(check(d, n, 3));

    Ring z(cfg(64, 1, false, true));
    auto big = message(4, z.max_var_message());
    ASSERT_EQ(z.try_push_var(a.data(), 16), kStored);
    ASSERT_EQ(z.try_pop_var(&d, &n), kMessage);  // held in place
    EXPECT_EQ(z.try_push_var(big.data(), big.size()), kFull);
    EXPECT_TRUE(check(d, n, 1));
    z.release();
    ASSERT_EQ(z.try_push_var(big.data(), big.size()), kStored);
    ASSERT_EQ(z.try_pop_var(&d, &n), kMessage);
    EXPECT_TRUE(check(d, n, 4));
}

// block_on_full: push_var of a record that can go to the start of an empty
// ring stores it at once instead of waiting for the consumer.
TEST(RingVariable, BlockingPushOfARecordAtTheStartDoesNotWait) {
    Ring r(cfg(64, 1, false, false, true));
    const char* d;
    std::size_t n;
    auto small = message(1, 16), big = message(2, r.max_var_message());
    ASSERT_EQ(r.push_var(small.data(), 16), kStored);
    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
    std::atomic<int> rc{99};
    std::thread producer([&] { rc = r.push_var(big.data(), big.size()); });
    wait_until([&] { return rc.load() != 99 || r.producer_parked(); });
    if (rc.load() == 99) r.close();  // parked: the push waited for the consumer
    producer.join();
    ASSERT_EQ(rc.load(), kStored);
    ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
    EXPECT_TRUE(check(d, n, 2));
}

TEST(RingResults, PushAndPopResultCodes) {
    struct Case {
        const char* what;
        Config config;
        bool var;
        std::size_t len;
        int want;
    };
    const Case cases[] = {
        {"fixed at slot size", cfg(16, 2), false, 16, kStored},
        {"fixed over slot size", cfg(16, 2), false, 17, kNeverFits},
        {"fixed empty message", cfg(16, 2), false, 0, kStored},
        {"variable largest", cfg(16, 2), true, 24, kStored},
        {"variable over ring", cfg(16, 2), true, 25, kNeverFits},
        {"variable huge", cfg(16, 2), true, SIZE_MAX, kNeverFits},
        {"overwrite over slot size", cfg(16, 2, true), false, 17, kNeverFits},
        {"overwrite variable over ring", cfg(16, 2, true), true, 25, kNeverFits},
    };
    for (const auto& c : cases) {
        Ring r(c.config);
        std::vector<char> buf(c.len == SIZE_MAX ? 1 : c.len + 1);
        const int rc = c.var ? r.try_push_var(buf.data(), c.len) : r.try_push(buf.data(), c.len);
        EXPECT_EQ(rc, c.want) << c.what;
        EXPECT_EQ(r.size(), c.want == kStored ? 1u : 0u) << c.what;
    }
    Ring r(cfg(16, 2));
    const char* d;
    std::size_t n;
    EXPECT_EQ(r.try_push(nullptr, 1), kInvalid);
    EXPECT_EQ(r.try_push(nullptr, 0), kStored);  // an empty message needs no data
    EXPECT_EQ(r.try_pop(nullptr, &n), kInvalid);
    EXPECT_EQ(r.try_pop(&d, nullptr), kInvalid);
    EXPECT_EQ(r.try_pop(&d, &n), kMessage);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(r.try_pop(&d, &n), kEmpty);
}

// The first stored message fixes the family; the other family is refused
// in both directions without changing anything.
TEST(RingResults, FirstMessageFixesTheFamily) {
    for (bool first_var : {false, true}) {
        Ring r(cfg(16, 4));
        const char* d;
        std::size_t n;
        EXPECT_EQ(r.try_pop(&d, &n), kEmpty);
        EXPECT_EQ(r.try_pop_var(&d, &n), kEmpty);
        auto too_long = message(0, 100);
        EXPECT_EQ(first_var ? r.try_push_var(too_long.data(), 100) : r.try_push(too_long.data(), 100), kNeverFits);
        EXPECT_EQ(r.family(), Family::none);  // a refused push fixes nothing
        auto m = message(7, 12);
        ASSERT_EQ(first_var ? r.try_push_var(m.data(), 12) : r.try_push(m.data(), 12), kStored);
        EXPECT_EQ(r.family(), first_var ? Family::variable : Family::fixed);
        EXPECT_EQ(first_var ? r.try_push(m.data(), 12) : r.try_push_var(m.data(), 12), kWrongFamily);
        EXPECT_EQ(first_var ? r.push(m.data(), 12) : r.push_var(m.data(), 12), kWrongFamily);
        EXPECT_EQ(first_var ? r.try_pop(&d, &n) : r.try_pop_var(&d, &n), kWrongFamily);
        EXPECT_EQ(first_var ? r.pop(&d, &n) : r.pop_var(&d, &n), kWrongFamily);  // does not wait
        EXPECT_EQ(r.size(), 1u);
        ASSERT_EQ(first_var ? r.try_pop_var(&d, &n) : r.try_pop(&d, &n), kMessage);
        EXPECT_TRUE(check(d, n, 7));
    }
}

// zerocopy: the popped pointer is into the ring and its room stays taken
// until the next call; without zerocopy the room is given back at once.
TEST(RingZerocopy, HeldMessageKeepsItsRoomUntilTheNextCall) {
    for (bool var : {false, true}) {
        for (bool zerocopy : {false, true}) {
            Ring r(cfg(16, 2, false, zerocopy));
            auto push = [&](uint64_t s) {
                auto m = message(s, 16);
                return var ? r.try_push_var(m.data(), 16) : r.try_push(m.data(), 16);
            };
            auto pop = [&](const char** d, std::size_t* n) { return var ? r.try_pop_var(d, n) : r.try_pop(d, n); };
            ASSERT_EQ(push(1), kStored);
            if (!var) {
                ASSERT_EQ(push(2), kStored);  // the 32-byte record ring holds one 16-byte record
            }
            const char* d;
            std::size_t n;
            ASSERT_EQ(pop(&d, &n), kMessage);
            EXPECT_EQ(push(3), zerocopy ? kFull : kStored);
            EXPECT_TRUE(check(d, n, 1));  // still intact, copied or held
            EXPECT_EQ(r.release(), 1);
            EXPECT_EQ(r.release(), 0);
            if (zerocopy) {
                EXPECT_EQ(push(3), kStored);
            }
        }
    }
}

// Overwrite: a full ring keeps the newest `capacity` messages; the consumer
// reads them intact and in order and counts what it lost.
TEST(RingOverwrite, KeepsTheNewestAndCountsTheDropped) {
    Ring r(cfg(16, 4, true, true, true));  // zerocopy and block_on_full have no effect
    EXPECT_FALSE(r.zerocopy());
    EXPECT_FALSE(r.block_on_full());
    for (uint64_t s = 0; s < 10; ++s) {
        auto m = message(s, s % 2 ? 16 : 9);
        EXPECT_EQ(r.push(m.data(), m.size()), s < 4 ? kStored : kStoredDropped);
    }
    EXPECT_EQ(r.size(), 4u);
    const char* d;
    std::size_t n;
    for (uint64_t s = 6; s < 10; ++s) {
        ASSERT_EQ(r.try_pop(&d, &n), kMessage);
        EXPECT_TRUE(check(d, n, s));
    }
    EXPECT_EQ(r.try_pop(&d, &n), kEmpty);
    EXPECT_EQ(r.dropped(), 6u);
}

// Overwrite, a record behind a pad: 2 only when an unread record was lost,
// not when the old bytes were a pad or records already taken.
TEST(RingOverwrite, RecordAtTheStartReportsOnlyRealLosses) {
    const char* d;
    std::size_t n;
    auto msg = [](uint64_t s, std::size_t len) { return message(s, len); };
    {
        Ring r(cfg(64, 1, true));  // 64-byte record ring
        auto a = msg(1, 3), big = msg(2, 56);
        ASSERT_EQ(r.try_push_var(a.data(), 3), kStored);
        ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
        EXPECT_EQ(r.try_push_var(big.data(), 56), kStored);  // covers the pad's header; nothing unread
        ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
        EXPECT_TRUE(check(d, n, 2));
        EXPECT_EQ(r.dropped(), 0u);
        EXPECT_EQ(r.try_push_var(big.data(), 56), kStored);  // the record it replaces was taken
    }
    {
        Ring r(cfg(64, 1, true));
        auto a = msg(1, 3), big = msg(2, 56);
        ASSERT_EQ(r.try_push_var(a.data(), 3), kStored);
        EXPECT_EQ(r.try_push_var(big.data(), 56), kStoredDropped);  // a was unread
        ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
        EXPECT_TRUE(check(d, n, 2));
        EXPECT_EQ(r.dropped(), 1u);
    }
    {
        Ring r(cfg(64, 1, true));
        auto a = msg(1, 40), b = msg(2, 16), c = msg(3, 16), e = msg(4, 8);
        ASSERT_EQ(r.try_push_var(a.data(), 40), kStored);  // bytes 0..48
        ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
        EXPECT_EQ(r.try_push_var(b.data(), 16), kStored);  // pad 48..64, b 0..24 over taken a
        EXPECT_EQ(r.try_push_var(c.data(), 16), kStored);  // 24..48
        EXPECT_EQ(r.try_push_var(e.data(), 8), kStored);   // 48..64: over the pad only
        for (uint64_t s = 2; s <= 4; ++s) {
            ASSERT_EQ(r.try_pop_var(&d, &n), kMessage);
            EXPECT_TRUE(check(d, n, s));
        }
        EXPECT_EQ(r.try_pop_var(&d, &n), kEmpty);
        EXPECT_EQ(r.dropped(), 0u);
    }
}

TEST(RingOverwrite, VariableRecordsKeepTheNewestAcrossWraps) {
    Ring r(cfg(8, 16, true));  // 128-byte record ring
    std::mt19937 rng(7);
    uint64_t pushed = 0, received = 0, last = 0;
    const char* d;
    std::size_t n;
    for (int round = 0; round < 2000; ++round) {
        const int burst = static_cast<int>(rng() % 12);
        for (int i = 0; i < burst; ++i, ++pushed) {
            auto m = message(pushed, 8 + rng() % 50);
            ASSERT_GT(r.try_push_var(m.data(), m.size()), 0);
        }
        const int take = static_cast<int>(rng() % 6);
        for (int i = 0; i < take && r.try_pop_var(&d, &n) == kMessage; ++i) {
            ASSERT_TRUE(check(d, n, test::seq_of(d)));
            const uint64_t s = test::seq_of(d);
            ASSERT_TRUE(received == 0 || s > last);
            last = s;
            ++received;
        }
    }
    while (r.try_pop_var(&d, &n) == kMessage) {
        ASSERT_TRUE(check(d, n, test::seq_of(d)));
        ASSERT_GT(test::seq_of(d), last);
        last = test::seq_of(d);
        ++received;
    }
    EXPECT_EQ(last, pushed - 1);  // the newest message always survives
    EXPECT_EQ(received + r.dropped(), pushed);
    EXPECT_GT(r.dropped(), 0u);
}

TEST(RingClose, StoredMessagesDrainThenPopsReportClosed) {
    for (bool var : {false, true}) {
        Ring r(cfg(16, 8));
        for (uint64_t s = 0; s < 3; ++s) {
            auto m = message(s, 10);
            ASSERT_EQ(var ? r.try_push_var(m.data(), 10) : r.try_push(m.data(), 10), kStored);
        }
        r.close();
        auto m = message(9, 10);
        EXPECT_EQ(var ? r.try_push_var(m.data(), 10) : r.try_push(m.data(), 10), kClosed);
        EXPECT_EQ(var ? r.push_var(m.data(), 10) : r.push(m.data(), 10), kClosed);
        const char* d;
        std::size_t n;
        for (uint64_t s = 0; s < 3; ++s) {
            ASSERT_EQ(s == 1 ? (var ? r.pop_var(&d, &n) : r.pop(&d, &n)) : (var ? r.try_pop_var(&d, &n) : r.try_pop(&d, &n)),
                      kMessage);
            EXPECT_TRUE(check(d, n, s));
        }
        EXPECT_EQ(var ? r.try_pop_var(&d, &n) : r.try_pop(&d, &n), kClosed);
        EXPECT_EQ(var ? r.pop_var(&d, &n) : r.pop(&d, &n), kClosed);  // returns at once
    }
    Ring never_used(cfg(8, 2));
    never_used.close();
    const char* d;
    std::size_t n;
    EXPECT_EQ(never_used.pop(&d, &n), kClosed);
    EXPECT_EQ(never_used.pop_var(&d, &n), kClosed);
}

TEST(RingClose, WakesAParkedPopAndAParkedPush) {
    for (bool membarrier : {true, false}) {
        Config c = cfg(8, 1, false, false, true);
        c.membarrier = membarrier;
        Ring r(c);
        std::atomic<int> pop_rc{99};
        std::thread consumer([&] {
            const char* d;
            std::size_t n;
            pop_rc = r.pop(&d, &n);
        });
        wait_until([&] { return r.consumer_parked(); });
        auto m = message(1, 8);
        ASSERT_EQ(r.push(m.data(), 8), kStored);  // wakes the consumer
        consumer.join();
        EXPECT_EQ(pop_rc.load(), kMessage);

        ASSERT_EQ(r.push(m.data(), 8), kStored);  // now full
        std::atomic<int> push_rc{99};
        std::thread producer([&] { push_rc = r.push(m.data(), 8); });
        wait_until([&] { return r.producer_parked(); });
        std::atomic<int> pop2{99};
        std::thread consumer2([&] {
            // consumer side of close: drain the one message, then park until close
            const char* d;
            std::size_t n;
            int rc = r.pop(&d, &n);
            if (rc == kMessage) rc = r.pop(&d, &n);
            if (rc == kMessage) rc = r.pop(&d, &n);
            pop2 = rc;
        });
        wait_until([&] { return push_rc.load() != 99; });  // room made by consumer2 lets the push finish
        EXPECT_EQ(push_rc.load(), kStored);
        wait_until([&] { return r.consumer_parked(); });
        r.close();
        consumer2.join();
        producer.join();
        EXPECT_EQ(pop2.load(), kClosed);
    }
}

// The timed waits return the empty or full result once their slice has
// passed, and a message or room that comes during the slice ends it.
TEST(RingTimedWait, SliceEndsWithEmptyOrFullUnlessSomethingArrives) {
    const timespec slice{0, 20'000'000};
    for (bool var : {false, true}) {
        Ring r(cfg(16, 1, false, false, true));
        const char* d;
        std::size_t n;
        EXPECT_EQ(var ? r.pop_var_for(&d, &n, slice) : r.pop_for(&d, &n, slice), kEmpty);
        auto m = message(1, 8);
        ASSERT_EQ(var ? r.push_var_for(m.data(), 8, slice) : r.push_for(m.data(), 8, slice), kStored);
        EXPECT_EQ(var ? r.push_var_for(m.data(), 8, slice) : r.push_for(m.data(), 8, slice), kFull);
        // A pop on another thread makes room while the push waits.
        const timespec long_slice{30, 0};
        std::thread consumer([&] {
            wait_until([&] { return r.producer_parked(); });
            const char* cd;
            std::size_t cn;
            (void)(var ? r.try_pop_var(&cd, &cn) : r.try_pop(&cd, &cn));
            r.release();
        });
        EXPECT_EQ(var ? r.push_var_for(m.data(), 8, long_slice) : r.push_for(m.data(), 8, long_slice), kStored);
        consumer.join();
        EXPECT_EQ(var ? r.pop_var_for(&d, &n, slice) : r.pop_for(&d, &n, slice), kMessage);
        r.release();
        r.close();
        EXPECT_EQ(var ? r.pop_var_for(&d, &n, long_slice) : r.pop_for(&d, &n, long_slice), kClosed);
    }
}

// Blocking pops racing close on an empty ring: every one returns, with
// kClosed (never hangs, never reports a message).
TEST(RingClose, BlockingPopRacingCloseAlwaysReturns) {
    for (int i = 0; i < 300; ++i) {
        Config c = cfg(8, 4);
        c.membarrier = i % 2 == 0;
        Ring r(c);
        std::atomic<int> rc{99};
        std::thread consumer([&] {
            const char* d;
            std::size_t n;
            rc = (i % 4 < 2) ? r.pop(&d, &n) : r.pop_var(&d, &n);
        });
        if (i % 3 == 0) std::this_thread::yield();
        r.close();
        consumer.join();
        EXPECT_EQ(rc.load(), kClosed);
    }
}

}  // namespace
}  // namespace velder::ring
