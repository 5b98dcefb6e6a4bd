// The production-test link and GPS clock test over real pseudo-terminals:
// the test plays the microcontroller and the GPS receiver on the master
// sides; the code under test opens the board's /dev/ttyTCC2 and /dev/ttyTCC1.
#include "frontend/core/SysStat.h"
#include "frontend/product/GpsClockTest.h"
#include "frontend/product/ProductLink.h"
#include "common/board_clock.h"
#include "tests/support/board_root.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A pseudo-terminal whose slave side is linked at a board path.
class Pty {
public:
    Pty(const testing_board::BoardRoot& board, const char* boardPath) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        grantpt(master_);
        unlockpt(master_);
        std::filesystem::create_directories(board.host("/dev"));
        std::filesystem::create_symlink(ptsname(master_), board.host(boardPath));
    }
    ~Pty() { ::close(master_); }
    void send(const void* p, size_t n) { ASSERT_EQ(::write(master_, p, n), ssize_t(n)); }
    void send(const std::string& s) { send(s.data(), s.size()); }
    void send(const MicomStatusFrame& f) { send(&f, sizeof f); }
    // Reads bytes until pred(bytes) holds or ms pass.
    template <class Pred>
    std::vector<uint8_t> readUntil(int ms, Pred pred) {
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < until && !pred(got_)) {
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t b[64];
                ssize_t n = ::read(master_, b, sizeof b);
                if (n > 0) got_.insert(got_.end(), b, b + n);
            }
        }
        return got_;
    }
    void clear() { got_.clear(); }

private:
    int master_ = -1;
    std::vector<uint8_t> got_;
};

// Splits what the host sent into command frames, skipping dummy bytes.
// False when a byte run is not a whole valid frame. The tail of a frame cut
// by clear() at the start is skipped (none of its bytes is 0x32 or 0xFF).
bool splitFrames(const std::vector<uint8_t>& b, std::vector<MicomCommandFrame>& out, int* dummies = nullptr) {
    size_t i = 0;
    while (i < b.size() && b[i] != MICOM_CMD_HEAD && b[i] != 0xFF) ++i;
    while (i < b.size()) {
        if (b[i] == 0xFF) {
            if (dummies) ++*dummies;
            ++i;
            continue;
        }
        if (b.size() - i < 4) return true;  // a frame still arriving
        MicomCommandFrame f;
        std::memcpy(&f, &b[i], 4);
        if (!micomCommandValid(f)) return false;
        out.push_back(f);
        i += 4;
    }
    return true;
}

size_t countCommand(const std::vector<uint8_t>& b, uint8_t cmd) {
    std::vector<MicomCommandFrame> f;
    splitFrames(b, f);
    size_t n = 0;
    for (auto& x : f) n += x.command == cmd;
    return n;
}

MicomStatusFrame versionFrame(uint8_t major, uint8_t minor) {
    MicomStatusFrame f = micomStatusFrame(MICOM_STATUS_VERSION, uint16_t(major << 8 | minor), 0);
    return f;
}

// Raw voltage for a supply voltage (raw * 0.02944 + 0.94).
uint16_t rawFor(double v) { return uint16_t((v - 0.94) / 0.02944 + 0.5); }

struct LinkRun {
    ProductLink link;
    std::atomic<bool> stop{false};
    std::atomic<int> refreshes{0};
    std::thread t;
    LinkRun() {
        link.setOnStatus([this] { ++refreshes; });
        t = std::thread([this] { link.run(stop); });
    }
    ~LinkRun() {
        stop = true;
        t.join();
    }
};

bool waitFor(int ms, const std::function<bool()>& f) {
    auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
}

void resetStat() {
    g_sysStat.voltage = 0;
    g_sysStat.boardTemperature = 0;
    g_sysStat.acc = 0;
    g_sysStat.voltageOutOfRange = 0;
}

}  // namespace

// Version requests until the version frame, polls after it; the version
// frame sets the numbers and leaves the status record alone.
TEST(ProductLink, VersionRequestsThenPolls) {
    testing_board::BoardRoot board;
    Pty micom(board, "/dev/ttyTCC2");
    resetStat();
    LinkRun run;
    auto two = micom.readUntil(5000, [](auto& b) { return countCommand(b, MICOM_CMD_VERSION) >= 2; });
    std::vector<MicomCommandFrame> frames;
    ASSERT_TRUE(splitFrames(two, frames));
    ASSERT_GE(frames.size(), 2u);
    for (auto& f : frames) {
        EXPECT_EQ(f.command, MICOM_CMD_VERSION);
        EXPECT_EQ(std::memcmp(&f, "\x32\x08\x00\x3A", 4), 0);
    }
    EXPECT_FALSE(run.link.versionKnown());

    micom.send(versionFrame(1, 7));
    ASSERT_TRUE(waitFor(3000, [&] { return run.link.versionKnown(); }));
    EXPECT_EQ(run.link.major(), 1);
    EXPECT_EQ(run.link.minor(), 7);
    EXPECT_FALSE(run.link.statusSeen());
    EXPECT_EQ(g_sysStat.voltage.load(), 0);
    EXPECT_EQ(run.refreshes.load(), 0);

    micom.clear();
    auto after = micom.readUntil(5000, [](auto& b) { return countCommand(b, MICOM_CMD_POLL) >= 2; });
    frames.clear();
    ASSERT_TRUE(splitFrames(after, frames));
    // At most one version request was already on its way.
    EXPECT_LE(countCommand(after, MICOM_CMD_VERSION), 1u);
    ASSERT_GE(countCommand(after, MICOM_CMD_POLL), 2u);
    EXPECT_EQ(std::memcmp(&frames.back(), "\x32\x01\x00\x33", 4), 0);
}

// Status frames: readings stored, external power lost sends the power-off
// frame and still updates the readings; an out-of-range supply keeps the
// last good voltage; bad frames change nothing.
TEST(ProductLink, StatusFramesAndPowerOff) {
    testing_board::BoardRoot board;
    Pty micom(board, "/dev/ttyTCC2");
    resetStat();
    LinkRun run;
    micom.readUntil(3000, [](auto& b) { return !b.empty(); });

    // Ignition on, external power present, 25 degC, 12.8 V.
    micom.send(micomStatusFrame(MICOM_STATUS_ACC | MICOM_STATUS_EXTPOWER, uint16_t(25 * 32) << 3, rawFor(12.8)));
    ASSERT_TRUE(waitFor(3000, [&] { return run.refreshes.load() == 1; }));
    EXPECT_TRUE(run.link.statusSeen());
    EXPECT_EQ(g_sysStat.acc.load(), 1);
    EXPECT_NEAR(g_sysStat.boardTemperature.load(), 25.0, 0.1);
    EXPECT_NEAR(g_sysStat.voltage.load(), 12.8, 0.15);
    EXPECT_EQ(g_sysStat.voltageOutOfRange.load(), 0);
    const double good = g_sysStat.voltage.load();

    // Bad checksum, bad head, error status: rejected, nothing changes.
    struct Bad { const char* what; MicomStatusFrame f; };
    MicomStatusFrame sum = micomStatusFrame(0x00, 0, rawFor(9.0));
    sum.checksum ^= 1;
    MicomStatusFrame ff = micomStatusFrame(0xFF, 0, rawFor(9.0));
    MicomStatusFrame head = micomStatusFrame(0x00, 0, rawFor(9.0));
    for (const Bad& b : {Bad{"checksum", sum}, Bad{"status ff", ff}}) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(run.link.parse(b.f));
    }
    head.head = 0x44;
    head.checksum = micomStatusChecksum(head);
    EXPECT_FALSE(run.link.parse(head));
    EXPECT_EQ(run.refreshes.load(), 1);
    EXPECT_EQ(g_sysStat.acc.load(), 1);

    // External power lost, ignition off, 9.0 V, -5 degC.
    micom.clear();
    micom.send(micomStatusFrame(0x00, uint16_t(int16_t(-5 * 32) << 3), rawFor(9.0)));
    auto sent = micom.readUntil(3000, [](auto& b) { return countCommand(b, MICOM_CMD_POWEROFF) >= 1; });
    std::vector<MicomCommandFrame> frames;
    ASSERT_TRUE(splitFrames(sent, frames));
    ASSERT_EQ(countCommand(sent, MICOM_CMD_POWEROFF), 1u);
    ASSERT_TRUE(waitFor(3000, [&] { return run.refreshes.load() == 2; }));
    EXPECT_EQ(g_sysStat.acc.load(), 0);
    EXPECT_NEAR(g_sysStat.boardTemperature.load(), -5.0, 0.1);
    EXPECT_EQ(g_sysStat.voltageOutOfRange.load(), 1);
    EXPECT_EQ(g_sysStat.voltage.load(), good);
}

// Framing errors: runs of bytes without a frame start make the link send
// the dummy byte followed by a request.
TEST(ProductLink, DummyByteAfterFramingErrors) {
    testing_board::BoardRoot board;
    Pty micom(board, "/dev/ttyTCC2");
    LinkRun run;
    micom.readUntil(3000, [](auto& b) { return !b.empty(); });
    micom.clear();
    // The link reads once per second-long pass: one run per pass.
    for (int i = 0; i < 5; ++i) {
        micom.send(std::string("\x11\x22\x33\x44\x55\x66\x77\x12", 8));
        micom.readUntil(1100, [](auto&) { return false; });
    }
    auto sent = micom.readUntil(4000, [](auto& b) {
        for (size_t i = 0; i + 4 < b.size(); ++i)
            if (b[i] == 0xFF && b[i + 1] == MICOM_CMD_HEAD) return i + 5 <= b.size();
        return false;
    });
    int dummies = 0;
    std::vector<MicomCommandFrame> frames;
    ASSERT_TRUE(splitFrames(sent, frames, &dummies));
    EXPECT_GE(dummies, 1);
}

// A power-off pressed while requests are being sent arrives whole.
TEST(ProductLink, PowerOffBetweenRequestsArrivesWhole) {
    testing_board::BoardRoot board;
    Pty micom(board, "/dev/ttyTCC2");
    LinkRun run;
    micom.readUntil(3000, [](auto& b) { return !b.empty(); });
    // Press while a request is being written (30 ms per byte), several times.
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(40 + 17 * i));
        EXPECT_TRUE(run.link.powerOff());
    }
    auto sent = micom.readUntil(5000, [](auto& b) { return countCommand(b, MICOM_CMD_POWEROFF) >= 4; });
    std::vector<MicomCommandFrame> frames;
    EXPECT_TRUE(splitFrames(sent, frames)) << "a frame was cut by another";
    EXPECT_EQ(countCommand(sent, MICOM_CMD_POWEROFF), 4u);
}

namespace {

struct GpsFixture : ::testing::Test {
    testing_board::BoardRoot board;
    void SetUp() override {
        ::setenv("TZ", "America/New_York", 1);
        ::tzset();
    }
    void TearDown() override {
        ::unsetenv("TZ");
        ::tzset();
    }
};

}  // namespace

TEST_F(GpsFixture, PortSettings) {
    Pty gps(board, "/dev/ttyTCC1");
    GpsClockTest test;
    ASSERT_TRUE(test.open());
    struct termios t {};
    ASSERT_EQ(tcgetattr(test.fd(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_iflag, tcflag_t(IGNPAR | ICRNL));
    EXPECT_EQ(t.c_lflag, tcflag_t(ICANON));
}

// The first time-bearing sentence sets the clock to UTC plus the user's zone
// whatever the process's TZ; later ones leave it; a silent receiver ends a
// poll after the wait instead of spinning.
TEST_F(GpsFixture, ClockSetOnceFromFirstTime) {
    Pty gps(board, "/dev/ttyTCC1");
    GpsClockTest test;
    int zone = 83;  // +9:00
    test.setZoneIndex([&] { return zone; });
    ASSERT_TRUE(test.open());

    // Silence: one poll returns after about its wait.
    auto t0 = Clock::now();
    EXPECT_FALSE(test.pollLine(200));
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(150));

    gps.send("no dollar line\r\n");
    gps.send("$GPRMC,030719.000,A,3747.0873,S,17518.8938,E,0.69,181.39,311214,,,A*7D\r\n");
    for (int i = 0; i < 4 && !test.clockSet(); ++i) test.pollLine(1000);
    ASSERT_TRUE(test.clockSet());
    const time_t expected = 1419995239 + 9 * 3600;
    EXPECT_NEAR(double(bclock::now()), double(expected), 3);
    // The hardware clock stand-in took the board clock.
    EXPECT_NEAR(double(bclock::hwclock_read()), double(expected), 3);

    zone = 31;
    gps.send("$GPRMC,123434.000,A,5356.21440,N,02734.85946,E,00.00,252.7,290508,,,A*6B\r\n");
    for (int i = 0; i < 3; ++i) test.pollLine(300);
    EXPECT_NEAR(double(bclock::now()), double(expected), 5);
}

// A 300-byte line: the first 256 bytes are dropped, the rest is read as a
// line of its own.
TEST_F(GpsFixture, OverlongLine) {
    Pty gps(board, "/dev/ttyTCC1");
    GpsClockTest test;
    test.setZoneIndex([] { return 31; });
    ASSERT_TRUE(test.open());
    std::string rmc = "$GPRMC,123434.000,A,5356.21440,N,02734.85946,E,00.00,252.7,290508,,,A*6B";
    std::string junk(300 - rmc.size(), 'x');
    // Garbage then a sentence inside one over-long line: nothing is set.
    gps.send(junk + rmc + "\r\n");
    for (int i = 0; i < 4; ++i) test.pollLine(300);
    EXPECT_FALSE(test.clockSet());
    // 256 bytes of junk then a whole sentence: the tail is a line of its own.
    gps.send(std::string(256, 'y') + rmc + "\r\n");
    for (int i = 0; i < 4 && !test.clockSet(); ++i) test.pollLine(500);
    EXPECT_TRUE(test.clockSet());
    EXPECT_NEAR(double(bclock::now()), 1212064474.0, 3);
}
