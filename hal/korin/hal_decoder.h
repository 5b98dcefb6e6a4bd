// Platform layer: the video decoder ("hal/korin/hal_decoder").
//
// Drives the board's H.264 decoder for playback through the device seam:
// opens "/dev/vpu_dec" and the codec manager "/dev/vpu_mgr", maps the 5 MiB
// bitstream buffer, starts decoding into the fixed output window, copies
// each unit into the buffer and pushes it, flushes and stops. The decoder,
// once opened, stays open for the rest of the program; playbacks only start
// and stop it. Used by the playback manager, which starts the decoder before
// its reader threads exist and stops it after joining them.
#pragma once

#include <cstddef>
#include <cstdint>

struct hal_decoder_rect {
    int x, y, width, height;
};

// Opens the decoder on first use and starts it (0, or -1 when the device
// cannot be opened or refuses the start).
int hal_decoder_start();
// Opens the decoder and the codec manager for a channel and maps the
// bitstream buffer. Returns the decoder descriptor, or -1 (nothing is left
// open then, the codec manager aside).
int _set_decoder_parameter(int channel, uint8_t** buffer, uint32_t* length);
// VDEC_START on an open decoder. 0 or -1.
int vxr_playback_start(int fd, int channel, const hal_decoder_rect& picture, const hal_decoder_rect& output);
// Copies one unit into the bitstream buffer and pushes it. 1, or -1 for a
// missing unit, a closed decoder, a unit that does not fit the buffer at
// the driver's offset, or a failed request.
int hal_decoder_push(const void* data, size_t length);
// 0, or -1 when the stop request fails or the decoder is closed.
int hal_decoder_stop();
// Flush (request 44). Returns 1.
int hal_decoder_request44();
// Driver debug messages on (1) or off. Returns 1.
int hal_decoder_set_debug(int on);
// Unmaps and closes the decoder. 1, or 0 when it was closed.
int hal_decoder_close();
// The decoder descriptor (-1 while closed).
int hal_decoder_fd();
