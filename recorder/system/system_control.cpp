/*
 * Takes messages from the system queue one at a time and turns them into settings, recording and
 * capture changes, playback requests or an exit. SystemWaitingCfgComplete collects settings until
 * it is told that the configuration is complete; AppStart dispatches messages in the control loop.
 * Where a change stops the recorder, recording stops before capture, and capture starts again
 * before recording does. The mode-changing flag spans such a change until a confirmation message
 * clears it. Handlers sleep and wait on the dispatching thread, so later messages stay queued
 * meanwhile.
 */
#include "recorder/system/system_control.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/log.h"
#include "common/msg_table.h"
#include "common/msgq.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char* kModule = "system/system.app";

// Handlers below set this flag at the start of a change, and here only the MSG_UI_SWITCH_PARK_CFM
// and MSG_UI_SWITCH_NOR_CFM rows clear it. While it is 1, manual events and TV switching are
// skipped.
int mode_changing() { return VEXTOR_HOOK(record_is_mode_changing, 0); }
void set_mode_changing(int v) { VEXTOR_HOOK(record_set_mode_changing, -1, v); }

bool parking_mode() { return (VEXTOR_HOOK(record_manager_get_mode, NORMAL_RECORD) & START_PARKING) != 0; }

void print_mode_line(const char* fn) {
    if (parking_mode())
        VPRINT("------------- (%s) : SYSTEM_MODE_PARKING ---------------\n", fn);
    else
        VPRINT("------------- (%s) : SYSTEM_MODE_NORMAL ---------------\n", fn);
}

// A frame rate from frontend goes into a camera slot only when it is usable;
// before frontend sends one the slot keeps its own.
void copy_fps(int ch, int fps) {
    if (fps < 1 || fps > CONFIG_FPS_MAX) return;
    config_set_fps(ch, fps);
    config_set_park_fps(ch, fps);
}

// Encoder start, capture set-up for the camera count, capture channels, the
// camera as the multiplexer's source and the LCD as the display.
void capture_common_end(bool mux_output) {
    VEXTOR_HOOK(hal_encoder_start, -1);
    bclock::sleep_ms(50);
    VEXTOR_HOOK(hal_capture_init, -1, system_get_camera_count());
    bclock::sleep_ms(50);
    // Four channels are started whatever the camera count; system_setup_cameras gives 0 and 2 to
    // the front camera and 1 and 3 to the rear.
    for (int ch = 0; ch < 4; ++ch) VEXTOR_HOOK(hal_capture_start, -1, ch);
    VEXTOR_HOOK(hal_mux_select_source, -1, 0);
    VEXTOR_HOOK(hal_display_set_mode, -1, 0);
    // The driving and parking starts pass false, so an output turned off by capture_stop stays off
    // until another step, such as MSG_UI_SET_MUX_OUTPUT, sets it.
    if (mux_output) VEXTOR_HOOK(hal_mux_set_output, -1, 1);
}

void apply_motion_sensitivity(int value) {
    // The running detector gets the value only when the store call returns 0; any other result
    // leaves the detector as it was. The two functions below follow the same rule.
    if (config_store_motion_sensitivity(value) == 0) VEXTOR_HOOK(motion_set_sensitivity, -1, value);
}

void apply_gsensor(int value) {
    if (config_store_gsensor_sens(value) == 0) VEXTOR_HOOK(gsensor_set_sensitivity, -1, value);
}

void apply_park_gsensor(int value) {
    if (config_store_park_gsensor_sens(value) == 0) VEXTOR_HOOK(gsensor_set_park_sensitivity, -1, value);
}

// A sensitivity of the control loop: applied when it differs.
void change_sensitivity(int value, int current, void (*apply)(int)) {
    if (value != current) {
        apply(value);
        VPRINT("[%s:%d] MSG_UI_GSENSOR_SENSORTIVITY changed : %d \n", "AppStart", __LINE__, value);
    }
    VPRINT("[%s:%d] >>>>>>>>>>>> %d  received!\n", "AppStart", __LINE__, value);
}

// The lane-warning and shared rows of both phases. Returns true when handled.
bool apply_shared(const msgq_message& m) {
    // Both phases call this: the handshake before its own switch, the control loop from its
    // default row and, for lane values that it logs first, from their own rows. A new id here
    // therefore takes effect in both phases, unless the control loop has a separate row for it.
    switch (m.id) {
    case MSG_UI_SET_TIMEZONE: config_store_time_zone(m.value); return true;
    case MSG_LDWS_SET_ROI_TOP: config_store_ldws_roi_top(m.value); return true;
    case MSG_LDWS_SET_ROI_BOTTOM: config_store_ldws_roi_bottom(m.value); return true;
    case MSG_LDWS_SET_ROI_LEFT: config_store_ldws_roi_left(m.value); return true;
    case MSG_LDWS_SET_ROI_RIGHT: config_store_ldws_roi_right(m.value); return true;
    case MSG_LDWS_RESET_AXIS: config_set_ldws_reset_axis(1); return true;
    case MSG_LDWS_SET_7009: config_store_ldws_7009(m.value); return true;
    case MSG_LDWS_SET_LEFT_OFFSET: config_store_ldws_left_offset(m.value); return true;
    case MSG_LDWS_SET_RIGHT_OFFSET: config_store_ldws_right_offset(m.value); return true;
    case MSG_UI_SET_PARK_2CH: config_set_park_2ch(m.value); return true;
    case MSG_UI_SET_FRONT_FPS: config_store_front_fps(m.value); return true;
    case MSG_UI_SET_REAR_FPS: config_store_rear_fps(m.value); return true;
    default: return false;
    }
}

// The lane region and calibration as the user interface sets them, one line
// a message, so that what the lane finder was told can be followed.
void log_lane_message(const msgq_message& m) {
    const std::string name(msgtab::name_of(MSGQ_SYSTEM, m.id));
    VPRINT("[%s:%d] %s : %d \n", "AppStart", __LINE__, name.c_str(), static_cast<int>(m.value));
}

// Adds one key=value line: the name fps0 with the value 25 adds fps0=25 and a newline.
void append(std::string& out, const char* name, long value) {
    out += name;
    out += '=';
    out += std::to_string(value);
    out += '\n';
}

}  // namespace

// --- Handshake --------------------------------------------------------------

int system_apply_config_message(const msgq_message& m) {
    // Only MSG_UI_CFG_COMPLETE gives 1, which ends the wait; an ignored setting returns 0 just
    // like an applied one. The view mode, which the control loop also hands to the multiplexer, is
    // only stored at this stage.
    if (apply_shared(m)) return 0;
    switch (m.id) {
    case MSG_UI_CFG_COMPLETE: return 1;
    case MSG_UI_SET_REC_HOLD: config_set_rec_hold(m.value); break;
    case MSG_UI_SET_GSENSOR_DEBUG: config_set_gsensor_debug(1); break;
    case MSG_UI_SET_ACC_STATE: config_set_acc_state(m.value); break;
    case MSG_UI_SET_MOTION_SENS: apply_motion_sensitivity(m.value); break;
    case MSG_UI_GSENSOR_SENSORTIVITY_DRIVE: apply_gsensor(m.value); break;
    case MSG_UI_GSENSOR_SENSORTIVITY_PARK: apply_park_gsensor(m.value); break;
    case MSG_UI_SET_GPS_DEBUG: config_set_gps_debug(m.value); break;
    case MSG_UI_SET_MEMORYRATIO:
        if (config_memory_ratio_valid(m.value)) VEXTOR_HOOK(disk_set_memory_ratio, -1, m.value);
        break;
    case MSG_UI_SET_PARK_QUALITY: config_store_park_quality(m.value); break;
    case MSG_UI_SET_VIEWMODE: config_store_view_mode(m.value); break;
    case MSG_UI_SET_CAMERA_COUNT: config_store_camera_count(m.value); break;
    case MSG_LDWS_SET_ENABLE: config_store_ldws_enable(m.value); break;
    default: break;  // consumed and ignored, 7008 included
    }
    return 0;
}

void SystemWaitingCfgComplete() {
    VPRINT(LOG_GREEN "\n\nRunning %s(%d) ...\n\n" LOG_END, "SystemWaitingCfgComplete", __LINE__);
    // Defaults go in before the receive loop, so settings that arrive override them and those that
    // never arrive keep a known value. The loop-running flag stays 0 until system_loop_begin sets
    // it.
    config_reset_live_area();
    config_set_acc_state(1);
    config_set_rec_hold(0);
    config_set_gsensor_debug(0);
    config_set_park_2ch(0);
    config_reset_ldws();
    system_config* cfg = config_get_record();
    cfg->camera[0].ParkRecord.nFPS = 30;
    cfg->camera[1].ParkRecord.nFPS = 30;
    config_set_loop_running(0);

    app_send_msg(MSGQ_UI, MSG_UI_CFG_WAIT);
    msgq_message m;
    for (;;) {
        // A receive without a message is retried with no time limit, so this function does not
        // return before MSG_UI_CFG_COMPLETE has arrived.
        if (msgq_recv(&m, MSGQ_SYSTEM, 0) <= 0) continue;
        if (system_apply_config_message(m)) break;
    }
}

// --- Camera set-up ----------------------------------------------------------

int system_setup_cameras(const device_config* dev, system_config* cfg) {
    if (!dev || !cfg) return 0;
    if (dev->frontCamera.enable) {
        VEXTOR_HOOK(hal_capture_set_camera_frame, -1, 0, 1280, 720, 1280, 720);
        VEXTOR_HOOK(hal_capture_set_camera_frame, -1, 2, 1280, 720, 1280, 720);
        VPRINT(">>>>> app[%s:%d] front(HM1375) and changed HD <<<<<\n", __func__, __LINE__);
    }
    if (dev->rearCamera.enable) {
        VEXTOR_HOOK(hal_capture_set_camera_frame, -1, 1, 1280, 720, 1280, 720);
        VEXTOR_HOOK(hal_capture_set_camera_frame, -1, 3, 1280, 720, 1280, 720);
        VPRINT(">>>>> app[%s:%d] NT142:Exist front and rear camera!\n", __func__, __LINE__);
    }
    // Channels 2 and 3 carry the substreams of the front and rear camera. They are used only when
    // both cameras are enabled and both support one; a single capable camera is not enough.
    if (dev->frontCamera.enable && dev->frontCamera.supportSubstream && dev->rearCamera.enable &&
        dev->rearCamera.supportSubstream) {
        config_set_sub_stream(1);
        for (int ch = 2; ch <= 3; ++ch) {
            camera_config& c = cfg->camera[ch];
            c.Record.nFPS = 25;
            c.ParkRecord.nFPS = 25;
            c.Record.nResol = 5;
        }
        VPRINT(">>>>> app[%s:%d] Use substream\n", __func__, __LINE__);
    } else {
        config_set_sub_stream(0);
        VPRINT(">>>>> app[%s:%d] Not Use substream\n", __func__, __LINE__);
    }
    config_set_avi(1);
    int fw = 0, fh = 0, rw = 0, rh = 0;
    device_get_sensor_size(0, &fw, &fh);
    device_get_sensor_size(1, &rw, &rh);
    // A rate outside 1 to CONFIG_FPS_MAX leaves the slot alone, which is why the line below prints
    // the slot's rate and not the requested one.
    copy_fps(0, config_get_front_fps());
    copy_fps(1, config_get_rear_fps());
    cfg->camera[0].Record.nResol = 1;
    cfg->camera[1].Record.nResol = 1;
    VPRINT(">>>>> app[%s:%d] front 1280x720@%d(sensor %dx%d), rear 1280x720@%d(sensor %dx%d) <<<<<\n", __func__,
           __LINE__, cfg->camera[0].Record.nFPS, fw, fh, cfg->camera[1].Record.nFPS, rw, rh);
    return 0;
}

void system_set_camera_count(int always, int parking) {
    // The rear camera is dropped without probing only if always is 0, parking is 1 and two-channel
    // parking is off. So (0, 1) with park2ch 0 gives 1 camera, while (0, 0), or (0, 1) with
    // park2ch 1, gives 2 if a rear camera is detected and 1 otherwise.
    bool want_rear = always != 0 || parking != 1 || config_get_park_2ch() != 0;
    int count = (want_rear && system_detect_rear_camera() != 0) ? 2 : 1;
    system_store_camera_count(count);
    copy_fps(0, config_get_front_fps());
    copy_fps(1, config_get_rear_fps());
}

void SET_SYSTEM_ACC(int on) {
    if (on)
        VPRINT(LOG_RED "%s :ACC = HI\n" LOG_END, "SET_SYSTEM_ACC");
    else
        VPRINT(LOG_RED "%s :ACC = LO\n" LOG_END, "SET_SYSTEM_ACC");
    // The control loop passes 0 or 1. capture_restart_by_acc compares with 1 exactly, so another
    // value would count as low there.
    config_set_acc_state(on);
}

// --- Recording and capture --------------------------------------------------

void recording_stop() {
    print_mode_line("recording_stop");
    MSGQ_POST(MSGQ_RECORD, MSG_RECORD_EVENT_STOP, 0, 1);
    app_send_msg(MSGQ_RECORD, MSG_RECORD_CLOSE);
    int i = 0;
    while (VEXTOR_HOOK(record_manager_get_status, 0) != 0) {
        // The test allows 251 sleeps of 250 ms, about 63 s; after that the stop goes on although
        // the recorder still reports a non-zero status. The control loop handles no other message
        // during this wait.
        if (i++ >= 251) {
            VPRINT(LOG_RED "Waiting TIMEOUT" LOG_END "\n");
            break;
        }
        bclock::sleep_ms(250);
    }
    VEXTOR_HOOK(event_reset_all, -1);
}

void recording_start() {
    // The reset comes before the ready message and the parking tests. The mode-changing flag is
    // left as it is, because a later confirmation message clears it.
    VEXTOR_HOOK(reset_system_mode, -1);
    app_send_msg(MSGQ_RECORD, MSG_RECORD_READY);
    print_mode_line("recording_start");
    if (parking_mode()) VEXTOR_HOOK(motion_reset, -1);
    VEXTOR_HOOK(event_reset_all, -1);
}

void capture_stop() {
    // Taken down against the order of capture_common_end, which brings up encoder, capture and
    // output: here the output goes off first and the encoder stops after capture, so capture is
    // not left feeding a stopped encoder.
    VEXTOR_HOOK(hal_mux_set_output, -1, 0);
    VEXTOR_HOOK(hal_capture_stop_all, -1);
    VEXTOR_HOOK(hal_encoder_stop, -1);
    VEXTOR_HOOK(hal_encoder_reset, -1);
}

void capture_stop_switch() { capture_stop(); }

void capture_restart_by_acc() {
    // The encoder is switched twice to the same mode. At the first call both camera slots hold a
    // temporary resolution (3 for parking, 2 for driving); at the second, 250 ms later, they hold
    // the configured one again. The kept values must be put back before the second call, or the
    // temporary resolution would stay in the configuration.
    system_set_camera_count(0, 0);
    VPRINT("MAX_CAMERA_CHANNEL = %d\n", system_get_camera_count());
    system_config* cfg = config_get_record();
    if (config_get_acc_state() != 1) {
        uint8_t keep0 = cfg->camera[0].ParkRecord.nResol, keep1 = cfg->camera[1].ParkRecord.nResol;
        cfg->camera[0].ParkRecord.nResol = 3;
        cfg->camera[1].ParkRecord.nResol = 3;
        VEXTOR_HOOK(EncoderVideoChangeMode, -1, 0);
        cfg->camera[0].ParkRecord.nResol = keep0;
        cfg->camera[1].ParkRecord.nResol = keep1;
    } else {
        uint8_t keep0 = cfg->camera[0].Record.nResol, keep1 = cfg->camera[1].Record.nResol;
        cfg->camera[0].Record.nResol = 2;
        cfg->camera[1].Record.nResol = 2;
        VEXTOR_HOOK(EncoderVideoChangeMode, -1, 1);
        cfg->camera[0].Record.nResol = keep0;
        cfg->camera[1].Record.nResol = keep1;
    }
    bclock::sleep_ms(250);
    VEXTOR_HOOK(EncoderVideoChangeMode, -1, config_get_acc_state() == 1 ? 1 : 0);
    bclock::sleep_ms(250);
    capture_common_end(true);
}

void capture_restart_from_config() {
    system_set_camera_count(0, 0);
    VEXTOR_HOOK(EncoderVideoLoadConfig, -1);
    VEXTOR_HOOK(hal_capture_prepare_restart, -1);
    bclock::sleep_ms(250);
    capture_common_end(true);
}

void parking_onechannel_capture_start(int parking) {
    // Only parking 1 lets system_set_camera_count drop the rear camera. The count must be settled
    // before capture_common_end, which hands it to hal_capture_init.
    if (parking == 1) {
        system_set_camera_count(0, 1);
        VEXTOR_HOOK(EncoderVideoChangeMode, -1, 0);
    } else {
        system_set_camera_count(0, 0);
        VEXTOR_HOOK(EncoderVideoChangeMode, -1, 1);
    }
    bclock::sleep_ms(1000);
    VPRINT(LOG_RED "\n\n %s(%d) MAX_CAMERA_CHANNEL = %d\n" LOG_END, __func__, __LINE__, system_get_camera_count());
    capture_common_end(false);
}

// --- Control loop -----------------------------------------------------------

void system_loop_begin() {
    // With the hold set no ready message goes out here, so it takes a later request such as
    // MSG_UI_REC_RESTART, which sends one through recording_start.
    if (config_get_rec_hold() == 0) app_send_msg(MSGQ_RECORD, MSG_RECORD_READY);
    config_set_loop_running(1);
}

void system_dispatch_message(const msgq_message& m) {
    switch (m.id) {
    case MSG_POWER_ON: VPRINT("%s ############### MSG_POWER_ON ###############\n", "AppStart"); break;
    // Neither power-off function returns, so these two rows need no break and cannot run into the
    // next one.
    case MSG_POWER_OFF_ALL_INSTANTLY: system_power_off_instantly(2);
    case MSG_POWER_OFF: system_power_off(2);
    case MSG_UI_REC_STOP:
        VPRINT(LOG_RED "\n\n %s(%d) MSG_UI_REC_STOP\n" LOG_END, "AppStart", __LINE__);
        set_mode_changing(1);
        recording_stop();
        capture_stop();
        app_send_msg(MSGQ_UI, MSG_UI_REC_STOP_CFM);
        break;
    case MSG_UI_REC_RESTART:
    case MSG_UI_REC_RESTART_ACC_LO:
    case MSG_UI_REC_RESTART_ACC_HI:
        set_mode_changing(1);
        // The ACC state is stored before the restart because capture_restart_by_acc picks the mode
        // from it; plain MSG_UI_REC_RESTART keeps the current state. Nothing is stopped in this
        // row, which makes it the counterpart of MSG_UI_REC_STOP.
        if (m.id == MSG_UI_REC_RESTART_ACC_LO) SET_SYSTEM_ACC(0);
        if (m.id == MSG_UI_REC_RESTART_ACC_HI) SET_SYSTEM_ACC(1);
        if (m.value == 1)
            capture_restart_by_acc();
        else
            capture_restart_from_config();
        bclock::sleep_ms(1000);
        recording_start();
        break;
    case MSG_UI_REC_CAPTURE_RESTART:
        // Stop and start in one message. Besides the wait for the recorder, the fixed sleeps add
        // up to 2.6 s: 1000 ms, 600 ms inside capture_restart_by_acc and 1000 ms.
        set_mode_changing(1);
        recording_stop();
        capture_stop();
        bclock::sleep_ms(1000);
        capture_restart_by_acc();
        bclock::sleep_ms(1000);
        recording_start();
        break;
    case MSG_UI_SET_MOTION_SENS:
        apply_motion_sensitivity(m.value);
        VPRINT("[%s:%d] MSG_UI_SET_MOTION_SENS : %d \n", "AppStart", __LINE__, m.value);
        break;
    case MSG_UI_GSENSOR_SENSORTIVITY_DRIVE:
        change_sensitivity(m.value, config_get_gsensor_sens(), apply_gsensor);
        break;
    case MSG_UI_GSENSOR_SENSORTIVITY_PARK:
        change_sensitivity(m.value, config_get_park_gsensor_sens(), apply_park_gsensor);
        break;
    case MSG_UI_SET_PARK_QUALITY:
        config_store_park_quality(m.value);
        VPRINT("[%s:%d] >>>>>>>>>>>> %d  received!\n", "AppStart", __LINE__, m.value);
        break;
    case MSG_UI_SET_LIVEWINDOW:
        if (m.value == 1)
            VEXTOR_HOOK(hal_mux_live_window_on, -1);
        else
            VEXTOR_HOOK(hal_mux_live_window_off, -1);
        break;
    case MSG_UI_SET_VIEWMODE:
        if (config_store_view_mode(m.value) == 0) VEXTOR_HOOK(hal_mux_set_view_mode, -1, config_get_view_mode());
        break;
    case MSG_UI_SET_MUX_OUTPUT: VEXTOR_HOOK(hal_mux_set_output, -1, m.value); break;
    case MSG_UI_SET_ALPHABLEND:
        VEXTOR_HOOK(hal_display_alphablend_set_level, -1, 160);
        VEXTOR_HOOK(hal_display_alphablend_set_onoff, -1, m.value != 0 ? 1 : 0);
        break;
    case MSG_UI_MANUAL_EVENT:
        if (mode_changing() != 1) {
            VPRINT("------------- Short KEY ---------------\n");
            VEXTOR_HOOK(event_request_manual, -1);
        }
        break;
    case MSG_UI_GPS_REOPEN: VEXTOR_HOOK(gps_request_reopen, -1); break;
    case MSG_UI_SET_COLORKEY: VEXTOR_HOOK(hal_display_alphablend_set_colorkey, -1, 50, 50, 60); break;
    case MSG_UI_SET_TVOUT:
        if (mode_changing() != 1) {
            // One camera gets layout 1, otherwise it is 0. The confirmation below is sent even
            // when a mode change made this row skip the switch, so it does not prove that the
            // display changed.
            int layout = system_get_camera_count() == 1 ? 1 : 0;
            if (m.value != 0) {
                VPRINT("------------- tv ---------------\n");
                VEXTOR_HOOK(hal_display_set_mode, -1, 1);
            } else {
                VPRINT("------------- lcd ---------------\n");
                VEXTOR_HOOK(hal_display_set_mode, -1, 0);
            }
            VEXTOR_HOOK(hal_mux_set_view_mode, -1, layout);
        }
        app_send_msg(MSGQ_UI, MSG_UI_SET_TVOUT_CFM);
        break;
    case MSG_UI_SWITCH_RECMODE:
        VPRINT(LOG_RED "Recording: MSG_UI_SWITCH_RECMODE ..." LOG_END "\n");
        // This row only announces the change and stores the new ACC state; a non-zero value means
        // towards driving. Capture and recording are moved by later messages such as
        // MSG_UI_DRIVING_START or MSG_UI_PARKING_START.
        set_mode_changing(1);
        // The event manager is told the mode being left.
        if (m.value != 0) {
            VEXTOR_HOOK(event_switch_record_mode, -1, START_PARKING, 1);
            SET_SYSTEM_ACC(1);
        } else {
            VEXTOR_HOOK(event_switch_record_mode, -1, NORMAL_RECORD, 1);
            SET_SYSTEM_ACC(0);
        }
        break;
    case MSG_UI_SWITCH_RECMODE_RRESTART_PRE:
        VPRINT("Driving : Recording Stopping ...\n");
        // First half of the change to driving: stop, then confirm. MSG_UI_DRIVING_START brings
        // capture and recording up again.
        SET_SYSTEM_ACC(1);
        set_mode_changing(1);
        recording_stop();
        capture_stop_switch();
        app_send_msg(MSGQ_UI, MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM);
        break;
    case MSG_UI_DRIVING_START:
        VPRINT("Driving : Capture Starting ...\n");
        parking_onechannel_capture_start(0);
        bclock::sleep_ms(1000);
        VPRINT("Driving : Recording Starting ...\n");
        recording_start();
        break;
    case MSG_UI_PARKING_START:
        // Value 1 stops recording and capture first. Any other value goes straight to the capture
        // start, so it suits a recorder that is already stopped.
        if (m.value == 1) {
            VPRINT("Parking : Recording Stopping ...\n");
            SET_SYSTEM_ACC(0);
            set_mode_changing(1);
            recording_stop();
            capture_stop_switch();
            VPRINT("Parking : Capture Starting ...\n");
        } else {
            VPRINT("Parking : Capture Starting ...\n");
            set_mode_changing(1);
            SET_SYSTEM_ACC(0);
        }
        parking_onechannel_capture_start(1);
        bclock::sleep_ms(1000);
        VPRINT("Parking : Recording Starting ...\n");
        recording_start();
        break;
    case MSG_UI_SWITCH_PARK_CFM:
        VPRINT(LOG_RED "Parking : MSG_UI_SWITCH_PARK_CFM..." LOG_END "\n");
        set_mode_changing(0);
        break;
    case MSG_UI_SWITCH_NOR_CFM:
        VPRINT(LOG_RED "Driving : MSG_UI_SWITCH_NOR_CFM..." LOG_END "\n");
        set_mode_changing(0);
        break;
    case MSG_UI_PLAYER_READY: VPRINT("############### Not Yet : MSG_UI_PLAYER_READY ######\n"); break;
    case MSG_UI_PLAYER_START: {
        // The text field need not hold a terminator, yet the %s below needs one, so a path that
        // fills the whole field is refused. The longest accepted path is one character shorter
        // than the field.
        if (std::memchr(m.text, '\0', sizeof m.text) == nullptr) {
            VPRINT_ERR(LOG_RED "[%s:%d] MSG_UI_PLAYER_START : path longer than %zu characters refused\n" LOG_END,
                       "AppStart", __LINE__, sizeof m.text - 1);
            // The player hears that nothing will play.
            MSGQ_POST(MSGQ_UI, MSG_UI_PLAYER_END, 0, 0);
            break;
        }
        VPRINT("Receive Message :  MSG_UI_PLAYER_START %s \n", m.text);
        VEXTOR_HOOK(playback_open_file, -1, m.text);
        break;
    }
    case MSG_UI_PLAYER_SWITCH: VEXTOR_HOOK(playback_switch_channel, -1); break;
    case MSG_UI_PLAYER_STOP: VEXTOR_HOOK(playback_stop, -1); break;
    case MSG_UI_PLAYER_PAUSE: {
        int state = VEXTOR_HOOK(playback_get_state, 0);
        // State 1 becomes 2 and any other state becomes 1, so repeated messages alternate between
        // the two.
        VEXTOR_HOOK(playback_set_state, -1, state == 1 ? 2 : 1);
        break;
    }
    case MSG_UI_PLAYER_POS: {
        int pos = VEXTOR_HOOK(playback_get_position, 0);
        msgq_message a;
        // Clears the whole record, text included, so that the answer carries no leftover stack
        // bytes. A negative position is sent as 0.
        std::memset(&a, 0, sizeof a);
        a.mtype = MSGQ_UI;
        a.id = MSG_UI_PLAYER_POS;
        a.value = pos < 0 ? 0 : pos;
        if (msgq_send(&a) < 0) {
            std::printf("%s:%d::msgsnd error : \n", kModule, __LINE__);
            std::fflush(stdout);
        }
        break;
    }
    case MSG_UI_PLAYER_SEEK: VEXTOR_HOOK(playback_seek, -1, m.value); break;
    case MSG_UI_PLAYER_CAPTURE: {
        int value = m.value;
        // Waits up to 100 x 10 ms for state 2, the one the pause row sets from 1, then 250 ms
        // more. The capture is requested even if state 2 was not reached.
        for (int i = 0; i < 100 && VEXTOR_HOOK(playback_get_state, 0) != 2; ++i) bclock::sleep_ms(10);
        bclock::sleep_ms(250);
        VEXTOR_HOOK(snapshot_capture_request, -1, 1, value);
        break;
    }
    case MSG_UI_CAPTURE: VEXTOR_HOOK(snapshot_capture_request, -1, 0, 0); break;
    case MSG_LDWS_SET_ENABLE:
        VPRINT("----- MSG_LDWS_SET_ENABLE ---------------\n");
        log_lane_message(m);
        config_store_ldws_enable(m.value);
        break;
    case MSG_LDWS_SET_CALIBRATION:
        log_lane_message(m);
        config_store_ldws_calibration(m.value);
        break;
    case MSG_LDWS_SET_ROI_TOP:
    case MSG_LDWS_SET_ROI_BOTTOM:
    case MSG_LDWS_SET_ROI_LEFT:
    case MSG_LDWS_SET_ROI_RIGHT:
    case MSG_LDWS_RESET_AXIS:
    case MSG_LDWS_SET_LEFT_OFFSET:
    case MSG_LDWS_SET_RIGHT_OFFSET:
        log_lane_message(m);
        apply_shared(m);
        break;
    default:
        apply_shared(m);  // every other id is consumed and ignored
        break;
    }
}

void AppStart() {
    // Runs before the first receive, so recording can start without any message. The loop has no
    // exit of its own and runs until the process ends; the state is dumped once up front and again
    // after each handled message.
    system_loop_begin();
    system_dump_state();
    msgq_message m;
    for (;;) {
        if (msgq_recv(&m, MSGQ_SYSTEM, 0) <= 0) continue;
        system_dispatch_message(m);
        system_dump_state();
    }
}

void system_dump_state() {
    const char* path = std::getenv("VEXTOR_STATE_DUMP");
    // Without the variable nothing is built or written, which keeps the call cheap after each
    // message of the control loop.
    if (!path || !*path) return;
    std::string out;
    append(out, "accState", config_get_acc_state());
    append(out, "recHold", config_get_rec_hold());
    append(out, "gsensorDebug", config_get_gsensor_debug());
    append(out, "timeZone", config_get_time_zone());
    append(out, "frontFps", config_get_front_fps());
    append(out, "rearFps", config_get_rear_fps());
    append(out, "park2ch", config_get_park_2ch());
    append(out, "viewMode", config_get_view_mode());
    append(out, "gpsDebug", config_get_gps_debug());
    append(out, "cameraCount", system_get_camera_count());
    append(out, "motionSensitivity", config_get_motion_sensitivity(0));
    append(out, "nSenseGsensor", config_get_gsensor_sens());
    append(out, "nSenseParkGsensor", config_get_park_gsensor_sens());
    append(out, "parkQuality0", config_get_park_quality(0));
    append(out, "parkQuality1", config_get_park_quality(1));
    append(out, "fps0", config_get_fps(0));
    append(out, "fps1", config_get_fps(1));
    append(out, "bSubStream", config_get_sub_stream());
    append(out, "bAVI", config_get_avi());
    config_ldws l = config_get_ldws();
    append(out, "ldwsEnable", l.enable);
    append(out, "ldwsResetAxis", l.resetAxis);
    append(out, "ldwsCalibration", l.calibration);
    append(out, "ldwsRoiTop", l.roiTop);
    append(out, "ldwsRoiBottom", l.roiBottom);
    append(out, "ldwsRoiLeft", l.roiLeft);
    append(out, "ldwsRoiRight", l.roiRight);
    append(out, "ldws7009", l.value7009);
    append(out, "ldwsLeftOffset", l.leftOffset);
    append(out, "ldwsRightOffset", l.rightOffset);
    append(out, "loopRunning", config_get_loop_running());
    bfs::write_file_atomic(path, out);
}
