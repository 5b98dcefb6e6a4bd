// Copies into and out of a ring of units that another thread or process
// writes while it is read (the encoder's frame ring, the stream queue).
//
// The writer moves the ring's valid end past a unit before it overwrites the
// unit's bytes; a reader copies a unit and then checks that the valid end has
// not passed it. Every byte goes through an atomic access, the writer's with
// release order and the reader's with acquire order: a reader whose copy took
// any byte of a newer unit also sees the valid end the writer moved before
// it, and so drops the copy. Words are aligned on the ring's addresses, so
// the writer and a reader always meet with accesses of one size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ring_copy {

// Writes n bytes from src into the ring at dst.
inline void write(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    while (n && reinterpret_cast<uintptr_t>(d) % sizeof(uint64_t)) {
        __atomic_store_n(d++, *s++, __ATOMIC_RELEASE);
        --n;
    }
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t), d += sizeof(uint64_t), s += sizeof(uint64_t)) {
        uint64_t w;
        std::memcpy(&w, s, sizeof w);
        __atomic_store_n(reinterpret_cast<uint64_t*>(d), w, __ATOMIC_RELEASE);
    }
    while (n--) __atomic_store_n(d++, *s++, __ATOMIC_RELEASE);
}

// Reads n bytes of the ring at src into dst.
inline void read(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    auto* s = static_cast<const uint8_t*>(src);
    while (n && reinterpret_cast<uintptr_t>(s) % sizeof(uint64_t)) {
        *d++ = __atomic_load_n(s++, __ATOMIC_ACQUIRE);
        --n;
    }
    for (; n >= sizeof(uint64_t); n -= sizeof(uint64_t), d += sizeof(uint64_t), s += sizeof(uint64_t)) {
        const uint64_t w = __atomic_load_n(reinterpret_cast<const uint64_t*>(s), __ATOMIC_ACQUIRE);
        std::memcpy(d, &w, sizeof w);
    }
    while (n--) *d++ = __atomic_load_n(s++, __ATOMIC_ACQUIRE);
}

// One 32-bit word of the ring's control block or entry table.
inline void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }

}  // namespace ring_copy
