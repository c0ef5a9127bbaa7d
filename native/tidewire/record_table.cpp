// The table of private records (record_table.hpp). Runs with the GIL except `get`.
#include "tidewire/record_table.hpp"

#include <new>
#include <vector>

namespace velder::tidewire::records {

std::atomic<std::atomic<void*>*> table[kChunks];

namespace {

uint32_t next_handle = 1;           // never given out yet; 0 means none
std::vector<uint32_t> free_handles;  // given back by freed objects

}  // namespace

uint32_t add(void* record) {
    uint32_t h;
    if (!free_handles.empty()) {
        h = free_handles.back();
        free_handles.pop_back();
    } else {
        if (next_handle >= kChunks * kChunkSize) throw std::bad_alloc();
        const uint32_t c = next_handle >> kChunkBits;
        if (table[c].load(std::memory_order_relaxed) == nullptr)
            table[c].store(new std::atomic<void*>[kChunkSize](), std::memory_order_release);
        h = next_handle++;
    }
    table[h >> kChunkBits].load(std::memory_order_relaxed)[h & (kChunkSize - 1)].store(record,
                                                                                     std::memory_order_release);
    return h;
}

void remove(uint32_t handle) noexcept {
    if (handle == 0) return;
    table[handle >> kChunkBits].load(std::memory_order_relaxed)[handle & (kChunkSize - 1)].store(
        nullptr, std::memory_order_relaxed);
    try {
        free_handles.push_back(handle);
    } catch (...) {
        // Out of memory: the handle is simply not reused.
    }
}

}  // namespace velder::tidewire::records
