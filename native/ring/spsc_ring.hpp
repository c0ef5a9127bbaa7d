// velder's single-producer single-consumer ring of byte messages.
//
// One producer thread calls the push operations, one consumer thread the pop
// operations and release(); size(), close() and the observers may be called
// from any thread. Handing a role to another thread needs outside
// synchronisation (a thread start or join, a mutex, the GIL...).
//
// Two message families share one allocation; the first stored message fixes
// which one a ring uses, and operations of the other family are refused with
// kWrongFamily from then on (before that, pops of either family find the
// ring empty):
//   * fixed:    `capacity` slots; each holds one message of at most
//               `slot_size` bytes.
//   * variable: length-prefixed records in a byte ring of capacity * slot_size
//               bytes (rounded up to a multiple of 8). A record takes 8 bytes
//               of header plus its payload rounded up to 8; a record never
//               wraps: when it does not fit before the end, the same push
//               skips the rest of the ring and stores it at the start. A
//               push reports full only when the record fits nowhere; an
//               empty ring (nothing stored or held) takes any record. The
//               largest payload is ring bytes - 8 (and at most 2^32 - 2).
//
// Results (the same values as VELDER_SPSC_* in <velder/spsc_queue.h>):
//   push:  1 stored, 2 stored after overwriting older unread messages
//          (overwrite mode), 0 full (nothing stored), -1 never fits,
//          -2 closed, -3 wrong family, -4 NULL data with a non-zero length.
//   pop:   1 message at the outputs, 0 empty, -2 closed and drained,
//          -3 wrong family, -4 NULL output pointers.
//
// Modes, fixed at construction:
//   * overwrite:     a push into a full ring drops the oldest messages
//                    instead of failing. The producer never waits for the
//                    consumer; the consumer copies each message out and
//                    validates the copy against the producer's published
//                    "oldest intact position", so it never hands out a torn
//                    or half-overwritten message; messages it lost are
//                    counted in dropped(). zerocopy has no effect here.
//   * zerocopy:      a pop hands out a pointer into the ring; the message's
//                    room stays reserved until the consumer's next call
//                    (pop of either kind, release). Without zerocopy a message
//                    of at most slot_size bytes is copied to a consumer-side
//                    buffer and its room is given back at once; a longer
//                    variable-size record is handed out in place, as with
//                    zerocopy.
//   * block_on_full: push()/push_var() wait for room (or close); try_push()
//                    and try_push_var() never wait. Without it push() is
//                    try_push().
//
// Pointer validity: the outputs of any pop stay readable until the
// consumer's next pop or release() (release() ends them at once).
//
// Blocking pops spin briefly, then park on a futex; a producer pays for a
// wake-up system call only when the consumer announced that it sleeps.
//
// close(): pushes are refused from then on (-2), blocked pushes and pops
// return; messages stored before close can still be popped, and once the
// ring is drained every pop returns -2 at once.
//
// Memory: one aligned allocation for the slots or records and one for the
// consumer-side copy buffer, both made by the constructor; nothing is
// allocated per message.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "sync/park.hpp"

namespace velder::ring {

// The waiting and waking primitives the ring's two sides park with.
using sync::cpu_relax;
using sync::heavy_barrier;
using sync::kLine;
using sync::light_barrier;
using sync::membarrier_available;
using sync::ParkingSpot;
using sync::thread_fence;

// Results of push and pop operations.
enum Result : int {
    kStored = 1,
    kStoredDropped = 2,
    kMessage = 1,
    kFull = 0,
    kEmpty = 0,
    kNeverFits = -1,
    kClosed = -2,
    kWrongFamily = -3,
    kInvalid = -4,
};

enum class Family : uint32_t { none = 0, fixed = 1, variable = 2 };

struct Config {
    std::size_t slot_size = 2048;
    std::size_t capacity = 16384;
    bool overwrite = false;
    bool zerocopy = false;
    bool block_on_full = false;
    // Use membarrier(2) for the wake handshake when the kernel offers it;
    // false forces full fences on both sides (tests exercise both).
    bool membarrier = true;
    // Both sides prefetch fixed-size slots ahead of their pushes and pops
    // (see prefetch_slot); false turns it off (the benchmark compares both).
    bool prefetch = true;
};

// Largest allocation a ring may ask for (slots or records, 1 TiB).
inline constexpr std::size_t kMaxBytes = std::size_t{1} << 40;

enum class ConfigError { ok, zero_slot_size, zero_capacity, overflow, too_large };

inline constexpr std::size_t round8(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }

// Fixed-size slots keep a payload of up to kCell bytes in a dense array of
// kCell-byte cells, one per slot, and the messages' length words in an
// array of their own (eight to a cache line). With slots larger than that,
// a longer payload goes to the slot's own room in a third area
// (round8(slot_size) bytes per slot), whole, so that it stays contiguous.
// Small messages in big slots thus follow each other a cell apart, where a
// stream of slot-sized strides would take a new line and often a new page
// per message and leave the hardware's prefetchers nothing to follow; and a
// message of up to a cache line takes one line of payload, not two, since
// its length word is not in front of it. Slots of at most kCell bytes are
// cells of round8(slot_size) bytes and no rooms.
inline constexpr std::size_t kCell = 128;

// Bytes one fixed-size slot takes in the ring's allocation: its length
// word, its cell and, for slots longer than a cell, its room.
inline constexpr std::size_t fixed_slot_bytes(std::size_t slot_size) noexcept {
    return round8(slot_size) <= kCell ? 8 + round8(slot_size) : 8 + kCell + round8(slot_size);
}

// Validates a configuration; on success stores the size of the slot area.
inline ConfigError check_config(const Config& c, std::size_t* bytes = nullptr) noexcept {
    if (c.slot_size == 0) return ConfigError::zero_slot_size;
    if (c.capacity == 0) return ConfigError::zero_capacity;
    if (c.slot_size > kMaxBytes) return ConfigError::too_large;  // also keeps round8 from wrapping
    std::size_t total = 0;
    if (__builtin_mul_overflow(c.capacity, fixed_slot_bytes(c.slot_size), &total)) return ConfigError::overflow;
    if (total > kMaxBytes) return ConfigError::too_large;
    if (bytes) *bytes = total;
    return ConfigError::ok;
}

class Ring {
public:
    // Throws std::invalid_argument for a configuration that check_config()
    // refuses and std::bad_alloc when the memory cannot be had.
    explicit Ring(const Config& c)
        : slot_size_(c.slot_size),
          capacity_(c.capacity),
          overwrite_(c.overwrite),
          zerocopy_(c.zerocopy && !c.overwrite),
          block_on_full_(c.block_on_full && !c.overwrite),
          asym_(c.membarrier && membarrier_available()),
          prefetch_(c.prefetch && c.capacity > kAhead) {
        std::size_t bytes = 0;
        if (check_config(c, &bytes) != ConfigError::ok) throw std::invalid_argument("invalid ring configuration");
        split_ = round8(slot_size_) > kCell;
        stride_ = split_ ? kCell : round8(slot_size_);
        inline_max_ = split_ ? kCell : slot_size_;
        ring_bytes_ = round8(capacity_ * slot_size_);  // <= bytes: cannot overflow
        max_var_ = std::min<std::size_t>(ring_bytes_ - 8, kPadLen - 1);
        copy_cap_ = overwrite_ ? std::max(round8(slot_size_), ring_bytes_) : zerocopy_ ? 0 : round8(slot_size_);
        // One spare line at the end keeps the last slot off a neighbour's line.
        buf_.reset(static_cast<char*>(::operator new(bytes + kLine, std::align_val_t{kLine})));
        if (split_) rooms_ = buf_.get() + capacity_ * kCell;
        lens_ = buf_.get() + capacity_ * stride_ + (split_ ? capacity_ * round8(slot_size_) : 0);
        if (copy_cap_) copy_.reset(static_cast<char*>(::operator new(copy_cap_ + kLine, std::align_val_t{kLine})));
    }

    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;

    // ------------------------------------------------------------ producer

    // Producer: stores one fixed-size message, never waits.
    int try_push(const char* data, std::size_t len) noexcept { return push_fixed(data, len); }
    // Producer: as try_push; with block_on_full waits for room or close.
    int push(const char* data, std::size_t len) noexcept {
        for (;;) {
            const int rc = push_fixed(data, len);
            if (rc != kFull || !block_on_full_) return rc;
            wait_for_room();
        }
    }
    // Producer: as push, waiting at most about `slice` for room; a push that
    // still finds the ring full then returns kFull. For callers that wait in
    // slices (to run signal handlers between them, or to honour a timeout).
    int push_for(const char* data, std::size_t len, const timespec& slice) noexcept {
        const int rc = push_fixed(data, len);
        if (rc != kFull || !block_on_full_) return rc;
        wait_for_room(&slice);
        return push_fixed(data, len);
    }
    // Producer: stores one variable-size record, never waits.
    int try_push_var(const char* data, std::size_t len) noexcept { return push_var_record(data, len); }
    // Producer: as try_push_var; with block_on_full waits for room or close.
    int push_var(const char* data, std::size_t len) noexcept {
        for (;;) {
            const int rc = push_var_record(data, len);
            if (rc != kFull || !block_on_full_) return rc;
            wait_for_room();
        }
    }

    // Producer: push_for for variable-size records.
    int push_var_for(const char* data, std::size_t len, const timespec& slice) noexcept {
        const int rc = push_var_record(data, len);
        if (rc != kFull || !block_on_full_) return rc;
        wait_for_room(&slice);
        return push_var_record(data, len);
    }

    // ------------------------------------------------------------ consumer

    // Consumer: takes one fixed-size message if there is one.
    int try_pop(const char** data, std::size_t* len) noexcept { return pop_any<false>(data, len); }
    // Consumer: takes one fixed-size message, waiting for it or for close.
    int pop(const char** data, std::size_t* len) noexcept { return pop_wait<false>(data, len); }
    // Consumer: takes one variable-size record if there is one.
    int try_pop_var(const char** data, std::size_t* len) noexcept { return pop_any<true>(data, len); }
    // Consumer: takes one variable-size record, waiting for it or for close.
    int pop_var(const char** data, std::size_t* len) noexcept { return pop_wait<true>(data, len); }

    // Consumer: as pop / pop_var, waiting at most about `slice`; kEmpty when
    // nothing arrived meanwhile (see push_for).
    int pop_for(const char** data, std::size_t* len, const timespec& slice) noexcept {
        return pop_wait_for<false>(data, len, slice);
    }
    int pop_var_for(const char** data, std::size_t* len, const timespec& slice) noexcept {
        return pop_wait_for<true>(data, len, slice);
    }

    // Consumer: ends the validity of the last popped message and gives its
    // room back. Returns 1 if a message was outstanding, else 0.
    int release() noexcept {
        const bool had = outstanding_;
        settle();
        return had ? 1 : 0;
    }

    // ------------------------------------------------------------ any thread

    // Any thread: marks the ring closed and wakes every waiter.
    void close() noexcept {
        closed_.store(true, std::memory_order_seq_cst);
        cons_park_.wake_all();  // release increments publish closed_ to woken sleepers
        prod_park_.wake_all();
    }

    // Any thread: messages stored and not yet taken (a snapshot).
    [[nodiscard]] std::size_t size() const noexcept {
        const Family f = family_.load(std::memory_order_acquire);
        uint64_t t, h;
        if (f == Family::variable) {
            // acquire loads: a snapshot; the counters only grow.
            h = std::max(head_seq_.load(std::memory_order_acquire), lo_seq_pub_.load(std::memory_order_acquire));
            t = tail_seq_.load(std::memory_order_acquire);
        } else {
            h = std::max({head_.load(std::memory_order_acquire), head_seq_.load(std::memory_order_acquire),
                          lo_.load(std::memory_order_acquire)});
            t = tail_.load(std::memory_order_acquire);
        }
        return t > h ? static_cast<std::size_t>(t - h) : 0;
    }

    [[nodiscard]] bool closed() const noexcept { return closed_.load(std::memory_order_acquire); }
    [[nodiscard]] Family family() const noexcept { return family_.load(std::memory_order_acquire); }
    // Any thread: messages the consumer lost to overwriting so far. relaxed:
    // a statistic that orders no other memory; the count only grows.
    [[nodiscard]] uint64_t dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }
    // Any thread: true while a blocking pop is parked (or about to be).
    [[nodiscard]] bool consumer_parked() const noexcept { return cons_park_.parked(); }
    // Any thread: true while a blocking push is parked (or about to be).
    [[nodiscard]] bool producer_parked() const noexcept { return prod_park_.parked(); }

    [[nodiscard]] std::size_t slot_size() const noexcept { return slot_size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }
    [[nodiscard]] bool overwrite() const noexcept { return overwrite_; }
    [[nodiscard]] bool zerocopy() const noexcept { return zerocopy_; }
    [[nodiscard]] bool block_on_full() const noexcept { return block_on_full_; }
    // Largest payload of a variable-size record.
    [[nodiscard]] std::size_t max_var_message() const noexcept { return max_var_; }

private:
    static constexpr uint32_t kPadLen = 0xFFFFFFFFu;  // record header length of a skipped tail
    static constexpr int kSpins = 256;                 // polls before parking
    static constexpr std::size_t kAhead = 16;          // fixed-size slots prefetched ahead of use

    struct AlignedFree {
        void operator()(char* p) const noexcept { ::operator delete(p, std::align_val_t{kLine}); }
    };

    // --------------------------------------------------------- word access
    // Overwrite mode reads records that the producer may be rewriting at the
    // same time, so every access to slot memory is then a relaxed atomic
    // word access; the copy is validated afterwards (see pop_overwrite_*).
    // Without overwrite the indices keep the two sides apart and plain
    // memcpy is used.

    static uint64_t* word(char* p) noexcept { return reinterpret_cast<uint64_t*>(p); }
    static void store_word(char* p, uint64_t w) noexcept {
        std::atomic_ref<uint64_t>(*word(p)).store(w, std::memory_order_relaxed);
    }
    static uint64_t load_word(char* p) noexcept {
        return std::atomic_ref<uint64_t>(*word(p)).load(std::memory_order_relaxed);
    }
    static void copy_in_atomic(char* dst, const char* src, std::size_t n) noexcept {
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            uint64_t w;
            std::memcpy(&w, src + i, 8);
            store_word(dst + i, w);
        }
        if (i < n) {
            uint64_t w = 0;
            std::memcpy(&w, src + i, n - i);
            store_word(dst + i, w);
        }
    }
    static void copy_out_atomic(char* dst, char* src, std::size_t n) noexcept {
        for (std::size_t i = 0; i < n; i += 8) {
            const uint64_t w = load_word(src + i);
            std::memcpy(dst + i, &w, 8);  // dst has room for n rounded up to 8
        }
    }
    static uint64_t load_plain(const char* p) noexcept {
        uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    }
    static void store_plain(char* p, uint64_t w) noexcept { std::memcpy(p, &w, 8); }
    static uint64_t var_header(std::size_t len, uint32_t seq) noexcept {
        return static_cast<uint64_t>(len) | (static_cast<uint64_t>(seq) << 32);
    }

    // ----------------------------------------------------- producer helpers

    // Producer: common refusals before any room is looked at.
    int push_precheck(const char* data, std::size_t len, Family want) const noexcept {
        if (data == nullptr && len != 0) return kInvalid;
        // relaxed: close() orders nothing that a push depends on; a push
        // racing close may still be stored, and can then still be popped.
        if (closed_.load(std::memory_order_relaxed)) return kClosed;
        if (fam_p_ != want && fam_p_ != Family::none) return kWrongFamily;
        return kStored;
    }

    // Producer: publishes the new tail and wakes a parked consumer.
    void publish_tail(uint64_t t, Family want) noexcept {
        if (fam_p_ == Family::none) {
            fam_p_ = want;
            // relaxed: published to the consumer by the release store of tail_.
            family_.store(want, std::memory_order_relaxed);
        }
        tail_pos_ = t;
        // release: the message bytes (and the family) are visible to a
        // consumer that reads this tail with acquire.
        tail_.store(t, std::memory_order_release);
        light_barrier(asym_);
        cons_park_.wake_if_parked();
    }

    // Producer, variable family: reads the consumer's head. head_cache_
    // may already be past it, at the end of a covered pad (see
    // push_var_record), so it only moves forward.
    void refresh_head() noexcept {
        // acquire: the consumer's reads of the bytes we reuse happen before
        // our writes to them.
        head_cache_ = std::max(head_cache_, head_.load(std::memory_order_acquire));
    }

    // Producer: spins, then parks until the consumer moved its head past
    // what we last knew of it, or the ring was closed (or `timeout` passed,
    // when given).
    void wait_for_room(const timespec* timeout = nullptr) noexcept {
        const uint64_t seen = head_cache_;
        auto ready = [&] {
            return head_.load(std::memory_order_acquire) > seen || closed_.load(std::memory_order_acquire);
        };
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return;
            cpu_relax();
        }
        prod_park_.park(asym_, ready, timeout);
    }

    // The cell of fixed-size slot `idx`: the payload if that is at most
    // inline_max_ bytes long.
    char* cell(std::size_t idx) const noexcept { return buf_.get() + idx * stride_; }
    // The length word of fixed-size slot `idx`.
    char* length_word(std::size_t idx) const noexcept { return lens_ + idx * 8; }
    // Where the payload of `n` bytes of slot `idx` (cell `c`) lives.
    char* payload(std::size_t idx, char* c, std::size_t n) const noexcept {
        return n <= inline_max_ ? c : rooms_ + idx * round8(slot_size_);
    }

    // Either side: asks the CPU to fetch slot `idx`'s length word and the
    // first line of its cell (the second too when cells are the whole slot
    // and longer than a line), taken modulo the capacity, for writing on the
    // producer side, so that a push or pop seldom waits for a line the other
    // side touched last. Only a hint that reads and writes nothing, so it is
    // sound whatever the other side is doing; each side asks only for slots
    // the other is done with (published ones for the consumer, free ones for
    // the producer), because pulling a line the other side is still using
    // would slow it.
    template <bool ForWrite>
    void prefetch_slot(std::size_t idx) const noexcept {
        if (idx >= capacity_) idx -= capacity_;
        const char* p = cell(idx);
        const bool second = !split_ && stride_ > 64;
        if constexpr (ForWrite) {
            // Into the outer caches: the producer writes the slot a few
            // messages later and never reads it.
            __builtin_prefetch(length_word(idx), 1, 2);
            __builtin_prefetch(p, 1, 2);
            if (second) __builtin_prefetch(p + 64, 1, 2);
        } else {
            __builtin_prefetch(length_word(idx), 0, 3);
            __builtin_prefetch(p, 0, 3);
            if (second) __builtin_prefetch(p + 64, 0, 3);
        }
    }

    int push_fixed(const char* data, std::size_t len) noexcept {
        const int pre = push_precheck(data, len, Family::fixed);
        if (pre != kStored) return pre;
        if (len > slot_size_) return kNeverFits;
        const uint64_t t = tail_pos_;  // only written by the producer
        char* slot = cell(tail_off_);
        char* body = payload(tail_off_, slot, len);
        int rc = kStored;
        if (!overwrite_) {
            if (t - head_cache_ >= capacity_) {
                // acquire: the consumer's reads of the slot we reuse happen
                // before our writes to it.
                head_cache_ = head_.load(std::memory_order_acquire);
                if (t - head_cache_ >= capacity_) return kFull;
            }
            store_plain(length_word(tail_off_), len);
            if (len) std::memcpy(body, data, len);
            // The slot kAhead on is free by the head we know of: the consumer
            // is done with it, so fetching it for writing takes nothing from it.
            if (prefetch_ && t + 1 + kAhead - head_cache_ < capacity_) prefetch_slot<true>(tail_off_ + kAhead);
        } else {
            if (t >= capacity_) {
                // Position t - capacity is about to be overwritten: announce
                // the new oldest intact position before touching the slot.
                // release: a consumer that reads this lo_ with acquire also
                // sees the tail it was computed from.
                lo_.store(t + 1 - capacity_, std::memory_order_release);
                // Orders the store above before the slot writes below: a
                // consumer whose copy saw any of them and then runs an acquire
                // fence reads this lo_ (or a later one) and discards the copy.
                thread_fence(std::memory_order_release);
                if (t - head_cache_ >= capacity_) {
                    head_cache_ = head_.load(std::memory_order_acquire);  // acquire: see above
                    if (t - head_cache_ >= capacity_) rc = kStoredDropped;
                }
            }
            store_word(length_word(tail_off_), len);
            copy_in_atomic(body, data, len);
        }
        if (++tail_off_ == capacity_) tail_off_ = 0;
        publish_tail(t + 1, Family::fixed);
        return rc;
    }

    int push_var_record(const char* data, std::size_t len) noexcept {
        const int pre = push_precheck(data, len, Family::variable);
        if (pre != kStored) return pre;
        if (len > max_var_) return kNeverFits;
        const std::size_t need = 8 + round8(len);
        if (overwrite_) return push_var_overwrite(data, len, need);
        char* const base = buf_.get();
        const uint64_t t = tail_pos_;  // only written by the producer
        const std::size_t room_end = ring_bytes_ - tail_off_;
        // A record that does not fit before the end goes to the start of the
        // ring, behind a pad that skips the rest; both are stored (or
        // neither) and published together.
        const std::size_t pad = room_end < need ? room_end : 0;
        const uint64_t end = t + pad + need;
        bool covered = false;
        if (end - head_cache_ > ring_bytes_) {
            refresh_head();
            if (end - head_cache_ > ring_bytes_) {
                // Pad and record together are longer than the ring: the
                // record at the start would cover the pad's header. That is
                // sound only when the consumer has given back everything up
                // to t, so that the pad is the next thing it looks at; it
                // then skips the pad without reading it, because the tail is
                // more than a ring ahead of it (see pop_plain_var).
                // Otherwise the consumer has a record to take (a pad is
                // never published alone), and taking it makes the room.
                if (pad == 0 || head_cache_ != t) return kFull;
                covered = true;
            }
        }
        std::size_t off = tail_off_;
        if (pad) {
            if (!covered) store_plain(base + off, var_header(kPadLen, 0));
            off = 0;
        }
        store_plain(base + off, var_header(len, static_cast<uint32_t>(rec_seq_)));
        if (len) std::memcpy(base + off + 8, data, len);
        off += need;
        tail_off_ = off == ring_bytes_ ? 0 : off;
        // The consumer reads nothing of a covered pad: its bytes are free
        // as soon as they are published, as if the consumer had already
        // skipped them.
        if (covered) head_cache_ = t + pad;
        ++rec_seq_;
        tail_seq_.store(rec_seq_, std::memory_order_relaxed);  // relaxed: size() snapshot only
        // One release store publishes the pad header and the record: a
        // consumer sees both or neither.
        publish_tail(end, Family::variable);
        return kStored;
    }

    int push_var_overwrite(const char* data, std::size_t len, std::size_t need) noexcept {
        char* const base = buf_.get();
        const uint64_t t = tail_pos_;  // only written by the producer
        const std::size_t room_end = ring_bytes_ - tail_off_;
        const std::size_t pad = room_end < need ? room_end : 0;
        const std::size_t total = pad + need;
        int rc = kStored;
        if (t + total > ring_bytes_) {
            // Bytes below `limit` (as positions) are about to be rewritten:
            // walk the oldest records forward past them. They are complete
            // records this thread wrote, so their headers are trustworthy.
            const uint64_t limit = t + total - ring_bytes_;
            if (lo_pos_ < limit) {
                uint64_t drop_end = 0;  // end of the last record (not pad) dropped here
                while (lo_pos_ < limit) {
                    if (lo_pos_ >= t) {
                        // Pad and record together are longer than the ring:
                        // the record at the start of the next lap covers even
                        // the pad header, so nothing older survives.
                        lo_pos_ = t + pad;
                        lo_off_ = 0;
                        lo_seq_ = rec_seq_;
                        break;
                    }
                    const uint64_t hdr = load_word(base + lo_off_);
                    const uint32_t l = static_cast<uint32_t>(hdr);
                    std::size_t step;
                    if (l == kPadLen) {
                        step = ring_bytes_ - lo_off_;
                    } else {
                        step = 8 + round8(l);
                        ++lo_seq_;
                        drop_end = lo_pos_ + step;
                    }
                    lo_pos_ += step;
                    lo_off_ += step;
                    if (lo_off_ == ring_bytes_) lo_off_ = 0;
                }
                lo_seq_pub_.store(lo_seq_, std::memory_order_relaxed);  // relaxed: size() snapshot only
                // release / fence: as in push_fixed's overwrite branch.
                lo_.store(lo_pos_, std::memory_order_release);
                thread_fence(std::memory_order_release);
                // Unread messages were lost only if the consumer had not taken
                // the last record dropped; a pad, or records it had already
                // taken, are no loss (its head is always at a record or pad).
                if (head_cache_ < drop_end) {
                    head_cache_ = head_.load(std::memory_order_acquire);  // acquire: as in push_fixed
                    if (head_cache_ < drop_end) rc = kStoredDropped;
                }
            }
        }
        std::size_t off = tail_off_;
        if (pad) {
            store_word(base + off, var_header(kPadLen, 0));
            off = 0;
        }
        store_word(base + off, var_header(len, static_cast<uint32_t>(rec_seq_)));
        copy_in_atomic(base + off + 8, data, len);
        off += need;
        tail_off_ = off == ring_bytes_ ? 0 : off;
        ++rec_seq_;
        tail_seq_.store(rec_seq_, std::memory_order_relaxed);  // relaxed: size() snapshot only
        publish_tail(t + total, Family::variable);
        return rc;
    }

    // ----------------------------------------------------- consumer helpers

    // Consumer: gives back the room of a message handed out in place.
    void settle() noexcept {
        outstanding_ = false;
        if (unpublished_) {
            unpublished_ = false;
            publish_head(head_pos_);
        }
    }

    // Consumer: publishes the new head and wakes a producer parked for room.
    void publish_head(uint64_t h) noexcept {
        // release: our reads of the slots below h happen before the producer
        // reuses them.
        head_.store(h, std::memory_order_release);
        if (block_on_full_) {
            light_barrier(asym_);
            prod_park_.wake_if_parked();
        }
    }

    // Consumer: checks the family. Returns kMessage to go on, else the result.
    int family_check(Family want) noexcept {
        if (fam_c_ == want) return kMessage;
        if (fam_c_ == Family::none) {
            const bool was_closed = closed_.load(std::memory_order_acquire);
            const Family f = family_.load(std::memory_order_acquire);  // acquire: pairs with tail_'s release
            if (f == Family::none) return was_closed ? kClosed : kEmpty;
            fam_c_ = f;
            if (f == want) return kMessage;
        }
        return kWrongFamily;
    }

    // Consumer: refreshes the cached tail when `h` reached it; true when a
    // message may be there. On false, *rc is kEmpty or kClosed.
    bool refresh_tail(uint64_t h, int* rc) noexcept {
        if (h < tail_cache_) return true;
        // closed_ first: a message stored before close is then seen by the
        // tail load that follows, so close never hides stored messages.
        const bool was_closed = closed_.load(std::memory_order_acquire);
        // acquire: pairs with publish_tail(); the message bytes are visible.
        tail_cache_ = tail_.load(std::memory_order_acquire);
        if (h < tail_cache_) return true;
        *rc = was_closed ? kClosed : kEmpty;
        return false;
    }

    void add_dropped(uint64_t n) noexcept {
        // relaxed: a statistic; only the consumer writes it.
        dropped_.store(dropped_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    template <bool Var>
    int pop_any(const char** data, std::size_t* len) noexcept {
        if (data == nullptr || len == nullptr) return kInvalid;
        settle();
        const int fam = family_check(Var ? Family::variable : Family::fixed);
        if (fam != kMessage) return fam;
        if constexpr (Var)
            return overwrite_ ? pop_overwrite_var(data, len) : pop_plain_var(data, len);
        else
            return overwrite_ ? pop_overwrite_fixed(data, len) : pop_plain_fixed(data, len);
    }

    template <bool Var>
    int pop_wait(const char** data, std::size_t* len) noexcept {
        for (;;) {
            const int rc = pop_any<Var>(data, len);
            if (rc != kEmpty) return rc;
            wait_for_data();
        }
    }

    template <bool Var>
    int pop_wait_for(const char** data, std::size_t* len, const timespec& slice) noexcept {
        const int rc = pop_any<Var>(data, len);
        if (rc != kEmpty) return rc;
        wait_for_data(&slice);
        return pop_any<Var>(data, len);
    }

    // Consumer: spins, then parks until the tail moved past our head or the
    // ring was closed (or `timeout` passed, when given).
    void wait_for_data(const timespec* timeout = nullptr) noexcept {
        const uint64_t h = head_pos_;
        auto ready = [&] {
            return tail_.load(std::memory_order_acquire) != h || closed_.load(std::memory_order_acquire);
        };
        for (int i = 0; i < kSpins; ++i) {
            if (ready()) return;
            cpu_relax();
        }
        cons_park_.park(asym_, ready, timeout);
    }

    int pop_plain_fixed(const char** data, std::size_t* len) noexcept {
        const uint64_t h = head_pos_;  // only written by the consumer
        int rc;
        if (!refresh_tail(h, &rc)) return rc;
        char* slot = cell(head_off_);
        if (prefetch_ && h + kAhead < tail_cache_) prefetch_slot<false>(head_off_ + kAhead);
        const std::size_t n = static_cast<std::size_t>(load_plain(length_word(head_off_)));
        char* body = payload(head_off_, slot, n);
        head_pos_ = h + 1;
        if (++head_off_ == capacity_) head_off_ = 0;
        outstanding_ = true;
        *len = n;
        if (zerocopy_) {
            *data = body;
            unpublished_ = true;  // room given back by the next call
            head_seq_.store(head_pos_, std::memory_order_relaxed);  // relaxed: size() snapshot only
        } else {
            if (n) std::memcpy(copy_.get(), body, n);
            *data = copy_.get();
            publish_head(head_pos_);
        }
        return kMessage;
    }

    int pop_plain_var(const char** data, std::size_t* len) noexcept {
        char* const base = buf_.get();
        for (;;) {
            const uint64_t h = head_pos_;  // only written by the consumer
            int rc;
            if (!refresh_tail(h, &rc)) return rc;
            // A tail more than a ring ahead of us means the record at the
            // start of the ring covers the header of the pad we are at: the
            // producer stores that only when we had given back everything,
            // and otherwise never gets more than a ring ahead of our head.
            // Skip the pad without reading it. Our tail_cache_ is past h, so
            // it came (acquire) from the one store that published pad and
            // record together, or from a later one; the record's bytes are
            // visible.
            const bool covered = tail_cache_ - h > ring_bytes_;
            const uint32_t n = covered ? kPadLen : static_cast<uint32_t>(load_plain(base + head_off_));
            if (n == kPadLen) {  // skipped tail of the ring
                head_pos_ = h + (ring_bytes_ - head_off_);
                head_off_ = 0;
                publish_head(head_pos_);
                continue;
            }
            char* rec = base + head_off_;
            const std::size_t need = 8 + round8(n);
            head_pos_ = h + need;
            head_off_ += need;
            if (head_off_ == ring_bytes_) head_off_ = 0;
            ++head_seq_local_;
            head_seq_.store(head_seq_local_, std::memory_order_relaxed);  // relaxed: size() snapshot only
            outstanding_ = true;
            *len = n;
            if (zerocopy_ || n > copy_cap_) {
                *data = rec + 8;
                unpublished_ = true;  // room given back by the next call
            } else {
                if (n) std::memcpy(copy_.get(), rec + 8, n);
                *data = copy_.get();
                publish_head(head_pos_);
            }
            return kMessage;
        }
    }

    // Consumer, overwrite mode: copies the message at our head out and
    // accepts the copy only if lo_, read after an acquire fence, shows that
    // the producer had not started rewriting it (seqlock-style validation).
    int pop_overwrite_fixed(const char** data, std::size_t* len) noexcept {
        uint64_t h = head_pos_;  // only written by the consumer
        char* const copy = copy_.get();
        for (;;) {
            // acquire: pairs with the release store of lo_; tail_ is at least
            // the value lo_ was computed from.
            const uint64_t lo = lo_.load(std::memory_order_acquire);
            if (h < lo) {
                add_dropped(lo - h);
                h = lo;
                head_off_ = static_cast<std::size_t>(h % capacity_);
            }
            int rc;
            if (!refresh_tail(h, &rc)) {
                if (h != head_pos_) {
                    head_pos_ = h;
                    publish_head(h);
                }
                return rc;
            }
            char* slot = cell(head_off_);
            const uint64_t n = load_word(length_word(head_off_));
            const bool sane = n <= slot_size_;
            if (sane) copy_out_atomic(copy, payload(head_off_, slot, static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
            thread_fence(std::memory_order_acquire);
            // relaxed: ordered by the fence above.
            if (lo_.load(std::memory_order_relaxed) > h || !sane) continue;  // overrun while copying
            head_pos_ = h + 1;
            if (++head_off_ == capacity_) head_off_ = 0;
            publish_head(head_pos_);
            outstanding_ = true;
            *data = copy;
            *len = static_cast<std::size_t>(n);
            return kMessage;
        }
    }

    int pop_overwrite_var(const char** data, std::size_t* len) noexcept {
        uint64_t h = head_pos_;  // only written by the consumer
        std::size_t off = head_off_;
        char* const base = buf_.get();
        char* const copy = copy_.get();
        for (;;) {
            const uint64_t lo = lo_.load(std::memory_order_acquire);  // acquire: as in pop_overwrite_fixed
            if (h < lo) {
                h = lo;  // lo_ is always the start of a record; drops are counted by sequence
                off = static_cast<std::size_t>(h % ring_bytes_);
            }
            int rc;
            if (!refresh_tail(h, &rc)) {
                if (h != head_pos_) {
                    head_pos_ = h;
                    head_off_ = off;
                    publish_head(h);
                }
                return rc;
            }
            const uint64_t hdr = load_word(base + off);
            const uint32_t n = static_cast<uint32_t>(hdr);
            const uint32_t seq = static_cast<uint32_t>(hdr >> 32);
            const std::size_t need = n == kPadLen ? ring_bytes_ - off : 8 + round8(n);
            const bool sane = need <= ring_bytes_ - off;
            if (sane && n != kPadLen) copy_out_atomic(copy, base + off + 8, n);
            thread_fence(std::memory_order_acquire);
            // relaxed: ordered by the fence above.
            if (lo_.load(std::memory_order_relaxed) > h || !sane) continue;  // overrun while copying
            h += need;
            off += need;
            if (off == ring_bytes_) off = 0;
            if (n == kPadLen) continue;
            // Records carry the low 32 bits of their sequence; the gap to the
            // one we expected is what the producer overwrote before we came.
            const uint32_t gap = seq - static_cast<uint32_t>(next_seq_);
            if (gap) add_dropped(gap);
            next_seq_ += uint64_t{gap} + 1;
            head_pos_ = h;
            head_off_ = off;
            head_seq_.store(next_seq_, std::memory_order_relaxed);  // relaxed: size() snapshot only
            publish_head(h);
            outstanding_ = true;
            *data = copy;
            *len = n;
            return kMessage;
        }
    }

    // ------------------------------------------------------------ layout
    // Read-only after construction (and closed_, written once by close()).
    const std::size_t slot_size_;
    const std::size_t capacity_;
    const bool overwrite_;
    const bool zerocopy_;
    const bool block_on_full_;
    const bool asym_;
    const bool prefetch_;  // prefetch fixed-size slots ahead of use
    bool split_ = false;          // fixed-size payloads longer than a cell live in rooms_
    std::size_t stride_ = 0;      // bytes per fixed-size cell
    std::size_t inline_max_ = 0;  // longest fixed-size payload kept in its cell
    char* rooms_ = nullptr;       // split_: one round8(slot_size_) room per slot, after the cells
    char* lens_ = nullptr;        // the fixed-size slots' length words, after the cells and rooms
    std::size_t ring_bytes_ = 0;  // bytes of the variable-size record ring
    std::size_t max_var_ = 0;     // largest variable-size payload
    std::size_t copy_cap_ = 0;    // bytes of the consumer-side copy buffer
    std::unique_ptr<char, AlignedFree> buf_;
    std::unique_ptr<char, AlignedFree> copy_;  // consumer-side copies (null with zerocopy)
    std::atomic<bool> closed_{false};          // Any thread: set once by close()

    // Written by the producer, read by the consumer (and size()).
    alignas(kLine) std::atomic<uint64_t> tail_{0};  // next position to write (slots or bytes)
    std::atomic<uint64_t> lo_{0};                    // overwrite: oldest position still intact
    std::atomic<uint64_t> tail_seq_{0};              // variable: records stored so far
    std::atomic<uint64_t> lo_seq_pub_{0};            // variable overwrite: records overwritten so far
    std::atomic<Family> family_{Family::none};       // set once, before the first tail publish

    // Producer only.
    alignas(kLine) uint64_t tail_pos_ = 0;  // producer's copy of tail_
    std::size_t tail_off_ = 0;              // tail_pos_ as a slot index or byte offset
    uint64_t head_cache_ = 0;               // last head_ seen, or the end of a covered pad
    uint64_t lo_pos_ = 0;                   // variable overwrite: producer's copy of lo_
    std::size_t lo_off_ = 0;                // lo_pos_ as a byte offset
    uint64_t lo_seq_ = 0;                   // records before lo_pos_
    uint64_t rec_seq_ = 0;                  // variable: sequence of the next record
    Family fam_p_ = Family::none;           // producer's copy of family_

    // Written by the consumer, read by the producer (and size()).
    alignas(kLine) std::atomic<uint64_t> head_{0};  // next position to read; room below it is free
    std::atomic<uint64_t> head_seq_{0};              // variable: records taken or dropped; fixed: taken
    std::atomic<uint64_t> dropped_{0};               // overwrite: messages lost before being taken

    // Consumer only.
    alignas(kLine) uint64_t head_pos_ = 0;  // consumer's head, ahead of head_ while a message is held
    std::size_t head_off_ = 0;              // head_pos_ as a slot index or byte offset
    uint64_t tail_cache_ = 0;               // last tail_ seen
    uint64_t head_seq_local_ = 0;           // variable: records taken
    uint64_t next_seq_ = 0;                 // variable overwrite: sequence of the next record
    Family fam_c_ = Family::none;           // consumer's copy of family_
    bool outstanding_ = false;              // a popped message is still valid
    bool unpublished_ = false;              // head_pos_ not yet published (message held in place)

    ParkingSpot cons_park_;  // the consumer parks here; the producer wakes it
    ParkingSpot prod_park_;  // the producer parks here (block_on_full); the consumer wakes it
};

static_assert(alignof(Ring) == kLine, "the ring's sides must start on their own cache lines");
static_assert(sizeof(Ring) % kLine == 0, "the ring must not share its last line");

}  // namespace velder::ring
