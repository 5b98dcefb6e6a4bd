// Millisecond clock of the recorder.
//
// The value is (seconds modulo 1000) * 1000 + milliseconds of the board's
// monotonic clock, so it runs from 0 to 999,999 and wraps every 1,000 s. It
// rides on the monotonic clock, never on the wall clock: a clock set from GPS
// must not stretch or shrink an interval.
#pragma once

#include <cstdint>

inline constexpr unsigned SYSTEM_MSEC_WRAP = 1000000;

int system_get_msec();
// now - start, plus 1,000,000 when the clock wrapped between them. For
// intervals shorter than 1,000 s.
unsigned system_diff_msec(unsigned start, unsigned now);
