// The video reader's timed rules: the start delay, the catch-up delay and
// the per-frame rate control on virtual time, and the clamp on delays taken
// from file data.
#include "common/board_fs.h"
#include "common/msgq.h"
#include "recorder/playback/playback.manager.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system_time.h"
#include "recording_fixture.h"
#include "tests/support/board_root.h"
#include "tests/support/sleep_ledger.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sys/ipc.h>
#include <thread>

namespace {

// Virtual time that counts the sleeps taken on it.
class CountingClock : public testing_board::VirtualClock {
public:
    void sleep_ns(int64_t ns) override {
        ++sleeps;
        VirtualClock::sleep_ns(ns);
    }
    int sleeps = 0;
};

TEST(PlaybackTiming, StartDelayFollowsTheStreamsStartValues) {
    struct Case {
        const char* name;
        int streams;
        float s0, s1, f0, f1;
        int k;
        int want;
        bool used0, used1;
    } cases[] = {
        {"one stream, start 0", 1, 0, -1, 33.3f, 0, 0, 33, true, false},
        {"one stream, later start at 30 fps", 1, 2, -1, 33.3f, 0, 0, 66, true, false},
        {"one stream, later start at 25 fps", 1, 2, -1, 40, 0, 0, 40, true, false},
        {"one stream, start used", 1, -1, -1, 33.3f, 0, 0, 0, false, false},
        {"two streams, front frame, S0 0 and S1 2", 2, 0, 2, 33.37f, 33.37f, 0, 33 + 100, true, true},
        {"two streams, front frame, S0 5 at 25 fps", 2, 5, -1, 40, 40, 0, 200, true, false},
        {"two streams, front frame, S0 2", 2, 2, -1, 33.3f, 33.3f, 0, 133, true, false},
        {"two streams, front frame, S0 between 0 and 1", 2, 0.5f, -1, 33.3f, 33.3f, 0, 0, false, false},
        {"two streams, rear frame, S1 0 and S0 1", 2, 1, 0, 33.3f, 33.3f, 1, 33 + 166, true, true},
        {"two streams, rear frame, S1 5 at 15 fps", 2, -1, 5, 66.6f, 66.6f, 1, 66, false, true},
    };
    for (const auto& c : cases) {
        playback_start_values v{c.streams, {c.s0, c.s1}, {c.f0, c.f1}};
        EXPECT_EQ(playback_start_delay_ms(v, c.k), c.want) << c.name;
        EXPECT_EQ(v.start[0] == -1.0f, c.used0 || c.s0 == -1) << c.name;
        EXPECT_EQ(v.start[1] == -1.0f, c.used1 || c.s1 == -1) << c.name;
        // Used values delay nothing more.
        EXPECT_EQ(playback_start_delay_ms(v, c.k), 0) << c.name;
    }
}

TEST(PlaybackTiming, CatchUpDelayAfterSkippedFrames) {
    struct Case {
        int d;
        float f;
        int k, r, want;
    } cases[] = {
        {0, 33.5f, 10, 0, 1005}, {0, 40, 10, 0, 400},    {0, 40, 10, 1, 0},     {0, 66.5f, 10, 0, 2660},
        {0, 66.5f, 10, 1, 2327}, {0, 50, 10, 0, 50},     {0, 20, 10, 0, 0},     {1, 33.5f, 4, 0, 804},
        {1, 66.5f, 4, 1, 1596},  {1, 66.5f, 4, 0, 1928}, {1, 51, 4, 0, 51},     {1, 40, 4, 0, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(playback_catchup_delay_ms(c.d, c.f, c.k, c.r), c.want)
            << "stream " << c.d << " F " << c.f << " k " << c.k << " R " << c.r;
}

TEST(PlaybackTiming, RateControlWaitsForTheFrameIntervalInMillisecondSleeps) {
    CountingClock clock;
    bclock::set_source(&clock);
    // Just pushed: wait until more than F - 1 ms passed.
    unsigned last = static_cast<unsigned>(system_get_msec());
    EXPECT_EQ(playback_rate_control(33.33f, last), 33);
    // Pushed long ago: at once.
    clock.advance_ms(500);
    EXPECT_EQ(playback_rate_control(33.33f, last), 0);
    // Never more than 41 sleeps, whatever the interval.
    last = static_cast<unsigned>(system_get_msec());
    EXPECT_EQ(playback_rate_control(200.0f, last), 41);
    // Across the clock's wrap at 1,000 s.
    clock.advance_ms(1000000 - system_get_msec() - 10);
    last = static_cast<unsigned>(system_get_msec());
    EXPECT_EQ(playback_rate_control(40.0f, last), 40);
    bclock::set_source(nullptr);
}

// A recording whose stream header says the front track starts 3000 frames
// late: a hundred seconds at 30 fps, far more than a delay may take.
TEST(PlaybackTiming, DelaysFromFileDataAreClampedAndEndAtOnceOnStop) {
    testing_board::BoardRoot root;
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
    config_set_avi(1);
    pbfx::FakePlatform fake;
    playback_platform platform = fake.make();
    playback_set_platform(&platform);
    pbfx::Spec spec;
    spec.frames = 60;
    pbfx::write_recording("/mnt/SD0/NORMAL/late.avi", spec);
    std::ifstream in(root.host("/mnt/SD0/NORMAL/late.avi"), std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t strh = 0;
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], "strh", 4) == 0) {
            strh = i + 8;
            break;
        }
    ASSERT_GT(strh, 0u);
    const uint32_t start = 3000;
    std::memcpy(&b[strh + 28], &start, 4);  // dwStart
    root.write("/mnt/SD0/NORMAL/late.avi", std::string(b.begin(), b.end()));

    auto t0 = std::chrono::steady_clock::now();
    playback_open_file("/mnt/SD0/NORMAL/late.avi");
    // 30 s only tell the clamped start from the 100 s one on a slow machine.
    while (fake.pushes() == 0 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto first_push = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(fake.pushes(), 1u) << "the 100 s start was not clamped";
    EXPECT_GE(first_push, std::chrono::milliseconds(PLAYBACK_DELAY_LIMIT_MS - 100));
    playback_stop();

    // Stopped while the delay runs: the stop does not wait for it, and no
    // reader sleeps on through the rest of it.
    testing_board::SleepLedger ledger;
    bclock::set_source(&ledger);
    playback_open_file("/mnt/SD0/NORMAL/late.avi");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t stop0 = ledger.mono_ns();
    playback_stop();
    const int64_t stop1 = ledger.mono_ns();
    bclock::set_source(nullptr);
    EXPECT_LT(ledger.most_slept_ms(stop0, stop1), PLAYBACK_DELAY_LIMIT_MS / 2) << "a reader slept on in its delay";
    playback_set_platform(nullptr);
    msgq_remove();
}

}  // namespace
