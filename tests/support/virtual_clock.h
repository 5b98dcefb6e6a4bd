// Virtual time for modules with timed rules: sleeps advance the clock at once.
#pragma once

#include "common/board_clock.h"

#include <atomic>
#include <cstdint>

namespace testing_board {

class VirtualClock : public bclock::Source {
public:
    explicit VirtualClock(time_t wall_start = 1767225600 /* 2026-01-01 */);
    ~VirtualClock() override;

    int64_t mono_ns() override { return mono_.load(); }
    struct timespec realtime() override;
    int set_realtime(const struct timespec& ts) override;
    void sleep_ns(int64_t ns) override { advance_ns(ns); }

    void advance_ns(int64_t ns);
    void advance_ms(int64_t ms) { advance_ns(ms * 1000000); }

private:
    std::atomic<int64_t> mono_{1000000000};
    std::atomic<int64_t> wall_offset_;  // wall = mono + offset
};

}  // namespace testing_board
