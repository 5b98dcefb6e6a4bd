// Board time that runs as the host's, with a ledger of the sleeps each
// thread asked for through the board clock: what a wait cost, whatever the
// machine's load.
#pragma once

#include "common/board_clock.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace testing_board {

class SleepLedger : public bclock::Source {
public:
    SleepLedger() : offset_ns_(ns_of(bclock::realtime()) - host_ns(CLOCK_REALTIME)) {}
    int64_t mono_ns() override { return host_ns(CLOCK_MONOTONIC); }
    struct timespec realtime() override {
        const int64_t t = host_ns(CLOCK_REALTIME) + offset_ns_;
        return {static_cast<time_t>(t / 1000000000), static_cast<long>(t % 1000000000)};
    }
    int set_realtime(const struct timespec&) override { return -1; }
    void sleep_ns(int64_t ns) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back({std::this_thread::get_id(), mono_ns(), ns});
        }
        if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }
    // The sleep the calling thread asked for between from and until, in ms.
    int64_t slept_here_ms(int64_t from, int64_t until) {
        std::lock_guard lock(mutex_);
        int64_t ns = 0;
        for (const Sleep& z : sleeps_)
            if (z.thread == std::this_thread::get_id() && z.start >= from && z.start < until) ns += z.ns;
        return ns / 1000000;
    }
    // The most sleep one thread other than the caller asked for from `from`
    // on, in sleeps it began before `until`, in ms.
    int64_t most_slept_ms(int64_t from, int64_t until) {
        std::lock_guard lock(mutex_);
        std::map<std::thread::id, int64_t> per;
        for (const Sleep& z : sleeps_)
            if (z.thread != std::this_thread::get_id() && z.start < until && z.start + z.ns > from)
                per[z.thread] += z.start + z.ns - std::max(z.start, from);
        int64_t most = 0;
        for (const auto& [t, ns] : per) most = std::max(most, ns);
        return most / 1000000;
    }

private:
    struct Sleep {
        std::thread::id thread;
        int64_t start, ns;
    };
    static int64_t ns_of(const struct timespec& ts) { return ts.tv_sec * 1000000000LL + ts.tv_nsec; }
    static int64_t host_ns(clockid_t id) {
        struct timespec ts{};
        clock_gettime(id, &ts);
        return ns_of(ts);
    }
    const int64_t offset_ns_;
    std::mutex mutex_;
    std::vector<Sleep> sleeps_;
};

}  // namespace testing_board
