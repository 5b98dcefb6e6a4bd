/*
 * Applies the power rules to each status sample and turns them into mode changes, warnings and
 * shutdowns. statusTimeOut runs the temperature, ignition and voltage checks in that order, and
 * the parking timer and the power key come in through callbacks of their own. The ignition and
 * voltage checks act only after a run of samples, so their counters carry over between calls.
 * Settings choices become thresholds through the static table lookups, and each action is tested
 * before it is called, so an unset one is skipped.
 */
#include "PowerSupervisor.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "frontend/core/ModeCtrl.h"

namespace {

// No entry for choice 4: chkBatteryTimerStart handles that one before it looks here.
constexpr int kParkingHours[] = {6, 12, 48, 60};
// 12-V system, then 24-V system; the fifth value of each belongs to the
// choice that switches the rule off. Single-precision constants.
constexpr float kCutOff[] = {11.6f, 11.8f, 12.0f, 12.2f, 13.5f, 23.2f, 23.6f, 24.0f, 24.4f, 28.0f};
constexpr int kWarnTemperature[] = {75, 80, 85};
// With choice 2 a reading below 1000 never reaches the power-off branch of checkTemperature.
constexpr int kPowerOffTemperature[] = {95, 100, 1000};

// The factory choices of the settings record.
constexpr int kDefaultParkTime = 1;
constexpr int kDefaultVoltage = 3;
constexpr int kDefaultTempWarn = 1;
constexpr int kDefaultTempOff = 1;

// The fallback is not range-checked itself, so it must be a valid index of the caller's table.
int choiceIn(int choice, int count, int fallback) { return choice >= 0 && choice < count ? choice : fallback; }

}  // namespace

// Keeps references to both records, so they must outlive this object.
PowerSupervisor::PowerSupervisor(SysStat& stat, SysInfo& info, Actions actions)
    : st_(stat), info_(info), a_(std::move(actions)) {}

int PowerSupervisor::parkingHours(int choice) { return kParkingHours[choiceIn(choice, 4, kDefaultParkTime)]; }

double PowerSupervisor::cutOffVolts(int choice, bool volt24) {
    // Tested before choiceIn, which would turn 4 into the default choice.
    if (choice == 4) return -1;
    // The 24-V half starts at index 5: choice 1 gives 11.8 at 12 V and, from index 6, 23.6 at 24
    // V.
    return kCutOff[choiceIn(choice, 4, kDefaultVoltage) + (volt24 ? 5 : 0)];
}

int PowerSupervisor::warnTemperature(int choice) { return kWarnTemperature[choiceIn(choice, 3, kDefaultTempWarn)]; }

int PowerSupervisor::powerOffTemperature(int choice) {
    return kPowerOffTemperature[choiceIn(choice, 3, kDefaultTempOff)];
}

void PowerSupervisor::statusTimeOut(int frameAcc, bool controllerReady) {
    if (st_.highTempNoCheck == 0) checkTemperature(controllerReady);
    // In debug mode the simulated ignition drives the debounce; the voltage check below returns at
    // once.
    checkAccState(st_.debugChangeMode != 0 ? st_.simulatedAcc.load() : frameAcc);
    checkLowVoltage(frameAcc);
}

void PowerSupervisor::checkAccState(int acc) {
    // A pending mode change or a hold drops the run, so the debounce starts again from zero
    // afterwards. Nothing in this class clears modeChangePending.
    if (st_.modeChangePending == 1 || st_.accHold == 1) {
        accCount_ = 0;
        return;
    }
    int needed = 3;
    if (st_.temperature != 0 && st_.tempCheckTimeSet > 0) needed = 5000 / st_.tempCheckTimeSet;
    const int64_t now = bclock::mono_ms();
    // Samples are counted more than 950 ms apart, however often this is called, so a burst of
    // calls can't use up the debounce.
    if (now - lastSampleMs_ > 950) {
        const int on = acc != 0 ? 1 : 0;
        // One sample that agrees with the current state ends the run.
        accCount_ = on != st_.acc ? accCount_ + 1 : 0;
        lastSampleMs_ = now;
    }
    if (accCount_ < needed) return;

    st_.modeChangePending = 1;
    if (a_.setSpeakerVolume) a_.setSpeakerVolume(info_.speaker);
    st_.acc = acc != 0 ? 1 : 0;
    if (acc != 0) {
        st_.accOnMode = 1;
        if (a_.requestMode) a_.requestMode(MODE_ACCHI);
        stopParkingTimer();
    } else if (info_.parkingOff == 1) {
        if (a_.writeLog) a_.writeLog("POWER", "NPSOF\r\n");
        if (a_.powerOff) a_.powerOff(0);
    } else {
        st_.accOnMode = 0;
        if (a_.requestMode) a_.requestMode(MODE_ACCLO);
        chkBatteryTimerStart();
    }
    accCount_ = 0;
}

void PowerSupervisor::chkBatteryTimerStart() {
    if (info_.parkTime == 4) {
        stopParkingTimer();
        return;
    }
    // The longest interval, 60 hours or 216000000 ms, still fits the int of the log line.
    const int64_t ms = static_cast<int64_t>(parkingHours(info_.parkTime)) * 3600000;
    VPRINT("[%s:%d] PARKING TIMER RUN: %d\n", "chkBatteryTimerStart", __LINE__, static_cast<int>(ms));
    if (a_.startParkingTimer) a_.startParkingTimer(ms);
}

void PowerSupervisor::stopParkingTimer() {
    if (a_.stopParkingTimer) a_.stopParkingTimer();
}

void PowerSupervisor::batteryCutTimeTimeOut() {
    ULOG("SysCtrl", "Parking TimeOut");
    if (a_.writeLog) a_.writeLog("POWER", "TSOF\r\n");
    if (a_.powerOff) a_.powerOff(3);
}

void PowerSupervisor::checkLowVoltage(int acc) {
    if (st_.debugChangeMode != 0) return;
    // The test further down is "greater than", so 180 means power-off on the 181st count.
    int limit = 180;
    if (st_.temperature != 0 && st_.tempCheckTimeSet > 0) limit = 5000 / st_.tempCheckTimeSet;
    const double shown = st_.voltage.load();
    // Updated before the hold returns, so the system voltage stays current while counting is
    // paused.
    st_.volt24 = shown > 19.0 ? 1 : 0;
    if (st_.liveHold == 1) return;
    if (acc != 0 || info_.voltage == 4) {
        lowCount_ = 0;
        return;
    }
    const double cut = cutOffVolts(info_.voltage, st_.volt24 != 0);
    if (cut < 0) {
        lowCount_ = 0;
        return;
    }
    // A recovered reading clears the count only when the two before it were above the cut-off too.
    // With a cut-off of 12.2, a count of 50 after low readings, and then three readings of 12.3,
    // the count goes 51, 52, 0.
    if (shown < cut) {
        ++lowCount_;
    } else if (aboveRing_[0] && aboveRing_[1]) {
        lowCount_ = 0;
    } else {
        ++lowCount_;
    }
    if (lowCount_ > limit) {
        if (a_.writeLog) a_.writeLog("POWER", "LPSOF\r\n");
        lowCount_ = 0;
        if (a_.powerOff) a_.powerOff(3);
    }
    // Stored after the decision, so the ring holds the two previous samples when the next one is
    // judged.
    aboveRing_[ringIndex_] = shown > cut ? 1 : 0;
    ringIndex_ ^= 1;
}

void PowerSupervisor::checkTemperature(bool controllerReady) {
    if (!controllerReady) return;
    const double t = st_.boardTemperature.load();
    const int warn = warnTemperature(info_.tempWarn);
    const int off = powerOffTemperature(info_.tempOff);
    if (t < warn) {
        // Five degrees of hysteresis: with a limit of 80 the warning starts at 80 and ends only
        // below 75.
        if (st_.hotTemperature == 1 && t < warn - 5) {
            st_.hotTemperature = 0;
            if (a_.setHotTemperature) a_.setHotTemperature(false);
        }
    } else if (t < off) {
        // Until the recorder is ready the flag stays 0, so a later sample can still raise the
        // warning.
        if (st_.hotTemperature == 0 && st_.recorderReady == 1) {
            st_.hotTemperature = 1;
            if (a_.setHotTemperature) a_.setHotTemperature(true);
            if (a_.writeLog) a_.writeLog("TEMP", "HTLOF\r\n");
        }
    } else {
        if (a_.overTemperatureNotice) a_.overTemperatureNotice();
        if (a_.writeLog) a_.writeLog("POWER", "TEMP-POWEROFF");
        if (a_.powerOff) a_.powerOff(3);
    }
}

void PowerSupervisor::m3PowerKeyCallback() {
    ULOG("SysCtrl", "m3PowerKeyCallback");
    if (a_.writeLog) a_.writeLog("POWER", "KSOF\r\n");
    if (a_.powerOff) a_.powerOff(3);
}
