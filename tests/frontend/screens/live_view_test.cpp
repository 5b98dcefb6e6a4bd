// The live view's parts without a screen (the lane overlay's shapes from the
// lane result, the work queue, the parking-event count) and its touches on
// the framework's screen: hit boxes, view states and touches dropped while a
// code is handled.
#include "frontend/screens/LaneOverlay.h"
#include "frontend/screens/LiveCtrl.h"
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "common/board_clock.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "tests/support/board_root.h"

#include <array>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace {

std::array<int32_t, LDWS_RESULT_WORDS> result(int type, int top, int bottom) {
    std::array<int32_t, LDWS_RESULT_WORDS> w{};
    w[1] = type;
    w[11] = 90, w[12] = 110, w[13] = 60, w[14] = 130;
    w[15] = 150, w[16] = 110, w[17] = 180, w[18] = 130;
    w[21] = top, w[22] = bottom;
    w[27] = 60, w[28] = 200;
    return w;
}

int count(const std::vector<LaneShape>& s, LaneShape::Kind k) {
    int n = 0;
    for (const auto& x : s) n += x.kind == k;
    return n;
}

}  // namespace

TEST(LaneOverlay, LinesRegionAndBoundsInsideTheScreen) {
    auto w = result(4, 40, 90);
    auto s = laneOverlayShapes(w, 480, 272);
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0].kind, LaneShape::Clear);
    EXPECT_EQ(s[0].y1, 80);                    // 2 x top
    EXPECT_EQ(s[0].y1 + s[0].y2, 220);         // 2 x bottom + 40
    EXPECT_EQ(count(s, LaneShape::Line), 8);   // four lines a lane
    for (const auto& x : s) {
        EXPECT_GE(x.x1, 0);
        EXPECT_GE(x.y1, 0);
        if (x.kind == LaneShape::Line) {
            EXPECT_LE(x.x1, 480);
            EXPECT_LE(x.x2, 480);
            EXPECT_LE(x.y2, 272);
        } else {
            EXPECT_LE(x.x1 + x.x2, 480);
            EXPECT_LE(x.y1 + x.y2, 272);
        }
    }
}

TEST(LaneOverlay, NoLanesDrawsOnlyRegionAndBounds) {
    auto s = laneOverlayShapes(result(0, 40, 90), 480, 272);
    EXPECT_EQ(count(s, LaneShape::Line), 0);
    EXPECT_EQ(count(s, LaneShape::Fill), 4);
}

TEST(LaneOverlay, BadCoordinatesAreClampedOrDrawNothing) {
    // Bottom above top: nothing at all.
    EXPECT_TRUE(laneOverlayShapes(result(4, 100, 10), 480, 272).empty());
    // Values that overflow when doubled, or far off the screen.
    auto w = result(4, INT32_MIN, INT32_MAX);
    w[11] = INT32_MAX, w[13] = INT32_MIN, w[27] = INT32_MAX, w[28] = INT32_MIN;
    auto s = laneOverlayShapes(w, 480, 272);
    ASSERT_FALSE(s.empty());
    for (const auto& x : s) {
        EXPECT_GE(x.x1, 0);
        EXPECT_LE(x.x1, 480);
        EXPECT_GE(x.y1, 0);
        EXPECT_LE(x.y1, 272);
    }
    // A short block: nothing.
    std::vector<int32_t> shortBlock(20, 0);
    EXPECT_TRUE(laneOverlayShapes(shortBlock, 480, 272).empty());
}

TEST(LiveQueue, CodesPushedWhileHandingOutAreTakenWithoutAnotherPush) {
    QueueingLiveThread q(60);
    std::vector<int> got;
    std::atomic<int> n{0};
    q.onCode.connect([&](int32_t c) {
        got.push_back(c);
        if (c == 7) {
            // Pushed during the hand-out, and a touch code that is dropped.
            q.pushQueue(9);
            q.pushQueue(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ++n;
    });
    q.start();
    q.pushQueue(7);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (n < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(got, (std::vector<int>{7, 9}));
    // Later codes, pushed at once after the queue went idle, are never left
    // waiting for the 60-s time-out.
    for (int round = 0; round < 50; ++round) {
        int before = n;
        q.pushQueue(18);
        auto t = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (n == before && std::chrono::steady_clock::now() < t) std::this_thread::yield();
        ASSERT_EQ(n, before + 1) << round;
    }
    q.stop();
}

// The live view lives as long as the program, as on the device.
LiveCtrl* theLiveView() {
    static LiveCtrl* live = new LiveCtrl();
    return live;
}

// Ends a test with the live view parked (its second timer stopped) and its
// queue idle, so that nothing of it runs while the next board is set up.
void settle(LiveCtrl* live) {
    live->onParkingMode();
    for (int i = 0; i < 500 && (live->queue()->pending() > 0 || live->queue()->isBusy()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(live->queue()->pending(), 0u);
}

TEST(LiveDialog, AFrameworkErrorIsAFailedLoad) {
    // A live.xml the framework cannot read: the live view has no window and
    // says so, in its own log and to its caller.
    testing_board::BoardRoot board;
    const auto old = std::filesystem::current_path();
    const std::filesystem::path install = board.path() + "/install";
    std::filesystem::create_directories(install / "share/script");
    std::ofstream(install / "share/script/live.xml") << "<window name=\"live\"><unclosed";
    std::filesystem::current_path(install);
    gui::DialogManager manager;
    g_dialogManager = &manager;
    LiveCtrl* live = theLiveView();
    EXPECT_FALSE(live->loadDialog());
    std::filesystem::remove(install / "share/script/live.xml");
    EXPECT_FALSE(live->loadDialog()) << "a missing file too";
    g_dialogManager = nullptr;
    std::filesystem::current_path(old);
}

TEST(LiveParking, EveryReturnToDriveCountsItsParkingAndWakesTheGps) {
    // The receiver is off while parked; each return to drive without a
    // counted parking event switches it on again, not only the first.
    testing_board::BoardRoot board;
    board.write("/sys/devices/platform/report/gpsdec", "1\n");
    board.write("/sys/devices/platform/vorn-gpio/gpsenable", "1\n");
    LiveCtrl* live = theLiveView();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        live->onParkingMode();
        EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/gpsenable").substr(0, 1), "0");
        EXPECT_EQ(g_sysStat.countParkingEvents, 1);
        live->onDriveMode();
        EXPECT_EQ(board.read("/sys/devices/platform/vorn-gpio/gpsenable").substr(0, 1), "1");
        EXPECT_EQ(g_sysStat.countParkingEvents, 0);
    }
    settle(live);
}

TEST(LiveParking, OnlyEventsPastTheFirstTwoMinutesAndOlderThanTwoMinutesCount) {
    testing_board::BoardRoot board;
    board.write("/sys/devices/platform/report/gpsdec", "0\n");
    LiveCtrl* live = theLiveView();
    const int acc = g_sysStat.acc;
    g_sysStat.acc = 0;
    auto later = [](int s) { ASSERT_EQ(bclock::set_time(bclock::now() + s), 0); };
    // 100 s into parking: not counted, however long the car then stands.
    live->onParkingMode();
    later(100);
    live->recordParkingEventTime();
    later(500);
    EXPECT_FALSE(live->getParkingEventFiles());
    // 130 s into parking: counted once it is more than 120 s old.
    live->onParkingMode();
    later(130);
    live->recordParkingEventTime();
    later(60);
    EXPECT_FALSE(live->getParkingEventFiles()) << "only 60 s before the return";
    later(61);
    EXPECT_TRUE(live->getParkingEventFiles());
    // With ignition on nothing is recorded.
    live->onParkingMode();
    g_sysStat.acc = 1;
    later(200);
    live->recordParkingEventTime();
    later(200);
    EXPECT_FALSE(live->getParkingEventFiles());
    g_sysStat.acc = acc;
    settle(live);
}

namespace {

// The live view on the framework's screen with its window from the install
// folder, touched through the framework's input dispatch; what it asks of
// the recorder is read from a private queue A.
class LiveInput : public ::testing::Test {
protected:
    // One board and one screen for the suite: the live view's window, like
    // the live view, stays for the program's life.
    static void SetUpTestSuite() {
        old_cwd = new std::filesystem::path(std::filesystem::current_path());
        board = new testing_board::BoardRoot();
        std::filesystem::current_path(DASHCAM_INSTALL_DIR);
        board->write("/dev/fb0", std::string(480 * 272 * 4, '\0'));
        board->write("/mnt/SD0/SYSTEM/.keep", "");
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", 480, 272));
        g_rootWindow = gui::Screen::instance().rootWindow();
        static gui::DialogManager* manager = new gui::DialogManager(g_rootWindow);  // kept, as the program keeps it
        g_dialogManager = manager;
        gui::InputManager::instance().start();
        static SystemMsgQ* queue = new SystemMsgQ();
        ASSERT_EQ(queue->open(IPC_PRIVATE, IPC_PRIVATE), 1);
        g_systemMsgQ = queue;
    }
    static void TearDownTestSuite() {
        gui::InputManager::instance().stop();
        if (g_systemMsgQ) g_systemMsgQ->removeQueue();
        g_systemMsgQ = nullptr;
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        std::filesystem::current_path(*old_cwd);
        delete board;
        delete old_cwd;
    }
    void SetUp() override {
        ASSERT_NE(g_systemMsgQ, nullptr);
        g_sysStat.booting = 0;
        g_sysStat.acc = 1;
        g_sysStat.debugParkingSet = 0;
        g_sysStat.hotTemperature = 0;
        g_sysStat.manualEventLock = 0;
        g_sysStat.recorderReady = 1;
        g_sysStat.backlightOn = 1;
        g_sysStat.rearRecording = 1;
        g_sysStat.tvOutRequest = 0;
        g_sysStat.recordMode = 1;
        g_sysInfo.menu_hide = 1;  // the buttons stay up while the test touches
        live = theLiveView();
        if (!live->window()) live->loadingCurrentWindows();
        ASSERT_NE(live->window(), nullptr);
        live->show(true);
        live->showBottomButtons(true);
        idle();
        drain();
    }
    void TearDown() override {
        if (live) settle(live);
    }
    void touch(MMSInputEventType type, int x, int y) {
        MMSINPUTEVENT e;
        e.type = type;
        e.posx = static_cast<int16_t>(x);
        e.posy = static_cast<int16_t>(y);
        gui::Screen::instance().dispatchInput(e);
    }
    void tap(int x, int y) {
        touch(MMSINPUT_BUTTONPRESS, x, y);
        touch(MMSINPUT_BUTTONRELEASE, x, y);
        idle();
    }
    // Until the queue has handed out every code (bounded).
    void idle() {
        for (int i = 0; i < 1000 && (live->queue()->pending() > 0 || live->queue()->isBusy()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(live->queue()->pending(), 0u);
        ASSERT_FALSE(live->queue()->isBusy());
    }
    // The view-mode values sent to the recorder since the last call.
    std::vector<int32_t> drain() {
        std::vector<int32_t> modes;
        msgq_message m;
        while (::msgrcv(g_systemMsgQ->queueA(), &m, sizeof m - sizeof m.mtype, MSGQ_SYSTEM, IPC_NOWAIT) > 0)
            if (m.id == MSG_UI_SET_VIEWMODE) modes.push_back(m.value);
        return modes;
    }

    static inline testing_board::BoardRoot* board = nullptr;
    static inline std::filesystem::path* old_cwd = nullptr;
    LiveCtrl* live = nullptr;
};

}  // namespace

TEST_F(LiveInput, AButtonsHitBoxReachesTwentyPixelsAboveIt) {
    // The microphone button lies at x 126..235, y 212..263; a release that
    // is on no button's box steps the view state instead.
    const struct {
        int x, y;
        bool mic;
        const char* where;
    } cases[] = {
        {181, 238, true, "on the button"},
        {181, 197, true, "15 px above"},
        {181, 192, true, "the box's top row"},
        {181, 187, false, "25 px above"},
        {181, 263, true, "the button's bottom row"},
        {122, 238, false, "between the record and microphone buttons"},
        {126, 238, true, "the button's left column"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        live->viewState = 0;
        const int32_t mic = g_sysInfo.micOff;
        tap(c.x, c.y);
        EXPECT_EQ(g_sysInfo.micOff != mic, c.mic);
        EXPECT_EQ(live->viewState.load(), c.mic ? 0 : 1) << "view state";
        EXPECT_FALSE(live->bottomMic->isPressed());
        drain();
    }
}

TEST_F(LiveInput, ReleasesOnEmptyScreenStepTheViewState) {
    // With the rear camera 0 -> 1 -> 2 -> 3 -> 0, each with its camera
    // layout; without it 3 and 0 in turn, the front camera alone.
    const struct {
        int rear;
        std::vector<int32_t> states, modes;
    } cases[] = {
        {1, {1, 2, 3, 0}, {3, 0, 2, 2}},
        {0, {3, 0, 3, 0}, {2, 2, 2, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rear ? "rear camera" : "no rear camera");
        g_sysStat.rearRecording = c.rear;
        live->viewState = 0;
        drain();
        std::vector<int32_t> states, modes;
        for (size_t i = 0; i < c.states.size(); ++i) {
            tap(240, 120);
            states.push_back(live->viewState);
            const auto sent = drain();
            ASSERT_EQ(sent.size(), 1u) << "one view mode a step";
            modes.push_back(sent[0]);
            // The clock view shows in state 3 only.
            EXPECT_EQ(live->bodyTime->isVisible(), live->viewState == 3) << i;
        }
        EXPECT_EQ(states, c.states);
        EXPECT_EQ(modes, c.modes);
    }
}

TEST_F(LiveInput, ATouchWhileACodeIsHandledIsDroppedWithKeyDrop) {
    // A code that takes its time keeps the queue busy: a press and release on
    // the microphone button meanwhile are dropped, each with "KEY DROP", and
    // no code follows once the queue is free again.
    std::atomic<bool> hold{true}, holding{false};
    sigc::connection slow = live->queue()->onCode.connect([&](int32_t code) {
        if (code != 14) return;
        holding = true;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    live->queue()->pushQueue(14);
    for (int i = 0; i < 2000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holding.load());
    const int32_t mic = g_sysInfo.micOff;
    testing::internal::CaptureStderr();
    touch(MMSINPUT_BUTTONPRESS, 181, 238);
    touch(MMSINPUT_BUTTONRELEASE, 181, 238);
    const std::string err = testing::internal::GetCapturedStderr();
    hold = false;
    idle();
    slow.disconnect();
    size_t drops = 0;
    for (size_t at = err.find("KEY DROP"); at != std::string::npos; at = err.find("KEY DROP", at + 1)) ++drops;
    EXPECT_EQ(drops, 2u) << err;
    EXPECT_EQ(g_sysInfo.micOff, mic) << "the dropped touch toggled nothing";
    EXPECT_FALSE(live->bottomMic->isPressed());
    // The next touch is taken again.
    tap(181, 238);
    EXPECT_NE(g_sysInfo.micOff, mic);
}

TEST_F(LiveInput, AReleaseDroppedWhileBusyStillLiftsThePressedButton) {
    // Pressed while the queue was free (drawn pressed), released while a code
    // is handled: dropped, and the button is not left drawn pressed.
    std::atomic<bool> hold{true}, holding{false};
    sigc::connection slow = live->queue()->onCode.connect([&](int32_t code) {
        if (code != 14) return;
        holding = true;
        while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    const int32_t mic = g_sysInfo.micOff;
    touch(MMSINPUT_BUTTONPRESS, 181, 238);
    EXPECT_TRUE(live->bottomMic->isPressed());
    live->queue()->pushQueue(14);
    for (int i = 0; i < 2000 && !holding.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(holding.load());
    touch(MMSINPUT_BUTTONRELEASE, 181, 238);
    EXPECT_FALSE(live->bottomMic->isPressed());
    hold = false;
    idle();
    slow.disconnect();
    EXPECT_EQ(g_sysInfo.micOff, mic);
}
