/*
 * Checks files against the CRC held in their own header. verifyKeyFile opens the file and hands
 * the descriptor to checkCRCFile, which runs updateCRC over the header and then over the body,
 * block by block, in one continuous sum.
 */
#include "frontend/product/FileCrc.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/board_fs.h"
#include "common/log.h"

namespace filecrc {
namespace {

constexpr uint32_t kReflectedPoly = 0xD8018001u;  // 0x8001801B bit-reversed

// Entry i is the effect of eight single-bit steps on the byte i. For 128, seven shifts leave 1,
// and the eighth step yields the polynomial itself, so t[128] is 0xD8018001.
constexpr std::array<uint32_t, 256> makeTable() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int b = 0; b < 8; ++b) v = (v & 1) ? (v >> 1) ^ kReflectedPoly : v >> 1;
        t[i] = v;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kTable = makeTable();

// One read, retried on EINTR; a non-blocking descriptor with nothing yet
// (EAGAIN) waits for data instead of counting as the end of the file.
ssize_t readSome(int fd, uint8_t* buf, size_t n) {
    for (;;) {
        ssize_t r = ::read(fd, buf, n);
        if (r >= 0) return r;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            // After a wait of up to 1000 ms the read is tried again, also when no data came.
            if (::poll(&p, 1, 1000) < 0 && errno != EINTR) return -1;
            continue;
        }
        return -1;
    }
}

// Reads until n bytes are held or the file ends; -1 on a read error.
ssize_t readFull(int fd, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        // A read may deliver less than asked, so each one continues behind the bytes already held.
        ssize_t r = readSome(fd, buf + got, n - got);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace

uint32_t updateCRC(const uint8_t* bytes, size_t length, uint32_t crc) {
    // Nothing is inverted at the start or end, so a result can be passed back in as crc to
    // continue with the next block.
    for (size_t i = 0; i < length; ++i) crc = kTable[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

bool checkCRCFile(int fd, size_t headerLength, uint32_t expected) {
    // The lower limit makes sure bytes 12 to 15 belong to the header, the upper one that it fits
    // into buf.
    if (headerLength < kMinHeader || headerLength > kMaxHeader) {
        ::dlog::ui_printf("checkCRCFile", "checkCRCFile", __LINE__, "header length %zu out of range", headerLength);
        return false;
    }
    uint8_t buf[kMaxHeader] = {};
    if (readFull(fd, buf, headerLength) < 0) return false;
    // Lowest byte first: 01 02 03 04 gives 0x04030201. It must be taken before the bytes are
    // zeroed.
    uint32_t stored = uint32_t(buf[12]) | uint32_t(buf[13]) << 8 | uint32_t(buf[14]) << 16 | uint32_t(buf[15]) << 24;
    std::memset(buf + 12, 0, 4);
    uint32_t crc = updateCRC(buf, headerLength, 0);
    for (;;) {
        ssize_t r = readSome(fd, buf, sizeof buf);
        if (r < 0) return false;
        if (r == 0) break;
        crc = updateCRC(buf, static_cast<size_t>(r), crc);
    }
    ::dlog::ui_printf("checkCRCFile", "checkCRCFile", __LINE__, "Reading CRC : 0x%08X, Calc CRC:0x%08X", stored, crc);
    return stored == crc && stored == expected;
}

bool verifyKeyFile(const char* path, uint32_t expected) {
    int fd = bfs::open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        ::dlog::ui_printf("verifyKeyFile", "verifyKeyFile", __LINE__, "[%s] cannot open file.", path);
        return false;
    }
    bool ok = checkCRCFile(fd, kKeyFileHeader, expected);
    ::close(fd);
    if (ok) {
        ::dlog::ui_printf("verifyKeyFile", "verifyKeyFile", __LINE__, "Success CRC");
        return true;
    }
    ::dlog::ui_printf("verifyKeyFile", "verifyKeyFile", __LINE__, "%s file CRC error", path);
    return false;
}

}  // namespace filecrc
