// Whole-board runs of the installed device through the launcher: ignition
// off to parking, the power key, the loss of the DC jack and a manual event
// from a touch on the record button. Each ends with only closed recordings
// on the card.
#include "tests/support/touch_board.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using testing_board::countOf;
using testing_board::readFile;

namespace {

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

class BoardPower : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/frontend-power.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = dir / "board";
        fs::create_directories(root / "dev/input");
    }
    void TearDown() override {
        if (touchFd >= 0) ::close(touchFd);
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }

    // Starts the board; returns the launcher's pid.
    pid_t start(const std::string& scenario, int seconds) {
        std::ofstream(dir / "scenario.txt") << scenario;
        pid_t pid = fork();
        if (pid == 0) {
            std::string out = (dir / "launcher.log").string();
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string r = root.string(), s = (dir / "scenario.txt").string(), d = std::to_string(seconds);
            execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", r.c_str(), "--scenario", s.c_str(),
                  "--duration", d.c_str(), (char*)nullptr);
            _exit(127);
        }
        return pid;
    }
    int wait(pid_t pid) {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    std::string power() { return trim(readFile(root / "var/power")); }
    std::string log() { return readFile(dir / "launcher.log"); }
    // Waits until the launcher's log holds what; the bound only ends a run
    // that hangs.
    bool waitLog(const std::string& what, int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            if (log().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The touch panel: a FIFO made before the board starts, which the
    // device reads as its input device.
    void makeTouchInput() { ASSERT_EQ(::mkfifo((root / "dev/input/event0").c_str(), 0660), 0); }
    // A tap as a finger makes it: press, 120 ms, release.
    void tap(int x, int y) {
        if (touchFd < 0) touchFd = ::open((root / "dev/input/event0").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(touchFd, 0);
        testing_board::writeTap(touchFd, x, y);
    }

    // Recordings of a folder: closed ones, and any still open.
    void files(const char* folder, int& closed, int& open) {
        closed = open = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root / "mnt/SD0" / folder, ec)) {
            const std::string n = e.path().filename().string();
            if (n.size() < 10 || e.path().extension() != ".avi") continue;
            (n[8] == '-' ? open : closed)++;
        }
    }
    void expectOnlyClosedFiles() {
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL"}) {
            int closed = 0, open = 0;
            files(f, closed, open);
            EXPECT_EQ(open, 0) << f;
        }
    }

    fs::path dir, root;
    int touchFd = -1;
};

}  // namespace

TEST_F(BoardPower, IgnitionOffParksAndThePowerKeyPowersOff) {
    // Counted from the first drive (the scenario holds until the live view
    // logs it): ignition off, then a person walks through the front camera
    // once the detector has learnt the parked scene.
    pid_t pid = start("0 wait EVT FILES = \n10 micom acc 0\n50 motion front 6\n60 motion front 6\n"
                      "105 micom powerkey 1\n",
                      170);
    EXPECT_EQ(wait(pid), 0);
    const std::string l = log();
    EXPECT_NE(l.find("MODE_ACCLO"), std::string::npos);
    EXPECT_NE(l.find("MSG_UI_SWITCH_PARK_CFM"), std::string::npos);
    EXPECT_NE(l.find("PARKING TIMER RUN: 43200000"), std::string::npos);
    EXPECT_EQ(l.find("no answer to parking"), std::string::npos);
    // The recorder records in parking mode and watches for motion there.
    EXPECT_NE(l.find("MSG_RECORD_CHANGE_MODE : START_PARKING"), std::string::npos);
    EXPECT_NE(l.find("Motion Triggered"), std::string::npos);
    // The power key: the shutdown, the recorder's close, then power-off frames.
    const size_t req = l.find("requestShutDown"), closedMsg = l.find("MSG_UI_CLOSED_VEXTOR"),
                 post = l.find("Post System Shutdown"), off = l.find("Send M3 Power Off :: BTN:(1)");
    ASSERT_NE(req, std::string::npos);
    ASSERT_NE(closedMsg, std::string::npos);
    ASSERT_NE(post, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(req, closedMsg);
    EXPECT_LT(closedMsg, post);
    EXPECT_LT(post, off);
    EXPECT_EQ(power(), "off");
    // One final loop, though both the request and the recorder's close reach it.
    EXPECT_EQ(countOf(l, "Post System Shutdown"), 1);
    // A user's "off" stays off: no reboot follows the recorder's exit.
    EXPECT_EQ(l.find("requestDirectReboot"), std::string::npos);
    expectOnlyClosedFiles();
}

TEST_F(BoardPower, DcJackLossTakesItsOwnPath) {
    pid_t pid = start("0 wait EVT FILES = \n25 micom dcjack 0\n", 90);
    EXPECT_EQ(wait(pid), 0);
    const std::string l = log();
    const size_t start = l.find("jackTimeOut: Run Power Down Sequence Start"), closedMsg = l.find("MSG_UI_CLOSED_VEXTOR"),
                 post = l.find("Post System Shutdown");
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(closedMsg, std::string::npos);
    ASSERT_NE(post, std::string::npos);
    EXPECT_LT(start, closedMsg);
    EXPECT_LT(closedMsg, post);
    EXPECT_EQ(l.find("requestShutDown"), std::string::npos);
    // Ignition on and no power-off request: the microcontroller resets.
    EXPECT_EQ(power(), "reset");
    expectOnlyClosedFiles();
}

TEST_F(BoardPower, TouchOnTheRecordButtonRaisesAManualEvent) {
    // The live view takes touches once the first drive is confirmed and its
    // booting popup has gone (the end of that drive's start logs "Report
    // Enable"); the touch on bottom_rec comes once the clock is set from the
    // GPS receiver. A touch that comes while the live view's work queue runs
    // a code is dropped and logged "KEY DROP", as on the device; the
    // one-second update is such a code, and on a busy machine it runs long
    // enough to meet a touch. A tap the live view reports dropped is tapped
    // again (a few times at most); any other tap is the one that must raise
    // the manual event.
    makeTouchInput();
    pid_t pid = start("0 wait EVT FILES = \n0 wait Time Changing\n0 wait System time has been changed!\n"
                      "60 micom powerkey 1\n",
                      140);
    EXPECT_TRUE(waitLog("Mux Rear Camera Report Enable", 120));
    EXPECT_TRUE(waitLog("System time has been changed!", 120));
    testing_board::tapUntilTaken([this] { return log(); }, [this] { tap(60, 238); }, "Short KEY");
    EXPECT_EQ(wait(pid), 0);
    const std::string l = log();
    EXPECT_NE(l.find("Short KEY"), std::string::npos);
    // The manual recording was written and closed. (The simulated card's
    // MANUAL region is smaller than one manual recording of both cameras,
    // so the rotation may remove it at once; that is the card's sizing.)
    EXPECT_NE(l.find("[EVT FILE  OPEN] /mnt/SD0/MANUAL/"), std::string::npos);
    EXPECT_NE(l.find("[FILE  CLOSE] /mnt/SD0/MANUAL/"), std::string::npos);
    EXPECT_EQ(power(), "off");
    expectOnlyClosedFiles();
}
