// The power rules on virtual time: the ignition debounce, the parking timer,
// the low-voltage count and the temperature rules.
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/PowerSupervisor.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The test bench for PowerSupervisor. The supervisor is handed references to st and info, so a
// test can change a setting after construction and the next call sees it. rules is declared last
// on purpose: members are built in order and destroyed in reverse, so the state and recording
// vectors outlive the object whose callbacks use them. Those callbacks hold this, so a Rig must
// not be copied or moved; a copy would still record into the first one.
struct Rig {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    SysStat st;
    SysInfo info = defaultSysInfo();
    std::vector<int> modes, shutdowns, hot;
    std::vector<std::string> logs;
    std::vector<int64_t> timerStarts;
    int timerStops = 0, notices = 0;
    PowerSupervisor rules{st, info, actions()};

    Rig() {
        st.liveHold = 0;
        st.tempCheckTimeSet = 250;
    }

    // Each callback records its argument or counts the call, so a test reads requests from the
    // vectors and nothing is really switched off. The speaker callback is empty but set, so the
    // rules have something to call; volume changes are not checked here.
    PowerSupervisor::Actions actions() {
        PowerSupervisor::Actions a;
        a.requestMode = [this](int c) { modes.push_back(c); };
        a.powerOff = [this](int k) { shutdowns.push_back(k); };
        a.writeLog = [this](const char* tag, const char* text) { logs.push_back(std::string(tag) + "/" + text); };
        a.setSpeakerVolume = [](int) {};
        a.setHotTemperature = [this](bool h) { hot.push_back(h ? 1 : 0); };
        a.startParkingTimer = [this](int64_t ms) { timerStarts.push_back(ms); };
        a.stopParkingTimer = [this] { ++timerStops; };
        a.overTemperatureNotice = [this] { ++notices; };
        return a;
    }

    // One status sample a second later.
    void sample(int acc) {
        // The clock moves before the call, and 1000 ms is more than the 950 ms spacing the
        // debounce asks for, so a sample taken this way is far enough from the previous one to
        // count.
        clock.advance_ms(1000);
        rules.checkAccState(acc);
    }
};

}  // namespace

// The state starts with ignition on, so each 0 differs from it. Two differing samples leave the
// count at 2 with no request; the third switches the state and asks for the parking mode once.
TEST(AccDebounce, ThreeDifferingSamplesRequestParkingAndStartTheTimer) {
    Rig r;
    r.sample(0);
    r.sample(0);
    EXPECT_TRUE(r.modes.empty());
    r.sample(0);
    ASSERT_EQ(r.modes, std::vector<int>{MODE_ACCLO});
    EXPECT_EQ(r.st.acc.load(), 0);
    EXPECT_EQ(r.st.accOnMode.load(), 0);
    // The flag stays at 1 because no mode controller runs in this test. While it is set, the five
    // samples of 1 below cause no second request.
    EXPECT_EQ(r.st.modeChangePending.load(), 1);
    ASSERT_EQ(r.timerStarts.size(), 1u);
    EXPECT_EQ(r.timerStarts[0], 43200000);  // choice 1: 12 h
    // Further changes wait until the mode controller has carried this one out.
    for (int i = 0; i < 5; ++i) r.sample(1);
    EXPECT_EQ(r.modes.size(), 1u);
    // Plays the part of the mode controller reporting the change done. Three samples of 1 then
    // give exactly one MODE_ACCHI, which also stops the parking timer.
    r.st.modeChangePending = 0;
    for (int i = 0; i < 3; ++i) r.sample(1);
    EXPECT_EQ(r.modes, (std::vector<int>{MODE_ACCLO, MODE_ACCHI}));
    EXPECT_EQ(r.timerStops, 1);
}

// The count runs 1, 0, 1, 2 over the first four samples, so no request is due yet. The nine quick
// samples end 900 ms after the last counted one and leave it at 2; the last sample, a full second
// later, makes it 3.
TEST(AccDebounce, AnAgreeingSampleResetsTheCountAndFastSamplesDoNotCount) {
    Rig r;
    r.sample(0);
    r.sample(1);  // agrees with the state: count back to 0
    r.sample(0);
    r.sample(0);
    EXPECT_TRUE(r.modes.empty());
    // Samples closer than 950 ms to the last one are not counted.
    for (int i = 0; i < 9; ++i) {  // 900 ms in all
        r.clock.advance_ms(100);
        r.rules.checkAccState(0);
    }
    EXPECT_TRUE(r.modes.empty());
    r.sample(0);
    EXPECT_EQ(r.modes, std::vector<int>{MODE_ACCLO});
}

TEST(AccDebounce, IgnitionOffWithoutParkingRecordingPowersOff) {
    Rig r;
    // With this setting the third differing sample goes straight to powerOff with kind 0 and no
    // parking mode is requested. The debounce itself still applies.
    r.info.parkingOff = 1;
    for (int i = 0; i < 3; ++i) r.sample(0);
    EXPECT_TRUE(r.modes.empty());
    EXPECT_EQ(r.shutdowns, std::vector<int>{0});
    EXPECT_EQ(r.logs, std::vector<std::string>{"POWER/NPSOF\r\n"});
}

TEST(ParkingTimer, ChoicesAndTheTimeOut) {
    struct Case {
        int choice;
        int64_t ms;  // -1: stopped
    } cases[] = {{0, 6 * 3600000LL}, {1, 43200000}, {2, 48 * 3600000LL}, {3, 60 * 3600000LL}, {4, -1},
                 {7, 43200000}, {-2, 43200000}};  // a damaged choice runs the factory 12 h
    for (const Case& c : cases) {
        Rig r;
        r.info.parkTime = c.choice;
        r.rules.chkBatteryTimerStart();
        // Choice 4 must not start a timer, and it must also stop one that may be running, hence
        // the check for one stop call.
        if (c.ms < 0) {
            EXPECT_TRUE(r.timerStarts.empty());
            EXPECT_EQ(r.timerStops, 1);
        } else {
            ASSERT_EQ(r.timerStarts.size(), 1u) << c.choice;
            EXPECT_EQ(r.timerStarts[0], c.ms) << c.choice;
        }
    }
    Rig r;
    // Called directly, as the timer callback would do it; the virtual clock is not moved for this.
    r.rules.batteryCutTimeTimeOut();
    EXPECT_EQ(r.shutdowns, std::vector<int>{3});
    EXPECT_EQ(r.logs, std::vector<std::string>{"POWER/TSOF\r\n"});
}

// 11.9 V is below the chosen 12.0 V, so each call adds one. 180 low samples are still tolerated
// and only the next one powers off, which pins the comparison at the edge. With ignition on, 300
// equally low samples leave the count at 0.
TEST(LowVoltage, The181stLowSamplePowersOffAndIgnitionOnKeepsTheCountAtZero) {
    Rig r;
    r.info.voltage = 2;  // 12.0 V
    r.st.voltage = 11.9;
    for (int i = 0; i < 180; ++i) r.rules.checkLowVoltage(0);
    EXPECT_TRUE(r.shutdowns.empty());
    EXPECT_EQ(r.rules.lowVoltageCount(), 180);
    r.rules.checkLowVoltage(0);
    EXPECT_EQ(r.shutdowns, std::vector<int>{3});
    EXPECT_EQ(r.logs, std::vector<std::string>{"POWER/LPSOF\r\n"});

    Rig on;
    on.info.voltage = 2;
    on.st.voltage = 11.9;
    for (int i = 0; i < 300; ++i) on.rules.checkLowVoltage(1);
    EXPECT_EQ(on.rules.lowVoltageCount(), 0);
    EXPECT_TRUE(on.shutdowns.empty());
}

TEST(LowVoltage, ThreeGoodSamplesStartAnewAnd24VoltTableAndOff) {
    Rig r;
    r.info.voltage = 2;
    r.st.voltage = 11.9;
    // The count reaches 100. The first two samples at 12.5 V still raise it, to 101 and 102, so a
    // short recovery does not restart the count; the third good one in a row sets it to 0.
    for (int i = 0; i < 100; ++i) r.rules.checkLowVoltage(0);
    r.st.voltage = 12.5;
    r.rules.checkLowVoltage(0);
    r.rules.checkLowVoltage(0);
    EXPECT_EQ(r.rules.lowVoltageCount(), 102);  // good samples count until two are behind
    r.rules.checkLowVoltage(0);
    EXPECT_EQ(r.rules.lowVoltageCount(), 0);

    EXPECT_NEAR(PowerSupervisor::cutOffVolts(0, true), 23.2, 1e-5);
    Rig v24;
    v24.info.voltage = 0;
    // 19.1 V is enough to be taken for a 24 V supply. The switch happens before the comparison in
    // the same call: against a 12 V limit the sample would be good, against 23.2 V it is low and
    // counts 1.
    v24.st.voltage = 19.1;
    v24.rules.checkLowVoltage(0);
    EXPECT_EQ(v24.st.volt24.load(), 1);
    EXPECT_EQ(v24.rules.lowVoltageCount(), 1);  // 19.1 < 23.2

    Rig off;
    // Choice 4 turns the rule off, so even 5 V over 300 samples, well past the 181 needed, causes
    // no shutdown.
    off.info.voltage = 4;
    off.st.voltage = 5;
    for (int i = 0; i < 300; ++i) off.rules.checkLowVoltage(0);
    EXPECT_TRUE(off.shutdowns.empty());
    // A damaged choice reads as the factory one (12.2 V), never as off or 0.
    EXPECT_NEAR(PowerSupervisor::cutOffVolts(9, false), 12.2, 1e-5);
}

// Choice 0 warns from 75 degrees and clears only below 70. The steps show the gap: 74.9 gives no
// warning, 75 sets it, 72 keeps it, 69.9 clears it. The gap stops the warning from flickering
// around one value.
TEST(Temperature, WarningClearsBelowWarnMinusFiveAndPowerOffAtTheLimit) {
    Rig r;
    r.info.tempWarn = 0;
    r.info.tempOff = 0;
    r.st.recorderReady = 1;
    struct Step {
        double t;
        int hot;
    } steps[] = {{74.9, 0}, {75, 1}, {72, 1}, {69.9, 0}};
    for (const Step& s : steps) {
        r.st.boardTemperature = s.t;
        r.rules.checkTemperature(true);
        EXPECT_EQ(r.st.hotTemperature.load(), s.hot) << s.t;
    }
    // Four checks but two entries: the callback runs on a change of the state, not on each check.
    EXPECT_EQ(r.hot, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.logs, std::vector<std::string>{"TEMP/HTLOF\r\n"});
    r.st.boardTemperature = 95;
    r.rules.checkTemperature(true);
    EXPECT_EQ(r.notices, 1);
    EXPECT_EQ(r.shutdowns, std::vector<int>{3});
    // 95 degrees also lies above the warning level, so only the newest entry is compared and
    // earlier ones may stand before it.
    EXPECT_EQ(r.logs.back(), "POWER/TEMP-POWEROFF");
}

// 40 degrees is an ordinary reading, but it would count as too hot if a choice outside the table
// were read as a limit of 0. Such choices give 80 for the warning and 100 for the shutdown
// instead.
TEST(Temperature, DamagedChoicesNeverGiveZeroDegrees) {
    Rig r;
    r.info.tempWarn = 3;
    r.info.tempOff = 7;
    r.st.recorderReady = 1;
    r.st.boardTemperature = 40;
    r.rules.checkTemperature(true);
    EXPECT_TRUE(r.shutdowns.empty());
    EXPECT_EQ(r.st.hotTemperature.load(), 0);
    EXPECT_EQ(PowerSupervisor::warnTemperature(3), 80);
    EXPECT_EQ(PowerSupervisor::powerOffTemperature(-1), 100);
    // Not ready: nothing at all.
    r.st.boardTemperature = 200;
    // recorderReady is still 1, so the false argument alone has to hold the rule back, even at 200
    // degrees.
    r.rules.checkTemperature(false);
    EXPECT_TRUE(r.shutdowns.empty());
}

TEST(PowerKey, RequestsTheShutdownWithKind3) {
    Rig r;
    r.rules.m3PowerKeyCallback();
    EXPECT_EQ(r.shutdowns, std::vector<int>{3});
    // Kind 3 is shared with the parking time-out, the low voltage and the temperature shutdown, so
    // the log text is what tells the causes apart.
    EXPECT_EQ(r.logs, std::vector<std::string>{"POWER/KSOF\r\n"});
}
