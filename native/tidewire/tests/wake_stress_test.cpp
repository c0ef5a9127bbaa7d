// Stress of the dispatchers' native hot path, run under ThreadSanitizer by
// `make tsan`: producer threads push into their ring and notify through
// wake_protocol.hpp on a loopback UDP socket, receiver threads drain their
// ring and then wait in recvfrom on a duplicate of the socket, and close
// races delivery: it stops the receiver, closes the ring, retires the
// descriptor, closes the socket and binds a new socket (likely on the same
// descriptor number) to the old address, which must never get a datagram.
//
// A second case runs the whole channel of one dispatcher through repeated
// set-ups and closes while its producer keeps pushing: probe and publish,
// deliver, wake the receiver, retire, close, then the next set-up on a new
// socket, with a heir bound to every old address.
//
// A third case runs coalesced wake-ups: the receiver announces its wait and
// tries the ring again before sleeping, a producer sends only for an
// announced wait. Its receiver waits with a long timeout; a wait that times
// out while a message is in the ring is a lost wake-up and fails the case.
//
// VELDER_STRESS_ROUNDS sets the rounds (default 200, 40 under ThreadSanitizer).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ring/spsc_ring.hpp"
#include "tidewire/wake_protocol.hpp"

namespace velder::tidewire {
namespace {

#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultRounds = 40;
#else
constexpr int kDefaultRounds = 200;
#endif

int rounds() {
    const char* e = std::getenv("VELDER_STRESS_ROUNDS");
    return e ? std::atoi(e) : kDefaultRounds;
}

// The fields a dispatcher shares with its producers.
struct Shared {
    int sock_fd = -1;
    int senders = 0;
    sockaddr_in addr{};
    std::atomic<bool> running{true};
};

int bound_udp(uint16_t port, sockaddr_in* out) {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (out) *out = a;
    return fd;
}

struct Pair {
    ring::Ring ring{ring::Config{128, 16, false, false, false, true}};
    Shared sh;
    int recv_fd = -1;             // the receiver's own duplicate
    uint64_t pushed = 0, received = 0, bad = 0;
    std::atomic<uint64_t> progress{0};   // pushed, for the closer's start signal
};

void produce(Pair* p, uint64_t count) {
    char msg[64];
    for (uint64_t seq = 0; seq < count; ++seq) {
        std::memset(msg, static_cast<int>(seq & 0xff), sizeof msg);
        std::memcpy(msg, &seq, sizeof seq);
        int rc;
        while ((rc = p->ring.try_push(msg, sizeof msg)) == ring::kFull) std::this_thread::yield();
        if (rc <= 0) return;          // closed
        ++p->pushed;
        p->progress.store(p->pushed, std::memory_order_relaxed);
        notify_wakeup(p->sh.sock_fd, p->sh.senders, p->sh.addr);
    }
}

void receive(Pair* p) {
    char byte;
    uint64_t expect = 0;
    for (;;) {
        if (!p->sh.running.load(std::memory_order_seq_cst)) break;
        const char* data = nullptr;
        std::size_t len = 0;
        if (p->ring.try_pop(&data, &len) == 1) {
            uint64_t seq;
            std::memcpy(&seq, data, sizeof seq);
            if (len != 64 || seq != expect || static_cast<unsigned char>(data[63]) != (seq & 0xff)) ++p->bad;
            expect = seq + 1;
            ++p->received;
            continue;
        }
        (void)::recvfrom(p->recv_fd, &byte, 1, 0, nullptr, nullptr);
    }
}

// The set-up probe succeeds only when its datagram really comes back: a
// send that the kernel accepts towards another address must not count.
TEST(WakeProbe, SucceedsOnlyWhenTheDatagramArrives) {
    sockaddr_in own{}, other{};
    const int fd = bound_udp(0, &own);
    const int elsewhere = bound_udp(0, &other);
    ASSERT_GE(fd, 0);
    ASSERT_GE(elsewhere, 0);
    EXPECT_EQ(probe_wakeup(fd, own), 0);
    EXPECT_EQ(probe_wakeup(fd, other, 100), ETIMEDOUT);
    // Neither probe left its datagram behind on the probing socket.
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), -1);
    ::close(fd);
    ::close(elsewhere);
}

TEST(WakeStress, CloseRacesDeliveryAndNoDatagramReachesAReusedDescriptor) {
    constexpr int kPairs = 4;
    for (int round = 0; round < rounds(); ++round) {
        std::vector<Pair> pairs(kPairs);
        std::vector<std::thread> receivers, producers;
        for (Pair& p : pairs) {
            int fd = bound_udp(0, &p.sh.addr);
            ASSERT_GE(fd, 0);
            p.recv_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            ASSERT_GE(p.recv_fd, 0);
            timeval tv{0, 20000};     // a lost wake-up would only slow the receiver
            ::setsockopt(p.recv_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::atomic_ref<int>(p.sh.sock_fd).store(fd, std::memory_order_release);
        }
        for (Pair& p : pairs) receivers.emplace_back(receive, &p);
        for (Pair& p : pairs) producers.emplace_back(produce, &p, 1u << 20);
        // Close once every pair is delivering, at a point that varies by round.
        const uint64_t start = 16 + static_cast<uint64_t>(round % 8) * 64;
        for (Pair& p : pairs)
            while (p.progress.load(std::memory_order_relaxed) < start) std::this_thread::yield();
        std::vector<int> heirs;
        for (int i = 0; i < kPairs; ++i) {
            // close: stop the receiver, close the ring, retire, wake, close
            // the socket, join the receiver, which closes its duplicate.
            Pair& p = pairs[static_cast<std::size_t>(i)];
            p.sh.running.store(false, std::memory_order_seq_cst);
            p.ring.close();
            const int fd = std::atomic_ref<int>(p.sh.sock_fd).load(std::memory_order_seq_cst);
            if (retire_wakeup_fd(p.sh.sock_fd, p.sh.senders)) wait_for_senders(p.sh.senders);
            send_wakeup(fd, p.sh.addr);   // the closer's own last wake-up, before the socket goes
            ::close(fd);
            receivers[static_cast<std::size_t>(i)].join();
            ::close(p.recv_fd);
            // The producer may still be in its last notify: none may reach this.
            int heir = bound_udp(ntohs(p.sh.addr.sin_port), nullptr);
            ASSERT_GE(heir, 0);
            ::fcntl(heir, F_SETFL, O_NONBLOCK);
            heirs.push_back(heir);
        }
        for (std::thread& t : producers) t.join();
        for (Pair& p : pairs) {
            EXPECT_EQ(p.bad, 0u);
            EXPECT_LE(p.received, p.pushed);
            EXPECT_GT(p.pushed, 0u);
        }
        for (int heir : heirs) {
            char buf[8];
            EXPECT_EQ(::recv(heir, buf, sizeof buf, 0), -1) << "a datagram reached a socket opened after close";
            EXPECT_EQ(errno, EAGAIN);
            ::close(heir);
        }
    }
}

// One dispatcher's channel, set up and closed `cycles` times under a producer
// that never stops pushing; each set-up starts a new receiver on the same
// ring (the previous one joined first, so there is one consumer at a time).
TEST(WakeStress, ChannelReopenedUnderAPushingProducer) {
    const int cycles = std::max(8, rounds() / 2);
    ring::Ring ring{ring::Config{128, 16, false, false, false, true}};
    Shared sh;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> pushed{0};
    std::thread producer([&] {
        char msg[64];
        for (uint64_t seq = 0; !stop.load(std::memory_order_relaxed); ++seq) {
            std::memset(msg, static_cast<int>(seq & 0xff), sizeof msg);
            std::memcpy(msg, &seq, sizeof seq);
            while (ring.try_push(msg, sizeof msg) == ring::kFull) {
                if (stop.load(std::memory_order_relaxed)) return;
                std::this_thread::yield();
            }
            pushed.store(seq + 1, std::memory_order_relaxed);
            notify_wakeup(sh.sock_fd, sh.senders, sh.addr);
        }
    });
    uint64_t expect = 0, bad = 0;     // the current receiver's (joined before the next)
    std::atomic<uint64_t> received{0};  // also watched by the closer
    std::vector<int> heirs;
    for (int c = 0; c < cycles; ++c) {
        // Set-up: a new socket, its address complete before the descriptor
        // is published (no producer reads addr while sock_fd is -1).
        sockaddr_in addr{};
        int fd = bound_udp(0, &addr);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(probe_wakeup(fd, addr), 0);
        sh.addr = addr;
        const int recv_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(recv_fd, 0);
        timeval tv{0, 20000};
        ::setsockopt(recv_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::atomic<bool> running{true};
        const uint64_t start = received.load(std::memory_order_relaxed);
        std::thread receiver([&] {
            char byte;
            while (running.load(std::memory_order_seq_cst)) {
                const char* data = nullptr;
                std::size_t len = 0;
                if (ring.try_pop(&data, &len) == 1) {
                    uint64_t seq;
                    std::memcpy(&seq, data, sizeof seq);
                    if (len != 64 || seq != expect || static_cast<unsigned char>(data[63]) != (seq & 0xff)) ++bad;
                    expect = seq + 1;
                    received.fetch_add(1, std::memory_order_relaxed);
                    continue;
                }
                (void)::recvfrom(recv_fd, &byte, 1, 0, nullptr, nullptr);
            }
        });
        publish_wakeup_fd(sh.sock_fd, fd);
        // Let deliveries flow for a while (bounded: the receiver may be slow).
        for (int spin = 0; spin < 20000 && received.load(std::memory_order_relaxed) - start < 64; ++spin)
            std::this_thread::yield();
        // Close: stop, wake, retire, close the socket, join the receiver.
        running.store(false, std::memory_order_seq_cst);
        wake_receiver(sh.sock_fd, sh.addr);
        if (retire_wakeup_fd(sh.sock_fd, sh.senders)) wait_for_senders(sh.senders);
        ::close(fd);
        receiver.join();
        ::close(recv_fd);
        int heir = bound_udp(ntohs(addr.sin_port), nullptr);
        ASSERT_GE(heir, 0);
        ::fcntl(heir, F_SETFL, O_NONBLOCK);
        heirs.push_back(heir);
    }
    stop.store(true, std::memory_order_relaxed);
    producer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_GT(received.load(), 0u);
    EXPECT_LE(received.load(), pushed.load());
    for (int heir : heirs) {
        char buf[8];
        EXPECT_EQ(::recv(heir, buf, sizeof buf, 0), -1) << "a datagram reached a socket opened after close";
        EXPECT_EQ(errno, EAGAIN);
        ::close(heir);
    }
}

// Coalesced wake-ups: the producer pushes in bursts with pauses of varying
// length, so the receiver keeps going to sleep at different points of the
// producer's push; every sleep must end with a datagram while the ring
// holds a message, and a burst costs at most one datagram per announcement.
// Both barrier kinds: full fences, and the asymmetric pair (membarrier)
// where the kernel has it.
TEST(WakeStress, CoalescedWakeupsAreNeverLost) {
    const int cycles = std::max(4, rounds() / 10);
    for (int c = 0; c < 2 * cycles; ++c) {
        const bool asymmetric = c % 2 == 1 && sync::membarrier_available();
        ring::Ring ring{ring::Config{128, 16, false, false, false, true}};
        Shared sh;
        int waiting = 0;
        int fd = bound_udp(0, &sh.addr);
        ASSERT_GE(fd, 0);
        const int recv_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(recv_fd, 0);
        timeval tv{2, 0};  // only a lost wake-up lets a wait run this long
        ::setsockopt(recv_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        publish_wakeup_fd(sh.sock_fd, fd);
        constexpr uint64_t kCount = 20000;
        std::atomic<uint64_t> sent{0};
        uint64_t received = 0, bad = 0, lost = 0, announced = 0, datagrams = 0;
        std::thread receiver([&] {
            char byte;
            uint64_t expect = 0;
            auto take = [&] {
                const char* data = nullptr;
                std::size_t len = 0;
                if (ring.try_pop(&data, &len) != 1) return false;
                uint64_t seq;
                std::memcpy(&seq, data, sizeof seq);
                if (len != 64 || seq != expect) ++bad;
                expect = seq + 1;
                ++received;
                return true;
            };
            while (sh.running.load(std::memory_order_seq_cst)) {
                if (take()) continue;
                announce_wait(waiting, asymmetric);
                ++announced;
                if (take()) {
                    withdraw_wait(waiting);
                    continue;
                }
                if (::recvfrom(recv_fd, &byte, 1, 0, nullptr, nullptr) == 1) {
                    ++datagrams;
                    continue;
                }
                // Timed out: lost if a message waits (the closer's wake-up
                // comes after running is cleared, so a stop is not a loss).
                if (ring.size() != 0 && sh.running.load(std::memory_order_seq_cst)) ++lost;
            }
        });
        std::atomic<uint64_t> stranded{0};  // bursts the receiver slept past
        std::thread producer([&] {
            char msg[64] = {};
            unsigned rnd = static_cast<unsigned>(c) * 7919u + 1;
            auto next_rnd = [&] { return (rnd = rnd * 1103515245u + 12345u) >> 8; };
            uint64_t seq = 0;
            while (seq < kCount) {
                // A burst of 1 to 32 messages with short, varying gaps, so the
                // receiver's failed pop and announcement fall between pushes...
                const unsigned burst = 1 + next_rnd() % 32;
                for (unsigned b = 0; b < burst && seq < kCount; ++b, ++seq) {
                    std::memcpy(msg, &seq, sizeof seq);
                    while (ring.try_push(msg, sizeof msg) == ring::kFull) std::this_thread::yield();
                    if (claim_wakeup(waiting, asymmetric)) {
                        notify_wakeup(sh.sock_fd, sh.senders, sh.addr);
                        sent.fetch_add(1, std::memory_order_relaxed);
                    }
                    const unsigned gap = next_rnd() % 256;
                    for (unsigned i = 0; i < gap; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
                }
                // ...then no push until the receiver has drained the ring: a
                // wake-up lost for the burst's last message leaves it there.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (ring.size() != 0) {
                    if (std::chrono::steady_clock::now() > until) {
                        stranded.fetch_add(1, std::memory_order_relaxed);
                        return;
                    }
                    std::this_thread::yield();
                }
            }
        });
        producer.join();
        EXPECT_EQ(stranded.load(), 0u) << "a message stayed in the ring while the receiver slept";
        sh.running.store(false, std::memory_order_seq_cst);
        ring.close();
        wake_receiver(sh.sock_fd, sh.addr);  // the close's own wake-up, whatever the flag says
        receiver.join();
        if (retire_wakeup_fd(sh.sock_fd, sh.senders)) wait_for_senders(sh.senders);
        ::close(fd);
        ::close(recv_fd);
        EXPECT_EQ(lost, 0u);
        EXPECT_EQ(bad, 0u);
        EXPECT_EQ(received, kCount);
        EXPECT_LE(sent.load(), announced);
        EXPECT_LT(sent.load(), kCount) << "coalescing sent a datagram per message";
        EXPECT_LE(datagrams, sent.load() + 1);
    }
}

}  // namespace
}  // namespace velder::tidewire
