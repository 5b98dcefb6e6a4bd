/*
 * Exercises the two ways a message takes effect: system_apply_config_message for the settings sent
 * in the opening handshake, and system_dispatch_message for the running loop. ControlTest gives
 * each test new queues, an empty hook table and freshly loaded defaults. A test builds messages
 * with make(), puts lambdas into the hook table to stand for the other modules, and then compares
 * the config getters, the recorded calls and the replies that drain() takes from the queue.
 * Record, hooks and queues are shared by the whole process, which is why SetUp rebuilds them each
 * time.
 */
#include "common/msgq.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system_control.h"
#include "recorder/system/system.io.h"

#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <vector>

namespace {

msgq_message make(int32_t id, int32_t value = 0) {
    msgq_message m;
    // Clears the whole record, so text is an empty string in messages that carry none and no
    // leftover stack bytes travel with it.
    std::memset(&m, 0, sizeof m);
    m.mtype = MSGQ_SYSTEM;
    m.id = id;
    m.value = value;
    return m;
}

// Empties the queue and returns each message as mailbox:id:value in the order received, so
// "600:602:0" is id 602 with value 0 for mailbox 600. Reading removes the messages: a second call
// shows just what was sent since the first, and an empty queue gives an empty vector.
std::vector<std::string> drain() {
    std::vector<std::string> out;
    msgq_message m;
    while (msgq_recv(&m, 0, 1) > 0)
        out.push_back(std::to_string(m.mtype) + ":" + std::to_string(m.id) + ":" + std::to_string(m.value));
    return out;
}

class ControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // IPC_PRIVATE makes new queues on each call, so test programs running side by side do not
        // read each other's messages. A failed ASSERT in SetUp keeps the test body from running.
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        vextor_hooks_table() = vextor_hooks{};
        device_config* dev = device_get_info();
        std::memset(dev, 0, sizeof *dev);
        dev->frontCamera.enable = 1;
        dev->rearCamera.enable = 1;
        dev->frontCamera.supportResolution0 = 1;
        dev->rearCamera.supportResolution0 = 1;
        system_store_camera_count(2);
        config_load_default();
    }
    void TearDown() override {
        // System V queues outlive the process that made them, so they would pile up until the
        // system's limit if they were not removed here.
        msgq_remove();
        // Many hooks capture locals of the test body by reference. Those locals are gone by now,
        // so the lambdas must not stay in the table for a later call.
        vextor_hooks_table() = vextor_hooks{};
    }
    testing_board::BoardRoot board_;
    testing_board::VirtualClock clock_;
};

}  // namespace

TEST_F(ControlTest, HandshakeStoresTheBurst) {
    const msgq_message burst[] = {
        make(MSG_UI_SET_REC_HOLD, 1),       make(MSG_UI_SET_GSENSOR_DEBUG, 9), make(MSG_UI_SET_ACC_STATE, 0),
        make(MSG_UI_SET_TIMEZONE, 83),      make(MSG_UI_SET_MOTION_SENS, 3),
        make(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 2), make(MSG_UI_GSENSOR_SENSORTIVITY_PARK, 4),
        make(MSG_UI_SET_PARK_2CH, 1),       make(MSG_UI_SET_FRONT_FPS, 30),   make(MSG_UI_SET_REAR_FPS, 15),
        make(MSG_UI_SET_GPS_DEBUG, 1),      make(MSG_UI_SET_PARK_QUALITY, 1), make(MSG_UI_SET_VIEWMODE, 1),
        make(MSG_UI_SET_CAMERA_COUNT, 1),   make(MSG_LDWS_SET_ENABLE, 2),     make(MSG_LDWS_SET_ROI_TOP, 100),
        make(MSG_LDWS_SET_ROI_BOTTOM, 200), make(MSG_LDWS_SET_ROI_LEFT, 50),  make(MSG_LDWS_SET_ROI_RIGHT, 350),
        make(MSG_LDWS_RESET_AXIS),          make(MSG_LDWS_SET_CALIBRATION, 1), make(MSG_LDWS_SET_7009, 77),
        make(MSG_LDWS_SET_LEFT_OFFSET, 6),  make(MSG_LDWS_SET_RIGHT_OFFSET, 4),
    };
    // The result tells whether the handshake is over, not whether the value was taken: it is 0
    // even for MSG_LDWS_SET_CALIBRATION, whose value is not stored here, and 1 for
    // MSG_UI_CFG_COMPLETE.
    for (const auto& m : burst) EXPECT_EQ(system_apply_config_message(m), 0) << m.id;
    EXPECT_EQ(system_apply_config_message(make(MSG_UI_CFG_COMPLETE)), 1);
    EXPECT_EQ(config_get_rec_hold(), 1);
    // Sent as 9 and read back as 1: the switch does not keep the number it was sent.
    EXPECT_EQ(config_get_gsensor_debug(), 1);
    EXPECT_EQ(config_get_acc_state(), 0);
    EXPECT_EQ(config_get_time_zone(), 83);
    EXPECT_EQ(config_get_motion_sensitivity(0), 3);
    EXPECT_EQ(config_get_gsensor_sens(), 2);
    EXPECT_EQ(config_get_park_gsensor_sens(), 4);
    EXPECT_EQ(config_get_park_2ch(), 1);
    EXPECT_EQ(config_get_front_fps(), 30);
    EXPECT_EQ(config_get_rear_fps(), 15);
    EXPECT_EQ(config_get_gps_debug(), 1);
    EXPECT_EQ(config_get_park_quality(0), 1);
    // Sent as 1; the stored view mode swaps 1 and 2.
    EXPECT_EQ(config_get_view_mode(), 2);
    EXPECT_EQ(system_get_camera_count(), 1);
    config_ldws l = config_get_ldws();
    EXPECT_EQ(l.enable, 2);
    EXPECT_EQ(l.roiTop, 100);
    EXPECT_EQ(l.roiBottom, 200);
    // The margin of 15 applies to the handshake too: 50 + 15 = 65, and 350 - 15 = 335 on the
    // right.
    EXPECT_EQ(l.roiLeft, 65);
    EXPECT_EQ(l.roiRight, 335);
    // MSG_LDWS_RESET_AXIS came after the four region messages, yet the region checked above is
    // intact. It sets a flag and does not bring back the default region, as config_reset_ldws
    // would.
    EXPECT_EQ(l.resetAxis, 1);
    EXPECT_EQ(l.calibration, 0);  // 7008 only in the loop
    EXPECT_EQ(l.value7009, 77);
    EXPECT_EQ(l.leftOffset, 6);
    EXPECT_EQ(l.rightOffset, 4);
    EXPECT_TRUE(drain().empty());  // the handshake answers nothing
}

TEST_F(ControlTest, HandshakeRefusesValuesThatWouldIndexTables) {
    // Stores a known value first, so that the refused 97 can be seen to leave it in place. The
    // other settings are compared with the count from SetUp and the loaded defaults.
    config_store_time_zone(10);
    system_apply_config_message(make(MSG_UI_SET_TIMEZONE, 97));
    system_apply_config_message(make(MSG_UI_SET_CAMERA_COUNT, 5));
    system_apply_config_message(make(MSG_UI_SET_FRONT_FPS, 0));
    system_apply_config_message(make(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 9));
    system_apply_config_message(make(MSG_LDWS_SET_ROI_BOTTOM, 999));
    EXPECT_EQ(config_get_time_zone(), 10);
    EXPECT_EQ(system_get_camera_count(), 2);
    EXPECT_EQ(config_get_front_fps(), 0);
    EXPECT_EQ(config_get_gsensor_sens(), 3);
    // The loaded default is 206, while config_reset_ldws sets 240, so the two must not be taken
    // for the same starting point.
    EXPECT_EQ(config_get_ldws().roiBottom, 206);
}

TEST_F(ControlTest, CameraCountIsRecomputedFromTheRearCameraProbe) {
    system_apply_config_message(make(MSG_UI_SET_CAMERA_COUNT, 2));
    // The count of 2 that was sent does not stand by itself: while the board has no
    // REAR_CAMERA_CHECK_ATTR file, this call brings it down to 1.
    system_set_camera_count(1, 0);
    EXPECT_EQ(system_get_camera_count(), 1);  // no rear camera answers
    board_.write(REAR_CAMERA_CHECK_ATTR, "1\n");
    system_set_camera_count(1, 0);
    EXPECT_EQ(system_get_camera_count(), 2);
    // The probe file still reads 1, so this drop comes from the parking argument alone. With
    // park2ch set, the same call gives 2 again.
    system_set_camera_count(0, 1);  // parking without park2ch
    EXPECT_EQ(system_get_camera_count(), 1);
    config_set_park_2ch(1);
    system_set_camera_count(0, 1);
    EXPECT_EQ(system_get_camera_count(), 2);
}

TEST_F(ControlTest, FrameRateZeroNeverReachesTheCameraSlots) {
    system_set_camera_count(1, 0);
    EXPECT_EQ(config_get_fps(0), 30);  // frontend sent no rate: the slot keeps its own
    config_store_front_fps(15);
    // Called again after the store so that the new rate can pass into the slots. The 15 then shows
    // in both the normal and the parking rate of slot 0.
    system_set_camera_count(1, 0);
    EXPECT_EQ(config_get_fps(0), 15);
    EXPECT_EQ(config_get_park_fps(0), 15);
}

TEST_F(ControlTest, LoopBeginStartsRecordingUnlessHeld) {
    system_loop_begin();
    EXPECT_EQ(drain(), (std::vector<std::string>{"600:600:0"}));
    EXPECT_EQ(config_get_loop_running(), 1);
    // The drain above has emptied the queue, so an empty result after the second start means that
    // the hold kept the start message from being sent.
    config_set_rec_hold(1);
    system_loop_begin();
    EXPECT_TRUE(drain().empty());
}

TEST_F(ControlTest, TvOutIsAnsweredEvenWhileTheModeChanges) {
    int changing = 1;
    std::vector<int> modes;
    vextor_hooks& h = vextor_hooks_table();
    // This hook and the next share one variable, so the code under test can end the mode change
    // itself, as it does on MSG_UI_SWITCH_NOR_CFM.
    h.record_is_mode_changing = [&] { return changing; };
    h.record_set_mode_changing = [&](int v) {
        changing = v;
        return 0;
    };
    h.hal_display_set_mode = [&](int m) {
        modes.push_back(m);
        return 0;
    };
    // The display hook is not called during the change, yet the reply is the same as after a real
    // switch. The sender therefore gets its answer either way but cannot tell from it whether the
    // mode was set.
    system_dispatch_message(make(MSG_UI_SET_TVOUT, 1));
    EXPECT_TRUE(modes.empty());
    EXPECT_EQ(drain(), (std::vector<std::string>{"2000:2032:0"}));
    system_dispatch_message(make(MSG_UI_SWITCH_NOR_CFM));
    EXPECT_EQ(changing, 0);
    system_dispatch_message(make(MSG_UI_SET_TVOUT, 1));
    EXPECT_EQ(modes, (std::vector<int>{1}));
    EXPECT_EQ(drain(), (std::vector<std::string>{"2000:2032:0"}));
}

TEST_F(ControlTest, ManualEventIsDroppedWhileTheModeChanges) {
    int changing = 1, requests = 0;
    vextor_hooks& h = vextor_hooks_table();
    h.record_is_mode_changing = [&] { return changing; };
    h.record_set_mode_changing = [&](int v) {
        changing = v;
        return 0;
    };
    h.event_request_manual = [&] { return ++requests; };
    system_dispatch_message(make(MSG_UI_MANUAL_EVENT));
    EXPECT_EQ(requests, 0);
    system_dispatch_message(make(MSG_UI_SWITCH_PARK_CFM));
    system_dispatch_message(make(MSG_UI_MANUAL_EVENT));
    // One request for two messages: the event that arrived during the change was not kept for
    // later, and MSG_UI_SWITCH_PARK_CFM had to clear the flag before the second one counted.
    EXPECT_EQ(requests, 1);
}

TEST_F(ControlTest, PlayerMessages) {
    std::vector<std::string> opened;
    int state = 0;
    vextor_hooks& h = vextor_hooks_table();
    h.playback_open_file = [&](const char* p) {
        opened.push_back(p);
        return 0;
    };
    h.playback_get_state = [&] { return state; };
    h.playback_set_state = [&](int s) {
        state = s;
        return 0;
    };
    msgq_message m = make(MSG_UI_PLAYER_START);
    ASSERT_EQ(msgq_set_text(&m, "/mnt/SD0/NORMAL/20260101_120000_N2.avi"), 0);
    system_dispatch_message(m);
    // A text filled to its last byte must not be handled as a C string, since a reader would run
    // past the array. The file is not opened, and 2000:2045:0 is sent instead.
    std::memset(m.text, 'a', sizeof m.text);  // 64 characters, no terminator
    system_dispatch_message(m);
    EXPECT_EQ(opened, (std::vector<std::string>{"/mnt/SD0/NORMAL/20260101_120000_N2.avi"}));

    system_dispatch_message(make(MSG_UI_PLAYER_PAUSE));
    EXPECT_EQ(state, 1);  // stopped starts playing
    // The pause message acts on the state the hook reports: 0 became 1 above, and 1 now becomes 2.
    system_dispatch_message(make(MSG_UI_PLAYER_PAUSE));
    EXPECT_EQ(state, 2);

    system_dispatch_message(make(MSG_UI_PLAYER_POS));  // no playback module: position 0
    // A negative position is answered as 0, the same as with no hook at all, while 42 goes out
    // unchanged.
    h.playback_get_position = [] { return -4; };
    system_dispatch_message(make(MSG_UI_PLAYER_POS));
    h.playback_get_position = [] { return 42; };
    system_dispatch_message(make(MSG_UI_PLAYER_POS));
    // The refused text is answered with the end of the playback.
    EXPECT_EQ(drain(), (std::vector<std::string>{"2000:2045:0", "2000:2048:0", "2000:2048:0", "2000:2048:42"}));
}

// Loop and handshake accept different sets of ids. Calibration is stored here but not in the
// handshake, while the ACC state and the camera count are taken there and ignored here; the other
// settings below work in both.
TEST_F(ControlTest, LoopOnlyAndHandshakeOnlyIds) {
    system_dispatch_message(make(MSG_LDWS_SET_CALIBRATION, 1));
    EXPECT_EQ(config_get_ldws_calibration(), 1);
    system_dispatch_message(make(MSG_UI_SET_ACC_STATE, 1));
    system_dispatch_message(make(MSG_UI_SET_CAMERA_COUNT, 1));
    system_dispatch_message(make(MSG_SYSTEM_REBOOT));
    system_dispatch_message(make(MSG_UI_SET_2027, 5));
    EXPECT_EQ(config_get_acc_state(), 0);  // default, untouched
    EXPECT_EQ(system_get_camera_count(), 2);
    // The loop uses the same view mode mapping as the handshake, so 2 is stored as 1.
    system_dispatch_message(make(MSG_UI_SET_VIEWMODE, 2));
    EXPECT_EQ(config_get_view_mode(), 1);
    system_dispatch_message(make(MSG_UI_SET_TIMEZONE, 40));
    EXPECT_EQ(config_get_time_zone(), 40);
    EXPECT_TRUE(drain().empty());
}

TEST_F(ControlTest, RecordingStopAsksTheRecordManagerAndWaits) {
    int polls = 0, resets = 0;
    vextor_hooks& h = vextor_hooks_table();
    // Answers 1 twice and 0 on the third call, so the stop has to poll three times before it can
    // go on.
    h.record_manager_get_status = [&] { return ++polls < 3 ? 1 : 0; };
    h.event_reset_all = [&] { return ++resets; };
    system_dispatch_message(make(MSG_UI_REC_STOP));
    EXPECT_EQ(polls, 3);
    EXPECT_EQ(resets, 1);
    // Both messages to mailbox 600 go out ahead of the reply to mailbox 2000. A change that
    // replies earlier would report the stop too soon.
    EXPECT_EQ(drain(), (std::vector<std::string>{"600:602:0", "600:605:0", "2000:2006:0"}));
}

TEST_F(ControlTest, ModulesHearOnlyTheValuesThatWereStored) {
    std::vector<std::string> calls;
    vextor_hooks& h = vextor_hooks_table();
    h.disk_set_memory_ratio = [&](int v) {
        calls.push_back("ratio " + std::to_string(v));
        return 0;
    };
    h.motion_set_sensitivity = [&](int v) {
        calls.push_back("motion " + std::to_string(v));
        return v;
    };
    h.gsensor_set_sensitivity = [&](int v) {
        calls.push_back("drive " + std::to_string(v));
        return 0;
    };
    system_apply_config_message(make(MSG_UI_SET_MEMORYRATIO, 2));
    system_apply_config_message(make(MSG_UI_SET_MEMORYRATIO, 4));
    system_apply_config_message(make(MSG_UI_SET_MOTION_SENS, 5));
    system_apply_config_message(make(MSG_UI_SET_MOTION_SENS, 6));
    system_apply_config_message(make(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, -1));
    system_dispatch_message(make(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 4));
    system_dispatch_message(make(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 4));  // unchanged: not applied again
    // Seven messages lead to three calls. Ratio 4, motion 6 and drive -1 are refused before the
    // module hears of them, and the repeated drive 4 changes nothing; the first one counts because
    // the default is 3.
    EXPECT_EQ(calls, (std::vector<std::string>{"ratio 2", "motion 5", "drive 4"}));
    EXPECT_EQ(config_get_gsensor_sens(), 4);
}
