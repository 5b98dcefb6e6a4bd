// The link over a real pseudo-terminal: the test plays the microcontroller
// on the master side, the link opens the board's /dev/ttyTCC2 (a link to the
// slave side).
#include "frontend/core/MicomLink.h"
#include "tests/support/board_root.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Owns the master side of the terminal and closes it at the end. The constructor makes the port
// appear on the board, so a link that is already running can open it from then on. It creates the
// symlink anew, which throws if the name exists: one object per board root.
class PtyMicom {
public:
    explicit PtyMicom(const testing_board::BoardRoot& board) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        // The slave side can't be opened until it has been granted and unlocked. ptsname returns a
        // buffer that its next call may overwrite, so the name is copied into slave_.
        grantpt(master_);
        unlockpt(master_);
        slave_ = ptsname(master_);
        std::filesystem::create_directories(board.host("/dev"));
        std::filesystem::create_symlink(slave_, board.host("/dev/ttyTCC2"));
    }
    ~PtyMicom() { ::close(master_); }

    // Reads what the host sent within ms.
    std::vector<uint8_t> readFor(int ms) {
        std::vector<uint8_t> out;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        // Runs for the whole time even when bytes have come, so that late ones are caught too;
        // poll's 20 ms limit lets the loop look at the clock.
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t b[64];
                ssize_t n = ::read(master_, b, sizeof b);
                if (n > 0) out.insert(out.end(), b, b + n);
            }
        }
        return out;
    }
    // Waits for one whole command frame.
    bool readCommand(MicomCommandFrame& f, int ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            struct pollfd p {master_, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
                uint8_t b;
                // One byte at a time, so that whatever follows the frame stays in the terminal for
                // the next readCommand or readFor.
                if (::read(master_, &b, 1) == 1) {
                    pending_.push_back(b);
                    while (!pending_.empty() && pending_[0] != MICOM_CMD_HEAD) pending_.erase(pending_.begin());
                    // Bytes ahead of the command head have been dropped, so these four start with
                    // it. The checksum is not looked at here; a test that cares calls
                    // micomCommandValid. An unfinished frame stays in pending_ for the next call.
                    if (pending_.size() >= 4) {
                        std::memcpy(&f, pending_.data(), 4);
                        pending_.erase(pending_.begin(), pending_.begin() + 4);
                        return true;
                    }
                }
            }
        }
        return false;
    }
    // A failed ASSERT only leaves this function, so the calling test goes on with the failure
    // recorded.
    void send(const std::vector<uint8_t>& b) { ASSERT_EQ(::write(master_, b.data(), b.size()), ssize_t(b.size())); }
    void send(const MicomStatusFrame& f) {
        const auto* p = reinterpret_cast<const uint8_t*>(&f);
        send(std::vector<uint8_t>(p, p + sizeof f));
    }
    const std::string& slave() const { return slave_; }

private:
    int master_ = -1;
    std::string slave_;
    std::vector<uint8_t> pending_;
};

// Runs a link on its own thread and collects each frame it delivers, decoded. frames is guarded by
// m. The tests read its elements without the lock only once count() shows that everything sent has
// arrived, because nothing is added after that.
struct LinkThread {
    MicomLink link;
    std::atomic<bool> stop{false};
    std::vector<MicomStatus> frames;
    std::mutex m;
    std::thread t;
    // What the frame callback returns to the link. The link thread reads it under m, so changing
    // it after start() needs the same lock.
    int answer = 1;
    void start() {
        t = std::thread([this] {
            link.run(stop, [this](const MicomStatusFrame& f) {
                std::lock_guard l(m);
                frames.push_back(micomDecodeStatus(f));
                return answer;
            });
        });
    }
    ~LinkThread() {
        // The thread uses the other members, so it has to be stopped and joined before they are
        // destroyed. If start() was not called there is nothing to join.
        stop = true;
        if (t.joinable()) t.join();
    }
    size_t count() {
        std::lock_guard l(m);
        return frames.size();
    }
};

}  // namespace

TEST(MicomLink, PortIsRaw19200_8N1) {
    testing_board::BoardRoot board;
    PtyMicom micom(board);
    MicomLink link;
    ASSERT_GE(link.open(), 1);
    struct termios t {};
    ASSERT_EQ(tcgetattr(link.fd(), &t), 0);
    EXPECT_EQ(cfgetispeed(&t), B19200);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_TRUE(t.c_cflag & CREAD);
    EXPECT_TRUE(t.c_cflag & CLOCAL);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // ICRNL would turn 0x0D into 0x0A, and IXON would swallow 0x11 and 0x13 as flow control.
    // Frames are binary and may contain any of these.
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    // On Linux this wins over VMIN = 1: a read with nothing waiting returns at once instead of
    // blocking for the first byte.
    EXPECT_TRUE(fcntl(link.fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(link.close(), 0);
    EXPECT_FALSE(link.isOpen());
}

TEST(MicomLink, PollsAndEvaluatesFramesWithGarbageBetween) {
    testing_board::BoardRoot board;
    PtyMicom micom(board);
    // Declared after micom and so destroyed first: the link thread has ended before the master
    // side closes.
    LinkThread lt;
    lt.start();
    MicomCommandFrame cmd{};
    // The first poll shows that the link has opened the port. Bytes sent earlier could meet the
    // terminal's default line settings.
    ASSERT_TRUE(micom.readCommand(cmd, 3000));
    EXPECT_EQ(cmd.command, MICOM_CMD_POLL);
    EXPECT_TRUE(micomCommandValid(cmd));

    // Garbage, two frames, one with a bad checksum, and 0x0D/0x0A bytes that
    // a cooked terminal would have changed.
    std::vector<uint8_t> burst = {0x00, 0x0D};
    // The low bytes are chosen as 0x0D and 0x0A. 0x010A is 266, about 8.8 V and below the table,
    // so the check further down compares the measured voltage.
    auto a = micomStatusFrame(0xC0, 0x000D, 0x010A);
    auto bad = micomStatusFrame(0xC0, 0, 400);
    // The reader cuts frames by their start byte and still delivers this one; decoding marks it
    // invalid. That is why three frames are expected, not two.
    bad.checksum ^= 0xFF;
    auto c = micomStatusFrame(0x80, 0x00C8, 376);
    for (auto* f : {&a, &bad, &c}) {
        auto* p = reinterpret_cast<const uint8_t*>(f);
        burst.insert(burst.end(), p, p + 7);
    }
    micom.send(burst);
    // Waits up to 100 * 20 ms = 2 s and stops as soon as the third frame is in.
    for (int i = 0; i < 100 && lt.count() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(lt.count(), 3u);
    EXPECT_TRUE(lt.frames[0].valid);
    EXPECT_NEAR(lt.frames[0].rawVoltage, micomSupplyVoltage(0x010A), 1e-9);
    EXPECT_FALSE(lt.frames[1].valid);
    EXPECT_TRUE(lt.frames[2].valid);
    EXPECT_FALSE(lt.frames[2].extPower);
    EXPECT_NEAR(lt.frames[2].voltage, 12.1, 1e-9);

    // Answered, the link polls about once a second.
    ASSERT_TRUE(micom.readCommand(cmd, 2500));
    micom.send(micomStatusFrame(0xC0, 0, 400));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(micom.readCommand(cmd, 2500));
    auto dt = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(cmd.command, MICOM_CMD_POLL);
    // Half a second is well under the usual interval, which leaves room for a slow machine yet
    // still catches a link that polls again straight after an answer.
    EXPECT_GT(dt, std::chrono::milliseconds(500));
    EXPECT_EQ(lt.count(), 4u);
    EXPECT_EQ(lt.link.framingErrors(), 0);
}

TEST(MicomLink, FramingErrorsBringTheDummyByte) {
    testing_board::BoardRoot board;
    PtyMicom micom(board);
    LinkThread lt;
    lt.start();
    MicomCommandFrame cmd{};
    ASSERT_TRUE(micom.readCommand(cmd, 3000));
    // Four buffers without a frame start, one per pass.
    for (int i = 0; i < 4; ++i) {
        micom.send(std::vector<uint8_t>(8, 0x11));
        // Waiting for the link's next command keeps the chunks apart. Two of them read together
        // would be one buffer and count as one error.
        ASSERT_TRUE(micom.readCommand(cmd, 3000));
    }
    EXPECT_EQ(lt.link.framingErrors(), 4);
    // Read as raw bytes, since readCommand throws away everything ahead of a command head and
    // would hide the 0xFF.
    std::vector<uint8_t> seen = micom.readFor(1500);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], 0xFF);
    // A frame at the head of the buffer ends the dummies.
    micom.send(micomStatusFrame(0xC0, 0, 400));
    for (int i = 0; i < 100 && lt.count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(lt.count(), 1u);
    EXPECT_EQ(lt.link.framingErrors(), 0);
}

TEST(MicomLink, PowerOffAndResetFramesWaitForTheSender) {
    testing_board::BoardRoot board;
    PtyMicom micom(board);
    MicomLink link;
    EXPECT_FALSE(link.sendReset());  // port closed: nothing to send on
    ASSERT_GE(link.open(), 1);
    int muted = 0;
    // Runs once for the power-off and once for the reset, so 2 is expected below: the poll does
    // not trigger it, and the refused reset came before it was set.
    link.setBeforeFixedFrame([&] { ++muted; });
    // The poll competes with the power-off on purpose; either thread may get to the port first.
    std::thread poller([&] { link.sendCommand(MICOM_CMD_POLL); });
    EXPECT_TRUE(link.sendPowerOff());
    poller.join();
    EXPECT_TRUE(link.sendReset());
    EXPECT_EQ(muted, 2);
    std::vector<uint8_t> seen = micom.readFor(300);
    // The poll either went first whole or was skipped; the fixed frames are whole.
    std::vector<uint8_t> off = {0x32, 0x03, 0x00, 0x35}, reset = {0x32, 0x02, 0x00, 0x34};
    auto find = [&](const std::vector<uint8_t>& f) { return std::search(seen.begin(), seen.end(), f.begin(), f.end()); };
    auto o = find(off), r = find(reset);
    ASSERT_NE(o, seen.end());
    ASSERT_NE(r, seen.end());
    EXPECT_LT(o, r);
    // Two fixed frames make 8 bytes, and 12 if the poll got through. Another length would mean a
    // torn or repeated frame.
    EXPECT_TRUE(seen.size() == 8 || seen.size() == 12);
}

TEST(MicomLink, WaitsForThePortToAppear) {
    testing_board::BoardRoot board;
    LinkThread lt;
    lt.start();
    // There is no port during this time, so run() has to keep trying instead of giving up. The
    // symlink made by PtyMicom then lets it open the port and poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_FALSE(lt.link.isOpen());
    PtyMicom micom(board);
    MicomCommandFrame cmd{};
    ASSERT_TRUE(micom.readCommand(cmd, 3000));
    EXPECT_EQ(cmd.command, MICOM_CMD_POLL);
}
