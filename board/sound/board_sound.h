// The simulated board's sound: ALSA configuration, controls and the amixer
// stand-in.
//
// install() writes BOARD_ROOT/etc/asound.conf. Programs of the board find it
// through the environment: ALSA_CONFIG_PATH=<root>/etc/asound.conf (the value
// install() returns), which the launcher sets for every program it starts.
// The file replaces ALSA's host configuration completely, so nothing of the
// host's sound setup is used:
//   pcm "plug:tcc" / "default"  playback -> the board's speaker, writing raw
//                                S16_LE as it is written to the stream (the
//                                whole sound while the stream stays open),
//                                one file per opened stream:
//                                <root>/var/sound/playback.raw, then
//                                playback.raw.0001, .0002, ...
//                                paced at the stream's rate;
//                               capture  <- a generated tone, a raw S16_LE
//                                file (looped) or silence, paced the same
//                                way and scaled by the "ADC PCM" control;
//   ctl "default"               the controls "ADC PCM" (capture volume
//                                0..127) and "tccvol", kept in
//                                <root>/var/sound/controls;
//   <root>/bin/amixer           stand-in that keeps "cset numid=N V" and
//                                "sset NAME V" in the same controls file;
//   <root>/bin/aplay, arecord    ALSA's own tools on the board's card.
#pragma once

#include <string>
#include <vector>

namespace board_sound {

struct Options {
    // "tone", "file" or "silence".
    std::string captureSource = "tone";
    double toneHz = 1000;
    double level = 0.5;  // of full scale
    // Host path of a raw S16_LE mono 22,050 Hz file for "file".
    std::string captureFile;
};

// Writes the configuration, creates var/sound/ with the controls file, installs bin/amixer. Returns the value for
// ALSA_CONFIG_PATH, or "" on failure.
std::string install(const std::string& root, const Options& options = {});

std::string config_path(const std::string& root);
// The base name of the playback files and the files written so far, in
// the order the streams were opened.
std::string playback_file(const std::string& root);
std::vector<std::string> playback_files(const std::string& root);
std::string controls_file(const std::string& root);

// Speaks text with espeak-ng into a raw S16_LE mono 22,050 Hz file (host
// tools of the simulated board). 0 or -1.
int make_speech_file(const std::string& text, const std::string& raw_path);

}  // namespace board_sound
