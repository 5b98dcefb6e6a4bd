// The settings record (SysInfo, kept in /mnt/SD0/SYSTEM/sysenv.cfg) and the
// tiny-storage block (TinyStorage, 1024 bytes of the raw NAND partition).
// Both are stored byte for byte as these records: little-endian int32 words
// and IEEE 754 doubles.
#pragma once

#include "frontend/core/AppRecord.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

static_assert(std::endian::native == std::endian::little, "the stored records are little-endian");

inline constexpr uint32_t SYSINFO_MAGIC = 0x3DA9F15E;
inline constexpr const char* SYSINFO_PATH = "/mnt/SD0/SYSTEM/sysenv.cfg";
inline constexpr const char* SYSINFO_DIR = "/mnt/SD0/SYSTEM";

struct SysInfo {
    int32_t formatMark0;   // 66
    int32_t formatMark1;   // 49
    int32_t formatMark2;   // 48
    int32_t versionMajor;
    int32_t versionMinor;
    int32_t parkingOff;
    int32_t micOff;
    int32_t f_frame;
    int32_t f_sharp;
    int32_t f_shade;
    int32_t f_bright;
    int32_t r_frame;
    int32_t r_sharp;
    int32_t r_shade;
    int32_t r_bright;
    int32_t r_location;
    int32_t mmc_ratio;
    int32_t speaker;
    int32_t alarm;
    int32_t voltage;
    int32_t parkTime;
    int32_t tempWarn;
    int32_t tempOff;
    int32_t lcd_off;
    int32_t viewLayout;
    int32_t menu_hide;
    int32_t f_led;
    int32_t r_led;
    int32_t motion;
    int32_t park_sensitive;
    int32_t drive_sensitive;
    int32_t ldwsOnOff;
    int32_t ldwsSpeed;
    int32_t park_r_rec;
    int32_t reserved34;
    int32_t reserved35;
    int32_t ldwsCalibrated;
    int32_t ldwsOnSwitch;
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t lOffset;
    int32_t rOffset;
    int32_t reserved44;
    int32_t touchCalibrated;
    double touchCoef[6];
};
static_assert(sizeof(SysInfo) == 232);
static_assert(offsetof(SysInfo, parkingOff) == 20);
static_assert(offsetof(SysInfo, mmc_ratio) == 64);
static_assert(offsetof(SysInfo, speaker) == 68);
static_assert(offsetof(SysInfo, lcd_off) == 92);
static_assert(offsetof(SysInfo, viewLayout) == 96);
static_assert(offsetof(SysInfo, park_r_rec) == 132);
static_assert(offsetof(SysInfo, ldwsCalibrated) == 144);
static_assert(offsetof(SysInfo, TopHLineYPoint) == 152);
static_assert(offsetof(SysInfo, rOffset) == 172);
static_assert(offsetof(SysInfo, touchCalibrated) == 180);
static_assert(offsetof(SysInfo, touchCoef) == 184);

// The built-in settings.
SysInfo defaultSysInfo();

inline constexpr const char TINYSTORAGE_MAGIC[4] = {'V', 'O', 'R', 'N'};
inline constexpr const char* TINYSTORAGE_DEVICE = "/dev/ndda1";
inline constexpr const char* TINYSTORAGE_FILE = "/tmp/tinyStorage.cfg";
inline constexpr long TINYSTORAGE_OFFSET = 0x5900000;
inline constexpr const char* BOOTSTORAGE_FILE = "/tmp/BootStorage.cfg";
inline constexpr long BOOTSTORAGE_OFFSET = 0x5900800;

// The storage blocks' transfers, as both programs make them. A read of up to
// len bytes at byte at (at < 0: from the descriptor's position): false on a
// read error, got the bytes read in any case. A write of all len bytes at
// byte at: false when not all were written.
bool storageReadAt(int fd, void* buf, size_t len, off_t at, size_t& got);
bool storageWriteAt(int fd, const void* buf, size_t len, off_t at);

struct TinyStorage {
    char magic[4];
    int32_t language;
    int32_t utcOffset;
    int32_t ispMajorVersion;
    int32_t ispMinorVersion;
    int32_t ldwsCalibrated;
    int32_t ldwsOnSwitch;
    int32_t TopHLineYPoint;
    int32_t BottomHLineYPoint;
    int32_t lTireXPoint;
    int32_t rTireXPoint;
    int32_t lOffset;
    int32_t rOffset;
    int32_t mmc_ratio;
    double touchCoef[6];
    int32_t viewLayout;
    uint8_t unused[916];
};
static_assert(sizeof(TinyStorage) == 1024);
static_assert(offsetof(TinyStorage, language) == 4);
static_assert(offsetof(TinyStorage, utcOffset) == 8);
static_assert(offsetof(TinyStorage, ldwsCalibrated) == 20);
static_assert(offsetof(TinyStorage, mmc_ratio) == 52);
static_assert(offsetof(TinyStorage, touchCoef) == 56);
static_assert(offsetof(TinyStorage, viewLayout) == 104);
static_assert(offsetof(TinyStorage, unused) == 108);

TinyStorage defaultTinyStorage();

// Values out of their range take the default (each logged with its field
// name); returns how many were replaced. Coefficients that are not finite
// all return to their defaults, and the calibration counts as not done.
int sanitizeSysInfo(SysInfo& s);
int sanitizeTinyStorage(TinyStorage& t);
