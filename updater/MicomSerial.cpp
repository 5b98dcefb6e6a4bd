// The microcontroller link of the upgrade program on /dev/ttyTCC2.
#include "common/board_clock.h"
#include "common/device.h"
#include "updater/DeviceSettings.h"
#include "updater/SysCtrl.h"
#include "updater/UpdaterLog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace upd {

#define MLOG(func, fmt, ...) ULOG_AT("SysCtrl", func, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kPollPeriodMs = 1000;
constexpr int kReopenMs = 500;

}  // namespace

MicomSerial::MicomSerial(const char* path) : path_(path) {}

MicomSerial::~MicomSerial() {
    // Taking the handle out with exchange means that it is closed once, whoever gets there first.
    int fd = handle_.exchange(-1);
    if (fd >= 0) dev::close(fd);
}

int MicomSerial::serial_setup(int fd) {
    return micomPortSetup(fd, 7, TCIOFLUSH);
}

int MicomSerial::serial_open() {
    int fd = dev::open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    // The line settings are saved before serial_setup() changes them, so that serial_close() can
    // pass them on; without a saved copy it passes null.
    haveSaved_ = ::tcgetattr(fd, &saved_) == 0;
    if (serial_setup(fd) != 0) {
        dev::close(fd);
        return -1;
    }
    MLOG("serial_open", "Handle = %d", fd);
    // Stored last: until the port is set up, serial_tx() sees a negative handle and sends nothing.
    handle_.store(fd);
    return fd;
}

int MicomSerial::serial_close() {
    // Waits for a frame that is being sent; a second close finds -1 and returns 0.
    std::lock_guard lock(mutex_);
    int fd = handle_.exchange(-1);
    if (fd < 0) return 0;
    return micomPortClose(fd, haveSaved_ ? &saved_ : nullptr, "SysCtrl");
}

// Tries again after 500 ms until the port opens or stop is set; when stop ends the loop, the
// handle stays -1.
void MicomSerial::serial_reopen(const std::atomic<bool>& stop) {
    serial_close();
    while (!stop.load()) {
        int fd = serial_open();
        MLOG("serial_reopen", "Try ReOpen Serial (%s) Port = %d", path_, fd);
        if (fd >= 0) return;
        bclock::sleep_ms(kReopenMs);
    }
}

void MicomSerial::serial_tx(uint8_t command, uint8_t parameter) {
    // Checked before the mute, so that without a port the volume is not touched.
    if (handle_.load() < 0) return;
    if (command == 2 || command == 3) {
        // The speaker is muted before the board goes down.
        setVolume(0);
        // Outside the lock, so the reader is not held up for 250 ms.
        bclock::sleep_ms(250);
    }
    std::lock_guard lock(mutex_);
    // Read again under the lock, as the port may have been closed or reopened during the wait.
    const int fd = handle_.load();
    if (fd < 0) return;
    tx_ = micomCommandFrame(command, parameter);
    const auto* b = reinterpret_cast<const uint8_t*>(&tx_);
    for (size_t i = 0; i < sizeof tx_; ++i) {
        ssize_t w;
        do {
            w = dev::write(fd, b + i, 1);
        } while (w < 0 && errno == EINTR);
        bclock::sleep_us(1);
    }
    // run() measures its pace from here; other commands do not shift it.
    if (command == 1) lastPollMs_ = bclock::mono_ms();
}

void MicomSerial::run(const std::atomic<bool>& stop) {
    for (;;) {
        if (stop.load()) return;
        int fd = serial_open();
        MLOG("threadMain", "Open Serial (%s) Port = %d", path_, fd);
        if (fd >= 0) break;
        bclock::sleep_ms(kReopenMs);
    }
    // The first poll goes out before the loop, which otherwise would wait for an answer to
    // nothing.
    serial_tx(MICOM_CMD_POLL, 0);

    while (!stop.load()) {
        struct pollfd p {handle_.load(), POLLIN, 0};
        int rc = dev::poll(&p, 1, kPollPeriodMs);
        // An interrupted wait is no failure: it falls through to the next poll.
        if (rc < 0 && errno != EINTR) {
            MLOG("threadMain", "SERIAL SELECT ERROR =========================>>>>>");
            readErrors_.fetch_add(1);
            serial_reopen(stop);
        } else if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
            // The line went away: open it again, the frames go on after.
            MLOG("threadMain", "%s:%d : read error\n", "threadMain", __LINE__);
            readErrors_.fetch_add(1);
            serial_reopen(stop);
        } else if (rc > 0) {
            uint8_t buf[7] = {};
            ssize_t n;
            {
                // Keeps serial_close() from closing the handle in the middle of the read.
                std::lock_guard lock(mutex_);
                n = dev::read(handle_.load(), buf, sizeof buf);
                if (n > 0) std::memcpy(rx_, buf, static_cast<size_t>(n));
            }
            // EAGAIN and EINTR match none of the branches and simply lead to the next poll; 0
            // bytes count as a short read.
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                MLOG("threadMain", "%s:%d : read error\n", "threadMain", __LINE__);
                readErrors_.fetch_add(1);
                serial_reopen(stop);
            } else if (n >= 0 && n != 7) {
                // Part of a frame: what is left of it goes, the next poll's
                // answer starts clean.
                MLOG("threadMain", "Read Size Error:%d.", static_cast<int>(n));
                shortReads_.fetch_add(1);
                int fd = handle_.load();
                // Drops only input that has arrived, not output still to be sent.
                if (fd >= 0) ::tcflush(fd, TCIFLUSH);
            } else if (n == 7) {
                MicomStatusFrame f;
                std::memcpy(&f, buf, sizeof f);
                if (f.head == MICOM_STATUS_HEAD && f.checksum == micomStatusChecksum(f)) {
                    framesRead_.fetch_add(1);
                } else {
                    // Out of step with the frames: start again at the next answer.
                    MLOG("threadMain", f.head != MICOM_STATUS_HEAD ? "M3-COMMUNICATION : ID ERROR"
                                                                   : "M3-COMMUNICATION : CHECKSUM ERROR");
                    badFrames_.fetch_add(1);
                    int fd = handle_.load();
                    if (fd >= 0) ::tcflush(fd, TCIFLUSH);
                }
            }
        }
        // About one poll a second, whether or not the microcontroller answers.
        int64_t since = bclock::mono_ms() - lastPollMs_;
        // An answer 40 ms after the poll leaves 960 ms to sleep; after a full time-out or a slow
        // reopen nothing is left and the next poll goes at once.
        if (since < kPollPeriodMs) bclock::sleep_ms(kPollPeriodMs - since);
        if (stop.load()) return;
        serial_tx(MICOM_CMD_POLL, 0);
    }
}

}  // namespace upd
