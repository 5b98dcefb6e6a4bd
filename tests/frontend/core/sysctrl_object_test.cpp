// The system controller as the program builds it, on a private board and in
// a private IPC namespace (its segments and queues use the fixed keys).
#include "board/card/card_image.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "common/shm.h"
#include "framework/mms_event.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SystemMsgQ.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/support/board_root.h"

#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <thread>

using frontend_test::waitUntil;

namespace {

testing_board::BoardRoot* g_board = nullptr;
SysCtrl* g_ctrl = nullptr;

std::string syslog() {
    return g_loggerCtrl ? g_board->read(g_loggerCtrl->currentPath()) : "";
}

MicomStatusFrame frame(uint8_t status, uint16_t temp, uint16_t volt) { return micomStatusFrame(status, temp, volt); }

}  // namespace

TEST(SysCtrlObject, BuiltWithItsServicesAndSegments) {
    EXPECT_EQ(g_sysCtrl, g_ctrl);
    ASSERT_TRUE(g_loggerCtrl && g_audioPlayCtrl && g_systemMsgQ && g_reporterCtrl);
    EXPECT_TRUE(waitUntil([] { return g_loggerCtrl->isLogging(); }));
    EXPECT_EQ(g_ctrl->recordEventMark.load(), 4);
    EXPECT_EQ(g_ctrl->shutDownEventMark.load(), 8);
    EXPECT_GE(shmget(SHM_KEY_OVERLAY, 36, 0), 0);
    EXPECT_TRUE(g_ctrl->overlayShm != nullptr);
    ASSERT_FALSE(g_ctrlList.empty());
    EXPECT_EQ(g_ctrlList.back(), g_ctrl);
    // The microcontroller thread runs and waits for its port.
    EXPECT_TRUE(g_ctrl->isRunning());
    EXPECT_FALSE(g_ctrl->micom().isOpen());
}

TEST(SysCtrlObject, StatusFramesReachTheStatusRecordAndTheOverlay) {
    g_sysInfo.micOff = 0;
    EXPECT_EQ(g_ctrl->m3PackParsing(frame(0xC0, 0x00C8, 400)), 1);
    EXPECT_NEAR(g_sysStat.voltage.load(), 12.8, 1e-9);
    EXPECT_NEAR(g_sysStat.rawVoltage.load(), 12.716, 1e-3);
    EXPECT_NEAR(g_sysStat.boardTemperature.load(), 0.78125, 1e-9);
    EXPECT_EQ(g_sysStat.voltageOutOfRange.load(), 0);
    EXPECT_STREQ(g_ctrl->overlayShm->text, "V1.125   12.8V MIC ON");
    EXPECT_EQ(g_sysStat.acc.load(), 1);

    // No recorder runs: the ignition goes straight into the record.
    g_ctrl->overlayShm->speed = 57;
    EXPECT_EQ(g_ctrl->m3PackParsing(frame(0x40, 0x00C8, 1000)), 1);
    EXPECT_EQ(g_sysStat.acc.load(), 0);
    EXPECT_EQ(g_sysStat.voltageOutOfRange.load(), 1);
    EXPECT_NEAR(g_sysStat.voltage.load(), 30.38, 1e-3);
    EXPECT_EQ(g_sysStat.gpsSpeed.load(), 57);
    g_ctrl->overlayShm->speed = -4;  // not a speed: not shown
    g_ctrl->m3PackParsing(frame(0xC0, 0x00C8, 400));
    EXPECT_EQ(g_sysStat.gpsSpeed.load(), 0);

    // The power key and a lost DC jack start the power-down, which never
    // returns; they are covered by the power-supervision tests.
    EXPECT_EQ(g_ctrl->m3PackParsing(frame(0xC0, 0, 400)), 1);
    EXPECT_EQ(g_sysStat.jackLost.load(), 0);

    // A bad frame changes nothing.
    MicomStatusFrame bad = frame(0xC0, 0x0320, 783);
    bad.checksum ^= 0x55;
    EXPECT_EQ(g_ctrl->m3PackParsing(bad), 0);
    EXPECT_NEAR(g_sysStat.voltage.load(), 12.8, 1e-9);
}

TEST(SysCtrlObject, RecorderEventsThroughTheFrameworkOnTheSendersThread) {
    auto post = [](const char* status) {
        MMSEvent e("VORNINPUTEVENT.RECORDER");
        e.setData("status", status);
        e.send();
    };
    post("initialize");
    post("crash");
    post("drive");
    post("parking");
    std::string text = syslog();
    EXPECT_NE(text.find("[MODE] SS\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("[EVENT] CRASH\r\n"), std::string::npos);
    EXPECT_LT(text.find("[MODE] ENTER-DRIVE\r\n"), text.find("[MODE] ENTER-PARK\r\n"));
    bool up = false;
    for (const auto& l : g_board->log_lines("commands.log"))
        up = up || l == "/bin/echo 1 > /sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/up";
    EXPECT_TRUE(up);

    // The low-voltage cut-off off: a differing ACC only forces it on.
    g_sysInfo.voltage = 4;
    g_sysStat.acc = 0;
    post("accnotequal");
    EXPECT_EQ(g_sysStat.acc.load(), 1);
    EXPECT_EQ(g_ctrl->shutdownStarted.load(), 0);

    // "ready" in parking without the two-camera switch: no rear recording.
    g_sysInfo.park_r_rec = 0;
    g_sysStat.acc = 0;
    post("ready");
    EXPECT_EQ(g_sysStat.rearRecording.load(), 0);
    g_sysStat.acc = 1;
}

TEST(SysCtrlObject, ReportHandlers) {
    g_sysStat.gpsConnected = 0;
    g_ctrl->onGpsDetectCallback(true);
    EXPECT_EQ(g_sysStat.gpsConnected.load(), 1);
    g_sysStat.gpsSpeed = 40;
    g_ctrl->onGpsDetectCallback(false);
    EXPECT_EQ(g_sysStat.gpsConnected.load(), 0);
    EXPECT_EQ(g_sysStat.gpsSpeed.load(), 0);
    g_ctrl->onNaviDetectCallback(true);
    EXPECT_EQ(g_sysStat.tvOutRequest.load(), 1);

    g_systemMsgQ->flush(MSGQ_SYSTEM);
    g_ctrl->onUartOeCallback();
    msgq_message m{};
    ASSERT_EQ(g_systemMsgQ->receive(&m, MSGQ_SYSTEM, 1), int(MSGQ_BODY_SIZE));
    EXPECT_EQ(m.id, MSG_UI_GPS_REOPEN);

    // While the DC jack is lost the report handlers stand still.
    g_sysStat.jackLost = 1;
    g_ctrl->onGpsDetectCallback(true);
    g_ctrl->onNaviDetectCallback(false);
    EXPECT_EQ(g_sysStat.gpsConnected.load(), 0);
    EXPECT_EQ(g_sysStat.tvOutRequest.load(), 1);
    g_sysStat.jackLost = 0;
}

TEST(SysCtrlObject, InitializeRefusesZeroTimerPeriodsAndArmsTheWatchdog) {
    g_board->write("/mnt/SD0/SYSTEM/debug.xml",
                   "<debug><function name=\"active\">"
                   "<func name=\"debugChangeMode\" enable=\"true\"/>"
                   "<func name=\"debugChangeModeTime\" enable=\"0\"/>"
                   "<func name=\"debugChangeRec\" enable=\"true\"/>"
                   "<func name=\"debugChangeRecTime\" enable=\"-3\"/>"
                   "</function></debug>");
    g_board->write("/sys/devices/platform/vorn-gpio/m3watchdog", "0\n");
    g_sysInfo.versionMajor = 7;
    g_sysInfo.versionMinor = 7;
    // The system's own card, mounted: the start-up's card check lets it by.
    board_card::ImageOptions card;
    card.bytes = 4400ull << 20;
    std::filesystem::create_directories(g_board->host("/dev"));
    ASSERT_EQ(board_card::make_card_image(g_board->host("/dev/mmcblk0p1"), card), 0);
    g_board->write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n");
    EXPECT_EQ(g_ctrl->initialize(1), 0);
    EXPECT_EQ(g_ctrl->controllerReady.load(), 1);
    // A 0-s period would fire without pause: it is refused, and the switch
    // with it, so the ACC rule keeps the real ACC.
    EXPECT_EQ(g_sysStat.debugChangeMode.load(), 0);
    EXPECT_EQ(g_sysStat.debugChangeRec.load(), 0);
    EXPECT_EQ(g_sysStat.debugChangeModeTime.load(), 0);
    EXPECT_EQ(g_ctrl->debugModeTimer, nullptr);
    EXPECT_EQ(g_ctrl->debugRecTimer, nullptr);
    EXPECT_EQ(g_sysInfo.versionMajor, 1);
    EXPECT_EQ(g_sysInfo.versionMinor, 125);
    EXPECT_TRUE(g_board->exists("/mnt/SD0/SYSTEM/sysenv.cfg"));
    EXPECT_EQ(g_board->read("/sys/devices/platform/vorn-gpio/m3watchdog"), "1\n");
    EXPECT_TRUE(g_ldwsShm != nullptr);
    EXPECT_GE(shmget(SHM_KEY_LDWS, LDWS_RESULT_SIZE, 0), 0);
    // The first prompt went to the player.
    EXPECT_TRUE(waitUntil([] {
        for (const auto& l : g_board->log_lines("standins.log"))
            if (l.find("share/themes/default/sound/000.pcm") != std::string::npos) return true;
        return false;
    }));
}

// The program's controller gives the screens' click to its prompt player.
TEST(SysCtrlObject, AClickPlaysOnThePromptPlayer) {
    ASSERT_TRUE(waitUntil([] { return !g_audioPlayCtrl->isPlaying(); }));
    g_sysInfo.speaker = 3;
    BaseCtrl::playClick(false);
    EXPECT_TRUE(waitUntil([] {
        for (const auto& l : g_board->log_lines("standins.log"))
            if (l.find("share/sound/waterdrop.pcm") != std::string::npos) return true;
        return false;
    }));
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (!testing_board::enter_private_ipc_namespace()) {
        std::fprintf(stderr, "no private IPC namespace: skipped\n");
        return 0;
    }
    testing_board::BoardRoot board({"amixer", "aplay", "ps"});
    g_board = &board;
    g_ctrl = new SysCtrl();
    int rc = RUN_ALL_TESTS();
    std::fflush(nullptr);
    // The controller lives for the program; end without tearing it down.
    _exit(rc);
}
