#include "board/scenario/board_wait.h"

#include "board/scenario/board_scenario.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <thread>
#include <unistd.h>

using board_wait::Waker;
using namespace std::chrono_literals;

namespace {

std::atomic<bool>* g_handler_stop = nullptr;

void stop_and_wake(int) {
    if (g_handler_stop) g_handler_stop->store(true);
    board_wait::process().wake();
}

}  // namespace

TEST(BoardWait, WhatEndsAWait) {
    Waker w;
    EXPECT_EQ(w.wait(1), Waker::kTimeUp);

    // Wakes before the wait end it, all at once.
    w.wake();
    w.wake();
    EXPECT_EQ(w.wait(60000), Waker::kWoken);
    EXPECT_EQ(w.wait(0), Waker::kTimeUp) << "the wakes were taken together";

    // A readable descriptor gives its index; negative ones are left out.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    ASSERT_EQ(::write(p[1], "x", 1), 1);
    EXPECT_EQ(w.wait(60000, {-1, p[0]}), 1);
    // A wake that comes with a readable descriptor is kept for the next wait.
    w.wake();
    EXPECT_EQ(w.wait(60000, {p[0]}), 0);
    EXPECT_EQ(w.wait(60000), Waker::kWoken);

    // Another thread ends a wait without bound.
    std::thread t([&] {
        std::this_thread::sleep_for(20ms);
        w.wake();
    });
    EXPECT_EQ(w.wait(-1), Waker::kWoken);
    t.join();
    ::close(p[0]);
    ::close(p[1]);
}

TEST(BoardWait, SleepsUntilTheBoardsTimeOrUntilAHandlerStopsIt) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    std::atomic<bool> stop{false};
    EXPECT_TRUE(board_wait::sleep_until(0, stop)) << "due already";

    // The sleeper sleeps through to its time: an hour of the board's clock
    // that the test moves on at once, waking it.
    auto sleeper = std::async(std::launch::async, [&] { return board_wait::sleep_until(3600, stop); });
    EXPECT_EQ(sleeper.wait_for(100ms), std::future_status::timeout) << "woke before its time";
    clock.advance_ns(3600LL * 1000000000);
    board_wait::process().wake();
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());

    // A stop signal's handler ends the next sleep at once.
    struct sigaction sa {}, old {};
    sa.sa_handler = stop_and_wake;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR2, &sa, &old), 0);
    g_handler_stop = &stop;
    sleeper = std::async(std::launch::async, [&] { return board_wait::sleep_until(7200, stop); });
    std::this_thread::sleep_for(20ms);
    ::raise(SIGUSR2);
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(sleeper.get());
    ::sigaction(SIGUSR2, &old, nullptr);
    g_handler_stop = nullptr;
}

TEST(BoardWait, ASleepOnTheScenariosTimeWaitsOutTheHoldBeforeIt) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    board.write("/scenario", "10 wait READY\n20 report rearcam_in\n");
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    std::atomic<bool> stop{false};
    auto sleeper = std::async(std::launch::async, [&] { return board_wait::sleep_until_scenario(20, stop); });
    // At board time 30 the scenario still holds at 10.
    clock.advance_ns(30LL * 1000000000);
    board_wait::process().wake();
    EXPECT_EQ(sleeper.wait_for(200ms), std::future_status::timeout) << "ended during the hold";
    // The hold ended at board time 30: the line is due at 40.
    board.write("/var/scenario_resumed", "1 30.000\n");
    clock.advance_ns(5LL * 1000000000);
    board_wait::process().wake();
    EXPECT_EQ(sleeper.wait_for(200ms), std::future_status::timeout) << "ended before its time";
    clock.advance_ns(5LL * 1000000000);
    board_wait::process().wake();
    ASSERT_EQ(sleeper.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(sleeper.get());
    EXPECT_NEAR(board_scenario::scenario_s(), 20, 1e-6);
}
