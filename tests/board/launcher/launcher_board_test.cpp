// Whole-board runs through the launcher: how a run ends. The end of a run is
// the car's power-down, so the card keeps no open recording; a power cut, and
// the death of the launcher itself however it comes, take every process of
// the board down at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Proc {
    pid_t pid;
    std::string name;
};

// Live (not zombie) processes whose environment holds BOARD_ROOT=root.
std::vector<Proc> boardProcesses(const std::string& root) {
    std::vector<Proc> out;
    const std::string key = "BOARD_ROOT=" + root;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string pid = e.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string env = readFile(e.path() / "environ");
        bool ours = false;
        for (size_t at = 0; at < env.size();) {
            size_t end = env.find('\0', at);
            if (end == std::string::npos) end = env.size();
            if (env.compare(at, end - at, key) == 0) ours = true;
            at = end + 1;
        }
        if (!ours) continue;
        const std::string stat = readFile(e.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z') continue;
        out.push_back({static_cast<pid_t>(std::atoi(pid.c_str())), stat.substr(stat.find('(') + 1,
                                                                              close - stat.find('(') - 1)});
    }
    return out;
}

bool has(const std::vector<Proc>& ps, const std::string& name) {
    for (const auto& p : ps)
        if (p.name == name) return true;
    return false;
}

class LauncherBoard : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/launcher-board.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        root = (dir / "board").string();
    }
    void TearDown() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    }
    // Starts the launcher in its own process group (as a shell starts a job),
    // with the scenario given (none: no --scenario).
    void start(const std::string& scenario, const std::vector<std::string>& extra) {
        std::vector<std::string> args{"--scenario", (dir / "scenario.txt").string()};
        std::ofstream(dir / "scenario.txt") << scenario;
        args.insert(args.end(), extra.begin(), extra.end());
        launch(args);
    }
    void startWithoutScenario(const std::vector<std::string>& extra) { launch(extra); }
    void launch(const std::vector<std::string>& extra) {
        pid = fork();
        if (pid == 0) {
            ::setpgid(0, 0);
            const std::string out = (dir / "launcher.log").string();
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<std::string> args{LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", root};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(LAUNCHER_PATH, argv.data());
            _exit(127);
        }
        ::setpgid(pid, pid);
    }
    // Waits (at most seconds) for the launcher's end; its exit status or -1.
    int wait(int seconds) {
        for (int i = 0; i < seconds * 20; ++i) {
            int st = 0;
            if (::waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }
    // Waits (at most 90 s) until the recorder has a file open on the card.
    bool waitRecording() {
        for (int i = 0; i < 900; ++i) {
            if (!openRecordings().empty() && has(boardProcesses(root), "vextor")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::vector<fs::path> recordings(bool open) {
        std::vector<fs::path> out;
        for (const char* folder : {"NORMAL", "EVENT", "PARK", "MANUAL"}) {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(fs::path(root) / "mnt/SD0" / folder, ec)) {
                const std::string n = e.path().filename().string();
                if (n.size() > 9 && e.path().extension() == ".avi" && (n[8] == '-') == open) out.push_back(e.path());
            }
        }
        return out;
    }
    std::vector<fs::path> openRecordings() { return recordings(true); }
    // A recording's name as it is once closed (the open name's '-' after
    // the date becomes '_').
    static std::string closedName(const fs::path& p) {
        std::string n = p.filename().string();
        if (n.size() > 8) n[8] = '_';
        return n;
    }
    // The closed names of the card's recordings, open or closed.
    std::set<std::string> recordingNames() {
        std::set<std::string> names;
        for (bool open : {true, false})
            for (const auto& p : recordings(open)) names.insert(closedName(p));
        return names;
    }
    // Waits (at most 120 s) until the device prints text in log/device.log
    // after its first `from` bytes (what the runs before printed) while the
    // recorder runs. False when the launcher ended first.
    bool waitDevicePrints(const std::string& text, size_t from) {
        for (int i = 0; i < 1200; ++i) {
            const std::string device = readFile(fs::path(root) / "log/device.log");
            if (device.size() > from && device.find(text, from) != std::string::npos &&
                has(boardProcesses(root), "vextor"))
                return true;
            if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    // One run on the board folder that ends with Ctrl-C once the recorder
    // has closed its first file of the run: the names of the recordings the
    // run closed.
    std::vector<std::string> recordAndPowerDown(const std::vector<std::string>& extra) {
        const auto before = recordingNames();
        const size_t printed = readFile(fs::path(root) / "log/device.log").size();
        startWithoutScenario(extra);
        const bool closed = waitDevicePrints("[FILE  CLOSE] /mnt/SD0/NORMAL/", printed);
        EXPECT_TRUE(closed) << log();
        if (!closed) return {};
        EXPECT_EQ(::kill(pid, SIGINT), 0);
        EXPECT_EQ(wait(60), 0) << log();
        EXPECT_EQ(log().find("left under an open name"), std::string::npos) << log();
        EXPECT_TRUE(openRecordings().empty());
        std::vector<std::string> made;
        for (const auto& p : recordings(false))
            if (!before.count(closedName(p))) made.push_back(p.filename().string());
        EXPECT_FALSE(made.empty()) << log();
        return made;
    }
    static bool bothCameras(const std::string& name) {
        return name.size() > 7 && name.compare(name.size() - 7, 7, "_N2.avi") == 0;
    }
    // The board's processes are all gone within a few seconds.
    void expectBoardGone(int seconds) {
        std::vector<Proc> left;
        for (int i = 0; i < seconds * 10; ++i) {
            left = boardProcesses(root);
            if (left.empty()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        for (const auto& p : left) ADD_FAILURE() << "left running: " << p.pid << " " << p.name;
    }
    std::string log() { return readFile(dir / "launcher.log"); }

    fs::path dir;
    std::string root;
    pid_t pid = -1;
};

}  // namespace

// SIGKILL of the launcher, or of its process group: nothing of the board is
// left to write on.
TEST_F(LauncherBoard, KillingTheLauncherTakesTheWholeBoardDown) {
    for (bool group : {false, true}) {
        SCOPED_TRACE(group ? "process group" : "launcher");
        start("", {});
        ASSERT_TRUE(waitRecording()) << log();
        const auto running = boardProcesses(root);
        for (const char* n : {"frontend", "vextor", "board-micom-pee", "board-gps-peer"})
            EXPECT_TRUE(has(running, n)) << n;
        ASSERT_EQ(::kill(group ? -pid : pid, SIGKILL), 0);
        EXPECT_EQ(wait(10), 128 + SIGKILL);
        expectBoardGone(5);
        // What was being written keeps its open name: it was a power cut.
        EXPECT_FALSE(openRecordings().empty());
        std::error_code ec;
        fs::remove_all(root, ec);
    }
}

// Ctrl-C in the middle of a recording: the device powers down, the recorder
// closes its file, and every recording on the card is whole.
TEST_F(LauncherBoard, InterruptEndsTheRunWithAnOrderlyPowerDown) {
    start("0 gsensor rest\n", {});
    ASSERT_TRUE(waitRecording()) << log();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    EXPECT_EQ(wait(60), 0) << log();
    const std::string l = log();
    EXPECT_NE(l.find("power key pressed"), std::string::npos);
    EXPECT_NE(l.find("requestShutDown"), std::string::npos);
    EXPECT_NE(l.find("MSG_UI_CLOSED_VEXTOR"), std::string::npos);
    EXPECT_NE(l.find("the recorder has closed"), std::string::npos);
    EXPECT_EQ(l.find("left under an open name"), std::string::npos);
    EXPECT_TRUE(openRecordings().empty());
    const auto closed = recordings(false);
    EXPECT_FALSE(closed.empty());
    for (const auto& f : closed) {
        const std::string cmd = "ffmpeg -nostdin -v error -i '" + f.string() + "' -f null - 2>&1";
        std::string out;
        FILE* p = ::popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        EXPECT_EQ(::pclose(p), 0) << f;
        EXPECT_EQ(out, "") << f;
    }
    expectBoardGone(5);
}

// "power cut" in the scenario: the board stops at once, mid-file. The cut
// comes 10 s after the recorder opened its first file ("wait" holds the
// scenario until the device prints that), however slowly the board starts.
TEST_F(LauncherBoard, PowerCutLineStopsTheBoardAtOnce) {
    start("0 wait [NOR FILE  OPEN] /mnt/SD0/NORMAL/\n10 power cut\n", {"--duration", "120"});
    EXPECT_EQ(wait(110), 0) << log();
    const std::string l = log();
    const size_t held = l.find("scenario line 1: holding at"), opened = l.find("[NOR FILE  OPEN] /mnt/SD0/NORMAL/"),
                 went_on = l.find("scenario line 1: \"[NOR FILE  OPEN] /mnt/SD0/NORMAL/\" printed"),
                 cut = l.find("scenario line 2: power cut");
    ASSERT_NE(held, std::string::npos) << l;
    ASSERT_NE(opened, std::string::npos) << l;
    ASSERT_NE(went_on, std::string::npos) << l;
    ASSERT_NE(cut, std::string::npos) << l;
    EXPECT_LT(held, opened);
    EXPECT_LT(opened, went_on);
    EXPECT_LT(went_on, cut);
    // The device's output is also kept on the board.
    EXPECT_NE(readFile(fs::path(root) / "log/device.log").find("[NOR FILE  OPEN] /mnt/SD0/NORMAL/"), std::string::npos);
    // The cut came no sooner than 10 s of the board's time after the hold
    // ended (how much later depends on the launcher's turn on the machine).
    const std::string resumed = readFile(fs::path(root) / "var/scenario_resumed");
    ASSERT_EQ(resumed.rfind("1 ", 0), 0u) << resumed;
    const double went_on_s = std::atof(resumed.c_str() + 2);
    const size_t at = l.find("power cut at ", cut);
    ASSERT_NE(at, std::string::npos);
    EXPECT_GE(std::atof(l.c_str() + at + 13), went_on_s + 10 - 0.05) << l.substr(cut, 80);
    EXPECT_EQ(log().find("power key pressed"), std::string::npos);
    EXPECT_NE(log().find("left under an open name"), std::string::npos);
    EXPECT_FALSE(openRecordings().empty());
    expectBoardGone(5);
}

// A board folder is reused as a board that powers up: the power cut and the
// scenario of the last run are not replayed, and a power-down at the end of
// one run does not keep the next one off. Each run records both cameras and
// ends with every recording closed.
TEST_F(LauncherBoard, AReusedBoardFolderStartsAsAPowerUp) {
    // Cut once the file after the clock's first set has been written a
    // while, so that it holds footage the next start repairs.
    start("0 wait [FILE  CLOSE] /mnt/SD0/NORMAL/\n8 power cut\n", {"--duration", "120"});
    ASSERT_EQ(wait(110), 0) << log();
    ASSERT_NE(log().find("power cut at"), std::string::npos) << log();
    ASSERT_FALSE(openRecordings().empty());
    for (const char* run : {"after the power cut", "after the power-down"}) {
        SCOPED_TRACE(run);
        const auto made = recordAndPowerDown({});
        EXPECT_EQ(log().find("power cut"), std::string::npos) << log();
        EXPECT_NE(log().find("power key pressed"), std::string::npos) << log();
        for (const auto& n : made) EXPECT_TRUE(bothCameras(n)) << n;
    }
    expectBoardGone(5);
}

// In frontend's place the launcher powers the rear camera on before the
// recorder starts, as frontend does: the recorder powered it off when it
// closed at the end of the last run.
TEST_F(LauncherBoard, TheRecorderAloneOnAReusedBoardRecordsBothCameras) {
    for (const char* run : {"fresh", "reused"}) {
        SCOPED_TRACE(run);
        const auto made = recordAndPowerDown({"--recorder-only"});
        for (const auto& n : made) EXPECT_TRUE(bothCameras(n)) << n;
        EXPECT_EQ(readFile(fs::path(root) / "sys/devices/platform/vorn-gpio/rcamenable"), "0\n");
    }
    expectBoardGone(5);
}

// A format of the card lays out its regions by the formatter's shares: the
// recorder's next start reads them from the card. The lengths the recorder
// prints are the shares of the data clusters fsck.fat counts on the image,
// after the configuration region's 16 MiB.
TEST_F(LauncherBoard, TheRecorderStartsWithTheRegionsOfTheLastFormat) {
    // A board folder with its card.
    startWithoutScenario({"--recorder-only", "--duration", "1"});
    ASSERT_EQ(wait(60), 0) << log();
    ASSERT_TRUE(fs::exists(fs::path(root) / "dev/mmcblk0p1"));
    // The boot format: the card is unmounted, then formatted with a preset.
    auto board_run = [&](const std::vector<std::string>& argv) {
        pid_t p = fork();
        if (p == 0) {
            ::setenv("BOARD_ROOT", root.c_str(), 1);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        int st = 0;
        ::waitpid(p, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    };
    ASSERT_EQ(board_run({root + "/sbin/umount", "/mnt/SD0"}), 0);
    ASSERT_EQ(board_run({root + "/nand1/tarvelin/bin/mkfs.ffat", "-n", "TARVELIN", "-F", "32", "-s", "128",
                         "/dev/mmcblk0p1", "-P", "30/40/20/5/4/1"}),
              0);
    // What fsck.fat counts on the image.
    std::string fsck;
    {
        FILE* p = ::popen(("fsck.fat -n -v '" + root + "/dev/mmcblk0p1' 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) fsck.append(buf, n);
        ::pclose(p);
    }
    const size_t c = fsck.find(" bytes per cluster"), d = fsck.find(" data clusters");
    ASSERT_NE(c, std::string::npos) << fsck;
    ASSERT_NE(d, std::string::npos) << fsck;
    const long cluster = std::atol(fsck.c_str() + fsck.rfind('\n', c) + 1);
    const long clusters = std::atol(fsck.c_str() + fsck.rfind('\n', d) + 1);
    ASSERT_EQ(cluster, 65536);
    const long cft = 16 * 1024 * 1024 / cluster;

    const auto made = recordAndPowerDown({"--recorder-only"});
    EXPECT_FALSE(made.empty());
    const std::string device = readFile(fs::path(root) / "log/device.log");
    const struct {
        const char* region;
        int percent;
    } regions[] = {{"NOR", 30}, {"PRK", 40}, {"EVT", 20}, {"USR", 5}, {"KEP", 4}, {"LOG", 1}, {"CFT", -1}};
    for (const auto& r : regions) {
        SCOPED_TRACE(r.region);
        const std::string head = std::string("[PARTS_") + r.region + "] start:";
        const size_t at = device.rfind(head);
        ASSERT_NE(at, std::string::npos) << device.substr(0, 4000);
        const size_t len = device.find("length:", at);
        ASSERT_NE(len, std::string::npos);
        const long length = std::atol(device.c_str() + len + 7) + 1;  // last - first, in clusters
        const double want = r.percent < 0 ? cft : (clusters - cft) * r.percent / 100.0;
        EXPECT_LE(std::abs(length - want), 1.0) << device.substr(at, 60) << " want " << want;
    }
    expectBoardGone(5);
}
