// Device requests and records of the board's video decoder "/dev/vpu_dec"
// (and the request the decoder sends to the codec manager "/dev/vpu_mgr").
// The drivers' own formats: 32-bit little-endian words. The platform layer
// (hal_decoder) fills them; the board's decoder stand-in reads them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korin {

inline constexpr const char* VPU_DEC_PATH = "/dev/vpu_dec";

// Requests on the decoder device (the codec manager takes 10, the clock).
inline constexpr unsigned long DEC_SET_CHANNEL_PARAM = 11;
inline constexpr unsigned long V_DECODER_BUFFER_QUARY = 40;
inline constexpr unsigned long V_DECODER_STREAM_PUSH = 41;
inline constexpr unsigned long VDEC_START = 42;
inline constexpr unsigned long VDEC_STOP = 43;
inline constexpr unsigned long VDEC_FLUSH = 44;
inline constexpr unsigned long VDEC_SET_DEBUG = 45;

// The bitstream buffer: a shared mapping of the decoder at offset 0.
inline constexpr uint32_t VDEC_BITSTREAM_SIZE = 0x500000;

// Request 11: all zero except word 1 (the channel) and words 2, 5 and 6 (5).
struct vdec_channel_record {
    uint32_t word[24];
};
static_assert(sizeof(vdec_channel_record) == 96);

// Request 42: the picture size, the picture rectangle, the rate, two zero
// words, the output rectangle, the word 1, the rate, two zero words.
struct vdec_start_record {
    uint32_t pic_width, pic_height;
    uint32_t pic_x, pic_y, pic_w, pic_h;
    uint32_t fps;
    uint32_t zero7, zero8;
    uint32_t out_x, out_y, out_w, out_h;
    uint32_t one;
    uint32_t out_fps;
    uint32_t zero15, zero16;
};
static_assert(sizeof(vdec_start_record) == 68);
static_assert(offsetof(vdec_start_record, fps) == 24);
static_assert(offsetof(vdec_start_record, out_x) == 36);
static_assert(offsetof(vdec_start_record, one) == 52);

// Request 40: filled by the driver; word 0 is the offset in the bitstream
// buffer where the next unit goes.
struct vdec_buffer_record {
    uint32_t offset;
    uint32_t word[3];
};
static_assert(sizeof(vdec_buffer_record) == 16);

// Request 41: the unit's length, a word the driver does not read, then the
// record request 40 returned.
struct vdec_push_record {
    uint32_t length;
    uint32_t unused;
    vdec_buffer_record buffer;
};
static_assert(sizeof(vdec_push_record) == 24);
static_assert(offsetof(vdec_push_record, buffer) == 8);

}  // namespace korin
