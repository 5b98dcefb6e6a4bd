// Reader of the board's "report" driver: hardware changes arrive as
// EV_MSC/MSC_RAW input events on /dev/input/event1 whose value is a bit
// mask; each set bit is logged and emitted as a signal.
#pragma once

#include "framework/mms_thread.h"

#include <atomic>
#include <cstdint>
#include <sigc++/sigc++.h>
#include <string>
#include <vector>

inline constexpr const char* REPORTER_DEVICE = "/dev/input/event1";

enum : uint32_t {
    REPORT_NOCAPTURE = 0x001,
    REPORT_RCAMINSERT = 0x002,
    REPORT_RCAMREMOVE = 0x004,
    REPORT_REBOOT = 0x010,
    REPORT_GPSCONN = 0x020,
    REPORT_GPSDISCONN = 0x040,
    REPORT_UARTOE = 0x080,
    REPORT_NAVIINDET = 0x100,
    REPORT_NAVIOUTDET = 0x200,
    REPORT_GPSPWRON = 0x400,
    REPORT_GPSPWROFF = 0x800,
};

class ReporterCtrl : public MMSThread {
public:
    explicit ReporterCtrl(std::string device = REPORTER_DEVICE);
    ~ReporterCtrl() override;

    // Opens the device read-write and grabs it. False (logged) when either fails.
    bool ReporterOpen();
    // Stops the reader. The descriptor is closed by the reader thread itself
    // when it runs (so a read never meets a reused descriptor), here otherwise.
    void ReporterClose();

    // Logs and emits the signals of one report mask, in bit order.
    void handleReport(uint32_t mask);
    // Takes bytes as read from the device (its thread; tests): handles the
    // whole records, skips what is out of step, keeps a record's first bytes
    // for the next read. Returns the records taken.
    size_t takeBytes(const unsigned char* data, size_t n);

    bool isStopped() const { return stop_.load(); }
    int descriptor() const { return fd_.load(); }

    sigc::signal<void> onRebootRequest;
    sigc::signal<void, bool> onGpsDetect;
    sigc::signal<void> onUartOe;
    sigc::signal<void, bool> onRearCamera;
    sigc::signal<void, bool> onNaviDetect;
    sigc::signal<void, bool> onGpsPower;

protected:
    void threadMain() override;

private:
    void closeDevice();

    std::string className_ = "ReporterCtrl";
    std::string device_;
    std::atomic<bool> stop_{false};
    std::atomic<int> fd_{-1};  // -1: no device open
    std::atomic<bool> reading_{false};
    std::vector<unsigned char> pending_;  // the reader thread's bytes not yet a record
};
