// Platform layer: the capture devices ("hal/korin/hal_capture", "hal/korin/v4l2").
//
// Four capture devices "/dev/video%d": 0 and 1 the front and rear main
// streams, 2 and 3 their sub-streams. Set-up through V4L2, start and stop,
// and the capture driver's private requests: sensor stamps for the frame
// headers, the overlay strip blended into the front image, the camera window,
// debug switches and the restart preparation. Opening channel 0 also opens
// the display devices (hal_display.h). Shared by the recorder and the
// streaming test program.
#pragma once

#include "hal/korin/hal_encoder.h"

#include <cstdint>

inline constexpr int HAL_CAPTURE_CLOSED = 0;  // never started
inline constexpr int HAL_CAPTURE_STREAMING = 1;
inline constexpr int HAL_CAPTURE_STOPPED = 2;

// A GPS fix as the stamp takes it: directions, a status byte, speed (km/h),
// position, and the fix's local date and time (two-digit year, month 1-12).
struct hal_gps_fix {
    int dir_lati;
    int dir_long;
    int status;
    float speed;
    float lati;
    float longi;
    int year;
    int month;
    int day;
    int hour;
    int min;
    int sec;
};

// Stores the camera count and the table; opens the devices on the first call
// only (a failed open ends the program with status 1).
int hal_capture_init(int camera_count, const hal_encoder_param* table);
int hal_capture_start(int channel);
int hal_capture_stop(int channel);
int hal_capture_stop_all();
int hal_capture_close_all();
int hal_capture_is_streaming(int channel);
// The state of a channel (HAL_CAPTURE_*), -1 for a bad channel.
int hal_capture_state(int channel);
int hal_capture_fd(int channel);
int hal_capture_set_camera_frame(int channel, int full_width, int full_height, int width, int height);
// 0 with the size when a camera answers, else -1.
int hal_capture_isconnected_camera(int channel, int* width, int* height);
// Stamps; 0 (GPS) and -1 (acceleration) after sending, -1 when another stamp
// is in progress (the data is dropped).
int hal_capture_set_gps_info(const hal_gps_fix& fix);
int hal_capture_set_gsensor_info(float x, float y, float z);
// Overlay strip of the given type (0..3) on channel 0 / on any channel.
int hal_capture_osd_blend(int mode, int type, int x, int y, int width, int height, const void* strip);
int hal_capture_osd_blend_channel(int channel, int mode, int type, int x, int y, int width, int height,
                                  const void* strip);
int hal_capture_set_debug(int on);
int hal_capture_prepare_restart();
void hal_capture_set_sensor_types(int front, int rear);
int hal_capture_camera_count();

// Closes every channel and the display devices and forgets the set-up, so
// the next hal_capture_init opens again (teardown of a test or a tool).
void hal_capture_teardown();
