// The scenario's wait lines for a test that runs the board's programs
// itself, in the launcher's place: the lines a program writes to its log
// file end the holds, as the launcher's watch of the device's output does.
// Header-only; the test links board_scenario.
#pragma once

#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"

#include <atomic>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace testing_board {

class LogHolds {
public:
    // Watches the file at host_path (it may not exist yet) for the wait lines
    // of the board's scenario (BOARD_ROOT/scenario, read now).
    explicit LogHolds(std::string host_path)
        : path_(std::move(host_path)), watch_(board_scenario::all_events()) {
        if (!watch_.empty()) thread_ = std::thread([this] { run(); });
    }
    ~LogHolds() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    LogHolds(const LogHolds&) = delete;
    LogHolds& operator=(const LogHolds&) = delete;

private:
    void run() {
        int fd = -1;
        std::string partial;
        char buf[8192];
        while (!stop_.load()) {
            if (fd < 0) fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : 0;
            if (n <= 0) {
                bclock::sleep_ms(50);
                continue;
            }
            partial.append(buf, static_cast<size_t>(n));
            size_t from = 0, nl;
            while ((nl = partial.find('\n', from)) != std::string::npos) {
                watch_.saw(std::string_view(partial).substr(from, nl - from));
                from = nl + 1;
            }
            partial.erase(0, from);
        }
        if (fd >= 0) ::close(fd);
    }

    std::string path_;
    board_scenario::HoldWatch watch_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testing_board
