// Private state of objects whose published layout has no room for it.
//
// The instance layouts are what other extension modules compile against,
// native subclasses included (their own fields start right after the last
// published one), so private state never grows an instance. An object
// keeps a heap record of its own and reaches it through a 32-bit handle
// stored in padding that its published layout already has: the handle
// indexes this process-wide table of record pointers.
//
// Rules of use:
//  * `add` and `remove` run with the GIL (object creation and
//    deallocation); `get` runs on any thread, without a lock: the table only
//    grows, by chunks that are never moved or freed, and an entry changes
//    only while no live object holds its handle.
//  * Handle 0 is never given out.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velder::tidewire::records {

inline constexpr uint32_t kChunkBits = 12;
inline constexpr uint32_t kChunkSize = uint32_t{1} << kChunkBits;
inline constexpr uint32_t kChunks = uint32_t{1} << 12;  // 16M handles: below bit 24

extern std::atomic<std::atomic<void*>*> table[kChunks];

// GIL held: a handle for `record`; throws std::bad_alloc when the table or
// memory is exhausted.
uint32_t add(void* record);

// GIL held: the handle is free again (its object is being freed).
void remove(uint32_t handle) noexcept;

// Any thread: the record of a handle that a live object holds.
inline void* get(uint32_t handle) noexcept {
    // Acquire: pairs with the release stores of `add`, which ran before the
    // object (and so the handle) reached the calling thread.
    std::atomic<void*>* c = table[handle >> kChunkBits].load(std::memory_order_acquire);
    return c[handle & (kChunkSize - 1)].load(std::memory_order_acquire);
}

// The 32-bit word at byte `offset` of an object: padding of its published
// layout that holds private state. Accessed atomically, since producers read
// it without the GIL while the owner may update a flag in it.
template <class T>
std::atomic_ref<uint32_t> word_at(T* obj, std::size_t offset) noexcept {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(obj) + offset));
}

// The byte at `offset` of an object, likewise.
template <class T>
std::atomic_ref<unsigned char> byte_at(T* obj, std::size_t offset) noexcept {
    return std::atomic_ref<unsigned char>(*(reinterpret_cast<unsigned char*>(obj) + offset));
}

}  // namespace velder::tidewire::records
