#include "ReporterCtrl.h"

#include <cstring>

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

namespace {

bool stamp_ok(const struct input_event& ev) { return ev.time.tv_usec >= 0 && ev.time.tv_usec < 1000000; }

// A report as the device writes it: EV_MSC MSC_RAW, then the frame's end.
bool is_report(const struct input_event& ev) { return stamp_ok(ev) && ev.type == EV_MSC && ev.code == MSC_RAW; }
bool is_other(const struct input_event& ev) {
    return stamp_ok(ev) && ((ev.type == EV_SYN && ev.code <= SYN_MAX) || (ev.type == EV_MSC && ev.code <= MSC_MAX));
}

}  // namespace

size_t ReporterCtrl::takeBytes(const unsigned char* data, size_t n) {
    // The device hands out whole records; a writer's record cut short puts
    // the stream out of step. A read of whole records after a piece that was
    // never completed starts afresh; inside a read that holds a piece, bytes
    // are skipped until a report record starts, and reading goes on. A record
    // split across reads waits here for the rest of its bytes.
    const size_t rec = sizeof(struct input_event);
    size_t skipped = 0;
    if (!pending_.empty() && n % rec == 0 && (pending_.size() + n) % rec != 0) {
        skipped += pending_.size();
        pending_.clear();
    }
    pending_.insert(pending_.end(), data, data + n);
    bool inStep = pending_.size() % rec == 0;
    size_t handled = 0, at = 0;
    while (pending_.size() - at >= rec) {
        struct input_event ev;
        std::memcpy(&ev, pending_.data() + at, sizeof ev);
        if (is_report(ev)) {
            inStep = true;
        } else if (!inStep || !is_other(ev)) {
            inStep = false;
            ++at;
            ++skipped;
            continue;
        }
        at += rec;
        ++handled;
        if (ev.type == EV_MSC && ev.code == MSC_RAW && !stop_.load()) handleReport(static_cast<uint32_t>(ev.value));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    if (skipped) RLOG("report stream out of step: %zu bytes skipped", skipped);
    return handled;
}

void ReporterCtrl::threadMain() {
    reading_.store(true);
    if (!ReporterOpen()) {
        reading_.store(false);
        return;
    }
    pending_.clear();
    while (!stop_.load()) {
        struct pollfd p {fd_.load(), POLLIN, 0};
        int rc = dev::poll(&p, 1, kStopCheckMs);
        if (rc < 0 && errno != EINTR) break;
        if (rc <= 0) continue;
        unsigned char buf[8 * sizeof(struct input_event)];
        ssize_t n = dev::read(fd_.load(), buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) break;
        if (n == 0) {
            // A writer went away; wait for the next one without spinning.
            if (p.revents & POLLHUP) ::poll(nullptr, 0, 50);
            continue;
        }
        takeBytes(buf, static_cast<size_t>(n));
    }
    stop_.store(true);
    closeDevice();
    reading_.store(false);
}
