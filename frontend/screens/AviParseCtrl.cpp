/*
 * Walks an AVI file from its start and picks out the main header, the movie list and the index.
 * After Open, getRiffChunk must come first, because it leaves the stream behind the 12-byte file
 * header where the chunks begin. getMoviChunk then returns once at the main header and, called
 * again, at the movie list, whose end getIdx1Chunk needs. The readers share the failed flag: once
 * a read fails they return 0, so a caller can read several values and test once.
 */
#include "frontend/screens/AviParseCtrl.h"

#include "common/board_fs.h"
#include "common/log.h"

#include <cstring>
#include <sys/stat.h>

#define PLOG(fmt, ...) ::dlog::ui_printf(name.c_str(), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Puts the first character in the lowest byte, as readU32 does with the file's bytes, so the two
// compare directly: "movi" is 0x69766F6D.
constexpr uint32_t fourcc(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

enum StreamType { kNone = -1, kVideo = 0, kAudio = 1, kData = 2 };

}  // namespace

AviParseCtrl::AviParseCtrl() : name("AviParseCtrl") {}

// Objects made from a path log under the class name too, so their lines can
// be told apart in the log.
AviParseCtrl::AviParseCtrl(std::string p) : name("AviParseCtrl"), path(std::move(p)) {}

AviParseCtrl::~AviParseCtrl() = default;

bool AviParseCtrl::Open() {
    stream.reset(bfs::fopen(path.c_str(), "rb"));
    failed = !stream;
    if (!stream) {
        PLOG("open Failure");
        return false;
    }
    return true;
}

void AviParseCtrl::close() { stream.reset(); }

bool AviParseCtrl::good() const { return stream && !failed && !std::feof(stream.get()); }

int64_t AviParseCtrl::tell() const { return stream ? static_cast<int64_t>(std::ftell(stream.get())) : 0; }

uint8_t AviParseCtrl::readByte() {
    if (!stream || failed) return 0;
    int c = std::fgetc(stream.get());
    if (c == EOF) {
        failed = true;
        return 0;
    }
    return static_cast<uint8_t>(c);
}

// The low byte is read in a statement of its own, because the order of two calls within one
// expression is not guaranteed. The bytes 34 12 give 0x1234.
uint16_t AviParseCtrl::readU16() {
    uint16_t lo = readByte();
    return static_cast<uint16_t>(lo | readByte() << 8);
}

uint32_t AviParseCtrl::readU24() {
    uint32_t v = readU16();
    return v | static_cast<uint32_t>(readByte()) << 16;
}

uint32_t AviParseCtrl::readU32() {
    uint32_t v = readU16();
    return v | static_cast<uint32_t>(readU16()) << 16;
}

uint64_t AviParseCtrl::readU64() {
    uint64_t lo = readU32();
    return lo | static_cast<uint64_t>(readU32()) << 32;
}

// When the file ends early, the rest of the buffer is filled with zeros and the result is false.
bool AviParseCtrl::readRaw(void* buffer, size_t n) {
    auto* out = static_cast<uint8_t*>(buffer);
    for (size_t i = 0; i < n; ++i) out[i] = readByte();
    return !failed;
}

// Reads instead of seeking, so running past the end sets failed; a seek beyond the end would
// succeed unnoticed.
void AviParseCtrl::skip(size_t n) {
    for (size_t i = 0; i < n && !failed; ++i) readByte();
}

// Multiplied in 64 bits, since 32 bits would overflow at about 71 minutes. Part seconds are cut
// off: 33333 us times 1800 frames gives 59.
int32_t AviParseCtrl::secondsOf(uint32_t us, uint32_t frames) {
    return static_cast<int32_t>(static_cast<uint64_t>(us) * frames / 1000000u);
}

bool AviParseCtrl::getMoviChunk() {
    int type = kNone;
    for (;;) {
        if (!good()) return false;
        const uint32_t tag = readU32();
        const uint32_t size = readU32();
        if (failed) return false;
        if (tag == fourcc("strf")) {
            // The format block is skipped by the kind of the stream header before it: 40 bytes for
            // video, 18 for audio.
            if (type == kVideo) skip(40);
            else if (type == kAudio) skip(18);
        } else if (tag == fourcc("LIST")) {
            const uint32_t listType = readU32();
            if (listType == fourcc("movi") && size != 0 && !failed) {
                // The list's size counts from its type word, which has just been read, hence the
                // 4. An odd size is followed by a pad byte: with the word at 2044 and size 1001,
                // the end is 3046.
                moviStart = tell() - 4;
                moviEnd = moviStart + size + (size & 1);
                return true;
            }
        } else if (tag == fourcc("avih")) {
            uint32_t h[14];
            for (auto& w : h) w = readU32();
            if (failed) return false;
            width = static_cast<int32_t>(h[8]);
            height = static_cast<int32_t>(h[9]);
            streams = static_cast<int32_t>(h[6]);
            seconds = secondsOf(h[0], h[4]);
            microSecPerFrame = h[0];
            PLOG("WIDTH: %4d HEIGHT: %4d STREAMS: %d\n", width, height, streams);
            PLOG("msPerFrames: %d Seconds:%d", static_cast<int>(microSecPerFrame), seconds);
            // Returning here gives the caller the header values without a search for the movie
            // list; the next call goes on from this position.
            return true;
        } else if (tag == fourcc("strh")) {
            const uint32_t fcc = readU32();
            skip(52);
            if (failed) return false;
            if (fcc == fourcc("vids")) type = kVideo;
            else if (fcc == fourcc("auds")) type = kAudio;
            else if (fcc == fourcc("dats") || fcc == fourcc("txts")) type = kData;
            else {
                PLOG("unknown stream type %X\n", fcc);
                return false;
            }
        }
    }
}

bool AviParseCtrl::getIdx1Chunk() {
    if (!stream || moviEnd <= 0) return false;
    // An earlier read may have run into the end of the file; the seek below places the stream
    // anew.
    failed = false;
    struct stat st {};
    if (bfs::stat(path.c_str(), &st) != 0) return false;
    const int64_t fileSize = st.st_size;
    if (moviEnd + 8 > fileSize) return false;
    if (std::fseek(stream.get(), static_cast<long>(moviEnd), SEEK_SET) != 0) return false;
    const uint32_t tag = readU32();
    uint32_t size = readU32();
    PLOG("\n[movi] : start = %8d end = %8d]", static_cast<int>(moviStart), static_cast<int>(moviEnd));
    // The index is only taken when it is one and ends inside the file.
    if (failed || tag != fourcc("idx1")) return false;
    const int64_t room = fileSize - (moviEnd + 8);
    // A size that runs past the file's end is cut to the bytes present, so a shortened index still
    // gives its whole 16-byte entries.
    if (static_cast<int64_t>(size) > room) size = static_cast<uint32_t>(room);
    // Offsets count from the list's type word, and 8 more bytes step over the chunk's header. With
    // moviStart 2044, offset 4 becomes 2056.
    const int64_t base = moviStart + 8;
    for (uint32_t i = 0; i < size / 16u; ++i) {
        AviIndexEntry e{};
        readRaw(e.chunkId, 4);
        e.flags = readU32();
        const uint32_t off = readU32();
        e.size = readU32();
        if (failed) break;
        e.offset = static_cast<uint32_t>(off + base);
        if (std::memcmp(e.chunkId, "01wb", 4) == 0) audioIndex.push_back(e);
        else if (std::memcmp(e.chunkId, "00dc", 4) == 0) videoIndex.push_back(e);
    }
    return true;
}

bool AviParseCtrl::getRiffChunk() {
    uint8_t b[12];
    readRaw(b, sizeof b);
    if (!failed && std::memcmp(b, "RIFF", 4) == 0 && std::memcmp(b + 8, "AVI ", 4) == 0) return true;
    char text[9];
    // Bytes that cannot be printed become dots, so the log line stays readable.
    for (int i = 0; i < 8; ++i) text[i] = (b[i] >= 0x20 && b[i] < 0x7f) ? static_cast<char>(b[i]) : '.';
    text[8] = 0;
    PLOG("%02X %02X %02X %02X %02X %02X %02X %02X (%s)", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], text);
    return false;
}
