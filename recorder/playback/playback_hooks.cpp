// Playback's entries in the recorder's hook table: the control loop's player
// messages (2042 to 2049) reach the playback manager through them.
#include "recorder/playback/playback.manager.h"
#include "recorder/system/hooks.h"

VEXTOR_MODULE_ANCHOR(recorder_playback)

static vextor_hook_registrar s_playback_hooks([](vextor_hooks& h) {
    h.init_playback_sync = [] { return init_playback_sync(); };
    h.playback_open_file = [](const char* path) { return playback_open_file(path); };
    h.playback_switch_channel = [] { return playback_switch_channel(); };
    h.playback_stop = [] { return playback_stop(); };
    h.playback_get_state = [] { return playback_get_state(); };
    h.playback_set_state = [](int state) { return playback_set_state(state); };
    h.playback_get_position = [] { return playback_get_position(); };
    h.playback_seek = [](int percent) { return playback_seek(percent); };
});
