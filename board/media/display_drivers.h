// Stand-in frame buffer "/dev/fb0", overlay plane "/dev/overlay" and
// composite encoder "/dev/composite".
//
// The frame buffer is the 480 x 272 LCD at 32 bits per pixel; its memory is
// the board file BOARD_ROOT/dev/fb0, so the UI program's drawing and a viewer
// in another process meet there. Colour key, alpha blending, vsync, the
// output record and the composite encoder's state are written to
// BOARD_ROOT/dev/fb0.state (display_files.h) on every change.
#pragma once

#include "board/media/display_files.h"
#include "hal/korin/korin_ioctl.h"

namespace board_media {

struct DisplayState {
    FbStateFile fb{};
    korin::ovl_plane_record plane{};
    korin::composite_config_record composite{};
    bool composite_configured = false;
};

// The display state of this process.
DisplayState display_state();
// Back to power-on state (tests).
void display_reset();

void register_display_drivers();

}  // namespace board_media
