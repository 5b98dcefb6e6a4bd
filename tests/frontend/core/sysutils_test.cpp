/*
 * Checks the small board services one by one against a file tree, logged commands and device
 * drivers set up by the tests. Attribute files and block transfers are verified by what ends up in
 * the tree and in the command log, panel refreshes by counters inside fake drivers. Where a
 * service waits, a virtual clock can replace the real one, and it has to be taken out again before
 * the test ends. Display time-outs are observed as events, both by direct call and through the
 * timer.
 */
#include "common/device.h"
#include "framework/mms_event.h"
#include "framework/screen.h"
#include "frontend/core/SysUtils.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

TEST(VoltageTable, EntriesAndOrder) {
    EXPECT_DOUBLE_EQ(voltageTableDisplay(0), 10.1);
    EXPECT_DOUBLE_EQ(voltageTableThreshold(0), 10.0);
    EXPECT_DOUBLE_EQ(voltageTableDisplay(199), 30.0);
    EXPECT_DOUBLE_EQ(voltageTableThreshold(199), 29.4);
    EXPECT_DOUBLE_EQ(voltageTableDisplay(200), 30.0);
    EXPECT_DOUBLE_EQ(voltageTableThreshold(200), 29.4);
    struct Row {
        int i;
        // The display value rises by 0.1 V per entry from 10.1, so entry 23 is 10.1 + 2.3 = 12.4.
        // The threshold follows no fixed distance: it is 0.15 lower at entry 23 and 0.3 lower at
        // entry 82.
        double display, threshold;
    } rows[] = {{23, 12.4, 12.25}, {25, 12.6, 12.5}, {33, 13.4, 13.2}, {80, 18.1, 17.85},
                {82, 18.3, 18.0},  {150, 25.1, 24.6}, {185, 28.6, 28.1}, {186, 28.7, 28.1}};
    for (const auto& r : rows) {
        EXPECT_NEAR(voltageTableDisplay(r.i), r.display, 1e-9) << r.i;
        EXPECT_NEAR(voltageTableThreshold(r.i), r.threshold, 1e-9) << r.i;
    }
    // Thresholds may repeat but not fall: entries 185 and 186 both have 28.1. The small allowance
    // covers rounding in the floating-point values.
    for (int i = 1; i < VOLTAGE_TABLE_SIZE; ++i)
        EXPECT_GE(voltageTableThreshold(i), voltageTableThreshold(i - 1) - 1e-9) << i;
    // Indexes outside the table stay inside it.
    EXPECT_DOUBLE_EQ(voltageTableDisplay(-4), 10.1);
    // An index past the end gives the last entry and a negative one the first, so callers can pass
    // a computed index.
    EXPECT_DOUBLE_EQ(voltageTableDisplay(1000), 30.0);
}

TEST(SmallServices, CoordinatesSizesAndNames) {
    // Halving rounds down and not towards zero: -3 becomes -2, where a plain C++ division would
    // give -1.
    EXPECT_EQ(screenToLdwsX(-3), -2);
    EXPECT_EQ(screenToLdwsY(271), 135);
    EXPECT_EQ(ldwsToScreenX(200), 400);
    EXPECT_EQ(ldwsToScreenY(-1), -2);
    testing_board::BoardRoot board;
    board.write("/mnt/SD0/a.bin", std::string(1234, 'a'));
    EXPECT_EQ(getFileSize("/mnt/SD0/a.bin"), 1234u);
    // A missing file gives 0, the same as an empty one, so the size alone cannot tell whether a
    // file exists.
    EXPECT_EQ(getFileSize("/mnt/SD0/none"), 0u);
    board.write("/mnt/SD0/kdump_1.SYSLOG", "");
    board.write("/mnt/SD0/x_kdump", "");
    board.write("/mnt/SD0/other", "");
    // "kdump" counts anywhere in the name, which is why x_kdump is included.
    EXPECT_EQ(getKdumpCount(), 2);
}

// std::sort has undefined behaviour when the comparison is not a strict order. No name may come
// before itself, and no two names may each come before the other. Two paths in the list share a
// file name in different folders and so count as equal.
TEST(SmallServices, BaseNameOrderIsStrict) {
    std::vector<std::string> names = {"/mnt/SD0/NORMAL/20260101_120000_N2.avi", "/x/20250101_000000_E1.avi",
                                      "/y/2026", "/z/20260101_120000_N2.avi.bak", "/b/20260101_120000_N2.avi"};
    for (const auto& a : names) {
        EXPECT_FALSE(compareBaseName(a, a));
        for (const auto& b : names) {
            if (compareBaseName(a, b)) {
                EXPECT_FALSE(compareBaseName(b, a)) << a << " " << b;
            }
        }
    }
    // A name that is a prefix of another sorts before it.
    EXPECT_TRUE(compareBaseName("/y/2026", "/x/20260101"));
    EXPECT_FALSE(compareBaseName("/x/20260101", "/y/2026"));
    std::sort(names.begin(), names.end(), compareBaseName);
    EXPECT_EQ(names.front(), "/x/20250101_000000_E1.avi");
    // Positions 2 and 3 hold the two equal file names. std::sort does not keep the order of equal
    // elements, so nothing is claimed about them.
    EXPECT_EQ(names[1], "/y/2026");
    EXPECT_EQ(names.back(), "/z/20260101_120000_N2.avi.bak");
}

TEST(Attributes, DetectionAndCameraWrites) {
    testing_board::BoardRoot board;
    board.write("/sys/devices/platform/report/gpsdec", "1\n");
    board.write("/sys/devices/platform/report/navidec", "0\n");
    EXPECT_EQ(isGpsDetected(), 1);
    EXPECT_EQ(isNaviDetected(), 0);
    // No file was written for this attribute, and a failed read counts as not connected.
    EXPECT_EQ(isRearCameraConnected(), 0);  // cannot be read
    // The attributes are created empty first, so the checks below see only what the calls wrote.
    for (const char* a : {"2-0060/brightness", "2-0060/contrast", "2-0060/sharpness", "2-0024/powerdown"})
        board.write(std::string("/sys/devices/platform/i2c-gpio.2/i2c-2/") + a, "");
    rearCamerasetBrightness(3, 4, 5);
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/brightness"), "3\n");
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/contrast"), "4\n");
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/sharpness"), "5\n");
    // With 1 the attribute stays untouched; only the call with 0 writes, and what it writes is 2.
    powerDownFrontSensor(1);
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/powerdown"), "");
    powerDownFrontSensor(0);
    EXPECT_EQ(board.read("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/powerdown"), "2\n");
    auto cmds = board.log_lines("commands.log");
    // The camera writes go out as shell commands, and the text has to match to the character,
    // spaces included.
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        "/bin/echo 3 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/brightness"),
              cmds.end());
    char buf[4];
    board.write("/attr", "123456");
    // With 4 bytes there is room for three characters and the terminator, so "123456" is cut to
    // "123". The cut still counts as success.
    EXPECT_EQ(readAttribute("/attr", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "123");
    EXPECT_EQ(readAttribute("/none", buf, sizeof buf), -1);
}

TEST(Attributes, FrontSensorGivesUpAfterTenTries) {
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock;
    // The waits between tries run on this clock, so the test does not spend the time for real.
    bclock::set_source(&clock);
    board.write("/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/write", "");
    ::testing::internal::CaptureStderr();
    int64_t t0 = bclock::mono_ms();
    // The attribute is a plain file here: it reads back the written 2.
    EXPECT_EQ(initFrontCamera(), 0);
    std::string log = ::testing::internal::GetCapturedStderr();
    // The clock is a local object, so it must be taken out before it goes out of scope.
    bclock::set_source(nullptr);
    size_t fails = 0;
    // Moving one character past each match keeps find from returning the same one again.
    for (size_t at = 0; (at = log.find("SET FAIL: SYS_FHM1375 GET : 0x2", at)) != std::string::npos; ++at) ++fails;
    EXPECT_EQ(fails, 10u);
    // Ten tries must take at least 100 ms of virtual time. The clock is read directly because it
    // is no longer the active source here.
    EXPECT_GE(clock.mono_ns() / 1000000 - t0, 100);
}

TEST(Mixer, SpeakerPresets) {
    testing_board::BoardRoot board({"amixer"});
    setSpeakerVolume(5);
    // 5 is not a known preset, and no amixer command is run for it.
    EXPECT_TRUE(board.log_lines("standins.log").empty());
    setSpeakerVolume(0);
    auto lines = board.log_lines("standins.log");
    EXPECT_EQ(lines, (std::vector<std::string>{"amixer -q cset numid=17 0", "amixer -q cset numid=28 0",
                                                "amixer -q cset numid=29 0"}));
    setSpeakerVolume(3);
    lines = board.log_lines("standins.log");
    // The log keeps growing over the test: three lines from preset 0 and three from preset 3, so
    // the second set starts at index 3.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[3], "amixer -q cset numid=17 22");
    EXPECT_EQ(lines[5], "amixer -q cset numid=29 1");
}

TEST(SharedMemory, CreatedZeroFilledAndAttached) {
    // The low 24 bits of the process id go into the key, which keeps test runs at the same time
    // from sharing a segment.
    key_t key = static_cast<key_t>(0x6C000000 | (::getpid() & 0xFFFFFF));
    void* p = get_shm(key, 372);
    ASSERT_NE(p, nullptr);
    auto* bytes = static_cast<unsigned char*>(p);
    EXPECT_TRUE(std::all_of(bytes, bytes + 372, [](unsigned char b) { return b == 0; }));
    std::memset(p, 7, 372);
    // Both pointers map the same segment, so the second attach also wipes what was written through
    // the first. A caller cannot use get_shm to join a segment and read its contents.
    void* again = get_shm(key, 372);  // attaching again clears it
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(static_cast<unsigned char*>(again)[100], 0);
    EXPECT_EQ(releaseShm(p), 0);
    // Each attach needs its own release. The segment itself stays until it is removed with
    // IPC_RMID.
    EXPECT_EQ(releaseShm(again), 0);
    ::shmctl(::shmget(key, 0, 0), IPC_RMID, nullptr);
    EXPECT_EQ(get_shm(key, static_cast<size_t>(-1) / 2), nullptr);  // too large
    ::shmctl(::shmget(key, 0, 0), IPC_RMID, nullptr);
}

namespace {

// Shared by both fake drivers and kept outside them, because the driver objects are handed over
// when a device is opened and the test has no pointer to them.
struct Counters {
    std::atomic<int> opens{0}, writes{0}, ioctls{0}, refreshes{0};
};
Counters g_count;

class CountingDevice : public dev::Driver {
public:
    ssize_t write(const void*, size_t n) override {
        ++g_count.writes;
        // Reports the full length as written, so the caller sees a complete write.
        return static_cast<ssize_t>(n);
    }
    int ioctl(unsigned long request, void*) override {
        ++g_count.ioctls;
        return request == 0xA02 || request == 0xA01 ? 0 : -1;
    }
};

// A frame buffer stand-in that counts the panel refresh request.
class CountingFb : public dev::Driver {
public:
    void* mmap(size_t length, int, int, off_t) override {
        // Gives the screen plain zeroed memory of the requested length, so drawing needs no real
        // device.
        return ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    }
    int ioctl(unsigned long request, void*) override {
        if (request == 9) ++g_count.refreshes;
        return -1;  // no screen information: the framework takes its defaults
    }
};

}  // namespace

TEST(PanelRefresh, FollowsTheRefreshAttribute) {
    testing_board::BoardRoot board;
    dev::register_driver("/dev/fbtest", [](const std::string&, int) { return std::make_unique<CountingFb>(); });
    // The screen must be attached before the first refresh, since without a refresh device the
    // requests go through its frame buffer.
    ASSERT_TRUE(gui::Screen::instance().attach("/dev/fbtest", 480, 272));
    const char* attr = "/sys/devices/platform/tccxxx-lcd/refresh";

    // The panel refreshes itself: nothing is opened or requested.
    board.write(attr, "1\n");
    lcdRefresh();
    EXPECT_EQ(g_count.refreshes, 0);
    EXPECT_FALSE(board.exists("/dev/fbrefresh"));

    // The panel needs requests and there is no refresh device: every
    // refresh goes to the frame buffer.
    board.write(attr, "0\n");
    lcdRefresh();
    lcdRefresh();
    EXPECT_EQ(g_count.refreshes, 2);

    // Refresh disabled: the device may be opened but nothing is written.
    dev::register_driver("/dev/fbrefresh", [](const std::string&, int) {
        // The driver is registered only now, after earlier refreshes have already failed to find
        // the device. The next refresh must therefore try to open it again.
        ++g_count.opens;
        return std::make_unique<CountingDevice>();
    });
    setLcdRefreshEnable(0);
    lcdRefresh();
    EXPECT_EQ(g_count.opens, 1);
    EXPECT_EQ(g_count.writes, 0);
    // With refresh disabled there is no detour through the frame buffer either, so the count stays
    // at 2.
    EXPECT_EQ(g_count.refreshes, 2);
    setLcdRefreshEnable(1);
    lcdRefresh();
    lcdRefresh();
    EXPECT_EQ(g_count.opens, 1);  // stays open
    // Once the device is open, each refresh is one write to it and no longer a request to the
    // frame buffer.
    EXPECT_EQ(g_count.writes, 2);
    lcdAutoRefresh(1);
    EXPECT_EQ(g_count.ioctls, 1);
    // The screen is a single shared object, so it is released for the tests that follow.
    gui::Screen::instance().detach();
}

TEST(DisplayTimeOut, PostsTheTimeOutEventAfterADispatch) {
    MMSEventSignup signup;
    signup.add("VORNINPUTEVENT.TIMEOUT");
    std::atomic<int> got{0};
    std::string data;
    signup.getSignal().connect([&](MMSEvent* e) {
        data = e->getData("TIMEOUT");
        ++got;
    });
    signup.executeSignup();
    displayTimeOut();
    // The event is delivered before displayTimeOut returns, so no waiting is needed here.
    EXPECT_EQ(got, 1);
    EXPECT_EQ(data, "DISPLAY");

    setEventDispatching(1);
    // The call blocks while a dispatch is marked as running, so it needs its own thread; the test
    // thread has to clear the mark.
    std::thread t([] { displayTimeOut(); });
    std::this_thread::sleep_for(120ms);
    EXPECT_EQ(got, 1);  // waits for the dispatch to end
    setEventDispatching(0);
    t.join();
    EXPECT_EQ(got, 2);

    // A dispatch that never ends drops the time-out instead of waiting for ever.
    testing_board::VirtualClock clock;
    // With the virtual clock the wait reaches its limit without real delay. The call below runs on
    // the test thread, so only that limit lets it return.
    bclock::set_source(&clock);
    setEventDispatching(1);
    displayTimeOut();
    setEventDispatching(0);
    bclock::set_source(nullptr);
    EXPECT_EQ(got, 2);
}

TEST(DisplayTimer, RestartedTimerPostsTimeOuts) {
    MMSEventSignup signup;
    signup.add("VORNINPUTEVENT.TIMEOUT");
    std::atomic<int> got{0};
    signup.getSignal().connect([&](MMSEvent*) { ++got; });
    signup.executeSignup();
    connectDisplayTimer();
    displayTimer()->start(5);  // restartDisplayTimer takes whole seconds
    // Waits up to 2 seconds (400 x 5 ms). Two events are asked for, because a single one would not
    // show that the timer repeats.
    for (int i = 0; i < 400 && got < 2; ++i) std::this_thread::sleep_for(5ms);
    // Stopped before the test ends, because the handler uses the local counter.
    stopDisplayTimer();
    EXPECT_GE(got, 2);
}

TEST(StorageBlocks, TransfersKeepThePartition) {
    testing_board::BoardRoot board;
    board.write("/dev/ndda1", "");
    // Extends the empty file to 0x5901000 bytes without writing them. The unwritten part reads as
    // zeros, so a stray write is visible.
    ASSERT_EQ(::truncate(board.host("/dev/ndda1").c_str(), 0x5901000), 0);
    board.write("/tmp/BootStorage.cfg", std::string(1024, 'B'));
    EXPECT_EQ(writeBootStorage(), 0);
    std::string nand = board.read("/dev/ndda1");
    // The size must not change: a dd that truncates its output would leave the file ending at
    // 0x5900c00, just after the block.
    ASSERT_EQ(nand.size(), 0x5901000u);
    EXPECT_EQ(nand.substr(0x5900800, 1024), std::string(1024, 'B'));
    EXPECT_EQ(nand.substr(0x5900000, 16), std::string(16, '\0'));
    ::unlink(board.host("/tmp/BootStorage.cfg").c_str());
    // The work file was deleted before, so its contents can only come from the partition.
    EXPECT_EQ(readBootStorage(), 0);
    EXPECT_EQ(board.read("/tmp/BootStorage.cfg"), std::string(1024, 'B'));
    // An oversized work file never spills past its block.
    board.write("/tmp/tinyStorage.cfg", std::string(4096, 'T'));
    // The work file has 4096 bytes but only 1024 may be stored. The whole file would start at
    // 0x5900000 and run over the boot block, which lies 2048 bytes further on.
    EXPECT_EQ(writeTinyStorage(), 0);
    nand = board.read("/dev/ndda1");
    EXPECT_EQ(nand.substr(0x5900000, 1024), std::string(1024, 'T'));
    // The first byte after the block, 0x5900000 + 1024, is still zero.
    EXPECT_EQ(nand[0x5900400], '\0');
    EXPECT_EQ(nand.substr(0x5900800, 4), "BBBB");
    // With a block size of 1 the skip counts bytes: 93325312 is 0x5900800, the place checked
    // above.
    auto cmds = board.log_lines("commands.log");
    EXPECT_NE(std::find(cmds.begin(), cmds.end(),
                        "/bin/dd if=/dev/ndda1 bs=1 skip=93325312 of=/tmp/BootStorage.cfg count=1024 2>/dev/null"),
              cmds.end());
}

namespace {
// Answers one request with a table of 116 bytes, which is 29 words: one leading word and then rows
// of four. Other requests fail.
struct RegionTableDriver : dev::Driver {
    int ioctl(unsigned long request, void* arg) override {
        if (request != 0x80017213) return -1;
        auto* w = static_cast<uint32_t*>(arg);
        std::memset(w, 0, 116);
        w[0] = 32768;
        // Row 5 starts at word 1 + 5 * 4 = 21, so the first and last cluster are words 23 and 24.
        w[1 + 5 * 4 + 2] = 1000;  // keep region first cluster
        w[1 + 5 * 4 + 3] = 4500;  // last cluster
        return 0;
    }
};
}  // namespace

TEST(Card, KeepRegionClusters) {
    testing_board::BoardRoot board;
    dev::register_driver("/mnt/SD0", [](const std::string&, int) { return std::make_unique<RegionTableDriver>(); });
    // The result is the plain difference, 4500 - 1000 = 3500, without adding one for the last
    // cluster.
    EXPECT_EQ(getKeepRegionClusters(), 3500u);
}
