// The modules' entries in the hook table, listed in one place and filled by
// main before anything else runs.
//
// The control loop (system/) commands the event sources, GPS, the lane
// thread, the prompt player, the overlay, the sound input and the platform
// layer, while the modules read the configuration record and the device
// information of system/; these entries let system/ call them without its
// library depending on theirs. The encoder, the record manager, the disk
// manager and playback fill their own entries from their libraries.
#include "hal/korin/audio/hal_audio.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/rsc.h"
#include "recorder/encoder/encoder.audio.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/event/event.gsensor.h"
#include "recorder/event/event.manager.h"
#include "recorder/event/event.motion.vorn.h"
#include "recorder/lanefind/audio.h"
#include "recorder/event/event.gps.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/encoder/encoder.overlay.h"
#include "recorder/system/hooks.h"

#include <cstdint>

namespace {

// The entry of a function that returns nothing: the hook answers 0.
template <auto F, class... A>
int answer_zero(A... args) {
    F(args...);
    return 0;
}

}  // namespace

void vextor_fill_hooks(vextor_hooks& h) {
    // Events, acceleration sensor, motion detector.
    h.event_manager_start = [] { return event_manager_start(); };
    h.event_reset_all = answer_zero<event_reset_all>;
    h.event_request_manual = [] { return event_request_manual(); };
    h.event_switch_record_mode = [](int mode, int stop_now) { return event_switch_record_mode(mode, stop_now); };
    h.motion_set_sensitivity = [](int value) { return motion_set_sensitivity(value); };
    h.gsensor_set_sensitivity = answer_zero<gsensor_set_sensitivity, int>;
    h.gsensor_set_park_sensitivity = answer_zero<gsensor_set_park_sensitivity, int>;
    h.motion_reset = [] { return motion_reset(); };
    h.gps_request_reopen = [] { return gps_request_reopen(); };

    // The text overlay and the sound input.
    h.init_overlay_manager = [] { return init_overlay_manager(); };
    h.init_audio_record = [] { return init_audio_record(); };

    // Lanes and the prompt player, and the speaker output they play through.
    h.lanefind_thread_start = [] { return lanefind_thread_start(); };
    h.play_audio_manager_start = [] { return play_audio_manager_start(); };
    h.hal_audio_output_open = [] { return hal_audio_output_open(); };
    h.hal_audio_output_set_enable = answer_zero<hal_audio_output_set_enable, int>;
    h.hal_audio_output_set_volume = answer_zero<hal_audio_output_set_volume, int>;

    // The platform layer: the control loop's restart sequences and display
    // commands reach the encoder device, the capture devices and the display
    // multiplexer. The capture devices take the encoder's parameter table of
    // the channels.
    h.hal_encoder_start = [] { return hal_encoder_start(); };
    h.hal_encoder_stop = [] { return hal_encoder_stop(); };
    h.hal_encoder_reset = [] { return hal_encoder_reset(); };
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
}
