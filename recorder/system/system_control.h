// Configuration handshake and control loop of the recorder's main thread.
//
// SystemWaitingCfgComplete announces the handshake to frontend
// (MSG_UI_CFG_WAIT) and applies the configuration messages of MSGQ_SYSTEM
// until MSG_UI_CFG_COMPLETE; AppStart then starts recording and serves the
// commands of frontend for the rest of the program's life.
#pragma once

#include "recorder/system/system.config.h"

struct msgq_message;

// The handshake; returns when MSG_UI_CFG_COMPLETE arrives.
void SystemWaitingCfgComplete();
// Applies one handshake message. Returns 1 for MSG_UI_CFG_COMPLETE, else 0.
int system_apply_config_message(const msgq_message& msg);

// The control loop; never returns (its exit commands end the process).
[[noreturn]] void AppStart();
// Serves one control-loop message (the exits do not return).
void system_dispatch_message(const msgq_message& msg);
// Steps 1 and 2 of AppStart: the first MSG_RECORD_READY unless recording is
// held, then loopRunning.
void system_loop_begin();

int system_setup_cameras(const device_config* dev, system_config* cfg);
void system_set_camera_count(int always, int parking);
void SET_SYSTEM_ACC(int on);

void recording_stop();
void recording_start();
void capture_stop();
void capture_stop_switch();
void capture_restart_by_acc();
void capture_restart_from_config();
void parking_onechannel_capture_start(int parking);

// Writes the recorder's settings as "name=value" lines to the board file named
// by VEXTOR_STATE_DUMP (nothing when it is unset). Tools and tests read it to
// see what the recorder took from the handshake.
void system_dump_state();
