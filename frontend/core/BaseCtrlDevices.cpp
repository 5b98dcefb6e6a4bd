// The device services of the screen base that the base itself uses: touch
// power, the click sound and the display timer.
#include "common/board_clock.h"
#include "common/command.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysUtils.h"

#include <atomic>

namespace {

std::atomic<void (*)(const char*)> g_clickSound{nullptr};

// Switches touch on again when a screen left it off for 5 s.
MMSTimer* touchDefenceTimer() {
    static MMSTimer* t = [] {
        auto* timer = new MMSTimer(true);
        timer->timeOut.connect([] { cmd::write_attr_text("/proc/tcc_ts", "i"); });
        return timer;
    }();
    return t;
}

}  // namespace

void setClickSoundHook(void (*play)(const char* file)) { g_clickSound = play; }

// ---- device services of the base -------------------------------------------------------

void BaseCtrl::setTouchPower(bool on) {
    if (on) {
        cmd::write_attr_text("/proc/tcc_ts", "i");
        touchDefenceTimer()->stop();
    } else {
        cmd::write_attr_text("/proc/tcc_ts", "d");
        touchDefenceTimer()->stop();
        touchDefenceTimer()->start(5000);
        bclock::sleep_ms(5);
    }
}

void BaseCtrl::playClick(bool restartDisplay) {
    if (g_sysInfo.speaker != 0)
        if (auto play = g_clickSound.load()) play("share/sound/waterdrop.pcm");
    if (restartDisplay) restartDisplayTimer();
}

void BaseCtrl::stopDisplayTimer() { ::stopDisplayTimer(); }

void BaseCtrl::restartDisplayTimer() {
    static const int kSeconds[] = {60, 180, 60, 60};
    int i = g_sysInfo.lcd_off;
    ::restartDisplayTimer(i >= 0 && i < 4 ? kSeconds[i] : 60);
}
