/*
 * Writes address and value pairs to the image sensors' register devices, either from a built-in
 * table of levels or from a text file on the card. For a file, apply pulls bounded lines with
 * readLine, parseLine turns each into a record or a reason to leave it out, and Device sends the
 * record in one write. The two Format constants hold what differs between the files, so both
 * sensors share one path.
 */
#include "frontend/core/SensorTuning.h"

#include "common/board_fs.h"
#include "common/device.h"
#include "common/log.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

// A register device descriptor, closed on every path.
class Device {
public:
    // A failed open leaves fd_ negative; write then returns false and the destructor closes
    // nothing.
    explicit Device(const char* path) : fd_(dev::open(path, O_WRONLY | O_CLOEXEC)) {}
    ~Device() {
        if (fd_ >= 0) dev::close(fd_);
    }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    bool ok() const { return fd_ >= 0; }
    // Lays both words out low byte first whatever the host's byte order: address 0x0374 goes out
    // as 74 03 00 00. A short write counts as a failure and is not resumed.
    bool write(const SensorRegister& r) {
        if (fd_ < 0) return false;
        unsigned char b[8];
        for (int i = 0; i < 4; ++i) {
            b[i] = static_cast<unsigned char>(r.address >> (8 * i));
            b[4 + i] = static_cast<unsigned char>(r.value >> (8 * i));
        }
        return dev::write(fd_, b, sizeof b) == static_cast<ssize_t>(sizeof b);
    }

private:
    int fd_;
};

// Sharpness, shade, brightness: two registers each, three levels.
struct Preset {
    uint32_t registers[2];
    uint32_t levels[3][2];
};
constexpr Preset kPresets[3] = {
    {{0x0374, 0x05B0}, {{40, 0}, {91, 5}, {106, 10}}},
    {{0x04B0, 0x04B6}, {{62, 64}, {83, 34}, {134, 30}}},
    {{0x04BD, 0x04C0}, {{204, 135}, {0, 0}, {49, 7}}},
};

// A leading space or tab also skips the line, so an indented register line is not written.
bool skippedStart(char c) {
    switch (c) {
    case '#': case ';': case ' ': case '[': case '\n': case '\r': case '/': case '\t': return true;
    default: return false;
    }
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class Hex { Ok, NotANumber, TooLarge };

// As a hexadecimal stream extraction reads: leading white space, an optional
// "0x", digits up to the first other character.
Hex readHex(std::string_view t, uint64_t& out) {
    size_t i = 0;
    while (i < t.size() && isSpace(t[i])) ++i;
    // The prefix is dropped only when a digit follows it; asking for three remaining characters
    // first keeps t[i + 2] inside the view.
    if (t.size() - i >= 3 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X') && hexDigit(t[i + 2]) >= 0) i += 2;
    if (i >= t.size() || hexDigit(t[i]) < 0) return Hex::NotANumber;
    out = 0;
    for (; i < t.size() && hexDigit(t[i]) >= 0; ++i) {
        out = out * 16 + hexDigit(t[i]);
        // Tested after every digit, so out is at most 0xFFFFFFFF before the next multiplication
        // and cannot wrap in 64 bits, however long the digits run.
        if (out > 0xFFFFFFFFu) return Hex::TooLarge;
    }
    return Hex::Ok;
}

// Runs of separators count as one: "1,,2" gives two tokens, not three. The tokens are views into
// line and last only as long as its text.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == sep) ++i;
        size_t start = i;
        while (i < line.size() && line[i] != sep) ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::string printable(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return dlog::escaped(line);
}

// One line of a tuning file, read with a bounded buffer: at most
// kMaxLineBytes of it are kept, the rest of a longer line is passed over.
enum class Read { Line, LongLine, End, Error };

// consumed runs on across calls, and the loop may take one byte past kMaxFileBytes; that extra
// byte is how apply tells a file that is too long from one exactly at the limit.
Read readLine(FILE* file, std::string& line, long& consumed) {
    line.clear();
    bool any = false, cut = false;
    for (int c; consumed <= sensor_tuning::kMaxFileBytes && (c = getc_unlocked(file)) != EOF;) {
        any = true;
        ++consumed;
        if (c == '\n') break;
        if (line.size() < sensor_tuning::kMaxLineBytes) line.push_back(static_cast<char>(c));
        else cut = true;
    }
    // An error wins over the bytes already gathered, so a half-read line is not parsed.
    if (std::ferror(file)) return Read::Error;
    // A last line without a line feed still counts as a line; End needs a call that read nothing.
    if (!any) return Read::End;
    return cut ? Read::LongLine : Read::Line;
}

}  // namespace

namespace sensor_tuning {

const Format kHm1375{"/mnt/SD0/HM1375.cfg", "/dev/fio", ' ', 6, 2, 3, true};
const Format kNt142{"/mnt/SD0/NT142.cfg", "/dev/rio", ',', 2, 0, 1, false};

// With kNt142, "12,1FF" gives address 0x12 and value 0xFF. out is set only for Register, why only
// for Refused.
Line parseLine(std::string_view line, const Format& format, SensorRegister& out, std::string& why) {
    if (line.empty() || skippedStart(line[0])) return Line::Skipped;
    std::vector<std::string_view> tokens = split(line, format.separator);
    if (tokens.size() < format.minTokens) return Line::Skipped;
    uint64_t address = 0, value = 0;
    std::string_view at = tokens[format.addressToken], val = tokens[format.valueToken];
    Hex a = readHex(at, address);
    Hex v = readHex(val, value);
    // Tested before the width, so a line with a field that is no number is passed over silently
    // even if its other field is too wide.
    if (a == Hex::NotANumber || v == Hex::NotANumber) return Line::Skipped;
    // Both numbers are read into the record's 32-bit words; the register
    // takes the value's low 8 bits.
    if (a == Hex::TooLarge) {
        why = "address " + printable(at) + " wider than 32 bits";
        return Line::Refused;
    }
    if (v == Hex::TooLarge) {
        why = "value " + printable(val) + " wider than 32 bits";
        return Line::Refused;
    }
    out = {static_cast<uint32_t>(address), static_cast<uint32_t>(value & 0xFF)};
    return Line::Register;
}

bool apply(const Format& format) {
    Device device(format.device);
    FILE* file = bfs::fopen(format.file, "r");
    if (!file) {
        std::printf("\n%s Open Failure\n\n", format.file);
        std::fflush(stdout);
        return false;
    }
    std::printf("Open Success :%s\n", format.file);
    bool allWritten = true;
    std::string text;
    long consumed = 0;
    unsigned lineNo = 0, registers = 0;
    for (bool more = true; more;) {
        const Read r = readLine(file, text, consumed);
        if (r == Read::End) break;
        if (r == Read::Error) {
            std::printf("Reading %sError\n", format.file);
            break;
        }
        ++lineNo;
        // The limit may have cut the line in hand, so it is dropped; hence lineNo - 1 as the last
        // line used.
        if (consumed > kMaxFileBytes) {
            std::printf("%s: longer than %ld bytes, read no further than line %u\n", format.file, kMaxFileBytes,
                        lineNo - 1);
            break;
        }
        std::string_view line(text);
        if (r == Read::LongLine) {
            if (!line.empty() && !skippedStart(line[0]))
                std::printf("%s line %u: longer than %zu bytes, not written\n", format.file, lineNo, kMaxLineBytes);
            continue;
        }
        SensorRegister reg{};
        std::string why;
        switch (parseLine(line, format, reg, why)) {
        case Line::Skipped: break;
        case Line::Refused:
            std::printf("%s line %u: %s, not written: %s\n", format.file, lineNo, why.c_str(),
                        printable(line).c_str());
            break;
        case Line::Register:
            // Exactly kMaxRegisters records can go out. The next register line clears more,
            // because break here leaves only the switch.
            if (registers == kMaxRegisters) {
                std::printf("%s: more than %u register lines, read no further than line %u\n", format.file,
                            kMaxRegisters, lineNo - 1);
                more = false;
                break;
            }
            ++registers;
            // A failed write is remembered, but the remaining lines are still tried.
            if (!device.write(reg)) {
                allWritten = false;
                if (format.reportWrites) std::printf("WRITING :%sError\n", format.file);
            }
            break;
        }
    }
    std::fclose(file);
    std::fflush(stdout);
    return allWritten;
}

}  // namespace sensor_tuning

bool set_hm1375(int sharpness, int shade, int brightness) {
    const int levels[3] = {sharpness, shade, brightness};
    for (int level : levels)
        if (level < 0 || level > 2) {
            ULOG("SensorTuning", "front image levels %d %d %d out of range, not written", sharpness, shade,
                 brightness);
            return false;
        }
    Device device("/dev/fio");
    if (!device.ok()) {
        ULOG("SensorTuning", "/dev/fio : %s", strerror(errno));
        return false;
    }
    bool ok = true;
    // Each level picks a pair of values: shade 1 writes 83 to 0x04B0 and 34 to 0x04B6. A failed
    // register does not stop the others.
    for (int s = 0; s < 3; ++s)
        for (int r = 0; r < 2; ++r)
            if (!device.write({kPresets[s].registers[r], kPresets[s].levels[levels[s]][r]})) ok = false;
    if (!ok) ULOG("SensorTuning", "/dev/fio did not take every register");
    return ok;
}

bool tunning_hm1375() { return sensor_tuning::apply(sensor_tuning::kHm1375); }
bool tunning_nt142() { return sensor_tuning::apply(sensor_tuning::kNt142); }
