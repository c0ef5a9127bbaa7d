// libquillet: lines from many threads arrive whole, filtered by level.
#include "velder/quillet.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Redirects the library to a temporary file for the test's lifetime.
class QuilletFile : public ::testing::Test {
protected:
    void SetUp() override {
        char path[] = "/tmp/quillet_testXXXXXX";
        fd_ = mkstemp(path);
        ASSERT_GE(fd_, 0);
        // The open descriptor keeps the file alive, so it vanishes on close even if the test
        // crashes.
        unlink(path);
        old_fd_ = quillet_set_fd(fd_);
        old_level_ = quillet_set_level(QUILLET_DEBUG);
    }
    void TearDown() override {
        // Restored before the close, so the library never holds a closed descriptor.
        quillet_set_fd(old_fd_);
        quillet_set_level(old_level_);
        close(fd_);
    }
    std::vector<std::string> lines() {
        std::string all;
        char buf[65536];
        ssize_t n;
        off_t off = 0;
        // pread uses its own offset and leaves the descriptor's position alone, so later log lines
        // still append after the earlier ones.
        while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
            all.append(buf, static_cast<size_t>(n));
            off += n;
        }
        std::vector<std::string> out;
        std::istringstream in(all);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp; these defaults then put back
    // descriptor 2 and the debug level.
    int fd_ = -1, old_fd_ = 2, old_level_ = QUILLET_DEBUG;
};

TEST_F(QuilletFile, FormatsLevelNameAndEscapesNewlines) {
    EXPECT_GT(quillet_log(QUILLET_WARN, "velder", "two\nlines"), 0);
    // A null name falls back to "velder" and a null message leaves the text after the colon empty.
    EXPECT_GT(quillet_log(QUILLET_ERROR, nullptr, nullptr), 0);
    EXPECT_GT(quillet_logf(QUILLET_INFO, "ring", "%d of %s", 3, "four"), 0);
    auto l = lines();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_NE(l[0].find(" WARN velder: two\\nlines"), std::string::npos) << l[0];
    EXPECT_NE(l[1].find(" ERROR velder: "), std::string::npos) << l[1];
    EXPECT_NE(l[2].find(" INFO ring: 3 of four"), std::string::npos) << l[2];
    EXPECT_EQ(l[0].back(), 's');
}

TEST_F(QuilletFile, LevelThresholdFilters) {
    quillet_set_level(QUILLET_WARN);
    // A filtered line returns 0, whereas a written one returns its length in bytes.
    EXPECT_EQ(quillet_log(QUILLET_DEBUG, "x", "hidden"), 0);
    EXPECT_EQ(quillet_logf(QUILLET_INFO, "x", "%s", "hidden"), 0);
    EXPECT_GT(quillet_log(QUILLET_WARN, "x", "shown"), 0);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("shown"), std::string::npos);
}

TEST_F(QuilletFile, LongFormattedMessageIsWholeLine) {
    std::string big(100000, 'q');
    // 100002 characters overflow the 512-byte stack buffer in quillet_logf, which forces the
    // second formatting pass into a heap string.
    EXPECT_GT(quillet_logf(QUILLET_INFO, "x", "<%s>", big.c_str()), 100000);
    auto l = lines();
    ASSERT_EQ(l.size(), 1u);
    EXPECT_NE(l[0].find("<" + big + ">"), std::string::npos);
}

TEST_F(QuilletFile, ConcurrentThreadsNeverInterleave) {
    constexpr int kThreads = 8, kLines = 2000;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t)
        ts.emplace_back([t] {
            // Each thread has its own letter and length, from 200 'a's to 459 'h's, so a cut or
            // mixed line shows up in the comparison below.
            std::string body(200 + t * 37, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) quillet_logf(QUILLET_INFO, "t", "%d:%d:%s", t, i, body.c_str());
        });
    for (auto& th : ts) th.join();
    auto l = lines();
    ASSERT_EQ(l.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : l) {
        auto p = line.find(" INFO t: ");
        ASSERT_NE(p, std::string::npos) << line;
        int t = 0, i = 0;
        // 9 is the length of " INFO t: ", so scanning starts at the thread number.
        ASSERT_EQ(sscanf(line.c_str() + p + 9, "%d:%d:", &t, &i), 2) << line;
        // Lines of different threads may alternate freely, but each thread logs in sequence, so
        // its own counter must rise by one from 0.
        ASSERT_EQ(i, next[t]++) << "lines of one thread out of order";
        std::string body(200 + t * 37, static_cast<char>('a' + t));
        EXPECT_EQ(line.substr(line.size() - body.size()), body);
    }
}

TEST(Quillet, RejectsNegativeDescriptor) {
    // The negative value is refused before the descriptor is exchanged, so this test needs no
    // fixture to restore it.
    EXPECT_EQ(quillet_set_fd(-3), -1);
    EXPECT_STREQ(quillet_version(), "0.1.0");
}

}  // namespace
