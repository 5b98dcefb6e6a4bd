// A reader of the stream queue as the outside streaming server must read it
// (the writer's protocol is in recorder/encoder/encoder_stream_queue_layout.h):
// it follows the push index from the valid end, copies each unit out, drops
// a copy whose entry left the valid range while it was being made, starts
// again at the valid end when the writer lapped it, and checks every unit it
// keeps: start code, lengths, no audio, and H.264 behind the header.
#pragma once

#include <cstdint>
#include <vector>

#include "common/fsh.h"

namespace board_stream {

struct Unit {
    uint32_t index = 0;
    FSH fsh{};
    std::vector<uint8_t> video;
};

struct Stats {
    uint64_t units = 0;     // units kept
    uint64_t dropped = 0;   // copies overtaken by the writer while made
    uint64_t lapped = 0;    // restarts at the valid end
    uint64_t bad = 0;       // units that failed a check although still valid
};

class StreamReader {
public:
    // base: the attached segment (read only is enough).
    explicit StreamReader(const void* base) : base_(static_cast<const uint8_t*>(base)) {}

    // 1: out holds the next unit, checked; 0: nothing new now; -1: a unit
    // in the valid range failed its checks (counted in stats().bad; the
    // reader moves past it).
    int next(Unit& out);
    const Stats& stats() const { return stats_; }
    // What was wrong with the last bad unit.
    const char* last_error() const { return error_; }

private:
    bool resync(uint32_t valid_end, uint32_t push);

    const uint8_t* base_;
    bool started_ = false;
    uint32_t pos_ = 0;     // next entry to read
    uint32_t expect_ = 0;  // loop tag that entry pos_ carries when written for this pass
    Stats stats_;
    const char* error_ = "";
};

// Checks one copied unit against its entry size. nullptr when sound, else
// what is wrong.
const char* check_unit(const uint8_t* unit, uint32_t size);

}  // namespace board_stream
