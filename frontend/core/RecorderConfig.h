// The configuration burst the UI sends to the recorder after starting it,
// in its fixed order, ended by MSG_UI_CFG_COMPLETE.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

class SystemMsgQ;

struct RecorderCfgMessage {
    int32_t id;
    int32_t value;
    bool operator==(const RecorderCfgMessage&) const = default;
};

// What the burst is made of: the settings record by word number, the
// time-zone index of the tiny storage and a few status words.
struct RecorderCfgInput {
    std::span<const int32_t> sysInfo;  // at least 44 words
    int32_t utcOffset = 83;
    bool debugGensor = false;
    bool debugGps = false;
    int32_t cameraCount = 1;
    int32_t acc = 1;
};

struct RecorderCfgBurst {
    std::vector<RecorderCfgMessage> messages;
    int32_t acc;           // the ACC state sent (forced to 1 with the cut-off off)
    int32_t ldwsOnSwitch;  // the lane-warning value sent, also stored in word 37
};

inline constexpr int32_t RECORDER_TIMEZONE_COUNT = 97;
inline constexpr int32_t RECORDER_TIMEZONE_DEFAULT = 83;

// Builds the burst (without the closing MSG_UI_CFG_COMPLETE). Returns an
// empty burst when the settings record is too short.
RecorderCfgBurst buildRecorderConfigBurst(const RecorderCfgInput& in);

// Sends every message of the burst to MSGQ_SYSTEM. Returns how many failed
// (each failure is logged by the link).
int sendRecorderConfigBurst(SystemMsgQ& q, const RecorderCfgBurst& burst);
