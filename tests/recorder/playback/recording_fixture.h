// Recordings for the playback tests, written with the recorder's own AVI
// container as the writers lay them out (video, its frame header as text,
// sound), with real H.264 from the clip fixture.
#pragma once

#include "recorder/playback/playback.manager.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pbfx {

struct Spec {
    int cameras = 1;       // 1 or 2 video tracks
    int frames = 60;       // per track
    int fps = 30;
    int width = 320, height = 240;
    int width2 = 320, height2 = 240;
    size_t sound_per_frame = 1470;  // bytes of sound after every front frame (0: none)
};

// Writes the recording at the board path; returns the sound bytes written.
std::vector<uint8_t> write_recording(const std::string& board_path, const Spec& spec);
// The units of track 0 (and 1), in order.
const std::vector<std::vector<uint8_t>>& units(const Spec& spec, int track);

// A platform that records what playback asks of the devices.
struct FakePlatform {
    std::mutex mutex;
    std::vector<std::string> calls;               // "start", "stop", "fps 30", ...
    std::vector<std::vector<uint8_t>> pushed;     // decoder units in order
    std::vector<uint8_t> sound;                   // bytes played
    playback_platform make();
    size_t pushes();
    // A copy of decoder unit i (empty when not pushed yet), read under the
    // lock while the player may still push.
    std::vector<uint8_t> pushed_at(size_t i);
    std::vector<uint8_t> sound_played();  // a copy of sound, under the lock
    std::vector<std::string> call_list();
};

}  // namespace pbfx
