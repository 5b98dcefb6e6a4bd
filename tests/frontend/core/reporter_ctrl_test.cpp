/*
 * Checks how report masks from an input device turn into the signals of ReporterCtrl. Masks come
 * in by two paths: handed directly to handleReport or takeBytes on the test's own thread, or
 * written to a FIFO that the controller reads on its own thread after start(). In both cases a
 * Recorder connected beforehand collects the signals as short words for comparison. The threaded
 * tests wait for an open descriptor before writing and, after ReporterClose, for the thread to
 * end, since both happen asynchronously.
 */
#include "board/report/report_device.h"
#include "frontend/core/ReporterCtrl.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/support/board_root.h"
#include "common/board_fs.h"
#include <linux/input.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/file.h>
#include <thread>

using frontend_test::waitUntil;

namespace {

// Turns signals into words in order of arrival. They may come from the reader thread while the
// test thread looks at them, so one mutex guards both vectors.
struct Recorder {
    std::mutex m;
    std::vector<std::string> seen;
    std::vector<std::thread::id> threads;
    void add(const std::string& s) {
        std::lock_guard l(m);
        seen.push_back(s);
        threads.push_back(std::this_thread::get_id());
    }
    // The slots hold this, so no report may be handled once the Recorder is gone; the threaded
    // tests let the reader end before they return. Connecting before start() makes sure that no
    // early signal is missed.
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
    // Before the first signal this is a default id, which belongs to no thread.
    std::thread::id first_thread() {
        std::lock_guard l(m);
        return threads.empty() ? std::thread::id{} : threads[0];
    }
    // Copy and clear happen under one lock, so a signal arriving in between cannot be lost.
    // threads is not cleared, so first_thread() still works after a take().
    std::vector<std::string> take() {
        std::lock_guard l(m);
        auto s = seen;
        seen.clear();
        return s;
    }
};


}  // namespace

// One mask can raise several signals, from the lowest bit up: 0x0E0 has bits 5, 6 and 7 and gives
// gps+, gps- and uartoe. Bits 0 and 3 and all bits from 12 up raise none, as the 0x001, 0x008 and
// 0xFFFFF000 rows show.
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
    // The device is opened on the reader thread, so the test has to wait; a FIFO without a reader
    // would not take the report.
    ASSERT_TRUE(waitUntil([&] { return r.descriptor() >= 0; }));
    EXPECT_NE(r.descriptor(), 0);
    // 0x022 is 0x020 plus 0x002, so two signals are due from one report.
    ASSERT_EQ(board_report::write_report(0x022), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.count() == 2; }));
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"rcam+", "gps+"}));
    EXPECT_NE(rec.first_thread(), std::this_thread::get_id());

    r.ReporterClose();
    ASSERT_TRUE(waitUntil([&] { return !r.isRunning(); }));
    EXPECT_EQ(r.descriptor(), -1);
    // The result is ignored, because writing to a FIFO without a reader may fail.
    board_report::write_report(0x010);  // nobody reads any more
    // Gives a signal that should not come time to arrive before its absence is checked.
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
    // A flock belongs to the open file, not to the process, so the controller's own open of the
    // device meets this lock even though both are in one process. Closing holder releases it, and
    // the next ReporterOpen succeeds.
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

// A word is a signal name, a hexadecimal number with 0x or a decimal one. The 64-bit result keeps
// -1 for errors apart from every 32-bit mask; 0x1FFFFFFFF needs 33 bits and is refused.
TEST(ReportDevice, ScenarioWords) {
    struct Case {
        const char* word;
        int64_t mask;
    } cases[] = {{"rcamin", 0x2}, {"gpspwroff", 0x800}, {"0x104", 0x104}, {"16", 16}, {"bogus", -1}, {"0x1FFFFFFFF", -1}, {"", -1}};
    for (const auto& c : cases) EXPECT_EQ(board_report::mask_of(c.word), c.mask) << c.word;
}

namespace {

struct input_event report_record(uint16_t type, uint16_t code, int32_t value) {
    struct input_event ev {};
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return ev;
}

// Bytes as a writer puts them on the report FIFO.
int write_bytes(const std::string& bytes) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody reads it, where a
    // blocking open would hang the test.
    int fd = ::open(bfs::host_path(board_report::REPORT_DEVICE).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t w = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
    return w == static_cast<ssize_t>(bytes.size()) ? 0 : -1;
}

// One report is two input events: the mask as MSC_RAW, then the SYN_REPORT that closes it. The
// string is built with an explicit length because the records contain zero bytes.
std::string record_bytes(uint32_t mask) {
    struct input_event ev[2] = {report_record(EV_MSC, MSC_RAW, static_cast<int32_t>(mask)),
                                report_record(EV_SYN, SYN_REPORT, 0)};
    return std::string(reinterpret_cast<const char*>(ev), sizeof ev);
}

}  // namespace

// The reader has to join a record that arrives in pieces and also drop a beginning whose rest
// never comes. With the 24-byte events of 64-bit Linux, cutting at 30 leaves the first event whole
// and splits the second after 6 bytes. The 10 bytes of a cut record must not shift the reading of
// the whole ones behind them.
TEST(ReporterCtrl, ShortAndSplitRecordsLeaveTheReaderReading) {
    const std::string rcamIn = record_bytes(0x002), gpsIn = record_bytes(0x020), naviIn = record_bytes(0x100);
    struct Case {
        const char* what;
        std::vector<std::string> reads;  // what each read returns
        std::vector<std::string> seen;
    } cases[] = {
        {"whole records", {rcamIn, gpsIn}, {"rcam+", "gps+"}},
        {"a short record, then good ones", {rcamIn.substr(0, 10), gpsIn, naviIn}, {"gps+", "navi+"}},
        {"a short record inside one read", {rcamIn.substr(0, 7) + gpsIn + naviIn}, {"gps+", "navi+"}},
        {"a record split across two reads", {gpsIn.substr(0, 30), gpsIn.substr(30), naviIn}, {"gps+", "navi+"}},
        {"one byte a read", {}, {"rcam+"}},
    };
    // Fills the last row, found by its index, so a row inserted above it means changing the 4.
    for (char c : rcamIn) cases[4].reads.push_back(std::string(1, c));
    for (const auto& c : cases) {
        ReporterCtrl r;
        Recorder rec;
        rec.connect(r);
        for (const auto& bytes : c.reads)
            r.takeBytes(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        EXPECT_EQ(rec.take(), c.seen) << c.what;
    }
}

TEST(ReporterCtrl, AShortRecordOnTheDeviceDoesNotEndTheReader) {
    testing_board::BoardRoot board;
    ASSERT_EQ(board_report::make_fifo(), 0);
    ReporterCtrl r;
    Recorder rec;
    rec.connect(r);
    r.start();
    ASSERT_TRUE(waitUntil([&] { return r.descriptor() >= 0; }));
    // These 10 bytes begin an rcam+ report that is never completed, so only the two reports after
    // it may show up.
    ASSERT_EQ(write_bytes(record_bytes(0x002).substr(0, 10)), 0);  // cut short
    ASSERT_EQ(board_report::write_report(0x020), 0);
    ASSERT_EQ(board_report::write_report(0x100), 0);
    ASSERT_TRUE(waitUntil([&] { return rec.count() == 2; })) << "the reader stopped at the short record";
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"gps+", "navi+"}));
    // The thread must still be running here: the broken record was skipped, not taken for the end
    // of the device.
    EXPECT_TRUE(r.isRunning());
    r.ReporterClose();
    ASSERT_TRUE(waitUntil([&] { return !r.isRunning(); }));
}
