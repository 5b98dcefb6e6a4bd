// Register tuning of the image sensors: the front HM1375 through /dev/fio,
// the rear NT142 through /dev/rio. The built-in front presets (sharpness,
// shade, brightness, three levels each) and the tuning files on the card,
// /mnt/SD0/HM1375.cfg and /mnt/SD0/NT142.cfg, written register by register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The only record the register devices take, in one write of 8 bytes.
struct SensorRegister {
    uint32_t address;  // little-endian
    uint32_t value;    // little-endian, 0 to 255
};
static_assert(sizeof(SensorRegister) == 8);

// Writes the six preset registers of the three levels (each 0, 1 or 2).
// False when a level is out of range (nothing written), or the device could
// not be opened or did not take a register.
bool set_hm1375(int sharpness, int shade, int brightness);
// Apply the card's tuning file to its sensor. False when the file cannot be
// opened or a register write failed; true when every line was handled.
bool tunning_hm1375();
bool tunning_nt142();

namespace sensor_tuning {

// How one tuning file is read.
struct Format {
    const char* file;
    const char* device;
    char separator;
    size_t minTokens;
    size_t addressToken;  // 0-based
    size_t valueToken;
    bool reportWrites;  // print a line for a write the device did not take
};

// What one file is read to. The sensors have 0x10000 registers, so a file
// with more register lines only writes some of them again; a register line
// is a few dozen bytes.
inline constexpr unsigned kMaxRegisters = 0x10000;
inline constexpr size_t kMaxLineBytes = 1024;
inline constexpr long kMaxFileBytes = 8L << 20;
extern const Format kHm1375;
extern const Format kNt142;

enum class Line { Skipped, Register, Refused };

// One line without its line feed (a carriage return stays part of it).
// Register: out holds the record, the value cut to its low 8 bits.
// Refused: why says what is wrong (a number wider than the record's 32 bits).
Line parseLine(std::string_view line, const Format& format, SensorRegister& out, std::string& why);

bool apply(const Format& format);

}  // namespace sensor_tuning
