// Board clock: every wall-clock read and set, and every interval.
//
// On the device the wall clock is the system clock and the hardware clock is
// set with hwclock. Under the simulated board, setting the clock moves an
// offset kept in BOARD_ROOT/var/clock (shared by every program of the board);
// the host clock is never set. Intervals, time-outs and polling use the
// monotonic clock, so a clock set from GPS never stretches a timer.
//
// Modules with timed rules read time and sleep through this seam; a test can
// install its own Source to run them on virtual time.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/time.h>

namespace bclock {

class Source {
public:
    virtual ~Source() = default;
    virtual int64_t mono_ns() = 0;
    virtual struct timespec realtime() = 0;
    virtual int set_realtime(const struct timespec& ts) = 0;
    virtual void sleep_ns(int64_t ns) = 0;
};

// Installs a source for this process (nullptr restores the board's clock).
void set_source(Source* source);

int64_t mono_ns();
int64_t mono_us();
int64_t mono_ms();
void sleep_ms(int64_t ms);
void sleep_us(int64_t us);

struct timespec realtime();
time_t now();
int gettimeofday(struct timeval* tv);
// stime / settimeofday. Returns 0 or -1.
int set_realtime(const struct timespec& ts);
int set_time(time_t t);

// hwclock -w: the hardware clock takes the wall clock.
int hwclock_systohc();
// hwclock -s: the wall clock takes the hardware clock.
int hwclock_hctosys();
// The hardware clock's current time.
time_t hwclock_read();

// True when the wall clock is the system's own: on the device, with no
// source installed.
bool system_clock();

// A tick each second of this wall clock, the first one second after arm();
// setting the clock ends a wait at once and the ticks go on one second after
// the new time. It does on this clock what a timerfd on CLOCK_REALTIME with
// TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET does on the system clock.
class SecondTick {
public:
    void arm();
    // 1 at a tick; 0 when the clock was set (the tick is armed again).
    int wait();

private:
    int64_t next_ns_ = 0;            // the next tick on the wall clock
    int64_t wall_minus_mono_ns_ = 0;  // the wall clock's distance to the monotonic one
};

}  // namespace bclock
