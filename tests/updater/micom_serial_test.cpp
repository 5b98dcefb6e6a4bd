// The upgrade program's microcontroller link on a real pseudo-terminal: the
// test holds the master side as the microcontroller would, the link opens
// the slave through the board's /dev/ttyTCC2.
#include "common/board_clock.h"
#include "tests/support/board_root.h"
#include "updater/SysCtrl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A command frame of four bytes, with the board-clock time at which its last byte was read.
struct Frame {
    std::vector<uint8_t> bytes;
    int64_t atMs;
};

class MicomSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        char name[128];
        // The test keeps its own slave descriptor open, so the master sees no hang-up while the
        // link has the port closed.
        ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
        struct termios t {};
        ASSERT_EQ(tcgetattr(master, &t), 0);
        // Without raw mode the terminal would echo answers back to the master and take the 0x03 in
        // a status frame as the interrupt character.
        cfmakeraw(&t);
        tcsetattr(master, TCSANOW, &t);
        slaveName = name;
        fs::create_directories(board.host("/dev"));
        fs::create_symlink(slaveName, board.host("/dev/ttyTCC2"));
    }
    void TearDown() override {
        // The loop thread uses link, so it must be stopped and joined before link is destroyed.
        stop = true;
        if (loop.joinable()) loop.join();
        link.reset();
        ::close(slave);
        ::close(master);
    }
    void startLoop() {
        link = std::make_unique<upd::MicomSerial>();
        loop = std::thread([this] { link->run(stop); });
    }
    // Command frames the link wrote, collected for up to ms.
    std::vector<Frame> collect(int ms, size_t enough = 1000) {
        std::vector<Frame> frames;
        int64_t end = bclock::mono_ms() + ms;
        while (bclock::mono_ms() < end && frames.size() < enough) {
            // Waits in slices of 20 ms, so that the deadline is checked even when the line is
            // silent.
            struct pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            uint8_t b[64];
            ssize_t n = ::read(master, b, sizeof b);
            for (ssize_t i = 0; i < n; ++i) {
                // Bytes of an unfinished frame stay in pending for the next collect(). Frames are
                // cut purely by count, so one stray byte would shift all that follow.
                pending.push_back(b[i]);
                if (pending.size() == 4) {
                    frames.push_back({pending, bclock::mono_ms()});
                    pending.clear();
                }
            }
        }
        return frames;
    }
    void answer(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(::write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    template <class F>
    bool waitFor(F done, int ms = 5000) {
        for (int i = 0; i < ms / 10 && !done(); ++i) bclock::sleep_ms(10);
        return done();
    }

    testing_board::BoardRoot board{{"amixer"}};
    int master = -1, slave = -1;
    std::string slaveName;
    std::vector<uint8_t> pending;
    std::atomic<bool> stop{false};
    std::unique_ptr<upd::MicomSerial> link;
    std::thread loop;
};

// The last byte of a command is the sum of the three before it: 0x32 + 0x01 + 0x00 = 0x33.
const std::vector<uint8_t> kPoll{0x32, 0x01, 0x00, 0x33};
const std::vector<uint8_t> kReset{0x32, 0x02, 0x00, 0x34};
const std::vector<uint8_t> kPowerOff{0x32, 0x03, 0x00, 0x35};
const std::vector<uint8_t> kStatus{0x43, 0xC0, 0x03, 0x20, 0x01, 0x90, 0x00};

// Fills in the seventh byte as the low byte of the sum of the first six: they add up to 0x1B7, so
// it becomes 0xB7.
std::vector<uint8_t> status() {
    std::vector<uint8_t> s = kStatus;
    unsigned sum = 0;
    for (int i = 0; i < 6; ++i) sum += s[i];
    s[6] = static_cast<uint8_t>(sum);
    return s;
}

TEST_F(MicomSerialTest, SilentPeerGetsOnePollASecond) {
    startLoop();
    auto frames = collect(3600);
    ASSERT_GE(frames.size(), 2u);
    // One poll a second gives three or four in 3.6 s; the bounds leave one either way for a loaded
    // machine.
    EXPECT_LE(frames.size(), 5u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].bytes, kPoll);
        if (i > 0) {
            EXPECT_GE(frames[i].atMs - frames[i - 1].atMs, 900) << "poll " << i;
        }
    }
}

TEST_F(MicomSerialTest, AnsweringPeerIsStillPolledOnceASecond) {
    startLoop();
    int64_t t0 = bclock::mono_ms();
    int polls = 0;
    while (bclock::mono_ms() - t0 < 3000) {
        auto f = collect(200, 1);
        if (f.empty()) continue;
        EXPECT_EQ(f[0].bytes, kPoll);
        ++polls;
        answer(status());
    }
    // Polls at about 0, 1, 2 and 3 s make four at most; a link that polled again on every answer
    // would go far beyond that.
    EXPECT_LE(polls, 4);
    EXPECT_TRUE(waitFor([&] { return link->framesRead() >= 1; }));
}

TEST_F(MicomSerialTest, ResetAndPowerOffAreSentAfterTheMuteAndTheWait) {
    // The loop is not started here, so no periodic poll can mix with the frames sent by hand.
    link = std::make_unique<upd::MicomSerial>();
    ASSERT_GE(link->serial_open(), 0);
    for (const auto& want : {kReset, kPowerOff}) {
        int64_t t0 = bclock::mono_ms();
        // Sending runs on its own thread so that the master is read meanwhile and atMs is the
        // frame's arrival, not the time serial_tx returned.
        std::thread tx([&] { link->serial_tx(want[1], 0); });
        auto f = collect(3000, 1);
        tx.join();
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].bytes, want);
        EXPECT_GE(f[0].atMs - t0, 250);
    }
    link->serial_tx(1, 0);
    auto f = collect(1000, 1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].bytes, kPoll);
    // One mute for the reset and one for the power-off; the poll sent last adds none.
    EXPECT_EQ(board.log_lines("standins.log"),
              (std::vector<std::string>{"amixer cset numid=17 0", "amixer cset numid=17 0"}));
}

TEST_F(MicomSerialTest, ShortReadAndBadFrameResynchroniseAndSendingGoesOn) {
    startLoop();
    ASSERT_EQ(collect(3000, 1).size(), 1u);  // the first poll: the port is set up
    // The line now wakes its reader for any byte: half a frame comes in.
    struct termios t {};
    // The terminal settings belong to the port, not to a descriptor, so changing them through the
    // test's slave also changes the link's reads. Doing it before the first poll would risk the
    // link's own set-up overwriting them.
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    t.c_cc[VMIN] = 1;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
    answer({0x43, 0xC0, 0x03});
    ASSERT_TRUE(waitFor([&] { return link->shortReads() >= 1; }));
    // Back to waking the reader only for seven bytes, the length of a status frame.
    t.c_cc[VMIN] = 7;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);

    // Out of step: seven bytes that are no frame, then a good answer.
    auto polls = collect(3000, 1);
    ASSERT_EQ(polls.size(), 1u);
    EXPECT_EQ(polls[0].bytes, kPoll);
    answer({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    ASSERT_TRUE(waitFor([&] { return link->badFrames() >= 1; }));
    // A further poll shows that the bad frame did not stop the sending.
    polls = collect(3000, 1);
    ASSERT_EQ(polls.size(), 1u);
    answer(status());
    ASSERT_TRUE(waitFor([&] { return link->framesRead() >= 1; }));

    std::thread tx([&] { link->serial_tx(2, 0); });
    bool reset = false;
    // The loop is still polling, so polls may arrive before the reset frame; the whole 3 s is
    // collected and searched.
    for (auto& f : collect(3000)) {
        if (f.bytes == kReset) reset = true;
        if (reset) break;
    }
    tx.join();
    EXPECT_TRUE(reset) << "the reset frame after the errors";
}

TEST_F(MicomSerialTest, DescriptorZeroIsAnOpenPort) {
    // open() returns the lowest free descriptor, so closing standard input makes the port
    // descriptor 0, which a check for values above zero would take as closed.
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ::close(0);
    link = std::make_unique<upd::MicomSerial>();
    int fd = link->serial_open();
    EXPECT_EQ(fd, 0);
    EXPECT_TRUE(link->isOpen());
    link->serial_tx(1, 0);
    auto f = collect(1000, 1);
    // The port is closed before standard input is put back on 0, as a later close by the link
    // would hit the restored descriptor. The assertions on the frame come after that, so a failure
    // cannot skip the restoring.
    link->serial_close();
    ::dup2(saved, 0);
    ::close(saved);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].bytes, kPoll);
}

TEST_F(MicomSerialTest, PortComingBackIsOpenedAgain) {
    // The link starts with no device to open, and 1200 ms is longer than one poll interval, so the
    // silence is not just a wait between polls.
    fs::remove(board.host("/dev/ttyTCC2"));
    startLoop();
    EXPECT_TRUE(collect(1200, 1).empty()) << "no port yet: nothing sent";
    fs::create_symlink(slaveName, board.host("/dev/ttyTCC2"));
    auto f = collect(3000, 1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].bytes, kPoll);
}

}  // namespace
