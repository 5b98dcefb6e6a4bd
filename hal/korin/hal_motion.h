// The motion-detection block of the streaming test program ("event.motion"):
// parameters and control of the display multiplexer's motion detector
// (requests 0x900 to 0x902), a poll thread, and the encoder's motion
// parameters (requests 35 to 37).
#pragma once

#include <cstddef>
#include <cstdint>

struct motion_param {
    int32_t IMG_SIZE_H, IMG_SIZE_V, MB_SIZE_H, MB_SIZE_V, MB_CNT_X, MB_CNT_Y;
    int32_t FRM_NORMAL_GAP, FRM_SLOW_GAP, MB_SKIP_PIXEL_X, MB_SKIP_PIXEL_Y;
    int32_t MD_LEVEL_RATIO[6];
    int32_t NIGHT_MODE_Y_VALUE, NIGHT_MODE_CHECK, NIGHT_MODE_RATIO;
};
static_assert(sizeof(motion_param) == 76);
struct motion_param_block {
    motion_param ch[4];
};
static_assert(sizeof(motion_param_block) == 304);

struct motion_ctrl {
    uint8_t enable, motion, mode, sensitive;
};
struct motion_ctrl_block {
    motion_ctrl ch[4];
};
static_assert(sizeof(motion_ctrl_block) == 16);

struct encoder_motion_param {
    int32_t enable, threshold, noise_pattern_count, mv_count, width, height, channel;
};
static_assert(sizeof(encoder_motion_param) == 28);

// The parameter block as it is sent (request 0x900).
motion_param_block hal_motion_default_params();
int hal_motion_set_params();
// Start: stop, 100 ms, then channels 2 and 3 enabled (request 0x901).
int hal_motion_start();
int hal_motion_stop();
// The poll thread (level 3): request 0x902 every 10 ms while running; a state
// of 3 or less reports motion. The channel of the last report, or -1.
int hal_motion_poll_start();
void hal_motion_poll_stop();
int hal_motion_last_channel();
void hal_motion_set_level(int level);
// Encoder motion parameters of the pair channels (request 35) for a level
// 0..5, and the encoder's motion detection on (36) or off (37).
int hal_motion_encoder_params(int level, int pairs, const int width[2], const int height[2]);
int hal_motion_encoder_enable(int on);
