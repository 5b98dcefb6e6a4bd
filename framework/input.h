// Touch and key input from Linux input devices.
//
// The input thread reads struct input_event records from the configured
// devices (through the device seam: a kernel node on the device, a FIFO or a
// stand-in under the simulated board). A touch device reports EV_ABS
// ABS_X/ABS_Y and EV_KEY BTN_TOUCH; at each EV_SYN the touch becomes a button
// press, a release or a motion event at the scaled, then calibrated,
// position. Other EV_KEY codes become key events. Events go to the window
// that receives input (Screen).
#pragma once

#include "framework/input_event.h"

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct input_event;

namespace gui {

// The six-coefficient touch mapping X = A*x + B*y + C, Y = D*x + E*y + F.
struct TouchCalibration {
    std::array<double, 6> coef{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    // False when any coefficient is not a finite number, or when the mapping
    // is not invertible (|A*E - B*D| below kMinDeterminant).
    bool valid() const;
    static constexpr double kMinDeterminant = 1e-6;
    // Maps a position; the result is clamped to the screen. Returns false
    // (and leaves the position alone) when the mapping is not finite.
    bool apply(int& x, int& y, int width, int height) const;
};

class InputManager {
public:
    static InputManager& instance();

    // Device kinds: "touch" or "keys".
    void addDevice(const std::string& path, const std::string& kind);
    size_t deviceCount() const;
    void start();
    void stop();
    bool isRunning() const { return running_.load(); }

    // The calibration applies to every touch event while it is enabled.
    // Coefficients that are not valid() are refused (false); the previous
    // calibration stays.
    bool setTouchCalibration(const std::array<double, 6>& coef);
    void setTouchCalibrationEnable(bool on);
    bool isTouchCalibrationEnabled() const { return calibrationOn_.load(); }
    TouchCalibration getTouchCalibration() const;

    // Raw range of the touch axes when the device cannot report it
    // (default: the screen's own size, so raw values are screen pixels).
    void setTouchRange(int maxX, int maxY);

    // Feeds one kernel record as the input thread does (tests, viewer).
    void feed(size_t device, const struct input_event& ev);
    // Feeds bytes as read from the device: whole records are handled, the
    // bytes of a record cut by the read are kept for the next read. Returns
    // the number of records handled.
    size_t takeBytes(size_t device, const unsigned char* data, size_t n);
    // Where events go (default: Screen::dispatchInput).
    void setSink(std::function<void(const MMSINPUTEVENT&)> sink);

private:
    InputManager() = default;
    struct Device {
        std::string path;
        bool touch = false;
        int fd = -1;
        int maxX = 0, maxY = 0;
        int x = 0, y = 0;
        bool down = false, wasDown = false, moved = false;
        unsigned char partial[24] = {};  // a record's first bytes (struct input_event)
        size_t pending = 0;
    };
    void run();
    void emit(const MMSINPUTEVENT& ev);
    void openDevice(Device& d);

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::thread thread_;
    TouchCalibration calibration_;
    std::atomic<bool> calibrationOn_{false};
    int rangeX_ = 0, rangeY_ = 0;
    std::function<void(const MMSINPUTEVENT&)> sink_;
};

}  // namespace gui
