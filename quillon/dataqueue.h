// The streaming test program's reader of the encoder frame ring
// ("dataqueue.pop.c"): the repository that maps the ring and up to ten pop
// sessions, each reading the units of chosen channels in order. A session
// restarts a fixed distance behind the driver when it falls too far behind
// and waits for an I frame after a skip. It differs from the recorder's
// reader: a fixed pre-buffer of 30 units per camera pair (11 times that for
// session 1), no thinning by recording mode, a video unit above 0x80000
// bytes makes its channel wait for an I frame, and per-channel statistics.
//
// A popped unit is copied into the session and its entry is checked again
// afterwards, so a unit the driver overwrote meanwhile is never handed out.
#pragma once

#include <cstdint>
#include <functional>

#include "common/fsh.h"

namespace quillon {

inline constexpr int POP_SESSIONS = 10;
inline constexpr int POP_ATTEMPTS = 101;
inline constexpr uint32_t POP_VIDEO_MAX = 0x80000;  // MAX_DATA_QUEUE_FIELD_SIZE
inline constexpr int POP_EMPTY_SLEEP_MS = 20;

struct pop_stats {
    int32_t frames = 0;
    int32_t bytes = 0;
    int32_t start_sec = 0;
    int32_t start_usec = 0;
    uint16_t fps = 0;
    uint16_t kbps = 0;
};

// Maps the ring of the encoder descriptor once. true / false.
bool data_queue_init(int encoder_fd);
// Reads a ring that is already mapped (tests, tools).
bool data_queue_init_mapping(const void* base);
// Frees the repository and its sessions (the mapping stays).
void data_queue_destroy();
// Camera pairs of the program (pre-buffer and the channels that wait for an
// I frame), 1 or 2.
void data_queue_set_pair_count(int pairs);
// How an empty check waits (tests give their own).
void data_queue_set_sleep(std::function<void(int ms)> sleep);

int pop_queue_open(uint32_t channel_mask);  // 0..9, or -1
void pop_queue_close(int id);
// Next unit of the session: its size, *out at the session's copy of it
// (valid until the next pop on the session); 0 when none came within the
// attempts. With stats set the channel's statistics are updated.
uint32_t pop_queue_pop(int id, const FSH** out, int stats);

// Session state for tests.
uint16_t pop_queue_position(int id);
uint16_t pop_queue_pre_buff(int id);
bool pop_queue_waits_for_i(int id, int ch);
const pop_stats* pop_queue_statistics(int id, int ch);

}  // namespace quillon
