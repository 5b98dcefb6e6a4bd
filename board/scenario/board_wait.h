// Waits of the board's programs. A wait ends at its due time, when one of
// its descriptors becomes readable, or the moment someone calls wake() (a
// signal handler, another thread), so a program of the board sleeps until
// its next due moment instead of waking every few milliseconds to look at a
// flag.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace board_wait {

class Waker {
public:
    Waker();
    ~Waker();
    Waker(const Waker&) = delete;
    Waker& operator=(const Waker&) = delete;

    // Ends the wait under way, or else the next one. Async-signal-safe and
    // callable from any thread.
    void wake() const noexcept;
    // What ended a wait when no descriptor did.
    static constexpr int kTimeUp = -1;
    static constexpr int kWoken = -2;  // wake(), or a signal's handler
    static constexpr size_t kMostFds = 7;
    // Waits up to timeout_ms (< 0: no bound) for wake() or for one of fds
    // (< 0 entries are left out; at most kMostFds) to become readable. Returns the index in
    // fds of the first readable one, or kTimeUp or kWoken.
    int wait(int64_t timeout_ms, std::initializer_list<int> fds = {}) const;

private:
    int fd_ = -1;
};

// The process's own waker, there before main() runs: the one its signal
// handlers wake.
Waker& process();

// Sleeps until the board's clock reaches at_s, or until stop is set (by a
// handler or thread that then wakes process()). Returns false when stop was
// set first. Between its looks at the board's clock it sleeps on the host's
// time; a test that runs the board's clock on virtual time wakes process()
// after it moves the clock.
bool sleep_until(double at_s, const std::atomic<bool>& stop);
// The same on the scenario's time (which the scenario's wait lines hold):
// it sleeps through to the moment at_s comes when the holds before it have
// ended, and looks again every 50 ms while one of them still holds.
bool sleep_until_scenario(double at_s, const std::atomic<bool>& stop);

}  // namespace board_wait
