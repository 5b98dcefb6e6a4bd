// Touches on the simulated board's screen: Linux input events written to the
// touch controller's FIFO at /dev/input/event0 under the board root, at the
// LCD's pixel coordinates (the records the touch driver delivers).
#pragma once

namespace board_touch {

inline constexpr const char* kTouchDevice = "/dev/input/event0";

// Creates the FIFO under the board root when it is missing. 0 or -1.
int make_fifo();

// A finger on the screen. The FIFO is opened without blocking and kept open
// (so the reader never sees its writer go); events are dropped while it is
// missing or full.
class Finger {
public:
    Finger() = default;
    ~Finger();
    Finger(const Finger&) = delete;
    Finger& operator=(const Finger&) = delete;

    bool press(int x, int y);
    bool move(int x, int y);
    bool release();
    // Press, 120 ms, release.
    bool tap(int x, int y);

private:
    bool open();
    bool put(int type, int code, int value);
    bool position(int x, int y);
    int fd_ = -1;
};

}  // namespace board_touch
