// Helpers shared by the ring core tests: checkable messages.
//
// A message for sequence number `seq` and length `len` holds the sequence
// number in its first 8 bytes (when len >= 8) and byte i = (seq * 31 + i)
// elsewhere, so a torn, shifted or stale message fails check().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velder::ring::test {

inline void fill(char* out, uint64_t seq, std::size_t len) {
    for (std::size_t i = 0; i < len; ++i) out[i] = static_cast<char>((seq * 31 + i) & 0xff);
    if (len >= 8) std::memcpy(out, &seq, 8);
}

inline std::vector<char> message(uint64_t seq, std::size_t len) {
    std::vector<char> v(len);
    fill(v.data(), seq, len);
    return v;
}

// True when data/len is exactly the message for `seq`.
inline bool check(const char* data, std::size_t len, uint64_t seq) {
    if (len >= 8) {
        uint64_t got;
        std::memcpy(&got, data, 8);
        if (got != seq) return false;
    }
    for (std::size_t i = len >= 8 ? 8 : 0; i < len; ++i)
        if (data[i] != static_cast<char>((seq * 31 + i) & 0xff)) return false;
    return true;
}

// The sequence number stored in a message of at least 8 bytes.
inline uint64_t seq_of(const char* data) {
    uint64_t s;
    std::memcpy(&s, data, 8);
    return s;
}

}  // namespace velder::ring::test
