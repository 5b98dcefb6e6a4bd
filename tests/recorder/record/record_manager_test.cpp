/*
 * Runs the record manager with counting hooks in place of its file writers and encoder. Each test
 * sends messages to the manager, which handles them on its own while the test waits for answers on
 * MSGQ_UI or polls the manager's state, then checks the hook counters. SetUp puts configuration,
 * fake event state and queues into a known state before init_recoding, and TearDown shuts the
 * manager down before removing what it uses. An event opens its own file and closes the normal
 * one, and its stop starts a flush that either the event writer or a time limit must end.
 */
#include "recorder/record/record.manager.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "fake_events.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.manager.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sys/ipc.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Atomic because the manager raises the counters from inside its hooks while the test polls them.
// The -1 in pre_event_bits means no call so far, and open_result is what normal_open returns, so a
// test can make opening fail.
struct Calls {
    std::atomic<int> normal_open{0}, normal_close{0}, event_open{0}, event_done{0}, pre_event{0};
    std::atomic<int> pre_event_bits{-1};
    std::atomic<int> open_result{1};
};

class RecordManagerTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    Calls calls;
    // The encoder hook sits in a table that outlives the fixture, so the earlier entry is kept
    // here and put back in TearDown.
    std::function<int(int)> saved_change_mode;
    std::atomic<int> change_mode_calls{0}, change_mode_last{-1};

    void SetUp() override {
        // IPC_PRIVATE makes new queues for each test, so no message of another test or program can
        // turn up in the answers.
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        config_load_default();
        config_set_avi(0);  // the writers are the test's
        config_set_acc_state(1);
        system_store_camera_count(2);
        system_set_running(1);
        fake_events::flags = 0;
        fake_events::end_time = 0;
        record_set_mode_changing(0);
        saved_change_mode = vextor_hooks_table().EncoderVideoChangeMode;
        // Replaced before init_recoding, so a mode change by the manager ends up in this counter
        // from the start.
        vextor_hooks_table().EncoderVideoChangeMode = [this](int m) {
            ++change_mode_calls;
            change_mode_last = m;
            return 0;
        };
        ASSERT_EQ(init_recoding(), 1);
        auto& h = record_manager_hooks();
        h.normal_open = [this] {
            ++calls.normal_open;
            return calls.open_result.load();
        };
        h.normal_close = [this] { return ++calls.normal_close, 1; };
        // The tests compare whole lists of answers, so anything queued during setup would make the
        // first comparison fail.
        msgq_flush(MSGQ_UI);
        msgq_flush(MSGQ_AUDIO_REC);
    }
    void TearDown() override {
        // The manager stops first: the encoder hook captures this fixture, and the queues must
        // exist as long as it may read or send.
        record_manager_shutdown();
        vextor_hooks_table().EncoderVideoChangeMode = saved_change_mode;
        msgq_remove();
    }
    // Optional on purpose. A test that skips this call sees how the manager treats events when
    // these hooks were not set.
    void with_event_writer() {
        auto& h = record_manager_hooks();
        h.event_open = [this] { return ++calls.event_open, 1; };
        h.event_done = [this] { return ++calls.event_done, 1; };
        h.pre_event_start = [this](int bits) {
            ++calls.pre_event;
            calls.pre_event_bits = bits;
            return 0;
        };
    }
    // The answers that reach MSGQ_UI within the time given.
    std::vector<int> answers(size_t want, std::chrono::milliseconds limit = 3000ms) {
        std::vector<int> ids;
        auto until = std::chrono::steady_clock::now() + limit;
        // Returns as soon as enough ids came, leaving later ones queued for the next call. After
        // the limit the list is simply shorter, so a missing answer shows up as unequal lists.
        while (ids.size() < want && std::chrono::steady_clock::now() < until) {
            msgq_message m{};
            if (msgq_recv(&m, MSGQ_UI, 1) > 0) ids.push_back(m.id);
            else std::this_thread::sleep_for(5ms);
        }
        return ids;
    }
    // Waits until cond holds (or 10 s passed: a bound for a loaded machine).
    template <class F>
    bool eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // The order matters: reset_system_mode takes the mode from the acc state, and ready then
    // compares the two. Both answers are taken from the queue, so later checks see just what their
    // own messages cause.
    void start_driving() {
        config_set_acc_state(1);
        reset_system_mode();
        record_manager_send_ready();
        ASSERT_EQ(answers(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    }
};

TEST_F(RecordManagerTest, HooksOfTheRecorderAreInstalled) {
    EXPECT_TRUE(VEXTOR_HAS_HOOK(init_recoding));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(record_manager_get_status));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(record_manager_get_mode));
    EXPECT_TRUE(VEXTOR_HAS_HOOK(reset_system_mode));
    EXPECT_EQ(VEXTOR_HOOK(record_set_mode_changing, -1, 1), 0);
    EXPECT_EQ(VEXTOR_HOOK(record_is_mode_changing, -1), 1);
    EXPECT_EQ(record_is_mode_changing(), 1);
    record_set_mode_changing(0);
    EXPECT_EQ(record_manager_exists(), 1);
    EXPECT_EQ(record_manager_get_rec_mode(), 3);
}

// The acc state at reset chooses the mode and the state at ready decides the answer. In the second
// row reset with 0 gives parking; acc is 1 when ready arrives, so the answer is
// MSG_UI_ACC_NOTEQUAL, the mode stays parking and no file is opened. Only the row with 1 and 1
// opens a normal file.
TEST_F(RecordManagerTest, ReadyAnswersFollowModeAndAcc) {
    struct Case {
        int acc_at_reset;
        int acc_at_ready;
        std::vector<int> answers;
        int opens;
        int mode;
    } cases[] = {
        {0, 0, {MSG_UI_REC_READY, MSG_UI_SWITCH_PARK_CFM}, 0, RECORD_STATUS_PARKING},
        {0, 1, {MSG_UI_REC_READY, MSG_UI_ACC_NOTEQUAL}, 0, RECORD_STATUS_PARKING},
        {1, 1, {MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}, 1, RECORD_STATUS_DRIVING},
        {1, 0, {MSG_UI_REC_READY, MSG_UI_ACC_NOTEQUAL}, 0, RECORD_STATUS_DRIVING},
    };
    for (const auto& c : cases) {
        calls.normal_open = 0;
        config_set_acc_state(c.acc_at_reset);
        reset_system_mode();
        config_set_acc_state(c.acc_at_ready);
        record_manager_send_ready();
        EXPECT_EQ(answers(2), c.answers) << c.acc_at_reset << c.acc_at_ready;
        EXPECT_EQ(calls.normal_open.load(), c.opens);
        EXPECT_EQ(record_manager_get_mode(), c.mode);
        record_manager_send_close();
        // Status and mode must both be back at 0, or the next row would start from the state of
        // this one.
        ASSERT_TRUE(eventually([] { return record_manager_get_status() == 0 && record_manager_get_mode() == 0; }));
    }
}

TEST_F(RecordManagerTest, ReadyIsNotAnnouncedWhenNoFileCouldBeMade) {
    calls.open_result = -1;
    reset_system_mode();
    record_manager_send_ready();
    // Two answers are requested although one is expected, so the call waits the full 1.5 s and
    // would also catch a ready message that came late.
    EXPECT_EQ(answers(2, 1500ms), std::vector<int>{MSG_UI_SWITCH_NOR_CFM});
    EXPECT_EQ(calls.normal_open.load(), 1);
}

TEST_F(RecordManagerTest, EventWithoutEventWriterLeavesNormalRecordingAlone) {
    start_driving();
    record_manager_send_event_start();
    record_manager_send_event_stop(1);
    record_manager_send_ready();  // a marker behind them
    // The ids do not matter here. Messages are handled in order, so once the marker is answered
    // both event messages have been dealt with.
    answers(2);
    EXPECT_EQ(record_manager_get_status(), RECORD_STATUS_NORMAL);
    EXPECT_EQ(calls.normal_close.load(), 0);
    EXPECT_EQ(calls.normal_open.load(), 2);  // the start and the marker; no reopen for the stop
}

TEST_F(RecordManagerTest, EventStartSwitchesToTheEventFileAndItsStopReopensNormal) {
    with_event_writer();
    start_driving();
    fake_events::flags = 4;
    record_manager_send_event_start();
    // Waiting for the normal close and then checking the event open without a wait demands that
    // the event file is opened first, so that recording has no gap between the files.
    ASSERT_TRUE(eventually([this] { return calls.normal_close.load() == 1; }));
    EXPECT_EQ(calls.event_open.load(), 1);
    EXPECT_EQ(calls.pre_event_bits.load(), 4);
    EXPECT_EQ(record_manager_get_status() & RECORD_STATUS_EVENT, RECORD_STATUS_EVENT);
    // A second start while the event records changes nothing.
    record_manager_send_event_start();
    record_manager_send_event_stop(1);
    // The flush flag is the last step awaited: the normal file must already be open again by then,
    // giving two opens with the one from start_driving.
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    EXPECT_EQ(calls.event_open.load(), 1);
    EXPECT_EQ(calls.normal_open.load(), 2);  // the new normal file
    EXPECT_EQ(record_manager_get_status() & RECORD_STATUS_EVENT, 0);
    // The event writer ends the flush.
    record_manager_clear_flush();
    record_manager_send_ready();
    EXPECT_EQ(answers(2), (std::vector<int>{MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    EXPECT_EQ(record_manager_get_status(), RECORD_STATUS_NORMAL);
}

TEST_F(RecordManagerTest, FlushWaitEndsWhenNoWriterEndsIt) {
    with_event_writer();
    start_driving();
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([this] { return calls.event_open.load() == 1; }));
    // Taken before the stop is sent, so the measured time covers the handling of the message as
    // well as the wait.
    const auto t0 = std::chrono::steady_clock::now();
    record_manager_send_event_stop(1);  // ends at the next unit: no unit ever comes
    // The margin ends the wait, not the overall bound of three minutes: 60 s
    // only tell the two apart on a slow machine.
    ASSERT_TRUE(eventually([this] { return calls.event_done.load() == 1; }, 60000ms));
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(RECORD_FLUSH_MARGIN_MS - 200));
    EXPECT_EQ(record_manager_is_flush_pending(), 0);
}

TEST_F(RecordManagerTest, CloseEndsARunningEventAtOnce) {
    // The closing sequences wait only seconds: an event left to run to its
    // end time would still be open on the card when the recorder exits.
    with_event_writer();
    start_driving();
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([this] { return calls.event_open.load() == 1; }));
    fake_events::end_time = static_cast<int>(bclock::now()) + 30;  // the event runs 30 s more
    record_manager_send_close();
    // The event would run 30 s more but this wait gives up after 10 s, so it succeeds only if the
    // close cuts the event short.
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    EXPECT_EQ(record_manager_event_end_time(), 0);  // the writer ends it at its next unit
    // The test plays the event writer here and reports the flush as done, after which the close
    // can finish.
    record_manager_clear_flush();
    ASSERT_TRUE(eventually([] { return record_manager_get_status() == 0 && record_manager_get_mode() == 0; }));
    fake_events::end_time = 0;
}

TEST_F(RecordManagerTest, EventEndDuringModeChangeOpensNoNormalFile) {
    with_event_writer();
    start_driving();
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([this] { return calls.event_open.load() == 1; }));
    // Set before the stop is sent, since the manager looks at the flag when it ends the event.
    record_set_mode_changing(1);
    record_manager_send_event_stop(1);
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    // Still the one open from start_driving. Without the flag the same stop brings the count to 2.
    EXPECT_EQ(calls.normal_open.load(), 1);
    record_manager_clear_flush();
}

TEST_F(RecordManagerTest, ModeChangesSwitchEncoderAndFiles) {
    start_driving();
    record_manager_send_change_mode(START_PARKING);
    // The confirmation comes after the work: the counters, mode and status below are read without
    // further waiting.
    EXPECT_EQ(answers(1), std::vector<int>{MSG_UI_SWITCH_PARK_CFM});
    EXPECT_EQ(calls.normal_close.load(), 1);
    EXPECT_EQ(change_mode_last.load(), 0);
    EXPECT_EQ(record_manager_get_mode(), RECORD_STATUS_PARKING);
    EXPECT_EQ(record_manager_get_status(), 0);
    record_manager_send_change_mode(NORMAL_RECORD);
    EXPECT_EQ(answers(1), std::vector<int>{MSG_UI_SWITCH_NOR_CFM});
    EXPECT_EQ(change_mode_last.load(), 1);
    EXPECT_EQ(calls.normal_open.load(), 2);
    EXPECT_EQ(record_manager_get_mode(), RECORD_STATUS_DRIVING);
    EXPECT_EQ(record_manager_get_status(), RECORD_STATUS_NORMAL);
    // 604: the same without the encoder.
    const int encoder_calls = change_mode_calls.load();
    record_manager_send_set_mode(START_PARKING);
    EXPECT_EQ(answers(1), std::vector<int>{MSG_UI_SWITCH_PARK_CFM});
    EXPECT_EQ(change_mode_calls.load(), encoder_calls);
}

TEST_F(RecordManagerTest, CloseEndsRecording) {
    start_driving();
    record_manager_send_close();
    ASSERT_TRUE(eventually([] { return record_manager_get_status() == 0 && record_manager_get_mode() == 0; }));
    EXPECT_EQ(calls.normal_close.load(), 1);
    EXPECT_EQ(record_manager_normal_pop_id(), -1);
    // Closing again does nothing.
    record_manager_send_close();
    record_manager_send_ready();
    answers(2);
    EXPECT_EQ(calls.normal_close.load(), 1);
}

TEST_F(RecordManagerTest, VoiceRecordingSwitch) {
    record_set_voice_record(1);
    msgq_message m{};
    // Read once without polling, so the message must be in the queue before
    // record_set_voice_record returns. The stored setting has to change along with it.
    ASSERT_GT(msgq_recv(&m, MSGQ_AUDIO_REC, 1), 0);
    EXPECT_EQ(m.id, MSG_AUDIO_REC_START);
    EXPECT_EQ(config_get_audio(0), 1);
    record_toggle_voice_record();
    ASSERT_GT(msgq_recv(&m, MSGQ_AUDIO_REC, 1), 0);
    EXPECT_EQ(m.id, MSG_AUDIO_REC_STOP);
    EXPECT_EQ(config_get_audio(0), 0);
}

}  // namespace
