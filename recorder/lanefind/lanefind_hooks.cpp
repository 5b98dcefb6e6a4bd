// The lane and warning-sound modules' entries in the recorder's hook table,
// and the speaker output they play through.
#include "hal/korin/audio/hal_audio.h"
#include "recorder/lanefind/audio.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/system/hooks.h"

VEXTOR_MODULE_ANCHOR(recorder_lanefind)

static vextor_hook_registrar s_hooks([](vextor_hooks& h) {
    h.lanefind_thread_start = [] { return lanefind_thread_start(); };
    h.play_audio_manager_start = [] { return play_audio_manager_start(); };
    h.hal_audio_output_open = [] { return hal_audio_output_open(); };
    h.hal_audio_output_set_enable = [](int flag) {
        hal_audio_output_set_enable(flag);
        return 0;
    };
    h.hal_audio_output_set_volume = [](int value) {
        hal_audio_output_set_volume(value);
        return 0;
    };
});
