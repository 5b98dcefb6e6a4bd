/*
 * Watches named sections of work for overrunning, counted in calls of wdt_check and not in time. A
 * thread calls wdt_enter before a section and wdt_leave after it, while periodic wdt_check calls
 * advance the counters of the entered slots and print an overdue one. Each slot has its own mutex,
 * so work on different slots does not block each other.
 */
#include "recorder/system/system.io.wdt.h"

#include <cstdio>
#include <mutex>

namespace {

struct slot_record {
    int enabled = 0;
    int limit = 0;
    int counter = 0;
    std::mutex mutex;
};

slot_record g_slots[WDT_SLOT_COUNT];

// Indexed by slot number, so the order must match the slot constants.
const char* const kNames[WDT_SLOT_COUNT] = {
    "CRITICAL_SECTION_SYSTEM",         "CRITICAL_SECTION_ENCODER",       "CRITICAL_SECTION_ENCODER_POLL",
    "CRITICAL_SECTION_ENCODER_VPUSH",  "CRITICAL_SECTION_ENCODER_APUSH", "CRITICAL_SECTION_RECORD_NORMAL",
    "CRITICAL_SECTION_RECORD_EVENT",   "CRITICAL_SECTION_UNKNOW",
};

bool valid(int slot) { return slot >= 0 && slot < WDT_SLOT_COUNT; }

}  // namespace

int wdt_init() {
    for (auto& s : g_slots) {
        std::lock_guard lock(s.mutex);
        s.enabled = s.limit = s.counter = 0;
    }
    return 0;
}

// Entering again restarts the count with the new limit. Entries do not nest: one wdt_leave disarms
// the slot.
int wdt_enter(int slot, int limit) {
    if (!valid(slot)) return 0;
    slot_record& s = g_slots[slot];
    std::lock_guard lock(s.mutex);
    s.enabled = 1;
    s.limit = limit;
    s.counter = 0;
    return 0;
}

int wdt_leave(int slot) {
    if (!valid(slot)) return 0;
    slot_record& s = g_slots[slot];
    std::lock_guard lock(s.mutex);
    s.enabled = s.limit = s.counter = 0;
    return 0;
}

int wdt_check() {
    for (int i = 0; i < WDT_SLOT_COUNT; ++i) {
        slot_record& s = g_slots[i];
        std::lock_guard lock(s.mutex);
        if (!s.enabled) continue;
        ++s.counter;
        // With limit 3, three checks pass silently and the fourth reports [4]; later checks repeat
        // the report until the slot is left or entered again. The break allows one report per
        // call.
        if (s.counter > s.limit) {
            std::fprintf(stderr, "\n################# WATCHDOG : ");
            std::fprintf(stderr, "%s [%d] #################\n\n", kNames[i], s.counter);
            break;
        }
    }
    return 1;
}

const char* wdt_slot_name(int slot) { return valid(slot) ? kNames[slot] : ""; }

int wdt_get_slot(int slot, wdt_slot_state* out) {
    if (!valid(slot) || !out) return -1;
    slot_record& s = g_slots[slot];
    // The lock makes the three copied values belong to the same moment.
    std::lock_guard lock(s.mutex);
    *out = {s.enabled, s.limit, s.counter};
    return 0;
}
