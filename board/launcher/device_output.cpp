#include "board/launcher/device_output.h"

#include "common/board_fs.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace board_launch {

namespace {

// A whole line is handed over; a longer run without a line end is handed
// over in pieces of this size.
constexpr size_t kLongestLine = 64 * 1024;
constexpr int kPollMs = 50;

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

DeviceOutput::~DeviceOutput() { finish(); }

bool DeviceOutput::open(LineFn on_line) {
    bfs::mkdirs("/log");
    write_ = bfs::open("/log/device.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (write_ < 0) return false;
    read_ = bfs::open("/log/device.log", O_RDONLY | O_CLOEXEC, 0);
    if (read_ < 0) {
        close_fd(write_);
        return false;
    }
    ::lseek(read_, 0, SEEK_END);
    // The thread sleeps until the programs write: the file's change notices
    // wake it.
    notify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify_ >= 0 && ::inotify_add_watch(notify_, bfs::host_path("/log/device.log").c_str(), IN_MODIFY) < 0)
        close_fd(notify_);
    on_line_ = std::move(on_line);
    thread_ = std::thread([this] { run(); });
    return true;
}

bool DeviceOutput::copy_new() {
    char buf[16384];
    const ssize_t n = ::read(read_, buf, sizeof buf);
    if (n <= 0) return false;
    write_all(STDOUT_FILENO, buf, static_cast<size_t>(n));
    if (!on_line_) return true;
    partial_.append(buf, static_cast<size_t>(n));
    size_t from = 0, nl;
    while ((nl = partial_.find('\n', from)) != std::string::npos) {
        on_line_(std::string_view(partial_).substr(from, nl - from));
        from = nl + 1;
    }
    partial_.erase(0, from);
    if (partial_.size() >= kLongestLine) {
        on_line_(partial_);
        partial_.clear();
    }
    return true;
}

void DeviceOutput::run() {
    while (!stop_.load()) {
        if (copy_new()) continue;
        // Nothing new: sleep until the file changes (without its notices,
        // look again after a while).
        if (waker_.wait(notify_ >= 0 ? -1 : kPollMs, {notify_}) == 0) {
            char events[4096];
            while (::read(notify_, events, sizeof events) > 0) {
            }
        }
    }
}

void DeviceOutput::finish() {
    if (thread_.joinable()) {
        stop_.store(true);
        waker_.wake();
        thread_.join();
        while (copy_new()) {
        }
        if (!partial_.empty() && on_line_) on_line_(partial_);
        partial_.clear();
    }
    close_fd(notify_);
    close_fd(read_);
    close_fd(write_);
}

}  // namespace board_launch
