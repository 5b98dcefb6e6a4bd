// Reads the header of one recording for the player: the microseconds per
// frame of the main AVI header (and the stream count, picture size and play
// time), and on request the movie list's place and the index.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AviIndexEntry {
    char chunkId[4];
    uint32_t flags;
    uint32_t offset;  // absolute: points at the chunk's data behind its 8-byte header
    uint32_t size;
};
static_assert(sizeof(AviIndexEntry) == 16);

class AviParseCtrl {
public:
    AviParseCtrl();
    explicit AviParseCtrl(std::string path);
    ~AviParseCtrl();

    bool Open();
    bool getMoviChunk();
    bool getIdx1Chunk();
    bool getRiffChunk();
    void close();

    uint32_t getMicroSecPerFrame() const { return microSecPerFrame; }
    int32_t getStreams() const { return streams; }
    int32_t getSeconds() const { return seconds; }
    int32_t getWidth() const { return width; }
    int32_t getHeight() const { return height; }
    int64_t getMoviStart() const { return moviStart; }
    int64_t getMoviEnd() const { return moviEnd; }
    const std::vector<AviIndexEntry>& getVideoIndex() const { return videoIndex; }
    const std::vector<AviIndexEntry>& getAudioIndex() const { return audioIndex; }
    // Bytes read since the file was opened.
    int64_t tell() const;

    uint8_t readByte();
    uint16_t readU16();
    uint32_t readU24();
    uint32_t readU32();
    uint64_t readU64();
    bool readRaw(void* buffer, size_t n);

    // The play time in whole seconds of a header's two words.
    static int32_t secondsOf(uint32_t microSecPerFrame, uint32_t totalFrames);

private:
    bool good() const;
    void skip(size_t n);

    std::string name;
    std::string path;
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> stream;
    bool failed = false;
    std::vector<AviIndexEntry> videoIndex;
    std::vector<AviIndexEntry> audioIndex;
    int64_t moviStart = 0;
    int64_t moviEnd = 0;
    int32_t streams = 0;
    int32_t seconds = 0;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t microSecPerFrame = 0;
};
