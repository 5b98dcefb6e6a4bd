/*
 * Keeps one monotonic counter and a wall offset added to it, so advancing the counter moves both
 * clocks, while setting the wall time changes only the offset.
 */
#include "virtual_clock.h"

namespace testing_board {

// The counter starts at one second, so that second is taken off for realtime() to begin exactly at
// wall_start.
VirtualClock::VirtualClock(time_t wall_start)
    : wall_offset_(static_cast<int64_t>(wall_start) * 1000000000LL - 1000000000LL) {
    bclock::set_source(this);
}

VirtualClock::~VirtualClock() { bclock::set_source(nullptr); }

timespec VirtualClock::realtime() {
    int64_t ns = mono_.load() + wall_offset_.load();
    timespec ts;
    ts.tv_sec = ns / 1000000000LL;
    ts.tv_nsec = ns % 1000000000LL;
    return ts;
}

int VirtualClock::set_realtime(const timespec& ts) {
    wall_offset_.store(ts.tv_sec * 1000000000LL + ts.tv_nsec - mono_.load());
    return 0;
}

void VirtualClock::advance_ns(int64_t ns) {
    if (ns > 0) mono_.fetch_add(ns);
}

}  // namespace testing_board
