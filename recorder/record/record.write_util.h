// What the normal and the event writer share (module "record/record.write_util"):
// the checked pop of a unit, the per-channel state of an open file, its span
// and rates, the making of a recording and the closing rates.
#pragma once

#include "common/fsh.h"
#include "recorder/record/record.avi.h"

#include <cstdint>

inline constexpr int RECORD_SOUND_RATE = 22050;
inline constexpr int RECORD_SOUND_BITS = 16;

// Shared by the writers: pops one unit of pop queue id into *unit. 1 with
// the unit, or 1 and no unit when there was none; 0 (logged) for a null unit
// or one whose start code is wrong.
int record_pop_checked(int id, const char* module, const FSH** unit);
// t of a unit in milliseconds, in 64 bits so that it
// never wraps; frames per second of frames frames whose first and last lie
// d ms apart (d spans frames - 1 frame periods), 0 when it cannot be measured.
uint64_t record_unit_time(const FSH* f);
double record_measured_rate(int32_t frames, uint64_t d);

// Per-channel state of a writer's open file.
struct record_channel {
    bool started = false;
    uint64_t first = 0, last = 0;  // ms
    uint32_t split_sec = 0, split_usec = 0;
    char compressor[5] = "H264";
    int res = 0;
    int fps = 0;
    int width = 0, height = 0;
    int unit_fps = 0;  // the encoder's rate, from the fps field of the channel's units
    // Steps of the board clock too small to end the file land inside its
    // span; they are left out of it. A step is noticed as a change of the
    // wall clock against the monotonic one, and taken out of the span once
    // the units' stamps show it.
    int64_t stepped_ms = 0;       // steps inside the span so far
    int64_t pending_step_ms = 0;  // noticed, not yet seen in the stamps
    uint64_t pending_at = 0;      // the stamp at which it was noticed
    int64_t clock_offset_ms = 0;  // wall - monotonic at the last unit
    bool have_offset = false;
};
// The channel's time span (ms) without the clock steps inside it, 0 before
// it has two frames.
uint64_t record_channel_span(const record_channel& c);
// A new file: the channel has no frames yet.
void record_channel_reset(record_channel& c);
// The camera's track settings (resolution, size, H264) at frame rate fps.
void record_channel_settings(record_channel& c, int camera, int fps);
// Makes a recording at path with the video tracks of count cameras, the
// sound and the text tracks (text value 0 normal, 1 event) and writes its
// first header; null, after logging why, when it cannot be made.
avi_handle* record_create_recording(const char* path, const record_channel ch[2], int count, int text_value);
// Takes the time t of a unit after a step of the clock beyond what a file's
// span may hold as the channel's last time: the step is left out of the span.
void record_channel_take_step(record_channel& c, uint64_t t);
// Takes a unit's time t as the channel's last (and first) time, and accounts
// for a step of the board clock between it and the unit before.
void record_channel_note_time(record_channel& c, uint64_t t);
// The rate of a track of frames frames over the channel's span, never above
// the rate the encoder produces the channel at (its units' fps, else the
// configured rate). Stamps bunch when the encoder catches up after a stall,
// and a late first frame shortens the span: a file that claimed more frames
// per second than its H.264 stream makes decoders give two frames one time.
// 0 when it cannot be measured.
double record_track_rate(int32_t frames, const record_channel& c);
// Notes the encoder's rate of a video unit of the channel.
void record_channel_note_unit(record_channel& c, const FSH* unit);
// Logs each change of the active event bits against *seen and updates it.
void record_log_event_bits(const char* module, int* seen);
// The closing rates: each track's rate measured over its span (the first
// track over the front span with two cameras, else over the file span),
// printed behind prefix, and the reports of a missing rear track or front
// camera.
void record_close_rates(avi_handle* h, const record_channel ch[2], int cameras, const char* prefix);
