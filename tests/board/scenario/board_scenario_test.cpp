/*
 * Checks how scenario text becomes timed events and how board time and scenario time are kept.
 * Board time runs from the start recorded in /var/board_start; scenario time follows it but stands
 * still while a wait line holds. HoldWatch is fed the device's output, ends a hold when the
 * awaited text appears and records that in /var/scenario_resumed, from which the scenario's time
 * is worked out. Most time tests drive a virtual clock, so they step through seconds without
 * spending them.
 */
#include "board/scenario/board_scenario.h"

#include "common/board_clock.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <cmath>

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
    // Bad lines are skipped, not fatal: each is reported on stderr with its line number, and the
    // good lines after it are still read.
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_DOUBLE_EQ(ev[0].at_s, 1.5);
    EXPECT_EQ(ev[0].subject, "gps");
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"fix", "37.5", "127.0"}));
    // Comment and blank lines count too, so the number matches the file as an editor shows it.
    EXPECT_EQ(ev[0].line, 3);
    EXPECT_EQ(ev[1].subject, "acc");
    // The line's carriage return must not end up in its last argument.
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
    // Only the subject's own events come back, sorted by time although the file is not: 1, 5, 5
    // for acc.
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
    // The file holds the start in nanoseconds of the monotonic clock. A start three seconds ago
    // gives 3.0 elapsed, and 4.5 after another 1.5 s.
    board.write("/var/board_start", std::to_string(now - 3'000'000'000LL) + "\n");
    EXPECT_NEAR(board_scenario::elapsed_s(), 3.0, 0.01);
    clock.advance_ms(1500);
    EXPECT_NEAR(board_scenario::elapsed_s(), 4.5, 0.01);
    EXPECT_TRUE(board_scenario::sleep_until(5.0));
    EXPECT_GE(board_scenario::elapsed_s(), 5.0);
    // With stop already set the wait gives up and returns false instead of lasting until 100 s.
    std::atomic<bool> stop{true};
    EXPECT_FALSE(board_scenario::sleep_until(100.0, &stop));
}

TEST(BoardScenario, WithoutAStartFileTheFirstCallStarts) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    EXPECT_NEAR(board_scenario::elapsed_s(), 0.0, 0.01);
    clock.advance_ms(2000);
    EXPECT_NEAR(board_scenario::elapsed_s(), 2.0, 0.01);
    // Marking the start again moves zero to now, so the two seconds counted so far are gone.
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    EXPECT_TRUE(board.exists("/var/board_start"));
    EXPECT_NEAR(board_scenario::elapsed_s(), 0.0, 0.01);
}

TEST(BoardScenario, WaitLinesHoldTheScenariosTimeUntilTheyEnd) {
    using board_scenario::scenario_time;
    const std::vector<double> none, one{5}, two{5, 20};
    // holds are scenario times, resumed the board times at which those holds ended, in the same
    // order. With holds at 5 and 20 and the first ended at 12, seven seconds are lost, so board
    // time 26 is scenario time 19 and the second hold comes at 20 + 7 = 27. Once that one ends at
    // 40, board time 45 is 20 + 5 = 25.
    const struct {
        const std::vector<double>* holds;
        std::vector<double> resumed;
        double board, scenario;
    } cases[] = {
        {&none, {}, 7, 7},        // no wait line: the board's time
        {&one, {}, 3, 3},         // before the hold
        {&one, {}, 5, 5},
        {&one, {}, 100, 5},       // held as long as it has not ended
        {&one, {12}, 8, 5},
        {&one, {12}, 12, 5},
        {&one, {12}, 15, 8},      // on from the moment it ended
        {&one, {5}, 7, 7},        // printed before the line came: no hold
        {&two, {12}, 26, 19},     // the second hold comes at board time 27
        {&two, {12}, 50, 20},
        {&two, {12, 40}, 45, 25},
        {&two, {12, 40}, 30, 20},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(scenario_time(c.board, *c.holds, c.resumed), c.scenario)
            << c.holds->size() << " holds, " << c.resumed.size() << " ended, board " << c.board;
}

TEST(BoardScenario, TheDevicesOutputEndsAHoldForEveryProgramOfTheBoard) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    board.write("/scenario",
                "0 micom acc on\n"
                "2 wait READY\n"
                "3 touch 10 10\n"
                "5 wait  [NOR FILE  OPEN] /mnt  \n"  // as written, spaces inside kept
                "9 power cut\n");
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    board_scenario::HoldWatch watch(board_scenario::all_events());
    ASSERT_FALSE(watch.empty());
    // Moves the clock to an absolute board time, not a scenario time. Calls must go forward, since
    // the difference is what gets added to the clock.
    auto at = [&](double board_s) {
        clock.advance_ns(static_cast<int64_t>(board_s * 1e9) - static_cast<int64_t>(board_scenario::elapsed_s() * 1e9));
    };
    EXPECT_DOUBLE_EQ(watch.next_change_s(), 2) << "the first hold comes at 2 s";
    at(1);
    EXPECT_TRUE(watch.saw("[LiveCtrl] READY"));  // printed before the line: no hold at 2 s
    EXPECT_DOUBLE_EQ(watch.next_change_s(), 2) << "its end at 2 s is still to be told";
    at(2.5);
    EXPECT_NEAR(board_scenario::scenario_s(), 2.5, 1e-6);
    // changes() hands out each change once, so the later calls see only what is new.
    ASSERT_EQ(watch.changes().size(), 1u);  // the first hold, ended at once
    EXPECT_DOUBLE_EQ(watch.next_change_s(), 5) << "the second hold comes at 5 s";
    // The second hold is reached at board time 5 and lasts until the text.
    at(8);
    EXPECT_NEAR(board_scenario::scenario_s(), 5, 1e-6);
    auto c = watch.changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_FALSE(c[0].ended);
    EXPECT_EQ(c[0].line, 4);
    EXPECT_TRUE(std::isinf(watch.next_change_s())) << "holding: only the text ends it";
    // The first hold cost no time, so line times before the second hold are still board times.
    EXPECT_DOUBLE_EQ(board_scenario::board_time_of(4), 4);
    EXPECT_DOUBLE_EQ(board_scenario::board_time_of(6), -1) << "after a hold that has not ended";
    EXPECT_EQ(c[0].text, "[NOR FILE  OPEN] /mnt");
    // One space where the scenario has two: the text must match exactly, though it may stand
    // anywhere in the output line.
    EXPECT_FALSE(watch.saw("[NOR FILE OPEN] /mnt/SD0/NORMAL/20260101-000000_N2.avi"));  // not the text
    at(9);
    EXPECT_TRUE(watch.changes().empty());
    EXPECT_TRUE(watch.saw("\x1b[0m[NOR FILE  OPEN] /mnt/SD0/NORMAL/20260101-000010_N2.avi"));
    EXPECT_DOUBLE_EQ(watch.next_change_s(), 9);
    // Each entry is the wait line's number in the scenario and the board time its hold ended. The
    // first hold ended at its own 2 s, not at 1 s when the text was printed, so it shifts nothing.
    EXPECT_EQ(board.read("/var/scenario_resumed"), "2 2.000\n4 9.000\n");
    at(12);
    EXPECT_NEAR(board_scenario::scenario_s(), 8, 1e-6) << "three seconds after the hold ended";
    EXPECT_DOUBLE_EQ(board_scenario::board_time_of(5), 5) << "where the hold began";
    // The second hold lasted from 5 to 9, so later lines come four seconds late: 9 + 4 = 13. In
    // the same way board time 12 is scenario time 8.
    EXPECT_DOUBLE_EQ(board_scenario::board_time_of(9), 13);
    c = watch.changes();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].ended);
    EXPECT_DOUBLE_EQ(c[0].board_s, 9);
    // The end of the hold has now been handed out, so no further change is due.
    EXPECT_TRUE(std::isinf(watch.next_change_s())) << "no wait line left";
    EXPECT_TRUE(board_scenario::sleep_until_scenario(9));
    EXPECT_NEAR(board_scenario::elapsed_s(), 13, 0.06);
    std::atomic<bool> stop{true};
    EXPECT_FALSE(board_scenario::sleep_until_scenario(100, &stop));
}

TEST(BoardScenario, WithoutWaitLinesTheScenariosTimeIsTheBoards) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    board.write("/scenario", "1 micom acc on\n");
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    // Events alone do not make a hold; only wait lines do, and without them no time is ever lost.
    EXPECT_TRUE(board_scenario::HoldWatch(board_scenario::all_events()).empty());
    clock.advance_ms(4200);
    EXPECT_NEAR(board_scenario::scenario_s(), board_scenario::elapsed_s(), 1e-9);
    EXPECT_NEAR(board_scenario::scenario_s(), 4.2, 1e-6);
}
