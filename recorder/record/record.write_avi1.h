// The normal recording writer (module "record/record.write_avi1"): one AVI
// recording of about a minute after another in the NORMAL folder, both
// cameras, the sound and the FSH of every video unit, from the normal pop
// queue. Its open, close and write operations are the record manager's
// normal hooks; t_recording_normal pops the units and hands them over.
#pragma once

#include "common/fsh.h"
#include "recorder/record/record.avi.h"
#include "recorder/record/record.write_util.h"

#include <atomic>
#include <cstdint>
#include <string>

// Copies of the open file for the cut-back, one after each video unit of
// either camera: 1024 hold about 17 s of two cameras at 30 frames a second.
inline constexpr int RECORD_SNAPSHOTS = 1024;
inline constexpr int64_t RECORD_SPLIT_MS = 60000;
inline constexpr int RECORD_REOPEN_RETRY_MS = 5000;  // after a file could not be made or written

// Reserves the writer record and installs the normal hooks. Returns 1, or 0.
int record_write_avi1_setup();
void record_write_avi1_release();

// The hooks.
int record_write_avi1_open();
int record_write_avi1_close();
int record_write_avi1_write(const FSH* copy, const FSH* unit);

// The writer thread's handling of one popped unit: channel choice, the end
// of an event flush (with_flush), the write. Returns 1 when the unit was used.
int record_write_avi1_take(const FSH* unit, bool with_flush);

// The event writer's first frame time (ms): the normal file is cut back to it.
void record_write_avi1_set_resize_time(uint64_t t_ms);
uint64_t record_write_avi1_resize_time();

// One pass of the writer thread: 0 when it found nothing to do.
int t_recording_normal_pass();
// The writer thread's body: passes until stop is set.
void t_recording_normal(const std::atomic<bool>* stop);

// State for the tests.
int record_write_avi1_is_open();
std::string record_write_avi1_path();
const avi_handle* record_write_avi1_handle();
// b - a when a < b, else 0.
uint64_t record_write_avi1_diff(uint64_t a, uint64_t b);
