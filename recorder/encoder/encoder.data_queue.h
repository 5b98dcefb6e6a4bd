// Encoder frame ring reader ("encoder/encoder.data_queue").
//
// The encoder driver writes every encoded unit (FSH + payload) into the ring
// (layout in encoder_data_queue_layout.h). The recorder maps it and reads it
// through pop queues: up to ten consumers, each with its own read position,
// channel mask, pre-buffer and wait-for-I-frame state. The record manager
// opens them in a fixed order: normal 0, event 1, network 2.
//
// A popped unit is copied out of the ring into the pop queue's own buffer and
// its index entry is checked again after the copy, so a unit the driver
// overwrote meanwhile is dropped instead of handed out half new. The pointer
// a pop returns stays valid until the next pop on, or the close of, the same
// pop queue.
#pragma once

#include <cstdint>
#include <functional>

#include "common/fsh.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

inline constexpr int DATA_QUEUE_MAX_POP = 10;          // pop queue slots
inline constexpr int DATA_QUEUE_POP_ATTEMPTS = 101;    // attempts per pop
inline constexpr int DATA_QUEUE_FRAME_WAIT_MS = 500;   // bound of one frame wait
inline constexpr int DATA_QUEUE_CHANNELS = 4;          // 0/1 main, 2/3 sub-streams

// Record manager mode bits (the record manager's mode word).
inline constexpr uint32_t DATA_QUEUE_NORMAL_RECORD = 0x10000000;
inline constexpr uint32_t DATA_QUEUE_START_PARKING = 0x20000000;

// Fixed ids of the record manager's pop queues (opened in this order).
inline constexpr int POP_QUEUE_NORMAL = 0;
inline constexpr int POP_QUEUE_EVENT = 1;
inline constexpr int POP_QUEUE_NETWORK = 2;

// What the ring reader needs of the rest of the recorder. Encoder control
// fills it from the configuration record, the record manager and the audio
// recording at start-up; tests give their own. An empty member answers
// "nothing there" (no record manager, no audio, frame rate 0).
struct data_queue_env {
    std::function<int()> camera_count;              // 1 or 2
    // Record manager's mode word; false when no record manager exists.
    std::function<bool(uint32_t* mode)> record_mode;
    std::function<int(int ch)> fps;                 // driving Record.nFPS
    std::function<int(int ch)> park_fps;            // parking Record.nFPS
    // Audio recording's format; false when no audio recording object exists.
    std::function<bool(int* bits, int* rate, int* packet_bytes)> audio_format;
    std::function<int()> pre_event_rec;             // RecMan.bPreEventRec
    // Blocks until the driver has a new unit or timeout_ms passed; 0 on a
    // new unit, -1 otherwise.
    std::function<int(int timeout_ms)> wait_frame;
    // Starts the outside streaming server and the stream queue (network mode 1).
    std::function<void()> start_network;
    // Period of the elapsed-time thread; 0 runs no thread (the caller then
    // drives data_queue_check_elapse_step itself).
    int elapse_period_ms = 800;
};

// Installs the environment (before data_queue_init). An audio source given
// with data_queue_set_audio_format stays.
void data_queue_set_env(data_queue_env env);
// The audio recording announces its format while its object exists (and
// clears it with an empty function).
void data_queue_set_audio_format(std::function<bool(int* bits, int* rate, int* packet_bytes)> format);

// Maps the ring of the encoder device descriptor and starts the elapsed-time
// thread. Returns 1 ready, 0 on failure.
int data_queue_init(int network_mode, int encoder_fd, int pre_buff_sec);
// Stops the threads, unmaps the ring, frees the pop queues.
void data_queue_destroy();

int pop_queue_open(uint32_t channel_mask);   // id 0..9, or -1
int pop_queue_close(int id);                 // 1
// Takes the next unit: *out points at the pop queue's copy of it. Returns the
// unit's total length, or 0 (no unit now).
uint32_t pop_queue_pop(int id, const FSH** out);
// Whether pop queue id's next unit is in the ring already (a pop would not
// wait for the driver). False for an unknown or closed pop queue.
bool pop_queue_has_unit(int id);
int data_queue_pop_reset(int id);            // 1, or 0 without such a pop queue
uint32_t data_queue_peek_i_time(int id);     // sec of the next I frame, or 0
uint16_t data_queue_get_pop_index(int id);
int data_queue_get_normal_lag();
int __after_changemode_get_elapse_time();
// Prints the control words and every open pop queue.
void data_queue_print_info();

// One pass of the elapsed-time thread (exposed for the thread and tests).
void data_queue_check_elapse_step(int step_ms);

// Called after a unit's bytes are copied and before its entry is checked
// again (tests use it to overwrite the unit at that moment).
void data_queue_set_copy_hook(std::function<void(int id, uint32_t index)> hook);
