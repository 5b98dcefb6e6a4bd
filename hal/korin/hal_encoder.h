// Platform layer: the video encoder device ("hal/korin/hal_encoder").
//
// The recorder's only path to the encoder driver: parameters, start, stop and
// reset, the encoder clock, rate changes, audio packets for the frame ring and
// the driver's frame wait. One parameter context serves all streams. Shared
// by the recorder and the streaming test program.
#pragma once

#include "hal/korin/korin_ioctl.h"

#include <cstdint>

// One entry of the encoder parameter table (0 and 1 the main streams of the
// front and rear camera, 2 and 3 their sub-streams). Process-local record.
struct hal_encoder_param {
    uint32_t mode;          // PAL flag when the resolution code is 2, else 0
    uint32_t fps;
    uint32_t resolution;    // resolution code 0..6
    uint32_t pal;
    uint32_t substream;     // sub-stream switch of the camera
    uint32_t bitrate;
    uint32_t spare0[2];
    uint16_t width;
    uint16_t height;
    uint32_t spare1;
    uint16_t width2;
    uint16_t height2;
    uint32_t fps2;
    uint32_t devinfo;
    uint32_t init_quant;
    uint32_t min_quant;
    uint32_t max_quant;
};
static_assert(sizeof(hal_encoder_param) == 64);
static_assert(offsetof(hal_encoder_param, width) == 32);
static_assert(offsetof(hal_encoder_param, init_quant) == 52);

inline constexpr int HAL_ENCODER_PARAMS = 4;

// Opens the management and encoder devices and allocates the context; a
// no-op once the context exists. 1 or 0.
int hal_encoder_open();
// Fills one stream record from a table entry (GOP = frame rate). 1 or 0
// without a context.
int get_default_encoder_parameter(int index, int enable, const hal_encoder_param& entry);
// Passes the context to the driver (request 10). 1 or 0.
int set_encoder_parameter();
// Video mode, records 0..count-1 (main) and count..2*count-1 (sub-streams)
// from the table's entries i and count + i, request 10. Returns the encoder
// descriptor, or 0.
int hal_encoder_set_config(int camera_count, const hal_encoder_param* table);
int hal_encoder_start();
int hal_encoder_stop();
int hal_encoder_reset();
// 0: 1920 x 1080 clock, 1: 1280 x 1024. Returns 0.
int hal_encoder_set_clock(int clock);
int hal_encoder_set_rate(const korin::vpu_rate_record& rate);
int hal_encoder_set_debug(int on);
int hal_encoder_set_video_mode(int mode);
int hal_encoder_set_audio_packet_size(int bytes);
// One PCM packet of the configured size into the frame ring. The request's
// result, or -1 at once when another push is in progress or the device is
// not open.
int hal_encoder_push_audio(const void* packet);
// Blocks in the driver until it has the next unit, or until its time limit.
// The request's result (-1 on time-out or without a device).
int hal_encoder_wait_frame();

// The encoder descriptor (-1 when not open) and the context (for tests and
// the frame ring's set-up).
int hal_encoder_fd();
const korin::vpu_param_context* hal_encoder_context();
// Closes both devices and frees the context (teardown of a test or a tool).
void hal_encoder_close();
