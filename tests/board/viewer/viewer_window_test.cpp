// The viewer's window under SDL's headless video driver: mouse events in the
// window become touch records at the LCD's coordinates in the touch FIFO.
#include "board/viewer/viewer_window.h"

#include "tests/support/board_root.h"

#include "tests/board/viewer/sdl_mouse.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>
#include <vector>

using board_viewer::Rect;

TEST(ViewerWindow, WindowPointsMapToLcdPixels) {
    const struct {
        int win_w, win_h, wx, wy;
        bool inside;
        int x, y;
    } cases[] = {
        {960, 544, 0, 0, true, 0, 0},          // scale 2
        {960, 544, 959, 543, true, 479, 271},
        {960, 544, 362, 476, true, 181, 238},
        {480, 272, 100, 50, true, 100, 50},    // scale 1
        {1440, 544, 239, 0, false, 0, 0},      // wider: bars left and right (screen at x 240..1199)
        {1440, 544, 240, 0, true, 0, 0},
        {1440, 544, 480, 100, true, 120, 50},
        {1440, 544, 1300, 100, false, 479, 50},
        {480, 600, 240, 164, true, 240, 0},    // taller: bars above and below (screen at y 164..435)
        {480, 600, 240, 100, false, 240, 0},
    };
    for (const auto& c : cases) {
        const Rect r = board_viewer::screen_rect(c.win_w, c.win_h);
        int x = -1, y = -1;
        EXPECT_EQ(board_viewer::window_to_lcd(r, c.wx, c.wy, &x, &y), c.inside) << c.win_w << "x" << c.win_h;
        EXPECT_EQ(x, c.x) << c.win_w << "x" << c.win_h << " " << c.wx << "," << c.wy;
        EXPECT_EQ(y, c.y) << c.win_w << "x" << c.win_h << " " << c.wx << "," << c.wy;
    }
}

TEST(ViewerWindow, PressDragReleaseBecomeTouches) {
    testing_board::BoardRoot board;
    ASSERT_EQ(board_touch::make_fifo(), 0);
    int reader = ::open(board.host(board_touch::kTouchDevice).c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    board_viewer::ViewerWindow w;
    std::string error;
    ASSERT_TRUE(w.open(2, &error)) << error;
    ASSERT_TRUE(w.step());
    push_motion(10, 10, 0);  // no button held: no touch
    push_button(SDL_MOUSEBUTTONDOWN, 362, 476);
    push_motion(400, 480, SDL_BUTTON_LMASK);
    push_button(SDL_MOUSEBUTTONUP, 420, 490);
    ASSERT_TRUE(w.step());

    std::vector<input_event> evs;
    input_event buf[64];
    ssize_t n = ::read(reader, buf, sizeof buf);
    ASSERT_GT(n, 0);
    evs.assign(buf, buf + n / sizeof(input_event));
    // Collect the touch reports (position and finger state at each SYN).
    struct Report {
        int x, y;
        bool down;
    };
    std::vector<Report> reports;
    int x = -1, y = -1;
    bool down = false;
    for (const auto& e : evs) {
        if (e.type == EV_ABS && e.code == ABS_X) x = e.value;
        if (e.type == EV_ABS && e.code == ABS_Y) y = e.value;
        if (e.type == EV_KEY && e.code == BTN_TOUCH) down = e.value != 0;
        if (e.type == EV_SYN) reports.push_back({x, y, down});
    }
    ASSERT_EQ(reports.size(), 4u);  // press, drag, the release's position, release
    EXPECT_TRUE(reports[0].down);
    EXPECT_EQ(reports[0].x, 181);
    EXPECT_EQ(reports[0].y, 238);
    EXPECT_TRUE(reports[1].down);
    EXPECT_EQ(reports[1].x, 200);
    EXPECT_EQ(reports[1].y, 240);
    EXPECT_FALSE(reports[3].down);
    EXPECT_EQ(reports[3].x, 210);
    EXPECT_EQ(reports[3].y, 245);

    // The window's close ends the window's loop.
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    SDL_PushEvent(&quit);
    EXPECT_FALSE(w.step());
    ::close(reader);
}
