// libFuzzer target for the ring's variable-size record path (and its
// meeting with the fixed family). The input is a small program: three bytes
// choose the configuration, then each byte is an operation (with argument
// bytes after it) run against both the ring and a reference model, a
// std::deque of the records stored and not yet taken. One thread plays both
// roles, so every result is determined and checked exactly:
//   * every popped record equals the model's (after any records that
//     overwrite mode dropped, which dropped() must count one for one);
//   * result codes: -1 exactly for records longer than max_var_message(),
//     -2 after close, -3 once the other family owns the ring, 2 only with
//     overwrite and only while records are unread, 0 (full) never when the
//     consumer has caught up (nothing stored, nothing held in place),
//     whatever the length and wherever the tail is;
//   * a message handed out stays intact until the consumer's next call,
//     whatever the producer pushes meanwhile; release() reports it;
//   * size() matches the model; after close the ring drains to -2.
// Any mismatch aborts, which libFuzzer reports with the input.
#include "ring/spsc_ring.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>

namespace {

using velder::ring::Config;
using velder::ring::Ring;

[[noreturn]] void fail(const char* what, long a = 0, long b = 0) {
    std::fprintf(stderr, "ring model mismatch: %s (%ld, %ld)\n", what, a, b);
    std::abort();
}
#define CHECK(cond, ...) \
    do {                 \
        if (!(cond)) fail(#cond __VA_OPT__(,) __VA_ARGS__); \
    } while (0)

struct Input {
    const uint8_t* p;
    size_t n;
    uint8_t byte() {
        if (!n) return 0;
        --n;
        return *p++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
};

std::string record(uint64_t seq, size_t len) {
    std::string s(len, '\0');
    for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((seq * 131 + i * 7 + (i >> 8)) & 0xff);
    for (size_t i = 0; i < 8 && i < len; ++i) s[i] = static_cast<char>(seq >> (8 * i));
    return s;
}

enum class Fam { none, fixed, var };

struct Harness {
    Config cfg;
    Ring ring;
    std::deque<std::string> model;  // stored, not yet taken (without overwrite: exact)
    Fam fam = Fam::none;
    bool closed = false;
    bool outstanding = false;  // last consumer call handed out a message
    bool in_place = false;     // ... a pointer into the ring, whose room it keeps
    const char* held = nullptr;  // its pointer and expected bytes
    std::string held_bytes;
    uint64_t seq = 0;
    uint64_t dropped_seen = 0;

    explicit Harness(const Config& c) : cfg(c), ring(c) {}

    size_t max_var() const { return ring.max_var_message(); }

    // Consumer side: the last message must still be intact at its next call.
    void before_consumer_call() {
        if (held) CHECK(std::string(held, held_bytes.size()) == held_bytes);
        held = nullptr;
        outstanding = false;
        in_place = false;
    }

    // Nothing stored and nothing held: every push that fits at all stores.
    bool caught_up() const { return model.empty() && !in_place; }

    void push(bool var, bool may_wait, size_t len) {
        // A waiting push could wait for ever here, but not on a ring that
        // must take the message at once.
        if (may_wait && cfg.block_on_full && !cfg.overwrite && !closed && !caught_up()) may_wait = false;
        const std::string rec = record(seq, len);
        int rc;
        if (var) rc = may_wait ? ring.push_var(rec.data(), len) : ring.try_push_var(rec.data(), len);
        else rc = may_wait ? ring.push(rec.data(), len) : ring.try_push(rec.data(), len);
        const Fam want = var ? Fam::var : Fam::fixed;
        const size_t limit = var ? max_var() : cfg.slot_size;
        if (closed) {
            CHECK(rc == velder::ring::kClosed, rc);
            return;
        }
        if (fam != Fam::none && fam != want) {
            CHECK(rc == velder::ring::kWrongFamily, rc);
            return;
        }
        if (len > limit) {
            CHECK(rc == velder::ring::kNeverFits, rc, static_cast<long>(len));
            return;
        }
        CHECK(rc >= 0 && rc <= 2, rc);
        if (rc == velder::ring::kStoredDropped) CHECK(cfg.overwrite && !model.empty());
        if (cfg.overwrite) CHECK(rc > 0, rc);
        if (rc == 0) {
            // Full: there must be something stored or held in place, which
            // the consumer's next step gives back.
            CHECK(!caught_up(), rc, static_cast<long>(len));
            if (!var) CHECK(model.size() + (in_place ? 1 : 0) >= cfg.capacity, rc);
            return;
        }
        fam = want;
        model.push_back(rec);
        ++seq;
    }

    // Returns the pop result.
    int pop(bool var, bool wait) {
        if (wait && model.empty() && !closed) wait = false;  // would wait for ever
        before_consumer_call();
        const char* data = nullptr;
        size_t len = 0;
        int rc;
        if (var) rc = wait ? ring.pop_var(&data, &len) : ring.try_pop_var(&data, &len);
        else rc = wait ? ring.pop(&data, &len) : ring.try_pop(&data, &len);
        const Fam want = var ? Fam::var : Fam::fixed;
        if (fam != Fam::none && fam != want) {
            CHECK(rc == velder::ring::kWrongFamily, rc);
            return rc;
        }
        const uint64_t dropped = ring.dropped();
        CHECK(dropped >= dropped_seen);
        size_t skip = static_cast<size_t>(dropped - dropped_seen);
        if (!cfg.overwrite) CHECK(skip == 0, static_cast<long>(skip));
        dropped_seen = dropped;
        CHECK(skip <= model.size(), static_cast<long>(skip), static_cast<long>(model.size()));
        model.erase(model.begin(), model.begin() + static_cast<long>(skip));
        if (rc != velder::ring::kMessage) {
            CHECK(model.empty(), rc, static_cast<long>(model.size()));
            CHECK(rc == (closed ? velder::ring::kClosed : velder::ring::kEmpty), rc);
            return rc;
        }
        CHECK(!model.empty());
        CHECK(len == model.front().size(), static_cast<long>(len), static_cast<long>(model.front().size()));
        CHECK(std::string(data, len) == model.front());
        held = data;
        held_bytes = model.front();
        outstanding = true;
        // Handed out in place: with zerocopy, or a record longer than the
        // copy buffer (slot_size rounded up to 8); never with overwrite.
        in_place = !cfg.overwrite && (cfg.zerocopy || (var && len > ((cfg.slot_size + 7) & ~size_t{7})));
        model.pop_front();
        return rc;
    }

    void release() {
        const bool had = outstanding;
        before_consumer_call();
        CHECK(ring.release() == (had ? 1 : 0), had);
    }

    void check_size() {
        const size_t s = ring.size();
        const size_t m = model.size();
        // With overwrite the model learns of drops only at the next pop.
        if (cfg.overwrite) CHECK(s <= m, static_cast<long>(s), static_cast<long>(m));
        else CHECK(s == m || (s == m + 1 && outstanding), static_cast<long>(s), static_cast<long>(m));
        CHECK(ring.closed() == closed);
    }

    // Once the consumer has caught up, the first push of any record that
    // fits the ring stores it (with overwrite: without reporting a loss),
    // wherever the tail is; a waiting push returns at once.
    void catch_up_then_push(size_t len, bool may_wait) {
        if (closed || fam == Fam::fixed) return;
        len %= max_var() + 1;
        while (pop(true, false) == velder::ring::kMessage) {
        }
        CHECK(caught_up(), static_cast<long>(model.size()));
        push(true, may_wait, len);
        CHECK(model.size() == 1, static_cast<long>(len));
    }

    void finish() {
        ring.close();
        closed = true;
        const Fam f = fam;
        while (pop(f != Fam::fixed, true) == velder::ring::kMessage) {
        }
        CHECK(model.empty(), static_cast<long>(model.size()));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in{data, size};
    Config c;
    c.slot_size = 1 + in.byte() % 64;
    c.capacity = 1 + in.byte() % 8;
    const uint8_t flags = in.byte();
    c.overwrite = flags & 1;
    c.zerocopy = flags & 2;
    c.block_on_full = flags & 4;
    c.membarrier = flags & 8;
    Harness h(c);
    auto length = [&](uint8_t sel) -> size_t {
        const size_t m = h.max_var();
        switch (sel & 7) {
            case 0: return 0;
            case 1: return m;
            case 2: return m + 1;
            case 3: return c.slot_size + (sel >> 3) % 3;  // around the copy limit
            default: return in.word() % (m + 9);
        }
    };
    for (int steps = 0; in.n && steps < 4096; ++steps) {
        const uint8_t op = in.byte();
        switch (op % 10) {
            case 0: h.push(true, false, length(in.byte())); break;
            case 1: h.push(true, true, length(in.byte())); break;
            case 2: h.pop(true, false); break;
            case 3: h.pop(true, true); break;
            case 4: h.release(); break;
            case 5:
                if ((op >> 4) == 0) {
                    h.ring.close();
                    h.closed = true;
                }
                break;
            case 6: h.push(false, op & 16, in.byte() % (c.slot_size + 2)); break;
            case 7: h.pop(false, op & 16); break;
            case 8: h.check_size(); break;
            case 9: h.catch_up_then_push(in.word(), op & 16); break;
        }
    }
    h.check_size();
    h.finish();
    return 0;
}
