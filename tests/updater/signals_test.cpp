// The flash guard: a program started while it is held (the flasher) gets
// SIGINT, SIGTERM and SIGQUIT blocked, so a signal to the whole process group
// cannot cut a flash short; outside it programs start with them open.
#include "common/command.h"
#include "tests/support/board_root.h"
#include "updater/Signals.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The blocked-signal mask of a program run now (grep, a program that keeps
// the mask it was given; a shell would clear it), read from its /proc status.
unsigned long blockedInChild(const testing_board::BoardRoot& board) {
    const std::string out = board.host("/sigblk");
    std::fflush(stdout);
    int saved = ::dup(1);
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
    int rc = cmd::run({"/bin/sigblk", "SigBlk", "/proc/self/status"});
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(rc, 0);
    const std::string line = board.read("/sigblk");
    const size_t tab = line.find_first_of("0123456789abcdef", line.find(':'));
    return tab == std::string::npos ? ~0ul : std::strtoul(line.c_str() + tab, nullptr, 16);
}

TEST(FlashGuard, FlasherStartsWithTheStopSignalsBlocked) {
    testing_board::BoardRoot board;
    board.write("/bin/.keep", "");
    ASSERT_EQ(::symlink("/usr/bin/grep", board.host("/bin/sigblk").c_str()), 0);
    const unsigned long stop = 1ul << (SIGINT - 1) | 1ul << (SIGTERM - 1) | 1ul << (SIGQUIT - 1);

    EXPECT_EQ(blockedInChild(board) & stop, 0ul);
    {
        upd::FlashGuard guard;
        EXPECT_EQ(blockedInChild(board) & stop, stop);
    }
    EXPECT_EQ(blockedInChild(board) & stop, 0ul) << "the mask is given back";
    EXPECT_FALSE(upd::rebootRequested());
}

}  // namespace
