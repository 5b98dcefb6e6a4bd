/*
 * Runs LoggerCtrl against the files of a test board root and compares names, line texts and folder
 * contents. The naming test needs only static helpers. The other tests start a logger and wait for
 * isLogging() before they write or look at files, because start() returns before the logger is
 * ready. They end with Quit() and wait for isFinished(), and a log file's content is read back
 * only after that.
 */
#include "frontend/core/LoggerCtrl.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <algorithm>
#include <dirent.h>
#include <gtest/gtest.h>
#include <thread>

using frontend_test::waitUntil;

namespace {

// Returns the names sorted, so a test does not depend on the order readdir gives. A folder that
// can't be opened yields an empty list, and names that begin with a dot are left out, "." and ".."
// among them.
std::vector<std::string> listFolder(const testing_board::BoardRoot& board, const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(board.host(dir).c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}


}  // namespace

TEST(LoggerCtrlNames, FileNamesLinesAndCuts) {
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 126 and 0 stand for January 2026.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(LoggerCtrl::fileNameFor(t), "/mnt/SD0/SYSLOG/20260102_030405.SYSLOG");
    EXPECT_EQ(LoggerCtrl::linePrefix(t, "POWER"), "03:04:05 [POWER] ");

    // Each refused name misses the pattern in its own way. "2026010_0304050.SYSLOG" has the right
    // length but its underscore sits one place early, and the ".bak" name only begins like a log
    // file.
    struct Case {
        const char* name;
        bool own;
    } names[] = {
        {"20260102_030405.SYSLOG", true}, {"20260102-030405.SYSLOG", false}, {"2026010_0304050.SYSLOG", false},
        {"20260102_030405.syslog", false}, {"kdump_2026.SYSLOG", false},     {"notes.txt", false},
        {"20260102_030405.SYSLOG.bak", false}, {"", false},
    };
    for (const auto& n : names) EXPECT_EQ(LoggerCtrl::isOwnFileName(n.name), n.own) << n.name;

    EXPECT_EQ(LoggerCtrl::cutText("DCUP\r\n"), "DCUP\r\n");
    std::string longLine = std::string(200, 'x') + "\r\n";
    std::string cut = LoggerCtrl::cutText(longLine);
    EXPECT_EQ(cut, std::string(127, 'x') + "\r\n");  // cut at 127, line end kept
    // A text that had no line end gets none when it is cut, and one of exactly 127 characters
    // stays whole.
    EXPECT_EQ(LoggerCtrl::cutText(std::string(130, 'y')), std::string(127, 'y'));
    std::string exact(127, 'z');
    EXPECT_EQ(LoggerCtrl::cutText(exact), exact);
}

TEST(LoggerCtrl, StartCleansOnlyItsOwnOldestFilesAndQuits) {
    testing_board::BoardRoot board;
    for (int i = 0; i < 60; ++i) {
        char name[64];
        // Day and month come from i, 28 days to a month, so every name is a real date and the
        // names sort by age: i = 0 gives 20200101, i = 28 gives 20200201 and i = 59 gives
        // 20200304.
        std::snprintf(name, sizeof name, "/mnt/SD0/SYSLOG/2020%02d%02d_000000.SYSLOG", 1 + i / 28, 1 + i % 28);
        board.write(name, "old\n");
    }
    board.write("/mnt/SD0/SYSLOG/notes.txt", "keep me\n");
    LoggerCtrl logger;
    logger.start();
    ASSERT_TRUE(waitUntil([&] { return logger.isLogging(); }));
    auto names = listFolder(board, "/mnt/SD0/SYSLOG");
    // The 49 are 48 old files and the one just opened. Of the 60, the 12 oldest go, which makes
    // 20200113 (i = 12) the first one kept. notes.txt is not an own name and is not counted.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), LoggerCtrl::isOwnFileName), 49);
    EXPECT_TRUE(std::find(names.begin(), names.end(), "notes.txt") != names.end());
    EXPECT_TRUE(std::find(names.begin(), names.end(), "20200101_000000.SYSLOG") == names.end());  // oldest gone
    EXPECT_TRUE(std::find(names.begin(), names.end(), "20200113_000000.SYSLOG") != names.end());  // 13th kept

    logger.writeLog("POWER", "DCUP\r\n");
    logger.writeLog("MODE", "%s\r\n", std::string(300, 'm').c_str());
    // The status must be set before the report, whose line is expected to carry this 12.8.
    logger.setPowerStatus(12.8, 30);
    logger.reportVoltage();
    std::string path = logger.currentPath();
    logger.Quit();
    ASSERT_TRUE(waitUntil([&] { return logger.isFinished(); }));
    logger.Quit();  // a second Quit does nothing
    logger.writeLog("POWER", "after\r\n");  // dropped

    std::string text = board.read(path);
    EXPECT_NE(text.find("[LOG-BOOTUP] V:1.125 LOGGING START\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[POWER] DCUP\r\n"), std::string::npos);
    EXPECT_NE(text.find("[MODE] " + std::string(127, 'm') + "\r\n"), std::string::npos);
    EXPECT_NE(text.find("[RPT] V:12.8\r\n"), std::string::npos);
    EXPECT_EQ(text.find("after"), std::string::npos);
    ASSERT_GE(text.size(), std::string("[LOG-QUIT] LOGGING EXIT\r\n").size());
    EXPECT_NE(text.rfind("[LOG-QUIT] LOGGING EXIT\r\n"), std::string::npos);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
}

TEST(LoggerCtrl, NewFileEveryHourOnTheMonotonicClock) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    bclock::set_source(&clock);
    {
        LoggerCtrl logger;
        logger.start();
        ASSERT_TRUE(waitUntil([&] { return logger.isLogging(); }));
        std::string first = logger.currentPath();
        clock.advance_ms(3600 * 1000);
        ASSERT_TRUE(waitUntil([&] { return logger.currentPath() != first; }));
        std::string second = logger.currentPath();
        logger.Quit();
        ASSERT_TRUE(waitUntil([&] { return logger.isFinished(); }));
        std::string a = board.read(first), b = board.read(second);
        EXPECT_NE(a.find("[LOG-CLOSE] lOGGING CLOSE\n"), std::string::npos) << a;
        // The time prefix "HH:MM:SS " takes 9 characters, so a tag found at 9 belongs to the very
        // first line of the new file.
        EXPECT_EQ(b.find("[LOG-NEXT] V:1.125 LOGGING OPEN\r\n"), 9u) << b;
        EXPECT_NE(b.find("[LOG-QUIT]"), std::string::npos);
    }
    // The inner block has already destroyed the logger here, so the source is taken away before
    // the clock itself goes out of scope.
    bclock::set_source(nullptr);
}

TEST(LoggerCtrl, WithoutACardNothingIsCreated) {
    testing_board::BoardRoot board;
    // rmdir removes only an empty folder, so this also asserts that the card's mount point held
    // nothing. The logger must still report that it is logging, take a line and quit, with an
    // empty path.
    ASSERT_EQ(::rmdir(board.host("/mnt/SD0").c_str()), 0);
    LoggerCtrl logger;
    logger.start();
    ASSERT_TRUE(waitUntil([&] { return logger.isLogging(); }));
    logger.writeLog("POWER", "DCUP\r\n");
    EXPECT_FALSE(board.exists("/mnt/SD0/SYSLOG"));
    EXPECT_EQ(logger.currentPath(), "");
    logger.Quit();
    ASSERT_TRUE(waitUntil([&] { return logger.isFinished(); }));
}
