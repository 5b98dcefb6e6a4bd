// The screen base's device services: what each choice writes to the board's
// attributes and which commands it runs, the touch-defence timer on virtual
// time, and the card's device from the mount table.
#include "common/log.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

const std::string kGpio = "/sys/devices/platform/vorn-gpio/";
const std::string kRear = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/";
const std::string kReport = "/sys/devices/platform/report/";

class DeviceServicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_sysInfo = defaultSysInfo();
        g_sysStat.acc = 1;
        g_sysStat.debugIntegrate = 0;
        for (const char* f : {"rcamenable", "ledaudio", "swing", "mode", "gpsenable", "backlight"})
            board.write(kGpio + f, "");
        for (const char* f : {"tint", "mirror", "mode", "check"}) board.write(kRear + f, "");
        for (const char* f : {"clear", "r_out_enable", "r_in_enable"}) board.write(kReport + f, "");
        board.write("/proc/tcc_ts", "");
    }
    // The value an attribute holds, without its line feed; "" when untouched.
    std::string attr(const std::string& path) const {
        std::string s = board.read(path);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    std::vector<std::string> commands() const { return board.log_lines("commands.log"); }

    testing_board::BoardRoot board{{"amixer"}};
};

TEST_F(DeviceServicesTest, LedTablesByChoice) {
    struct Case {
        int choice;
        const char* frontSwing;
        const char* frontMode;
        const char* rearSwing;
        const char* rearMode;
    };
    for (const Case& c : {Case{0, "125", "800", "350", "800"}, Case{1, "250", "1500", "750", "1500"},
                          Case{2, "0", "0", "0", "0"}, Case{5, "350", "1000", "350", "1000"}}) {
        SCOPED_TRACE(c.choice);
        g_sysInfo.f_led = c.choice;
        g_sysInfo.r_led = c.choice;
        BaseCtrl::setFrontLedSwing(true);
        EXPECT_EQ(attr(kGpio + "swing"), c.frontSwing);
        BaseCtrl::setFrontLedMode(true);
        EXPECT_EQ(attr(kGpio + "mode"), c.frontMode);
        BaseCtrl::setRearLedSwing(true);
        EXPECT_EQ(attr(kRear + "mode"), c.rearSwing);
        BaseCtrl::setRearLedMode(true);
        EXPECT_EQ(attr(kRear + "mode"), c.rearMode);
    }
    std::vector<std::string> lines = commands();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "/bin/echo 1000 > " + kRear + "mode"), lines.end());
}

TEST_F(DeviceServicesTest, LedsOff) {
    g_sysInfo.f_led = 1;
    BaseCtrl::setFrontLedSwing(true);
    BaseCtrl::setFrontLedMode(true);
    // The swing switched off puts the LED out through the mode file; the
    // swing file keeps its value.
    BaseCtrl::setFrontLedSwing(false);
    EXPECT_EQ(attr(kGpio + "swing"), "250");
    EXPECT_EQ(attr(kGpio + "mode"), "0");
    BaseCtrl::setFrontLedMode(true);
    BaseCtrl::setFrontLedMode(false);
    EXPECT_EQ(attr(kGpio + "mode"), "0");
    BaseCtrl::setRearLedMode(true);
    BaseCtrl::setRearLedSwing(false);
    EXPECT_EQ(attr(kRear + "mode"), "0");
}

TEST_F(DeviceServicesTest, SwitchesWriteTheirAttribute) {
    struct Case {
        void (*call)();
        std::string path;
        const char* value;
    };
    const std::vector<Case> cases = {
        {[] { BaseCtrl::setRearCameraPower(true); }, kGpio + "rcamenable", "1"},
        {[] { BaseCtrl::setRearCameraPower(false); }, kGpio + "rcamenable", "0"},
        {[] { BaseCtrl::setGpsEnable(true); }, kGpio + "gpsenable", "1"},
        {[] { BaseCtrl::setGpsEnable(false); }, kGpio + "gpsenable", "0"},
        {[] { BaseCtrl::setRearCameraTint(true); }, kRear + "tint", "1"},
        {[] { BaseCtrl::setRearCameraTint(false); }, kRear + "tint", "0"},
        // Mirror and audio LED are inverted: a set choice writes 0.
        {[] { BaseCtrl::setRearCameraMirror(1); }, kRear + "mirror", "0"},
        {[] { BaseCtrl::setRearCameraMirror(0); }, kRear + "mirror", "1"},
        {[] { BaseCtrl::setAudioLed(1); }, kGpio + "ledaudio", "0"},
        {[] { BaseCtrl::setAudioLed(0); }, kGpio + "ledaudio", "1"},
    };
    for (const Case& c : cases) {
        c.call();
        EXPECT_EQ(attr(c.path), c.value) << c.path;
        EXPECT_EQ(commands().back(), "/bin/echo " + std::string(c.value) + " > " + c.path);
    }
}

TEST_F(DeviceServicesTest, Backlight) {
    struct Case {
        int value;
        const char* written;
        int on;
    };
    for (const Case& c : {Case{1, "200", 1}, Case{0, "0", 0}, Case{1, "200", 1}, Case{2, "0", 0}}) {
        SCOPED_TRACE(c.value);
        BaseCtrl::setBacklight(c.value);
        EXPECT_EQ(attr(kGpio + "backlight"), c.written);
        EXPECT_EQ(g_sysStat.backlightOn, c.on);
    }
}

TEST_F(DeviceServicesTest, MicMuteRunsTheMixer) {
    BaseCtrl::setMicMute(0);
    BaseCtrl::setMicMute(1);
    BaseCtrl::setMicMute(2);  // not a choice: nothing runs
    EXPECT_EQ(commands(), (std::vector<std::string>{
                              "/usr/bin/amixer -q cset numid=59 1",
                              "/usr/bin/amixer -q cset numid=66 1",
                              "/usr/bin/amixer -q cset numid=59 0",
                              "/usr/bin/amixer -q cset numid=66 0",
                          }));
    EXPECT_EQ(board.log_lines("standins.log"),
              (std::vector<std::string>{"amixer -q cset numid=59 1", "amixer -q cset numid=66 1",
                                        "amixer -q cset numid=59 0", "amixer -q cset numid=66 0"}));
    EXPECT_TRUE(board.refused().empty());
}

TEST_F(DeviceServicesTest, RearCameraDetection) {
    struct Case {
        int parkRear, acc, enable;
        // Expected r_out_enable, clear, r_in_enable, check after the plug-out
        // service; then r_in_enable, check and r_out_enable after the plug-in
        // service with the same enable.
        const char *outEnable, *clear, *inEnable, *check, *outAfterPlugin;
    };
    const Case cases[] = {
        {1, 1, 1, "1", "1", "1", "1", "x"},
        {1, 1, 0, "0", "", "0", "0", "x"},
        {0, 1, 1, "1", "1", "1", "1", "x"},
        {1, 0, 1, "1", "1", "1", "1", "x"},
        // Parked without rear recording: the plug-out detection is cleared by
        // both services, and the plug-in file and link check stay untouched.
        {0, 0, 1, "0", "", "", "", "0"},
        {0, 0, 0, "0", "", "", "", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.parkRear << c.acc << c.enable);
        SetUp();
        g_sysInfo.park_r_rec = c.parkRear;
        g_sysStat.acc = c.acc;
        BaseCtrl::setRearCameraPlugOutCheck(c.enable);
        EXPECT_EQ(attr(kReport + "r_out_enable"), c.outEnable);
        EXPECT_EQ(attr(kReport + "clear"), c.clear);
        EXPECT_EQ(attr(kReport + "r_in_enable"), "");
        board.write(kReport + "r_out_enable", "x\n");
        BaseCtrl::setRearCameraPluginCheck(c.enable);
        EXPECT_EQ(attr(kReport + "r_in_enable"), c.inEnable);
        EXPECT_EQ(attr(kRear + "check"), c.check);
        EXPECT_EQ(attr(kReport + "r_out_enable"), c.outAfterPlugin);
    }
}

TEST_F(DeviceServicesTest, DisplayTimerFollowsTheTimeOutChoice) {
    struct Case {
        int lcdOff, debugIntegrate;
        unsigned ms;
    };
    for (const Case& c : {Case{0, 0, 60000}, Case{1, 0, 180000}, Case{2, 0, 60000}, Case{3, 0, 60000},
                          Case{9, 0, 60000}, Case{-1, 0, 60000}, Case{1, 1, 5000}}) {
        g_sysInfo.lcd_off = c.lcdOff;
        g_sysStat.debugIntegrate = c.debugIntegrate;
        BaseCtrl::restartDisplayTimer();
        EXPECT_EQ(displayTimer()->getInterval(), c.ms) << c.lcdOff;
        EXPECT_TRUE(displayTimer()->isRunning());
    }
    BaseCtrl::stopDisplayTimer();
    EXPECT_FALSE(displayTimer()->isRunning());
    g_sysStat.debugIntegrate = 0;
}

int g_clicks = 0;
void countClick(const char* file) {
    EXPECT_STREQ(file, "share/sound/waterdrop.pcm");
    ++g_clicks;
}

TEST_F(DeviceServicesTest, Click) {
    g_clicks = 0;
    setClickSoundHook(countClick);
    g_sysInfo.lcd_off = 1;
    BaseCtrl::stopDisplayTimer();
    g_sysInfo.speaker = 3;
    BaseCtrl::playClick(false);
    EXPECT_EQ(g_clicks, 1);
    EXPECT_FALSE(displayTimer()->isRunning());
    g_sysInfo.speaker = 0;
    testing::internal::CaptureStderr();
    BaseCtrl::playClick(true);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_clicks, 1);
    EXPECT_NE(log.find("] Off"), std::string::npos) << log;
    EXPECT_TRUE(displayTimer()->isRunning());
    EXPECT_EQ(displayTimer()->getInterval(), 180000u);
    BaseCtrl::stopDisplayTimer();
    setClickSoundHook(nullptr);
}

// A single-shot timer on the board clock: fire() runs the slot once the
// virtual time has reached the due time.
class VirtualTouchTimer : public TouchDefenceTimer {
public:
    void start(unsigned int ms) override {
        armed = true;
        due = bclock::mono_ms() + ms;
        ++starts;
    }
    void stop() override { armed = false; }
    void advance(testing_board::VirtualClock& clock, int64_t ms) {
        clock.advance_ms(ms);
        if (armed && bclock::mono_ms() >= due) {
            armed = false;
            BaseCtrl::touchTimeOut();
        }
    }
    bool armed = false;
    int64_t due = 0;
    int starts = 0;
};

TEST_F(DeviceServicesTest, TouchDefenceTimer) {
    testing_board::VirtualClock clock;
    VirtualTouchTimer timer;
    bclock::set_source(&clock);
    setTouchDefenceTimer(&timer);
    auto touch = [&] { return attr("/proc/tcc_ts"); };

    BaseCtrl::setTouchPower(false);
    EXPECT_EQ(touch(), "d");
    EXPECT_EQ(timer.starts, 1);
    timer.advance(clock, 3000);
    BaseCtrl::setTouchPower(false);  // a second switch-off 3 s later restarts the 5 s
    timer.advance(clock, 4000);
    EXPECT_EQ(touch(), "d");  // 7 s after the first, 4 s after the second
    testing::internal::CaptureStderr();
    timer.advance(clock, 1000);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(touch(), "i");
    EXPECT_NE(log.find("Touch Defence TimeOut"), std::string::npos);

    // Switched on before the 5 s: the timer is stopped and fires no more.
    BaseCtrl::setTouchPower(false);
    timer.advance(clock, 1000);
    BaseCtrl::setTouchPower(true);
    EXPECT_EQ(touch(), "i");
    EXPECT_FALSE(timer.armed);
    board.write("/proc/tcc_ts", "d\n");  // as another writer would leave it
    timer.advance(clock, 10000);
    EXPECT_EQ(touch(), "d");

    EXPECT_EQ(commands(), (std::vector<std::string>{"/bin/echo d > /proc/tcc_ts", "/bin/echo d > /proc/tcc_ts",
                                                    "/bin/echo i > /proc/tcc_ts", "/bin/echo d > /proc/tcc_ts",
                                                    "/bin/echo i > /proc/tcc_ts"}));
    setTouchDefenceTimer(nullptr);
    bclock::set_source(nullptr);
}

TEST_F(DeviceServicesTest, TouchDefenceOnTheFrameworkTimer) {
    // The time-out's own log line is the last thing it does: the board root
    // stays until the line has come, read from the log's pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const int savedErr = ::dup(2);
    ::dup2(pipeFds[1], 2);
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    setTouchDefenceTimer(nullptr);
    BaseCtrl::setTouchPower(false);
    EXPECT_EQ(attr("/proc/tcc_ts"), "d");
    // The framework timer fires 5 s later; bounded wait for its line.
    std::string log;
    for (int i = 0; i < 200 && log.find("Touch Defence TimeOut") == std::string::npos; ++i) {
        char buf[512];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) log.append(buf, static_cast<size_t>(n));
        if (log.find("Touch Defence TimeOut") == std::string::npos) usleep(50000);
    }
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(pipeFds[0]);
    // The lines go on to the test's own output, through the log, whose lock
    // the time-out's thread released after its line.
    dlog::printf(dlog::Level::Info, "%s", log.c_str());
    EXPECT_NE(log.find("Touch Defence TimeOut"), std::string::npos) << log;
    EXPECT_EQ(attr("/proc/tcc_ts"), "i");
}

TEST_F(DeviceServicesTest, CardDeviceFromTheMountTable) {
    char buffer[32];
    board.write("/proc/mounts", "rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n"
                                "/dev/sda1 /mnt/SD0 vfat rw 0 0\n");
    ASSERT_TRUE(BaseCtrl::getSdCardDevice(buffer, sizeof buffer));
    EXPECT_STREQ(buffer, "/dev/mmcblk0p1");

    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD01 vfat rw 0 0\n/dev/sda1 /mnt vfat rw 0 0\n");
    EXPECT_FALSE(BaseCtrl::getSdCardDevice(buffer, sizeof buffer));

    // A name that does not fit is refused, never cut or overrun.
    std::string longName = "/dev/" + std::string(40, 'x');
    board.write("/proc/mounts", longName + " /mnt/SD0 vfat rw 0 0\n");
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_FALSE(BaseCtrl::getSdCardDevice(buffer, sizeof buffer));
    EXPECT_EQ(buffer[0], '#');
    char wide[64];
    EXPECT_TRUE(BaseCtrl::getSdCardDevice(wide, sizeof wide));
    EXPECT_EQ(std::string(wide), longName);

    board.write("/proc/mounts", "");
    EXPECT_FALSE(BaseCtrl::getSdCardDevice(buffer, sizeof buffer));
}

}  // namespace
