// The board files a viewer reads to show the screen as the hardware composes
// it: the frame buffer (the user interface), its blending state, and the
// video layer that the display multiplexer puts under it.
//
//   BOARD_ROOT/dev/fb0          480 x 272, 32 bits per pixel (A, R, G, B in a
//                               little-endian word: bytes B, G, R, A), rows of
//                               1920 bytes: what the UI program draws.
//   BOARD_ROOT/dev/fb0.state    FbStateFile: colour key, alpha, output; replaced
//                               whole on every change.
//   BOARD_ROOT/dev/video_layer  VideoLayerHeader, then the composed video in the
//                               same pixel format (alpha byte 0xFF); rewritten
//                               in place about ten times a second, the header's
//                               frame counter last.
//
// Composition as the hardware does it: where a UI pixel's R, G, B equal the
// colour key (when set) the video shows; elsewhere with alpha blending on the
// UI is laid over the video at the alpha level (0..255), else the UI pixel
// shows as it is.
#pragma once

#include <cstddef>
#include <cstdint>

namespace board_media {

inline constexpr const char* kFbFile = "/dev/fb0";
inline constexpr const char* kFbStateFile = "/dev/fb0.state";
inline constexpr const char* kVideoLayerFile = "/dev/video_layer";

inline constexpr uint32_t kFbStateMagic = 0x54534246;     // "FBST"
inline constexpr uint32_t kVideoLayerMagic = 0x52594C56;  // "VLYR"

struct FbStateFile {
    uint32_t magic;
    uint32_t version;       // 1
    uint32_t width;         // 480
    uint32_t height;        // 272
    uint32_t colorkey_set;  // a colour key was given
    uint32_t colorkey[3];   // R, G, B
    uint32_t alpha_on;
    uint32_t alpha_level;   // 0..255
    uint32_t output_type;   // last output record: 0 ended, 2 composite
    uint32_t pal;
    uint32_t vsync_on;
    uint32_t composite_on;  // composite encoder started
    uint32_t reserved[2];
};
static_assert(sizeof(FbStateFile) == 64);
static_assert(offsetof(FbStateFile, colorkey) == 20);
static_assert(offsetof(FbStateFile, alpha_on) == 32);

// The frame buffer's state at power-on: no colour key, blending off at full level.
inline FbStateFile fb_power_on_state() {
    FbStateFile s{};
    s.magic = kFbStateMagic;
    s.version = 1;
    s.width = 480;
    s.height = 272;
    s.alpha_level = 255;
    s.vsync_on = 1;
    return s;
}

struct VideoLayerHeader {
    uint32_t magic;
    uint32_t version;     // 1
    uint32_t width;       // 480
    uint32_t height;      // 272
    uint32_t stride;      // bytes per row
    uint32_t frame;       // counts up with every rewrite
    uint32_t output_on;   // multiplexer output switched on
    uint32_t output;      // 0 LCD, 1 composite, 2 the third mode
    uint32_t source;      // 0 cameras, 1 decoder
    uint32_t show_sub;    // layout: sub-window shown
    uint32_t first;       // layout: main-window channel
    uint32_t second;      // layout: sub-window channel
    uint16_t live[4];     // live window x, y, width, height (0: no live picture)
    uint32_t rotation;
    uint32_t reserved;
};
static_assert(sizeof(VideoLayerHeader) == 64);
static_assert(offsetof(VideoLayerHeader, live) == 48);

}  // namespace board_media
