#include "ReporterCtrl.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"

#include <cerrno>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>

#define RLOG(fmt, ...) ::dlog::ui_printf("ReporterCtrl", "threadMain", __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {
// How often a waiting read looks at the stop flag.
constexpr int kStopCheckMs = 200;
}  // namespace

ReporterCtrl::ReporterCtrl(std::string device) : MMSThread("MMSThread", 0, true), device_(std::move(device)) {}

ReporterCtrl::~ReporterCtrl() {
    stop_.store(true);
    // The reader thread is detached and uses this object: let it see the
    // stop flag (it looks every 200 ms) before the object goes.
    for (int i = 0; i < 100 && (reading_.load() || isRunning()); ++i) bclock::sleep_ms(10);
    closeDevice();
}

bool ReporterCtrl::ReporterOpen() {
    int fd = dev::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ::dlog::ui_printf("ReporterCtrl", "ReporterOpen", __LINE__, "could not open device: %s\n", device_.c_str());
        fd_.store(-1);
        return false;
    }
    int one = 1;
    if (dev::ioctl(fd, EVIOCGRAB, reinterpret_cast<void*>(static_cast<intptr_t>(one))) != 0) {
        ::dlog::ui_printf("ReporterCtrl", "ReporterOpen", __LINE__, "could not grab device: %s\n", device_.c_str());
        dev::close(fd);
        fd_.store(-1);
        return false;
    }
    fd_.store(fd);
    return true;
}

void ReporterCtrl::closeDevice() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) dev::close(fd);
}

void ReporterCtrl::ReporterClose() {
    stop_.store(true);
    if (!reading_.load()) closeDevice();
}

void ReporterCtrl::handleReport(uint32_t mask) {
    if (mask & REPORT_NOCAPTURE) RLOG("REPORT_NOCAPTURE");
    if (mask & REPORT_RCAMINSERT) {
        RLOG("REPORT_RCAMINSERT");
        onRearCamera.emit(true);
    }
    if (mask & REPORT_RCAMREMOVE) {
        RLOG("REPORT_RCAMREMOVE");
        onRearCamera.emit(false);
    }
    if (mask & REPORT_REBOOT) onRebootRequest.emit();
    if (mask & REPORT_GPSCONN) {
        RLOG("REPORT_GPSCONN");
        onGpsDetect.emit(true);
    }
    if (mask & REPORT_GPSDISCONN) {
        RLOG("REPORT_GPSDISCONN");
        onGpsDetect.emit(false);
    }
    if (mask & REPORT_UARTOE) {
        RLOG("REPORT_UARTOE");
        onUartOe.emit();
    }
    if (mask & REPORT_NAVIINDET) {
        RLOG("REPORT_NAVIINDET");
        onNaviDetect.emit(true);
    }
    if (mask & REPORT_NAVIOUTDET) {
        RLOG("REPORT_NAVIOUTDET");
        onNaviDetect.emit(false);
    }
    if (mask & REPORT_GPSPWRON) onGpsPower.emit(true);
    if (mask & REPORT_GPSPWROFF) onGpsPower.emit(false);
}

void ReporterCtrl::threadMain() {
    reading_.store(true);
    if (!ReporterOpen()) {
        reading_.store(false);
        return;
    }
    while (!stop_.load()) {
        struct pollfd p {fd_.load(), POLLIN, 0};
        int rc = dev::poll(&p, 1, kStopCheckMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        struct input_event ev {};
        ssize_t n = dev::read(fd_.load(), &ev, sizeof ev);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) break;
        if (n == 0) {
            // A writer went away; wait for the next one without spinning.
            if (p.revents & POLLHUP) ::poll(nullptr, 0, 50);
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof ev)) break;
        if (ev.type == EV_MSC && ev.code == MSC_RAW && !stop_.load())
            handleReport(static_cast<uint32_t>(ev.value));
    }
    stop_.store(true);
    closeDevice();
    reading_.store(false);
}
