// Ring benchmark: velder's ring core beside boost::lockfree::spsc_queue, in
// one run, on the same two (pinned) threads.
//
//  * throughput: one producer calls try_push, one consumer try_pop, for
//    8-, 64- and 1024-byte messages; velder's fixed-size slots and
//    variable-size records against boost carrying the same fixed-size
//    payloads. Several rounds; median, min and max.
//  * wake-up latency: a consumer parked in a blocking pop, woken by a push,
//    against a bare futex wake round trip (the floor for any sleeping
//    consumer). Samples interleaved in blocks; p50 and p99.
//
//   bench_ring [--quick] [--rounds N] [--messages N] [--samples N] [--json]
#include <boost/lockfree/spsc_queue.hpp>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ring/spsc_ring.hpp"

namespace {

using velder::ring::Config;
using velder::ring::Ring;
using clock_type = std::chrono::steady_clock;

uint64_t now_ns() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now().time_since_epoch()).count());
}

// ------------------------------------------------------------ pinning

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int i = 0; i < CPU_SETSIZE; ++i)
        if (CPU_ISSET(i, &set)) out.push_back(i);
    return out;
}

// The hyperthread siblings of `cpu` (including itself), from sysfs.
std::vector<int> siblings(int cpu) {
    std::ifstream f("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/thread_siblings_list");
    std::string s;
    std::vector<int> out;
    if (!(f >> s)) return out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(',', i);
        if (j == std::string::npos) j = s.size();
        const std::string part = s.substr(i, j - i);
        const size_t dash = part.find('-');
        const int a = std::atoi(part.c_str());
        const int b = dash == std::string::npos ? a : std::atoi(part.c_str() + dash + 1);
        for (int k = a; k <= b; ++k) out.push_back(k);
        i = j + 1;
    }
    return out;
}

// Two CPUs on different cores when possible; -1 when pinning is not possible.
std::pair<int, int> pick_cpus() {
    const auto cpus = allowed_cpus();
    if (cpus.size() < 2) return {-1, -1};
    const auto sib = siblings(cpus[0]);
    for (size_t i = 1; i < cpus.size(); ++i)
        if (std::find(sib.begin(), sib.end(), cpus[i]) == sib.end()) return {cpus[0], cpus[i]};
    return {cpus[0], cpus[1]};
}

std::pair<int, int> g_cpus{-1, -1};

void pin(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);
}

// Runs producer and consumer on the two CPUs, started together; returns the
// wall time in seconds from the start signal until both are done.
//
// Each side copies what it reads per message (counts, sizes, the ring's
// address) into locals of its own thread and keeps its running results
// there, writing them to the caller once at the end: the caller's frame
// (the captured variables and the closures themselves) sits on a few cache
// lines, and a side that wrote there per message while the other read
// there would make the two threads trade those lines on every message, a
// cost of the benchmark rather than of the queue.
double run_pair(const std::function<void()>& producer, const std::function<void()>& consumer) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto wrap = [&](int cpu, const std::function<void()>& body) {
        return std::thread([&, cpu] {
            pin(cpu);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) velder::sync::cpu_relax();
            body();
        });
    };
    std::thread c = wrap(g_cpus.second, consumer);
    std::thread p = wrap(g_cpus.first, producer);
    while (ready.load() < 2) std::this_thread::yield();
    const auto t0 = clock_type::now();
    go.store(true, std::memory_order_release);
    p.join();
    c.join();
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

// ------------------------------------------------------------ throughput

constexpr size_t kCapacity = 4096;

template <size_t N>
struct Payload {
    std::array<char, N> bytes;
};

struct Stats {
    double median, min, max;
};

Stats stats_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

// Messages per second through velder's ring (fixed slots or records).
double velder_round(size_t size, bool var, uint64_t count) {
    Config c;
    c.slot_size = size;
    c.capacity = kCapacity;
    Ring ring(c);
    uint64_t sum = 0;
    const double secs = run_pair(
        [&] {
            Ring* const r = &ring;
            const uint64_t total = count;
            const size_t bytes = size;
            const bool records = var;
            std::vector<char> msg(bytes, 'x');
            for (uint64_t i = 0; i < total; ++i) {
                std::memcpy(msg.data(), &i, std::min<size_t>(8, bytes));
                if (records) {
                    while (r->try_push_var(msg.data(), bytes) <= 0) velder::sync::cpu_relax();
                } else {
                    while (r->try_push(msg.data(), bytes) <= 0) velder::sync::cpu_relax();
                }
            }
        },
        [&] {
            Ring* const r = &ring;
            const uint64_t total = count;
            const bool records = var;
            uint64_t own_sum = 0;
            const char* d;
            size_t n;
            for (uint64_t i = 0; i < total; ++i) {
                if (records) {
                    while (r->try_pop_var(&d, &n) != 1) velder::sync::cpu_relax();
                } else {
                    while (r->try_pop(&d, &n) != 1) velder::sync::cpu_relax();
                }
                uint64_t v = 0;
                std::memcpy(&v, d, std::min<size_t>(8, n));
                own_sum += v;
            }
            sum = own_sum;
        });
    if (size >= 8 && sum != count * (count - 1) / 2) std::fprintf(stderr, "velder: wrong checksum\n");
    return static_cast<double>(count) / secs;
}

template <size_t N>
double boost_round(uint64_t count) {
    auto q = std::make_unique<boost::lockfree::spsc_queue<Payload<N>>>(kCapacity);
    uint64_t sum = 0;
    const double secs = run_pair(
        [&] {
            auto* const queue = q.get();
            const uint64_t total = count;
            Payload<N> msg;
            msg.bytes.fill('x');
            for (uint64_t i = 0; i < total; ++i) {
                std::memcpy(msg.bytes.data(), &i, std::min<size_t>(8, N));
                while (!queue->push(msg)) velder::sync::cpu_relax();
            }
        },
        [&] {
            auto* const queue = q.get();
            const uint64_t total = count;
            uint64_t own_sum = 0;
            Payload<N> msg;
            for (uint64_t i = 0; i < total; ++i) {
                while (!queue->pop(msg)) velder::sync::cpu_relax();
                uint64_t v = 0;
                std::memcpy(&v, msg.bytes.data(), std::min<size_t>(8, N));
                own_sum += v;
            }
            sum = own_sum;
        });
    if (N >= 8 && sum != count * (count - 1) / 2) std::fprintf(stderr, "boost: wrong checksum\n");
    return static_cast<double>(count) / secs;
}

double boost_round_for(size_t size, uint64_t count) {
    switch (size) {
        case 8:
            return boost_round<8>(count);
        case 64:
            return boost_round<64>(count);
        default:
            return boost_round<1024>(count);
    }
}

// ------------------------------------------------------------ default ring, small messages

// The ring as the dispatchers make it (16384 slots of 2 KiB, 32 MiB), carrying
// 64-byte messages: a fixed-size message takes one line of its cell (128
// bytes apart) and an eighth of a line of lengths, where the variable-size
// records are packed, 72 bytes each.
// Each side may spend some iterations per message (`work` on the consumer,
// standing in for the Python delivery; `prod_work` on the producer, standing
// in for making the message); a producer that finds the ring full retries the
// way real producers do: spin, then sched_yield. `fresh` makes a new ring per
// round, so the round also pays for touching the ring's pages the first time.
struct SmallCase {
    const char* name;
    bool var;       // variable-size records instead of fixed-size slots
    bool fresh;     // a new ring per round
    int work;       // consumer iterations per message
    bool prefetch;  // Config::prefetch
    int prod_work;  // producer iterations per message
};

// Producer: the wait between retries of a refused push.
void retry_backoff(int& spins) {
    if (++spins <= 64) {
        velder::sync::cpu_relax();
    } else {
        sched_yield();
    }
}

Config small_config(const SmallCase& k) {
    Config c;
    c.prefetch = k.prefetch;
    return c;
}

double small_round(const SmallCase& k, Ring* reused, uint64_t count) {
    std::unique_ptr<Ring> own;
    Ring* ring = reused;
    if (k.fresh) {
        own = std::make_unique<Ring>(small_config(k));
        ring = own.get();
    }
    constexpr size_t size = 64;
    uint64_t sum = 0;
    const double secs = run_pair(
        [&] {
            Ring* const r = ring;
            const uint64_t total = count;
            const bool records = k.var;
            const int work = k.prod_work;
            volatile uint64_t psink = 0;  // this thread's own work
            char msg[size] = {};
            for (uint64_t i = 0; i < total; ++i) {
                std::memcpy(msg, &i, 8);
                for (int w = 0; w < work; ++w) psink = psink + 1;
                int spins = 0;
                if (records) {
                    while (r->try_push_var(msg, size) <= 0) retry_backoff(spins);
                } else {
                    while (r->try_push(msg, size) <= 0) retry_backoff(spins);
                }
            }
        },
        [&] {
            Ring* const r = ring;
            const uint64_t total = count;
            const bool records = k.var;
            const int work = k.work;
            volatile uint64_t sink = 0;  // this thread's own work
            uint64_t own_sum = 0;
            const char* d;
            size_t n;
            for (uint64_t i = 0; i < total; ++i) {
                if (records) {
                    while (r->try_pop_var(&d, &n) != 1) velder::sync::cpu_relax();
                } else {
                    while (r->try_pop(&d, &n) != 1) velder::sync::cpu_relax();
                }
                uint64_t v = 0;
                std::memcpy(&v, d, 8);
                own_sum += v;
                for (int w = 0; w < work; ++w) sink = sink + 1;
            }
            sum = own_sum;
        });
    if (sum != count * (count - 1) / 2) std::fprintf(stderr, "%s: wrong checksum\n", k.name);
    return static_cast<double>(count) / secs;
}

// ------------------------------------------------------------ wake-up latency

// Parked pop: the consumer sleeps in pop(); the producer waits until it is
// parked (plus a pause so that it is asleep in the kernel), stamps, pushes.
std::vector<double> velder_wake_samples(int samples) {
    Config c;
    c.slot_size = 64;
    c.capacity = 64;
    Ring ring(c);
    std::vector<double> out;
    std::atomic<uint64_t> woke_at{0};
    std::atomic<int> acks{0};
    std::thread consumer([&] {
        pin(g_cpus.second);
        const char* d;
        size_t n;
        while (ring.pop(&d, &n) == 1) {
            woke_at.store(now_ns(), std::memory_order_relaxed);
            acks.fetch_add(1, std::memory_order_release);
        }
    });
    pin(g_cpus.first);
    char msg[64] = {};
    for (int i = 0; i < samples; ++i) {
        while (!ring.consumer_parked()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const uint64_t t0 = now_ns();
        ring.try_push(msg, sizeof msg);
        while (acks.load(std::memory_order_acquire) != i + 1) velder::sync::cpu_relax();
        out.push_back(static_cast<double>(woke_at.load(std::memory_order_relaxed) - t0));
    }
    ring.close();
    consumer.join();
    return out;
}

// Bare futex: the same shape with nothing but a flag word and the syscalls.
std::vector<double> futex_wake_samples(int samples) {
    std::atomic<uint32_t> word{0};
    std::atomic<uint32_t> sleeping{0};
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> woke_at{0};
    std::atomic<int> acks{0};
    std::vector<double> out;
    std::thread sleeper([&] {
        pin(g_cpus.second);
        while (!stop.load()) {
            sleeping.store(1, std::memory_order_seq_cst);
            while (word.load(std::memory_order_acquire) == 0) velder::sync::futex_wait(&word, 0);
            woke_at.store(now_ns(), std::memory_order_relaxed);
            sleeping.store(0, std::memory_order_relaxed);
            word.store(0, std::memory_order_relaxed);
            acks.fetch_add(1, std::memory_order_release);
        }
    });
    pin(g_cpus.first);
    for (int i = 0; i < samples; ++i) {
        while (!sleeping.load()) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const uint64_t t0 = now_ns();
        if (i + 1 == samples) stop.store(true);
        word.store(1, std::memory_order_release);
        velder::sync::futex_wake(&word, 1);
        while (acks.load(std::memory_order_acquire) != i + 1) velder::sync::cpu_relax();
        out.push_back(static_cast<double>(woke_at.load(std::memory_order_relaxed) - t0));
    }
    sleeper.join();
    return out;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false, json = false;
    int rounds = 5, samples = 2000;
    uint64_t messages = 10'000'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick") {
            quick = true;
            rounds = 3;
            samples = 400;
            messages = 2'000'000;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--messages" && i + 1 < argc) {
            messages = std::max<uint64_t>(1000, std::strtoull(argv[++i], nullptr, 10));
        } else if (a == "--samples" && i + 1 < argc) {
            samples = std::max(10, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--rounds N] [--messages N] [--samples N] [--json]\n", argv[0]);
            return 2;
        }
    }
    g_cpus = pick_cpus();
    std::printf("ring benchmark: %d rounds of %llu messages, capacity %zu, cpus %d and %d%s, wake handshake %s\n",
                rounds, static_cast<unsigned long long>(messages), kCapacity, g_cpus.first, g_cpus.second,
                g_cpus.first < 0 ? " (not pinned)" : "",
                velder::sync::membarrier_available() ? "membarrier" : "fences");

    struct Row {
        size_t size;
        Stats fixed, var, boost;
    };
    std::vector<Row> rows;
    for (size_t size : {size_t{8}, size_t{64}, size_t{1024}}) {
        std::vector<double> f, v, b;
        const uint64_t count = size == 1024 ? messages / 4 : messages;
        for (int r = 0; r < rounds; ++r) {  // interleaved, so drift hits all three alike
            f.push_back(velder_round(size, false, count));
            v.push_back(velder_round(size, true, count));
            b.push_back(boost_round_for(size, count));
        }
        rows.push_back({size, stats_of(f), stats_of(v), stats_of(b)});
    }

    // Default ring, 64-byte messages: every case once per round, interleaved.
    const SmallCase small_cases[] = {
        // name, variable size, new ring per round, consumer work, prefetch, producer work
        {"fixed", false, false, 0, true, 0},
        {"fixed, no prefetch", false, false, 0, false, 0},
        {"variable", true, false, 0, true, 0},
        {"fixed, both sides work", false, false, 30, true, 30},
        {"fixed, both sides work, no prefetch", false, false, 30, false, 30},
        {"variable, both sides work", true, false, 30, true, 30},
        {"fixed, slow consumer", false, false, 60, true, 0},
        {"fixed, slow consumer, no prefetch", false, false, 60, false, 0},
        {"variable, slow consumer", true, false, 60, true, 0},
        {"fixed, new ring", false, true, 0, true, 0},
        {"variable, new ring", true, true, 0, true, 0},
    };
    constexpr size_t n_small = sizeof small_cases / sizeof small_cases[0];
    std::vector<std::vector<double>> small(n_small);
    {
        // One ring per case that keeps its ring between rounds.
        std::vector<std::unique_ptr<Ring>> reused(n_small);
        for (size_t i = 0; i < n_small; ++i)
            if (!small_cases[i].fresh) reused[i] = std::make_unique<Ring>(small_config(small_cases[i]));
        const uint64_t count = messages / 5;
        for (int r = 0; r < rounds; ++r)
            for (size_t i = 0; i < n_small; ++i) small[i].push_back(small_round(small_cases[i], reused[i].get(), count));
    }

    std::vector<double> ring_lat, futex_lat;
    const int blocks = 10;
    for (int blk = 0; blk < blocks; ++blk) {
        auto a = velder_wake_samples(samples / blocks);
        auto b = futex_wake_samples(samples / blocks);
        ring_lat.insert(ring_lat.end(), a.begin(), a.end());
        futex_lat.insert(futex_lat.end(), b.begin(), b.end());
    }
    const double rp50 = percentile(ring_lat, 0.5), rp99 = percentile(ring_lat, 0.99);
    const double fp50 = percentile(futex_lat, 0.5), fp99 = percentile(futex_lat, 0.99);

    std::printf("\n%-6s %-28s %-28s %-28s %-8s %-8s\n", "bytes", "velder fixed Mmsg/s", "velder variable Mmsg/s",
                "boost spsc_queue Mmsg/s", "fixed/b", "var/b");
    auto cell = [](const Stats& s) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%7.2f (%6.2f..%6.2f)", s.median / 1e6, s.min / 1e6, s.max / 1e6);
        return std::string(buf);
    };
    for (const auto& r : rows)
        std::printf("%-6zu %-28s %-28s %-28s %-8.2f %-8.2f\n", r.size, cell(r.fixed).c_str(), cell(r.var).c_str(),
                    cell(r.boost).c_str(), r.fixed.median / r.boost.median, r.var.median / r.boost.median);
    std::printf("\ndefault ring (%zu slots of %zu bytes), 64-byte messages, producer retries (spin, then "
                "sched_yield):\n",
                Config{}.capacity, Config{}.slot_size);
    for (size_t i = 0; i < n_small; ++i) {
        const Stats st = stats_of(small[i]);
        std::printf("  %-36s %s Mmsg/s\n", small_cases[i].name, cell(st).c_str());
    }
    std::printf("\nwake-up latency (%zu samples each): parked pop p50 %.0f ns (p99 %.0f), bare futex p50 %.0f ns "
                "(p99 %.0f), ratio p50 %.2f\n",
                ring_lat.size(), rp50, rp99, fp50, fp99, rp50 / fp50);
    const Row& r64 = rows[1];
    std::printf("targets: 64-byte fixed >= 1.0x boost: %.2fx (%s); parked-pop p50 <= 2x bare futex: %.2fx (%s)\n",
                r64.fixed.median / r64.boost.median, r64.fixed.median >= r64.boost.median ? "met" : "missed",
                rp50 / fp50, rp50 <= 2 * fp50 ? "met" : "missed");
    if (json) {
        std::printf("JSON {\"rows\": [");
        for (size_t i = 0; i < rows.size(); ++i)
            std::printf("%s{\"bytes\": %zu, \"fixed\": %.0f, \"variable\": %.0f, \"boost\": %.0f}", i ? ", " : "",
                        rows[i].size, rows[i].fixed.median, rows[i].var.median, rows[i].boost.median);
        std::printf("], \"default_ring_64\": {");
        for (size_t i = 0; i < n_small; ++i)
            std::printf("%s\"%s\": %.0f", i ? ", " : "", small_cases[i].name, stats_of(small[i]).median);
        std::printf("}, \"wake_p50_ns\": %.0f, \"futex_p50_ns\": %.0f}\n", rp50, fp50);
    }
    (void)quick;
    return 0;
}
