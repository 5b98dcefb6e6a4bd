// The parts of the system controller that run without the device: the
// debug file and the recorder supervision.
#include "frontend/core/SysCtrl.h"
#include "common/board_fs.h"
#include "framework/mms_timer.h"
#include "tests/support/board_root.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds a whole debug file around the given entries. Two decoys surround them: an "other"
// function that sets nodelete, and a second "active" function that sets debugGps. A reader that
// takes too much therefore shows up as one of those two fields becoming 1. The root name can be
// changed to try a foreign file.
std::string debugXml(const std::string& funcs, const std::string& root = "debug") {
    return "<?xml version=\"1.0\"?>\n<" + root + ">\n<function name=\"other\"><func name=\"nodelete\" enable=\"true\"/></function>\n"
           "<function name=\"active\">\n" + funcs + "</function>\n"
           "<function name=\"active\"><func name=\"debugGps\" enable=\"true\"/></function>\n</" + root + ">\n";
}

}  // namespace

TEST(DebugFile, SwitchesByKind) {
    testing_board::BoardRoot board;
    board.write("/mnt/SD0/SYSTEM/debug.xml",
                debugXml("<func name=\"tempCheckTimeSet\" enable=\"100\"/>\n"
                         "<func name=\"debugChangeModeTime\" enable=\"30\"/>\n"
                         "<func name=\"highTempNoCheck\" enable=\"true\"/>\n"
                         "<func name=\"debugWatchDog\" enable=\"TRUE\"/>\n"  // only exactly "true"
                         "<func name=\"debugFocus\" enable=\"true\"/>\n"
                         "<func name=\"debugDumpCount\" enable=\"false\"/>\n"
                         "<func name=\"resetTouch\"/>\n"                     // no value: skipped
                         "<func enable=\"true\"/>\n"));                      // no name: skipped
    SysStat st;
    // Entries that lack a name or a value are passed over one by one; they do not turn the whole
    // load into a failure.
    EXPECT_EQ(SysCtrl::loadDebugConfig(st), 0);
    // The file asks for 100, yet the field holds 250, the same value it has when no file could be
    // read. A value of 400 is taken as given in the next test.
    EXPECT_EQ(st.tempCheckTimeSet.load(), 250);
    EXPECT_EQ(st.debugChangeModeTime.load(), 30);
    EXPECT_EQ(st.highTempNoCheck.load(), 1);
    EXPECT_EQ(st.debugWatchDog.load(), 0);
    EXPECT_EQ(st.debugFocus.load(), 1);  // "debugDumpCount" false leaves it
    EXPECT_EQ(st.debugDumpCount.load(), 0);
    EXPECT_EQ(st.resetTouch.load(), 0);
    // Only the first "active" function counts; other functions are not read.
    EXPECT_EQ(st.debugGps.load(), 0);
    EXPECT_EQ(st.nodelete.load(), 0);
}

TEST(DebugFile, NumberAndIntegrateRules) {
    SysStat st;
    SysCtrl::parseDebugAttribute(st, "tempCheckTimeSet", "400");
    EXPECT_EQ(st.tempCheckTimeSet.load(), 400);
    // One switch turns on a group: debugIntegrate also sets debugChangeRec, debugGps,
    // debugTemperature and nodelete. The way back is not symmetric, because "false" clears
    // debugIntegrate alone and the others stay at 1.
    SysCtrl::parseDebugAttribute(st, "debugIntegrate", "true");
    EXPECT_EQ(st.debugIntegrate.load(), 1);
    EXPECT_EQ(st.debugChangeRec.load(), 1);
    EXPECT_EQ(st.debugGps.load(), 1);
    EXPECT_EQ(st.debugTemperature.load(), 1);
    EXPECT_EQ(st.nodelete.load(), 1);
    SysCtrl::parseDebugAttribute(st, "debugIntegrate", "false");
    EXPECT_EQ(st.debugIntegrate.load(), 0);
    EXPECT_EQ(st.debugChangeRec.load(), 1);  // only the switch itself clears
    // An unknown name has to pass without effect on the calls after it; there is no result to
    // check here.
    SysCtrl::parseDebugAttribute(st, "unknownSwitch", "true");
    // "temperature" is a switch of its own, with a field separate from debugTemperature, which the
    // group switch set above.
    SysCtrl::parseDebugAttribute(st, "temperature", "true");
    EXPECT_EQ(st.temperature.load(), 1);
}

TEST(DebugFile, DumpCountCountsTheMarkers) {
    testing_board::BoardRoot board;
    // The files are empty on purpose: the count goes by name, not by content, and other.txt must
    // not add to it.
    board.write("/mnt/SD0/kdump_2026_01_01_am_01_00.SYSLOG", "");
    board.write("/mnt/SD0/kdump_2026_01_01_am_02_00.SYSLOG", "");
    board.write("/mnt/SD0/other.txt", "");
    SysStat st;
    // For this entry "true" does not store 1. It starts a count of the kdump files on the card, so
    // two files give 2.
    SysCtrl::parseDebugAttribute(st, "debugDumpCount", "true");
    EXPECT_EQ(st.debugDumpCount.load(), 2);
}

TEST(DebugFile, BrokenOrForeignFilesLeaveTheDefaults) {
    testing_board::BoardRoot board;
    struct Case {
        const char* text;
        int rc;
    } cases[] = {
        {"<debug><function name=\"active\"><func name=\"debugGps\" enable=\"true\"", -1},  // cut off
        {"", -1},
        {"not xml at all", -1},
    };
    // Each case gets a new SysStat, so a value left by one text cannot hide a failure in the next.
    // The first text breaks off after a complete debugGps attribute, which must still not reach
    // the field.
    for (const auto& c : cases) {
        board.write("/mnt/SD0/SYSTEM/debug.xml", c.text);
        SysStat st;
        EXPECT_EQ(SysCtrl::loadDebugConfig(st), c.rc) << c.text;
        EXPECT_EQ(st.debugGps.load(), 0);
        EXPECT_EQ(st.tempCheckTimeSet.load(), 250);
        EXPECT_EQ(st.debugChangeModeTime.load(), 120);
    }
    // Another root element is reported and still read.
    board.write("/mnt/SD0/SYSTEM/debug.xml", debugXml("<func name=\"debugGps\" enable=\"true\"/>", "map"));
    SysStat st;
    EXPECT_EQ(SysCtrl::loadDebugConfig(st), 0);
    EXPECT_EQ(st.debugGps.load(), 1);
    // No file: nothing changes.
    board.write("/mnt/SD0/SYSTEM/keep", "");
    ::unlink(board.host("/mnt/SD0/SYSTEM/debug.xml").c_str());
    SysStat fresh;
    // A missing file is a normal state and returns 0, unlike an unreadable text, which returns -1.
    // The fields acc and liveHold start at 1, not 0.
    EXPECT_EQ(SysCtrl::loadDebugConfig(fresh), 0);
    EXPECT_EQ(fresh.acc.load(), 1);
    EXPECT_EQ(fresh.liveHold.load(), 1);
}

// A debug file holds a few dozen switches: a file of more than 64 KiB is
// not read at all (and not parsed into a tree of its size), and says so.
TEST(DebugFile, AFileLongerThanADebugFileHoldsIsNotRead) {
    testing_board::BoardRoot board;
    // The switch stands at the very start, so a reader that took only the first 64 KiB of a long
    // file would still find it. That debugGps stays 0 shows that nothing was used.
    const std::string head = "<debug><function name=\"active\"><func name=\"debugGps\" enable=\"true\"/></function>";
    const std::string tail = "</debug>\n";
    // The sizes are the limit itself, which is still accepted, one byte more, and 3 MiB.
    for (size_t size : {size_t{64 * 1024}, size_t{64 * 1024 + 1}, size_t{3 << 20}}) {
        SCOPED_TRACE(size);
        // The 7 is the length of the comment marks, 4 for the opening and 3 for the closing. For
        // 65536 bytes, with 79 in head and 9 in tail, the filler is 65441 characters.
        const std::string padding = "<!--" + std::string(size - head.size() - tail.size() - 7, 'x') + "-->";
        board.write("/mnt/SD0/SYSTEM/debug.xml", head + padding + tail);
        // Checks the arithmetic above first, since a file of the wrong length would make the test
        // of the limit meaningless.
        ASSERT_EQ(board.read("/mnt/SD0/SYSTEM/debug.xml").size(), size);
        SysStat st;
        ::testing::internal::CaptureStderr();
        const int rc = SysCtrl::loadDebugConfig(st);
        const std::string log = ::testing::internal::GetCapturedStderr();
        if (size <= 64 * 1024) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(st.debugGps.load(), 1);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(st.debugGps.load(), 0);
            EXPECT_NE(log.find("/mnt/SD0/SYSTEM/debug.xml is longer than 65536 bytes, more than a debug file holds"),
                      std::string::npos)
                << log;
        }
    }
}

TEST(DebugFile, AFolderInItsPlaceLeavesTheDefaults) {
    testing_board::BoardRoot board;
    // On Linux a directory can be opened for reading and fails only when it is read, so this case
    // differs from a missing file, which returns 0.
    bfs::mkdirs("/mnt/SD0/SYSTEM/debug.xml");
    SysStat st;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(SysCtrl::loadDebugConfig(st), -1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("is a folder"), std::string::npos) << log;
    EXPECT_EQ(st.debugChangeMode.load(), 0);
    EXPECT_EQ(st.debugChangeModeTime.load(), 120);
}

TEST(DebugFile, CyclePeriodsAreBoundedAndNeverWrap) {
    struct Case {
        // The seconds are 64 bits wide, so the product with 1000 can be judged before it is cut to
        // the 32 bits of the result. For example 4294968 x 1000 is 4294968000, which would wrap to
        // 704 ms.
        int64_t seconds;
        bool taken;
        unsigned ms;
    } cases[] = {
        {120, true, 120000},          // the default
        {1, true, 1000},
        {86400, true, 86400000u},     // a day, the longest
        {86401, false, 0},
        {536870912, false, 0},        // x 1000 wraps a 32-bit word to 0
        {4294968, false, 0},          // x 1000 wraps to a few ms
        {0, false, 0},
        {-3, false, 0},
        {INT32_MIN, false, 0},
    };
    for (const auto& c : cases) {
        unsigned ms = 0;
        EXPECT_EQ(SysCtrl::debugPeriodMs(c.seconds, ms), c.taken) << c.seconds;
        // The output is compared only when the period was taken; after a refusal the caller must
        // not rely on it.
        if (c.taken) {
            EXPECT_EQ(ms, c.ms) << c.seconds;
        }
    }
    // The timer itself refuses an interval of 0.
    MMSTimer t(false);
    EXPECT_FALSE(t.start(0));
    EXPECT_FALSE(t.isRunning());
}

TEST(RecorderSupervision, ExitAndSignalAreReportedAndNoChildDoesNotSpin) {
    testing_board::BoardRoot board({"ps"});
    pid_t exits = fork();
    // _exit ends the child without the exit handlers and the flushing of buffers copied from the
    // test process.
    if (exits == 0) _exit(3);
    int st = monitorRecord(exits);
    // monitorRecord hands back the raw wait status, so it has to be read with the W macros and not
    // as an exit code.
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 3);

    pid_t crashes = fork();
    if (crashes == 0) {
        // The child inherits the handling of the test process, where a handler could catch the
        // signal. The default action makes sure it dies by SIGSEGV.
        signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        _exit(0);
    }
    st = monitorRecord(crashes);
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGSEGV);
    EXPECT_EQ(board.log_lines("standins.log").size(), 2u);  // one "ps" per status

    // Reaped already, or never a child: an answer at once instead of a spin.
    EXPECT_EQ(monitorRecord(exits), -1);
    // To waitpid a pid of 0 means a child in the caller's process group, and process 1 is no child
    // of the test. Both must give -1 at once.
    EXPECT_EQ(monitorRecord(0), -1);
    EXPECT_EQ(monitorRecord(1), -1);
    EXPECT_TRUE(board.refused().empty());
}
