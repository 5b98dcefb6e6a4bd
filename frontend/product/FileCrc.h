// File CRC check: files that carry a CRC-32 of themselves in their header.
//
// Layout: bytes 0..11 header, 12..15 the stored CRC (little-endian, counted
// as zeros while computing), 16..headerLength-1 more header, then the body.
// The CRC is CRC-32/CD-ROM-EDC (polynomial 0x8001801B, reflected 0xD8018001,
// initial value 0, no final XOR): "123456789" gives 0x6EC2EDC4.
#pragma once

#include <cstddef>
#include <cstdint>

namespace filecrc {

inline constexpr size_t kMinHeader = 16;
inline constexpr size_t kMaxHeader = 1024;
inline constexpr size_t kKeyFileHeader = 640;

// Runs the CRC over length bytes, starting from crc.
uint32_t updateCRC(const uint8_t* bytes, size_t length, uint32_t crc);

// Reads from fd's current position to the end of the file and checks that
// the stored CRC equals both the computed one and `expected`. A header
// length outside 16..1024 or a read error gives false.
bool checkCRCFile(int fd, size_t headerLength, uint32_t expected);

// Opens the board path and checks it with a 640-byte header.
bool verifyKeyFile(const char* path, uint32_t expected);

}  // namespace filecrc
