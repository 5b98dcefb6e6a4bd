// The report peer writes the scenario's reports; the UI's reader sees them
// through the board's /dev/input/event1.
#include "frontend/core/ReporterCtrl.h"
#include "tests/support/board_root.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

TEST(ReportPeer, ScenarioReportsReachTheReader) {
    testing_board::BoardRoot board;
    board.write("/scenario", "0.3 report rcamin gpsconn\n0.6 report 0x200\n0.9 report bogus\n");
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        execl(REPORT_PEER_PATH, REPORT_PEER_PATH, "--root", board.path().c_str(), (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[32] = {};
    ASSERT_TRUE(fgets(line, sizeof line, out));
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
            if (seen.size() >= 3) break;
        }
        usleep(10000);
    }
    r.ReporterClose();
    kill(pid, SIGTERM);
    int st = 0;
    waitpid(pid, &st, 0);
    fclose(out);
    std::lock_guard l(m);
    EXPECT_EQ(seen, (std::vector<std::string>{"rcam+", "gps+", "navi-"}));
    EXPECT_TRUE(WIFEXITED(st));
}
