// The production test's GPS check: reads NMEA lines from the receiver's port
// and sets the board clock and the hardware clock once, from the first
// sentence that carries a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <termios.h>

#include "common/nmea/nmea.h"

inline constexpr const char* GPS_TEST_PORT_PATH = "/dev/ttyTCC1";

class GpsClockTest {
public:
    explicit GpsClockTest(const char* path = GPS_TEST_PORT_PATH);
    ~GpsClockTest();
    GpsClockTest(const GpsClockTest&) = delete;
    GpsClockTest& operator=(const GpsClockTest&) = delete;

    // The user's time-zone index (0 to 96) at the moment the clock is set;
    // the system keeps local time in its clock.
    void setZoneIndex(std::function<int()> f) { zoneIndex_ = std::move(f); }

    // Opens the port non-blocking; a terminal is set to 9600 8N1 in
    // canonical mode. False when it cannot be opened or set up.
    bool open();
    // Reads one line (waiting for input at most waitMs per byte) and handles
    // it. False when no line was complete (silence, overlong line).
    bool pollLine(int waitMs = 1000);
    // Opens (every 250 ms until it opens) and reads lines until stop is set.
    void run(const std::atomic<bool>& stop);

    bool clockSet() const { return clockSet_.load(); }
    int fd() const { return fd_; }

private:
    void handleLine();

    const char* path_;
    int fd_ = -1;
    bool haveSaved_ = false;
    struct termios saved_ {};
    gps_info info_ {};
    char line_[257] = {};
    int32_t index_ = 0;
    std::atomic<bool> clockSet_{false};
    std::function<int()> zoneIndex_;
};
