// The sensitivity page on the whole simulated board, as a driver meets it:
// touches through the touch FIFO open the settings from the live view (the
// recorder stops), step the three sensitivities and save them; the settings
// file holds them, the running recorder takes them in order, and "live"
// brings the live view and the recording back. Every wait is on what the
// board's programs logged, with a bound.
#include <chrono>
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

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Centre {
    int x = -1, y = -1;
};

// The centres of a dialog file's buttons (the page windows sit at 0,0).
std::map<std::string, Centre> buttons(const std::string& dialog) {
    std::map<std::string, Centre> out;
    const std::string text = readFile(fs::path(INSTALL_DIR) / "share/script" / dialog);
    std::regex re(R"re(<button name="([^"]+)" x="(\d+)" y="(\d+)" w="(\d+)" h="(\d+)")re");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        const auto& m = *it;
        out[m[1]] = {std::stoi(m[2]) + std::stoi(m[4]) / 2, std::stoi(m[3]) + std::stoi(m[5]) / 2};
    }
    return out;
}

class MenuBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/frontend-menus.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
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
        auto put = [this](int type, int code, int value) {
            struct input_event ev {};
            ev.type = static_cast<uint16_t>(type);
            ev.code = static_cast<uint16_t>(code);
            ev.value = value;
            ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        };
        put(EV_ABS, ABS_X, c.x);
        put(EV_ABS, ABS_Y, c.y);
        put(EV_KEY, BTN_TOUCH, 1);
        put(EV_SYN, SYN_REPORT, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        put(EV_KEY, BTN_TOUCH, 0);
        put(EV_SYN, SYN_REPORT, 0);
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
};

TEST_F(MenuBoard, SensitivitiesSavedFromTheMenuReachTheRecorderAndLiveRestartsRecording) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), system = buttons("menu_system.xml"),
         sens = buttons("menu_sensitive.xml");
    start("", 240);
    // Recording runs before the settings are opened.
    size_t at = waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120);
    ASSERT_NE(at, std::string::npos);
    // The live view takes touches once the booting popup is gone and it
    // watches the rear camera again.
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(stored(112), 3);

    touch(live["bottom_system"]);
    const size_t stop = waitLog("MSG_UI_REC_STOP", at, 30);
    ASSERT_NE(stop, std::string::npos);
    // The mode change ends once the recorder confirmed the stop.
    ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
    // The menu's buttons work once the stop is confirmed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    touch(menu["system"]);
    touch(system["sensitivity"]);
    touch(sens["motion"]);          // 3 -> 4
    touch(sens["park_sensitive"]);  // 2 -> 3
    touch(sens["park_sensitive"]);  // 3 -> 4
    touch(sens["drive_sensitive"]); // 2 -> 3
    const size_t before = log().size();
    touch(sens["save"]);
    const size_t motion = waitLog("MSG_UI_SET_MOTION_SENS : 4", before, 20);
    const size_t park = waitLog("MSG_UI_GSENSOR_SENSORTIVITY changed : 4", before, 20);
    const size_t drive = waitLog("MSG_UI_GSENSOR_SENSORTIVITY changed : 3", before, 20);
    ASSERT_NE(motion, std::string::npos);
    ASSERT_NE(park, std::string::npos);
    ASSERT_NE(drive, std::string::npos);
    EXPECT_LT(motion, park);
    EXPECT_LT(park, drive);
    EXPECT_EQ(stored(112), 4);
    EXPECT_EQ(stored(116), 4);
    EXPECT_EQ(stored(120), 3);
    EXPECT_NE(waitLog("settings saved", before, 10), std::string::npos);

    // Back to the system menu; its "home", then "live" on the main menu.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    touch(system["home"]);
    const size_t leave = log().size();
    touch(menu["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    EXPECT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", leave, 60), std::string::npos);
    EXPECT_NE(waitLog("READY", leave, 60), std::string::npos);
}

}  // namespace
