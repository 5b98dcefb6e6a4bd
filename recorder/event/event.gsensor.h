// Acceleration sensor ("event/event.gsensor.c"): polls the accelerometer's
// attributes every 50 ms, stamps the samples into the video and raises
// acceleration events (and, while parked, crash reports).
#pragma once

#include "event.manager.h"

#include <cstdint>

inline constexpr const char* GSENSOR_SYSFS = "/sys/devices/virtual/input/input0";

// Trigger levels by sensitivity index.
inline constexpr int GSENSOR_DRIVE_LEVELS[6] = {65535, 170, 97, 73, 57, 37};
inline constexpr int GSENSOR_PARK_LEVELS[5] = {30, 27, 24, 21, 18};
inline constexpr int GSENSOR_CRASH_LEVEL_PARK = 30;
inline constexpr int GSENSOR_CRASH_LEVEL_DRIVE = 65535;

inline float gsensor_raw_to_g(int raw) { return static_cast<float>(raw - 1024) / 512.0f; }

event_slot* gsensor_thread_start();
void gsensor_thread_stop();
// The sensor's event slot (also before the thread starts).
event_slot* gsensor_slot();

void gsensor_set_mode(int mode);
int gsensor_read_exact(const char* path, void* buf, int size);
int gsensor_probe();

int gsensor_set_sample(float x, float y, float z);
int gsensor_get_sample(float* x, float* y, float* z);
void gsensor_reset_trigger();
void gsensor_clear_trigger_time();
void gsensor_set_sensitivity(int index);
void gsensor_set_park_sensitivity(int index);
int gsensor_is_triggered();

// Test access: prepares the thread state as the thread's start does (without
// probing) and runs one pass of the loop without its 50-ms wait.
void gsensor_prepare();
void gsensor_pass();
