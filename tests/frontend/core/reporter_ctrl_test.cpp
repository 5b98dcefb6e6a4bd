#include "board/report/report_device.h"
#include "frontend/core/ReporterCtrl.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/support/board_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <thread>

using frontend_test::waitUntil;

namespace {

struct Recorder {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    void add(const std::string& s) {
        std::lock_guard l(m);
        seen.push_back(s);
        threads.push_back(std::this_thread::get_id());
    }
    void connect(ReporterCtrl& r) {
        r.onRebootRequest.connect([this] { add("reboot"); });
        r.onGpsDetect.connect([this](bool b) { add(b ? "gps+" : "gps-"); });
        r.onUartOe.connect([this] { add("uartoe"); });
        r.onRearCamera.connect([this](bool b) { add(b ? "rcam+" : "rcam-"); });
        r.onNaviDetect.connect([this](bool b) { add(b ? "navi+" : "navi-"); });
        r.onGpsPower.connect([this](bool b) { add(b ? "gpspwr+" : "gpspwr-"); });
    }
    size_t count() {
        std::lock_guard l(m);
        return seen.size();
    }
    std::thread::id first_thread() {
        std::lock_guard l(m);
        return threads.empty() ? std::thread::id{} : threads[0];
    }
    std::vector<std::string> take() {
        std::lock_guard l(m);
        auto s = seen;
        seen.clear();
        return s;
    }
};


}  // namespace

TEST(ReporterCtrl, ReportBitsBecomeSignalsInBitOrder) {
    ReporterCtrl r;
    Recorder rec;
    rec.connect(r);
    using V = std::vector<std::string>;
    struct Case {
        uint32_t mask;
        V want;
    } cases[] = {
        {0x006, {"rcam+", "rcam-"}},
        {0xC00, {"gpspwr+", "gpspwr-"}},
        {0x010, {"reboot"}},
        {0x008, {}},
        {0xFFFFF000, {}},
        {0x001, {}},
        {0x0E0, {"gps+", "gps-", "uartoe"}},
        {0x300, {"navi+", "navi-"}},
        {0xFFF, {"rcam+", "rcam-", "reboot", "gps+", "gps-", "uartoe", "navi+", "navi-", "gpspwr+", "gpspwr-"}},
    };
    for (const auto& c : cases) {
        r.handleReport(c.mask);
        EXPECT_EQ(rec.take(), c.want) << std::hex << c.mask;
    }
    ReporterCtrl alone;  // nothing connected: only logged
    alone.handleReport(0xFFF);
}

TEST(ReporterCtrl, ReadsTheDeviceOnItsThreadUntilClosed) {
    testing_board::BoardRoot board;
    ASSERT_EQ(board_report::make_fifo(), 0);
    ReporterCtrl r;
    Recorder rec;
    rec.connect(r);
    r.start();
    ASSERT_TRUE(waitUntil([&] { return r.descriptor() >= 0; }));
    EXPECT_NE(r.descriptor(), 0);
    ASSERT_EQ(board_report::write_report(0x022), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.count() == 2; }));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"rcam+", "gps+"}));
    EXPECT_NE(rec.first_thread(), std::this_thread::get_id());

    r.ReporterClose();
    ASSERT_TRUE(waitUntil([&] { return !r.isRunning(); }));
    EXPECT_EQ(r.descriptor(), -1);
    board_report::write_report(0x010);  // nobody reads any more
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(rec.take().empty());
}

TEST(ReporterCtrl, MissingOrGrabbedDeviceEndsTheThread) {
    testing_board::BoardRoot board;
    {
        ReporterCtrl r;
        r.start();
        ASSERT_TRUE(waitUntil([&] { return !r.isRunning(); }));
        EXPECT_EQ(r.descriptor(), -1);
        EXPECT_FALSE(r.ReporterOpen());
    }
    ASSERT_EQ(board_report::make_fifo(), 0);
    int holder = ::open(board.host("/dev/input/event1").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    ReporterCtrl r;
    EXPECT_FALSE(r.ReporterOpen());
    EXPECT_EQ(r.descriptor(), -1);
    ::close(holder);
    EXPECT_TRUE(r.ReporterOpen());
    EXPECT_GE(r.descriptor(), 1);
    r.ReporterClose();
    EXPECT_EQ(r.descriptor(), -1);
}

TEST(ReportDevice, ScenarioWords) {
    struct Case {
        const char* word;
        int64_t mask;
    } cases[] = {{"rcamin", 0x2}, {"gpspwroff", 0x800}, {"0x104", 0x104}, {"16", 16}, {"bogus", -1}, {"0x1FFFFFFFF", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(board_report::mask_of(c.word), c.mask) << c.word;
}
