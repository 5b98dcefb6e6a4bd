#include "common/msgq.h"
#include "fake_recorder.h"
#include "recorder/event/event.gsensor.h"
#include "recorder/event/event.manager.h"
#include "recorder/event/event.motion.vorn.h"
#include "recorder/system/system.config.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

namespace {

constexpr int kDrive = 0x10000000;
constexpr int kPark = 0x20000000;

class EventManager : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock{1767225600};
    event_slot gs, mo;

    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        config_set_default(config_get_record(), 0, 0);
        fake_recorder().status = 0x01;
        fake_recorder().mode = kDrive;
        fake_recorder().changing = 0;
        gs.type = NC_EVENT_TYPE_GSENSOR;
        gs.id = 0xFFFF;
        mo.type = NC_EVENT_TYPE_MOTION;
        mo.id = 0xFFFF;
        event_manager_init(&gs, &mo);
        board.write("/sys/devices/virtual/input/input0/bandwidth", "2\n");
        board.write("/sys/devices/virtual/input/input0/gather", "1\n");
    }
    void TearDown() override {
        event_manager_release();
        msgq_remove();
        msgctl(msgq_id_b(), IPC_RMID, nullptr);
    }

    int32_t now() { return static_cast<int32_t>(bclock::now()); }
    void report(int32_t id) { ASSERT_EQ(MSGQ_POST(MSGQ_EVENT, id, 0, 0), 0); }
    // Runs the loop for `ms` of virtual time, 25 ms per idle pass.
    void run_for(int64_t ms) {
        int64_t end = bclock::mono_ms() + ms;
        while (bclock::mono_ms() < end)
            if (!event_manager_pass()) bclock::sleep_ms(25);
    }
    void handle_all() {
        while (event_manager_pass()) {
        }
    }
    struct Sent {
        int32_t id, value2;
        bool operator==(const Sent&) const = default;
    };
    std::vector<Sent> record_mail() {
        std::vector<Sent> out;
        msgq_message m{};
        while (msgq_recv(&m, MSGQ_RECORD, 1) > 0) out.push_back({m.id, m.value2});
        return out;
    }
    void gsensor_fires(int post_s) {
        gs.set_times(now(), now() + post_s);
        report(MSG_EVENT_GSENSOR_ON);
    }
};

}  // namespace

TEST_F(EventManager, GsensorEventStartsAndEndsAtItsEndTime) {
    gsensor_fires(10);
    handle_all();
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_get_flags(), NC_EVENT_TYPE_GSENSOR);
    run_for(9000);
    EXPECT_TRUE(record_mail().empty());
    run_for(1500);
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
    EXPECT_EQ(event_get_flags(), 0);
}

TEST_F(EventManager, MergedReportExtendsTheEventWhichStillEndsAtTheLaterEnd) {
    gsensor_fires(10);
    handle_all();
    record_mail();
    bclock::sleep_ms(4000);
    gsensor_fires(10);  // ends 4 s later than the running event
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(event_get_end_time(), now() + 10);
    run_for(9000);
    EXPECT_TRUE(record_mail().empty()) << "ended before the merged end";
    run_for(1500);
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
}

TEST_F(EventManager, OffReportBeforeTheEndStillEndsTheEventOnTime) {
    gsensor_fires(10);
    handle_all();
    record_mail();
    bclock::sleep_ms(2000);
    report(MSG_EVENT_GSENSOR_OFF);
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(event_get_flags(), 0);
    run_for(9000);
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
}

TEST_F(EventManager, ManualEventTakesOverAndIsNotReplaced) {
    gsensor_fires(10);
    handle_all();
    record_mail();
    report(MSG_EVENT_MANUAL);
    handle_all();
    EXPECT_EQ((record_mail()),
              (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_get_flags(), NC_EVENT_TYPE_MANUAL);
    int32_t end = event_get_end_time();
    EXPECT_NEAR(end, now() + config_get_post_event_time(0), 1);

    // A second manual request and a G-sensor report change nothing.
    report(MSG_EVENT_MANUAL);
    gsensor_fires(60);
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(gs.start_t.load(), 0);
    EXPECT_EQ(gs.end_t.load(), 0);
    EXPECT_EQ(event_get_end_time(), end);

    run_for(int64_t(config_get_post_event_time(0)) * 1000 + 100);
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
}

TEST_F(EventManager, ReportsAreHeldBackWhileInactiveOrChangingMode) {
    fake_recorder().status = 0;
    fake_recorder().mode = 0;
    gsensor_fires(10);
    report(MSG_EVENT_MANUAL);
    handle_all();
    EXPECT_TRUE(record_mail().empty());

    fake_recorder().status = 0x01;
    fake_recorder().mode = kDrive;
    fake_recorder().changing = 1;
    gsensor_fires(10);
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(event_get_flags(), 0);
    // A manual request is not held back by the mode change here (the control
    // loop holds it back before it reaches the manager).
    report(MSG_EVENT_MANUAL);
    handle_all();
    EXPECT_EQ(record_mail().size(), 1u);
}

TEST_F(EventManager, MotionOnlyCountsWhileParked) {
    mo.set_times(now(), now() + 10);
    report(MSG_EVENT_MOTION_ON);
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(mo.start_t.load(), 1);
    EXPECT_EQ(mo.end_t.load(), 0);

    fake_recorder().mode = kPark;
    mo.set_times(now(), now() + 10);
    report(MSG_EVENT_MOTION_ON);
    handle_all();
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_get_flags(), NC_EVENT_TYPE_MOTION);

    // A G-sensor report while parked replaces the motion event at once.
    gsensor_fires(10);
    handle_all();
    EXPECT_EQ((record_mail()),
              (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}));
    EXPECT_EQ(event_get_flags(), NC_EVENT_TYPE_GSENSOR);
}

TEST_F(EventManager, ParkingWithoutANormalFileStillTakesMotionAndEndsIt) {
    // While parked no normal file runs: the recording bits are 0, the mode
    // bit alone says the record manager is active.
    fake_recorder().status = 0;
    fake_recorder().mode = kPark;
    mo.set_times(now(), now() + 10);
    report(MSG_EVENT_MOTION_ON);
    handle_all();
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
    fake_recorder().status = 0x02;
    run_for(10500);
    EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
}

TEST_F(EventManager, BusyRecordManagerRefusesANewStart) {
    fake_recorder().status = 0x01 | 0x10;
    gsensor_fires(10);
    handle_all();
    EXPECT_TRUE(record_mail().empty());
    EXPECT_EQ(gs.start_t.load(), 0);
    EXPECT_EQ(gs.end_t.load(), 0);
}

TEST_F(EventManager, SwitchingTheRecordModeStopsTheEventAndResetsEverything) {
    gsensor_fires(10);
    handle_all();
    record_mail();
    event_switch_record_mode(kDrive, 1);
    EXPECT_EQ((record_mail()),
              (std::vector<Sent>{{MSG_RECORD_CHANGE_MODE, START_PARKING}, {MSG_RECORD_EVENT_STOP, 1}}));
    EXPECT_EQ(event_get_flags(), 0);
    EXPECT_EQ(event_get_end_time(), 0);
    // The parking settings of the sensor were written.
    EXPECT_EQ(board.read("/sys/devices/virtual/input/input0/bandwidth"), "1\n");
    EXPECT_EQ(board.read("/sys/devices/virtual/input/input0/gather"), "0\n");
}

// The driver's manual key always yields a manual recording, also while the
// record manager is busy with an impact's event file: in the event's last
// second, just after its end while the file is flushed, and when its kind
// bits are gone but its file is still open. Each ends the impact's file at
// once where one is still open and starts the manual event.
TEST_F(EventManager, ManualRequestDuringAnImpactsEventYieldsAManualEvent) {
    struct Case {
        const char* what;
        int64_t after_impact_ms;  // loop time between the impact and the request
        bool off_report;          // the sensor's off report came before the end
        int status;               // the record manager's word at the request
        std::vector<Sent> expected;
    };
    const std::vector<Case> cases = {
        {"in the last second of the impact's event", 9500, false, 0x01 | 0x02,
         {{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}},
        {"as the impact's event has ended and its file is flushed", 10500, false, 0x01 | 0x10,
         {{MSG_RECORD_EVENT_START, 0}}},
        {"while the impact's file is open with no kind left", 5000, true, 0x01 | 0x02,
         {{MSG_RECORD_EVENT_STOP, 1}, {MSG_RECORD_EVENT_START, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        event_reset_all();
        fake_recorder().status = 0x01;
        msgq_flush(MSGQ_EVENT);
        record_mail();
        gsensor_fires(10);
        handle_all();
        ASSERT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
        fake_recorder().status = 0x01 | 0x02;
        if (c.off_report) {
            bclock::sleep_ms(1000);
            report(MSG_EVENT_GSENSOR_OFF);
        }
        run_for(c.after_impact_ms);
        record_mail();  // the impact's own end, when it came
        fake_recorder().status = c.status;
        event_request_manual();
        handle_all();
        EXPECT_EQ(record_mail(), c.expected);
        EXPECT_EQ(event_get_flags(), NC_EVENT_TYPE_MANUAL);
        EXPECT_NEAR(event_get_end_time(), now() + config_get_post_event_time(0), 1);

        // A second request during the manual event changes nothing.
        const int32_t end = event_get_end_time();
        event_request_manual();
        handle_all();
        EXPECT_TRUE(record_mail().empty());
        EXPECT_EQ(event_get_end_time(), end);
    }
}

// The GPS's first fix sets the clock by hours, or back by a day, a second
// after an impact: the running event still ends after its post-event time,
// neither at once nor hours late.
TEST_F(EventManager, ClockStepDuringAnEventKeepsItsPostEventTime) {
    for (int64_t step_s : {int64_t{9} * 3600, -int64_t{86400}}) {
        SCOPED_TRACE(step_s);
        gsensor_fires(10);
        handle_all();
        EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_START, 0}}));
        run_for(1000);
        struct timespec to = bclock::realtime();
        to.tv_sec += static_cast<time_t>(step_s);
        ASSERT_EQ(bclock::set_realtime(to), 0);
        run_for(8000);
        EXPECT_TRUE(record_mail().empty()) << "ended before its post-event time";
        run_for(1500);
        EXPECT_EQ((record_mail()), (std::vector<Sent>{{MSG_RECORD_EVENT_STOP, 0}}));
        EXPECT_EQ(event_get_flags(), 0);
    }
}
