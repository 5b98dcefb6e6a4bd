// Hooks of the recorder's other modules, called by start-up, the exit
// sequences and the control loop.
//
// system/ brings the recorder up and serves MSGQ_SYSTEM, but most of what a
// command does belongs to another module (encoder, capture, display
// multiplexer, record manager, disk manager, events, GPS, lanes, playback,
// overlay, sound). The program lists most of the entries itself, in one
// place: vextor_fill_hooks (vextor_modules.cpp), which main calls first. The
// encoder, the record manager, the disk manager and playback fill theirs from
// a static registrar in their own library:
//
//     #include "recorder/system/hooks.h"
//     VEXTOR_MODULE_ANCHOR(recorder_encoder)   // the module's library name
//     static vextor_hook_registrar s_hooks([](vextor_hooks& h) {
//         h.init_encoder = [] { return init_encoder(); };
//         h.EncoderVideoStopAll = [] { return EncoderVideoStopAll(); };
//     });
//
// vextor asks the linker for the anchor symbol of every module library that
// exists, so the object holding the registrar (and all it refers to) is linked
// and the registrar runs before main. Put the anchor in the same source file
// as the registrar, once per library.
// A hook that no module filled is reported once ("<name> : module not built")
// and the caller goes on with the fallback value given at the call.
//
// Every hook returns int; the meaning of the value is the module's own
// function's (usually 0 / -1).
#pragma once

#include <functional>

struct vextor_hooks {
    // --- disk manager (recorder_disk) -------------------------------------
    std::function<int()> disk_find_mmc_device;             // card's block device from /proc/partitions
    std::function<int()> init_disk_manager;                // start the disk manager
    std::function<int(const char*, int)> DiskRecoveryFolder;  // (root, kind 1..5) repair open files
    std::function<int(int)> disk_set_memory_ratio;         // card-share preset 0..3, saves config.dat

    // --- sound (hal_korin, recorder_encoder) ------------------------------
    std::function<int()> hal_audio_output_open;
    std::function<int(int)> hal_audio_output_set_enable;   // speaker switch
    std::function<int(int)> hal_audio_output_set_volume;   // volume from the speaker table
    std::function<int()> init_audio_record;                // open the sound input

    // --- encoder and capture (recorder_encoder, hal_korin) ----------------
    std::function<int()> init_encoder;                     // frame ring, encoders, motion detector
    std::function<int()> EncoderVideoStopAll;              // stop every video encoder
    std::function<int(int)> EncoderVideoChangeMode;        // 1 driving rates, 0 parking rates
    std::function<int()> EncoderVideoLoadConfig;           // reload parameters from the configuration
    std::function<int()> hal_encoder_start;
    std::function<int()> hal_encoder_stop;
    std::function<int()> hal_encoder_reset;
    std::function<int(int)> hal_capture_init;              // (camera count) with the encoder's table
    std::function<int(int)> hal_capture_start;             // (channel)
    std::function<int()> hal_capture_stop_all;
    std::function<int()> hal_capture_prepare_restart;
    // (channel, full width, full height, width, height)
    std::function<int(int, int, int, int, int)> hal_capture_set_camera_frame;

    // --- display multiplexer and outputs (hal_korin) ----------------------
    std::function<int(int)> hal_mux_set_output;            // 0 or 1
    std::function<int(int)> hal_mux_select_source;         // 0 camera, 1 decoder
    std::function<int(int)> hal_mux_set_view_mode;         // layout code
    std::function<int()> hal_mux_live_window_on;
    std::function<int()> hal_mux_live_window_off;
    std::function<int(int)> hal_display_set_mode;          // 0 LCD, 1 composite (TV out)
    std::function<int(int)> hal_display_alphablend_set_onoff;
    std::function<int(int)> hal_display_alphablend_set_level;
    std::function<int(int, int, int)> hal_display_alphablend_set_colorkey;

    // --- record manager (recorder_record) ---------------------------------
    std::function<int()> init_recoding;                    // record manager and writers
    std::function<int()> record_manager_get_status;        // status word (0 when idle)
    std::function<int()> record_manager_get_mode;          // NORMAL_RECORD or START_PARKING bits
    std::function<int(int)> record_set_mode_changing;
    std::function<int()> record_is_mode_changing;
    std::function<int()> reset_system_mode;                // record mode from accState

    // --- text overlay (recorder_encoder) -----------------------------------
    std::function<int()> init_overlay_manager;

    // --- events, sensors, GPS (recorder_event) ----------------------------
    std::function<int()> event_manager_start;              // event manager, G-sensor and GPS threads
    std::function<int()> event_reset_all;
    std::function<int()> event_request_manual;
    std::function<int(int, int)> event_switch_record_mode; // (target mode, stop at once)
    std::function<int(int)> motion_set_sensitivity;        // also writes the camera slots
    std::function<int(int)> gsensor_set_sensitivity;       // driving index
    std::function<int(int)> gsensor_set_park_sensitivity;  // parking index
    std::function<int()> motion_reset;                     // motion hook of recording_start (parking)
    std::function<int()> gps_request_reopen;

    // --- lanes and warning sounds (recorder_lanefind) ----------------------
    std::function<int()> lanefind_thread_start;
    std::function<int()> play_audio_manager_start;

    // --- playback and snapshot (recorder_playback) -------------------------
    std::function<int()> init_playback_sync;
    std::function<int(const char*)> playback_open_file;    // path of at most 63 characters
    std::function<int()> playback_switch_channel;
    std::function<int()> playback_stop;
    std::function<int()> playback_get_state;               // 0 stopped, 1 playing, 2 paused
    std::function<int(int)> playback_set_state;
    std::function<int()> playback_get_position;            // percent, negative when unknown
    std::function<int(int)> playback_seek;                 // percent
    std::function<int(int, int)> snapshot_capture_request; // (source: 0 live, 1 playback; value)
};

// The table (filled before main by the registrars, and by vextor_fill_hooks).
vextor_hooks& vextor_hooks_table();

// The entries that the program lists itself in one place (vextor_modules.cpp):
// events, lanes and prompts, the platform layer. main calls it first.
void vextor_fill_hooks(vextor_hooks& h);

struct vextor_hook_registrar {
    explicit vextor_hook_registrar(void (*fill)(vextor_hooks&)) { fill(vextor_hooks_table()); }
};

// Logs "<name> : module not built" the first time a missing hook is called.
void vextor_hook_missing(const char* name);

// Marks the object that holds a module's registrar; name is the module's
// library target (every recorder_<folder> library and hal_korin). A module
// without its anchor is not linked into vextor unless something else refers
// to it, and its hooks then count as not built.
#define VEXTOR_MODULE_ANCHOR(name)                      \
    extern "C" {                                        \
    extern const int vextor_module_##name;              \
    __attribute__((used)) const int vextor_module_##name = 1; \
    }

// Calls a hook, or reports it missing and gives the fallback.
template <class... P, class... A>
int vextor_hook_call(const std::function<int(P...)>& hook, const char* name, int fallback, A&&... args) {
    if (!hook) {
        vextor_hook_missing(name);
        return fallback;
    }
    return hook(std::forward<A>(args)...);
}

#define VEXTOR_HOOK(name, fallback, ...) \
    vextor_hook_call(vextor_hooks_table().name, #name, (fallback)__VA_OPT__(, ) __VA_ARGS__)
// True when a module filled the hook.
#define VEXTOR_HAS_HOOK(name) static_cast<bool>(vextor_hooks_table().name)
