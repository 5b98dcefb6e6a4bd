// The event recording writer (module "record/record.write_avi1_event"): an
// impact into the EVENT folder, motion while parked into PARK, a manual event
// into MANUAL. The file begins with the pre-buffer of the event pop queue and
// runs to the event's end time, at most RECORD_EVENT_MAX_MS of front footage.
// Its open, done, write and pre-event-start operations are the record
// manager's event hooks; t_recording_event pops the units and hands them over.
#pragma once

#include "common/fsh.h"
#include "recorder/record/record.avi.h"

#include <atomic>
#include <cstdint>
#include <string>

inline constexpr int64_t RECORD_EVENT_MAX_MS = 35500;  // longest front span of one event file
inline constexpr int RECORD_EVENT_FILE_SECONDS = 59;

// Event kinds of an event file (the event manager's kind bits).
inline constexpr int RECORD_EVENT_KIND_GSENSOR = 1;
inline constexpr int RECORD_EVENT_KIND_MOTION = 2;
inline constexpr int RECORD_EVENT_KIND_MANUAL = 4;

// Reserves the writer record and installs the event hooks. Returns 1.
int record_write_avi1_event_setup();
// Closes an open event file and releases the record.
void record_write_avi1_event_release();

// The hooks.
int record_write_avi1_event_open();   // 1 opened, 0 one was open, -1 no file could be made
int record_write_avi1_event_done();   // 1 when it closed the file
int record_write_avi1_event_write(const FSH* copy, const FSH* unit);  // 1 taken, 0 skipped
int record_write_avi1_event_pre_start(int event_bits);               // 1

// The writer thread's handling of one popped unit: channel choice, the end
// of the flush, the write. Returns 1 when the unit was used.
int record_write_avi1_event_take(const FSH* unit);
// One pass of the writer thread: 0 when it found nothing to do.
int t_recording_event_pass();
// The writer thread's body: passes until stop is set.
void t_recording_event(const std::atomic<bool>* stop);

// Queries.
int record_write_avi1_event_is_open();
int record_write_avi1_event_file_seconds();
int record_write_avi1_event_send(long mailbox, int32_t id);
int record_write_avi1_event_kind();        // kind of the open file, 0 none
int record_write_avi1_event_resize_set();  // 1 once the file handed its first frame time over
std::string record_write_avi1_event_path();
const avi_handle* record_write_avi1_event_handle();
