/*
 * Carries report masks from a writer to a reader through a FIFO under the board root, in the form
 * of Linux input events. make_fifo has to come first: the registered opener answers ENOENT until
 * the FIFO exists, and write_report cannot open it either. Once open, a ReportDriver passes reads,
 * writes and polls on to the FIFO and turns the grab request into a file lock. mask_of is the
 * separate step that turns a scenario word into the mask to send.
 */
#include "report_device.h"

#include "common/board_fs.h"
#include "common/device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace board_report {

namespace {

// Owns the descriptor it is given and closes it at the end, which also drops a grab still held
// through it.
class ReportDriver : public dev::Driver {
public:
    explicit ReportDriver(int fd) : fd_(fd) {}
    ~ReportDriver() override { ::close(fd_); }

    int ioctl(unsigned long request, void* arg) override {
        if (request != EVIOCGRAB) {
            errno = ENOTTY;
            return -1;
        }
        // The argument is a plain integer carried in the pointer, so it is compared and not
        // dereferenced: nonzero grabs, zero releases. flock belongs to the open file description,
        // so two separate opens compete even inside one process.
        if (reinterpret_cast<intptr_t>(arg) != 0) {
            // Another opener holding the grab makes this one fail, as evdev does.
            if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
                errno = EBUSY;
                return -1;
            }
            return 0;
        }
        return ::flock(fd_, LOCK_UN);
    }

    ssize_t read(void* buf, size_t n) override {
        // The descriptor is non-blocking, yet callers get a blocking read: EAGAIN leads to a wait
        // of up to 100 ms and another try, and other results go straight back.
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0 || errno != EAGAIN) return r;
            struct pollfd p {fd_, POLLIN, 0};
            ::poll(&p, 1, 100);
        }
    }

    ssize_t write(const void* buf, size_t n) override { return ::write(fd_, buf, n); }

    short poll(short events, int timeout_ms) override {
        struct pollfd p {fd_, events, 0};
        int r = ::poll(&p, 1, timeout_ms);
        // A timeout and a failed poll both come out as 0, no events.
        return r > 0 ? p.revents : 0;
    }

private:
    int fd_;
};

// The reader opens the FIFO read-write (as the driver's node is opened), so
// it never sees an end of file between two writers.
const dev::Registrar s_report(REPORT_DEVICE, [](const std::string& path, int) -> std::unique_ptr<dev::Driver> {
    std::string host = bfs::host_path(path);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        errno = ENOENT;
        return nullptr;
    }
    int fd = ::open(host.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    return std::make_unique<ReportDriver>(fd);
});

}  // namespace

int make_fifo() {
    bfs::mkdirs("/dev/input");
    std::string host = bfs::host_path(REPORT_DEVICE);
    struct stat st;
    // An existing FIFO is kept, so a second call succeeds; anything else at that path is an error
    // and stays untouched.
    if (::stat(host.c_str(), &st) == 0) return S_ISFIFO(st.st_mode) ? 0 : -1;
    return ::mkfifo(host.c_str(), 0660);
}

int write_report(uint32_t mask) {
    std::string host = bfs::host_path(REPORT_DEVICE);
    // With O_NONBLOCK a write-only open of a FIFO fails at once when no reader has it open, where
    // it would otherwise wait for one.
    int fd = ::open(host.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct input_event ev[2] {};
    ev[0].type = EV_MSC;
    ev[0].code = MSC_RAW;
    ev[0].value = static_cast<int32_t>(mask);
    ev[1].type = EV_SYN;
    ev[1].code = SYN_REPORT;
    // Both events go out in one write, far below PIPE_BUF, so another writer's events cannot land
    // between the mask and its SYN.
    ssize_t w = ::write(fd, ev, sizeof ev);
    ::close(fd);
    return w == static_cast<ssize_t>(sizeof ev) ? 0 : -1;
}

// The result is 64 bits wide so that each 32-bit mask, 0xFFFFFFFF included, stays distinct from
// -1.
int64_t mask_of(const std::string& word) {
    struct Name {
        const char* name;
        uint32_t mask;
    } static const kNames[] = {
        {"nocapture", 0x001}, {"rcamin", 0x002},  {"rcamout", 0x004},  {"reboot", 0x010},
        {"gpsconn", 0x020},   {"gpsdisconn", 0x040}, {"uartoe", 0x080}, {"naviin", 0x100},
        {"naviout", 0x200},   {"gpspwron", 0x400}, {"gpspwroff", 0x800},
    };
    for (const auto& n : kNames)
        if (word == n.name) return n.mask;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the base from the prefix: "0x10" is 16, "16" is 16 and "010" is 8. The empty
    // word needs its own test, because the end pointer then also stands on the terminator.
    unsigned long long v = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) return -1;
    return static_cast<int64_t>(v);
}

}  // namespace board_report
