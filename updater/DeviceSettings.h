// The settings the upgrade program reads and the device switches it sets:
// its form of the tiny-storage block and of the status record, the debug
// switches of /mnt/SD0/SYSTEM/debug.xml, and the touch, backlight, speaker
// and GPIO-mode switches.
#pragma once

#include "frontend/core/DebugFile.h"
#include "frontend/core/SysInfo.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace upd {

// The in-memory tiny-storage record: the 1024 stored bytes (the layout that
// frontend keeps on the NAND block) and 24 bytes that only live in memory.
struct TinyStorageRecord {
    TinyStorage block;
    uint8_t memoryOnly[24];
};
static_assert(sizeof(TinyStorageRecord) == 1048);
static_assert(offsetof(TinyStorageRecord, memoryOnly) == 1024);

// This program's own defaults: "VORN", language 0, utcOffset 81, the rest 0.
TinyStorageRecord defaultTinyStorageRecord();

// The debug switches (the six words of the status record).
struct SysStat {
    int32_t temperature = 0;
    int32_t displayTimeoutDisable = 0;
    int32_t nodelete = 0;
    int32_t highTempNoCheck = 0;
    int32_t tempCheckTimeSet = 250;
    int32_t versionDebug = 0;
};

extern TinyStorageRecord g_tinyStorage;
extern SysStat g_sysStat;

using ::DEBUG_CONFIG_PATH;

// Reads the block into /tmp/tinyStorage.cfg ("dd ... count=1024"). 0, or -1
// when the partition cannot be read (nothing is written then).
int readTinyStorage();
// Writes /tmp/tinyStorage.cfg into the block in place. 0 or -1.
int writeTinyStorage();
// Loads the record. A block that cannot be read in full leaves the defaults
// in memory and writes nothing back; a block with a wrong magic is replaced,
// in the work file and on the partition, by this program's default record
// ("VORN", language 0, utcOffset 81, the rest 0). True when a stored block
// was read.
bool loadTinyStorage();
// loadTinyStorage and the "language = %d" line. Always true.
bool tinyStorageToSysConfig();

// Sets one switch by its debug-file name: "true" gives 1, anything else 0;
// "tempCheckTimeSet" is a number, at least 250. Other names are ignored.
void parseDebugAttribute(SysStat& stat, const std::string& name, const std::string& enable);
// Reads the debug file: each "func" (name, enable) of every "function" named
// "active" goes to the handler. A missing file does nothing; 0, or -1 when
// the file does not parse.
int loadDebugConfig(const char* path, const std::function<void(const std::string&, const std::string&)>& handler);

// Device switches.
void setTouchPower(int on);
// Levels 0..3 give 500, 1600, 2900, 5000; any other level switches it off (0).
void setBacklight(int level);
int backlightValue(int level);
// Speaker levels 0..5; any other level does nothing.
void setVolume(int level);
void setGpioMode(int mode);

}  // namespace upd
