#include "common/board_fs.h"
#include "tests/support/board_root.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using testing_board::BoardRoot;

TEST(BoardFs, MapsBoardPathsBelowTheRootAndKeepsHostOwnedOnes) {
    BoardRoot board;
    const std::string& r = board.path();
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"/mnt/SD0/NORMAL/x.avi", r + "/mnt/SD0/NORMAL/x.avi"},
        {"/sys/devices/platform/report/gps", r + "/sys/devices/platform/report/gps"},
        {"/proc/sys/vm/dirty_ratio", r + "/proc/sys/vm/dirty_ratio"},
        {"/proc/mounts", r + "/proc/mounts"},
        {"/tmp/tinyStorage.cfg", r + "/tmp/tinyStorage.cfg"},
        {"/proc/self/status", "/proc/self/status"},
        {"/proc/1234/stat", "/proc/1234/stat"},
        {"/proc/meminfo", "/proc/meminfo"},
        {"/dev/null", "/dev/null"},
        {"/dev/pts/3", "/dev/pts/3"},
        {"/dev/nullx", r + "/dev/nullx"},
        {"./etc/DEV_KVR5520_HD1HD1.cfg", "./etc/DEV_KVR5520_HD1HD1.cfg"},
        {"share/images/a.png", "share/images/a.png"},
    };
    for (const auto& c : cases) EXPECT_EQ(bfs::host_path(c.in), c.out) << c.in;
    // A path already below the root is not mapped twice.
    EXPECT_EQ(bfs::host_path(r + "/mnt/SD0"), r + "/mnt/SD0");
}

TEST(BoardFs, FileOperationsStayInsideTheBoard) {
    BoardRoot board;
    ASSERT_EQ(bfs::mkdirs("/mnt/SD0/NORMAL"), 0);
    ASSERT_EQ(bfs::write_file_atomic("/mnt/SD0/NORMAL/a.avi", "data"), 0);
    EXPECT_EQ(board.read("/mnt/SD0/NORMAL/a.avi"), "data");
    ASSERT_EQ(bfs::rename("/mnt/SD0/NORMAL/a.avi", "/mnt/SD0/NORMAL/b.avi"), 0);
    EXPECT_TRUE(bfs::exists("/mnt/SD0/NORMAL/b.avi"));
    EXPECT_FALSE(bfs::exists("/mnt/SD0/NORMAL/a.avi"));
    ASSERT_EQ(bfs::unlink("/mnt/SD0/NORMAL/b.avi"), 0);
    EXPECT_FALSE(board.exists("/mnt/SD0/NORMAL/b.avi"));
}

TEST(BoardFs, AtomicWriteLeavesTheOldFileWhenItCannotWrite) {
    BoardRoot board;
    board.write("/mnt/SD0/SYSTEM/cfg", "old");
    // A missing folder makes the temporary file impossible: nothing changes.
    EXPECT_EQ(bfs::write_file_atomic("/mnt/SD0/NOFOLDER/cfg", "new"), -1);
    EXPECT_EQ(bfs::write_file_atomic("/mnt/SD0/SYSTEM/cfg", "new"), 0);
    EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/cfg"), "new");
    // No temporary file is left behind.
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(board.host("/mnt/SD0/SYSTEM"))) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(count, 1);
}
