// The screen of the simulated board as its display hardware shows it: the
// frame buffer that the UI program draws, laid over the video layer that the
// display multiplexer composes, by the colour key and the alpha level of the
// frame buffer's state (board/media/display_files.h).
#pragma once

#include "board/media/display_files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace board_viewer {

inline constexpr int kScreenWidth = 480;
inline constexpr int kScreenHeight = 272;
inline constexpr size_t kScreenPixels = static_cast<size_t>(kScreenWidth) * kScreenHeight;

// Pixels are 32-bit words 0xAARRGGBB (bytes B, G, R, A in memory).
struct Layers {
    std::vector<uint32_t> ui;      // the frame buffer, kScreenPixels words
    board_media::FbStateFile state{};
    bool have_state = false;       // a valid state file was read
    std::vector<uint32_t> video;   // the video layer, kScreenPixels words
    board_media::VideoLayerHeader video_header{};
    bool have_video = false;       // a valid video layer was read
    std::vector<std::string> notes;  // what was missing or malformed
};

// The frame buffer's state at power-on: no colour key, blending off.
board_media::FbStateFile power_on_state();

// Reads BOARD_ROOT/dev/fb0, dev/fb0.state and dev/video_layer. A missing or
// short frame buffer is an error (-1, with the reason in *error); a missing
// or malformed state counts as the power-on state, a missing or malformed
// video layer as black video (both noted in Layers::notes).
int read_layers(Layers* out, std::string* error);

// One screen pixel from a UI pixel and the video pixel under it.
uint32_t compose_pixel(uint32_t ui, uint32_t video, const board_media::FbStateFile& state);

// The whole screen (kScreenPixels words, alpha byte 0xFF).
std::vector<uint32_t> compose(const Layers& layers);

// Writes the screen as an RGB PNG at a host path. Returns 0 or -1.
int write_png(const std::vector<uint32_t>& screen, const std::string& path, std::string* error);

}  // namespace board_viewer
