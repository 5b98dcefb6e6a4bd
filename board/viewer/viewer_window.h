// The board viewer's window: the screen, refreshed ten times a second, and
// the mouse as the finger on the touch panel (press, drag and release become
// touches at the LCD's pixel coordinates, whatever the window's size).
#pragma once

#include "board/viewer/touch_input.h"

#include <memory>
#include <string>

namespace board_viewer {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
};

// Where the 480 x 272 screen lies in a window of win_w x win_h: the largest
// rectangle of the screen's shape, centred (black bars beside or above).
Rect screen_rect(int win_w, int win_h);
// The LCD pixel under a window point. False when the point lies outside the
// screen (x and y are then clamped to its edge).
bool window_to_lcd(const Rect& screen, int wx, int wy, int* x, int* y);

class ViewerWindow {
public:
    ViewerWindow();
    ~ViewerWindow();
    ViewerWindow(const ViewerWindow&) = delete;
    ViewerWindow& operator=(const ViewerWindow&) = delete;

    // Opens the window (scale x the screen's size). False with the reason.
    bool open(int scale, std::string* error);
    // Handles the events that wait and draws the screen once. False when
    // the window was closed (its close button, Escape or q).
    bool step();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace board_viewer
