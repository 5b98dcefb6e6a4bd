#include "board/scenario/board_scenario.h"

#include "common/board_clock.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

using board_scenario::Event;

TEST(BoardScenario, ParsesLinesCommentsAndArguments) {
    testing::internal::CaptureStderr();
    auto ev = board_scenario::parse(
        "# a drive\n"
        "\n"
        "1.5 gps fix 37.5 127.0   # comment\n"
        "x acc off\n"         // bad time
        "3\n"                 // no subject
        "-1 acc on\n"         // negative time
        "0 acc on\r\n");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_DOUBLE_EQ(ev[0].at_s, 1.5);
    EXPECT_EQ(ev[0].subject, "gps");
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"fix", "37.5", "127.0"}));
    EXPECT_EQ(ev[0].line, 3);
    EXPECT_EQ(ev[1].subject, "acc");
    EXPECT_EQ(ev[1].args, (std::vector<std::string>{"on"}));
    EXPECT_NE(err.find(":4:"), std::string::npos);
    EXPECT_NE(err.find(":5:"), std::string::npos);
    EXPECT_NE(err.find(":6:"), std::string::npos);
}

TEST(BoardScenario, EventsOfOneSubjectInTimeOrder) {
    testing_board::BoardRoot board;
    board.write("/scenario",
                "5 acc off\n"
                "2 gps fix\n"
                "1 acc on\n"
                "5 acc on again\n"
                "0.5 gps lost\n");
    auto acc = board_scenario::events_of("acc");
    ASSERT_EQ(acc.size(), 3u);
    EXPECT_DOUBLE_EQ(acc[0].at_s, 1);
    EXPECT_EQ(acc[1].args[0], "off");  // equal times keep file order
    EXPECT_EQ(acc[2].args[0], "on");
    auto gps = board_scenario::events_of("gps");
    ASSERT_EQ(gps.size(), 2u);
    EXPECT_EQ(gps[0].args[0], "lost");
    EXPECT_TRUE(board_scenario::events_of("rearcam").empty());
}

TEST(BoardScenario, NoFileMeansNoEvents) {
    testing_board::BoardRoot board;
    EXPECT_TRUE(board_scenario::all_events().empty());
}

TEST(BoardScenario, ElapsedCountsFromTheBoardStart) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    clock.advance_ms(10000);
    int64_t now = bclock::mono_ns();
    board.write("/var/board_start", std::to_string(now - 3'000'000'000LL) + "\n");
    EXPECT_NEAR(board_scenario::elapsed_s(), 3.0, 0.01);
    clock.advance_ms(1500);
    EXPECT_NEAR(board_scenario::elapsed_s(), 4.5, 0.01);
    EXPECT_TRUE(board_scenario::sleep_until(5.0));
    EXPECT_GE(board_scenario::elapsed_s(), 5.0);
    std::atomic<bool> stop{true};
    EXPECT_FALSE(board_scenario::sleep_until(100.0, &stop));
}

TEST(BoardScenario, WithoutAStartFileTheFirstCallStarts) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    EXPECT_NEAR(board_scenario::elapsed_s(), 0.0, 0.01);
    clock.advance_ms(2000);
    EXPECT_NEAR(board_scenario::elapsed_s(), 2.0, 0.01);
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    EXPECT_TRUE(board.exists("/var/board_start"));
    EXPECT_NEAR(board_scenario::elapsed_s(), 0.0, 0.01);
}
