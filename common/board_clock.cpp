/*
 * Supplies monotonic time, wall time and sleeping through one replaceable Source, with BoardSource
 * as the default. On a simulated board, BoardSource never sets the host clock: system and hardware
 * time are offsets from it, held in a mapped file that the board's programs share. The hwclock
 * functions run the real tool only when neither a simulation nor a replaced source is active;
 * otherwise they work on those offsets. SecondTick builds on the same calls to report each passing
 * second and any setting of the wall clock.
 */
#include "board_clock.h"

#include "board_fs.h"
#include "command.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>

namespace bclock {
namespace {

constexpr int64_t kNs = 1000000000LL;

int64_t ts_ns(const timespec& ts) { return ts.tv_sec * kNs + ts.tv_nsec; }
timespec ns_ts(int64_t ns) {
    timespec ts;
    ts.tv_sec = ns / kNs;
    ts.tv_nsec = ns % kNs;
    // Division truncates toward zero, but tv_nsec must lie in 0 to 999999999. For -1 ns the
    // quotient is 0 and the remainder -1, which becomes -1 s and 999999999 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += kNs;
        ts.tv_sec -= 1;
    }
    return ts;
}

int64_t host_realtime_ns() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts_ns(ts);
}

// The simulated board's clock state: two offsets from the host clock in one
// small shared file, so every program of the board sees the same time.
struct SharedOffsets {
    std::atomic<int64_t> system_ns;
    std::atomic<int64_t> hardware_ns;
};

class BoardSource : public Source {
public:
    int64_t mono_ns() override {
        timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts_ns(ts);
    }
    timespec realtime() override {
        SharedOffsets* o = offsets();
        int64_t off = o ? o->system_ns.load() : 0;
        return ns_ts(host_realtime_ns() + off);
    }
    int set_realtime(const timespec& ts) override {
        if (!bfs::simulated()) return clock_settime(CLOCK_REALTIME, &ts);
        SharedOffsets* o = offsets();
        if (!o) return -1;
        // Only the distance to the host clock is stored, so the set time runs on by itself.
        // Setting the clock one hour ahead stores 3600000000000.
        o->system_ns.store(ts_ns(ts) - host_realtime_ns());
        return 0;
    }
    void sleep_ns(int64_t ns) override {
        if (ns > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
    }

    // Returns the shared offsets of the current board root, or null on a real board or when the
    // file cannot be mapped. The mapping is kept and replaced only when the root changes; the
    // mutex keeps two threads from mapping at once.
    SharedOffsets* offsets() {
        if (!bfs::simulated()) return nullptr;
        std::lock_guard lock(mutex_);
        const std::string& root = bfs::root();
        if (mapped_ && root == mapped_root_) return mapped_;
        if (mapped_) {
            ::munmap(mapped_, sizeof(SharedOffsets));
            mapped_ = nullptr;
        }
        bfs::mkdirs("/var/clock");
        int fd = bfs::open("/var/clock/offsets", O_RDWR | O_CREAT, 0644);
        if (fd < 0) return nullptr;
        // A new file grows to full size with zero bytes, so both clocks start equal to the host's;
        // a file already that size keeps its offsets.
        if (ftruncate(fd, sizeof(SharedOffsets)) != 0) {
            ::close(fd);
            return nullptr;
        }
        void* p = ::mmap(nullptr, sizeof(SharedOffsets), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) return nullptr;
        mapped_ = static_cast<SharedOffsets*>(p);
        mapped_root_ = root;
        return mapped_;
    }

private:
    std::mutex mutex_;
    SharedOffsets* mapped_ = nullptr;
    std::string mapped_root_;
};

BoardSource& board_source() {
    static BoardSource s;
    return s;
}

std::atomic<Source*> g_source{nullptr};

Source& src() {
    Source* s = g_source.load();
    return s ? *s : board_source();
}

}  // namespace

// The source is not owned and must outlive its use here; null brings back the board's own source.
void set_source(Source* source) { g_source.store(source); }

int64_t mono_ns() { return src().mono_ns(); }
int64_t mono_us() { return mono_ns() / 1000; }
int64_t mono_ms() { return mono_ns() / 1000000; }
void sleep_ms(int64_t ms) { src().sleep_ns(ms * 1000000); }
void sleep_us(int64_t us) { src().sleep_ns(us * 1000); }

timespec realtime() { return src().realtime(); }
time_t now() { return realtime().tv_sec; }
int gettimeofday(struct timeval* tv) {
    timespec ts = realtime();
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
}
int set_realtime(const timespec& ts) { return src().set_realtime(ts); }
int set_time(time_t t) {
    timespec ts{};
    ts.tv_sec = t;
    return set_realtime(ts);
}

bool system_clock() { return g_source.load() == nullptr && !bfs::simulated(); }

int hwclock_systohc() {
    if (system_clock())
        return cmd::run({"/sbin/hwclock", "-w"}) == 0 ? 0 : -1;
    cmd::log_command("hwclock -w");
    SharedOffsets* o = board_source().offsets();
    if (!o) return -1;
    // Taken from realtime() rather than from the stored system offset, so the time of a replaced
    // source is saved as well.
    o->hardware_ns.store(ts_ns(realtime()) - host_realtime_ns());
    return 0;
}

int hwclock_hctosys() {
    if (system_clock())
        return cmd::run({"/sbin/hwclock", "-s"}) == 0 ? 0 : -1;
    cmd::log_command("hwclock -s");
    SharedOffsets* o = board_source().offsets();
    if (!o) return -1;
    // Goes through set_realtime, so a replaced source receives the hardware time too.
    return set_realtime(ns_ts(host_realtime_ns() + o->hardware_ns.load()));
}

time_t hwclock_read() {
    SharedOffsets* o = board_source().offsets();
    int64_t off = o ? o->hardware_ns.load() : 0;
    return ns_ts(host_realtime_ns() + off).tv_sec;
}

namespace {

// The wall clock and its distance to the monotonic clock, read close
// together: a read cut by a long preemption is taken again.
void read_wall(int64_t& wall_ns, int64_t& wall_minus_mono_ns) {
    for (int i = 0;; ++i) {
        const int64_t before = mono_ns();
        wall_ns = ts_ns(realtime());
        const int64_t after = mono_ns();
        wall_minus_mono_ns = wall_ns - after;
        // Accepts a pair read within 5 ms; the fourth try is taken whatever it cost, so a busy
        // host cannot keep the loop going.
        if (after - before < 5000000 || i == 3) return;
    }
}

}  // namespace

// Call this before the first wait: it sets both the first deadline, one second from now, and the
// clock distance that wait compares with.
void SecondTick::arm() {
    int64_t wall = 0;
    read_wall(wall, wall_minus_mono_ns_);
    next_ns_ = wall + kNs;
}

// Returns 1 when the next second is reached and 0 when the wall clock was set, in which case the
// tick has been armed again from the new time.
int SecondTick::wait() {
    // A wall clock that moved against the monotonic one by more than this
    // since the last look was set; a slow slew of the host clock is not.
    constexpr int64_t kSetNs = 50000000;
    constexpr int64_t kStepNs = 50000000;
    for (;;) {
        int64_t wall = 0, distance = 0;
        read_wall(wall, distance);
        const int64_t moved = distance - wall_minus_mono_ns_;
        if (moved > kSetNs || moved < -kSetNs) {
            arm();
            return 0;
        }
        // The reference follows at every look, so small drifts do not add up to a false report of
        // a set clock.
        wall_minus_mono_ns_ = distance;
        // Seconds missed during a delay are merged into one return: with the deadline at 10 s and
        // the wall at 12.3 s, the next deadline becomes 13 s.
        if (wall >= next_ns_) {
            while (next_ns_ <= wall) next_ns_ += kNs;
            return 1;
        }
        // Sleeps at most 50 ms at a time, so a clock set in the middle of a second is noticed
        // soon.
        src().sleep_ns(std::min(next_ns_ - wall, kStepNs));
    }
}

}  // namespace bclock
