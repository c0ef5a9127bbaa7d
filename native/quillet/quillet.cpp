// libquillet: one line per call, written with a single write(2) under a
// process-wide mutex so that concurrent threads never interleave.
#include "velder/quillet.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include <unistd.h>

namespace {

std::mutex g_write_mutex;             // serialises whole lines
std::atomic<int> g_fd{2};             // destination descriptor; changed under g_write_mutex
std::atomic<int> g_level{QUILLET_DEBUG};  // lines below this level are dropped
std::atomic<unsigned long long> g_lines{0};  // lines written so far (a statistic)

const char* level_name(int level) noexcept {
    if (level >= QUILLET_ERROR) return "ERROR";
    if (level >= QUILLET_WARN) return "WARN";
    if (level >= QUILLET_INFO) return "INFO";
    return "DEBUG";
}

// Appends `msg` with newlines and carriage returns escaped, so one call is
// always one line.
void append_escaped(std::string& out, const char* msg) {
    for (const char* p = msg; *p != '\0'; ++p) {
        if (*p == '\n') out += "\\n";
        else if (*p == '\r') out += "\\r";
        else out += *p;
    }
}

// Writes all of `line`, retrying short writes and EINTR.
int write_all(int fd, const std::string& line) noexcept {
    size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

int emit(int level, const char* name, const char* msg) noexcept {
    // relaxed: the level guards no other memory; a line logged while another
    // thread changes the level may go either way, as with any racing change.
    if (level < g_level.load(std::memory_order_relaxed)) return 0;
    try {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm utc{};
        gmtime_r(&ts.tv_sec, &utc);
        char stamp[48];
        size_t len = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
        snprintf(stamp + len, sizeof stamp - len, ".%06ldZ", ts.tv_nsec / 1000);

        std::string line;
        line.reserve(64 + (msg ? strlen(msg) : 0));
        line += stamp;
        line += ' ';
        line += level_name(level);
        line += ' ';
        append_escaped(line, name ? name : "velder");
        line += ": ";
        if (msg) append_escaped(line, msg);
        line += '\n';

        std::lock_guard<std::mutex> lock(g_write_mutex);
        // relaxed: quillet_set_fd changes g_fd only under the mutex held
        // here, so the mutex already orders it; g_lines is a counter that
        // orders nothing.
        int rc = write_all(g_fd.load(std::memory_order_relaxed), line);
        if (rc >= 0) g_lines.fetch_add(1, std::memory_order_relaxed);
        return rc;
    } catch (...) {  // allocation failure: report, never throw into C callers
        errno = ENOMEM;
        return -1;
    }
}

}  // namespace

extern "C" {

int quillet_log(int level, const char* name, const char* msg) { return emit(level, name, msg); }

int quillet_logf(int level, const char* name, const char* fmt, ...) {
    if (level < g_level.load(std::memory_order_relaxed)) return 0;  // relaxed: as in emit()
    if (fmt == nullptr) return emit(level, name, nullptr);
    va_list ap;
    va_start(ap, fmt);
    va_list ap2;
    va_copy(ap2, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, fmt, ap);
    va_end(ap);
    int rc;
    if (n < 0) {
        rc = -1;
    } else if (static_cast<size_t>(n) < sizeof small) {
        rc = emit(level, name, small);
    } else {
        try {
            std::string big(static_cast<size_t>(n) + 1, '\0');
            vsnprintf(big.data(), big.size(), fmt, ap2);
            rc = emit(level, name, big.c_str());
        } catch (...) {
            errno = ENOMEM;
            rc = -1;
        }
    }
    va_end(ap2);
    return rc;
}

int quillet_set_level(int level) { return g_level.exchange(level); }

int quillet_get_level(void) { return g_level.load(); }

int quillet_set_fd(int fd) {
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> lock(g_write_mutex);  // no line is cut across descriptors
    return g_fd.exchange(fd);
}

const char* quillet_version(void) { return "0.1.0"; }

unsigned long long quillet_lines_written(void) { return g_lines.load(); }

}  // extern "C"
