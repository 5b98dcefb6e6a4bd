// The live view's parts without a screen (the lane overlay's shapes from the
// lane result, the work queue, the parking-event count) and the live view on
// the framework's screen: hit boxes, view states, touches dropped while a
// code is handled, the parking popup with ignition off, the hot board, the
// hiding of the bottom buttons, the parking background and the debug
// read-out, seen in what the screen draws and what the recorder is sent.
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
#include "frontend/core/SysUtils.h"
#include "frontend/screens/BrowserCtrl.h"
#include "frontend/screens/PopupCtrl.h"
#include "framework/mms_timer.h"
#include "common/board_clock.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "tests/support/board_root.h"
#include "tests/support/screen_picture.h"

#include <cairo.h>

#include <algorithm>
#include <array>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace {

// What the input tests wait for comes after the device's own waits (a
// popup's close, a notice's time), which a busy machine stretches by
// seconds: a wait ends as soon as it holds, and fails only as a hang.
constexpr int kHangMs = 60000;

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
        // The popup service on the same screen; a test that wants it puts it
        // in the application record (Popups).
        popupManager = new gui::DialogManager();
        popupService = new PopupCtrl(popupManager, g_rootWindow);
    }
    static void TearDownTestSuite() {
        gui::InputManager::instance().stop();
        if (popupService) {
            popupService->showWindow(false, true);
            gui::Window* frame = popupService->popupWindow;
            delete popupService;
            delete frame;
            popupService = nullptr;
        }
        delete popupManager;
        popupManager = nullptr;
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
    void idle(int boundMs = kHangMs) {
        for (int i = 0; i < boundMs / 5 && (live->queue()->pending() > 0 || live->queue()->isBusy()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_EQ(live->queue()->pending(), 0u);
        ASSERT_FALSE(live->queue()->isBusy());
    }
    // The codes are pushed one at a time, each once the queue is idle, so
    // that none is dropped as a touch code pushed while the queue is busy.
    void run(int code) {
        idle();
        live->queue()->pushQueue(code);
        idle();
    }
    // Every message sent to the recorder since the last call, as id and value.
    std::vector<std::pair<int32_t, int32_t>> messages() {
        std::vector<std::pair<int32_t, int32_t>> sent;
        msgq_message m;
        while (::msgrcv(g_systemMsgQ->queueA(), &m, sizeof m - sizeof m.mtype, MSGQ_SYSTEM, IPC_NOWAIT) > 0)
            sent.emplace_back(m.id, m.value);
        return sent;
    }
    static std::vector<int32_t> valuesOf(const std::vector<std::pair<int32_t, int32_t>>& sent, int32_t id) {
        std::vector<int32_t> v;
        for (const auto& [i, value] : sent)
            if (i == id) v.push_back(value);
        return v;
    }
    // The view-mode values sent to the recorder since the last call.
    std::vector<int32_t> drain() { return valuesOf(messages(), MSG_UI_SET_VIEWMODE); }

    // board-viewer's picture of the board's screen now.
    testing_board::Picture view(const std::string& name) {
        const testing_board::Picture p =
            testing_board::viewScreen(BOARD_VIEWER_PROGRAM, board->path(), board->host("/" + name));
        EXPECT_EQ(p.w, 480) << name;
        EXPECT_EQ(p.h, 272) << name;
        return p;
    }
    static testing_board::Area areaOf(const gui::Widget* w) {
        const gui::Rect r = w->getGeometry();
        return {r.x, r.y, r.w, r.h};
    }
    // The picture shows the image file, unscaled, in the area, drawn over
    // the colour beneath it (the buttons' images have transparent corners).
    int differingFromImage(const testing_board::Picture& shot, testing_board::Area a, const std::string& png,
                           uint32_t under = 0x32323C) {
        cairo_surface_t* img = cairo_image_surface_create_from_png(png.c_str());
        EXPECT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS) << png;
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, a.w, a.h);
        cairo_t* cr = cairo_create(out);
        cairo_set_source_rgb(cr, ((under >> 16) & 0xFF) / 255.0, ((under >> 8) & 0xFF) / 255.0, (under & 0xFF) / 255.0);
        cairo_paint(cr);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        const std::string drawn = board->host("/expected.png");
        cairo_surface_write_to_png(out, drawn.c_str());
        EXPECT_EQ(cairo_image_surface_get_width(img), a.w) << png;
        EXPECT_EQ(cairo_image_surface_get_height(img), a.h) << png;
        cairo_surface_destroy(out);
        cairo_surface_destroy(img);
        const testing_board::Picture want = testing_board::readPng(drawn);
        if (want.w != a.w || want.h != a.h || shot.empty()) return a.w * a.h;
        testing_board::Picture part;
        part.w = a.w, part.h = a.h;
        for (int y = 0; y < a.h; ++y)
            for (int x = 0; x < a.w; ++x) part.px.push_back(shot.at(a.x + x, a.y + y));
        return testing_board::differing(part, want);
    }
    // The name of the popup dialog loaded now ("" for none), read on the UI
    // thread, which deletes dialogs.
    static std::string popupDialog() {
        std::string n;
        gui::invoke([&] {
            if (gui::Window* c = popupService->childWindow.load()) n = c->getName();
        });
        return n;
    }
    template <class F>
    static bool waitFor(F done, int boundMs) {
        for (int i = 0; i < boundMs / 10 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }

    // The popup service in the application record for one test, and what it
    // told of the parking popups (onParking, emitted on the UI thread).
    class Popups {
    public:
        explicit Popups(LiveInput* t) : test(t) {
            g_popupCtrl = popupService;
            gui::invoke([this] {
                connection = popupService->onParking.connect([this](bool on) {
                    std::lock_guard lock(mutex);
                    parking.push_back(on);
                });
            });
        }
        ~Popups() {
            test->idle();
            popupService->showWindow(false, true);
            gui::invoke([this] { connection.disconnect(); });
            g_popupCtrl = nullptr;
        }
        std::vector<bool> parkingSignals() {
            std::lock_guard lock(mutex);
            return parking;
        }

    private:
        LiveInput* test;
        sigc::connection connection;
        std::mutex mutex;
        std::vector<bool> parking;
    };

    static inline testing_board::BoardRoot* board = nullptr;
    static inline std::filesystem::path* old_cwd = nullptr;
    static inline gui::DialogManager* popupManager = nullptr;
    static inline PopupCtrl* popupService = nullptr;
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

TEST_F(LiveInput, ATouchWithIgnitionOffShowsTheParkingPopupForThreeSecondsAndNothingElse) {
    g_sysStat.acc = 0;
    live->viewState = 0;
    // The parking debug switch lets touches act with ignition off.
    g_sysStat.debugParkingSet = 1;
    int32_t mic = g_sysInfo.micOff;
    tap(181, 238);
    EXPECT_NE(g_sysInfo.micOff, mic) << "with the debug switch the microphone button acts";
    g_sysStat.debugParkingSet = 0;

    Popups popups(this);
    messages();
    mic = g_sysInfo.micOff;
    const int32_t parking = g_sysInfo.parkingOff;
    // A tap on the microphone button: press and release each reach the live
    // view before its queue has shown anything.
    touch(MMSINPUT_BUTTONPRESS, 181, 238);
    touch(MMSINPUT_BUTTONRELEASE, 181, 238);
    ASSERT_TRUE(waitFor([] { return popupDialog() == "popup_parking_window"; }, kHangMs)) << popupDialog();
    EXPECT_EQ(popupService->popupWindow->getTimeOut(), 3) << "the frame closes itself after 3 s";
    EXPECT_FALSE(live->bottomMic->isPressed());
    // While it is up the popup frame takes the touches.
    tap(240, 120);
    // It closes by its time-out, and the queue is then idle: no second
    // parking popup follows the first.
    ASSERT_TRUE(waitFor([] { return popupDialog().empty() && !popupService->active.load(); }, kHangMs));
    idle();
    EXPECT_EQ(popupDialog(), "");
    const std::vector<bool> signals = popups.parkingSignals();
    ASSERT_FALSE(signals.empty());
    EXPECT_TRUE(signals.front());
    EXPECT_EQ(std::count(signals.begin(), signals.end(), false), 1) << "one parking popup closed";
    // Nothing else: no setting, view or message to the recorder.
    EXPECT_EQ(g_sysInfo.micOff, mic);
    EXPECT_EQ(g_sysInfo.parkingOff, parking);
    EXPECT_EQ(live->viewState.load(), 0);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{}));
    // The next touch raises it again.
    touch(MMSINPUT_BUTTONPRESS, 240, 120);
    touch(MMSINPUT_BUTTONRELEASE, 240, 120);
    EXPECT_TRUE(waitFor([] { return popupDialog() == "popup_parking_window"; }, kHangMs)) << popupDialog();
    popupService->showWindow(false, true);
    idle();
}

TEST_F(LiveInput, WhileHotTheQueueRunsOnlyTheTemperatureAndReadyCodes) {
    Popups popups(this);
    board->write("/sys/devices/platform/vorn-gpio/backlight", "200\n");
    g_sysStat.hotTemperature = 1;
    live->viewState = 0;
    live->indicatorState = 10;
    live->showBottomButtons(false);
    const int32_t mic = g_sysInfo.micOff, parking = g_sysInfo.parkingOff, tv = g_sysStat.tvOutActive;
    messages();
    // Each of these acts on a cool board: a manual event, the microphone,
    // parking recording, the composite output, the event indicators, a view
    // step, the clock view, the buttons for the composite output and the
    // parking popup.
    for (int code : {1, 3, 4, 5, 9, 12, 13, 15, 20}) {
        SCOPED_TRACE(code);
        run(code);
        EXPECT_EQ(popupDialog(), "");
    }
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{}));
    EXPECT_EQ(g_sysInfo.micOff, mic);
    EXPECT_EQ(g_sysInfo.parkingOff, parking);
    EXPECT_EQ(g_sysStat.tvOutActive, tv);
    EXPECT_EQ(g_sysStat.manualEventLock, 0);
    EXPECT_EQ(live->viewState.load(), 0);
    EXPECT_EQ(live->indicatorState.load(), 10);
    EXPECT_FALSE(live->bottomMic->isVisible());

    // The recorder's "ready" is taken: the camera layout is sent and the
    // screen keeps its dark background.
    g_sysStat.alphaBlendCache = 1;
    live->runRecordEvent("ready", "");
    idle();
    const auto ready = messages();
    EXPECT_EQ(valuesOf(ready, MSG_UI_SET_VIEWMODE), (std::vector<int32_t>{2}));
    EXPECT_EQ(valuesOf(ready, MSG_UI_SET_ALPHABLEND), (std::vector<int32_t>{0}));
    EXPECT_FALSE(live->topWidget->isShown());

    // The temperature check's call: the notice for its 3 s, then the screen
    // goes dark and stays so.
    live->showBottomButtons(true);
    live->setHotTemperature(true);
    EXPECT_TRUE(waitFor([] { return popupDialog() == "popup_lcd_off_window"; }, kHangMs)) << popupDialog();
    idle();
    EXPECT_EQ(popupDialog(), "");
    EXPECT_FALSE(live->bottomMic->isVisible());
    EXPECT_EQ(board->read("/sys/devices/platform/vorn-gpio/backlight").substr(0, 1), "0");
    EXPECT_FALSE(displayTimer()->isRunning());
    // A touch wakes nothing: the backlight is switched off again, the
    // display timer stopped, and the touch is refused with its prompt.
    SysCtrl::setBacklight(1);
    restartDisplayTimer(60);
    testing::internal::CaptureStderr();
    tap(181, 238);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("HOT TEMP"), std::string::npos) << err;
    EXPECT_EQ(board->read("/sys/devices/platform/vorn-gpio/backlight").substr(0, 1), "0");
    EXPECT_FALSE(displayTimer()->isRunning());
    EXPECT_EQ(g_sysInfo.micOff, mic);

    // Cooled down while driving: the buttons are back and, with the display
    // left on, the backlight too.
    const int32_t lcdOff = g_sysInfo.lcd_off;
    g_sysInfo.lcd_off = 3;
    g_sysStat.hotTemperature = 0;
    messages();
    live->setHotTemperature(false);
    idle();
    live->secondTimer->stop();
    EXPECT_TRUE(live->bottomMic->isVisible());
    EXPECT_EQ(board->read("/sys/devices/platform/vorn-gpio/backlight").substr(0, 3), "200");
    EXPECT_EQ(valuesOf(messages(), MSG_UI_SET_VIEWMODE), (std::vector<int32_t>{2}));
    g_sysInfo.lcd_off = lcdOff;
    stopDisplayTimer();
}

TEST_F(LiveInput, TheBottomButtonsHideOnTheSixthSecondUnlessMenuHideIsSet) {
    // The per-second update is the queue's code 8, as the second timer
    // pushes it; the live layout is up.
    live->viewState = 0;
    live->applyViewState();
    const struct {
        int menuHide;
        int hiddenFrom;  // the update after which the buttons are hidden; 0 never
    } cases[] = {{0, 6}, {1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menuHide ? "menu_hide set" : "menu_hide clear");
        g_sysInfo.menu_hide = c.menuHide;
        live->showBottomButtons(true);
        for (int tick = 1; tick <= 12; ++tick) {
            run(8);
            const bool hidden = c.hiddenFrom != 0 && tick >= c.hiddenFrom;
            EXPECT_EQ(live->bottomMic->isVisible(), !hidden) << tick;
            EXPECT_EQ(live->bottomSystem->isVisible(), !hidden) << tick;
        }
        const testing_board::Area mic = areaOf(live->bottomMic);
        const std::string micImage =
            std::string("share/images/live/btn_bbx_mic_0") + (g_sysInfo.micOff ? "1" : "0") + "_n.png";
        if (c.hiddenFrom == 0) {
            EXPECT_EQ(differingFromImage(view("buttons-kept.png"), mic, micImage), 0);
            continue;
        }
        // Drawn: the window's colour where the button was.
        EXPECT_EQ(testing_board::countColour(view("buttons-hidden.png"), mic, 0x32323C, 2), mic.w * mic.h);
        // A tap on the hidden button only brings the buttons back.
        const int32_t micOff = g_sysInfo.micOff;
        messages();
        tap(181, 238);
        EXPECT_TRUE(live->bottomMic->isVisible());
        EXPECT_EQ(g_sysInfo.micOff, micOff);
        EXPECT_EQ(live->viewState.load(), 0);
        EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{}));
        EXPECT_EQ(differingFromImage(view("buttons-back.png"), mic, micImage), 0);
    }
    g_sysInfo.menu_hide = 1;
}

TEST_F(LiveInput, InParkingModeTheScreenShowsTheBackgroundWhateverIsAsked) {
    const testing_board::Picture background = testing_board::readPng("share/images/common/background.png");
    ASSERT_EQ(background.w, 480);
    ASSERT_EQ(background.h, 272);
    const struct {
        const char* what;
        std::function<void()> ask;
    } cases[] = {
        {"the recorder's parking", [&] { live->onParkingMode(); }},
        {"the clock view", [&] { live->setBodyClockView(true); }},
        {"the live view", [&] { live->setBodyClockView(false); }},
        {"a view step", [&] { live->queue()->pushQueue(12); }},
        {"the clock view of the display setting", [&] { live->queue()->pushQueue(13); }},
        {"the composite output", [&] {
             g_sysStat.tvOutRequest = 1;
             live->applyTvOut();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        idle();
        g_sysStat.alphaBlendCache = 1;
        messages();
        c.ask();
        idle();
        const auto sent = messages();
        EXPECT_EQ(valuesOf(sent, MSG_UI_SET_COLORKEY).size() >= 1 && valuesOf(sent, MSG_UI_SET_COLORKEY).back() == 0,
                  true);
        EXPECT_EQ(valuesOf(sent, MSG_UI_SET_ALPHABLEND), (std::vector<int32_t>{0}));
        EXPECT_FALSE(live->bodyTime->isVisible());
        EXPECT_FALSE(live->bodyAmpm->isVisible());
        EXPECT_FALSE(live->bodyDate->isVisible());
        EXPECT_FALSE(live->topWidget->isShown());
        EXPECT_EQ(testing_board::differing(view("parking.png"), background), 0) << "the background, and only it";
    }
    g_sysStat.tvOutRequest = 0;
    g_sysStat.tvOutActive = 0;
}

TEST_F(LiveInput, TheDebugReadOutShowsTheFirstSwitchedValue) {
    g_sysStat.rawVoltage = 12.34;
    g_sysStat.boardTemperature = 45.5;
    g_sysStat.bootTimes = 3;
    const struct {
        int voltage, temperature, dumpCount, bootTimes;
        const char* text;  // nullptr: no read-out
    } cases[] = {
        {1, 1, 0, 0, "12.3V"},
        {0, 1, 7, 1, "45.5"},
        {0, 0, 7, 1, "  7"},
        {0, 0, 0, 1, "  3"},
        {0, 0, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "no switch");
        g_sysStat.debugVoltage = c.voltage;
        g_sysStat.debugTemperature = c.temperature;
        g_sysStat.debugDumpCount = c.dumpCount;
        g_sysStat.debugBootTimes = c.bootTimes;
        // The live layout and the clock view both carry the read-out.
        for (int state : {3, 0}) {
            live->viewState = state;
            live->applyViewState();
            run(8);
            EXPECT_EQ(live->bodyDebug->isVisible(), c.text != nullptr) << state;
            EXPECT_EQ(live->bodyDebugLabel->isVisible(), c.text != nullptr) << state;
            if (c.text) {
                EXPECT_EQ(live->bodyDebugLabel->getText(), c.text) << state;
            }
        }
        if (c.text && c.voltage) {
            EXPECT_EQ(differingFromImage(view("debug.png"), areaOf(live->bodyDebug), "share/images/live/img_debug.png"),
                      0);
            // Parked, the background hides it.
            live->onParkingMode();
            idle();
            EXPECT_FALSE(live->bodyDebug->isVisible());
            EXPECT_FALSE(live->bodyDebugLabel->isVisible());
            g_sysStat.recordMode = 1;
        }
    }
}

TEST_F(LiveInput, TheDisplaySettingsClockViewWithAndWithoutTheCompositeOutput) {
    // lcd_off 2 turns to the clock view at the display time-out. With the
    // composite output requested the cameras go there and the panel shows
    // the clock.
    const struct {
        int tvOut;
        std::vector<int32_t> modes, tvOutSent;
    } cases[] = {
        {0, {2}, {}},
        {1, {0}, {1}},
    };
    const int32_t lcdOff = g_sysInfo.lcd_off;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tvOut);
        g_sysStat.rearRecording = 1;
        g_sysStat.tvOutRequest = c.tvOut;
        live->viewState = 0;
        g_sysInfo.lcd_off = 2;
        messages();
        live->applyLcdOffSetting();
        idle();
        const auto sent = messages();
        EXPECT_EQ(valuesOf(sent, MSG_UI_SET_VIEWMODE), c.modes);
        EXPECT_EQ(valuesOf(sent, MSG_UI_SET_TVOUT), c.tvOutSent);
        EXPECT_EQ(live->viewState.load(), 3);
        EXPECT_TRUE(live->bodyTime->isVisible());
        EXPECT_EQ(live->bodyCvbs->isVisible(), c.tvOut == 1) << "the composite-output button";
        EXPECT_EQ(g_sysStat.backlightOn, 1);
    }
    g_sysInfo.lcd_off = lcdOff;
    g_sysStat.tvOutRequest = 0;
    g_sysStat.tvOutActive = 0;
}

TEST_F(LiveInput, TheRecordButtonRaisesOneManualEventUntilTheRecorderEndsIt) {
    live->viewState = 0;
    live->recordState = 0;
    live->indicatorState = 0;
    live->applyViewState();
    const testing_board::Area rec = areaOf(live->bottomRec);
    messages();
    tap(63, 238);
    EXPECT_EQ(valuesOf(messages(), MSG_UI_MANUAL_EVENT), (std::vector<int32_t>{0}));
    EXPECT_EQ(g_sysStat.manualEventLock, 1);
    EXPECT_EQ(differingFromImage(view("rec-locked.png"), rec, "share/images/live/btn_bbx_ready_rec_01_n.png"), 0);
    // Touches on the locked button, before and while the recorder records
    // the event, do nothing: no second event and no view step.
    tap(63, 238);
    live->runRecordEvent("rec", "evt");
    idle();
    EXPECT_EQ(live->indicatorState.load(), 4);
    EXPECT_EQ(dynamic_cast<gui::Image*>(live->topRec)->getImage(), "share/images/live/rec_on.png");
    tap(63, 238);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{}));
    EXPECT_EQ(live->viewState.load(), 0);
    // The end of the event lifts the lock: the button is drawn ready and the
    // next touch raises a new event.
    live->runRecordEvent("rec", "evtend");
    idle();
    EXPECT_EQ(g_sysStat.manualEventLock, 0);
    EXPECT_EQ(live->indicatorState.load(), 0);
    EXPECT_EQ(dynamic_cast<gui::Image*>(live->topRec)->getImage(), "share/images/live/rec.png");
    EXPECT_EQ(differingFromImage(view("rec-ready.png"), rec, "share/images/live/btn_bbx_ready_rec_00_n.png"), 0);
    tap(63, 238);
    EXPECT_EQ(valuesOf(messages(), MSG_UI_MANUAL_EVENT), (std::vector<int32_t>{0}));
    live->runRecordEvent("rec", "evtend");
    idle();
}

// Three events recorded while parked, past the first two minutes, and the
// return to drive that offers them; the popup's answer reaches the live view
// as its constructor binds it. The events' times are returned.
std::vector<time_t> parkThreeEventsAndDrive(testing_board::BoardRoot* board, LiveCtrl* live,
                                            sigc::connection* answer) {
    gui::invoke([&] {
        *answer = g_popupCtrl->onEventCount.connect(sigc::mem_fun(*live, &LiveCtrl::onEventCountCallback));
    });
    board->write("/sys/devices/platform/report/gpsdec", "1\n");
    board->write("/sys/devices/platform/vorn-gpio/gpsenable", "1\n");
    auto later = [](int s) { EXPECT_EQ(bclock::set_time(bclock::now() + s), 0); };
    g_sysStat.acc = 0;
    live->onParkingMode();
    std::vector<time_t> events;
    later(130);
    for (int i = 0; i < 3; ++i) {
        events.push_back(bclock::now());
        live->onRecordState("evt");
        live->onRecordState("evtend");
        later(20);
    }
    later(200);
    g_sysStat.acc = 1;
    g_sysStat.alphaBlendCache = 1;
    live->onDriveMode();
    return events;
}

TEST_F(LiveInput, ThreeCountedParkingEventsAreOfferedWithTheirTimeWindow) {
    // "No" returns to the view the driver had: the live picture blended in
    // again, or the clock view, which is not blended.
    const struct {
        int viewState;
        int32_t alpha;  // the recorder's alpha blending at the end
    } cases[] = {{0, 1}, {3, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.viewState);
        Popups popups(this);
        sigc::connection answer;
        live->viewState = c.viewState;
        messages();
        const std::vector<time_t> events = parkThreeEventsAndDrive(board, live, &answer);
        idle();
        std::vector<std::pair<int32_t, int32_t>> sent = messages();
        // The popup offers the three events; the receiver stays off until it
        // is answered.
        EXPECT_EQ(popupDialog(), "popup_event_count_window");
        std::string count;
        gui::invoke([&] {
            if (gui::Window* w = popupService->childWindow.load())
                if (auto* l = dynamic_cast<gui::Label*>(w->findWidget("evt_cnt"))) count = l->getText();
        });
        EXPECT_EQ(count, "3");
        EXPECT_EQ(live->eventFrom, events.front() - 10) << "from 10 s before the first";
        EXPECT_EQ(live->eventTo, events.back());
        EXPECT_EQ(board->read("/sys/devices/platform/vorn-gpio/gpsenable").substr(0, 1), "0");
        tap(320, 194);
        EXPECT_TRUE(waitFor([] { return popupDialog().empty() && !popupService->active.load(); }, kHangMs));
        idle();
        gui::invoke([&] { answer.disconnect(); });
        for (const auto& m : messages()) sent.push_back(m);
        const std::vector<int32_t> alpha = valuesOf(sent, MSG_UI_SET_ALPHABLEND);
        ASSERT_FALSE(alpha.empty());
        EXPECT_EQ(alpha.front(), 0) << "unblended for the popup";
        EXPECT_EQ(alpha.back(), c.alpha);
        EXPECT_EQ(live->bodyTime->isVisible(), c.viewState == 3);
        // The receiver is on again and the events are forgotten.
        EXPECT_EQ(board->read("/sys/devices/platform/vorn-gpio/gpsenable").substr(0, 1), "1");
        EXPECT_FALSE(live->eventPopupShown.load());
        EXPECT_FALSE(live->getParkingEventFiles());
    }
}

TEST_F(LiveInput, TouchesBeforeTheFirstDriveAreIgnored) {
    // From program start until the recorder first reports drive or parking.
    g_sysStat.booting = 1;
    g_sysStat.rearRecording = 1;
    live->viewState = 0;
    const int32_t mic = g_sysInfo.micOff;
    messages();
    touch(MMSINPUT_BUTTONPRESS, 181, 238);
    EXPECT_FALSE(live->bottomMic->isPressed()) << "not even drawn pressed";
    touch(MMSINPUT_BUTTONRELEASE, 181, 238);
    idle();
    tap(240, 120);
    EXPECT_EQ(g_sysInfo.micOff, mic);
    EXPECT_EQ(live->viewState.load(), 0);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, int32_t>>{}));
    // The first drive ends the booting: the next touch is taken.
    live->onDriveMode();
    idle();
    EXPECT_EQ(g_sysStat.booting, 0);
    tap(240, 120);
    EXPECT_EQ(live->viewState.load(), 1);
}

TEST_F(LiveInput, YesToTheParkingEventsOpensTheEventBrowserOnTheirTimeWindow) {
    Popups popups(this);
    sigc::connection answer;
    live->viewState = 0;
    const std::vector<time_t> events = parkThreeEventsAndDrive(board, live, &answer);
    idle();
    ASSERT_EQ(popupDialog(), "popup_event_count_window");
    // The card's event files, named by their local start time: three inside
    // the window, one before and one after it.
    auto file = [](time_t t) {
        struct tm tm {};
        localtime_r(&t, &tm);
        char name[64];
        std::strftime(name, sizeof name, "/mnt/SD0/EVENT/%Y%m%d_%H%M%S_E2.avi", &tm);
        return std::string(name);
    };
    std::vector<std::string> inside;
    for (time_t t : events) inside.push_back(file(t - 5));
    for (const auto& f : inside) board->write(f, "");
    board->write(file(events.front() - 60), "");
    board->write(file(events.back() + 60), "");
    messages();
    tap(160, 194);
    auto* browser = static_cast<BrowserCtrl*>(g_browserCtrl);
    ASSERT_NE(browser, nullptr);
    EXPECT_TRUE(waitFor([&] { return browser->files().size() == inside.size(); }, kHangMs));
    EXPECT_EQ(browser->files(), inside);
    EXPECT_TRUE(waitFor([&] { return !live->window()->isShown(); }, kHangMs)) << "the live view gave way";
    // The recorder confirms the stop: the notice closes and the queue is free.
    live->runRecordEvent("stopcfm", "");
    idle();
    const auto sent = messages();
    ASSERT_FALSE(valuesOf(sent, MSG_UI_SET_ALPHABLEND).empty());
    EXPECT_EQ(valuesOf(sent, MSG_UI_SET_ALPHABLEND).back(), 0) << "the browser's screen is not blended";
    // Recording again: the recorder's "ready" closes the screens and the
    // live view comes back.
    live->runRecordEvent("ready", "");
    idle();
    gui::invoke([&] { answer.disconnect(); });
    EXPECT_TRUE(live->window()->isShown());
    EXPECT_EQ(g_sysStat.liveViewShown, 1);
    EXPECT_EQ(browser->files(), (std::vector<std::string>{}));
    EXPECT_TRUE(g_windowStack.empty()) << "no layer of a closed screen is left";
    // The live view takes the touches again.
    live->viewState = 0;
    tap(240, 120);
    EXPECT_EQ(live->viewState.load(), 1);
}
