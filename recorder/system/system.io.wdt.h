// Software watchdog of the recorder (module "system/system.io.wdt").
//
// A counter per critical section: the guarded code calls wdt_enter with a
// limit before its work and wdt_leave after it; wdt_check counts how often it
// finds a section still entered and reports the first slot beyond its limit.
#pragma once

enum wdt_slot {
    CRITICAL_SECTION_SYSTEM = 0,
    CRITICAL_SECTION_ENCODER = 1,
    CRITICAL_SECTION_ENCODER_POLL = 2,
    CRITICAL_SECTION_ENCODER_VPUSH = 3,
    CRITICAL_SECTION_ENCODER_APUSH = 4,
    CRITICAL_SECTION_RECORD_NORMAL = 5,
    CRITICAL_SECTION_RECORD_EVENT = 6,
    CRITICAL_SECTION_UNKNOW = 7,
};
inline constexpr int WDT_SLOT_COUNT = 8;

struct wdt_slot_state {
    int enabled;
    int limit;
    int counter;
};

// Clears every slot. Returns 0.
int wdt_init();
// Arms a slot with a limit (slots above 7 are ignored). Returns 0.
int wdt_enter(int slot, int limit);
// Disarms a slot. Returns 0.
int wdt_leave(int slot);
// Counts every armed slot; prints the first one beyond its limit and stops
// checking for this call. Returns 1.
int wdt_check();
// The slot's name as the checker prints it, or "" for an invalid slot.
const char* wdt_slot_name(int slot);
// A copy of a slot (tests, status dump). Returns 0 or -1.
int wdt_get_slot(int slot, wdt_slot_state* out);
