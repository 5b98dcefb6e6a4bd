// The power rules on the microcontroller's status samples: the ignition
// debounce that switches between driving and parking, the parking timer,
// the low-voltage count, the temperature warning and power-off, and the
// power key. The rules keep their state in SysStat; what they cause (a mode
// request, a shutdown, a log line, the parking timer) goes through the
// actions, so the rules run on any clock and without the devices.
#pragma once

#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"

#include <array>
#include <cstdint>
#include <functional>

class PowerSupervisor {
public:
    struct Actions {
        std::function<void(int code)> requestMode;
        // Sets the power-off request and starts the shutdown of the kind.
        std::function<void(int kind)> powerOff;
        std::function<void(const char* tag, const char* text)> writeLog;
        std::function<void(int level)> setSpeakerVolume;
        std::function<void(bool hot)> setHotTemperature;
        // Stops the parking timer and starts it with the interval.
        std::function<void(int64_t ms)> startParkingTimer;
        std::function<void()> stopParkingTimer;
        // The over-temperature notice before the power-off: the prompt, the
        // popup for 3 s and the microcontroller's temperature power-off.
        std::function<void()> overTemperatureNotice;
    };

    PowerSupervisor(SysStat& stat, SysInfo& info, Actions actions);

    // One status sample (the status timer's slot).
    void statusTimeOut(int frameAcc, bool controllerReady);
    void checkAccState(int acc);
    void checkLowVoltage(int acc);
    void checkTemperature(bool controllerReady);
    void chkBatteryTimerStart();
    void stopParkingTimer();
    void batteryCutTimeTimeOut();
    void m3PowerKeyCallback();

    int32_t lowVoltageCount() const { return lowCount_; }
    int32_t accDebounceCount() const { return accCount_; }
    void resetAccDebounce() { accCount_ = 0; }

    // The tables by the settings' choices. A choice outside its table (a
    // damaged settings file) is read as the factory choice, so it can never
    // give a threshold of 0.
    static int parkingHours(int choice);
    // -1: the rule is off (choice 4).
    static double cutOffVolts(int choice, bool volt24);
    static int warnTemperature(int choice);
    static int powerOffTemperature(int choice);

private:
    SysStat& st_;
    SysInfo& info_;
    Actions a_;
    int64_t lastSampleMs_ = 0;
    int32_t accCount_ = 0;
    int32_t lowCount_ = 0;
    std::array<uint8_t, 2> aboveRing_{0, 0};
    int ringIndex_ = 0;
};
