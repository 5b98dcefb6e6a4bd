#include "board/scenario/board_wait.h"

#include "board/scenario/board_scenario.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace board_wait {

Waker::Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Waker::~Waker() {
    if (fd_ >= 0) ::close(fd_);
}

void Waker::wake() const noexcept {
    if (fd_ < 0) return;
    const uint64_t one = 1;
    const int saved = errno;  // a signal handler leaves errno as it found it
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
    errno = saved;
}

int Waker::wait(int64_t timeout_ms, std::initializer_list<int> fds) const {
    std::array<pollfd, kMostFds + 1> p{};
    size_t n = 0;
    p[n++] = {fd_, POLLIN, 0};
    for (int fd : fds)
        if (n < p.size()) p[n++] = {fd, POLLIN, 0};  // a negative descriptor is skipped by poll
    const int ms = timeout_ms < 0 ? -1 : timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int>(timeout_ms);
    const int rc = ::poll(p.data(), n, ms);
    if (rc == 0) return kTimeUp;
    if (rc < 0) return kWoken;  // a signal came (its handler may not wake)
    for (size_t i = 1; i < n; ++i)
        if (p[i].fd >= 0 && p[i].revents) return static_cast<int>(i - 1);
    uint64_t wakes;
    ssize_t r = ::read(fd_, &wakes, sizeof wakes);
    (void)r;
    return kWoken;
}

Waker& process() {
    static Waker* w = new Waker;  // kept to the end: a late signal still finds it
    return *w;
}

namespace {

// Made before main(), so a handler never meets a waker still to be made.
const Waker& g_made = process();

int64_t ms_until(double left_s) {
    return left_s <= 0 ? 0 : static_cast<int64_t>(std::ceil(left_s * 1000.0));
}

}  // namespace

bool sleep_until(double at_s, const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return false;
        const double left = at_s - board_scenario::elapsed_s();
        if (left <= 0) return true;
        process().wait(ms_until(left));
    }
}

bool sleep_until_scenario(double at_s, const std::atomic<bool>& stop) {
    constexpr int64_t kHeldLookMs = 50;
    for (;;) {
        if (stop.load()) return false;
        if (board_scenario::scenario_s() >= at_s) return true;
        const double due = board_scenario::board_time_of(at_s);
        process().wait(due < 0 ? kHeldLookMs : std::max<int64_t>(1, ms_until(due - board_scenario::elapsed_s())));
    }
}

}  // namespace board_wait
