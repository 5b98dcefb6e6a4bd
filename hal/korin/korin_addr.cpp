/*
 * Turns buffer addresses into 32-bit field values and back. Where pointers fit the field, the
 * value is the address itself; otherwise it is a slot number plus one in a mutex-guarded table,
 * which keeps 0 free to mean no buffer.
 */
#include "hal/korin/korin_addr.h"

#include <array>
#include <mutex>

namespace korin {

namespace {

struct Slot {
    const void* p = nullptr;
    size_t length = 0;
};

constexpr size_t kSlots = 64;

struct Table {
    std::mutex mutex;
    std::array<Slot, kSlots> slots;
    size_t next = 0;  // slot reused next when the table is full
};

Table& table() {
    static Table t;
    return t;
}

constexpr bool kNarrow = sizeof(void*) <= sizeof(uint32_t);

}  // namespace

uint32_t addr32(const void* p, size_t length) {
    if (!p) return 0;
    if constexpr (kNarrow) {
        return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
    } else {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        for (size_t i = 0; i < kSlots; ++i) {
            if (t.slots[i].p == p) {
                // Registering a known buffer again keeps its handle but takes the new length.
                t.slots[i].length = length;
                return static_cast<uint32_t>(i + 1);
            }
        }
        size_t pick = kSlots;
        for (size_t i = 0; i < kSlots; ++i) {
            if (!t.slots[i].p) {
                pick = i;
                break;
            }
        }
        if (pick == kSlots) {
            // Slots are never freed, so the 65th distinct buffer takes slot 0, and handle 1 then
            // names that buffer instead of the first.
            pick = t.next;
            t.next = (t.next + 1) % kSlots;
        }
        t.slots[pick] = Slot{p, length};
        return static_cast<uint32_t>(pick + 1);
    }
}

const void* addr_resolve(uint32_t value, size_t* length) {
    if (value == 0) return nullptr;
    if constexpr (kNarrow) {
        // A plain address carries no length, so the largest value is reported.
        if (length) *length = SIZE_MAX;
        return reinterpret_cast<const void*>(static_cast<uintptr_t>(value));
    } else {
        // Handles run from 1 to 64, so this keeps value - 1 inside the array.
        if (value > kSlots) return nullptr;
        auto& t = table();
        std::lock_guard lock(t.mutex);
        const Slot& s = t.slots[value - 1];
        if (!s.p) return nullptr;
        if (length) *length = s.length;
        return s.p;
    }
}

}  // namespace korin
