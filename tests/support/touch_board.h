// The whole simulated board for screen tests: the launcher with the install
// folder, touches through the input FIFO, bounded waits on what the board's
// programs logged, and the button centres of a dialog file. Header-only: the
// test defines INSTALL_DIR and LAUNCHER_PATH.
#pragma once

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace testing_board {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Centre {
    int x = -1, y = -1;
};

// A tap as a finger makes it on the touch FIFO: press, 120 ms, release.
inline void writeTap(int fd, int x, int y) {
    auto put = [fd](int type, int code, int value) {
        struct input_event ev {};
        ev.type = static_cast<uint16_t>(type);
        ev.code = static_cast<uint16_t>(code);
        ev.value = value;
        ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    };
    put(EV_ABS, ABS_X, x);
    put(EV_ABS, ABS_Y, y);
    put(EV_KEY, BTN_TOUCH, 1);
    put(EV_SYN, SYN_REPORT, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    put(EV_KEY, BTN_TOUCH, 0);
    put(EV_SYN, SYN_REPORT, 0);
}

// The live view drops a touch that comes while its work queue runs a code,
// and logs "KEY DROP", as on the device (its one-second update is such a
// code, and a busy machine stretches it). Taps again while the device
// reports the tap dropped (a few times at most), until the log holds taken;
// any tap not reported dropped is the one the caller judges.
template <class Log, class Tap>
void tapUntilTaken(Log log, Tap tap, const std::string& taken) {
    for (int i = 0; i < 5 && log().find(taken) == std::string::npos; ++i) {
        const int dropped = countOf(log(), "KEY DROP");
        tap();
        bool again = false;
        for (int t = 0; t < 300 && !again; ++t) {
            const std::string l = log();
            if (l.find(taken) != std::string::npos) break;
            again = countOf(l, "KEY DROP") > dropped;
            if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!again) break;
    }
}

// The centres of a dialog file's buttons (the page windows sit at 0,0).
inline std::map<std::string, Centre> buttons(const std::string& dialog) {
    std::map<std::string, Centre> out;
    const std::string text = readFile(fs::path(INSTALL_DIR) / "share/script" / dialog);
    std::regex re(R"re(<button name="([^"]+)" x="(\d+)" y="(\d+)" w="(\d+)" h="(\d+)")re");
    // A window's own place moves its buttons (the player's bottom row).
    std::smatch win;
    int wx = 0, wy = 0;
    if (std::regex_search(text, win, std::regex(R"re(<window name="[^"]+" kind="[^"]+" x="(\d+)" y="(\d+)")re"))) {
        wx = std::stoi(win[1]);
        wy = std::stoi(win[2]);
    }
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out[m[1]] = {wx + std::stoi(m[2]) + std::stoi(m[4]) / 2, wy + std::stoi(m[3]) + std::stoi(m[5]) / 2};
    }
    return out;
}

// A whole simulated board run by the launcher with a touch FIFO: start it,
// wait on its log (bounded), touch the screen.
class TouchBoard : public ::testing::Test {
protected:
    explicit TouchBoard(std::string tmpName) : tmpName_(std::move(tmpName)) {}

    void SetUp() override {
        std::string tmpl = "/tmp/" + tmpName_ + ".XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl.data()));
        dir = tmpl;
        root = dir / "board";
        fs::create_directories(root / "dev/input");
    }
    void TearDown() override {
        if (fd >= 0) ::close(fd);
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    void start(const std::string& scenario, int seconds) {
        const fs::path fifo = root / "dev/input/event0";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
        std::ofstream(dir / "scenario.txt") << scenario;
        pid = fork();
        if (pid == 0) {
            std::string out = (dir / "launcher.log").string();
            int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, 1);
            dup2(o, 2);
            std::string r = root.string(), s = (dir / "scenario.txt").string(), d = std::to_string(seconds);
            execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", r.c_str(), "--scenario", s.c_str(),
                  "--duration", d.c_str(), (char*)nullptr);
            _exit(127);
        }
        // Read-write, so the open never waits for the reader.
        fd = ::open(fifo.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
    }
    std::string log() { return readFile(dir / "launcher.log"); }
    // Waits (bounded) for the launcher to end by itself: the board powered
    // off or reset.
    bool waitLauncherEnd(int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // Waits until the log holds what after the offset; its position, or npos.
    size_t waitLog(const std::string& what, size_t from, int boundSeconds) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            const std::string l = log();
            size_t at = l.find(what, from);
            if (at != std::string::npos) return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "not logged within " << boundSeconds << " s: " << what;
        return std::string::npos;
    }
    void touch(Centre c) {
        ASSERT_GE(c.x, 0);
        writeTap(fd, c.x, c.y);
        // A page takes the next touch once its action has run.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    }
    int32_t stored(size_t offset) {
        const std::string f = readFile(root / "mnt/SD0/SYSTEM/sysenv.cfg");
        int32_t v = -1;
        if (f.size() >= 4 + offset + 4) std::memcpy(&v, f.data() + 4 + offset, 4);
        return v;
    }

    fs::path dir, root;
    pid_t pid = -1;
    int fd = -1;

private:
    std::string tmpName_;
};

}  // namespace testing_board
