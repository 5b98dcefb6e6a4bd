// The report peer writes the scenario's reports; the UI's reader sees them
// through the board's /dev/input/event1.
#include "frontend/core/ReporterCtrl.h"
#include "tests/support/board_root.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Runs the report peer on the board with its scenario and returns what the
// UI's reader saw, once `expected` signals came (or after 3 s).
std::vector<std::string> reportsSeen(testing_board::BoardRoot& board, const std::string& scenario, size_t expected) {
    board.write("/scenario", scenario);
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execl(REPORT_PEER_PATH, REPORT_PEER_PATH, "--root", board.path().c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[32] = {};
    EXPECT_TRUE(fgets(line, sizeof line, out));
    EXPECT_STREQ(line, "ready\n");

    std::mutex m;
    std::vector<std::string> seen;
    ReporterCtrl r;
    r.onRearCamera.connect([&](bool in) {
        std::lock_guard l(m);
        seen.push_back(in ? "rcam+" : "rcam-");
    });
    r.onGpsDetect.connect([&](bool in) {
        std::lock_guard l(m);
        seen.push_back(in ? "gps+" : "gps-");
    });
    r.onNaviDetect.connect([&](bool in) {
        std::lock_guard l(m);
        seen.push_back(in ? "navi+" : "navi-");
    });
    r.start();
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard l(m);
            if (seen.size() >= expected) break;
        }
        usleep(10000);
    }
    r.ReporterClose();
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    fclose(out);
    EXPECT_TRUE(WIFEXITED(st));
    std::lock_guard l(m);
    return seen;
}

}  // namespace

TEST(ReportPeer, ScenarioReportsReachTheReader) {
    testing_board::BoardRoot board;
    EXPECT_EQ(reportsSeen(board, "0.3 report rcamin gpsconn\n0.6 report 0x200\n0.9 report bogus\n", 3),
              (std::vector<std::string>{"rcam+", "gps+", "navi-"}));
}

// The rear camera's plug reaches the reader as the driver reports it: only
// the change whose detection is armed is reported.
TEST(ReportPeer, RearCameraLinesReportWhatTheArmedDetectionSees) {
    const struct {
        const char* out_armed;
        const char* in_armed;
        std::vector<std::string> seen;
    } cases[] = {
        {"1\n", "0\n", {"rcam-", "gps+"}},
        {"0\n", "1\n", {"rcam+", "gps+"}},
        {"0\n", "0\n", {"gps+"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("out ") + c.out_armed + "in " + c.in_armed);
        testing_board::BoardRoot board;
        board.write("/sys/devices/platform/report/r_out_enable", c.out_armed);
        board.write("/sys/devices/platform/report/r_in_enable", c.in_armed);
        EXPECT_EQ(reportsSeen(board, "0.3 rearcam out\n0.5 rearcam in\n0.8 report gpsconn\n", c.seen.size()), c.seen);
    }
}
