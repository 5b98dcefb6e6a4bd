/*
 * Holds the recorder's settings in one static packed record and guards the accessors' field reads
 * and writes with one mutex, so several threads can share it. At start-up config_load_default
 * zeroes the record and config_set_default fills it; later, macro-generated accessors touch single
 * fields, and the range-checked setters refuse a bad value before they take the lock. Saving
 * writes a private copy as raw bytes, while loading fills the caller's buffer, which
 * config_set_record can then install. The camera count lives outside the record in an atomic and
 * decides which channels the per-camera accessors accept.
 */
#include "recorder/system/system.config.h"

#include "common/board_fs.h"
#include "common/log.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

constexpr const char* kModule = "system/system.config";

// Static storage, so the pointers handed out stay valid for the whole run and must not be freed.
system_config g_config;
// Not recursive: a function that holds it must not call another accessor of this module, or the
// thread deadlocks on itself.
std::mutex g_lock;
// Atomic so that valid_channel can read it without g_lock. It is not part of config.dat, so
// installing a loaded record leaves the count as it was.
std::atomic<int> g_camera_count{0};
// Frames per minute-pair of the video standard (2 x 60 NTSC, 2 x 50 PAL).
int g_frame_count = 120;

using Lock = std::lock_guard<std::mutex>;

bool valid_channel(int ch) { return ch >= 0 && ch < CONFIG_CAMERA_SLOTS && ch <= g_camera_count.load() + 2; }

void refuse(const char* what, int value, int lo, int hi) {
    VPRINT_ERR(LOG_RED "[%s:%d] %s : value %d refused (valid %d..%d), keeping %s\n" LOG_END, kModule, __LINE__,
               what, value, lo, hi, "the last value");
}

// Both ends are inclusive: with 1..30, the values 1 and 30 pass while 0 and 31 are logged and
// refused. It takes no lock, so the log output does not hold up threads waiting for the record.
bool in_range(const char* what, int value, int lo, int hi) {
    if (value >= lo && value <= hi) return true;
    refuse(what, value, lo, hi);
    return false;
}

// Clearing the whole field first removes the tail of a longer earlier title. At most 8 of the 9
// bytes are copied, so the last one stays zero as the terminator.
void set_title(camera_config& c, const char* title) {
    std::memset(c.Title, 0, sizeof c.Title);
    std::memcpy(c.Title, title, std::min(std::strlen(title), sizeof c.Title - 1));
}

}  // namespace

// --- The record -------------------------------------------------------------

system_config* config_get_record() { return &g_config; }

// The lock is confined to the inner block because config_set_default takes the same mutex; holding
// it across that call would deadlock. Between the two steps another thread can briefly read an
// all-zero record, so this belongs before the module threads start.
system_config* config_load_default() {
    {
        Lock lock(g_lock);
        std::memset(&g_config, 0, sizeof g_config);
    }
    config_set_default(&g_config, 0, 1);
    return &g_config;
}

// Overwrites the listed fields only. Camera slots 3 and 4, the motion areas, the G-sensor samples
// and the reserved bytes keep their content, which is why config_load_default zeroes the record
// first. The lock is taken even when cfg is a caller's own record, so callers must not already
// hold it.
int config_set_default(system_config* cfg, int bPAL, int parkResol) {
    if (!cfg) return -1;
    Lock lock(g_lock);
    const device_config* dev = device_get_info();
    std::memset(cfg->modelName, 0, sizeof cfg->modelName);
    // The length stops at 31 of 32 bytes, and the preceding memset supplies the terminator, even
    // when the device's name fills its whole field.
    std::memcpy(cfg->modelName, dev->modelName, strnlen(dev->modelName, sizeof cfg->modelName - 1));
    cfg->VERSION_MAJOR = RECORDER_VERSION_MAJOR;
    cfg->VERSION_MINOR1 = RECORDER_VERSION_MINOR1;
    cfg->VERSION_MINOR2 = RECORDER_VERSION_MINOR2;
    cfg->spareWord = 0xFFFFFFFFu;
    cfg->viewMode = 0;
    // The five shares are percentages that add up to 100: 75 + 0 + 20 + 1 + 4. Changing one means
    // adjusting another to keep the total.
    cfg->inf_ratio = 75;
    cfg->prk_ratio = 0;
    cfg->evt_ratio = 20;
    cfg->jpg_ratio = 1;
    cfg->free_ratio = 4;
    cfg->gpsSpeed = 0;
    cfg->gpsFixed = 0;
    cfg->gpsDebug = 0;
    cfg->accState = 0;
    cfg->recHold = 0;
    cfg->gsensorDebug = 0;
    cfg->timeZone = 0;
    cfg->frontFps = 0;
    cfg->rearFps = 0;
    cfg->park2ch = 0;
    cfg->nibbles160 = static_cast<uint8_t>((1 << 4) | 2);
    cfg->nibbles161 = static_cast<uint8_t>((7 << 4) | 4);
    // The enable flag sits in the high nibble, so the byte is 0x10 and config_get_speaker_enable
    // shifts it back down to 1.
    cfg->speaker = static_cast<uint8_t>(1 << 4);
    cfg->micVolume = 6;
    cfg->speakerVolume = 6;
    cfg->flagWord = 31;
    cfg->System.bPAL = static_cast<uint8_t>(bPAL ? 1 : 0);
    cfg->System.nVideoOut = 0;
    std::memset(cfg->System.Password, 0, sizeof cfg->System.Password);
    cfg->System.nLanguage = 1;
    cfg->System.nLogSet = 15;
    cfg->System.nOverspeed = 100;
    cfg->System.nSpeedometer = 0;
    cfg->System.bDirIndicator = 0;
    cfg->System.bReverseGear = 0;

    // The padded names are stored as they stand, including their spaces. The loop covers the
    // front, rear and front sub-stream slots.
    static const char* const titles[3] = {"FRONT", " REAR", " CAM "};
    for (int i = 0; i < 3; ++i) {
        camera_config& c = cfg->camera[i];
        c.channel = static_cast<uint8_t>(i);
        set_title(c, titles[i]);
        c.Color = {50, 50, 50, 50, 0};
        c.Motion.bEnable = 1;
        c.Motion.Sensitivity = {1, 3, 3, 3};
        c.Motion.nPostEventRecTime = 31;
        c.Motion.nBuzzerTime = 0;
        c.spare315 = 0;
        c.Record.nFPS = 30;
        c.Record.nQuality = 2;
        c.Record.bAudio = 1;
        c.Record.nSchedule = 1;
        // Only slot 1 takes the default of device camera 1. Slots 0 and 2 both take that of camera
        // 0, so the front sub-stream starts with the front camera's resolution.
        c.Record.nResol = static_cast<uint8_t>(device_get_default_resolution(i == 1 ? 1 : 0));
        c.ParkRecord.nFPS = 30;
        c.ParkRecord.nQuality = 2;
        c.ParkRecord.nResol = static_cast<uint8_t>(parkResol);
    }

    cfg->Sensor.nSenseGsensor = 3;
    cfg->Sensor.bGSensorEvent = 1;
    cfg->Sensor.nPostEventRecTime = 31;
    cfg->Sensor.nBuzzerTime = 0;
    cfg->Sensor.nSenseParkGsensor = 2;
    // A byte-wise fill works because each hour is one byte; it sets all 5 x 168 = 840 entries to
    // 2.
    std::memset(cfg->week, 2, sizeof cfg->week);

    cfg->RecMan.SystemMode = 1;
    // The mode is the high nibble, so config_get_record_mode turns 0x30 into 3.
    cfg->RecMan.ReocrdMode = 0x30;
    cfg->RecMan.AutoParkingMode = 0;
    cfg->RecMan.bOverWrite = 1;
    cfg->RecMan.bAuto = 1;
    cfg->RecMan.bSubStream = 0;
    cfg->RecMan.bPreEventRec = 1;
    cfg->RecMan.bAVI = 1;

    // The map reflects the camera count at this moment: two cameras give 0, 1 and then zeros. A
    // later change of the count does not rebuild it, so the count has to be stored before the
    // defaults are written.
    std::memset(cfg->channelMap, 0, sizeof cfg->channelMap);
    int count = g_camera_count.load();
    for (int i = 0; i < count && i < 16; ++i) cfg->channelMap[i] = static_cast<uint8_t>(i);

    cfg->ldwsEnable = 0;
    cfg->ldwsResetAxis = 0;
    cfg->ldwsCalibration = 0;
    cfg->ldwsRoiTop = 136;
    cfg->ldwsRoiBottom = 206;
    cfg->ldwsRoiLeft = 200;
    cfg->ldwsRoiRight = 300;
    cfg->ldwsSide = 0;
    cfg->reserved3270 = 0;
    cfg->ldws7009 = 0;
    cfg->ldwsLeftOffset = 5;
    cfg->ldwsRightOffset = 5;
    cfg->loopRunning = 0;

    g_frame_count = bPAL ? 2 * 50 : 2 * 60;
    return 0;
}

// Copies all 3,290 bytes without range checks, including the live GPS and G-sensor area, so src
// must be a complete record that the caller has accepted. memmove also allows src to be the live
// record itself.
int config_set_record(const system_config* src) {
    if (!src) return -1;
    Lock lock(g_lock);
    std::memmove(&g_config, src, sizeof g_config);
    return 0;
}

void config_print(const system_config* cfg) {
    if (!cfg) return;
    // Printing works on a copy, so the lock is held for one memcpy instead of dozens of log calls,
    // and every printed value comes from the same moment.
    system_config c;
    {
        Lock lock(g_lock);
        std::memcpy(&c, cfg, sizeof c);
    }
    VPRINT("\t Printing System Config File\n");
    VPRINT("- modelName :%.31s\n", c.modelName);
    VPRINT("- VERSION_MAJOR :%d\n", c.VERSION_MAJOR);
    VPRINT("- VERSION_MINOR1 :%d\n", c.VERSION_MINOR1);
    VPRINT("- VERSION_MINOR2 :%d\n", c.VERSION_MINOR2);
    VPRINT("- viewMode :%d\n", static_cast<int>(c.viewMode));
    VPRINT("- inf_ratio  :%d\n", static_cast<int>(c.inf_ratio));
    VPRINT("- prk_ratio  :%d\n", static_cast<int>(c.prk_ratio));
    VPRINT("- evt_ratio  :%d\n", static_cast<int>(c.evt_ratio));
    VPRINT("- jpg_ratio  :%d\n", static_cast<int>(c.jpg_ratio));
    VPRINT("- free_ratio  :%d\n", static_cast<int>(c.free_ratio));
    VPRINT("- accState :%d\n", static_cast<int>(c.accState));
    VPRINT("- recHold :%d\n", static_cast<int>(c.recHold));
    VPRINT("- timeZone :%d\n", static_cast<int>(c.timeZone));
    VPRINT("- frontFps :%d\n", static_cast<int>(c.frontFps));
    VPRINT("- rearFps :%d\n", static_cast<int>(c.rearFps));
    VPRINT("- park2ch :%d\n", static_cast<int>(c.park2ch));
    VPRINT("- System.bPAL :%d\n", c.System.bPAL);
    VPRINT("- System.nVideoOut :%d\n", c.System.nVideoOut);
    VPRINT("- System.Password :%.8s\n", c.System.Password);
    VPRINT("- System.nLanguage :%d\n", c.System.nLanguage);
    VPRINT("- System.nLogSet :%d\n", static_cast<int>(c.System.nLogSet));
    VPRINT("- System.nOverspeed :%d\n", static_cast<int>(c.System.nOverspeed));
    for (int i = 0; i < CONFIG_CAMERA_SLOTS; ++i) {
        // All five slots are printed whatever the camera count. The precision in %.8s bounds the
        // read, since a title taken from a file need not end in a zero byte.
        const camera_config& k = c.camera[i];
        VPRINT("- camera[%d] Title :%.8s\n", i, k.Title);
        VPRINT("- Record.nFPS :%d\n", k.Record.nFPS);
        VPRINT("- Record.nQuality :%d\n", k.Record.nQuality);
        VPRINT("- Record.bAudio :%d\n", k.Record.bAudio);
        VPRINT("- Record.nResol :%d\n", k.Record.nResol);
        VPRINT("- Park Record.nFPS :%d\n", k.ParkRecord.nFPS);
        VPRINT("- Park Record.nQuality :%d\n", k.ParkRecord.nQuality);
        VPRINT("- Park Record.nResol :%d\n", k.ParkRecord.nResol);
        VPRINT("- Motion.Sensitivity.nSensitivity :%d\n", k.Motion.Sensitivity.nSensitivity);
    }
    VPRINT("- Sensor.nSenseGsensor :%d\n", c.Sensor.nSenseGsensor);
    VPRINT("- Sensor.nSenseParkGsensor :%d\n", c.Sensor.nSenseParkGsensor);
    VPRINT("- Sensor.nPostEventRecTime :%d\n", c.Sensor.nPostEventRecTime);
    VPRINT("- RecMan.SystemMode :%d\n", c.RecMan.SystemMode);
    VPRINT("- RecMan.ReocrdMode :%#x\n", c.RecMan.ReocrdMode);
    VPRINT("- RecMan.bSubStream :%d\n", c.RecMan.bSubStream);
    VPRINT("- RecMan.bPreEventRec :%d\n", c.RecMan.bPreEventRec);
    VPRINT("- RecMan.bAVI :%d\n", c.RecMan.bAVI);
    VPRINT("- ldwsEnable :%d\n", static_cast<int>(c.ldwsEnable));
    VPRINT("- ldwsRoi :%d %d %d %d\n", static_cast<int>(c.ldwsRoiTop), static_cast<int>(c.ldwsRoiBottom),
           static_cast<int>(c.ldwsRoiLeft), static_cast<int>(c.ldwsRoiRight));
}

// The snapshot under the lock gives the file one consistent state, and the slow file work then
// runs without blocking other threads. The live area and the reserved bytes are written as well,
// because the file is the raw record.
int config_save_file(const system_config* cfg, const char* root) {
    if (!cfg) return -1;
    std::string path = std::string(root ? root : "/nand1") + "/Configs/config.dat";
    system_config copy;
    {
        Lock lock(g_lock);
        std::memcpy(&copy, cfg, sizeof copy);
    }
    // The Configs folder must already exist: it is not created here, and its absence, or a plain
    // file of that name, returns -1 before anything is written.
    std::string folder = std::string(root ? root : "/nand1") + "/Configs";
    struct stat st;
    if (bfs::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        VPRINT_ERR("%s::%d >> ERROR File open : %s\n", kModule, __LINE__, path.c_str());
        return -1;
    }
    if (bfs::write_file_atomic(path.c_str(),
                               std::string_view(reinterpret_cast<const char*>(&copy), sizeof copy)) != 0) {
        VPRINT_ERR("%s::%d >> ERROR File open : %s\n", kModule, __LINE__, path.c_str());
        VPRINT_ERR("write p_config file\n: %s\n", strerror(errno));
        return -1;
    }
    return 0;
}

// Works on the caller's buffer without taking g_lock, and does not install the result. The buffer
// needs SYSTEM_CONFIG_SIZE bytes and is cleared before the file is opened, so its former content
// is gone even when the call fails.
int LoadConfigFromStroage(void* buf, const char* root) {
    if (!root) {
        VPRINT("[%s:%d] Unsupported config FILE PATH (%s)\n", __func__, __LINE__, "(null)");
        return -1;
    }
    if (!buf) return -1;
    std::memset(buf, 0, SYSTEM_CONFIG_SIZE);
    std::string path = std::string(root) + "/Configs/config.dat";
    VPRINT("[%s:%d] Load config FILE PATH = %s\n", __func__, __LINE__, path.c_str());
    int fd = bfs::open(path.c_str(), O_RDWR);
    if (fd < 0) {
        VPRINT("[%s:%d] ERROR. open : %s/Configs : %s\n", __func__, __LINE__, root, strerror(errno));
        return -1;
    }
    size_t got = 0;
    auto* p = static_cast<char*>(buf);
    // read may deliver fewer bytes than asked for, so the loop continues until the record is full.
    // An interrupted call is repeated; end of file or another error ends the loop with what has
    // arrived. Bytes not read stay zero from the memset.
    while (got < SYSTEM_CONFIG_SIZE) {
        ssize_t n = ::read(fd, p + got, SYSTEM_CONFIG_SIZE - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got == 0) {
        VPRINT("read p_config file from SDcard\n");
        return -1;
    }
    VPRINT("[%s:%d] Read Config file size = %d:%d\n", __func__, __LINE__, static_cast<int>(got),
           static_cast<int>(SYSTEM_CONFIG_SIZE));
    // modelName is the first field of the record, so the start of the raw buffer can be compared
    // directly with the device's name. strnlen keeps the length within the field if no terminator
    // is present.
    const char* model = device_get_info()->modelName;
    size_t len = strnlen(model, sizeof device_get_info()->modelName);
    if (std::memcmp(p, model, len) != 0) {
        VPRINT("[%s:%d] Not Equal Model Name(\"%.31s\" : \"%.*s\") \n", __func__, __LINE__, p,
               static_cast<int>(len), model);
        // The buffer already holds the rejected file at this point, so callers may use its content
        // only after a return of 0.
        return -1;
    }
    VPRINT("[%s:%d]LoadConfigFromStroage : %s, size:%d\n", __func__, __LINE__, path.c_str(), static_cast<int>(got));
    return 0;
}

// Uses the same format as app_print_banner, with the build parts padded to two digits, so a 3
// prints as 03. snprintf cuts the text to fit a small buffer, always terminates it, and the call
// still returns 0.
int config_get_version_string(char* buf, size_t size) {
    if (!buf || size == 0) return -1;
    std::snprintf(buf, size, "%d.%d.%d/%02d%02d%02d", RECORDER_VERSION_MAJOR, RECORDER_VERSION_MINOR1,
                  RECORDER_VERSION_MINOR2, RECORDER_BUILD_YY, RECORDER_BUILD_MM, RECORDER_BUILD_DD);
    VPRINT("Firmware Version = %s\n", buf);
    return 0;
}

// --- Camera count -----------------------------------------------------------

int system_get_camera_count() { return g_camera_count.load(); }
// Stores without a range check; values from the queue go through config_store_camera_count. The
// new count takes effect at once in valid_channel, so going from 1 to 2 also opens channel 4.
void system_store_camera_count(int count) { g_camera_count.store(count); }

// --- Per-camera accessors ---------------------------------------------------

#define CAMERA_GETTER(name, member, invalid)         \
    int name(int ch) {                               \
        if (!valid_channel(ch)) return invalid;      \
        Lock lock(g_lock);                           \
        return g_config.camera[ch].member;           \
    }
// The generated setters keep the low byte but return the full argument: 300 is stored as 44 and
// returned as 300. The return value is therefore no proof that the value was stored, or that the
// channel was valid.
#define CAMERA_SETTER(name, member)                                \
    int name(int ch, int value) {                                  \
        if (!valid_channel(ch)) return value;                      \
        Lock lock(g_lock);                                         \
        g_config.camera[ch].member = static_cast<uint8_t>(value);  \
        return value;                                              \
    }

// The last argument is the answer for an invalid channel. Resolution uses 255, since 0 may be a
// real resolution index, while the other fields answer 0.
CAMERA_GETTER(config_get_resolution, Record.nResol, 255)
CAMERA_SETTER(config_set_resolution, Record.nResol)
CAMERA_GETTER(config_get_park_resolution, ParkRecord.nResol, 255)
CAMERA_SETTER(config_set_park_resolution, ParkRecord.nResol)
CAMERA_GETTER(config_get_fps, Record.nFPS, 0)
CAMERA_SETTER(config_set_fps, Record.nFPS)
CAMERA_GETTER(config_get_park_fps, ParkRecord.nFPS, 0)
CAMERA_SETTER(config_set_park_fps, ParkRecord.nFPS)
CAMERA_GETTER(config_get_quality, Record.nQuality, 0)
CAMERA_SETTER(config_set_quality, Record.nQuality)
CAMERA_GETTER(config_get_park_quality, ParkRecord.nQuality, 0)
CAMERA_SETTER(config_set_park_quality, ParkRecord.nQuality)
CAMERA_GETTER(config_get_audio, Record.bAudio, 0)
CAMERA_SETTER(config_set_audio, Record.bAudio)
CAMERA_GETTER(config_get_motion_sensitivity, Motion.Sensitivity.nSensitivity, 0)
CAMERA_SETTER(config_set_motion_sensitivity, Motion.Sensitivity.nSensitivity)
CAMERA_GETTER(config_get_post_event_time, Motion.nPostEventRecTime, 0)

#undef CAMERA_GETTER
#undef CAMERA_SETTER

int config_get_record_mode(int ch) {
    // The mode is shared by all cameras; the channel only decides between the real value and 255.
    if (!valid_channel(ch)) return 255;
    Lock lock(g_lock);
    return (g_config.RecMan.ReocrdMode >> 4) & 0x0F;
}

// The pointer leads into the live record. Reads and writes through it happen after this function
// has returned and do not take g_lock, unlike those of the other per-camera accessors.
camera_config* config_get_camera(int ch) { return valid_channel(ch) ? &g_config.camera[ch] : nullptr; }

// --- Global accessors -------------------------------------------------------

#define GLOBAL_GETTER(name, expr) \
    int name() {                  \
        Lock lock(g_lock);        \
        return (expr);            \
    }
// The type argument sets the stored width. These setters accept every int and report nothing.
#define GLOBAL_SETTER(name, member, type) \
    void name(int value) {                \
        Lock lock(g_lock);                \
        g_config.member = static_cast<type>(value); \
    }

// Each expression is evaluated while the lock is held and returned by value, so multi-byte fields
// at unaligned offsets are read whole. Two separate calls can still see different states;
// config_get_ldws exists for values that belong together.
GLOBAL_GETTER(config_get_pre_event_rec, g_config.RecMan.bPreEventRec)
GLOBAL_GETTER(config_get_sub_stream, g_config.RecMan.bSubStream)
GLOBAL_GETTER(config_get_avi, g_config.RecMan.bAVI)
GLOBAL_GETTER(config_get_speaker_enable, (g_config.speaker >> 4) & 0x0F)
GLOBAL_GETTER(config_get_mic_volume, g_config.micVolume)
GLOBAL_GETTER(config_get_speaker_volume, g_config.speakerVolume)
GLOBAL_GETTER(config_get_gsensor_sens, g_config.Sensor.nSenseGsensor)
GLOBAL_GETTER(config_get_park_gsensor_sens, g_config.Sensor.nSenseParkGsensor)
GLOBAL_GETTER(config_get_gsensor_post_time, g_config.Sensor.nPostEventRecTime)
GLOBAL_GETTER(config_get_pal, g_config.System.bPAL)
GLOBAL_GETTER(config_get_acc_state, g_config.accState)
GLOBAL_GETTER(config_get_rec_hold, g_config.recHold)
GLOBAL_GETTER(config_get_gsensor_debug, g_config.gsensorDebug)
GLOBAL_GETTER(config_get_time_zone, g_config.timeZone)
GLOBAL_GETTER(config_get_front_fps, g_config.frontFps)
GLOBAL_GETTER(config_get_rear_fps, g_config.rearFps)
GLOBAL_GETTER(config_get_park_2ch, g_config.park2ch)
GLOBAL_GETTER(config_get_view_mode, g_config.viewMode)
GLOBAL_GETTER(config_get_loop_running, g_config.loopRunning)
GLOBAL_GETTER(config_get_gps_fixed, g_config.gpsFixed)
GLOBAL_GETTER(config_get_gps_debug, g_config.gpsDebug)
GLOBAL_GETTER(config_get_ldws_enable, g_config.ldwsEnable)
GLOBAL_GETTER(config_get_ldws_reset_axis, g_config.ldwsResetAxis)
GLOBAL_GETTER(config_get_ldws_calibration, g_config.ldwsCalibration)
GLOBAL_GETTER(config_get_ldws_side, g_config.ldwsSide)

GLOBAL_SETTER(config_set_acc_state, accState, int32_t)
GLOBAL_SETTER(config_set_rec_hold, recHold, int32_t)
GLOBAL_SETTER(config_set_gsensor_debug, gsensorDebug, int32_t)
GLOBAL_SETTER(config_set_park_2ch, park2ch, int32_t)
GLOBAL_SETTER(config_set_loop_running, loopRunning, int32_t)
GLOBAL_SETTER(config_set_gps_fixed, gpsFixed, int32_t)
GLOBAL_SETTER(config_set_gps_debug, gpsDebug, int32_t)
GLOBAL_SETTER(config_set_ldws_reset_axis, ldwsResetAxis, int32_t)
GLOBAL_SETTER(config_set_ldws_side, ldwsSide, int32_t)

#undef GLOBAL_GETTER
#undef GLOBAL_SETTER

#define RECORD_BYTE_SETTER(name, member)           \
    int name(int value) {                          \
        Lock lock(g_lock);                         \
        g_config.member = static_cast<uint8_t>(value); \
        return value;                              \
    }

RECORD_BYTE_SETTER(config_set_sub_stream, RecMan.bSubStream)
RECORD_BYTE_SETTER(config_set_avi, RecMan.bAVI)
RECORD_BYTE_SETTER(config_set_gsensor_sens, Sensor.nSenseGsensor)
RECORD_BYTE_SETTER(config_set_park_gsensor_sens, Sensor.nSenseParkGsensor)

#undef RECORD_BYTE_SETTER

void config_set_memory_ratio(int inf, int prk, int evt, int jpg, int free_) {
    // One lock covers all five shares, so a copy taken for printing or saving never mixes two
    // presets. Neither the range nor the total is checked here.
    Lock lock(g_lock);
    g_config.inf_ratio = inf;
    g_config.prk_ratio = prk;
    g_config.evt_ratio = evt;
    g_config.jpg_ratio = jpg;
    g_config.free_ratio = free_;
}

// Written apart from the macros because the field is a double, which an int getter would truncate.
double config_get_gps_speed() {
    Lock lock(g_lock);
    return g_config.gpsSpeed;
}

void config_set_gps_speed(double kmh) {
    Lock lock(g_lock);
    g_config.gpsSpeed = kmh;
}

// The three axes change under one lock, so a locked copy of the record never combines axes of two
// samples.
void config_set_gsensor_sample(int32_t x, int32_t y, int32_t z) {
    Lock lock(g_lock);
    g_config.gsensorX = x;
    g_config.gsensorY = y;
    g_config.gsensorZ = z;
}

void config_set_gsensor_deviation(int32_t dx, int32_t dy, int32_t dz) {
    Lock lock(g_lock);
    int32_t d[3] = {dx, dy, dz};
    // The field is packed and starts at the odd offset 107; memcpy copies the bytes without
    // relying on int32_t alignment.
    std::memcpy(g_config.gsensorDeviation, d, sizeof d);
}

// gsensorDeviation is left untouched, so a stored deviation survives this reset while the samples
// go back to zero.
void config_reset_live_area() {
    Lock lock(g_lock);
    g_config.gpsSpeed = 0;
    g_config.gpsFixed = 0;
    g_config.gpsDebug = 0;
    g_config.gsensorX = 0;
    g_config.gsensorY = 0;
    g_config.gsensorZ = 0;
}

// Returns all lane words from one locked pass, so the region edges and offsets match each other.
// The result is an ordinary aligned copy, and changing it does not affect the record.
config_ldws config_get_ldws() {
    Lock lock(g_lock);
    config_ldws l;
    l.enable = g_config.ldwsEnable;
    l.resetAxis = g_config.ldwsResetAxis;
    l.calibration = g_config.ldwsCalibration;
    l.roiTop = g_config.ldwsRoiTop;
    l.roiBottom = g_config.ldwsRoiBottom;
    l.roiLeft = g_config.ldwsRoiLeft;
    l.roiRight = g_config.ldwsRoiRight;
    l.side = g_config.ldwsSide;
    l.value7009 = g_config.ldws7009;
    l.leftOffset = g_config.ldwsLeftOffset;
    l.rightOffset = g_config.ldwsRightOffset;
    return l;
}

// These values differ from those in config_set_default, where the region is 136/206/200/300. The
// edges are written in stored form, bypassing the shift of the setters: left 30 equals a request
// of 15 and right 370 equals a request of 385.
void config_reset_ldws() {
    Lock lock(g_lock);
    g_config.ldwsLeftOffset = 5;
    g_config.ldwsRightOffset = 5;
    g_config.ldwsEnable = 0;
    g_config.ldws7009 = 0;
    g_config.ldwsResetAxis = 0;
    g_config.ldwsCalibration = 0;
    g_config.ldwsRoiTop = 0;
    g_config.ldwsRoiBottom = 240;
    g_config.ldwsRoiLeft = 30;
    g_config.ldwsRoiRight = 370;
    g_config.ldwsSide = 0;
    g_config.reserved3270 = 0;
}

// --- Range-checked setters --------------------------------------------------

#define STORE_CHECKED(name, what, member, lo, hi, expr) \
    int name(int value) {                               \
        if (!in_range(what, value, lo, hi)) return -1;  \
        Lock lock(g_lock);                              \
        g_config.member = (expr);                       \
        return 0;                                       \
    }

// The limits apply to the incoming value, before any shift. For the left edge -15..384 becomes
// 0..399 in the record, and for the right edge 15..414 also becomes 0..399, so both stay inside
// the 400-pixel width. The bottom may be 240, one past the last row, while the top ends at 239.
// Each edge is checked alone, not against its opposite. A frame rate of 0 is refused, although the
// defaults start with 0.
STORE_CHECKED(config_store_time_zone, "timeZone", timeZone, 0, CONFIG_TIMEZONE_MAX, value)
STORE_CHECKED(config_store_front_fps, "frontFps", frontFps, 1, CONFIG_FPS_MAX, value)
STORE_CHECKED(config_store_rear_fps, "rearFps", rearFps, 1, CONFIG_FPS_MAX, value)
STORE_CHECKED(config_store_gsensor_sens, "Sensor.nSenseGsensor", Sensor.nSenseGsensor, 0, CONFIG_GSENSOR_SENS_MAX,
              static_cast<uint8_t>(value))
STORE_CHECKED(config_store_park_gsensor_sens, "Sensor.nSenseParkGsensor", Sensor.nSenseParkGsensor, 0,
              CONFIG_PARK_GSENSOR_SENS_MAX, static_cast<uint8_t>(value))
STORE_CHECKED(config_store_ldws_enable, "ldwsEnable", ldwsEnable, 0, CONFIG_LDWS_ENABLE_MAX, value)
STORE_CHECKED(config_store_ldws_roi_top, "ldwsRoiTop", ldwsRoiTop, 0, CONFIG_LDWS_IMAGE_HEIGHT - 1, value)
STORE_CHECKED(config_store_ldws_roi_bottom, "ldwsRoiBottom", ldwsRoiBottom, 0, CONFIG_LDWS_IMAGE_HEIGHT, value)
STORE_CHECKED(config_store_ldws_roi_left, "ldwsRoiLeft", ldwsRoiLeft, -15, CONFIG_LDWS_IMAGE_WIDTH - 1 - 15,
              value + 15)
STORE_CHECKED(config_store_ldws_roi_right, "ldwsRoiRight", ldwsRoiRight, 15, CONFIG_LDWS_IMAGE_WIDTH - 1 + 15,
              value - 15)
STORE_CHECKED(config_store_ldws_left_offset, "ldwsLeftOffset", ldwsLeftOffset, 0, CONFIG_LDWS_OFFSET_MAX, value)
STORE_CHECKED(config_store_ldws_right_offset, "ldwsRightOffset", ldwsRightOffset, 0, CONFIG_LDWS_OFFSET_MAX, value)
STORE_CHECKED(config_store_ldws_calibration, "ldwsCalibration", ldwsCalibration, 0, 1, value)

#undef STORE_CHECKED

int config_store_ldws_7009(int value) {
    // No range applies: every int is stored unchanged and the result is always 0.
    Lock lock(g_lock);
    g_config.ldws7009 = value;
    return 0;
}

int config_store_camera_count(int value) {
    if (!in_range("camera count", value, 1, CONFIG_CAMERA_COUNT_MAX)) return -1;
    system_store_camera_count(value);
    return 0;
}

int config_store_motion_sensitivity(int value) {
    if (!in_range("Motion.Sensitivity.nSensitivity", value, 0, CONFIG_MOTION_SENS_MAX)) return -1;
    // The count is read once, so the loop bound cannot change midway. With two cameras, slots 0
    // and 1 are updated and the sub-stream slots keep their value; with a count of 0 nothing
    // changes, yet the call returns 0.
    int count = g_camera_count.load();
    Lock lock(g_lock);
    for (int ch = 0; ch < count && ch < CONFIG_CAMERA_SLOTS; ++ch)
        g_config.camera[ch].Motion.Sensitivity.nSensitivity = static_cast<uint8_t>(value);
    return 0;
}

int config_store_park_quality(int value) {
    if (!in_range("park quality", value, 0, 2)) return -1;
    // The device is asked before the lock is taken, which keeps the critical section to plain
    // stores.
    uint8_t res0 = static_cast<uint8_t>(device_get_default_resolution(0));
    uint8_t res1 = static_cast<uint8_t>(device_get_default_resolution(1));
    Lock lock(g_lock);
    // Both cameras are written even when only one is in use. The scale is reversed, so a request
    // of 0 stores 2. The resolutions that follow replace any set earlier through
    // config_set_park_resolution.
    for (int ch = 0; ch < 2; ++ch) g_config.camera[ch].ParkRecord.nQuality = static_cast<uint8_t>(2 - value);
    g_config.camera[0].ParkRecord.nResol = res0;
    g_config.camera[1].ParkRecord.nResol = res1;
    return 0;
}

int config_store_view_mode(int value) {
    static const int32_t layouts[4] = {0, 2, 1, 3};
    // This check must come before the table lookup, since the value is used directly as the index.
    // config_get_view_mode later returns the layout and not the request: storing 1 reads back as
    // 2.
    if (!in_range("viewMode", value, 0, 3)) return -1;
    Lock lock(g_lock);
    g_config.viewMode = layouts[value];
    return 0;
}

// Checks without storing, but a refused value is still logged. The value is a preset number, not
// one of the percentages that config_set_memory_ratio takes.
bool config_memory_ratio_valid(int value) { return in_range("memory ratio", value, 0, CONFIG_MEMORY_RATIO_MAX); }
