// Playback of recordings ("playback/playback.manager").
//
// Plays one recording at a time on the display at the request of frontend:
// the control loop calls these operations for the player messages of
// MSGQ_SYSTEM, and the manager answers on MSGQ_UI with the frame count
// (2051), the frame rate (2050), stream switches (2044), the end of the file
// (2045) and the end of the playback (2046). A playback runs a supervisor, a
// video reader that paces the H.264 frames into the decoder, and a sound
// reader that plays the sound track on the speaker.
//
// Every wait of the control loop on the playback's threads is bounded, and
// every delay a reader takes from file data is clamped and ends at once when
// the playback stops.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

inline constexpr int PLAY_STATE_STOP = 0;
inline constexpr int PLAY_STATE_PLAY = 1;
inline constexpr int PLAY_STATE_PAUSE = 2;

// The longest start, catch-up or switch delay a reader takes.
inline constexpr int PLAYBACK_DELAY_LIMIT_MS = 2000;
// The longest the control loop waits for a reader to acknowledge a pause.
inline constexpr int PLAYBACK_ACK_LIMIT_MS = 3000;

// The devices playback drives. The default is the platform layer (decoder,
// display multiplexer, sound output); tests put their own in.
struct playback_platform {
    std::function<int()> decoder_start;
    std::function<int(const void*, size_t)> decoder_push;
    std::function<int()> decoder_stop;
    std::function<int()> decoder_request44;
    std::function<int(int)> decoder_set_debug;
    std::function<int(int)> mux_select_source;
    std::function<int(int)> mux_set_output;
    std::function<int(int)> mux_set_fps;
    std::function<int(const void*, size_t)> audio_play;
    std::function<void()> audio_drain;
};
// The platform layer's set.
playback_platform playback_default_platform();
// Installs a set for the next playbacks (nullptr: the platform layer's).
void playback_set_platform(const playback_platform* p);

int init_playback_sync();
// 2042: starts a playback, or replaces the file of the running one. Refuses
// (answering 2045) a path outside the card's recording folders.
int playback_open_file(const char* path);
int playback_switch_channel();
int playback_stop();
int playback_get_state();
int playback_set_state(int state);
int playback_get_position();
int playback_seek(int percent);

// A path 2042 may open: /mnt/SD0/{NORMAL,PARK,EVENT,MANUAL,MYFOLDER}/<name>,
// at most 63 characters, no "..".
bool playback_path_allowed(const char* path);

// The timed rules of the video reader, in whole milliseconds (before the
// clamp to PLAYBACK_DELAY_LIMIT_MS).
struct playback_start_values {
    int streams;      // video streams of the file, 1 or 2
    float start[2];   // start of each stream in frames; < 0 once used
    float frame_ms[2];
};
// Delay before the first frame of stream k is pushed; marks the start
// values it used (sets them to -1).
int playback_start_delay_ms(playback_start_values& v, int k);
// Delay after k skipped frames before the first key frame of the displayed
// stream d (two-stream files).
int playback_catchup_delay_ms(int d, float frame_ms, int k, int resolution_flag);
// Waits until more than frame_ms - 1 ms have passed since last_push (the
// recorder's millisecond clock), in 1 ms sleeps, at most 41 of them.
// Returns the number of sleeps.
int playback_rate_control(float frame_ms, unsigned last_push);
