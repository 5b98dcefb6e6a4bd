/*
 * Turns LED and rear-camera switches into writes to sysfs attributes of the board. The LED
 * functions look up a value by the LED choice in g_sysInfo, while the camera functions first look
 * at the parking setting and the ACC state in g_sysStat. Nothing is remembered here, so a changed
 * setting takes effect only at the next call.
 */
#include "DeviceSwitches.h"

#include "common/command.h"
#include "common/log.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"

namespace {

constexpr const char* kAudioLed = "/sys/devices/platform/vorn-gpio/ledaudio";
constexpr const char* kFrontSwing = "/sys/devices/platform/vorn-gpio/swing";
constexpr const char* kFrontMode = "/sys/devices/platform/vorn-gpio/mode";
constexpr const char* kRearMode = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode";
constexpr const char* kRearCheck = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check";
constexpr const char* kReportClear = "/sys/devices/platform/report/clear";
constexpr const char* kRearOutEnable = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kRearInEnable = "/sys/devices/platform/report/r_in_enable";

// A choice outside 0..2 takes the fallback instead of reading past the table: with
// kFrontSwingTable, choice 1 gives 250 and choice 7 gives the caller's 350.
int pick(const int (&table)[3], int choice, int other) { return choice >= 0 && choice < 3 ? table[choice] : other; }

constexpr int kFrontSwingTable[3] = {125, 250, 0};
constexpr int kModeTable[3] = {800, 1500, 0};
constexpr int kRearSwingTable[3] = {350, 750, 0};

}  // namespace

// The attribute is inverted: a nonzero value writes 0.
void setAudioLed(int value) { cmd::write_attr(kAudioLed, value != 0 ? 0 : 1); }

// On and off go to different attributes: on writes the swing value, off writes 0 to the mode.
void setFrontLedSwing(bool on) {
    if (on)
        cmd::write_attr(kFrontSwing, pick(kFrontSwingTable, g_sysInfo.f_led, 350));
    else
        cmd::write_attr(kFrontMode, 0);
}

void setFrontLedMode(bool on) { cmd::write_attr(kFrontMode, on ? pick(kModeTable, g_sysInfo.f_led, 1000) : 0); }
void setRearLedSwing(bool on) { cmd::write_attr(kRearMode, on ? pick(kRearSwingTable, g_sysInfo.r_led, 350) : 0); }
void setRearLedModeOn(bool on) { cmd::write_attr(kRearMode, on ? pick(kModeTable, g_sysInfo.r_led, 1000) : 0); }

void setRearCameraPlugOutCheck(int enable) {
    ULOG("BaseCtrl", "Enable = %d", enable);
    // With park_r_rec and acc both 0 the report is switched off, whatever enable asks for.
    if (g_sysInfo.park_r_rec == 0 && g_sysStat.acc == 0) {
        cmd::write_attr(kRearOutEnable, 0);
        return;
    }
    if (enable) {
        ULOG("BaseCtrl", "Mux Rear Camera Out Clear");
        // The clear is written before the report is enabled; keep this order.
        cmd::write_attr(kReportClear, 1);
        ULOG("BaseCtrl", "Mux Rear Camera Report Enable");
        cmd::write_attr(kRearOutEnable, 1);
    } else {
        cmd::write_attr(kRearOutEnable, 0);
    }
}

void setRearCameraPluginCheck(int enable) {
    ULOG("BaseCtrl", "Enable = %d", enable);
    if (g_sysInfo.park_r_rec == 0 && g_sysStat.acc == 0) {
        cmd::write_attr(kRearOutEnable, 0);
        return;
    }
    cmd::write_attr(kRearInEnable, enable ? 1 : 0);
    cmd::write_attr(kRearCheck, enable ? 1 : 0);
}
