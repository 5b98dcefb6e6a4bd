// Device requests and records of the board's media drivers: the video
// encoder and its management device, the capture devices, the display
// multiplexer, the frame buffer, the overlay plane and the composite encoder.
//
// These are the drivers' own formats. Records keep the board's 32-bit fields
// (addresses included, see korin_addr.h) and little-endian words. The
// platform layer fills them; the board's stand-in drivers read them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korin {

// ---------------------------------------------------------------- encoder

inline constexpr const char* VPU_MGR_PATH = "/dev/vpu_mgr";
inline constexpr const char* VPU_ENC_PATH = "/dev/vpu_enc";

// Requests on the encoder device (10 also on the management device).
inline constexpr unsigned long VPU_SET_PARAM = 10;   // parameter context; mgr: clock record
inline constexpr unsigned long VPU_SET_CLOCK = 10;   // on the management device
inline constexpr unsigned long VPU_WAIT_FRAME = 30;  // blocks until the next unit (bounded)
inline constexpr unsigned long VPU_START = 31;
inline constexpr unsigned long VPU_STOP = 32;
inline constexpr unsigned long VPU_RESET = 33;
inline constexpr unsigned long VPU_GET_VALUE = 34;
inline constexpr unsigned long VPU_SET_VALUE = 35;
inline constexpr unsigned long VPU_COMMAND_36 = 36;
inline constexpr unsigned long VPU_COMMAND_37 = 37;
inline constexpr unsigned long VPU_SET_RATE = 38;
inline constexpr unsigned long VPU_SET_DEBUG = 39;
inline constexpr unsigned long VPU_PUSH_AUDIO = 40;
inline constexpr unsigned long VPU_SET_VIDEO_MODE = 41;
inline constexpr unsigned long VPU_SET_AUDIO_SIZE = 42;

// The longest the frame-wait request blocks before it gives up with
// ETIMEDOUT (the encoder may be stopped).
inline constexpr int VPU_WAIT_FRAME_LIMIT_MS = 500;

inline constexpr int VPU_STREAM_COUNT = 5;

// One stream record of the parameter context, 152 bytes.
struct vpu_stream_record {
    uint32_t encoder_no;   // 0: the record's index
    uint32_t enable;       // 4
    uint32_t zero8[3];     // 8, 12, 16
    uint32_t init_quant;   // 20
    uint32_t max_quant;    // 24
    uint32_t min_quant;    // 28
    uint32_t frame_rate;   // 32
    uint32_t bit_rate;     // 36 (kbit/s)
    uint32_t gop;          // 40
    uint32_t width;        // 44
    uint32_t height;       // 48
    uint32_t width2;       // 52
    uint32_t height2;      // 56
    uint32_t spare60[8];   // 60..91
    uint32_t zero92[3];    // 92, 96, 100
    uint32_t spare104[12]; // 104..151
};
static_assert(sizeof(vpu_stream_record) == 152);
static_assert(offsetof(vpu_stream_record, enable) == 4);
static_assert(offsetof(vpu_stream_record, init_quant) == 20);
static_assert(offsetof(vpu_stream_record, max_quant) == 24);
static_assert(offsetof(vpu_stream_record, min_quant) == 28);
static_assert(offsetof(vpu_stream_record, frame_rate) == 32);
static_assert(offsetof(vpu_stream_record, bit_rate) == 36);
static_assert(offsetof(vpu_stream_record, gop) == 40);
static_assert(offsetof(vpu_stream_record, width) == 44);
static_assert(offsetof(vpu_stream_record, height2) == 56);
static_assert(offsetof(vpu_stream_record, zero92) == 92);

// The parameter context passed whole with requests 10, 31, 32 and 33.
struct vpu_param_context {
    uint32_t count;  // always 5
    vpu_stream_record stream[VPU_STREAM_COUNT];
};
static_assert(sizeof(vpu_param_context) == 764);
static_assert(offsetof(vpu_param_context, stream) == 4);

// Clock record of the management device: 2, width, height, 0x18000, 30, 0.
struct vpu_clock_record {
    uint32_t word0;
    uint32_t width;
    uint32_t height;
    uint32_t word3;
    uint32_t word4;
    uint32_t word5;
};
static_assert(sizeof(vpu_clock_record) == 24);

// Rate record of request 38: word 0 zero, then per stream index i (0..3)
// enable, frame rate, GOP, bit rate, maximum and minimum quantiser.
struct vpu_rate_record {
    uint32_t word0;
    uint32_t enable[4];
    uint32_t frame_rate[4];
    uint32_t gop[4];
    uint32_t bit_rate[4];
    uint32_t max_quant[4];
    uint32_t min_quant[4];
};
static_assert(sizeof(vpu_rate_record) == 100);
static_assert(offsetof(vpu_rate_record, enable) == 4);
static_assert(offsetof(vpu_rate_record, frame_rate) == 20);
static_assert(offsetof(vpu_rate_record, gop) == 36);
static_assert(offsetof(vpu_rate_record, bit_rate) == 52);
static_assert(offsetof(vpu_rate_record, max_quant) == 68);
static_assert(offsetof(vpu_rate_record, min_quant) == 84);

// Audio units carry at most this many PCM bytes (the FSH al field).
inline constexpr uint32_t VPU_AUDIO_MAX = 0x1FFF;

// ---------------------------------------------------------------- capture

inline constexpr int CAPTURE_CHANNELS = 4;
inline constexpr int CAPTURE_BUFFERS = 14;
inline constexpr const char* CAPTURE_PATH_FMT = "/dev/video%d";

inline constexpr unsigned long CAM_SET_WINDOW = 0xC00856CF;
inline constexpr unsigned long CAM_SET_GPS = 0xC00C56CB;
inline constexpr unsigned long CAM_SET_GSENSOR = 0xC00C56CC;
inline constexpr unsigned long CAM_OVERLAY_0 = 0xC01856CA;
inline constexpr unsigned long CAM_OVERLAY_1 = 0xC01856D3;
inline constexpr unsigned long CAM_OVERLAY_2 = 0xC01856D5;
inline constexpr unsigned long CAM_OVERLAY_3 = 0xC01856D7;
inline constexpr unsigned long CAM_SET_DEBUG = 0xC00456D0;
inline constexpr unsigned long CAM_REQUEST_D1 = 0xC00456D1;
inline constexpr unsigned long CAM_PREPARE_RESTART = 0xC00456DB;
inline constexpr unsigned long CAM_READ_VALUE = 0xC00456D8;
inline constexpr unsigned long CAM_JPEG_CAPTURE = 0xC00456C1;

inline constexpr int CAM_OVERLAY_TYPES = 4;
inline constexpr unsigned long CAM_OVERLAY_REQUEST[CAM_OVERLAY_TYPES] = {
    CAM_OVERLAY_0, CAM_OVERLAY_1, CAM_OVERLAY_2, CAM_OVERLAY_3};

// GPS stamp block, the layout of FSH-GPS.
struct cam_gps_block {
    uint16_t dir_status;  // bits 0-1 dir_lati, 2-3 dir_long, 4-11 status
    uint16_t reserved;
    float speed;          // km/h
    float lati;
    float longi;
    uint32_t time;        // seconds
};
static_assert(sizeof(cam_gps_block) == 20);
static_assert(offsetof(cam_gps_block, speed) == 4);
static_assert(offsetof(cam_gps_block, time) == 16);

// Acceleration stamp block, the layout of FSH-GSENSOR (g).
struct cam_gsensor_block {
    float x, y, z;
};
static_assert(sizeof(cam_gsensor_block) == 12);

// Descriptor of a stamp block.
struct cam_stamp_desc {
    uint32_t one;     // 1
    uint32_t length;  // block length
    uint32_t addr;    // block address (korin_addr.h)
};
static_assert(sizeof(cam_stamp_desc) == 12);

// Overlay strip record: the strip is planar 4:2:0, width x height.
struct cam_overlay_record {
    uint32_t mode;
    uint32_t x;
    uint32_t y;
    uint32_t width;
    uint32_t height;
    uint32_t strip;  // strip address (korin_addr.h)
};
static_assert(sizeof(cam_overlay_record) == 24);
static_assert(offsetof(cam_overlay_record, strip) == 20);

// Camera window inside the sensor image.
struct cam_window_record {
    uint16_t x, y, width, height;
};
static_assert(sizeof(cam_window_record) == 8);

// ---------------------------------------------------- display multiplexer

inline constexpr const char* MUX_PATH = "/dev/nc_mux";
inline constexpr const char* FB_PATH = "/dev/fb0";
inline constexpr const char* OVERLAY_PATH = "/dev/overlay";
inline constexpr const char* COMPOSITE_PATH = "/dev/composite";

inline constexpr uint32_t MUX_FRAME_MEMORY_SIZE = 8294400;
inline constexpr uint32_t MUX_FRAME_AREA_SIZE = 4147200;
// The lane frame: 400 x 240 planar 4:2:0 at the start of the memory.
inline constexpr int MUX_LANE_WIDTH = 400;
inline constexpr int MUX_LANE_HEIGHT = 240;
inline constexpr uint32_t MUX_LANE_FRAME_SIZE = 144000;
// The motion images: 160 x 120 luma, front at 0, rear at 0x1C2000.
inline constexpr int MUX_MOTION_WIDTH = 160;
inline constexpr int MUX_MOTION_HEIGHT = 120;
inline constexpr uint32_t MUX_MOTION_IMAGE_SIZE = 19200;
inline constexpr uint32_t MUX_MOTION_FRONT_OFFSET = 0;
inline constexpr uint32_t MUX_MOTION_REAR_OFFSET = 0x1C2000;

inline constexpr unsigned long MUX_SOURCE_CAMERA = 0x100;
inline constexpr unsigned long MUX_SOURCE_DECODER = 0x101;
inline constexpr unsigned long MUX_DECODER_FPS = 0x104;
inline constexpr unsigned long MUX_VIEW_LAYOUT = 0x200;
inline constexpr unsigned long MUX_SUB_WINDOW = 0x201;
inline constexpr unsigned long MUX_LIVE_WINDOW = 0x300;
inline constexpr unsigned long MUX_OUTPUT_LCD = 0x400;
inline constexpr unsigned long MUX_OUTPUT_COMPOSITE = 0x401;
inline constexpr unsigned long MUX_OUTPUT_THIRD = 0x402;
inline constexpr unsigned long MUX_OUTPUT_ONOFF = 0x403;
inline constexpr unsigned long MUX_ROTATION = 0x500;
inline constexpr unsigned long MUX_CVBS_SIZE = 0x600;
inline constexpr unsigned long MUX_LCD_SIZE = 0x601;
inline constexpr unsigned long MUX_LANE_RELEASE = 0x911;
inline constexpr unsigned long MUX_LANE_HOLD = 0x912;
inline constexpr unsigned long MUX_MOTION_FRONT_RELEASE = 0x915;
inline constexpr unsigned long MUX_MOTION_FRONT_HOLD = 0x916;
inline constexpr unsigned long MUX_MOTION_REAR_RELEASE = 0x917;
inline constexpr unsigned long MUX_MOTION_REAR_HOLD = 0x918;

// View layout of request 0x200.
struct mux_layout_record {
    uint8_t show_sub;  // sub-window shown
    uint8_t first;     // main-window source (capture channel 2 or 3)
    uint8_t second;    // sub-window source
    uint8_t pad;
    uint32_t main_width;   // 480
    uint32_t main_height;  // 240
    uint32_t sub_width;    // 320
    uint32_t sub_height;   // 240
};
static_assert(sizeof(mux_layout_record) == 20);
static_assert(offsetof(mux_layout_record, main_width) == 4);

// Live window of request 0x300 (all zero: off).
struct mux_live_window_record {
    uint16_t x, y, width, height;
    uint16_t zero0, zero1;
    uint16_t screen_width, screen_height;
};
static_assert(sizeof(mux_live_window_record) == 16);

// Window of requests 0x201, 0x600 and 0x601.
struct mux_window_record {
    uint16_t x, y, width, height;
};
static_assert(sizeof(mux_window_record) == 8);

// ---------------------------------------------------------- frame buffer

inline constexpr int LCD_WIDTH = 480;
inline constexpr int LCD_HEIGHT = 272;
inline constexpr int LCD_BPP = 32;

inline constexpr unsigned long FB_SET_COLORKEY = 0x2100;
inline constexpr unsigned long FB_ALPHA_ONOFF = 0x2101;
inline constexpr unsigned long FB_ALPHA_LEVEL = 0x2102;
inline constexpr unsigned long FB_GET_VSCREENINFO = 0x4600;  // FBIOGET_VSCREENINFO
inline constexpr unsigned long FB_GET_FSCREENINFO = 0x4602;  // FBIOGET_FSCREENINFO
inline constexpr unsigned long FB_VSYNC_ON_A = 0x50;
inline constexpr unsigned long FB_VSYNC_ON_B = 0x60;
inline constexpr unsigned long FB_VSYNC_OFF_A = 0x51;
inline constexpr unsigned long FB_VSYNC_OFF_B = 0x61;
inline constexpr unsigned long FB_SET_OUTPUT = 33;

inline constexpr uint32_t FB_OUTPUT_END = 0;
inline constexpr uint32_t FB_OUTPUT_COMPOSITE = 2;

// Colour key of request 0x2100.
struct fb_colorkey_record {
    uint32_t value[3];
};
static_assert(sizeof(fb_colorkey_record) == 12);

// Output record of request 33: the type, then the PAL flag at byte 5.
struct fb_output_record {
    uint32_t type;
    uint8_t byte4;
    uint8_t pal;
    uint8_t pad[2];
};
static_assert(sizeof(fb_output_record) == 8);
static_assert(offsetof(fb_output_record, pal) == 5);

// ---------------------------------------------------------- overlay plane

inline constexpr unsigned long OVL_SET_PLANE = 0x32;
inline constexpr unsigned long OVL_VSYNC = 0x3C;

struct ovl_plane_record {
    uint32_t x, y, width, height, format;
};
static_assert(sizeof(ovl_plane_record) == 20);

// ------------------------------------------------------ composite encoder

inline constexpr unsigned long COMPOSITE_START = 10;
inline constexpr unsigned long COMPOSITE_CONFIG = 20;
inline constexpr unsigned long COMPOSITE_END = 30;

struct composite_config_record {
    uint32_t word[24];
};
static_assert(sizeof(composite_config_record) == 96);

}  // namespace korin
