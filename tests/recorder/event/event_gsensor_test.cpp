/*
 * Drives the G-sensor code one pass at a time: a raw sample is written to the input device's value
 * file under the board root, gsensor_pass() reads it, and the virtual clock moves on 50 ms.
 * Results are read from the trigger flag, the mails left in the event and UI mailboxes, and the
 * stamp count of the fake recorder, which also supplies the recorder's status and mode. Each shock
 * needs a run of steady passes first, because the sensor does not trigger while its window warms
 * up.
 */
#include "common/msgq.h"
#include "fake_recorder.h"
#include "recorder/event/event.gsensor.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_time.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

namespace {

constexpr int kDrive = 0x10000000;
constexpr int kPark = 0x20000000;

class Gsensor : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock{1767225600};

    // The fake recorder is one object shared by the whole process, so every field a test may have
    // changed is put back here.
    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        config_set_default(config_get_record(), 0, 0);
        fake_recorder().status = 0x01;
        fake_recorder().mode = kDrive;
        fake_recorder().changing = 0;
        fake_recorder().stamps = 0;
        gsensor_prepare();
    }
    void TearDown() override {
        // System V queues outlive the process, so the private ones made in SetUp have to be
        // removed explicitly.
        msgq_remove();
        msgctl(msgq_id_b(), IPC_RMID, nullptr);
    }

    // Packs each axis as 16 bits, low byte first: 1224 (0x04C8) becomes C8 04. The axes fill six
    // of the eight bytes and the last two stay zero; a smaller byte count cuts the tail to imitate
    // a short read.
    void sample(int x, int y, int z, int bytes = 8) {
        std::string v(8, '\0');
        int vals[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) {
            v[2 * a] = static_cast<char>(vals[a] & 0xFF);
            v[2 * a + 1] = static_cast<char>((vals[a] >> 8) & 0xFF);
        }
        board.write("/sys/devices/virtual/input/input0/value", v.substr(0, bytes));
    }
    // Feeds a steady sample for n passes, 50 ms apart.
    void steady(int n, int x = 1024) {
        for (int i = 0; i < n; ++i) {
            sample(x, 1024, 1024);
            gsensor_pass();
            bclock::sleep_ms(50);
        }
    }
    void one(int x) {
        sample(x, 1024, 1024);
        gsensor_pass();
        bclock::sleep_ms(50);
    }
    // Empties the whole mailbox and counts only the given id; mails with other ids are dropped. A
    // second call on the same mailbox therefore finds nothing, and calls whose result is ignored
    // serve to clear old mail.
    int mails(long mailbox, int32_t id) {
        int n = 0;
        msgq_message m{};
        while (msgq_recv(&m, mailbox, 1) > 0)
            if (m.id == id) ++n;
        return n;
    }
};

}  // namespace

// A shock must exceed the level, not just reach it: at index 0 a shock of 30 is quiet and 31
// triggers, at index 4 the edge is 18 to 19. Shocks of 19 and 25 trigger without a crash mail,
// while 31 also sends one.
TEST_F(Gsensor, ParkingShockAboveTheLevelTriggersAndReportsACrash) {
    struct Case {
        int index;
        int shock;
        bool trigger;
        bool crash;
    } cases[] = {
        {0, 30, false, false}, {0, 31, true, true},  {4, 18, false, false},
        {4, 19, true, false},  {2, 25, true, false}, {2, 24, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " shock " << c.shock);
        gsensor_prepare();
        gsensor_reset_trigger();
        fake_recorder().mode = kPark;
        gsensor_set_park_sensitivity(c.index);
        // 25 passes, 1.25 s, get past the warm-up, so the next sample is judged as a shock.
        steady(25);
        mails(MSGQ_EVENT, 0);
        one(1024 + c.shock);
        EXPECT_EQ(gsensor_is_triggered(), c.trigger ? 1 : 0);
        EXPECT_EQ(mails(MSGQ_EVENT, MSG_EVENT_GSENSOR_ON), c.trigger ? 1 : 0);
        EXPECT_EQ(mails(MSGQ_UI, MSG_UI_CRASH), c.crash ? 1 : 0);
    }
}

TEST_F(Gsensor, DrivingLevelsFollowTheSensitivityAndNeverReportACrash) {
    // While driving the window holds three-sample means: a one-sample step of
    // d moves the window's range by d / 3.
    struct Case {
        int index;
        // Added to x for a single sample. At index 1, 510 / 3 = 170 stays quiet and 513 / 3 = 171
        // triggers; at index 5 the edge lies between 37 and 38. Index 0 does not trigger even at
        // 3000.
        int step;
        bool trigger;
    } cases[] = {
        {0, 3000, false}, {1, 510, false}, {1, 513, true}, {5, 111, false}, {5, 114, true}, {3, 222, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " step " << c.step);
        gsensor_prepare();
        gsensor_reset_trigger();
        gsensor_set_sensitivity(c.index);
        steady(30);
        mails(MSGQ_EVENT, 0);
        one(1024 + c.step);
        EXPECT_EQ(gsensor_is_triggered(), c.trigger ? 1 : 0);
        EXPECT_EQ(mails(MSGQ_EVENT, MSG_EVENT_GSENSOR_ON), c.trigger ? 1 : 0);
        EXPECT_EQ(mails(MSGQ_UI, MSG_UI_CRASH), 0);
    }
}

// A refused value leaves the earlier one in place. The ranges differ: 5 is accepted as a driving
// index in the test above but refused for parking.
TEST_F(Gsensor, OutOfRangeSensitivityIsRefused) {
    gsensor_set_sensitivity(2);
    gsensor_set_sensitivity(9);
    gsensor_set_sensitivity(-1);
    EXPECT_EQ(config_get_gsensor_sens(), 2);
    gsensor_set_park_sensitivity(3);
    gsensor_set_park_sensitivity(5);
    EXPECT_EQ(config_get_park_gsensor_sens(), 3);
}

TEST_F(Gsensor, SteadyVibrationBuildsABaselineAndStopsTriggering) {
    fake_recorder().mode = kPark;
    gsensor_set_park_sensitivity(4);  // level 18
    steady(15);
    bool triggered_late = false;
    for (int i = 0; i < 200; ++i) {
        one(i % 2 ? 1034 : 1014);  // peak to peak 20
        // The swing of 20 is above level 18, so early triggers are allowed; only passes after the
        // first 61, about 3 s, must be quiet. Resetting after each pass keeps an early trigger
        // from being counted as a late one.
        if (i > 60 && gsensor_is_triggered()) triggered_late = true;
        gsensor_reset_trigger();
    }
    EXPECT_FALSE(triggered_late);
}

TEST_F(Gsensor, TriggerWithoutAnEventRecordingExpiresSilently) {
    fake_recorder().mode = kPark;
    gsensor_set_park_sensitivity(0);
    steady(25);
    one(1024 + 100);
    ASSERT_EQ(gsensor_is_triggered(), 1);
    mails(MSGQ_EVENT, 0);
    steady(120);  // 6 s
    EXPECT_EQ(gsensor_is_triggered(), 0);
    EXPECT_EQ(mails(MSGQ_EVENT, MSG_EVENT_GSENSOR_OFF), 0);
}

TEST_F(Gsensor, TriggerHeldByAnEventRecordingEndsAfterTheHoldWithOff) {
    fake_recorder().mode = kPark;
    gsensor_set_park_sensitivity(0);
    steady(25);
    one(1024 + 100);
    ASSERT_EQ(gsensor_is_triggered(), 1);
    // Set only after the trigger; this status bit is what separates the held trigger from the one
    // that expires silently in the test above.
    fake_recorder().status = 0x01 | 0x02;
    int hold_ms = config_get_gsensor_post_time() * 1000 + 5000;
    // The last of these passes runs 250 ms before the hold is over, and the 20 that follow carry
    // on well past it.
    steady(hold_ms / 50 - 5);
    EXPECT_EQ(gsensor_is_triggered(), 1);
    steady(20);
    EXPECT_EQ(gsensor_is_triggered(), 0);
    int offs = 0;
    msgq_message m{};
    while (msgq_recv(&m, MSGQ_EVENT, 1) > 0) offs += m.id == MSG_EVENT_GSENSOR_OFF;
    EXPECT_EQ(offs, 1);
}

TEST_F(Gsensor, AShockInThePassWhereTheHoldEndsTriggersAtOnce) {
    // Level 30 while parked; a shock of 40 judged a pass late, after the
    // baseline has grown from it, would fall below the level and be lost.
    fake_recorder().mode = kPark;
    gsensor_set_park_sensitivity(0);
    steady(25);
    one(1024 + 100);
    ASSERT_EQ(gsensor_is_triggered(), 1);
    // one() sleeps 50 ms after its pass, so the trigger happened 50 ms before the present time.
    const unsigned triggered_at = static_cast<unsigned>(system_get_msec()) - 50;
    mails(MSGQ_EVENT, 0);
    fake_recorder().status = 0x01 | 0x02;
    const unsigned hold_ms = static_cast<unsigned>(config_get_gsensor_post_time() * 1000 + 5000);
    int passes = 0;
    // Leaves with the clock just past the hold but no pass run there yet, so the next pass is the
    // one that ends it. The pass limit stops a clock that fails to advance from looping forever.
    while (system_diff_msec(triggered_at, static_cast<unsigned>(system_get_msec())) <= hold_ms) {
        ASSERT_LT(++passes, 2000);
        one(1024);
    }
    ASSERT_EQ(gsensor_is_triggered(), 1);
    mails(MSGQ_UI, 0);
    std::vector<int32_t> ids;
    msgq_message m{};
    while (msgq_recv(&m, MSGQ_EVENT, 1) > 0) ids.push_back(m.id);
    ASSERT_TRUE(ids.empty());

    one(1024 + 40);  // the pass that ends the hold
    EXPECT_EQ(gsensor_is_triggered(), 1);
    while (msgq_recv(&m, MSGQ_EVENT, 1) > 0) ids.push_back(m.id);
    // Both mails come from the same pass, and the order matters: the old trigger is closed before
    // the new one is reported.
    EXPECT_EQ(ids, (std::vector<int32_t>{MSG_EVENT_GSENSOR_OFF, MSG_EVENT_GSENSOR_ON}));
    EXPECT_EQ(mails(MSGQ_UI, MSG_UI_CRASH), 1);
}

TEST_F(Gsensor, ShortReadsAreFailuresAndRestartTheWindow) {
    fake_recorder().mode = kPark;
    steady(25);
    int stamps = fake_recorder().stamps;
    // Six bytes still hold all three axes, yet the read must be rejected because it is shorter
    // than the full eight.
    sample(1024 + 200, 1024, 1024, 6);
    gsensor_pass();
    EXPECT_EQ(fake_recorder().stamps, stamps) << "a short read was used";
    // The first sample after the restart is not stamped, the next ones are.
    one(1024);
    EXPECT_EQ(fake_recorder().stamps, stamps);
    one(1024);
    EXPECT_EQ(fake_recorder().stamps, stamps + 1);
    // And the warm-up starts again: no trigger for a while even on a shock.
    one(1024 + 200);
    EXPECT_EQ(gsensor_is_triggered(), 0);
}

TEST_F(Gsensor, ProbeNeedsTheDriverAndAReadyProbingValue) {
    EXPECT_EQ(gsensor_probe(), 0);  // no "name"
    board.write("/sys/devices/virtual/input/input0/name", "accel\n");
    board.write("/sys/devices/virtual/input/input0/probing", "0\n");
    EXPECT_EQ(gsensor_probe(), 0);
    board.write("/sys/devices/virtual/input/input0/probing", "1\n");
    EXPECT_EQ(gsensor_probe(), 1);
    // The test never writes these three attributes; their contents come from the successful probe.
    EXPECT_EQ(board.read("/sys/devices/virtual/input/input0/enable"), "1\n");
    EXPECT_EQ(board.read("/sys/devices/virtual/input/input0/delay"), "50\n");
    EXPECT_EQ(board.read("/sys/devices/virtual/input/input0/range"), "0\n");
    // An unreadable probing attribute is not ready.
    std::filesystem::remove(board.host("/sys/devices/virtual/input/input0/probing"));
    EXPECT_EQ(gsensor_probe(), 0);
}
