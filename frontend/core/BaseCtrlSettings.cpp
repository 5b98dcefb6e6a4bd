// The settings file and the tiny-storage block.
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysUtils.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <mutex>
#include <string>

namespace {

// Moves the settings and the tiny-storage block between their global records and their files. A
// settings load fills a scratch record and replaces the global one only after the magic, size and
// format checks pass; initSysInfo falls back to writing the settings in memory when no usable file
// is found. Settings saves share one mutex-guarded slot that keeps a save blocked by a folder
// until retryPendingSave can make it. Two conversion methods carry lane, ratio, layout and touch
// values between the records.
constexpr const char* kTag = "BaseCtrl";

}  // namespace

void BaseCtrl::saveDefaultSysInfo() { g_defaultSysInfo = g_sysInfo; }

// Changes memory only; the settings file keeps its old content until saveSysInfo runs.
void BaseCtrl::restoreDefaultSysInfo() { g_sysInfo = g_defaultSysInfo; }

// Consumes four bytes, lowest byte first, so bytes 01 02 00 00 give 513. The file position is left
// just after the magic, where loadSysInfo goes on to read the record.
bool BaseCtrl::checkSysInfoMagic(FILE* file) {
    unsigned char b[4];
    if (!file || std::fread(b, 1, 4, file) != 4) return false;
    uint32_t magic = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                     static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    return magic == SYSINFO_MAGIC;
}

bool BaseCtrl::loadSysInfo() {
    FILE* f = bfs::fopen(SYSINFO_PATH, "rb");
    if (!f) {
        ULOG(kTag, "%s cannot be opened (%s): settings not loaded", SYSINFO_PATH, std::strerror(errno));
        return false;
    }
    if (!checkSysInfoMagic(f)) {
        std::fclose(f);
        ULOG(kTag, "%s has no settings magic: settings not loaded", SYSINFO_PATH);
        return false;
    }
    // The record is the 232 bytes after the magic; what may follow them
    // belongs to no field.
    SysInfo scratch;
    // The bytes go straight into the struct, so its memory layout is the file format: reordering
    // or resizing a field makes existing files unreadable or misread.
    size_t n = std::fread(&scratch, 1, sizeof scratch, f);
    std::fclose(f);
    if (n != sizeof scratch) {
        ULOG(kTag, "%s holds %zu of the %zu settings bytes: settings not loaded", SYSINFO_PATH, n, sizeof scratch);
        return false;
    }
    if (scratch.formatMark0 != 66 || scratch.formatMark1 != 49 || scratch.formatMark2 != 48) {
        ULOG(kTag, "%s has the format marks %d %d %d, not 66 49 48: settings not loaded", SYSINFO_PATH,
             scratch.formatMark0, scratch.formatMark1, scratch.formatMark2);
        return false;
    }
    // Values are sanitized in the scratch copy, so the global record never holds the raw ones from
    // the file.
    sanitizeSysInfo(scratch);
    g_sysInfo = scratch;
    return true;
}

namespace {

// A save that could not be made because a folder stands where the file goes:
// said once, and made again as soon as the folder has gone.
struct PendingSave {
    // Held during the file write too, so a save and a retry cannot overlap.
    std::mutex m;
    bool pending = false;
    bool said = false;
    std::string path, data;
};

PendingSave& pending_save() {
    static PendingSave p;
    return p;
}

bool is_folder(const char* path) {
    struct stat st;
    return bfs::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool BaseCtrl::saveSysInfo(const char* path, const SysInfo* record) {
    if (!path || !record) return false;
    std::string data(4 + sizeof(SysInfo), '\0');
    const uint32_t magic = SYSINFO_MAGIC;
    std::memcpy(data.data(), &magic, 4);
    std::memcpy(data.data() + 4, record, sizeof(SysInfo));
    PendingSave& p = pending_save();
    std::lock_guard lock(p.m);
    // A power cut leaves the old file or the new one, never a mix.
    if (bfs::write_file_atomic(path, data) != 0) {
        // Only a folder in the way leads to a kept save; after other failures the data is dropped
        // and the caller just gets false.
        if (!is_folder(path)) {
            ULOG(kTag, "Save Error %s", path);
            return false;
        }
        if (!p.said) ULOG(kTag, "Save Error %s: a folder of that name is in the way; saving once it has gone", path);
        p.said = true;
        p.pending = true;
        // There is one slot, so a later blocked save replaces the earlier one, even for another
        // path.
        p.path = path;
        p.data = std::move(data);
        return false;
    }
    // A newer save to the same path makes the kept data stale; left pending, a retry would
    // overwrite the new settings with old ones.
    if (p.pending && p.path == path) p.pending = false;
    p.said = false;
    return true;
}

bool BaseCtrl::saveSysInfoPending() {
    PendingSave& p = pending_save();
    std::lock_guard lock(p.m);
    return p.pending;
}

bool BaseCtrl::retryPendingSave() {
    PendingSave& p = pending_save();
    std::lock_guard lock(p.m);
    // False covers both nothing pending and a folder still in place. A failed write below also
    // leaves the save pending for another try.
    if (!p.pending || is_folder(p.path.c_str())) return false;
    if (bfs::write_file_atomic(p.path.c_str(), p.data) != 0) {
        ULOG(kTag, "Save Error %s", p.path.c_str());
        return false;
    }
    ULOG(kTag, "%s saved", p.path.c_str());
    p.pending = false;
    p.said = false;
    return true;
}

// True only when an existing file was loaded. False means the settings in memory stay in use and a
// save of them was attempted.
bool BaseCtrl::initSysInfo() {
    if (!bfs::exists(SYSINFO_DIR)) {
        bfs::mkdirs(SYSINFO_DIR, 0755);
        saveSysInfo(SYSINFO_PATH, &g_sysInfo);
        cmd::sync_all();
        return false;
    }
    if (!bfs::exists(SYSINFO_PATH)) {
        saveSysInfo(SYSINFO_PATH, &g_sysInfo);
        cmd::sync_all();
        return false;
    }
    if (loadSysInfo()) return true;
    ULOG(kTag, "%s written again with the settings in use", SYSINFO_PATH);
    saveSysInfo(SYSINFO_PATH, &g_sysInfo);
    cmd::sync_all();
    return false;
}

namespace {

// Writes the in-memory block to the work file and from there to the partition.
bool store_block(const char* what) {
    std::string data(reinterpret_cast<const char*>(&g_tinyStorage), sizeof(TinyStorage));
    if (bfs::write_file_atomic(TINYSTORAGE_FILE, data) != 0) {
        ULOG(kTag, "%s", what);
        return false;
    }
    return writeTinyStorage() == 0;
}

}  // namespace

bool BaseCtrl::loadTinyStorage() {
    readTinyStorage();
    FILE* f = bfs::fopen(TINYSTORAGE_FILE, "rb");
    if (!f) {
        ULOG(kTag, "Open Error");
        return false;
    }
    TinyStorage buf;
    std::memset(&buf, 0, sizeof buf);
    size_t n = std::fread(&buf, 1, sizeof buf, f);
    std::fclose(f);
    // A short block or a wrong magic leaves the global block untouched.
    if (n == sizeof buf && std::memcmp(buf.magic, TINYSTORAGE_MAGIC, 4) == 0) {
        sanitizeTinyStorage(buf);
        g_tinyStorage = buf;
        ULOG(kTag, "Tiny Storage Load OK");
        return true;
    }
    if (n != sizeof buf) ULOG(kTag, "Tiny Storage Empty");
    // Writes the block in memory over the unusable one, so true here means stored, not loaded.
    return store_block("Open Error");
}

bool BaseCtrl::saveTinyStorage() { return store_block("Save Error"); }

bool BaseCtrl::resetTinyStorage() {
    // Every field takes its default; the magic and the unused bytes stay.
    TinyStorage t = defaultTinyStorage();
    // Copied into the local block first, because the assignment below overwrites the whole global
    // one.
    std::memcpy(t.magic, g_tinyStorage.magic, sizeof t.magic);
    std::memcpy(t.unused, g_tinyStorage.unused, sizeof t.unused);
    g_tinyStorage = t;
    saveTinyStorage();
    return true;
}

namespace {

// The lane values copied between the records, with their range tests.
template <class From, class To>
void copy_lane(const From& f, To& t) {
    t.ldwsCalibrated = 1;
    // The unsigned cast turns a negative into a huge number, so one comparison tests both ends: -1
    // fails just as 4 does. A rejected value leaves the target's own in place.
    if (static_cast<uint32_t>(f.ldwsOnSwitch) <= 3) t.ldwsOnSwitch = f.ldwsOnSwitch;
    // Equal or reversed lines are refused as a pair: 120 and 120 change nothing, while 100 and 200
    // are both copied.
    if (f.TopHLineYPoint < f.BottomHLineYPoint) {
        if (static_cast<uint32_t>(f.TopHLineYPoint) <= 240) t.TopHLineYPoint = f.TopHLineYPoint;
        if (static_cast<uint32_t>(f.BottomHLineYPoint) <= 240) t.BottomHLineYPoint = f.BottomHLineYPoint;
    }
    if (f.lTireXPoint < f.rTireXPoint) {
        if (static_cast<uint32_t>(f.lTireXPoint) <= 400) t.lTireXPoint = f.lTireXPoint;
        if (static_cast<uint32_t>(f.rTireXPoint) <= 400) t.rTireXPoint = f.rTireXPoint;
    }
    if (static_cast<uint32_t>(f.lOffset) <= 10) t.lOffset = f.lOffset;
    if (static_cast<uint32_t>(f.rOffset) <= 10) t.rOffset = f.rOffset;
}

}  // namespace

bool BaseCtrl::sysInfoToTinyStorage() {
    // Without calibration the lane values already in the block survive; the ratio, layout and
    // touch values are copied regardless.
    if (g_sysInfo.ldwsCalibrated == 1) copy_lane(g_sysInfo, g_tinyStorage);
    g_tinyStorage.mmc_ratio = g_sysInfo.mmc_ratio;
    g_tinyStorage.viewLayout = g_sysInfo.viewLayout;
    std::memcpy(g_tinyStorage.touchCoef, g_sysInfo.touchCoef, sizeof g_tinyStorage.touchCoef);
    saveTinyStorage();
    return true;
}

bool BaseCtrl::tinyStorageToSysInfo() {
    if (g_tinyStorage.ldwsCalibrated == 1) copy_lane(g_tinyStorage, g_sysInfo);
    g_sysInfo.mmc_ratio = g_tinyStorage.mmc_ratio;
    std::memcpy(g_sysInfo.touchCoef, g_tinyStorage.touchCoef, sizeof g_sysInfo.touchCoef);
    // Layouts 0 to 4 pass; others become 2, so both 7 and -1 give 2.
    g_sysInfo.viewLayout = static_cast<uint32_t>(g_tinyStorage.viewLayout) < 5 ? g_tinyStorage.viewLayout : 2;
    return true;
}
