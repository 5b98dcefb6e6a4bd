// The recorder's configuration record (module "system/system.config").
//
// system_config is one static 3,290-byte record: camera, recording, sensor,
// system and lane-warning settings, the values frontend sends during the
// configuration handshake, and a small live area where the GPS and
// acceleration threads publish their latest values. The same bytes, written
// raw, form config.dat. Multi-byte fields lie at unaligned offsets, so the
// record is packed; use the accessors below, which also serialise access
// between the main thread (writer of the settings) and the module threads.
//
// Values that come from the queue are stored through the range-checked
// setters (config_store_*): a value outside its range is refused with a log
// line and the last good value is kept, so no later table lookup can run off
// its table.
//
// This header also brings in the shared recorder services that nearly every
// module needs: the device information, the millisecond clock and the
// software watchdog.
#pragma once

#include "recorder/system/system.device.h"
#include "recorder/system/system.io.wdt.h"
#include "recorder/system/system_time.h"

#include <cstddef>
#include <cstdint>

#define CONFIG_PACKED __attribute__((packed))

inline constexpr int CONFIG_CAMERA_SLOTS = 5;
inline constexpr int CONFIG_WEEK_HOURS = 7 * 24;

struct CONFIG_PACKED camera_color {
    uint8_t nContrast;
    uint8_t nBright;
    uint8_t nHue;
    uint8_t nSaturation;
    uint8_t bSharpness;
};

struct CONFIG_PACKED camera_motion_sensitivity {
    uint8_t nSensitivity;
    uint8_t nSpatial;
    uint8_t nBlackLevel;
    uint8_t nWhiteLevel;
};

struct CONFIG_PACKED camera_motion {
    uint8_t bEnable;
    camera_motion_sensitivity Sensitivity;
    uint8_t area[288];
    uint8_t reserved[4];
    uint8_t nPostEventRecTime;
    uint8_t nBuzzerTime;
};

struct CONFIG_PACKED camera_record {
    uint8_t nFPS;
    uint8_t nQuality;
    uint8_t bAudio;
    uint8_t reserved;
    uint8_t nSchedule;
    uint8_t nResol;
};

struct CONFIG_PACKED camera_park_record {
    uint8_t nFPS;
    uint8_t nQuality;
    uint8_t reserved[3];
    uint8_t nResol;
};

// One camera slot: 0 front, 1 rear, 2 front sub-stream, 3 rear sub-stream,
// 4 spare.
struct CONFIG_PACKED camera_config {
    uint8_t channel;
    char Title[9];
    camera_color Color;
    camera_motion Motion;
    uint8_t reserved314;
    uint8_t spare315;
    camera_record Record;
    camera_park_record ParkRecord;
};

struct CONFIG_PACKED system_settings {
    uint8_t bPAL;
    uint8_t nVideoOut;
    char Password[9];
    uint8_t nLanguage;
    int32_t nLogSet;
    uint16_t nOverspeed;
    uint8_t nSpeedometer;
    uint8_t bDirIndicator;
    uint8_t bReverseGear;
};

struct CONFIG_PACKED sensor_settings {
    uint8_t nSenseGsensor;
    uint8_t bGSensorEvent;
    uint8_t nPostEventRecTime;
    uint8_t nBuzzerTime;
    uint8_t nSenseParkGsensor;
};

struct CONFIG_PACKED recman_settings {
    uint8_t SystemMode;
    uint8_t ReocrdMode;  // record mode in the high nibble
    uint8_t AutoParkingMode;
    uint8_t bOverWrite;
    uint8_t bAuto;
    uint8_t bSubStream;
    uint8_t bPreEventRec;
    uint8_t bAVI;
};

struct CONFIG_PACKED system_config {
    char modelName[32];
    uint8_t VERSION_MAJOR;
    uint8_t VERSION_MINOR1;
    uint8_t VERSION_MINOR2;
    uint8_t reserved35[28];
    uint32_t spareWord;
    int32_t viewMode;
    int32_t inf_ratio;
    int32_t prk_ratio;
    int32_t evt_ratio;
    int32_t jpg_ratio;
    int32_t free_ratio;
    double gpsSpeed;
    int32_t gpsFixed;
    int32_t gpsDebug;
    int32_t gsensorDeviation[3];
    int32_t gsensorX;
    int32_t gsensorY;
    int32_t gsensorZ;
    int32_t accState;
    int32_t recHold;
    int32_t gsensorDebug;
    int32_t timeZone;
    int32_t frontFps;
    int32_t rearFps;
    int32_t park2ch;
    uint8_t reserved159;
    uint8_t nibbles160;
    uint8_t nibbles161;
    uint8_t speaker;  // high nibble: speaker on (1) or off
    uint8_t micVolume;
    uint8_t speakerVolume;
    uint8_t reserved165[2];
    int32_t flagWord;
    system_settings System;
    uint8_t reserved192[39];
    camera_config camera[CONFIG_CAMERA_SLOTS];
    uint8_t reserved1871[2];
    sensor_settings Sensor;
    uint8_t week[CONFIG_CAMERA_SLOTS][CONFIG_WEEK_HOURS];
    recman_settings RecMan;
    uint8_t reserved2726[166];
    uint8_t channelMap[16];
    uint8_t block2908[330];
    int32_t ldwsEnable;
    int32_t ldwsResetAxis;
    int32_t ldwsCalibration;
    int32_t ldwsRoiTop;
    int32_t ldwsRoiBottom;
    int32_t ldwsRoiLeft;
    int32_t ldwsRoiRight;
    int32_t ldwsSide;
    int32_t reserved3270;
    int32_t ldws7009;
    int32_t ldwsLeftOffset;
    int32_t ldwsRightOffset;
    int32_t loopRunning;
};

inline constexpr size_t SYSTEM_CONFIG_SIZE = 3290;
inline constexpr size_t CAMERA_CONFIG_SIZE = 328;

static_assert(sizeof(camera_config) == CAMERA_CONFIG_SIZE);
static_assert(offsetof(camera_config, Title) == 1);
static_assert(offsetof(camera_config, Color) == 10);
static_assert(offsetof(camera_config, Motion) == 15);
static_assert(offsetof(camera_config, Motion) + offsetof(camera_motion, Sensitivity) == 16);
static_assert(offsetof(camera_config, Motion) + offsetof(camera_motion, area) == 20);
static_assert(offsetof(camera_config, Motion) + offsetof(camera_motion, nPostEventRecTime) == 312);
static_assert(offsetof(camera_config, spare315) == 315);
static_assert(offsetof(camera_config, Record) == 316);
static_assert(offsetof(camera_config, Record) + offsetof(camera_record, nResol) == 321);
static_assert(offsetof(camera_config, ParkRecord) == 322);
static_assert(offsetof(camera_config, ParkRecord) + offsetof(camera_park_record, nResol) == 327);

static_assert(sizeof(system_config) == SYSTEM_CONFIG_SIZE);
static_assert(offsetof(system_config, VERSION_MAJOR) == 32);
static_assert(offsetof(system_config, spareWord) == 63);
static_assert(offsetof(system_config, viewMode) == 67);
static_assert(offsetof(system_config, inf_ratio) == 71);
static_assert(offsetof(system_config, free_ratio) == 87);
static_assert(offsetof(system_config, gpsSpeed) == 91);
static_assert(offsetof(system_config, gpsFixed) == 99);
static_assert(offsetof(system_config, gpsDebug) == 103);
static_assert(offsetof(system_config, gsensorDeviation) == 107);
static_assert(offsetof(system_config, gsensorX) == 119);
static_assert(offsetof(system_config, accState) == 131);
static_assert(offsetof(system_config, recHold) == 135);
static_assert(offsetof(system_config, gsensorDebug) == 139);
static_assert(offsetof(system_config, timeZone) == 143);
static_assert(offsetof(system_config, frontFps) == 147);
static_assert(offsetof(system_config, rearFps) == 151);
static_assert(offsetof(system_config, park2ch) == 155);
static_assert(offsetof(system_config, nibbles160) == 160);
static_assert(offsetof(system_config, speaker) == 162);
static_assert(offsetof(system_config, micVolume) == 163);
static_assert(offsetof(system_config, speakerVolume) == 164);
static_assert(offsetof(system_config, flagWord) == 167);
static_assert(offsetof(system_config, System) == 171);
static_assert(offsetof(system_config, System) + offsetof(system_settings, Password) == 173);
static_assert(offsetof(system_config, System) + offsetof(system_settings, nLanguage) == 182);
static_assert(offsetof(system_config, System) + offsetof(system_settings, nLogSet) == 183);
static_assert(offsetof(system_config, System) + offsetof(system_settings, nOverspeed) == 187);
static_assert(offsetof(system_config, System) + offsetof(system_settings, bReverseGear) == 191);
static_assert(offsetof(system_config, camera) == 231);
static_assert(offsetof(system_config, Sensor) == 1873);
static_assert(offsetof(system_config, Sensor) + offsetof(sensor_settings, nSenseParkGsensor) == 1877);
static_assert(offsetof(system_config, week) == 1878);
static_assert(offsetof(system_config, RecMan) == 2718);
static_assert(offsetof(system_config, RecMan) + offsetof(recman_settings, bAVI) == 2725);
static_assert(offsetof(system_config, channelMap) == 2892);
static_assert(offsetof(system_config, block2908) == 2908);
static_assert(offsetof(system_config, ldwsEnable) == 3238);
static_assert(offsetof(system_config, ldwsRoiTop) == 3250);
static_assert(offsetof(system_config, ldwsRoiRight) == 3262);
static_assert(offsetof(system_config, ldwsSide) == 3266);
static_assert(offsetof(system_config, ldws7009) == 3274);
static_assert(offsetof(system_config, ldwsLeftOffset) == 3278);
static_assert(offsetof(system_config, ldwsRightOffset) == 3282);
static_assert(offsetof(system_config, loopRunning) == 3286);

// Version of the recorder (also the record's version defaults).
inline constexpr int RECORDER_VERSION_MAJOR = 2;
inline constexpr int RECORDER_VERSION_MINOR1 = 3;
inline constexpr int RECORDER_VERSION_MINOR2 = 3;
inline constexpr int RECORDER_BUILD_YY = 14;
inline constexpr int RECORDER_BUILD_MM = 3;
inline constexpr int RECORDER_BUILD_DD = 13;

// Ranges of the values that index tables of other modules.
inline constexpr int CONFIG_TIMEZONE_MAX = 96;          // 97 time-zone offsets
inline constexpr int CONFIG_GSENSOR_SENS_MAX = 5;       // driving levels 0..5
inline constexpr int CONFIG_PARK_GSENSOR_SENS_MAX = 4;  // parking levels 0..4
inline constexpr int CONFIG_MOTION_SENS_MAX = 5;        // region-size levels 0..5
inline constexpr int CONFIG_FPS_MAX = 30;
inline constexpr int CONFIG_CAMERA_COUNT_MAX = 2;
inline constexpr int CONFIG_LDWS_ENABLE_MAX = 3;  // speed classes 1..3
inline constexpr int CONFIG_LDWS_IMAGE_WIDTH = 400;
inline constexpr int CONFIG_LDWS_IMAGE_HEIGHT = 240;
inline constexpr int CONFIG_LDWS_OFFSET_MAX = 10;  // steps 0..10 give -25..+25
inline constexpr int CONFIG_MEMORY_RATIO_MAX = 3;  // card-share presets 0..3

// --- The record -------------------------------------------------------------

// Address of the record (never null).
system_config* config_get_record();
// Zeroes the record, then config_set_default(record, 0, 1). Returns it.
system_config* config_load_default();
// Writes the defaults. Returns 0, or -1 for a null record.
int config_set_default(system_config* cfg, int bPAL, int parkResol);
// Replaces the record with a copy of src.
int config_set_record(const system_config* src);
void config_print(const system_config* cfg);
// Writes the raw record to "<root>/Configs/config.dat" ("/nand1" when root is
// null) through a temporary file, fsync and rename. Returns 0 or -1.
int config_save_file(const system_config* cfg, const char* root);
// Reads config.dat into buf (SYSTEM_CONFIG_SIZE bytes) and checks the model
// name. Returns 0 or -1.
int LoadConfigFromStroage(void* buf, const char* root);
// "%d.%d.%d/%02d%02d%02d" into buf (at least 32 bytes).
int config_get_version_string(char* buf, size_t size);

// --- Camera count -----------------------------------------------------------
// The number of cameras that capture, encode and record (1 or 2; 0 before the
// device file is read). It bounds every per-camera accessor: a channel is
// valid when it is at most count + 2.
int system_get_camera_count();
// Stores the count as the recorder computed it (device file, probe).
void system_store_camera_count(int count);

// --- Per-camera accessors ---------------------------------------------------
// An invalid channel gives 0 (255 for resolution and record mode); a setter
// given one changes nothing and returns the value.
int config_get_resolution(int ch);
int config_set_resolution(int ch, int value);
int config_get_park_resolution(int ch);
int config_set_park_resolution(int ch, int value);
int config_get_fps(int ch);
int config_set_fps(int ch, int value);
int config_get_park_fps(int ch);
int config_set_park_fps(int ch, int value);
int config_get_quality(int ch);
int config_set_quality(int ch, int value);
int config_get_park_quality(int ch);
int config_set_park_quality(int ch, int value);
int config_get_audio(int ch);
int config_set_audio(int ch, int value);
int config_get_motion_sensitivity(int ch);
int config_set_motion_sensitivity(int ch, int value);
int config_get_post_event_time(int ch);
int config_get_record_mode(int ch);
camera_config* config_get_camera(int ch);

// --- Global accessors -------------------------------------------------------
int config_get_pre_event_rec();
int config_get_sub_stream();
int config_set_sub_stream(int value);
int config_get_avi();
int config_set_avi(int value);
int config_get_speaker_enable();
int config_get_mic_volume();
int config_get_speaker_volume();
int config_get_gsensor_sens();
int config_set_gsensor_sens(int value);
int config_get_park_gsensor_sens();
int config_set_park_gsensor_sens(int value);
int config_get_gsensor_post_time();
int config_get_pal();

// Settings words of the handshake and the control loop.
int config_get_acc_state();
void config_set_acc_state(int value);
int config_get_rec_hold();
void config_set_rec_hold(int value);
int config_get_gsensor_debug();
void config_set_gsensor_debug(int value);
int config_get_time_zone();
int config_get_front_fps();
int config_get_rear_fps();
int config_get_park_2ch();
void config_set_park_2ch(int value);
int config_get_view_mode();
int config_get_loop_running();
void config_set_loop_running(int value);

// Card shares (written by the disk manager's presets).
void config_set_memory_ratio(int inf, int prk, int evt, int jpg, int free_);

// Live area: GPS and acceleration-sensor values.
double config_get_gps_speed();
void config_set_gps_speed(double kmh);
int config_get_gps_fixed();
void config_set_gps_fixed(int fixed);
int config_get_gps_debug();
void config_set_gps_debug(int value);
void config_set_gsensor_sample(int32_t x, int32_t y, int32_t z);
void config_set_gsensor_deviation(int32_t dx, int32_t dy, int32_t dz);
// Clears the live area (GPS speed, fix, debug, G-sensor samples).
void config_reset_live_area();

// Lane-warning words.
struct config_ldws {
    int32_t enable;
    int32_t resetAxis;
    int32_t calibration;
    int32_t roiTop;
    int32_t roiBottom;
    int32_t roiLeft;   // stored as the user's value + 15
    int32_t roiRight;  // stored as the user's value - 15
    int32_t side;
    int32_t value7009;
    int32_t leftOffset;
    int32_t rightOffset;
};
config_ldws config_get_ldws();
int config_get_ldws_enable();
int config_get_ldws_reset_axis();
void config_set_ldws_reset_axis(int value);
int config_get_ldws_calibration();
int config_get_ldws_side();
void config_set_ldws_side(int value);
// The handshake's lane defaults (offsets 5, region 0/240/30/370, rest 0).
void config_reset_ldws();

// --- Range-checked setters for values from the queue ------------------------
// Each returns 0 when stored, -1 when refused; a refusal is logged and the
// last good value stays.
int config_store_time_zone(int value);
int config_store_front_fps(int value);
int config_store_rear_fps(int value);
int config_store_camera_count(int value);
// Motion sensitivity of every slot below the camera count.
int config_store_motion_sensitivity(int value);
int config_store_gsensor_sens(int value);
int config_store_park_gsensor_sens(int value);
// 0, 1, 2 -> parking quality 2, 1, 0 of cameras 0 and 1, parking resolution
// the device default of each camera; other values refused.
int config_store_park_quality(int value);
// 0, 1, 2, 3 -> layout 0, 2, 1, 3; other values refused.
int config_store_view_mode(int value);
int config_store_ldws_enable(int value);
int config_store_ldws_roi_top(int value);
int config_store_ldws_roi_bottom(int value);
// value + 15 is stored.
int config_store_ldws_roi_left(int value);
// value - 15 is stored.
int config_store_ldws_roi_right(int value);
int config_store_ldws_left_offset(int value);
int config_store_ldws_right_offset(int value);
int config_store_ldws_7009(int value);
int config_store_ldws_calibration(int value);
// Card-share preset 0..3 (the disk manager applies it).
bool config_memory_ratio_valid(int value);
