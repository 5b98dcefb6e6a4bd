// The device boots on the simulated board: the launcher runs frontend from
// an install folder whose recorder logs the queue traffic it receives.
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const fs::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class Boot : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/frontend-boot.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        dir = tmpl;
        fs::create_directories(dir / "install/bin");
        fs::create_directories(dir / "install/etc");
        fs::create_symlink(FRONTEND_PATH, dir / "install/bin/frontend");
        fs::create_symlink(FAKE_RECORDER_PATH, dir / "install/bin/vextor");
        root = dir / "board";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // Runs the board for a while; the launcher's exit status.
    // A scenario, when given, goes to the launcher as its --scenario file.
    int run(int seconds, const std::string& recorderPlan, const std::string& scenario = "") {
        fs::create_directories(root / "var");
        std::ofstream(root / "var/fake_recorder") << recorderPlan << "\n";
        const std::string scenarioFile = (dir / "scenario.txt").string();
        if (!scenario.empty()) std::ofstream(scenarioFile) << scenario;
        pid_t pid = fork();
        if (pid == 0) {
            std::string out = (dir / "launcher.log").string();
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::string install = (dir / "install").string(), r = root.string(), d = std::to_string(seconds);
            if (scenario.empty())
                execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", install.c_str(), "--root", r.c_str(), "--duration",
                      d.c_str(), (char*)nullptr);
            else
                execl(LAUNCHER_PATH, LAUNCHER_PATH, "--install", install.c_str(), "--root", r.c_str(), "--duration",
                      d.c_str(), "--scenario", scenarioFile.c_str(), (char*)nullptr);
            _exit(127);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    fs::path dir, root;
};

}  // namespace

TEST_F(Boot, HandshakeInOrderThenRebootAfterTheRecorderDies) {
    run(20, "2 3");
    const std::string log = readFile(dir / "launcher.log");
    auto q = lines(root / "log/recorder_queue.log");
    std::erase_if(q, [](const std::string& l) { return l.rfind("cmd ", 0) == 0; });
    // Both segments exist before the recorder starts.
    const std::vector<std::string> want = {
        "shm 1577 ok", "shm 1588 ok",
        "cfg 2003 83", "cfg 2016 ", "cfg 2017 ", "cfg 2018 ", "cfg 2028 2", "cfg 2002 1", "cfg 2013 ",
        "cfg 2015 ", "cfg 2014 ", "cfg 7003 ", "cfg 7004 ", "cfg 7005 ", "cfg 7006 ", "cfg 7010 ", "cfg 7011 ",
        "cfg 7007 0", "cfg 7002 ", "cfg 2000 0", "exit 3",
    };
    ASSERT_EQ(q.size(), want.size()) << readFile(root / "log/recorder_queue.log") << log;
    for (size_t i = 0; i < want.size(); ++i) {
        // Ids and order are fixed; the values that come from the settings
        // file's defaults are checked where the board fixes them.
        if (want[i].back() == ' ')
            EXPECT_EQ(q[i].rfind(want[i], 0), 0u) << i << ": " << q[i];
        else
            EXPECT_EQ(q[i], want[i]) << i;
    }
    // The recorder's announcements reached the message link.
    EXPECT_NE(log.find("MSG_UI_RECORDER_INITIALIZE"), std::string::npos);
    EXPECT_NE(log.find("MSG_UI_REC_READY"), std::string::npos);
    // Its end: the status lines, the 5-s pause, then the reboot through the
    // microcontroller's reset.
    EXPECT_NE(log.find("child process exited with value 3"), std::string::npos) << log;
    EXPECT_NE(log.find("Vextor Process Died"), std::string::npos);
    EXPECT_LT(log.find("child process exited with value 3"), log.find("Vextor Process Died"));
    auto stampOf = [&](const std::string& text) {
        size_t at = log.find(text);
        size_t open = log.rfind("[<<", at);
        return at == std::string::npos || open == std::string::npos ? -1 : std::atoi(log.c_str() + open + 3);
    };
    int exited = stampOf("child process exited with value 3"), died = stampOf("Vextor Process Died");
    ASSERT_GE(exited, 0);
    ASSERT_GE(died, 0);
    EXPECT_GE((died - exited + 1000000) % 1000000, 4900);  // the 5-s pause before the reboot
    EXPECT_NE(log.find("requestDirectReboot"), std::string::npos);
    EXPECT_EQ(readFile(root / "var/power"), "reset\n");
    // The recorder start-up put the stored front image levels (1, 1, 1) on
    // the front sensor; with no tuning file the rear sensor is left alone.
    EXPECT_EQ(lines(root / "log/fio.log"), (std::vector<std::string>{"0x0374 0x5B", "0x05B0 0x05", "0x04B0 0x53",
                                                                      "0x04B6 0x22", "0x04BD 0x00", "0x04C0 0x00"}));
    EXPECT_FALSE(fs::exists(root / "log/rio.log"));
    auto standins = readFile(root / "log/standins.log");
    EXPECT_NE(standins.find("umount /mnt/SD0"), std::string::npos) << standins;
    // The log writer closed its file before the card went.
    bool quit = false;
    for (auto& e : fs::directory_iterator(root / "mnt/SD0/SYSLOG"))
        quit = quit || readFile(e.path()).find("[LOG-QUIT] LOGGING EXIT") != std::string::npos;
    EXPECT_TRUE(quit);
}

TEST_F(Boot, RearCameraReportRestartsThroughTheShutdownSequence) {
    fs::create_directories(root);
    run(25, "40 0", "3 report rcamin\n");
    const std::string log = readFile(dir / "launcher.log");
    auto q = lines(root / "log/recorder_queue.log");
    // The recorder was told to close and answered; it was not killed.
    EXPECT_NE(std::find(q.begin(), q.end(), "cmd 201 0"), q.end()) << readFile(root / "log/recorder_queue.log");
    EXPECT_EQ(q.back(), "exit 0");
    EXPECT_NE(log.find("REPORT_RCAMINSERT"), std::string::npos) << log;
    EXPECT_NE(log.find("requestShutDown"), std::string::npos);
    // A rear camera plugged in restarts the device: the reset frame, and no
    // second reboot request from the recorder's end.
    EXPECT_EQ(readFile(root / "var/power"), "reset\n");
    EXPECT_EQ(log.find("requestDirectReboot"), std::string::npos);
    bool rcon = false;
    for (auto& e : fs::directory_iterator(root / "mnt/SD0/SYSLOG"))
        rcon = rcon || readFile(e.path()).find("[REAR CAMERA] RCON\r\n") != std::string::npos;
    EXPECT_TRUE(rcon);
}

TEST_F(Boot, ProductionMarkerStartsNoRecorder) {
    fs::create_directories(root / "mnt/SD0");
    std::ofstream(root / "mnt/SD0/PRODUCT.cfg") << "";
    run(4, "1 0");
    const std::string log = readFile(dir / "launcher.log");
    EXPECT_NE(log.find("production test mode"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(root / "log/recorder_queue.log"));
    EXPECT_FALSE(fs::exists(root / "var/power"));
}

TEST_F(Boot, TuningFilesOnTheCardReachTheSensors) {
    fs::create_directories(root / "mnt/SD0");
    std::ofstream(root / "mnt/SD0/HM1375.cfg")
        << "; front\r\nw 24 0374 1A 8 8\r\nw 24 0022 1FF 8 8\r\nw 24 100000022 01 8 8\r\n";
    std::ofstream(root / "mnt/SD0/NT142.cfg") << "# rear\n10,FF\n3012,40\n";
    run(10, "40 0");
    const std::string log = readFile(dir / "launcher.log");
    // The front file replaces the presets, a value above FF cut to its low
    // 8 bits; the refused line (an address wider than the record) is named.
    EXPECT_EQ(lines(root / "log/fio.log"), (std::vector<std::string>{"0x0374 0x1A", "0x0022 0xFF"})) << log;
    EXPECT_NE(log.find("/mnt/SD0/HM1375.cfg line 4: address 100000022 wider than 32 bits, not written"),
              std::string::npos)
        << log;
    // The rear set-up applied its file at least once (a rear-camera change
    // applies it again).
    auto rio = lines(root / "log/rio.log");
    ASSERT_GE(rio.size(), 2u) << log;
    EXPECT_EQ(rio[0], "0x0010 0xFF");
    EXPECT_EQ(rio[1], "0x3012 0x40");
}
