// Little-endian fields and four-character codes, for code that reads and
// writes a file's bytes itself: the recordings' RIFF chunks (header area,
// data list, index), the card's boot sector and file-system information.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

inline uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void put_le16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void put_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Four-character codes: chunk identifiers, list and form types.
inline void put_fourcc(uint8_t* p, const char* cc) { std::memcpy(p, cc, 4); }
inline bool is_fourcc(const uint8_t* p, const char* cc) { return std::memcmp(p, cc, 4) == 0; }
// The same without regard to case (the form of a RIFF file, "RIFF" and "AVI ").
inline bool is_fourcc_nocase(const uint8_t* p, const char* cc) {
    for (int i = 0; i < 4; ++i)
        if (std::tolower(p[i]) != std::tolower(static_cast<unsigned char>(cc[i]))) return false;
    return true;
}

// The identifier of a stream's chunks in a recording's data list: the last
// two decimal digits of the stream number and the kind, "dc" (video), "wb"
// (sound) or "tx" (text).
inline void avi_chunk_id(char out[4], int stream, const char* kind) {
    char tmp[8];
    std::snprintf(tmp, sizeof tmp, "%02d%s", stream % 100, kind);
    std::memcpy(out, tmp, 4);
}
