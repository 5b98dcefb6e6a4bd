/*
 * Reads Linux input devices on one thread and turns their records into touch and key events. run
 * polls the devices, takeBytes joins the bytes into whole records, feed updates the device's state
 * and builds the event, and emit passes it to the sink or else to the screen. The same thread is
 * the UI thread and runs queued work between polls. mutex_ guards the devices, ranges, calibration
 * and sink, and is released before an event goes out, so a handler can take it again.
 */
#include "framework/input.h"

#include "common/device.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

namespace gui {

// A record's bytes wait in Device::partial until the record is whole.
static_assert(sizeof(struct input_event) <= 24);

bool TouchCalibration::valid() const {
    for (double c : coef)
        if (!std::isfinite(c)) return false;
    // A mapping that folds the panel onto a line or a point (all zero, or
    // the 1.0 of every unset coefficient) would leave no way to touch
    // anything: it must be invertible.
    const double det = coef[0] * coef[4] - coef[1] * coef[3];
    // The offsets coef[2] and coef[5] play no part in it. With all six at 1.0 it is 1 * 1 - 1 * 1
    // = 0.
    return std::isfinite(det) && std::fabs(det) >= kMinDeterminant;
}

// Maps a screen position and keeps the result on the screen; on false x and y are unchanged. With
// the coefficients 1, 0, 10, 0, 1, -5 on 480 x 272, the point 475, 3 becomes 485, -2 and is
// limited to 479, 0.
bool TouchCalibration::apply(int& x, int& y, int width, int height) const {
    if (!valid()) return false;
    // Both sums need the old x and y, so neither is written before both are done.
    double fx = coef[0] * x + coef[1] * y + coef[2];
    double fy = coef[3] * x + coef[4] * y + coef[5];
    if (!std::isfinite(fx) || !std::isfinite(fy)) return false;
    fx = std::fmin(std::fmax(fx, 0.0), width - 1.0);
    fy = std::fmin(std::fmax(fy, 0.0), height - 1.0);
    x = static_cast<int>(std::lround(fx));
    y = static_cast<int>(std::lround(fy));
    return true;
}

InputManager& InputManager::instance() {
    static InputManager* m = new InputManager();  // its thread may outlive static destruction
    return *m;
}

// A kind other than touch yields key events alone, as feed ignores its axis records.
void InputManager::addDevice(const std::string& path, const std::string& kind) {
    std::lock_guard lock(mutex_);
    Device d;
    d.path = path;
    d.touch = kind == "touch";
    devices_.push_back(d);
}

size_t InputManager::deviceCount() const {
    std::lock_guard lock(mutex_);
    return devices_.size();
}

void InputManager::setSink(std::function<void(const MMSINPUTEVENT&)> sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
}

// Used for touch devices that give no range of their own; 0 turns scaling off for that axis.
void InputManager::setTouchRange(int maxX, int maxY) {
    std::lock_guard lock(mutex_);
    rangeX_ = maxX;
    rangeY_ = maxY;
}

bool InputManager::setTouchCalibration(const std::array<double, 6>& coef) {
    TouchCalibration c;
    c.coef = coef;
    // A refused mapping leaves the earlier one in force.
    if (!c.valid()) return false;
    std::lock_guard lock(mutex_);
    calibration_ = c;
    return true;
}

void InputManager::setTouchCalibrationEnable(bool on) { calibrationOn_ = on; }

TouchCalibration InputManager::getTouchCalibration() const {
    std::lock_guard lock(mutex_);
    return calibration_;
}

// Calls a copy of the sink, so setSink may replace the original while the call runs.
void InputManager::emit(const MMSINPUTEVENT& ev) {
    std::function<void(const MMSINPUTEVENT&)> sink;
    {
        std::lock_guard lock(mutex_);
        sink = sink_;
    }
    if (sink)
        sink(ev);
    else
        Screen::instance().dispatchInput(ev);
}

// Key records become events at once. Touch records only change the device's state until SYN_REPORT
// closes the group, so that a press carries the position sent along with it.
void InputManager::feed(size_t index, const struct input_event& ev) {
    MMSINPUTEVENT out;
    bool have = false;
    {
        std::lock_guard lock(mutex_);
        if (index >= devices_.size()) return;
        Device& d = devices_[index];
        if (ev.type == EV_ABS && d.touch) {
            if (ev.code == ABS_X || ev.code == ABS_MT_POSITION_X) d.x = ev.value, d.moved = true;
            if (ev.code == ABS_Y || ev.code == ABS_MT_POSITION_Y) d.y = ev.value, d.moved = true;
        } else if (ev.type == EV_KEY && d.touch && (ev.code == BTN_TOUCH || ev.code == BTN_LEFT)) {
            d.down = ev.value != 0;
        } else if (ev.type == EV_KEY) {
            // The kernel sends 2 for a key held down, so repeats arrive as further presses.
            out.type = ev.value ? MMSINPUT_KEYPRESS : MMSINPUT_KEYRELEASE;
            out.key = ev.code;
            have = true;
        } else if (ev.type == EV_SYN && ev.code == SYN_REPORT && d.touch) {
            // A change of contact or a movement while touching makes an event; movement without
            // contact is only remembered.
            if (d.down != d.wasDown || (d.down && d.moved)) {
                out.type = d.down == d.wasDown ? MMSINPUT_AXISMOTION
                                               : (d.down ? MMSINPUT_BUTTONPRESS : MMSINPUT_BUTTONRELEASE);
                int w = Screen::instance().width(), h = Screen::instance().height();
                int maxX = d.maxX > 0 ? d.maxX : rangeX_, maxY = d.maxY > 0 ? d.maxY : rangeY_;
                // Works on copies, because the next report may bring just one axis and needs the
                // other's raw value.
                int x = d.x, y = d.y;
                // Multiplies before dividing to keep the precision: raw 2048 of 4095 on a width of
                // 480 gives 2048 * 479 / 4095 = 239, and 4095 gives 479.
                if (maxX > 0) x = static_cast<int>(static_cast<long>(x) * (w - 1) / maxX);
                if (maxY > 0) y = static_cast<int>(static_cast<long>(y) * (h - 1) / maxY);
                // The calibration works on screen pixels, so it follows the scaling; if it
                // refuses, the scaled position stands.
                if (calibrationOn_) calibration_.apply(x, y, w, h);
                // The event holds 16 bits for each axis, and an unscaled value could wrap in the
                // cast.
                out.posx = static_cast<int16_t>(std::clamp(x, -32768, 32767));
                out.posy = static_cast<int16_t>(std::clamp(y, -32768, 32767));
                have = true;
            }
            d.wasDown = d.down;
            d.moved = false;
        }
    }
    if (have) emit(out);
}

// O_NONBLOCK keeps a FIFO without a writer, or an empty device, from holding up the UI thread. The
// range is taken when both axes answer; after a failed open run tries again later.
void InputManager::openDevice(Device& d) {
    d.fd = dev::open(d.path.c_str(), O_RDONLY | O_NONBLOCK);
    if (d.fd < 0 || !d.touch) return;
    struct input_absinfo ax {}, ay {};
    if (dev::ioctl(d.fd, EVIOCGABS(ABS_X), &ax) == 0 && dev::ioctl(d.fd, EVIOCGABS(ABS_Y), &ay) == 0) {
        d.maxX = ax.maximum;
        d.maxY = ay.maximum;
    }
}

void InputManager::start() {
    if (running_.exchange(true)) return;
    // Cleared before the thread exists, or a start after a stop would end at once.
    quit_ = false;
    // The input thread owns the window tree from here on.
    thread_ = std::thread([this] {
        ui_thread::become();
        run();
        ui_thread::leave();
    });
}

// Waits for the thread before closing the descriptors it reads. It must be called from another
// thread, as a thread cannot join itself.
void InputManager::stop() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    for (auto& d : devices_) {
        if (d.fd >= 0) dev::close(d.fd);
        d.fd = -1;
        d.pending = 0;
    }
    running_ = false;
}

// Returns the number of records completed. Where a record takes 24 bytes, 30 bytes give one record
// and leave 6 for the next call.
size_t InputManager::takeBytes(size_t index, const unsigned char* data, size_t n) {
    // Whole records go on; a record split across reads waits here for the
    // rest of its bytes.
    std::vector<struct input_event> records;
    {
        std::lock_guard lock(mutex_);
        if (index >= devices_.size()) return 0;
        Device& d = devices_[index];
        for (size_t i = 0; i < n; ++i) {
            d.partial[d.pending++] = data[i];
            if (d.pending == sizeof(struct input_event)) {
                struct input_event ev;
                std::memcpy(&ev, d.partial, sizeof ev);
                records.push_back(ev);
                d.pending = 0;
            }
        }
    }
    // feed locks mutex_ itself, so the records go on after the lock is released.
    for (const auto& ev : records) feed(index, ev);
    return records.size();
}

void InputManager::run() {
    pthread_setname_np(pthread_self(), "MMSInput");
    // Set back a second so that the first round opens the devices without waiting for the retry
    // interval.
    auto lastOpen = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    const int wakeFd = ui_thread::wakeFd();
    while (!quit_) {
        ui_thread::runQueued();
        std::vector<struct pollfd> fds;
        std::vector<size_t> which;
        {
            std::lock_guard lock(mutex_);
            bool retry = std::chrono::steady_clock::now() - lastOpen > std::chrono::milliseconds(200);
            for (size_t i = 0; i < devices_.size(); ++i) {
                // Devices that are missing or were closed get another try about every 200 ms, not
                // on each round.
                if (devices_[i].fd < 0 && retry) openDevice(devices_[i]);
                if (devices_[i].fd >= 0) {
                    // Both lists grow together, so fds[k] belongs to devices_[which[k]]. The wake
                    // descriptor is added last, past the end of which, and the read loop does not
                    // reach it.
                    fds.push_back({devices_[i].fd, POLLIN, 0});
                    which.push_back(i);
                }
            }
            if (retry) lastOpen = std::chrono::steady_clock::now();
        }
        // Work queued for the UI thread wakes it as input does.
        if (wakeFd >= 0) fds.push_back({wakeFd, POLLIN, 0});
        // The limit also bounds how long an idle thread takes to notice quit_ or retry a device.
        int n = dev::poll(fds.data(), fds.size(), fds.size() > which.size() ? 50 : 100);
        if (n <= 0) continue;
        for (size_t k = 0; k < which.size(); ++k) {
            // Hang-ups and errors set revents as well, so the read below decides what happened.
            if (!fds[k].revents) continue;
            // Takes up to 16 records at a time; what is left makes the next poll return at once.
            unsigned char buf[16 * sizeof(struct input_event)];
            ssize_t got = dev::read(fds[k].fd, buf, sizeof buf);
            if (got > 0) {
                takeBytes(which[k], buf, static_cast<size_t>(got));
            } else if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                // A FIFO whose writer went away: open it again later. A record
                // cut short by the writer's end is dropped with it.
                std::lock_guard lock(mutex_);
                dev::close(devices_[which[k]].fd);
                devices_[which[k]].fd = -1;
                devices_[which[k]].pending = 0;
            }
        }
    }
}

}  // namespace gui
