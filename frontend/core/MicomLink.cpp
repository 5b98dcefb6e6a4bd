/*
 * Owns the serial descriptor of the microcontroller link and shares it between one polling loop
 * and the command senders. run() opens the port, requests a status about once a second, gathers
 * the bytes read in a MicomFrameReader and hands each frame to the evaluator, whose result decides
 * whether the loop pauses. Poll frames give way when the line is busy, while power-off and reset
 * frames wait for it; serialMutex_ keeps their bytes from mixing. open() publishes the descriptor
 * only after the port setup succeeded.
 */
#include "MicomLink.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#define MLOG(func, fmt, ...) ::dlog::ui_printf(tag_, func, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

MicomLink::MicomLink(const char* path) : path_(path) {}

MicomLink::~MicomLink() {
    int fd = fd_.exchange(-1);
    if (fd >= 0) dev::close(fd);
}

int MicomLink::open() {
    int fd = dev::open(path_, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    haveSaved_ = ::tcgetattr(fd, &saved_) == 0;
    if (micomPortSetup(fd, 1, TCIFLUSH) != 0) {
        dev::close(fd);
        return -1;
    }
    // Descriptor 0 would read as "closed" to the senders; keep it out.
    if (fd == 0) {
        // Takes the lowest free descriptor from 1 up; the duplicate refers to the same open port,
        // so the settings just applied still hold.
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 1);
        ::close(fd);
        if (moved < 0) return -1;
        fd = moved;
    }
    fd_.store(fd);
    return fd;
}

// The caller holds serialMutex_. A failed byte does not end the frame: the rest still goes out and
// the result is false. The gap follows the last byte too, so a 4-byte frame at 30000 us takes at
// least 120 ms.
bool MicomLink::writeBytes(const uint8_t* bytes, size_t n, int64_t gapUs) {
    int fd = fd_.load();
    if (fd < 0) return false;
    bool ok = true;
    for (size_t i = 0; i < n; ++i) {
        ssize_t w;
        do {
            w = dev::write(fd, bytes + i, 1);
        } while (w < 0 && errno == EINTR);
        if (w != 1) ok = false;
        bclock::sleep_us(gapUs);
    }
    return ok;
}

void MicomLink::sendCommand(uint8_t command, uint8_t parameter) {
    if (fd_.load() < 0) return;
    // A busy line drops this frame instead of delaying the caller; the loop sends a new request on
    // a later pass.
    std::unique_lock lock(serialMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    MicomCommandFrame f = micomCommandFrame(command, parameter);
    writeBytes(reinterpret_cast<const uint8_t*>(&f), sizeof f, 30000);
}

bool MicomLink::sendFixed(const MicomCommandFrame& f, const char* func, const char* name) {
    MLOG(func, "%s TX :: [%02X] [%02X] [%02X] %02X]", name, f.head, f.command, f.parameter, f.checksum);
    std::lock_guard lock(serialMutex_);
    // Runs with serialMutex_ held, so the callback must not call a sender of this object: the
    // mutex is not recursive.
    if (beforeFixedFrame_) beforeFixedFrame_();
    bclock::sleep_ms(50);
    return writeBytes(reinterpret_cast<const uint8_t*>(&f), sizeof f, 1);
}

bool MicomLink::sendPowerOff() {
    static constexpr MicomCommandFrame kPowerOff{0x32, MICOM_CMD_POWEROFF, 0x00, 0x35};
    return sendFixed(kPowerOff, "serial_m3poweroff", "POWEROFF");
}

bool MicomLink::sendReset() {
    static constexpr MicomCommandFrame kReset{0x32, MICOM_CMD_RESET, 0x00, 0x34};
    return sendFixed(kReset, "serial_m3reset", "RESET");
}

void MicomLink::flush() {
    int fd = fd_.load();
    if (fd >= 0) ::tcflush(fd, TCIOFLUSH);
}

int MicomLink::close() {
    int fd = fd_.exchange(-1);
    if (fd < 0) return 0;
    return micomPortClose(fd, haveSaved_ ? &saved_ : nullptr, tag_);
}

void MicomLink::run(const std::atomic<bool>& stop, const Evaluate& evaluate) {
    auto request = [this] { return requestCommand_ ? requestCommand_() : MICOM_CMD_POLL; };
    MicomFrameReader reader;
    while (!isOpen()) {
        if (stop.load()) return;
        if (open() >= 0) break;
        bclock::sleep_ms(500);
    }
    sendCommand(request());
    int64_t t0 = bclock::mono_ms();
    // One wait budget of 5 s shared by every pass, as select's time value
    // is reduced by the time each call waited.
    int64_t budgetMs = waitBudgetMs_;
    int quiet = 0;
    quiet_.store(0);
    framing_.store(0);

    while (!stop.load()) {
        int framing = reader.framingErrors();
        if (framing > 3 || quiet > 10) {
            MLOG("threadMain", "SEND DUMMY DATA F:%d T:%d FD:%d", framing, quiet, fd_.load());
            static const uint8_t dummy = 0xFF;
            {
                std::unique_lock lock(serialMutex_, std::try_to_lock);
                if (lock.owns_lock()) writeBytes(&dummy, 1, 0);
            }
            bclock::sleep_ms(30);
            sendCommand(request());
        }

        struct pollfd p {fd_.load(), POLLIN, 0};
        int64_t before = bclock::mono_ms();
        // Once the 5000 ms are used up the budget stays 0 and poll returns at once; the pause at
        // the end of the pass then sets the pace.
        int rc = dev::poll(&p, 1, static_cast<int>(budgetMs));
        budgetMs -= bclock::mono_ms() - before;
        if (budgetMs < 0) budgetMs = 0;

        bool pace = true;
        if (rc < 0) {
            if (errno != EINTR) MLOG("threadMain", "SERIAL SELECT ERROR");
        } else if (rc == 0) {
            ++quiet;
            MLOG("threadMain", "SERIAL TIMEOUT");
        } else if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
            uint8_t chunk[64];
            ssize_t n = dev::read(fd_.load(), chunk, sizeof chunk);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                // Nothing after all; pace.
            } else if (n < 0) {
                MLOG("threadMain", "M3 R-ERR");
                quiet = 0;
                if (p.revents & POLLHUP) bclock::sleep_ms(100);
            } else if (n == 0) {
                MLOG("threadMain", "M3 READ 0");
                quiet = 0;
            } else if (!reader.append({chunk, static_cast<size_t>(n)})) {
                MLOG("threadMain", "RX BUFFER IS FULL");
                quiet = 0;
            } else {
                int last = reader.extract(evaluate);
                quiet = 0;
                // Only a 0 from the last frame skips the pause. With -1 no whole frame was cut,
                // and the pass pauses like any other.
                if (last == 0) pace = false;
            }
        }
        quiet_.store(quiet);
        framing_.store(reader.framingErrors());
        if (!pace) continue;

        int64_t elapsed = bclock::mono_ms() - t0;
        // If 300 ms have gone by since the last request, this sleeps 700 ms; from 1000 ms on the
        // next request goes out without a pause.
        if (elapsed < 1000) bclock::sleep_ms(1000 - elapsed);
        sendCommand(request());
        t0 = bclock::mono_ms();
    }
}
