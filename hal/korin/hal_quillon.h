// The platform layer as the streaming test program calls it
// ("hal/korin/hal_capture" and "hal/korin/hal_encoder" in their older
// forms): the same devices and requests as the recorder's operations, taking
// the program's bit-stream settings records instead of the recorder's
// parameter table. Where the older form only names an operation differently
// it forwards to the shared one.
#pragma once

#include <cstdint>

#include "hal/korin/hal_encoder.h"
#include "hal/korin/korin_ioctl.h"

struct bs_rect {
    uint16_t x, y, w, h;
};

// Encoder settings of one stream: main records of the camera pairs first,
// then their sub-streams.
struct bitstream_settings {
    int32_t inputType;
    int32_t frameRate;
    int32_t resolution;  // resolution code (0 1920x1080, 1 1280x720, 2 720x480/576, ...)
    int32_t isPal;
    int32_t subStream;
    int32_t bitRate;     // kbit/s
    int32_t channel;
    bs_rect src;
    bs_rect dest;
    int32_t gop_count;
    int32_t snapshot;
    int32_t init_quant;
    int32_t min_quant;
    int32_t max_quant;
};

// Opens the encoder and passes the streams of pair_count pairs: main record
// i and sub-stream record pair_count + i. Returns the encoder descriptor, or
// 0 on failure.
int hal_encoder_init(int pair_count, const bitstream_settings* bs);
// Encoder request 39 with the flag.
int hal_encoder_debug(int on);
// Prepares capture channels i and i + 2 of each pair from main record i and
// sub-stream record pair_count + i, opens the display devices and starts the
// composite output.
int hal_capture_init(int pair_count, const bitstream_settings* bs);
// Capture request 0xc00456d0 on all four channels.
int hal_capture_debug(int on);
// Composite output size (multiplexer request 0x600).
int hal_capture_set_cvbs(int is_pal);
// View layout for an output (0 LCD, 1 composite): layout 0 channel 1 full,
// 1 channel 2 full, 2 channel 1 with channel 2 inset, 3 the reverse; then
// the output's window (request 0x201).
int hal_mux_set_view_mode(int output, int layout);

// Converts the settings of pair_count pairs to the recorder's parameter
// table (entries 0/1 main, 2/3 sub-streams; sub-stream entry of pair i from
// record pair_count + i).
void hal_bitstream_to_params(int pair_count, const bitstream_settings* bs, hal_encoder_param table[4]);
