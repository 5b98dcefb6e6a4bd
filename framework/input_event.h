// Input events as windows receive them.
#pragma once

#include <cstdint>

enum MMSInputEventType : int {
    MMSINPUT_NONE = 0,
    MMSINPUT_KEYPRESS = 1,
    MMSINPUT_KEYRELEASE = 2,
    MMSINPUT_BUTTONPRESS = 3,    // touch down
    MMSINPUT_BUTTONRELEASE = 4,  // touch up
    MMSINPUT_AXISMOTION = 5,     // touch moved while down
};

struct MMSINPUTEVENT {
    MMSInputEventType type = MMSINPUT_NONE;
    int key = 0;        // Linux key code of key events
    int16_t posx = 0;   // screen position of touch events (calibrated)
    int16_t posy = 0;
};
