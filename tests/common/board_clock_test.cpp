#include "common/board_clock.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

using testing_board::BoardRoot;

TEST(BoardClock, SettingTheClockMovesOnlyTheBoardsOffset) {
    BoardRoot board;
    time_t host_before = ::time(nullptr);
    ASSERT_EQ(bclock::set_time(946684800), 0);  // 2000-01-01
    time_t board_now = bclock::now();
    EXPECT_GE(board_now, 946684800);
    EXPECT_LT(board_now, 946684800 + 5);
    time_t host_after = ::time(nullptr);
    EXPECT_GE(host_after, host_before);
    EXPECT_LT(host_after - host_before, 5) << "the host clock moved";
    EXPECT_TRUE(board.exists("/var/clock/offsets"));
}

TEST(BoardClock, HardwareClockFollowsSystohcAndHctosys) {
    BoardRoot board;
    ASSERT_EQ(bclock::set_time(1700000000), 0);
    ASSERT_EQ(bclock::hwclock_systohc(), 0);
    EXPECT_NEAR(static_cast<double>(bclock::hwclock_read()), 1700000000.0, 3.0);
    ASSERT_EQ(bclock::set_time(1800000000), 0);
    ASSERT_EQ(bclock::hwclock_hctosys(), 0);
    EXPECT_NEAR(static_cast<double>(bclock::now()), 1700000000.0, 3.0);
    EXPECT_TRUE(board.refused().empty());
}

TEST(BoardClock, IntervalsIgnoreWallClockSets) {
    BoardRoot board;
    int64_t m0 = bclock::mono_ms();
    ASSERT_EQ(bclock::set_time(100), 0);
    int64_t m1 = bclock::mono_ms();
    EXPECT_GE(m1, m0);
    EXPECT_LT(m1 - m0, 1000);
}

TEST(BoardClock, VirtualSourceRunsOnVirtualTime) {
    testing_board::VirtualClock vc(1000000);
    int64_t m0 = bclock::mono_ms();
    bclock::sleep_ms(60000);  // returns at once
    EXPECT_EQ(bclock::mono_ms() - m0, 60000);
    EXPECT_EQ(bclock::now(), 1000000 + 60);
    bclock::set_time(5);
    EXPECT_EQ(bclock::now(), 5);
    EXPECT_EQ(bclock::mono_ms() - m0, 60000);
}

// The one-second tick on virtual time: ticks on the wall clock's seconds,
// and a set of the clock ends the wait with no time passing.
TEST(BoardClock, SecondTickFollowsTheWallClockAndBreaksWhenItIsSet) {
    testing_board::VirtualClock vc(1000000);
    bclock::SecondTick tick;
    tick.arm();
    EXPECT_EQ(tick.wait(), 1);
    EXPECT_EQ(bclock::realtime().tv_sec, 1000001);
    EXPECT_EQ(bclock::realtime().tv_nsec, 0);
    EXPECT_EQ(tick.wait(), 1);
    EXPECT_EQ(bclock::now(), 1000002);

    struct {
        time_t to_sec;
        long to_nsec;
    } const sets[] = {{1003600, 500000000}, {999000, 0}};
    for (const auto& set : sets) {
        timespec ts{};
        ts.tv_sec = set.to_sec;
        ts.tv_nsec = set.to_nsec;
        ASSERT_EQ(bclock::set_realtime(ts), 0);
        const int64_t mono = bclock::mono_ns();
        EXPECT_EQ(tick.wait(), 0) << set.to_sec;
        EXPECT_EQ(bclock::mono_ns(), mono) << "the wait after a set took time";
        EXPECT_EQ(tick.wait(), 1) << set.to_sec;
        EXPECT_EQ(bclock::realtime().tv_sec, set.to_sec + 1);
        EXPECT_EQ(bclock::realtime().tv_nsec, set.to_nsec);
    }
}

// On the simulated board's own clock: a set by any program of the board
// (the shared offset) ends the wait, which a timer on the host clock never
// sees.
TEST(BoardClock, SecondTickOnTheBoardClockBreaksWhenTheBoardClockIsSet) {
    BoardRoot board;
    EXPECT_FALSE(bclock::system_clock());
    bclock::SecondTick tick;
    tick.arm();
    const time_t set_to = bclock::now() + 3600;
    ASSERT_EQ(bclock::set_time(set_to), 0);
    EXPECT_EQ(tick.wait(), 0);
    EXPECT_EQ(tick.wait(), 1);  // one second on from the new time
    EXPECT_GE(bclock::now(), set_to + 1);
    EXPECT_LT(bclock::now(), set_to + 3600);
}
