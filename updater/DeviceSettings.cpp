/*
 * Keeps a settings block in step between memory, a work file and a raw partition, reads the debug
 * switches, and sets device attributes. Loading goes from the partition to the work file and then
 * into g_tinyStorage; writing takes the work file back to the partition, so a changed record has
 * to reach the work file first. The dd lines are only logged: the copying is done here with file
 * descriptors.
 */
#include "updater/DeviceSettings.h"

#include "common/board_fs.h"
#include "common/command.h"
#include "updater/UpdaterLog.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace upd {

TinyStorageRecord g_tinyStorage = defaultTinyStorageRecord();
SysStat g_sysStat;

namespace {

constexpr const char* kDevice = TINYSTORAGE_DEVICE;  // "/dev/ndda1"
constexpr const char* kWorkFile = TINYSTORAGE_FILE;  // "/tmp/tinyStorage.cfg"
constexpr long kOffset = TINYSTORAGE_OFFSET;         // 93323264
constexpr size_t kBlock = sizeof(TinyStorage);

void log_values(const char* title, const TinyStorage& t) {
    // Unsigned, so that a byte of 0x80 or more prints as two digits; a signed one would be widened
    // to FFFFFF80.
    const auto* m = reinterpret_cast<const unsigned char*>(t.magic);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "%s", title);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "%02X %02X %02X %02X", m[0], m[1], m[2], m[3]);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "name[] = %c %c %c %c", m[0], m[1], m[2], m[3]);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "language = %d", t.language);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "utcOffset = %d", t.utcOffset);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "ispMajorVersion = %d", t.ispMajorVersion);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "ispMinorVersion = %d", t.ispMinorVersion);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "=================================================");
}

}  // namespace

TinyStorageRecord defaultTinyStorageRecord() {
    TinyStorageRecord r;
    // Clears memoryOnly too, so every field not set below is 0.
    std::memset(&r, 0, sizeof r);
    std::memcpy(r.block.magic, TINYSTORAGE_MAGIC, 4);
    r.block.utcOffset = 81;
    return r;
}

int readTinyStorage() {
    char line[128];
    std::snprintf(line, sizeof line, "/bin/dd if=%s bs=1 skip=%ld of=%s count=1024", kDevice, kOffset, kWorkFile);
    cmd::log_command(line);
    // Stays -1 unless both the read and the write of the work file succeed.
    int rc = -1;
    int fd = bfs::open(kDevice, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[kBlock];
        size_t got = 0;
        // When got ends up below 1024, just that many bytes reach the work file, and
        // loadTinyStorage() turns the short copy away.
        bool ok = storageReadAt(fd, buf, kBlock, kOffset, got);
        ::close(fd);
        // dd writes what it could read; an unreadable partition leaves no file.
        if (ok && bfs::write_file_atomic(kWorkFile, std::string_view(buf, got)) == 0) rc = 0;
    }
    cmd::sync_all();
    ULOG_AT("writeTinyStorage", "readTinyStorage", "%s", line);
    return rc;
}

int writeTinyStorage() {
    char line[128];
    std::snprintf(line, sizeof line, "/bin/dd if=%s of=%s bs=1 seek=%ld count=1024", kWorkFile, kDevice, kOffset);
    cmd::log_command(line);
    std::string block;
    int rc = -1;
    if (bfs::read_file(kWorkFile, block) == 0) {
        // A longer work file must not run over what follows the block on the partition; a shorter
        // one changes just its own bytes.
        if (block.size() > kBlock) block.resize(kBlock);
        // The partition keeps its size: the block is written in place.
        int fd = bfs::open(kDevice, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            bool ok = storageWriteAt(fd, block.data(), block.size(), kOffset);
            // The calls stand left of && so that they run even after an earlier failure: the
            // descriptor is closed in any case, and the earlier failure still counts.
            ok = ::fsync(fd) == 0 && ok;
            ok = ::close(fd) == 0 && ok;
            if (ok) rc = 0;
        }
    }
    cmd::sync_all();
    ULOG_AT("writeTinyStorage", "writeTinyStorage", "%s", line);
    return rc;
}

bool loadTinyStorage() {
    if (readTinyStorage() != 0) {
        // Nothing was read: a stale work file is no copy of this block.
        ULOG_AT("BaseCtrl", "loadTinyStorage", "Open Error");
        return false;
    }
    int fd = bfs::open(kWorkFile, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ULOG_AT("BaseCtrl", "loadTinyStorage", "Open Error");
        return false;
    }
    TinyStorageRecord buf;
    std::memset(&buf, 0, sizeof buf);
    size_t got = 0;
    // Fills the 1024 stored bytes; the 24 bytes of memoryOnly behind them stay zero, and the
    // assignment below clears them in g_tinyStorage as well.
    bool ok = storageReadAt(fd, &buf, kBlock, -1, got);
    if (!ok || got < kBlock) {
        // A short copy is no reason to overwrite what frontend stored there.
        ULOG_AT("BaseCtrl", "loadTinyStorage", "Tiny Storage Empty");
        ::close(fd);
        return false;
    }
    log_values("LOADING BEFORE =================================================", buf.block);
    bool loaded = false;
    // The magic decides which side wins. A mismatch puts the in-memory block into the work file
    // and syncs it before writeTinyStorage() copies that file to the partition; if the first write
    // fails, the partition is left alone. The result is false then, as nothing stored was loaded.
    if (std::memcmp(buf.block.magic, TINYSTORAGE_MAGIC, 4) == 0) {
        g_tinyStorage = buf;
        loaded = true;
        ULOG_AT("BaseCtrl", "loadTinyStorage", "Tiny Storage Load OK");
    } else {
        // Not a block of ours: the in-memory record, still the defaults of
        // this program, takes its place, so the block holds what is logged.
        if (storageWriteAt(fd, &g_tinyStorage.block, sizeof g_tinyStorage.block, 0) && ::fsync(fd) == 0)
            writeTinyStorage();
    }
    log_values("LOADING AFTER =================================================", g_tinyStorage.block);
    ::close(fd);
    ULOG_AT("BaseCtrl", "loadTinyStorage", "END");
    return loaded;
}

bool tinyStorageToSysConfig() {
    // The result does not matter here: without a stored block, g_tinyStorage keeps the values it
    // had.
    loadTinyStorage();
    ULOG_AT("BaseCtrl", "tinyStorageToSysConfig", "language = %d", g_tinyStorage.block.language);
    return true;
}

void parseDebugAttribute(SysStat& st, const std::string& name, const std::string& enable) {
    // The match is exact: "1" or "True" gives 0.
    const int on = enable == "true" ? 1 : 0;
    struct Switch {
        const char* name;
        int32_t SysStat::*field;
    };
    static const Switch kSwitches[] = {
        {"temperature", &SysStat::temperature},         {"displayTimeoutDisable", &SysStat::displayTimeoutDisable},
        {"nodelete", &SysStat::nodelete},               {"highTempNoCheck", &SysStat::highTempNoCheck},
        {"tempCheckTimeSet", &SysStat::tempCheckTimeSet}, {"versionDebug", &SysStat::versionDebug},
    };
    for (const auto& s : kSwitches) {
        if (name != s.name) continue;
        if (s.field == &SysStat::tempCheckTimeSet) {
            // Text that is no number gives 0 from atoi and so ends at 250; "100" also gives 250,
            // "400" stays 400.
            int v = std::atoi(enable.c_str());
            st.tempCheckTimeSet = v < 250 ? 250 : v;
        } else {
            st.*(s.field) = on;
        }
        return;
    }
}

int loadDebugConfig(const char* path, const std::function<void(const std::string&, const std::string&)>& handler) {
    const DebugFile file = DebugFile::read(path, DebugFile::Functions::EveryActive);
    switch (file.status) {
        case DebugFile::Status::Missing: return 0;
        case DebugFile::Status::TooLong:
            ULOG_AT("SysCtrl", "loadDebugConfig", "%s is longer than %zu bytes, more than a debug file holds: not read",
                    path, DebugFile::kMaxBytes);
            return -1;
        case DebugFile::Status::Unreadable:
        case DebugFile::Status::NotParsed:
            ULOG_AT("SysCtrl", "loadDebugConfig", "Could not parse file: %s", path);
            return -1;
        case DebugFile::Status::Read: break;
    }
    // A file without the debug root is only logged; the switches found still go to the handler.
    if (!file.debugRoot) ULOG_AT("SysCtrl", "loadDebugConfig", "invalid mapfile %s", path);
    for (const auto& [name, enable] : file.switches) handler(name, enable);
    return 0;
}

// ---- device switches -------------------------------------------------------------

void setTouchPower(int on) { cmd::write_attr_text("/proc/ak4184", on ? "i" : "d"); }

int backlightValue(int level) {
    static const int kValues[] = {500, 1600, 2900, 5000};
    // The range check comes before the index: level 3 gives 5000, level 4 and level -1 give 0.
    return level >= 0 && level < 4 ? kValues[level] : 0;
}

void setBacklight(int level) { cmd::write_attr("/sys/devices/platform/vorn-gpio/backlight", backlightValue(level)); }

void setVolume(int level) {
    static const char* kLevels[] = {"0", "15", "18", "21", "24", "26"};
    // An unknown level leaves the volume as it is; level 5 is the last entry, 26.
    if (level < 0 || level > 5) return;
    cmd::run({"/usr/bin/amixer", "cset", "numid=17", kLevels[level]});
}

void setGpioMode(int mode) {
    cmd::write_attr("/sys/devices/platform/vorn-gpio/mode", mode);
    cmd::write_attr("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/mode", mode);
}

}  // namespace upd
