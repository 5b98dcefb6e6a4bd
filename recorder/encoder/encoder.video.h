// Encoder control ("encoder/encoder.video").
//
// Turns the configuration record and the device information into the
// per-channel encoder parameters, brings up encoding and capture at start-up
// in a fixed order, switches frame and bit rates between driving and parking
// and stops encoding and capture on the exit paths. Everything it does to the
// hardware goes through the platform layer (hal/korin).
#pragma once

#include <cstdint>

#include "hal/korin/hal_encoder.h"

inline constexpr int ENCODER_RESOLUTIONS = 7;  // codes 0..6
inline constexpr int ENCODER_QUALITIES = 3;    // Record.nQuality 0..2
inline constexpr int ENCODER_SUB_BITRATE = 1024;
inline constexpr int ENCODER_PRE_BUFF_SEC = 5;

// Frame-ring start-up failure: the program ends with this status.
inline constexpr int ENCODER_EXIT_DATA_QUEUE = 1;

// The process-wide parameter table: 0 and 1 the main streams, 2 and 3 the
// sub-streams.
hal_encoder_param* encoder_param_table();

// Fills the table from the configuration record and the device information.
void EncoderVideoLoadConfig(hal_encoder_param* table);
// Brings up encoding, capture, the display path and the frame ring. Returns
// 1; a frame ring that cannot be set up ends the program (non-zero status).
int init_encoder();
// 1 driving rates, 0 parking rates, other: an all-zero rate record. Returns 0.
int EncoderVideoChangeMode(int mode);
// Stops capture and encoding. Returns 1.
int EncoderVideoStopAll();

int EncoderVideoIsRunning();           // 1 while encoding runs
int EncoderVideoFrontCameraPresent();  // front-camera-present flag

// Width and height of a resolution code (PAL variant when pal is 1). 1, or
// 0 for an unlisted code (the outputs are left as they were).
int encoder_resolution_size(int code, int pal, int* width, int* height);
// Bit rate for a resolution code and quality; -1 when either is out of range.
int encoder_bitrate(int code, int quality);
// Initial, minimum and maximum quantiser of a resolution code.
void encoder_quantisers(int code, uint32_t* init, uint32_t* min, uint32_t* max);
