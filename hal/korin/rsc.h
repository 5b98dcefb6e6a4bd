// Platform layer: the display multiplexer "/dev/nc_mux" and the outputs
// ("hal/korin/rsc"): the frame buffer "/dev/fb0" (alpha blending, colour key,
// LCD size, vsync), the overlay plane "/dev/overlay" and the composite encoder
// "/dev/composite". The devices are opened with capture channel 0 and stay
// open. Shared by the recorder and the streaming test program.
#pragma once

#include <cstdint>

inline constexpr int HAL_DISPLAY_MODE_LCD = 0;
inline constexpr int HAL_DISPLAY_MODE_CVBS = 1;
inline constexpr int HAL_DISPLAY_MODE_THIRD = 2;
inline constexpr int HAL_DISPLAY_MODE_UNSET = 255;

// Opens the multiplexer when it is not open yet. Every multiplexer request
// below goes through it, so no request is sent on a closed descriptor.
// Returns the descriptor or -1.
int hal_mux_open();
// Maps the multiplexer's frame memory (once). 0 or -1.
int hal_mux_map_frame_memory();
// The multiplexer descriptor (-1 when closed) and its frame memory (nullptr
// when not mapped), for the modules that read frames from it.
int hal_mux_fd();
uint8_t* hal_mux_frame_memory();

int hal_mux_select_source(int source);  // 0 camera, 1 decoder
int hal_mux_set_output(int on);
int hal_mux_set_view_mode(int type);    // layout types 0..3
int hal_mux_live_window_on();
int hal_mux_live_window_off();
int hal_mux_set_rotation(int on);
int hal_mux_set_lcd_size(int width, int height);
int hal_mux_set_fps(int rate);
// The window rectangle of the current layout (request 0x201).
int hal_mux_set_sub_window(int x, int y, int width, int height);

// Display devices opened by capture channel 0 (0 or -1; the caller ends
// the program on failure).
int hal_display_open_devices();
void hal_display_close_devices();  // frame buffer, overlay, composite
int hal_display_fb_fd();
// LCD start-up: screen size, overlay plane, composite output, vsync off.
int hal_display_lcd_init(int pal);
int hal_display_composite_init(int pal);
void hal_display_lcd_vsync(int on);
int hal_display_set_cvbs(int pal);
// Switches the output; the mode is stored only when the switch succeeded.
// 0 or -1.
int hal_display_set_mode(int mode);
int hal_display_get_mode();
int hal_display_alphablend_set_colorkey(uint32_t a, uint32_t b, uint32_t c);
int hal_display_alphablend_set_onoff(int on);
int hal_display_alphablend_set_level(int level);
int hal_display_get_lcd_size(int* width, int* height);

// Unmaps the frame memory and closes the multiplexer.
void hal_mux_close();
