#include "recorder/system/system_time.h"

#include "common/board_clock.h"

int system_get_msec() {
    // (seconds modulo 1000) * 1000 + milliseconds, from the monotonic clock.
    return static_cast<int>(bclock::mono_ms() % SYSTEM_MSEC_WRAP);
}

unsigned system_diff_msec(unsigned start, unsigned now) {
    if (now < start) return now + SYSTEM_MSEC_WRAP - start;
    return now - start;
}
