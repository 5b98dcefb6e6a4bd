// Event manager ("event/event.manager"): decides when an event recording
// starts and ends. The acceleration sensor, motion detection and the manual
// key report on MSGQ_EVENT; the manager keeps one running event, merges
// overlapping reports into it and drives the record manager with 601 / 602.
#pragma once

#include "recorder/record/record.manager.h"

#include <atomic>
#include <cstdint>

inline constexpr int32_t NC_EVENT_TYPE_GSENSOR = 1;
inline constexpr int32_t NC_EVENT_TYPE_MOTION = 2;
inline constexpr int32_t NC_EVENT_TYPE_MANUAL = 4;

inline constexpr int32_t SYSTEM_MODE_NORMAL = 0x10000000;
inline constexpr int32_t SYSTEM_MODE_PARKING = 0x20000000;

// One slot per event source; written by the source's thread and by the
// manager, each field a single aligned word.
struct event_slot {
    std::atomic<uint32_t> id{0};
    std::atomic<int32_t> type{0};
    std::atomic<int32_t> start_t{0};
    std::atomic<int32_t> end_t{0};

    void set_times(int32_t s, int32_t e) {
        start_t.store(s);
        end_t.store(e);
    }
};
static_assert(sizeof(event_slot) == 16);

struct e_manager {
    std::atomic<int32_t> flags{0};  // kind bits of the running event
    std::atomic<uint32_t> start_t{0};
    std::atomic<int32_t> end_t{0};  // when the running event ends
    event_slot manual;
    event_slot* gsensor = nullptr;
    event_slot* motion = nullptr;
};

// Starts the acceleration-sensor thread, creates the motion detector, starts
// the GPS thread (through the recorder's hook) and the manager thread.
// Returns 1, or -1 when the thread cannot be created.
int event_manager_start();
// Ends the manager thread (tests and shutdown).
void event_manager_stop();

int event_get_flags();
int event_get_end_time();
int event_request_manual();
int event_send_power_msg(int reboot);
void event_reset_all();
int event_switch_record_mode(int mode, int stop_now);

// The merge rules; each returns 1 when the caller is to send 601 or 602.
int event_start_slot(event_slot* slot);
int event_stop_slot(event_slot* slot);

// Test access: the manager record, created by event_manager_init for tests
// that drive the loop one pass at a time.
void event_manager_init(event_slot* gsensor_slot, event_slot* motion_slot);
void event_manager_release();
// One pass of the loop: handles one record, or runs the end checks when the
// mailbox is empty. Returns 1 when a record was handled.
int event_manager_pass();
