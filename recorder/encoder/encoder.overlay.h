// Text overlay of the front video (module "encoder/encoder.overlay").
//
// t_overlay_manager burns one line of text into the front camera's video
// once a second: the text that the user interface publishes in overlay_info
// (shared memory 1577), the local date and time, the GPS speed and the model
// text. The line is drawn with a built-in 16 x 16 font into a 1280 x 30
// 4:2:0 strip that the capture driver blends into the frames before they
// are encoded. The thread also publishes the GPS speed in the segment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct overlay_info {
    int32_t speed;  // km/h, written by the recorder
    char text[32];  // written by the user interface, NUL-terminated
};
static_assert(sizeof(overlay_info) == 36);
static_assert(offsetof(overlay_info, text) == 4);

inline constexpr const char* OVERLAY_MODEL_TEXT = "QM4170";
inline constexpr int OVERLAY_STRIP_WIDTH = 1280;
inline constexpr int OVERLAY_STRIP_HEIGHT = 30;
inline constexpr size_t OVERLAY_LUMA_SIZE = OVERLAY_STRIP_WIDTH * OVERLAY_STRIP_HEIGHT;  // 38,400
inline constexpr size_t OVERLAY_STRIP_SIZE = OVERLAY_LUMA_SIZE * 3 / 2;
inline constexpr size_t OVERLAY_BUFFER_SIZE = 76800;
inline constexpr int OVERLAY_CELLS = OVERLAY_STRIP_WIDTH / 16;  // 80
inline constexpr int OVERLAY_X = 60;
inline constexpr int OVERLAY_BLEND_TYPE = 3;
inline constexpr size_t OVERLAY_LINE_MAX = 127;

// Allocates the overlay record, attaches overlay_info, arms the timer and
// starts t_overlay_manager. 1 on success, 0 when the record cannot be
// allocated, -1 when the thread cannot be created.
int init_overlay_manager();
// Clears the run flag; the thread ends after its current pass.
void deinit_overlay_manager();
// Ends the thread and waits for it (tests and shutdown).
void overlay_manager_join();

// The glyph slot of a character (0 to 63), or -1 for a blank cell. k, m, h
// and u are drawn with the slots of '>', '?', '@' and '_'.
int overlay_glyph_slot(char c);
// The line of one second. The segment's text is read as at most 31
// characters; the speed is shown only with gps_valid, truncated to 0..999.
// Returns the length.
int overlay_format_line(char* out, size_t size, const overlay_info* seg, const struct tm& local, int gps_valid,
                        double speed_kmh);
// The speed as the segment and the line show it: truncated, 0 to 999.
int overlay_speed_value(double speed_kmh);
// Clears the strip (luma 0, chroma 128) and draws the line's first 80
// characters into the top 16 rows.
void overlay_render_line(const char* line, uint8_t* strip);
// Top edge of the strip in the front image: front height - 40, or -1 when
// the front resolution is unknown.
int overlay_strip_y();

// Where the strip goes; the default is the capture driver's blending
// request on channel 0.
using overlay_blend_sink = int (*)(const uint8_t* strip, int x, int y);
void overlay_set_blend_sink(overlay_blend_sink sink);
// Test access: the segment to use instead of shared memory 1577.
void overlay_attach(overlay_info* seg);
// One redraw: format, render, publish the speed and blend. Returns the
// line's length.
int overlay_pass(uint8_t* draw, uint8_t* out);
