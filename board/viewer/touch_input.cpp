/*
 * Turns finger actions into Linux input_event records and writes them to a FIFO under the board
 * root. make_fifo creates the FIFO; press, move and release open it on demand, so a Finger made
 * before the FIFO exists starts working once it appears. Each action ends with SYN_REPORT, which
 * tells the reader that the events before it belong together.
 */
#include "board/viewer/touch_input.h"

#include "common/board_fs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace board_touch {

namespace {

constexpr int kWidth = 480, kHeight = 272;

}  // namespace

int make_fifo() {
    if (!bfs::simulated()) return -1;
    const std::string host = bfs::host_path(kTouchDevice);
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0) return S_ISFIFO(st.st_mode) ? 0 : -1;
    if (bfs::mkdirs("/dev/input") != 0) return -1;
    // EEXIST means that another process created the path after the lstat above, which is accepted.
    return ::mkfifo(host.c_str(), 0660) == 0 || errno == EEXIST ? 0 : -1;
}

Finger::~Finger() {
    if (fd_ >= 0) ::close(fd_);
}

bool Finger::open() {
    if (fd_ >= 0) return true;
    const std::string host = bfs::host_path(kTouchDevice);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    // Read-write: the open never waits for the reader, and the reader never
    // sees the FIFO's last writer go between two touches.
    fd_ = ::open(host.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd_ >= 0;
}

bool Finger::put(int type, int code, int value) {
    struct input_event ev {};
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    // The descriptor does not block, so a full FIFO makes this false instead of stalling the
    // caller.
    return ::write(fd_, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool Finger::position(int x, int y) {
    // Points off the panel are moved to its edge: x = 500 becomes 479.
    return put(EV_ABS, ABS_X, std::clamp(x, 0, kWidth - 1)) && put(EV_ABS, ABS_Y, std::clamp(y, 0, kHeight - 1));
}

// The position goes out before BTN_TOUCH, so the reader already knows where the touch begins.
bool Finger::press(int x, int y) {
    return open() && position(x, y) && put(EV_KEY, BTN_TOUCH, 1) && put(EV_SYN, SYN_REPORT, 0);
}

bool Finger::move(int x, int y) { return open() && position(x, y) && put(EV_SYN, SYN_REPORT, 0); }

bool Finger::release() { return open() && put(EV_KEY, BTN_TOUCH, 0) && put(EV_SYN, SYN_REPORT, 0); }

bool Finger::tap(int x, int y) {
    if (!press(x, y)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    return release();
}

}  // namespace board_touch
