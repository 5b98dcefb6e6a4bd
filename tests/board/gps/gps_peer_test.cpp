// The GPS peer as the launcher runs it: a program on a pseudo-terminal,
// read here through the board's /dev/ttyTCC1 link with real termios.
#include "board/scenario/board_scenario.h"
#include "common/nmea/nmea.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Owns one peer process and the read end of a pipe on its standard output. The destructor sends
// SIGTERM and then waits without a time limit, so the peer has to end on that signal. Both members
// stay -1 when the pipe cannot be made, and the destructor then does nothing.
class Peer {
public:
    explicit Peer(std::vector<std::string> args) {
        const std::string program = BOARD_GPS_PEER;
        args.insert(args.begin(), program);
        // The pointers lead into args, so args must not change between here and the spawn.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The peer's standard output becomes the pipe. The parent closes its own write end after
        // the spawn, otherwise a read would never see end of file when the peer exits.
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // posix_spawn returns an error number and may leave the pid undefined on failure; -1 keeps
        // the destructor from signalling a stray process.
        if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
    }
    ~Peer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) ::close(out_);
    }
    // The first line the peer prints, within the time-out.
    std::string first_line(int timeout_ms) {
        // Read byte by byte, so nothing after the newline is taken from the pipe. A time-out, an
        // error or end of file returns what has come so far, which is an empty string for a peer
        // that exits without printing.
        std::string line;
        char c;
        while (true) {
            struct pollfd p {out_, POLLIN, 0};
            if (::poll(&p, 1, timeout_ms) <= 0) return line;
            if (::read(out_, &c, 1) != 1 || c == '\n') return line;
            line.push_back(c);
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

// The host's side of the link: canonical lines, as the recorder reads them.
int open_link(const std::string& path) {
    // O_NOCTTY keeps the link from becoming the test's controlling terminal, and O_NONBLOCK keeps
    // a read from hanging.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    struct termios t {};
    ::tcgetattr(fd, &t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    // ICRNL turns the CR of each "\r\n" into a newline, so a sentence is followed by an empty
    // line, which read_lines drops.
    t.c_iflag = IGNPAR | ICRNL;
    t.c_oflag = 0;
    // With ICANON alone, echo is off; otherwise the terminal would send each sentence back to the
    // peer.
    t.c_lflag = ICANON;
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Lines read until the board's clock reaches until_s, with their times.
std::vector<std::pair<double, std::string>> read_lines(int fd, double until_s) {
    std::vector<std::pair<double, std::string>> lines;
    while (board_scenario::elapsed_s() < until_s) {
        struct pollfd p {fd, POLLIN, 0};
        // The short wait brings the loop back to the clock at least every 50 ms when no data
        // comes.
        if (::poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) continue;
        std::string s(buf, n);
        while (!s.empty() && s.back() == '\n') s.pop_back();
        if (!s.empty()) lines.push_back({board_scenario::elapsed_s(), s});
    }
    return lines;
}

TEST(GpsPeer, FollowsTheScenarioThroughFixSilenceAndLoss) {
    testing_board::BoardRoot board;
    board.write("/scenario", "0 gps fix\n3.5 gps silence\n5.5 gps loss\n");
    // The scenario's times are compared with elapsed_s, so the start is marked before the peer
    // runs.
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    Peer peer({"--root", board.path()});
    ASSERT_EQ(peer.first_line(5000), "ready");
    const int fd = open_link(board.host("/dev/ttyTCC1"));
    ASSERT_GE(fd, 0);
    struct termios t {};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));

    const auto lines = read_lines(fd, 7.7);
    ::close(fd);
    int fixed = 0, lost = 0;
    for (const auto& [at, line] : lines) {
        EXPECT_TRUE(nmea_checksum_ok(line)) << line;
        // Silence lasts from 3.5 to 5.5; a tenth of a second at either end allows for sentences
        // read slightly late and for timing differences.
        EXPECT_FALSE(at > 3.6 && at < 5.4) << "sentence while silent: " << at << " " << line;
        // Characters 3 to 5 follow the "$" and the two-letter talker. In RMC the status field is A
        // for a valid fix and V for none.
        if (line.compare(3, 3, "RMC") != 0) continue;
        if (at < 3.5) {
            EXPECT_NE(line.find(",A,"), std::string::npos) << line;
            ++fixed;
        } else if (at > 5.4) {
            EXPECT_NE(line.find(",V,"), std::string::npos) << line;
            ++lost;
        }
    }
    EXPECT_GE(fixed, 1);
    EXPECT_GE(lost, 1);
    const auto log = board.log_lines("gps.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_NE(log.back().find("state loss"), std::string::npos);
}

TEST(GpsPeer, PlaysAGivenLog) {
    testing_board::BoardRoot board;
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    const std::string capture = testing_board::source_dir() + "/tests/data/nmea/mt3339.log";
    Peer peer({"--root", board.path(), "--log", capture});
    ASSERT_EQ(peer.first_line(5000), "ready");
    const int fd = open_link(board.host("/dev/ttyTCC1"));
    ASSERT_GE(fd, 0);
    const auto lines = read_lines(fd, board_scenario::elapsed_s() + 2.5);
    ::close(fd);

    // The expected sentences, with CRs, blank lines and comment lines taken out, as read_lines
    // delivers them.
    std::vector<std::string> want;
    std::ifstream in(capture);
    for (std::string l; std::getline(in, l) && want.size() < 40;) {
        while (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty() && l[0] != '#') want.push_back(l);
    }
    ASSERT_GE(lines.size(), 3u);
    // The log from its start, one cycle a second.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].second, want[i]) << i;
}

TEST(GpsPeer, RefusesMissingArguments) {
    testing_board::BoardRoot board;
    // The option lacks its value, so no "ready" may appear.
    Peer peer({"--log"});
    EXPECT_EQ(peer.first_line(5000), "");
}

}  // namespace
