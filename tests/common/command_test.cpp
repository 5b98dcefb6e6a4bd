/*
 * Checks which programs the command layer agrees to start, whether their arguments arrive
 * unchanged, and whether its file helpers act on the board's own tree. A test sets up a BoardRoot
 * first, calls cmd functions with paths as the board sees them, and then reads back files, logs or
 * the list of refusals.
 */
#include "common/command.h"
#include "tests/support/board_root.h"

#include <filesystem>
#include <gtest/gtest.h>

using testing_board::BoardRoot;

TEST(Command, UnknownProgramIsRefusedAndRecorded) {
    BoardRoot board;
    EXPECT_EQ(cmd::run({"/sbin/reboot"}), -1);
    EXPECT_EQ(cmd::spawn({"mkfs.vfat", "/dev/mmcblk0p1"}), -1);
    auto refused = board.refused();
    ASSERT_EQ(refused.size(), 2u);
    EXPECT_EQ(refused[0], "/sbin/reboot");
    EXPECT_EQ(refused[1], "mkfs.vfat /dev/mmcblk0p1");
}

TEST(Command, ProgramsResolveToTheirStandIns) {
    BoardRoot board({"insmod", "sync"});
    EXPECT_EQ(cmd::run({"/sbin/insmod", "/lib/modules/vpu.ko"}), 0);
    EXPECT_EQ(cmd::run({"insmod", "x.ko", "a=1"}), 0);
    EXPECT_TRUE(board.refused().empty());
    auto calls = board.log_lines("standins.log");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "insmod /lib/modules/vpu.ko");
    EXPECT_EQ(calls[1], "insmod x.ko a=1");
    auto logged = board.log_lines("commands.log");
    ASSERT_GE(logged.size(), 2u);
    // commands.log keeps the path the caller wrote, while standins.log shows the bare program
    // name.
    EXPECT_EQ(logged[0], "/sbin/insmod /lib/modules/vpu.ko");
}

TEST(Command, ArgumentsNeverReachAShell) {
    BoardRoot board({"insmod"});
    // A shell would run the substitution; as one argument it is just text.
    EXPECT_EQ(cmd::run({"insmod", "x-$(touch pwned)"}), 0);
    EXPECT_FALSE(board.exists("/pwned"));
    // A relative touch would land in the working directory of the process, outside the board tree,
    // so that place is checked too.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_EQ(board.log_lines("standins.log").back(), "insmod x-$(touch pwned)");
}

TEST(Command, AttributeWritesAndFileOperationsAreSystemCalls) {
    BoardRoot board;
    board.write("/proc/sys/vm/dirty_ratio", "20\n");
    EXPECT_EQ(cmd::write_attr("/proc/sys/vm/dirty_ratio", 5), 0);
    EXPECT_EQ(board.read("/proc/sys/vm/dirty_ratio"), "5\n");
    long v = 0;
    EXPECT_EQ(cmd::read_attr_int("/proc/sys/vm/dirty_ratio", v), 0);
    EXPECT_EQ(v, 5);
    EXPECT_EQ(board.log_lines("commands.log").at(0), "/bin/echo 5 > /proc/sys/vm/dirty_ratio");

    board.write("/mnt/SD0/NORMAL/x-$(touch pwned).avi", "avi");
    EXPECT_EQ(cmd::copy_file("/mnt/SD0/NORMAL/x-$(touch pwned).avi", "/mnt/SD0/copy.avi"), 0);
    EXPECT_EQ(board.read("/mnt/SD0/copy.avi"), "avi");
    EXPECT_EQ(cmd::remove_file("/mnt/SD0/NORMAL/x-$(touch pwned).avi"), 0);
    EXPECT_FALSE(board.exists("/mnt/SD0/NORMAL/x-$(touch pwned).avi"));
    EXPECT_FALSE(board.exists("/pwned"));
    // Removing a missing file is not an error (rm -f).
    EXPECT_EQ(cmd::remove_file("/mnt/SD0/none.avi"), 0);
    EXPECT_TRUE(board.refused().empty());
}
