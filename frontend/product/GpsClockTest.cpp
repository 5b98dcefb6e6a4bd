/*
 * Sets the clock from a GPS receiver. run opens the device, pollLine gathers characters into
 * line_, and handleLine decodes each finished sentence and sets the system and hardware clocks
 * from the first usable time. Once clockSet_ is true, sentences are still decoded but the clock is
 * left alone.
 */
#include "frontend/product/GpsClockTest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"

#define GLOG(fmt, ...) ULOG("ProductCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

GpsClockTest::GpsClockTest(const char* path) : path_(path) {}

GpsClockTest::~GpsClockTest() {
    if (fd_ >= 0) {
        // Gives the line back its former settings, which exist only if open found a terminal.
        if (haveSaved_) ::tcsetattr(fd_, TCSANOW, &saved_);
        dev::close(fd_);
    }
}

bool GpsClockTest::open() {
    int fd = dev::open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Anything that is not a terminal is read as it is, without line settings.
    if (!::isatty(fd)) {
        fd_ = fd;
        return true;
    }
    std::printf("setting speed B9600, 8 bits, no parity\n");
    struct termios t {};
    if (::tcgetattr(fd, &saved_) != 0) {
        dev::close(fd);
        return false;
    }
    haveSaved_ = true;
    t = saved_;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    // CSIZE is a mask of several bits and must be cleared before CS8 is put in.
    t.c_cflag &= ~(CRTSCTS | PARENB | CSIZE);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    t.c_lflag = ICANON;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::tcflush(fd, TCIFLUSH);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        ::tcsetattr(fd, TCSANOW, &saved_);
        dev::close(fd);
        haveSaved_ = false;
        return false;
    }
    // fd_ is set only on success, so run can simply call open again after a failure.
    fd_ = fd;
    return true;
}

bool GpsClockTest::pollLine(int waitMs) {
    if (fd_ < 0) return false;
    // index_ ends at 256 at most, and the closing zero then goes to line_[256].
    while (index_ <= 255) {
        char c = 0;
        ssize_t n = dev::read(fd_, &c, 1);
        if (n != 1) {
            // Nothing there: wait for the receiver instead of spinning.
            struct pollfd p {fd_, POLLIN, 0};
            int rc = dev::poll(&p, 1, waitMs);
            // A part of a line received so far stays in line_, and the next call continues it.
            if (rc == 0) return false;
            if (rc < 0 && errno != EINTR) {
                bclock::sleep_ms(waitMs);
                return false;
            }
            if (rc > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN)) {
                // On a hang-up poll returns at once, so the pause keeps run from spinning.
                bclock::sleep_ms(waitMs);
                return false;
            }
            continue;
        }
        // CR LF may count as two line ends; the second gives an empty line, which handleLine drops
        // for lack of a '$'.
        if (c == '\n' || c == '\r') {
            handleLine();
            std::memset(line_, 0, sizeof line_);
            index_ = 0;
            return true;
        }
        line_[index_++] = c;
        line_[index_] = 0;
    }
    // Longer than the buffer without a line end: dropped.
    index_ = 0;
    return false;
}

void GpsClockTest::handleLine() {
    if (line_[0] != '$') return;
    gps_mask_t mask = nmea_decode_sentence(line_, &info_, nmea_frontend_table);
    if (!(mask & NMEA_TIME)) return;
    // UTC fields to seconds without the process's time zone, then the
    // user's zone: the clock keeps local time.
    double utc = gps_mkgmtime(info_.date);
    if (utc < 0) {
        GLOG("mktime() Error");
        return;
    }
    if (clockSet_.load()) return;
    int zone = zoneIndex_ ? zoneIndex_() : 0;
    // With an offset of 3600, 12:00 UTC sets the clock to 13:00.
    time_t local = static_cast<time_t>(utc) + gps_zone_offset(zone);
    if (bclock::set_time(local) != 0) {
        // clockSet_ stays false here, so the next sentence with a time tries again.
        GLOG("set time failed : %s", std::strerror(errno));
        return;
    }
    bclock::hwclock_systohc();
    clockSet_.store(true);
}

void GpsClockTest::run(const std::atomic<bool>& stop) {
    while (!stop.load() && !open()) bclock::sleep_ms(250);
    // The loop above also ends on stop, possibly with no device open.
    if (stop.load()) return;
    GLOG("GPS OPEN SUCCESS");
    while (!stop.load()) pollLine();
}
