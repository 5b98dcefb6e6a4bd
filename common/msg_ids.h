// Mailboxes and message ids of queue A.
//
// Where one name stands for two ids on the same mailbox, each id has its own
// name here: MSG_UI_GSENSOR_SENSORTIVITY is 2014 (driving) and 2015 (parking),
// MSG_AUDIO_REC_STOP is 501 and 502. 2000 is MSG_UI_CFG_COMPLETE towards the
// recorder and MSG_UI_CFG_WAIT towards the UI.
#pragma once

#include <cstdint>

// Mailboxes (the mtype of a record).
inline constexpr long MSGQ_DISK = 100;
// A reader passes one of these numbers to msgrcv and gets only records of that type, so the
// mailboxes share one queue without mixing. A new one must be distinct and positive: msgsnd
// refuses an mtype below 1, and msgrcv takes 0 or a negative number as a choice among several
// types.
inline constexpr long MSGQ_SYSTEM = 200;
inline constexpr long MSGQ_EVENT = 300;
inline constexpr long MSGQ_AUDIO_REC = 500;
inline constexpr long MSGQ_RECORD = 600;
inline constexpr long MSGQ_PROMPT = 1900;
// The same number also occurs as an id. Mailboxes are long and ids int32_t, which convert
// silently, so swapped arguments to msgq_post still compile.
inline constexpr long MSGQ_UI = 2000;
inline constexpr long MSGQ_SNAPSHOT = 2100;
inline constexpr long MSGQ_LDWS = 7000;

// Commands to MSGQ_SYSTEM.
inline constexpr int32_t MSG_POWER_ON = 200;
inline constexpr int32_t MSG_POWER_OFF_ALL_INSTANTLY = 201;
inline constexpr int32_t MSG_POWER_OFF = 202;
inline constexpr int32_t MSG_SYSTEM_REBOOT = 203;
inline constexpr int32_t MSG_SYSTEM_204 = 204;
inline constexpr int32_t MSG_SYSTEM_205 = 205;
inline constexpr int32_t MSG_SYSTEM_206 = 206;
inline constexpr int32_t MSG_SYSTEM_207 = 207;
// 606 and 607 continue the numbers of the MSGQ_RECORD ids but belong to MSGQ_SYSTEM. The mailbox
// has to be taken from the group an id is listed in, not from its number.
inline constexpr int32_t MSG_UI_SET_REC_HOLD = 606;
inline constexpr int32_t MSG_UI_SET_GSENSOR_DEBUG = 607;
inline constexpr int32_t MSG_UI_CFG_COMPLETE = 2000;
inline constexpr int32_t MSG_UI_SET_ACC_STATE = 2002;
inline constexpr int32_t MSG_UI_SET_TIMEZONE = 2003;
// The numbers from 2000 up are shared out between this list and the one for MSGQ_UI: the stop
// request is 2005 here and its confirmation 2006 there. A gap here is therefore not a free number;
// 2054 is even used by MSGQ_DISK.
inline constexpr int32_t MSG_UI_REC_STOP = 2005;
inline constexpr int32_t MSG_UI_REC_RESTART = 2007;
inline constexpr int32_t MSG_UI_REC_RESTART_ACC_LO = 2008;
inline constexpr int32_t MSG_UI_REC_RESTART_ACC_HI = 2009;
inline constexpr int32_t MSG_UI_REC_CAPTURE_RESTART = 2010;
inline constexpr int32_t MSG_UI_SET_MOTION_SENS = 2013;
inline constexpr int32_t MSG_UI_GSENSOR_SENSORTIVITY_DRIVE = 2014;
inline constexpr int32_t MSG_UI_GSENSOR_SENSORTIVITY_PARK = 2015;
inline constexpr int32_t MSG_UI_SET_PARK_2CH = 2016;
inline constexpr int32_t MSG_UI_SET_FRONT_FPS = 2017;
inline constexpr int32_t MSG_UI_SET_REAR_FPS = 2018;
inline constexpr int32_t MSG_UI_SET_GPS_DEBUG = 2019;
inline constexpr int32_t MSG_UI_SET_MEMORYRATIO = 2020;
inline constexpr int32_t MSG_UI_SET_PARK_QUALITY = 2021;
inline constexpr int32_t MSG_UI_SET_LIVEWINDOW = 2022;
inline constexpr int32_t MSG_UI_SET_VIEWMODE = 2023;
inline constexpr int32_t MSG_UI_SET_MUX_OUTPUT = 2024;
inline constexpr int32_t MSG_UI_SET_ALPHABLEND = 2025;
inline constexpr int32_t MSG_UI_MANUAL_EVENT = 2026;
inline constexpr int32_t MSG_UI_SET_2027 = 2027;
inline constexpr int32_t MSG_UI_SET_CAMERA_COUNT = 2028;
inline constexpr int32_t MSG_UI_GPS_REOPEN = 2029;
inline constexpr int32_t MSG_UI_SET_COLORKEY = 2030;
inline constexpr int32_t MSG_UI_SET_TVOUT = 2031;
inline constexpr int32_t MSG_UI_SWITCH_RECMODE = 2033;
inline constexpr int32_t MSG_UI_SWITCH_RECMODE_RRESTART_PRE = 2034;
inline constexpr int32_t MSG_UI_DRIVING_START = 2036;
inline constexpr int32_t MSG_UI_PARKING_START = 2038;
// This id and the next are confirmations that go to MSGQ_SYSTEM; the other names ending in _CFM
// are listed for MSGQ_UI.
inline constexpr int32_t MSG_UI_SWITCH_PARK_CFM = 2039;
inline constexpr int32_t MSG_UI_SWITCH_NOR_CFM = 2040;
inline constexpr int32_t MSG_UI_PLAYER_READY = 2041;
inline constexpr int32_t MSG_UI_PLAYER_START = 2042;
inline constexpr int32_t MSG_UI_PLAYER_SWITCH = 2043;
inline constexpr int32_t MSG_UI_PLAYER_STOP = 2046;
inline constexpr int32_t MSG_UI_PLAYER_PAUSE = 2047;
inline constexpr int32_t MSG_UI_PLAYER_POS = 2048;
inline constexpr int32_t MSG_UI_PLAYER_SEEK = 2049;
inline constexpr int32_t MSG_UI_PLAYER_CAPTURE = 2052;
inline constexpr int32_t MSG_UI_CAPTURE = 2065;
// These settings go to MSGQ_SYSTEM although MSGQ_LDWS exists; a record posted to 7000 would wait
// in the queue and take up its space, as that mailbox has no reader.
inline constexpr int32_t MSG_LDWS_SET_ENABLE = 7002;
inline constexpr int32_t MSG_LDWS_SET_ROI_TOP = 7003;
inline constexpr int32_t MSG_LDWS_SET_ROI_BOTTOM = 7004;
inline constexpr int32_t MSG_LDWS_SET_ROI_LEFT = 7005;
inline constexpr int32_t MSG_LDWS_SET_ROI_RIGHT = 7006;
inline constexpr int32_t MSG_LDWS_RESET_AXIS = 7007;
inline constexpr int32_t MSG_LDWS_SET_CALIBRATION = 7008;
inline constexpr int32_t MSG_LDWS_SET_7009 = 7009;
inline constexpr int32_t MSG_LDWS_SET_LEFT_OFFSET = 7010;
inline constexpr int32_t MSG_LDWS_SET_RIGHT_OFFSET = 7011;

// Notifications to MSGQ_UI.
inline constexpr int32_t MSG_UI_CFG_WAIT = 2000;
inline constexpr int32_t MSG_UI_RECORDER_INITIALIZE = 2001;
inline constexpr int32_t MSG_UI_ACC_NOTEQUAL = 2004;
inline constexpr int32_t MSG_UI_REC_STOP_CFM = 2006;
inline constexpr int32_t MSG_UI_REC_RESTART_CFM = 2011;
inline constexpr int32_t MSG_UI_CLOSED_VEXTOR = 2012;
inline constexpr int32_t MSG_UI_SET_TVOUT_CFM = 2032;
inline constexpr int32_t MSG_UI_SWITCH_RECMODE_RRESTART_PRE_CFM = 2035;
inline constexpr int32_t MSG_UI_PLAYER_SWITCH_CFM = 2044;
inline constexpr int32_t MSG_UI_PLAYER_END = 2045;
inline constexpr int32_t MSG_UI_PLAYER_FPS = 2050;
inline constexpr int32_t MSG_UI_PLAYER_FRAMES = 2051;
inline constexpr int32_t MSG_UI_PLAYER_CAPTURE_CFM = 2053;
inline constexpr int32_t MSG_UI_DISK_READONLY = 2055;
inline constexpr int32_t MSG_UI_REC_READY = 2056;
// For the NOR, MOT and EVT files the END id is the plain id plus one, as 2057 and 2058. CAPEND
// (2064) has no such partner, so 2063 stands for nothing here.
inline constexpr int32_t MSG_UI_REC_FILE_NOR = 2057;
inline constexpr int32_t MSG_UI_REC_FILE_NOREND = 2058;
inline constexpr int32_t MSG_UI_REC_FILE_MOT = 2059;
inline constexpr int32_t MSG_UI_REC_FILE_MOTEND = 2060;
inline constexpr int32_t MSG_UI_REC_FILE_EVT = 2061;
inline constexpr int32_t MSG_UI_REC_FILE_EVTEND = 2062;
inline constexpr int32_t MSG_UI_REC_FILE_CAPEND = 2064;
inline constexpr int32_t MSG_LDWS_STATE = 7012;
inline constexpr int32_t MSG_LDWS_WARNING = 7013;
inline constexpr int32_t MSG_LDWS_FC_WARNING = 7014;
// Numbered right after the LDWS notifications, so a range test such as id >= 7012 would take it
// for one of them.
inline constexpr int32_t MSG_UI_CRASH = 7015;

// MSGQ_DISK.
inline constexpr int32_t MSG_SDCARD_INSERT = 100;
inline constexpr int32_t MSG_SDCARD_EJECT = 101;
inline constexpr int32_t MSG_DISK_103 = 103;
inline constexpr int32_t MSG_DISK_MAN_CLOSE = 104;
// Carries a number from the UI range but is listed for the disk mailbox; a reader of MSGQ_SYSTEM
// or MSGQ_UI does not receive it when it is sent there.
inline constexpr int32_t MSG_UI_DISK_KEEP = 2054;

// MSGQ_EVENT.
inline constexpr int32_t MSG_EVENT_GSENSOR_ON = 300;
inline constexpr int32_t MSG_EVENT_GSENSOR_OFF = 301;
inline constexpr int32_t MSG_EVENT_MOTION_ON = 302;
inline constexpr int32_t MSG_EVENT_MOTION_OFF = 303;
// The gsensor and motion ids have an OFF id one above the ON id. Overspeed has none: 304 + 1 is
// MSG_EVENT_IO_NOTIFY, so an OFF id must not be computed from the ON id.
inline constexpr int32_t MSG_EVENT_OVERSPEED_ON = 304;
inline constexpr int32_t MSG_EVENT_IO_NOTIFY = 305;
inline constexpr int32_t MSG_EVENT_MANUAL = 310;

// MSGQ_AUDIO_REC.
inline constexpr int32_t MSG_AUDIO_REC_START = 500;
inline constexpr int32_t MSG_AUDIO_REC_STOP = 501;
// A separate id from 501: a reader that compares only with MSG_AUDIO_REC_STOP does not match it.
inline constexpr int32_t MSG_AUDIO_REC_STOP2 = 502;

// MSGQ_RECORD.
inline constexpr int32_t MSG_RECORD_READY = 600;
inline constexpr int32_t MSG_RECORD_EVENT_START = 601;
inline constexpr int32_t MSG_RECORD_EVENT_STOP = 602;
// This message and the next need MSGQ_POST or msgq_post, since app_send_msg sends value2 as 0,
// which is neither of the two modes below.
inline constexpr int32_t MSG_RECORD_CHANGE_MODE = 603;
inline constexpr int32_t MSG_RECORD_SET_MODE = 604;
inline constexpr int32_t MSG_RECORD_CLOSE = 605;
// value2 of MSG_RECORD_CHANGE_MODE and MSG_RECORD_SET_MODE.
inline constexpr int32_t NORMAL_RECORD = 0x10000000;
inline constexpr int32_t START_PARKING = 0x20000000;

// MSGQ_PROMPT.
inline constexpr int32_t MSG_PROMPT_PLAY = 1901;
inline constexpr int32_t MSG_PROMPT_PLAY2 = 1902;
inline constexpr int32_t MSG_PROMPT_QUIT = 1904;

// MSGQ_SNAPSHOT.
inline constexpr int32_t MSG_SNAPSHOT_REQUEST = 2100;
// Quitting is an ordinary record in the mailbox, so requests queued before it are received first.
inline constexpr int32_t MSG_SNAPSHOT_QUIT = 2101;

// MSGQ_LDWS (no reader).
inline constexpr int32_t MSG_LDWS_7000 = 7000;
inline constexpr int32_t MSG_LDWS_7001 = 7001;
