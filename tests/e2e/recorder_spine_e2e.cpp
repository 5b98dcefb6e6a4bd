// The recorder program from start-up to its exits, on a fresh simulated board,
// with this test in frontend's place on queue A.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"

#include "tests/support/board_root.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using board_launch::start_program;
using board_launch::wait_child;
using testing_board::run_program;
using testing_board::slurp;

namespace {

// Each value goes through std::stol, so an entry that does not begin with a number throws. An
// absent key reads as 0 when a caller indexes the map, which is why wait_state asks count() first.
std::map<std::string, long> read_state(const std::string& path) {
    std::map<std::string, long> out;
    for (const auto& [key, value] : testing_board::read_keys(path)) out[key] = std::stol(value);
    return out;
}

// One board with the recorder on it.
class Board {
public:
    // The root is prepared first, then the queues and the shared segments are created, all before
    // start() runs the recorder. A constructor cannot use the ASSERT macros, so a failed step is
    // recorded and the test carries on.
    explicit Board(const std::string& install = INSTALL_DIR) : install_(install) {
        board_launch::BoardOptions o;
        o.root = root_.path();
        o.standin = STANDIN_PATH;
        std::string err;
        if (board_launch::prepare_board_root(o, err) != 0) ADD_FAILURE() << err;
        EXPECT_EQ(msgq_open(), 1);
        EXPECT_EQ(board_ui_peer::create_segments(), 0);
    }
    // The recorder is stopped before its queues are removed. root_ is a member, so it is destroyed
    // only after this body and outlives the process that uses it.
    ~Board() {
        if (pid_ > 0) board_launch::stop_child(pid_, 2000);
        msgq_remove();
    }

    const testing_board::BoardRoot& root() const { return root_; }
    std::string log_path() const { return root_.path() + "/log/vextor.out"; }
    std::string state_path() const { return root_.path() + "/var/state"; }

    // Standard output and standard error share one descriptor, so the log holds both. The dump
    // path is handed over relative to the board's root, and state_path() is where the test finds
    // the same file. INSTALL_DIR is only the default: the device information cases pass their own
    // tree.
    void start() {
        int fd = ::open(log_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = start_program({install_ + "/bin/vextor"}, install_,
                             {"BOARD_ROOT=" + root_.path(), "VEXTOR_STATE_DUMP=/var/state"}, fd, fd);
        ::close(fd);
        ASSERT_GT(pid_, 0);
    }
    // Waits for the recorder to end; returns its exit code, or -1.
    int wait_exit(int timeout_ms) {
        int status = 0;
        // On a timeout pid_ keeps its value, so the destructor still stops the process. Death by a
        // signal also gives -1, so an expected 0 proves that the recorder ended by itself.
        if (!wait_child(pid_, timeout_ms, &status)) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Reads the dump afresh every 20 ms until the key is there with the wanted value. A timeout of
    // 0 returns false without reading at all.
    bool wait_state(const char* key, long value, int timeout_ms) {
        int64_t end = bclock::mono_ms() + timeout_ms;
        while (bclock::mono_ms() < end) {
            auto s = read_state(state_path());
            if (s.count(key) && s[key] == value) return true;
            bclock::sleep_ms(20);
        }
        return false;
    }
    pid_t pid() const { return pid_; }

private:
    testing_board::BoardRoot root_;
    std::string install_;
    // Above 0 only while a started recorder has not been waited for. wait_exit sets it back to -1,
    // since the system may give a reaped process id to another process.
    pid_t pid_ = -1;
};

board_ui_peer::Settings test_settings() {
    board_ui_peer::Settings s;
    s.time_zone = 67;
    s.park_2ch = 1;
    s.front_fps = 30;
    s.rear_fps = 15;
    s.camera_count = 2;
    s.acc = 0;
    s.motion = 4;
    s.park_sensitivity = 3;
    s.drive_sensitivity = 1;
    s.roi_top = 120;
    s.roi_bottom = 220;
    s.roi_left = 90;
    s.roi_right = 310;
    s.left_offset = 7;
    s.right_offset = 3;
    s.ldws_enable = 2;
    s.gsensor_debug = true;
    s.gps_debug = true;
    return s;
}

// Burst, 2000, then the recorder's announcements up to 2001.
void configure(Board& b) {
    // The burst can be sent right after start(), because the queue has existed since the Board
    // constructor. A failed ASSERT here returns from configure() only, not from the test that
    // called it.
    ASSERT_EQ(board_ui_peer::send_burst(test_settings()), 0);
    ASSERT_EQ(board_ui_peer::send_complete(), 0);
    std::vector<int> seen;
    auto note = [&](const msgq_message& m) { seen.push_back(m.id); };
    msgq_message m;
    ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_CFG_WAIT, 10000, &m, note)) << slurp(b.log_path());
    ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_RECORDER_INITIALIZE, 10000, &m, note)) << slurp(b.log_path());
    // note gathers the ids of messages met on the way to the two awaited ones, so an empty list
    // means that 2000 and 2001 came with nothing in between.
    EXPECT_TRUE(seen.empty());
    // Later commands and signals are meant for a recorder already in its loop, so configure() ends
    // only when the dump says that the loop runs.
    ASSERT_TRUE(b.wait_state("loopRunning", 1, 10000)) << slurp(b.log_path());
}

}  // namespace

TEST(RecorderSpine, HandshakeControlLoopAndPowerOff) {
    Board b;
    b.root().write("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/check", "0\n");  // no rear camera
    b.start();
    configure(b);

    // One snapshot serves all the checks below. The map is not const because operator[] may insert
    // a key.
    auto s = read_state(b.state_path());
    EXPECT_EQ(s["timeZone"], 67);
    EXPECT_EQ(s["gsensorDebug"], 1);
    EXPECT_EQ(s["gpsDebug"], 1);
    EXPECT_EQ(s["park2ch"], 1);
    EXPECT_EQ(s["frontFps"], 30);
    EXPECT_EQ(s["rearFps"], 15);
    EXPECT_EQ(s["accState"], 0);
    EXPECT_EQ(s["motionSensitivity"], 4);
    EXPECT_EQ(s["nSenseParkGsensor"], 3);
    EXPECT_EQ(s["nSenseGsensor"], 1);
    EXPECT_EQ(s["ldwsRoiTop"], 120);
    EXPECT_EQ(s["ldwsRoiBottom"], 220);
    // The sides come out 15 further in than they were sent: 90 becomes 105 and 310 becomes 295.
    // Top and bottom stay at 120 and 220.
    EXPECT_EQ(s["ldwsRoiLeft"], 105);
    EXPECT_EQ(s["ldwsRoiRight"], 295);
    EXPECT_EQ(s["ldwsLeftOffset"], 7);
    EXPECT_EQ(s["ldwsRightOffset"], 3);
    // The lane thread takes the reset request as soon as it runs, and on a
    // busy machine it may have run before this read: then its log shows the
    // reset it made.
    if (s["ldwsResetAxis"] != 1) {
        EXPECT_NE(slurp(b.log_path()).find("VORN_ResetAxis: (T:"), std::string::npos) << slurp(b.log_path());
    }
    EXPECT_EQ(s["ldwsEnable"], 2);
    EXPECT_EQ(s["cameraCount"], 1);  // 2 from the burst, recomputed: the rear camera does not answer
    EXPECT_EQ(s["fps0"], 30);
    EXPECT_EQ(s["bAVI"], 1);

    // Start-up went through the seams: kernel modules by the stand-in, the
    // kernel settings of the second set, nothing refused.
    auto standins = b.root().log_lines("standins.log");
    ASSERT_EQ(standins.size(), 10u);
    EXPECT_EQ(standins.front(), "insmod /nand1/driver_files/nc_sensor_front_HM1375_drv.ko");
    EXPECT_EQ(standins.back(), "insmod /nand1/driver_files/nc_mux_drv.ko");
    EXPECT_EQ(b.root().read("/proc/sys/vm/vfs_cache_pressure"), "1\n");
    EXPECT_EQ(b.root().read("/proc/sys/vm/dirty_expire_centisecs"), "500\n");
    EXPECT_EQ(b.root().read("/proc/sys/vm/dirty_writeback_centisecs"), "500\n");
    EXPECT_EQ(b.root().read("/proc/sys/vm/min_free_kbytes"), "4096\n");
    EXPECT_EQ(b.root().read("/proc/sys/kernel/hung_task_timeout_secs"), "0\n");
    EXPECT_EQ(b.root().read("/sys/block/mmcblk0/queue/scheduler"), "noop\n");
    EXPECT_EQ(b.root().read("/proc/mux_message"), "d\n");
    EXPECT_TRUE(b.root().refused().empty());

    // A command of the loop and its answer.
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_SET_TVOUT, 0, 0);
    ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_SET_TVOUT_CFM, 5000));
    // No reply is awaited for this command; its effect shows in the state dump, which is polled
    // instead.
    MSGQ_POST(MSGQ_SYSTEM, MSG_LDWS_SET_CALIBRATION, 1, 0);
    EXPECT_TRUE(b.wait_state("ldwsCalibration", 1, 5000));

    // 201: 2012 first, then the recorder ends with status 0.
    EXPECT_EQ(b.root().read("/sys/devices/platform/vorn-gpio/rcamenable"), "1\n");
    int64_t t0 = bclock::mono_ms();
    ASSERT_EQ(board_ui_peer::send_power_off_instantly(), 0);
    ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_CLOSED_VEXTOR, 10000)) << slurp(b.log_path());
    EXPECT_EQ(b.wait_exit(10000), 0);
    // The clock started before the message was sent, so the 7 s span the answer and the exit: the
    // 6 s wait plus one second of margin.
    EXPECT_LT(bclock::mono_ms() - t0, 7000);  // the record manager wait is at most 6 s
    EXPECT_EQ(b.root().read("/sys/devices/platform/vorn-gpio/rcamenable"), "0\n");
    std::string out = slurp(b.log_path());
    EXPECT_NE(out.find("START Application"), std::string::npos);
    EXPECT_NE(out.find("[SYSTEM] Recorder  closing"), std::string::npos);
}

// Drains MSGQ_UI; true when one of the records had the id. The recording
// modules announce their files there, so only the answer itself is checked.
static bool ui_mail_has(int32_t id) {
    // The loop does not stop at a match, so the queue is empty afterwards. Call it after
    // wait_exit, when the recorder can post nothing more.
    bool found = false;
    msgq_message m;
    while (msgq_recv(&m, MSGQ_UI, 1) > 0) found = found || m.id == id;
    return found;
}

TEST(RecorderSpine, PowerOffWithoutAnswer) {
    Board b;
    b.start();
    configure(b);
    MSGQ_POST(MSGQ_SYSTEM, MSG_POWER_OFF, 0, 0);
    EXPECT_EQ(b.wait_exit(10000), 0);
    EXPECT_FALSE(ui_mail_has(MSG_UI_CLOSED_VEXTOR));  // no answer to 202
    // 201 leaves 0 in this file, while 202 leaves the 1 in place.
    EXPECT_EQ(b.root().read("/sys/devices/platform/vorn-gpio/rcamenable"), "1\n");
}

TEST(RecorderSpine, SigtermTakesTheSignalExit) {
    Board b;
    b.start();
    configure(b);
    ASSERT_EQ(::kill(b.pid(), SIGTERM), 0);
    // Status 0 shows that the signal was handled; a recorder killed by SIGTERM would give -1 here.
    EXPECT_EQ(b.wait_exit(10000), 0);
    EXPECT_FALSE(ui_mail_has(MSG_UI_CLOSED_VEXTOR));  // no answer on a signal
    std::string out = slurp(b.log_path());
    size_t a = out.find("sig_handler : SIGTERM");
    size_t c = out.find("[SYSTEM] Recorder  SIGNAL");
    size_t d = out.find("[SYSTEM] Recorder  closing");
    // These assertions must precede the order checks: npos is the largest size_t, so a missing
    // closing line would still satisfy EXPECT_LT(c, d).
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_LT(a, c);
    EXPECT_LT(c, d);
}

TEST(RecorderSpine, SigtermDuringTheHandshake) {
    Board b;
    b.start();
    msgq_message m;
    // configure() is not used here: no settings are sent, so the signal arrives after 2000 while
    // the handshake is still open.
    ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_CFG_WAIT, 10000, &m)) << slurp(b.log_path());
    ASSERT_EQ(::kill(b.pid(), SIGTERM), 0);
    EXPECT_EQ(b.wait_exit(10000), 0);
    EXPECT_NE(slurp(b.log_path()).find("sig_handler : SIGTERM"), std::string::npos);
}

TEST(RecorderSpine, BadDeviceInformationEndsTheRecorder) {
    struct {
        const char* what;
        const char* text;
        const char* line;
    } cases[] = {
        {"old version", "[DEVICE_INFO]\nversion = 99\n[FRONT_CAMERA]\n[REAR_CAMERA]\n[NETWORK]\n",
         "ERROR!! DEVICE INFO FILE VERSION MISSMATCH!!"},
        {"missing section", "[DEVICE_INFO]\nversion = 100\n[FRONT_CAMERA]\n[REAR_CAMERA]\n",
         "ERROR:: no section found! :NETWORK"},
        {"no file", nullptr, "There is no Device Config file!"},
    };
    // Each pass builds its own install tree and Board. The Board goes at the end of the pass,
    // which removes its queues before the next one opens them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing_board::BoardRoot scratch;
        std::string install = scratch.path() + "/install";
        fs::create_directories(install + "/bin");
        fs::create_directories(install + "/etc");
        fs::create_symlink(VEXTOR_PATH, install + "/bin/vextor");
        // A null text writes no file at all, which is a different case from a file with missing
        // content.
        if (c.text) std::ofstream(install + "/etc/DEV_KVR5520_HD1HD1.cfg") << c.text;
        Board b(install);
        b.start();
        // These endings also give status 0, so the log line is what tells the cases apart.
        EXPECT_EQ(b.wait_exit(10000), 0);
        std::string out = slurp(b.log_path());
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        msgq_message m;
        EXPECT_EQ(msgq_recv(&m, MSGQ_UI, 1), -1);  // it ended before the handshake
    }
}

TEST(RecorderSpine, TheHostIsUntouched) {
    const char* vm[] = {"vfs_cache_pressure", "dirty_expire_centisecs", "dirty_writeback_centisecs",
                        "min_free_kbytes",    "dirty_background_ratio", "dirty_ratio",
                        "overcommit_ratio"};
    // These paths carry no board root, so they are the host's own settings, read before any board
    // exists.
    std::map<std::string, std::string> before;
    for (const char* k : vm) before[k] = slurp(std::string("/proc/sys/vm/") + k);
    std::string hung_before = slurp("/proc/sys/kernel/hung_task_timeout_secs");
    timespec real0, mono0;
    clock_gettime(CLOCK_REALTIME, &real0);
    clock_gettime(CLOCK_MONOTONIC, &mono0);
    {
        Board b;
        b.start();
        configure(b);
        // The board clock and its hardware clock move; the host's must not.
        ::setenv("BOARD_ROOT", b.root().path().c_str(), 1);
        // setenv changes only the environment of this test, so the root is reloaded after it and
        // before the clock is set.
        bfs::reload_root();
        ASSERT_EQ(bclock::set_time(bclock::now() + 5 * 86400), 0);
        ASSERT_EQ(bclock::hwclock_systohc(), 0);
        ASSERT_EQ(board_ui_peer::send_power_off_instantly(), 0);
        ASSERT_TRUE(board_ui_peer::wait_for(MSG_UI_CLOSED_VEXTOR, 10000));
        EXPECT_EQ(b.wait_exit(10000), 0);
    }
    for (const char* k : vm) EXPECT_EQ(slurp(std::string("/proc/sys/vm/") + k), before[k]) << k;
    EXPECT_EQ(slurp("/proc/sys/kernel/hung_task_timeout_secs"), hung_before);
    timespec real1, mono1;
    clock_gettime(CLOCK_REALTIME, &real1);
    clock_gettime(CLOCK_MONOTONIC, &mono1);
    // The nanosecond part may be negative and still adds up: from 10.9 s to 12.1 s gives 2 - 0.8 =
    // 1.2.
    double real_d = (real1.tv_sec - real0.tv_sec) + (real1.tv_nsec - real0.tv_nsec) / 1e9;
    double mono_d = (mono1.tv_sec - mono0.tv_sec) + (mono1.tv_nsec - mono0.tv_nsec) / 1e9;
    // Had the host's clock moved with the board's, the two spans would differ by 5 * 86400 =
    // 432000 s, far beyond the 2 s allowed.
    EXPECT_NEAR(real_d, mono_d, 2.0);
}

TEST(BoardLauncher, RunsTheRecorderWithTheScriptedPeer) {
    testing_board::BoardRoot scratch;
    std::string root = scratch.path() + "/board";
    std::string scenario = scratch.path() + "/drive.txt";
    std::ofstream(scenario) << "# test drive\n1 micom acc on\n";
    std::string out_path = scratch.path() + "/launcher.out";
    const int rc = run_program({LAUNCHER_PATH, "--install", INSTALL_DIR, "--recorder-only", "--root", root, "--scenario",
                                scenario, "--duration", "1.5"},
                               out_path, out_path, 60000);
    // The output is read before the status is asserted, so a failed launch shows what it printed.
    std::string out = slurp(out_path);
    ASSERT_EQ(rc, 0) << out;
    // The three searches prove that each message was seen, not the order they came in.
    EXPECT_NE(out.find("<- 2000 MSG_UI_CFG_WAIT"), std::string::npos) << out;
    EXPECT_NE(out.find("<- 2001 MSG_UI_RECORDER_INITIALIZE"), std::string::npos) << out;
    EXPECT_NE(out.find("<- 2012 MSG_UI_CLOSED_VEXTOR"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(root + "/var/board_start"));
    // The scenario is copied whole, its comment line included.
    EXPECT_EQ(slurp(root + "/scenario"), "# test drive\n1 micom acc on\n");
    // is_symlink looks at the link itself, so this does not show that its target exists.
    EXPECT_TRUE(fs::is_symlink(root + "/bin/insmod"));
    EXPECT_TRUE(fs::is_symlink(root + "/sbin/hwclock"));
    EXPECT_TRUE(fs::is_directory(root + "/mnt/SD0"));
    EXPECT_NE(slurp(root + "/log/standins.log").find("insmod /nand1/driver_files/vpu_encoder.ko"), std::string::npos);
    EXPECT_EQ(slurp(root + "/proc/sys/vm/vfs_cache_pressure"), "1\n");
}
