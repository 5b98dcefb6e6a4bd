// "quillon help": the usage twice, exit status 255, and nothing loaded or
// started, on a prepared board.
#include "board/launcher/board_prepare.h"

#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty string and no error. Checks that some text is absent
// therefore mean something only beside a check that other text is present.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Searching goes on one character after each hit, so overlapping matches would be counted too.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(QuillonProgram, HelpPrintsTheUsageTwiceAndEndsWithMinusOne) {
    testing_board::BoardRoot root;
    board_launch::BoardOptions o;
    o.root = root.path();
    o.standin = STANDIN_PATH;
    std::string err;
    ASSERT_EQ(board_launch::prepare_board_root(o, err), 0) << err;
    const std::string out_path = root.path() + "/quillon.out";
    const std::string err_path = root.path() + "/quillon.err";
    // Standard output and standard error go to separate files, so the counts below concern
    // standard output alone.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = board_launch::start_program({QUILLON_PATH, "help"}, root.path(), {"BOARD_ROOT=" + root.path()}, out,
                                            errfd);
    ::close(out);
    ::close(errfd);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_TRUE(board_launch::wait_child(pid, 20000, &status));
    // The exit status has a meaning only if the program ended by itself and not by a signal. It
    // keeps just the low 8 bits, which turns -1 into 255.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    const std::string text = slurp(out_path);
    EXPECT_EQ(count(text, "================== usage ========================\n"), 2u) << text;
    EXPECT_EQ(count(text, std::string(" usage : ") + QUILLON_PATH + " driver_path channel(0:1ch or 1:2ch)\n"), 2u);
    EXPECT_EQ(count(text, " ex) ./quillon /nand1/driver_files 0\n"), 1u);
    // The second usage has no example line.
    EXPECT_LT(text.find(" ex) ./quillon"), text.rfind("================== usage"));
    EXPECT_NE(text.find("front_main_bs.resolution  =HD\n"), std::string::npos);
    // Steps before the help check ran; no driver was loaded, nothing started.
    const std::string standins = slurp(root.path() + "/log/standins.log");
    // These two lines also prove that the log was written and read, without which the insmod and
    // app_gxlib checks would pass on an empty text.
    EXPECT_NE(standins.find("ifconfig eth0 hw ether"), std::string::npos) << standins;
    EXPECT_NE(standins.find("route add default gw"), std::string::npos) << standins;
    EXPECT_EQ(standins.find("insmod"), std::string::npos) << standins;
    EXPECT_EQ(standins.find("app_gxlib"), std::string::npos) << standins;
    EXPECT_EQ(root.read("/proc/sys/kernel/hung_task_timeout_secs"), "0\n");
    EXPECT_EQ(root.read("/sys/devices/platform/tcc-i2c.2/i2c-2/2-0024/write"), "2\n");
    EXPECT_TRUE(root.refused().empty());
}

}  // namespace
