// Motion detection while parked ("event/event.motion.vorn.c"): compares small
// 160 x 120 luma images of each camera with a slowly adapting background and
// raises a motion event when a changed region is larger than the size chosen
// by the motion sensitivity.
#pragma once

#include "event.manager.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

inline constexpr int MOTION_W = 160;
inline constexpr int MOTION_H = 120;
inline constexpr size_t MOTION_IMAGE_SIZE = MOTION_W * MOTION_H;
// Region-size levels by sensitivity.
inline constexpr int MOTION_LEVELS[6] = {0, 25, 20, 15, 10, 5};

// Written by the detecting thread and, one word at a time, by the event
// manager and the writers.
struct motion_detector {
    std::atomic<int32_t> active{0};
    std::atomic<int32_t> warmup{0};
    std::atomic<int32_t> hold_ms{0};
    std::atomic<int32_t> start_ms{0};
};

event_slot* motion_create();
int motion_destroy();
bool motion_exists();
int motion_reset();
void motion_hold_off();
void motion_clear_trigger_time();
int motion_get_sensitivity();
int motion_set_sensitivity(int value);
int motion_thread_start();
void motion_thread_stop();
event_slot* motion_slot();

// Detection on one camera's image with region-size level `level`: updates
// that camera's background and returns the number of qualifying regions + 2.
int motion_detect_image(int camera, const uint8_t* image, int level);
// Waits (bounded) for a camera's image from the multiplexer and runs the
// detection on it; -1 when no image came.
int motion_detect(int camera, int level);
// One pass of the detecting thread, without its 10-ms sleep.
void motion_pass();
// Clears both cameras' backgrounds (tests).
void motion_clear_backgrounds();
