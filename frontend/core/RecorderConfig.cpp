/*
 * Turns the settings record and a few status values into an ordered list of recorder messages,
 * then sends that list through the system queue. Building touches no queue, so the result can be
 * inspected or compared before it is sent. The closing message is left to the caller.
 */
#include "RecorderConfig.h"

#include "SystemMsgQ.h"
#include "common/msg_ids.h"

namespace {
// Words of the settings record the burst reads.
enum : size_t {
    kFrontFps = 7,
    kRearFps = 11,
    kLowVoltCutoff = 19,
    kMotionSens = 28,
    kGsensorPark = 29,
    kGsensorDrive = 30,
    kLdwsSwitch = 31,
    kLdwsSpeed = 32,
    kPark2ch = 33,
    kRoiTop = 38,
    kRoiBottom = 39,
    kRoiLeft = 40,
    kRoiRight = 41,
    kLeftOffset = 42,
    kRightOffset = 43,
    // Must stay one above the highest word used; the size check relies on it.
    kWordsNeeded = 44,
};
}  // namespace

RecorderCfgBurst buildRecorderConfigBurst(const RecorderCfgInput& in) {
    RecorderCfgBurst b{{}, in.acc, 0};
    if (in.sysInfo.size() < kWordsNeeded) return b;
    const auto& w = in.sysInfo;
    auto add = [&](int32_t id, int32_t value) { b.messages.push_back({id, value}); };

    int32_t tz = in.utcOffset;
    // Valid indexes are 0 to 96; -1 or 97 becomes 83.
    if (tz < 0 || tz >= RECORDER_TIMEZONE_COUNT) tz = RECORDER_TIMEZONE_DEFAULT;
    if (w[kLowVoltCutoff] == 4) b.acc = 1;
    // 0 means off, so the speed choice is shifted by one: choice 0 is sent as 1, choice 2 as 3.
    b.ldwsOnSwitch = w[kLdwsSwitch] != 0 ? w[kLdwsSpeed] + 1 : 0;

    add(MSG_UI_SET_TIMEZONE, tz);
    if (in.debugGensor) add(MSG_UI_SET_GSENSOR_DEBUG, 0);
    if (in.debugGps) add(MSG_UI_SET_GPS_DEBUG, 1);
    add(MSG_UI_SET_PARK_2CH, w[kPark2ch]);
    add(MSG_UI_SET_FRONT_FPS, w[kFrontFps] ? 30 : 15);
    add(MSG_UI_SET_REAR_FPS, w[kRearFps] ? 30 : 15);
    add(MSG_UI_SET_CAMERA_COUNT, in.cameraCount);
    add(MSG_UI_SET_ACC_STATE, b.acc);
    add(MSG_UI_SET_MOTION_SENS, w[kMotionSens]);
    add(MSG_UI_GSENSOR_SENSORTIVITY_PARK, w[kGsensorPark]);
    add(MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, w[kGsensorDrive]);
    add(MSG_LDWS_SET_ROI_TOP, w[kRoiTop]);
    add(MSG_LDWS_SET_ROI_BOTTOM, w[kRoiBottom]);
    add(MSG_LDWS_SET_ROI_LEFT, w[kRoiLeft]);
    add(MSG_LDWS_SET_ROI_RIGHT, w[kRoiRight]);
    add(MSG_LDWS_SET_LEFT_OFFSET, w[kLeftOffset]);
    add(MSG_LDWS_SET_RIGHT_OFFSET, w[kRightOffset]);
    add(MSG_LDWS_RESET_AXIS, 0);
    add(MSG_LDWS_SET_ENABLE, b.ldwsOnSwitch);
    return b;
}

// A failed message doesn't stop the rest from being sent.
int sendRecorderConfigBurst(SystemMsgQ& q, const RecorderCfgBurst& burst) {
    int failed = 0;
    for (const auto& m : burst.messages)
        if (q.sendQ(MSGQ_SYSTEM, m.id, m.value) != 0) ++failed;
    return failed;
}
