// The live view's parts without a screen: the lane overlay's shapes from the
// lane result and the work queue.
#include "frontend/screens/LaneOverlay.h"
#include "frontend/screens/LiveCtrl.h"
#include "framework/dialog_manager.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysStat.h"
#include "common/board_clock.h"
#include "tests/support/board_root.h"

#include <array>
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
