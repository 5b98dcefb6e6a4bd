#include "common/board_fs.h"
#include "tests/support/board_root.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The card folder of the simulated board is the host's: a link or a FIFO can
// stand there where a FAT card holds neither. Every operation of the seam on
// a card path is refused when the path goes through a link or names what is
// not a regular file or folder, and a folder outside the board, watched
// here, is neither read nor written.
TEST(BoardFs, CardPathsThroughALinkOrToAFifoAreRefused) {
    BoardRoot board;
    const std::string outside = board.path() + ".outside";
    std::filesystem::create_directories(outside);
    {
        FILE* f = std::fopen((outside + "/secret").c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("host", f);
        std::fclose(f);
    }
    board.write("/mnt/SD0/SYSTEM/keep", "card");
    std::filesystem::create_directory_symlink(outside, board.host("/mnt/SD0/SYSLOG"));
    std::filesystem::create_symlink(outside + "/secret", board.host("/mnt/SD0/SYSTEM/sysenv.cfg"));
    ASSERT_EQ(::mkfifo(board.host("/mnt/SD0/SYSTEM/debug.xml").c_str(), 0644), 0);
    // A FIFO opened for reading would wait for a writer for ever.
    ::alarm(30);

    struct stat st;
    struct statfs sfs;
    std::string text;
    struct dirent** names = nullptr;
    const struct Case {
        const char* what;
        std::function<bool()> refused;
        int err;
    } cases[] = {
        {"open a linked file", [] { return bfs::open("/mnt/SD0/SYSTEM/sysenv.cfg", O_RDONLY) < 0; }, ELOOP},
        {"fopen a linked file", [] { return bfs::fopen("/mnt/SD0/SYSTEM/sysenv.cfg", "rb") == nullptr; }, ELOOP},
        {"read a linked file", [&] { return bfs::read_file("/mnt/SD0/SYSTEM/sysenv.cfg", text) != 0; }, ELOOP},
        {"stat a linked file", [&] { return bfs::stat("/mnt/SD0/SYSTEM/sysenv.cfg", &st) != 0; }, ELOOP},
        {"truncate a linked file", [] { return bfs::truncate("/mnt/SD0/SYSTEM/sysenv.cfg", 0) != 0; }, ELOOP},
        {"overwrite a linked file", [] { return bfs::fopen("/mnt/SD0/SYSTEM/sysenv.cfg", "w") == nullptr; }, ELOOP},
        {"create in a linked folder",
         [] { return bfs::open("/mnt/SD0/SYSLOG/new.SYSLOG", O_WRONLY | O_CREAT, 0644) < 0; }, ELOOP},
        {"write a file in a linked folder", [] { return bfs::write_file_atomic("/mnt/SD0/SYSLOG/a", "x") != 0; },
         ELOOP},
        {"make a folder in a linked folder", [] { return bfs::mkdirs("/mnt/SD0/SYSLOG/sub") != 0; }, ELOOP},
        {"list a linked folder", [] { return bfs::opendir("/mnt/SD0/SYSLOG") == nullptr; }, ELOOP},
        {"scan a linked folder",
         [&] { return bfs::scandir("/mnt/SD0/SYSLOG", &names, nullptr, nullptr) < 0; }, ELOOP},
        {"delete in a linked folder", [] { return bfs::unlink("/mnt/SD0/SYSLOG/secret") != 0; }, ELOOP},
        {"move out of a linked folder",
         [] { return bfs::rename("/mnt/SD0/SYSLOG/secret", "/mnt/SD0/secret") != 0; }, ELOOP},
        {"look into a linked folder", [&] { return bfs::lstat("/mnt/SD0/SYSLOG/secret", &st) != 0; }, ELOOP},
        {"free space through a link", [&] { return bfs::statfs("/mnt/SD0/SYSLOG", &sfs) != 0; }, ELOOP},
        {"a linked file does not exist", [] { return !bfs::exists("/mnt/SD0/SYSTEM/sysenv.cfg"); }, ELOOP},
        {"read a FIFO", [&] { return bfs::read_file("/mnt/SD0/SYSTEM/debug.xml", text) != 0; }, ENXIO},
        {"open a FIFO", [] { return bfs::open("/mnt/SD0/SYSTEM/debug.xml", O_RDONLY) < 0; }, ENXIO},
        {"write a FIFO", [] { return bfs::fopen("/mnt/SD0/SYSTEM/debug.xml", "w") == nullptr; }, ENXIO},
        {"stat a FIFO", [&] { return bfs::stat("/mnt/SD0/SYSTEM/debug.xml", &st) != 0; }, ENXIO},
    };
    testing::internal::CaptureStderr();
    for (const Case& c : cases) {
        errno = 0;
        EXPECT_TRUE(c.refused()) << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("card path " + board.host("/mnt/SD0/SYSTEM/sysenv.cfg") + " refused: a link"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("card path " + board.host("/mnt/SD0/SYSTEM/debug.xml") +
                       " refused: not a regular file or folder"),
              std::string::npos)
        << log;
    ::alarm(0);

    // The folder outside holds what it held.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(outside)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{"secret"});
    std::ifstream in(outside + "/secret");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host");

    // The names themselves stay the card's: a link is seen as a link and can
    // be removed (the link, not what it points at); the card's regular files
    // and folders work as before.
    ASSERT_EQ(bfs::lstat("/mnt/SD0/SYSTEM/sysenv.cfg", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(bfs::unlink("/mnt/SD0/SYSTEM/sysenv.cfg"), 0);
    EXPECT_TRUE(std::filesystem::exists(outside + "/secret"));
    ASSERT_EQ(bfs::read_file("/mnt/SD0/SYSTEM/keep", text), 0);
    EXPECT_EQ(text, "card");
    DIR* d = bfs::opendir("/mnt/SD0/SYSTEM");
    EXPECT_NE(d, nullptr);
    if (d) ::closedir(d);
    std::filesystem::remove_all(outside);
}

// A board path never climbs out of the board root, whatever ".." it holds.
TEST(BoardFs, DotDotStaysInsideTheBoard) {
    BoardRoot board;
    const std::string& r = board.path();
    const struct {
        std::string in, out;
    } cases[] = {
        {"/mnt/SD0/../../../../etc/passwd", r + "/etc/passwd"},
        {"/mnt/SD0/SYSTEM/../SYSLOG/./a", r + "/mnt/SD0/SYSLOG/a"},
        {r + "/mnt/SD0/../../../../../../etc/passwd", r + "/etc/passwd"},
        {"/mnt/SD0/NORMAL/", r + "/mnt/SD0/NORMAL/"},
        {"/mnt/SD0/..name/.x", r + "/mnt/SD0/..name/.x"},
    };
    for (const auto& c : cases) EXPECT_EQ(bfs::host_path(c.in), c.out) << c.in;
}
