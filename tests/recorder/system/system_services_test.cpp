/*
 * Tests small services used across the recorder: the wrapping millisecond counter, the watchdog
 * slots, the sysfs and file helpers and the log file. There is no fixture; a test that touches
 * files or sets the clock makes its own BoardRoot, and paths such as /sys/x/check lead into it.
 * The watchdog slots are shared by the process, so that test begins with wdt_init.
 */
#include "recorder/system/system.config.h"

#include "common/board_clock.h"
#include "recorder/system/system.manager.h"

#include <filesystem>
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

TEST(SystemMsec, DiffAddsTheWrap) {
    // The counter wraps at 1000000: 100 ms up to the wrap and 100 ms after it make 200.
    EXPECT_EQ(system_diff_msec(999900, 100), 200u);
    EXPECT_EQ(system_diff_msec(100, 350), 250u);
    EXPECT_EQ(system_diff_msec(0, 0), 0u);
}

TEST(SystemMsec, FollowsTheMonotonicClockNotTheWallClock) {
    testing_board::BoardRoot board;
    int a = system_get_msec();
    ASSERT_GE(a, 0);
    // system_diff_msec adds a single wrap, so it relies on both readings lying between 0 and
    // 999999.
    ASSERT_LT(a, 1000000);
    // Moving the wall clock a day ahead must not move the interval clock.
    timespec ts = bclock::realtime();
    ts.tv_sec += 86400;
    ASSERT_EQ(bclock::set_realtime(ts), 0);
    int b = system_get_msec();
    // A day would show as 400 s (the clock wraps at 1000 s); a slow
    // machine's moments between the reads never come near a minute.
    EXPECT_LT(system_diff_msec(static_cast<unsigned>(a), static_cast<unsigned>(b)), 60000u);
}

TEST(Watchdog, SlotsArmCountAndReport) {
    wdt_init();
    wdt_slot_state s;
    // There is no slot 8. wdt_enter ignores it and still answers 0, while wdt_get_slot reports it
    // with -1.
    EXPECT_EQ(wdt_enter(8, 5), 0);
    EXPECT_EQ(wdt_get_slot(8, &s), -1);
    for (int i = 0; i < WDT_SLOT_COUNT; ++i) {
        ASSERT_EQ(wdt_get_slot(i, &s), 0);
        EXPECT_EQ(s.enabled, 0);
    }
    wdt_enter(CRITICAL_SECTION_RECORD_NORMAL, 2);
    wdt_enter(CRITICAL_SECTION_RECORD_EVENT, 1);
    testing::internal::CaptureStderr();
    wdt_check();
    wdt_check();  // slot 6 passes its limit here and stops the pass
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("CRITICAL_SECTION_RECORD_EVENT [2]"), std::string::npos);
    // A slot is reported once its counter is above the limit, not when it reaches it: this one
    // stands at 2 of 2, the event slot at 2 of 1.
    EXPECT_EQ(err.find("CRITICAL_SECTION_RECORD_NORMAL"), std::string::npos);
    wdt_get_slot(CRITICAL_SECTION_RECORD_NORMAL, &s);
    EXPECT_EQ(s.counter, 2);
    wdt_leave(CRITICAL_SECTION_RECORD_NORMAL);
    wdt_get_slot(CRITICAL_SECTION_RECORD_NORMAL, &s);
    EXPECT_EQ(s.enabled, 0);
    // Leaving also clears the counter, so old counts do not shorten the next stay in the section.
    EXPECT_EQ(s.counter, 0);
    EXPECT_STREQ(wdt_slot_name(7), "CRITICAL_SECTION_UNKNOW");
}

TEST(Sysfs, ReadWriteThroughTheBoardRoot) {
    testing_board::BoardRoot board;
    board.write("/sys/x/check", "1\n");
    char buf[8];
    ASSERT_EQ(sysfs_read("/sys/x/check", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "1\n");
    EXPECT_EQ(sysfs_read("/sys/x/missing", buf, sizeof buf), -1);
    EXPECT_EQ(sysfs_write("/sys/x/check", "0"), 1);
    EXPECT_EQ(board.read("/sys/x/check"), "0");
    // A failed write answers 0 while a failed read answers -1, so the two results cannot be tested
    // the same way.
    EXPECT_EQ(sysfs_write("/sys/nothing/here", "0"), 0);
    EXPECT_EQ(file_exists("/sys/x/check"), 1);
    EXPECT_EQ(file_exists("/sys/x/none"), 0);
}

TEST(RecorderLog, OpensUnderTheCardsLogFolderOrFallsBack) {
    testing_board::BoardRoot board;
    testing::internal::CaptureStderr();
    recorder_log_open();  // no SYSLOG folder yet: standard error
    recorder_log_printf("line %d\n", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Can't open logfile"), std::string::npos);
    EXPECT_NE(err.find("line 1"), std::string::npos);
    // The log does not create its folder, so a file written there does. The loop below skips that
    // file by its name.
    board.write("/mnt/SD0/SYSLOG/.keep", "");
    recorder_log_open();
    recorder_log_printf("line %d\n", 2);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(board.host("/mnt/SD0/SYSLOG"))) {
        std::string name = e.path().filename().string();
        if (name.rfind("rec_", 0) != 0) continue;
        ++files;
        // The name carries the time of opening, so its length is compared and not its digits.
        EXPECT_EQ(name.size(), std::string("rec_20260101_120000.SYSLOG").size());
        std::string text = board.read("/mnt/SD0/SYSLOG/" + name);
        // The log is still open at this point, so the line must have reached the file without
        // waiting for a close.
        EXPECT_NE(text.find("line 2"), std::string::npos);
    }
    EXPECT_EQ(files, 1);
}
