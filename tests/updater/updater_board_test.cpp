// Whole upgrade runs on the simulated board: the launcher runs the installed
// updater with the microcontroller peer and the flasher stand-in. What
// happened is read from what the board kept: the flasher's log, the card,
// the microcontroller peer's log and power state, and the screen as
// board-viewer composes it from the frame buffer.
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <cairo.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const char* kImages[] = {"QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin"};
const char* kTargets[] = {"nand1", "bootloader", "mtd"};

std::string readFile(const fs::path& p) { return testing_board::slurp(p.string()); }

int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The board seconds of the first "<seconds> ...what..." line of a stamped log, or -1.
double stampOf(const std::string& log, const std::string& what);

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

double stampOf(const std::string& log, const std::string& what) {
    for (const auto& l : lines(log)) {
        const size_t space = l.find(' ');
        if (space != std::string::npos && l.compare(space + 1, what.size(), what) == 0) return std::stod(l.substr(0, space));
    }
    return -1;
}

struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;  // 0xAARRGGBB
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

Picture readPng(const std::string& path) {
    Picture p;
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        cairo_surface_flush(s);
        p.w = cairo_image_surface_get_width(s);
        p.h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* d = cairo_image_surface_get_data(s);
        for (int y = 0; y < p.h; ++y)
            for (int x = 0; x < p.w; ++x) p.px.push_back(*reinterpret_cast<const uint32_t*>(d + y * stride + x * 4));
    }
    cairo_surface_destroy(s);
    return p;
}

bool near(uint32_t a, uint32_t b, int tol) {
    for (int shift : {0, 8, 16}) {
        int ca = (a >> shift) & 0xFF, cb = (b >> shift) & 0xFF;
        if (std::abs(ca - cb) > tol) return false;
    }
    return true;
}

// Share of the screen's pixels in the rectangle at (x, y) that match the image.
double matchShare(const Picture& screen, const Picture& image, int x, int y) {
    if (screen.px.empty() || image.px.empty()) return 0;
    int same = 0;
    for (int j = 0; j < image.h; ++j)
        for (int i = 0; i < image.w; ++i) same += near(screen.at(x + i, y + j), image.at(i, j), 8);
    return static_cast<double>(same) / (image.w * image.h);
}

// The popup frame's place (popup_main.xml) and the bar's track inside it
// (upgrade_progressbar.xml): the popup at 60,36, the track at 20,150 in it,
// 320 x 20.
constexpr int kPopupX = 60, kPopupY = 36, kTrackX = 80, kTrackY = 186, kTrackW = 320;

// Pixels of the strip (share/images/popup/upgrade/bar.png, light blue) on
// the track's middle row; the track itself is dark (#283444).
int barPixels(const Picture& p) {
    if (p.px.empty()) return -1;
    int n = 0;
    for (int x = kTrackX; x < kTrackX + kTrackW; ++x) n += (p.at(x, kTrackY + 10) & 0xFF) >= 0xC0;
    return n;
}

class UpgradeBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/updater-board.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = dir / "board";
        fs::create_directories(root / "mnt/SD0");
    }
    void TearDown() override {
        if (launcher > 0) {
            ::kill(launcher, SIGKILL);
            ::waitpid(launcher, nullptr, 0);
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    void card(bool trigger = true, int skip = -1) {
        if (trigger) std::ofstream(root / "mnt/SD0/QM4170_UPDATE.bin") << "go";
        for (int i = 0; i < 3; ++i) {
            if (i == skip) continue;
            std::ofstream(root / "mnt/SD0" / kImages[i], std::ios::binary) << std::string(4096, static_cast<char>('a' + i));
        }
    }
    void start(const std::string& scenario, int seconds = 60) {
        std::ofstream(dir / "scenario.txt") << scenario;
        launcher = fork();
        if (launcher == 0) {
            std::string out = (dir / "launcher.log").string();
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string r = root.string(), s = (dir / "scenario.txt").string(), d = std::to_string(seconds);
            execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", r.c_str(), "--scenario", s.c_str(),
                  "--duration", d.c_str(), "--program", "updater", (char*)nullptr);
            _exit(127);
        }
    }
    // The launcher's end (the board reset or powered off, or the duration
    // ran out): its exit status, -1 when it had to be killed.
    int finish(int timeoutMs = 90000) {
        for (int waited = 0; waited < timeoutMs; waited += 50) {
            int st = 0;
            if (::waitpid(launcher, &st, WNOHANG) == launcher) {
                launcher = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }
    template <class F>
    bool waitFor(F done, int ms = 60000) {
        for (int waited = 0; waited < ms && !done(); waited += 50) std::this_thread::sleep_for(50ms);
        return done();
    }
    std::string flasherLog() { return readFile(root / "log/flasher.log"); }
    std::string updaterLog() { return readFile(dir / "launcher.log"); }
    std::string power() { return testing_board::trimmed(readFile(root / "var/power")); }
    // The screen now, as board-viewer composes it; kept beside the board.
    Picture view(const std::string& name) {
        const std::string png = (dir / name).string(), err = (dir / (name + ".err")).string();
        int rc = testing_board::run_program({BOARD_VIEWER_PROGRAM, "--root", root.string(), "--png", png}, "", err,
                                            30000);
        EXPECT_EQ(rc, 0) << readFile(err);
        return readPng(png);
    }
    Picture image(const std::string& share) { return readPng(std::string(INSTALL_DIR) + "/" + share); }
    bool onCard(const char* name) { return fs::exists(root / "mnt/SD0" / name); }
    // Runs of the flasher, as the argument vectors it was started with.
    std::vector<std::string> flasherRuns() {
        std::vector<std::string> runs;
        std::regex start(R"(^[0-9.]+ start (.*)$)");
        std::smatch m;
        for (const auto& l : lines(flasherLog()))
            if (std::regex_match(l, m, start)) runs.push_back(m[1]);
        return runs;
    }
    std::string expectedRun(int i) {
        return std::string("kvr5520_fwup -f /mnt/SD0/") + kImages[i] + " -t " + kTargets[i];
    }

    fs::path dir, root;
    pid_t launcher = -1;
};

TEST_F(UpgradeBoard, AllImagesFlashedInOrderWithTheBarGrowingThenRemovedAndReset) {
    card();
    // Each picture is taken half a second into a run of several seconds.
    start("0 flasher all 0 3\n0 flasher mtd 0 6\n");
    ASSERT_TRUE(waitFor([&] { return count(flasherLog(), "start kvr5520_fwup") >= 1; })) << updaterLog();
    std::this_thread::sleep_for(500ms);
    const Picture first = view("upgrade_step1.png");
    ASSERT_TRUE(waitFor([&] { return count(flasherLog(), "start kvr5520_fwup") >= 3; })) << updaterLog();
    std::this_thread::sleep_for(500ms);
    const Picture third = view("upgrade_step3.png");
    EXPECT_EQ(finish(), 0);

    EXPECT_EQ(flasherRuns(), (std::vector<std::string>{expectedRun(0), expectedRun(1), expectedRun(2)}));
    EXPECT_EQ(count(flasherLog(), "status 0 after"), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(readFile(root / "var/flash" / kTargets[i]), std::string(4096, static_cast<char>('a' + i))) << i;

    // The bar: short of a third while the file system is written, about two
    // thirds and more while the system is (the strip's scaled edges blur a
    // few pixels).
    const int w1 = barPixels(first), w3 = barPixels(third);
    EXPECT_GT(w1, 0);
    EXPECT_LT(w1, kTrackW / 3);
    EXPECT_GE(w3, kTrackW * 6 / 10);
    EXPECT_LT(w3, kTrackW);
    // Behind the bar the upgrade popup's own picture (language 0: Korea).
    EXPECT_GT(matchShare(first, image("share/images/popup/upgrade/Korea/sysup.png"), kPopupX, kPopupY), 0.85);

    for (const char* n : {"QM4170_UPDATE.bin", "QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin", "NODELETE.cfg"})
        EXPECT_FALSE(onCard(n)) << n;
    EXPECT_EQ(power(), "reset");
    EXPECT_EQ(count(readFile(root / "log/micom.log"), "reset"), 1);
    EXPECT_NE(updaterLog().find("systemReboot..nodelete: 0"), std::string::npos);
    EXPECT_TRUE(readFile(root / "log/refused.log").empty()) << readFile(root / "log/refused.log");
}

TEST_F(UpgradeBoard, NoDeleteKeepsTheImagesAndWritesTheMarker) {
    card();
    fs::create_directories(root / "mnt/SD0/SYSTEM");
    std::ofstream(root / "mnt/SD0/SYSTEM/debug.xml")
        << "<debug><function name=\"active\"><func name=\"nodelete\" enable=\"true\"/></function></debug>\n";
    start("0 flasher all 0 0.3\n");
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(flasherRuns().size(), 3u);
    for (const char* n : {"QM4170_UPDATE.bin", "QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin", "NODELETE.cfg"})
        EXPECT_TRUE(onCard(n)) << n;
    EXPECT_EQ(power(), "reset");
    EXPECT_NE(updaterLog().find("SysStat.nodelete: [1]"), std::string::npos);
}

TEST_F(UpgradeBoard, FailuresFlashNothingAfterThemAndKeepTheCard) {
    struct Case {
        const char* name;
        int missing;      // image left off the card, or -1
        int failingStep;  // flasher step that fails, or -1
        int runs;         // flasher runs expected
    };
    const Case cases[] = {
        {"system image missing", 2, -1, 0},
        {"file system fails", -1, 0, 1},
        {"boot loader fails", -1, 1, 2},
        {"system fails", -1, 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        card(true, c.missing);
        std::string scenario = "0 flasher all 0 0.3\n";
        if (c.failingStep >= 0) scenario += std::string("0 flasher ") + kTargets[c.failingStep] + " 1 0.3\n";
        start(scenario);
        EXPECT_EQ(finish(), 0);
        auto runs = flasherRuns();
        ASSERT_EQ(runs.size(), static_cast<size_t>(c.runs)) << flasherLog();
        for (int i = 0; i < c.runs; ++i) EXPECT_EQ(runs[i], expectedRun(i));
        if (c.failingStep >= 0) {
            EXPECT_EQ(count(flasherLog(), "status 1 after"), 1);
        }
        EXPECT_TRUE(onCard("QM4170_UPDATE.bin"));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(onCard(kImages[i]), i != c.missing) << kImages[i];
        EXPECT_FALSE(onCard("NODELETE.cfg"));
        EXPECT_NE(updaterLog().find("upgrade fail:"), std::string::npos);
        EXPECT_EQ(updaterLog().find("systemReboot"), std::string::npos);
        // The screen the board was left with says the upgrade failed.
        const Picture shot = view(std::string("failed_") + std::to_string(&c - cases) + ".png");
        EXPECT_GT(matchShare(shot, image("share/images/popup/upgrade/Korea/sysfail.png"), kPopupX, kPopupY), 0.95);
        // One reset frame: the end of the run, not a reboot loop.
        EXPECT_EQ(power(), "reset");
        EXPECT_EQ(count(readFile(root / "log/micom.log"), "reset"), 1);
        // The failure stays up long enough to be read: on the board's clock
        // the reset comes 10 s or more after the failed flash ended.
        if (c.failingStep >= 0) {
            const double failed = stampOf(flasherLog(), std::string("end ") + kTargets[c.failingStep] + " status 1");
            const double reset = stampOf(readFile(root / "log/micom.log"), "reset");
            ASSERT_GT(failed, 0) << flasherLog();
            ASSERT_GT(reset, 0) << readFile(root / "log/micom.log");
            EXPECT_GE(reset - failed, 10.0) << "failed at " << failed << " s, reset at " << reset << " s";
        }
        EXPECT_NE(updaterLog().find("upgrade failed: shown for 10 s, then reset; the files stay on the card"),
                  std::string::npos);
    }
}

TEST_F(UpgradeBoard, NoCardEndsLikeNoTrigger) {
    card();
    // The card's files are there but no card is in the slot: nothing is mounted.
    fs::create_directories(root / "proc");
    std::ofstream(root / "proc/mounts") << "rootfs / rootfs rw 0 0\n";
    start("0 card missing\n");
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(flasherLog().empty());
    const std::string log = updaterLog();
    EXPECT_NE(log.find("/mnd/SD0:::::::::::::::::::::::::::::::::mount fail."), std::string::npos);
    EXPECT_NE(log.find("Creator ... Complete"), std::string::npos);
    EXPECT_EQ(log.find("systemReboot"), std::string::npos);
    EXPECT_EQ(power(), "reset");
    EXPECT_EQ(count(readFile(root / "log/micom.log"), "reset"), 1);
    EXPECT_TRUE(onCard("QM4170_OS.bin"));
}

TEST_F(UpgradeBoard, NoTriggerShowsNoPopupFlashesNothingAndResetsOnce) {
    card(false);
    start("");
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(flasherLog().empty());
    const std::string log = updaterLog();
    EXPECT_NE(log.find("File Error (/mnt/SD0/QM4170_UPDATE.bin)"), std::string::npos);
    EXPECT_NE(log.find("File Not Exist"), std::string::npos);
    // Printed on its standard output before it waited; the board ended it by
    // a signal, and the line is in the output all the same.
    EXPECT_NE(log.find("sdcard exist\n"), std::string::npos) << log;
    EXPECT_EQ(count(readFile(root / "log/micom.log"), "reset"), 1);
    EXPECT_EQ(power(), "reset");
    // The start picture (language 0: Korean) and no popup over it.
    const Picture shot = view("no_trigger.png");
    EXPECT_GT(matchShare(shot, image("share/images/kor.png"), 0, 0), 0.95);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(onCard(kImages[i]));
}

TEST_F(UpgradeBoard, StopSignalWaitsForTheRunningFlashAndFlashesNothingMore) {
    card();
    start("0 flasher all 0 3\n");
    ASSERT_TRUE(waitFor([&] { return count(flasherLog(), "start kvr5520_fwup") >= 1; })) << updaterLog();
    std::smatch m;
    std::string log = updaterLog();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(updater started \(pid ([0-9]+)\))"))) << log;
    const pid_t updater = static_cast<pid_t>(std::stol(m[1]));
    // The program and the flasher it runs both get it, as from a terminal's Ctrl-C.
    pid_t flasher = -1;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string stat = readFile(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        if (ppid == updater && readFile(e.path() / "cmdline").find("kvr5520_fwup") != std::string::npos)
            flasher = static_cast<pid_t>(std::stol(e.path().filename().string()));
    }
    ASSERT_GT(flasher, 0) << "the flasher runs";
    ASSERT_EQ(::kill(flasher, SIGINT), 0);
    ASSERT_EQ(::kill(updater, SIGINT), 0);
    ASSERT_TRUE(waitFor([&] { return count(readFile(root / "log/standins.log"), "reboot") >= 1; }, 30000))
        << updaterLog();
    ::kill(launcher, SIGINT);
    finish();
    EXPECT_EQ(flasherRuns(), std::vector<std::string>{expectedRun(0)});
    EXPECT_EQ(count(flasherLog(), "end nand1 status 0 after"), 1) << flasherLog();
    for (const char* n : {"QM4170_UPDATE.bin", "QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin"})
        EXPECT_TRUE(onCard(n)) << n;
    EXPECT_NE(updaterLog().find("SIGINT"), std::string::npos);
}

}  // namespace
