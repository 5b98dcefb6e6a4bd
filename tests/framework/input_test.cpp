/*
 * Checks the way from raw Linux input records to the events the GUI receives: calibration
 * arithmetic, scaling of raw ranges, and assembly of records from a byte stream. Records enter
 * through a FIFO read by the manager's thread, through feed, or as bytes through takeBytes; a sink
 * passes the resulting events to a Collector. The input manager is a singleton that keeps its
 * devices, range and calibration between tests, so tests set the range they need and remove their
 * sink at the end.
 */
#include "framework/input.h"
#include "framework/screen.h"
#include "tests/support/board_root.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

// The new x is c0 * x + c1 * y + c2 and the new y is c3 * x + c4 * y + c5. The second case gives
// 0.5 * 100 + 10 = 60 and 2 * 50 - 5 = 95. Results are rounded to the nearest pixel: the fourth
// case gives 242.76 and 131.08, hence 243 and 131. The last gives -990 and 5010, held to 0 and
// 271.
TEST(TouchCalibration, MapsWithSixCoefficients) {
    struct Case {
        std::array<double, 6> coef;
        int x, y, ex, ey;
    } cases[] = {
        {{1, 0, 0, 0, 1, 0}, 100, 50, 100, 50},
        {{0.5, 0, 10, 0, 2, -5}, 100, 50, 60, 95},
        {{0, 1, 0, 1, 0, 0}, 30, 70, 70, 30},          // axes swapped
        {{1.02, 0.01, -3.4, -0.02, 0.98, 2.6}, 240, 136, 243, 131},
        {{1, 0, -1000, 0, 1, 5000}, 10, 10, 0, 271},    // clamped to the screen
    };
    for (const auto& c : cases) {
        gui::TouchCalibration cal;
        cal.coef = c.coef;
        int x = c.x, y = c.y;
        // apply changes x and y in place, so they are fresh copies for each case.
        ASSERT_TRUE(cal.apply(x, y, 480, 272));
        EXPECT_EQ(x, c.ex);
        EXPECT_EQ(y, c.ey);
    }
    gui::TouchCalibration bad;
    bad.coef = {1, 0, NAN, 0, 1, 0};
    int x = 5, y = 6;
    EXPECT_FALSE(bad.valid());
    EXPECT_FALSE(bad.apply(x, y, 480, 272));
    // A refused mapping must leave the position as it was, not half converted.
    EXPECT_EQ(x, 5);
    EXPECT_EQ(y, 6);
    gui::TouchCalibration huge;
    // The coefficients themselves are finite, but 1e308 * 1000 is beyond the range of a double.
    // The check therefore has to look at the result as well.
    huge.coef = {1e308, 1e308, 0, 0, 1, 0};
    x = 1e3, y = 1e3;
    EXPECT_FALSE(huge.apply(x, y, 480, 272));  // overflows to infinity
}

// A mapping can be used if its determinant, c0 * c4 - c1 * c3, is finite and not too close to
// zero; otherwise different touches fall on one line or point. Swapped axes give -1, so the sign
// does not matter. Scaling 4095 down to 480 by 272 gives about 0.0078 and must pass, while the
// nearly flat case gives 1e-8 and must not. All ones give 1 - 1 = 0.
TEST(TouchCalibration, OnlyInvertibleMappingsAreTaken) {
    struct Case {
        const char* what;
        std::array<double, 6> coef;
        bool taken;
    } cases[] = {
        {"identity", {1, 0, 0, 0, 1, 0}, true},
        {"raw 4095 to 480x272", {480.0 / 4095, 0, 0, 0, 272.0 / 4095, 0}, true},
        {"axes swapped", {0, 1, 0, 1, 0, 0}, true},
        {"all zero: every touch at (0,0)", {0, 0, 0, 0, 0, 0}, false},
        {"zero scale, offsets only", {0, 0, 240, 0, 0, 136}, false},
        {"every coefficient 1.0 (the unset default)", {1, 1, 1, 1, 1, 1}, false},
        {"both axes from x", {1, 0, 0, 2, 0, 0}, false},
        {"nearly flat", {1e-4, 0, 0, 0, 1e-4, 0}, false},
        {"not a number", {1, 0, NAN, 0, 1, 0}, false},
        {"determinant overflows", {1e200, -1e200, 0, 1e200, 1e200, 0}, false},
    };
    auto& in = gui::InputManager::instance();
    // Starts from the identity, so that there is a known calibration to keep when a case is
    // refused.
    ASSERT_TRUE(in.setTouchCalibration({1, 0, 0, 0, 1, 0}));
    for (const auto& c : cases) {
        gui::TouchCalibration cal;
        cal.coef = c.coef;
        EXPECT_EQ(cal.valid(), c.taken) << c.what;
        // The input path refuses it and keeps the one it had.
        EXPECT_EQ(in.setTouchCalibration(c.coef), c.taken) << c.what;
        if (!c.taken) {
            EXPECT_EQ(in.getTouchCalibration().coef[0], 1.0) << c.what;
        }
        // Puts the identity back, because a case that was taken has replaced it.
        ASSERT_TRUE(in.setTouchCalibration({1, 0, 0, 0, 1, 0}));
    }
}

namespace {

// The manager's thread adds events while the test thread waits for them, so both sides take the
// mutex.
struct Collector {
    std::mutex m;
    std::condition_variable cv;
    std::vector<MMSINPUTEVENT> events;
    void operator()(const MMSINPUTEVENT& e) {
        std::lock_guard l(m);
        events.push_back(e);
        cv.notify_all();
    }
    bool wait(size_t n) {
        std::unique_lock l(m);
        // The count is tested under the lock before any sleep, so events that arrived earlier are
        // not missed. The result is false if fewer than n have come after 5 s.
        return cv.wait_for(l, 5s, [&] { return events.size() >= n; });
    }
};

// Sends one kernel record, with the time left at zero. It returns void because the ASSERT macros
// need that; a failure there leaves this function, not the calling test.
void put(int fd, int type, int code, int value) {
    struct input_event ev {};
    ev.type = static_cast<__u16>(type);
    ev.code = static_cast<__u16>(code);
    ev.value = value;
    ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
}

}  // namespace

TEST(InputManager, TouchAndKeyEventsFromAFifo) {
    testing_board::BoardRoot board;
    ::mkdir(board.host("/dev").c_str(), 0755);
    ::mkdir(board.host("/dev/input").c_str(), 0755);
    // A FIFO takes the place of the device node: it carries the same records and lets the reader
    // wait for data in the same way.
    ASSERT_EQ(::mkfifo(board.host("/dev/input/event0").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(board.host("/dev/input/event2").c_str(), 0600), 0);
    auto collector = std::make_shared<Collector>();
    auto& in = gui::InputManager::instance();
    in.setTouchRange(0, 0);  // raw values are screen pixels, whatever ran before
    // The lambda holds its own shared pointer, so the collector lives as long as the sink does.
    in.setSink([collector](const MMSINPUTEVENT& e) { (*collector)(e); });
    in.addDevice("/dev/input/event0", "touch");
    in.addDevice("/dev/input/event2", "keys");
    in.start();

    // Opening a FIFO for writing blocks until someone has it open for reading, so this must come
    // after the start.
    int fd = ::open(board.host("/dev/input/event0").c_str(), O_WRONLY);  // waits for the reader
    ASSERT_GE(fd, 0);
    put(fd, EV_ABS, ABS_X, 100);
    put(fd, EV_ABS, ABS_Y, 50);
    put(fd, EV_KEY, BTN_TOUCH, 1);
    // Axis and button records just update the state; the report record is what turns them into one
    // event.
    put(fd, EV_SYN, SYN_REPORT, 0);
    put(fd, EV_ABS, ABS_X, 110);
    put(fd, EV_SYN, SYN_REPORT, 0);
    put(fd, EV_KEY, BTN_TOUCH, 0);
    put(fd, EV_SYN, SYN_REPORT, 0);
    // The reader runs on its own thread. Without this wait the calibration set below could still
    // be applied to the first three events.
    ASSERT_TRUE(collector->wait(3));

    // With the calibration on, positions are mapped before delivery.
    ASSERT_TRUE(in.setTouchCalibration({0.5, 0, 10, 0, 2, -5}));
    EXPECT_FALSE(in.setTouchCalibration({1, 0, INFINITY, 0, 1, 0}));  // refused, old one kept
    in.setTouchCalibrationEnable(true);
    put(fd, EV_ABS, ABS_X, 100);
    put(fd, EV_ABS, ABS_Y, 50);
    put(fd, EV_KEY, BTN_TOUCH, 1);
    put(fd, EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(collector->wait(4));
    in.setTouchCalibrationEnable(false);
    // No new position is sent before this release. It is reported at the raw x of 100, not the
    // mapped 60, so the device state holds raw values and the mapping is done on delivery.
    put(fd, EV_KEY, BTN_TOUCH, 0);
    put(fd, EV_SYN, SYN_REPORT, 0);
    ASSERT_TRUE(collector->wait(5));
    ::close(fd);

    int kfd = ::open(board.host("/dev/input/event2").c_str(), O_WRONLY);
    ASSERT_GE(kfd, 0);
    put(kfd, EV_KEY, KEY_POWER, 1);
    put(kfd, EV_SYN, SYN_REPORT, 0);
    // No report record follows, and still the seventh event has to arrive: keys are delivered at
    // once, unlike touches.
    put(kfd, EV_KEY, KEY_POWER, 0);
    ASSERT_TRUE(collector->wait(7));
    ::close(kfd);
    in.stop();
    in.setSink(nullptr);

    // Read without the lock, which is fine once the manager is stopped and the sink is gone.
    auto& e = collector->events;
    ASSERT_EQ(e.size(), 7u);
    EXPECT_EQ(e[0].type, MMSINPUT_BUTTONPRESS);
    EXPECT_EQ(e[0].posx, 100);
    EXPECT_EQ(e[0].posy, 50);
    EXPECT_EQ(e[1].type, MMSINPUT_AXISMOTION);
    EXPECT_EQ(e[1].posx, 110);
    EXPECT_EQ(e[2].type, MMSINPUT_BUTTONRELEASE);
    EXPECT_EQ(e[2].posx, 110);
    EXPECT_EQ(e[3].type, MMSINPUT_BUTTONPRESS);
    EXPECT_EQ(e[3].posx, 60);
    EXPECT_EQ(e[3].posy, 95);
    EXPECT_EQ(e[4].type, MMSINPUT_BUTTONRELEASE);
    EXPECT_EQ(e[4].posx, 100);
    EXPECT_EQ(e[5].type, MMSINPUT_KEYPRESS);
    EXPECT_EQ(e[5].key, KEY_POWER);
    EXPECT_EQ(e[6].type, MMSINPUT_KEYRELEASE);
}

// Calls feed directly, so the events come on this thread and no waiting is needed. A raw value
// from 0 to the maximum is mapped to 0 up to size minus one: 4095 gives 479, and 2048 * 271 / 4095
// = 135.5 is cut to 135.
TEST(InputManager, RawRangeIsScaledToTheScreen) {
    auto& in = gui::InputManager::instance();
    auto collector = std::make_shared<Collector>();
    in.setSink([collector](const MMSINPUTEVENT& e) { (*collector)(e); });
    in.setTouchRange(4095, 4095);
    struct input_event ev {};
    auto feed = [&](int type, int code, int value) {
        ev.type = static_cast<__u16>(type);
        ev.code = static_cast<__u16>(code);
        ev.value = value;
        in.feed(0, ev);  // device 0 is the touch device of the test above or added here
    };
    in.addDevice("/dev/input/none", "touch");
    feed(EV_ABS, ABS_X, 4095);
    feed(EV_ABS, ABS_Y, 2048);
    feed(EV_KEY, BTN_TOUCH, 1);
    feed(EV_SYN, SYN_REPORT, 0);
    in.setTouchRange(0, 0);
    in.setSink(nullptr);
    ASSERT_EQ(collector->events.size(), 1u);
    EXPECT_EQ(collector->events[0].posx, 479);
    EXPECT_EQ(collector->events[0].posy, 2048 * 271 / 4095);
}

// A read from a device may end in the middle of a record. takeBytes has to keep the rest for the
// next call, and returns how many records the new bytes completed.
TEST(InputManager, ARecordSplitAcrossReadsIsCompleted) {
    auto& in = gui::InputManager::instance();
    in.setTouchRange(0, 0);
    in.addDevice("/dev/input/split", "touch");
    // Devices from earlier tests stay in the list, so the index can't be assumed to be 0.
    const size_t index = in.deviceCount() - 1;  // the one added here
    auto record = [](int type, int code, int value) {
        struct input_event ev {};
        ev.type = static_cast<__u16>(type);
        ev.code = static_cast<__u16>(code);
        ev.value = value;
        return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
    };
    const std::string tap = record(EV_ABS, ABS_X, 123) + record(EV_ABS, ABS_Y, 45) + record(EV_KEY, BTN_TOUCH, 1) +
                            record(EV_SYN, SYN_REPORT, 0) + record(EV_KEY, BTN_TOUCH, 0) + record(EV_SYN, SYN_REPORT, 0);
    // The record is 24 bytes on 64-bit Linux, with the value at byte 20. The cut at 2 * R + 20 =
    // 68 then parts the press from its value.
    const size_t R = sizeof(struct input_event);
    struct Case {
        const char* what;
        std::vector<size_t> cuts;  // where one read ends and the next begins
    } cases[] = {
        {"whole", {}},
        {"the x record split", {10}},
        {"press record split at its value", {2 * R + 20}},
        {"every record split", {5, R + 7, 2 * R + 3, 3 * R + 23, 4 * R + 1, 5 * R + 12}},
        {"one byte a read", {}},
    };
    // Fills the fifth case, the one with one byte a read, with a cut after each byte but the last.
    for (size_t i = 1; i < tap.size(); ++i) cases[4].cuts.push_back(i);
    for (const auto& c : cases) {
        auto collector = std::make_shared<Collector>();
        in.setSink([collector](const MMSINPUTEVENT& e) { (*collector)(e); });
        size_t from = 0, records = 0;
        std::vector<size_t> cuts = c.cuts;
        // The end of the data is the last cut, so the tail is handed over too; a case without cuts
        // becomes a single read.
        cuts.push_back(tap.size());
        for (size_t to : cuts) {
            records += in.takeBytes(index, reinterpret_cast<const unsigned char*>(tap.data()) + from, to - from);
            from = to;
        }
        in.setSink(nullptr);
        // However it is cut, the tap is six records and gives two events. It ends on a record
        // boundary, so no bytes are left over for the next case.
        EXPECT_EQ(records, 6u) << c.what;
        ASSERT_EQ(collector->events.size(), 2u) << c.what;
        EXPECT_EQ(collector->events[0].type, MMSINPUT_BUTTONPRESS) << c.what;
        EXPECT_EQ(collector->events[0].posx, 123) << c.what;
        EXPECT_EQ(collector->events[0].posy, 45) << c.what;
        EXPECT_EQ(collector->events[1].type, MMSINPUT_BUTTONRELEASE) << c.what;
    }
}
