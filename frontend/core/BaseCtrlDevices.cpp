// The device services of the screen base: the board's attribute files (rear
// camera, LEDs, GPS, backlight, the report device's rear-camera detection),
// the microphone through the mixer, touch power with its defence timer, the
// display timer, the click sound and the card's device.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"

#include <atomic>
#include <cstring>
#include <mntent.h>
#include <string>
#include <string_view>

namespace {

constexpr const char* kRearPower = "/sys/devices/platform/vorn-gpio/rcamenable";
constexpr const char* kAudioLed = "/sys/devices/platform/vorn-gpio/ledaudio";
constexpr const char* kFrontSwing = "/sys/devices/platform/vorn-gpio/swing";
constexpr const char* kFrontMode = "/sys/devices/platform/vorn-gpio/mode";
constexpr const char* kGpsEnable = "/sys/devices/platform/vorn-gpio/gpsenable";
constexpr const char* kBacklight = "/sys/devices/platform/vorn-gpio/backlight";
constexpr const char* kRearTint = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/tint";
constexpr const char* kRearMirror = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mirror";
constexpr const char* kRearMode = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode";
constexpr const char* kRearCheck = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";
constexpr const char* kReportClear = "/sys/devices/platform/report/clear";
constexpr const char* kRearOutEnable = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kRearInEnable = "/sys/devices/platform/report/r_in_enable";
constexpr const char* kTouch = "/proc/tcc_ts";

// LED values by the LED choice; any other choice takes the last column.
struct LedTable {
    int values[3];
    int other;
    int at(int choice) const { return choice >= 0 && choice < 3 ? values[choice] : other; }
};
constexpr LedTable kFrontSwingTable{{125, 250, 0}, 350};
constexpr LedTable kFrontModeTable{{800, 1500, 0}, 1000};
constexpr LedTable kRearSwingTable{{350, 750, 0}, 350};
constexpr LedTable kRearModeTable{{800, 1500, 0}, 1000};

// Display time-out by lcd_off; other values take 60 s.
constexpr int kDisplaySeconds[4] = {60, 180, 60, 60};

// The longest command line the services run; a longer one is refused rather
// than cut (a cut line would write a wrong value or to a wrong file).
constexpr size_t kMaxCommandLine = 4096;

// "/bin/echo <text> > <path>", built whole.
int writeAttr(const char* path, std::string_view text) {
    size_t length = std::strlen("/bin/echo ") + text.size() + std::strlen(" > ") + std::strlen(path);
    if (length > kMaxCommandLine) {
        ULOG("BaseCtrl", "command too long (%zu bytes), not run: %s", length, path);
        return -1;
    }
    return cmd::write_attr_text(path, text);
}
int writeAttr(const char* path, long value) { return writeAttr(path, std::to_string(value)); }

std::atomic<void (*)(const char*)> g_clickSound{nullptr};

class FrameworkTouchTimer : public TouchDefenceTimer {
public:
    FrameworkTouchTimer() : timer_(true) { timer_.timeOut.connect([] { BaseCtrl::touchTimeOut(); }); }
    void start(unsigned int milliSeconds) override { timer_.start(milliSeconds); }
    void stop() override { timer_.stop(); }

private:
    MMSTimer timer_;
};

std::atomic<TouchDefenceTimer*> g_touchDefenceTimer{nullptr};

TouchDefenceTimer* touchTimer() {
    if (TouchDefenceTimer* t = g_touchDefenceTimer.load()) return t;
    // Lives for the whole program, as the screens do.
    static FrameworkTouchTimer* own = new FrameworkTouchTimer;
    return own;
}

}  // namespace

void setClickSoundHook(void (*play)(const char* file)) { g_clickSound = play; }
void setTouchDefenceTimer(TouchDefenceTimer* timer) { g_touchDefenceTimer = timer; }

// ---- rear camera, LEDs, GPS, backlight, microphone ----------------------------------

void BaseCtrl::setRearCameraPower(bool on) { writeAttr(kRearPower, on ? 1 : 0); }
void BaseCtrl::setRearCameraTint(bool on) { writeAttr(kRearTint, on ? 1 : 0); }
bool BaseCtrl::setRearCameraMirror(int value) { return writeAttr(kRearMirror, value != 0 ? 0 : 1) == 0; }
void BaseCtrl::setAudioLed(int value) { writeAttr(kAudioLed, value != 0 ? 0 : 1); }

// Switching the swing off writes the mode file: the front LED is put out
// through its mode, as the driver expects.
void BaseCtrl::setFrontLedSwing(bool on) {
    if (on)
        writeAttr(kFrontSwing, kFrontSwingTable.at(g_sysInfo.f_led));
    else
        writeAttr(kFrontMode, 0);
}

void BaseCtrl::setFrontLedMode(bool on) { writeAttr(kFrontMode, on ? kFrontModeTable.at(g_sysInfo.f_led) : 0); }
void BaseCtrl::setRearLedSwing(bool on) { writeAttr(kRearMode, on ? kRearSwingTable.at(g_sysInfo.r_led) : 0); }
void BaseCtrl::setRearLedMode(bool on) { writeAttr(kRearMode, on ? kRearModeTable.at(g_sysInfo.r_led) : 0); }
void BaseCtrl::setGpsEnable(bool on) { writeAttr(kGpsEnable, on ? 1 : 0); }

void BaseCtrl::setBacklight(int value) {
    if (value == 1) {
        writeAttr(kBacklight, 200);
        g_sysStat.backlightOn = 1;
    } else {
        writeAttr(kBacklight, 0);
        g_sysStat.backlightOn = 0;
    }
}

// 0: microphone on (both capture switches 1); 1: muted (both 0).
void BaseCtrl::setMicMute(int value) {
    if (value != 0 && value != 1) return;
    const char* v = value == 0 ? "1" : "0";
    cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=59", v});
    cmd::run({"/usr/bin/amixer", "-q", "cset", "numid=66", v});
}

// ---- rear-camera detection of the report device --------------------------------------

void BaseCtrl::setRearCameraPlugOutCheck(int enable) {
    ULOG("BaseCtrl", "Enable = %d", enable);
    if (g_sysInfo.park_r_rec == 0 && g_sysStat.acc == 0) {
        writeAttr(kRearOutEnable, 0);
        return;
    }
    if (enable) {
        ULOG("BaseCtrl", "Mux Rear Camera Out Clear");
        writeAttr(kReportClear, 1);
        ULOG("BaseCtrl", "Mux Rear Camera Report Enable");
        writeAttr(kRearOutEnable, 1);
    } else {
        writeAttr(kRearOutEnable, 0);
    }
}

// Parked without rear recording the detection stays off: the guard is the
// plug-out service's, and clears the plug-out detection; the plug-in file
// and the link check are left as they are.
void BaseCtrl::setRearCameraPluginCheck(int enable) {
    ULOG("BaseCtrl", "Enable = %d", enable);
    if (g_sysInfo.park_r_rec == 0 && g_sysStat.acc == 0) {
        writeAttr(kRearOutEnable, 0);
        return;
    }
    const int on = enable ? 1 : 0;
    writeAttr(kRearInEnable, on);
    writeAttr(kRearCheck, on);
}

// ---- touch power -------------------------------------------------------------------

// Off: touch comes back by itself 5 s after the last switch-off, however
// long the operation that switched it off takes.
void BaseCtrl::setTouchPower(bool on) {
    TouchDefenceTimer* timer = touchTimer();
    if (on) {
        writeAttr(kTouch, "i");
        timer->stop();
    } else {
        writeAttr(kTouch, "d");
        timer->stop();
        timer->start(5000);
        bclock::sleep_ms(5);
    }
}

void BaseCtrl::touchTimeOut() {
    writeAttr(kTouch, "i");
    ULOG("BaseCtrl", "Touch Defence TimeOut");
}

// ---- display timer and click ---------------------------------------------------------

void BaseCtrl::stopDisplayTimer() { ::stopDisplayTimer(); }

void BaseCtrl::restartDisplayTimer() {
    int seconds = 60;
    if (g_sysStat.debugIntegrate != 0)
        seconds = 5;
    else if (int i = g_sysInfo.lcd_off; i >= 0 && i < 4)
        seconds = kDisplaySeconds[i];
    ::restartDisplayTimer(seconds);
}

void BaseCtrl::playClick(bool restartDisplay) {
    if (g_sysInfo.speaker != 0) {
        if (auto play = g_clickSound.load()) play("share/sound/waterdrop.pcm");
    } else {
        ULOG("BaseCtrl", "Off");
    }
    if (restartDisplay) restartDisplayTimer();
}

// ---- the card's device ---------------------------------------------------------------

bool BaseCtrl::getSdCardDevice(char* buffer, size_t size) {
    FILE* table = bfs::fopen("/proc/mounts", "r");
    if (!table) return false;
    bool found = false;
    struct mntent entry;
    char line[1024];
    while (struct mntent* m = ::getmntent_r(table, &entry, line, sizeof line)) {
        if (std::strcmp(m->mnt_dir, "/mnt/SD0") != 0) continue;
        size_t n = std::strlen(m->mnt_fsname);
        if (buffer && n < size) {
            std::memcpy(buffer, m->mnt_fsname, n + 1);
            found = true;
        } else {
            ULOG("BaseCtrl", "card device name too long (%zu bytes): %s", n, m->mnt_fsname);
        }
        break;
    }
    std::fclose(table);
    return found;
}
