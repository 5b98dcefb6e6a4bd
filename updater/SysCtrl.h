// The upgrade program's one controller. Its constructor is the whole run:
// the serial link and the sound player start, the main window, the settings
// and the popups load, and the upgrade sequence runs; it ends in the reboot
// loop after a successful upgrade and otherwise in a wait for ever.
#pragma once

#include "framework/framework.h"
#include "frontend/core/MicomFrame.h"
#include "updater/BaseCtrl.h"

#include <atomic>
#include <mutex>
#include <termios.h>

namespace upd {

inline constexpr const char* MICOM_PORT = "/dev/ttyTCC2";

// The serial link to the microcontroller: polls about once a second and
// sends the command frames. A read or wait that goes wrong drops what the
// port holds (or reopens it) and the link goes on; it never falls silent.
class MicomSerial {
public:
    explicit MicomSerial(const char* path = MICOM_PORT);
    ~MicomSerial();

    // Opens and sets up the port. The descriptor, or -1.
    int serial_open();
    static int serial_setup(int fd);
    int serial_close();
    // Closes the port and opens it again every 500 ms until it opens or stop.
    void serial_reopen(const std::atomic<bool>& stop);
    bool isOpen() const { return handle_.load() >= 0; }

    // One command frame. Commands 2 and 3 first mute the speaker and wait
    // 250 ms. Nothing while the port is closed.
    void serial_tx(uint8_t command, uint8_t parameter);

    // The link loop (the controller's thread) until stop is set.
    void run(const std::atomic<bool>& stop);

    // What the loop saw (logs and tests).
    int readErrors() const { return readErrors_.load(); }
    int shortReads() const { return shortReads_.load(); }
    int framesRead() const { return framesRead_.load(); }
    int badFrames() const { return badFrames_.load(); }

private:
    const char* path_;
    std::atomic<int> handle_{-1};
    struct termios saved_ {};
    bool haveSaved_ = false;
    std::mutex mutex_;
    uint8_t rx_[7] = {};
    MicomCommandFrame tx_{};
    int64_t lastPollMs_ = 0;
    std::atomic<int> readErrors_{0};
    std::atomic<int> shortReads_{0};
    std::atomic<int> framesRead_{0};
    std::atomic<int> badFrames_{0};
};

class SysCtrl : public BaseCtrl, public MMSThread {
public:
    // Performs the whole run; returns only when a signal ends its final wait.
    SysCtrl();
    ~SysCtrl() override;

    void runMicomEvent() override {}
    void runRecordEvent(const std::string&, const std::string&) override {}
    void runTimeOutEvent(int) override {}
    void runShutDownEvent() override;
    bool init() override;
    bool loadDialog() override;

    // True when there is nothing to flash (no card, no trigger); false when
    // the upgrade failed (the images stay on the card). Does not return
    // after a successful upgrade.
    bool systemUpgrade();
    [[noreturn]] void systemReboot();
    void serial_tx(uint8_t command, uint8_t parameter) { serial_.serial_tx(command, parameter); }

protected:
    void threadMain() override;
    void runTimeOutHook(bool, int) override {}

private:
    bool upgradeFailed(const char* what, const std::string& detail);
    void setMainBackground(const char* image);

    MicomSerial serial_;
    std::atomic<bool> stopLink_{false};
    MMSEventSignup signup_{"SysCtrl"};
};

}  // namespace upd
