// The platform layer's entries in the recorder's hook table: the control
// loop's restart sequences and display commands reach the encoder device,
// the capture devices and the display multiplexer through them.
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/rsc.h"
#include "recorder/encoder/encoder_video.h"
#include "recorder/system/hooks.h"

#include <cstdint>

VEXTOR_MODULE_ANCHOR(recorder_hal)

static vextor_hook_registrar s_hal_hooks([](vextor_hooks& h) {
    h.hal_encoder_start = [] { return hal_encoder_start(); };
    h.hal_encoder_stop = [] { return hal_encoder_stop(); };
    h.hal_encoder_reset = [] { return hal_encoder_reset(); };
    // The capture devices take the encoder's parameter table of the channels.
    h.hal_capture_init = [](int cameras) { return hal_capture_init(cameras, encoder_param_table()); };
    h.hal_capture_start = [](int ch) { return hal_capture_start(ch); };
    h.hal_capture_stop_all = [] { return hal_capture_stop_all(); };
    h.hal_capture_prepare_restart = [] { return hal_capture_prepare_restart(); };
    h.hal_capture_set_camera_frame = [](int ch, int fw, int fh, int w, int hh) {
        return hal_capture_set_camera_frame(ch, fw, fh, w, hh);
    };
    h.hal_mux_set_output = [](int on) { return hal_mux_set_output(on); };
    h.hal_mux_select_source = [](int src) { return hal_mux_select_source(src); };
    h.hal_mux_set_view_mode = [](int type) { return hal_mux_set_view_mode(type); };
    h.hal_mux_live_window_on = [] { return hal_mux_live_window_on(); };
    h.hal_mux_live_window_off = [] { return hal_mux_live_window_off(); };
    h.hal_display_set_mode = [](int mode) { return hal_display_set_mode(mode); };
    h.hal_display_alphablend_set_onoff = [](int on) { return hal_display_alphablend_set_onoff(on); };
    h.hal_display_alphablend_set_level = [](int level) { return hal_display_alphablend_set_level(level); };
    h.hal_display_alphablend_set_colorkey = [](int a, int b, int c) {
        return hal_display_alphablend_set_colorkey(static_cast<uint32_t>(a), static_cast<uint32_t>(b),
                                                   static_cast<uint32_t>(c));
    };
});
