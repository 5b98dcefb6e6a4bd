// Section-and-key reader of the device-information file (module "fcfg").
//
// A section starts with a line "[NAME]"; a setting is a line "key = value"
// inside it. Everything from "#" or "//" to the end of a line is a comment;
// lines end with LF or CR LF, the last one may end without a line end.
//
// The reader is strict where the value matters: a key matches only as a whole
// word at the start of its line, a number is decimal (or hexadecimal after
// "0x") with an optional sign, and a value that is not a number is reported as
// such instead of reading as 0.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct fcfg {
    std::vector<std::string> lines;  // without line ends and comments
};

// Result codes of the getters.
inline constexpr int FCFG_FOUND = 1;
inline constexpr int FCFG_NO_SECTION = 0;
inline constexpr int FCFG_NO_KEY = -1;
inline constexpr int FCFG_BAD_VALUE = -2;

// The file is read at once (a device file is small; larger than 64 KiB is
// refused). Returns nullptr when it cannot be opened or read.
std::unique_ptr<fcfg> fcfg_open(const char* path, const char* mode = "r");
// Reads from text (tests and in-memory files).
std::unique_ptr<fcfg> fcfg_parse(std::string_view text);
void fcfg_close(std::unique_ptr<fcfg>& reader);

// 1 when the section exists, else 0.
int fcfg_has_section(const char* section, const fcfg* reader);
// FCFG_FOUND and the value copied (NUL-terminated, cut to length - 1);
// FCFG_NO_SECTION; FCFG_NO_KEY.
int fcfg_get_string(const char* section, const char* key, char* dst, size_t length, const fcfg* reader);
// FCFG_FOUND and the number; FCFG_NO_SECTION; FCFG_NO_KEY; FCFG_BAD_VALUE.
int fcfg_get_int(const char* section, const char* key, long long* out, const fcfg* reader);
// The number, or 0 after "<\"%s:%s:%d\" is not exist!>\n".
long long fcfg_get_int_or_zero(const char* section, const char* key, const fcfg* reader);

// Parses one number value: optional spaces, optional sign, decimal digits or
// "0x" and hexadecimal digits, optional trailing spaces. Returns true when the
// text is exactly such a number.
bool fcfg_parse_number(std::string_view text, long long* out);
