#include "board/launcher/device_output.h"

#include "common/board_clock.h"
#include "common/board_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace board_launch {

namespace {

// A whole line is handed over; a longer run without a line end is handed
// over in pieces of this size.
constexpr size_t kLongestLine = 64 * 1024;

void write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

DeviceOutput::~DeviceOutput() { finish(0); }

bool DeviceOutput::open(LineFn on_line) {
    if (::pipe2(out_, O_CLOEXEC) != 0) return false;
    if (::pipe2(err_, O_CLOEXEC) != 0) {
        close_fd(out_[0]);
        close_fd(out_[1]);
        return false;
    }
    bfs::mkdirs("/log");
    log_ = bfs::open("/log/device.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    on_line_ = std::move(on_line);
    thread_ = std::thread([this] { run(); });
    return true;
}

void DeviceOutput::close_write_ends() {
    close_fd(out_[1]);
    close_fd(err_[1]);
}

void DeviceOutput::run() {
    struct Stream {
        int fd;
        int to;
        std::string partial;
    } streams[2] = {{out_[0], STDOUT_FILENO, {}}, {err_[0], STDERR_FILENO, {}}};
    int open_streams = 2;
    char buf[8192];
    while (open_streams > 0 && !stop_.load()) {
        pollfd p[2];
        for (int i = 0; i < 2; ++i) p[i] = {streams[i].fd, POLLIN, 0};
        const int r = ::poll(p, 2, 100);
        if (r < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            Stream& s = streams[i];
            if (s.fd < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = ::read(s.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (!s.partial.empty() && on_line_) on_line_(s.partial);
                s.partial.clear();
                s.fd = -1;  // closed with the pipe below
                --open_streams;
                continue;
            }
            write_all(s.to, buf, static_cast<size_t>(n));
            if (log_ >= 0) write_all(log_, buf, static_cast<size_t>(n));
            if (!on_line_) continue;
            s.partial.append(buf, static_cast<size_t>(n));
            size_t from = 0, nl;
            while ((nl = s.partial.find('\n', from)) != std::string::npos) {
                on_line_(std::string_view(s.partial).substr(from, nl - from));
                from = nl + 1;
            }
            s.partial.erase(0, from);
            if (s.partial.size() >= kLongestLine) {
                on_line_(s.partial);
                s.partial.clear();
            }
        }
    }
    done_.store(true);
}

void DeviceOutput::finish(int bound_ms) {
    close_write_ends();
    if (thread_.joinable()) {
        // The thread ends by itself once every program's end has closed.
        const int64_t until = bclock::mono_ms() + bound_ms;
        while (!done_.load() && bclock::mono_ms() < until) bclock::sleep_ms(20);
        stop_.store(true);
        thread_.join();
    }
    close_fd(out_[0]);
    close_fd(err_[0]);
    close_fd(log_);
}

}  // namespace board_launch
