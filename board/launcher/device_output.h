// The device's output on the simulated board: what the board's programs
// print to their standard output and error goes through the launcher, which
// passes it on unchanged to its own, keeps a copy in BOARD_ROOT/log/device.log
// and hands every whole line to a watcher (the scenario's wait lines).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace board_launch {

class DeviceOutput {
public:
    using LineFn = std::function<void(std::string_view)>;
    DeviceOutput() = default;
    DeviceOutput(const DeviceOutput&) = delete;
    DeviceOutput& operator=(const DeviceOutput&) = delete;
    ~DeviceOutput();

    // Makes the pipes and starts the copying thread. False when the pipes
    // cannot be made (the programs then print to the launcher's own output).
    bool open(LineFn on_line);
    // The write ends to give the programs as their standard output and error
    // (-1 when not open).
    int out() const { return out_[1]; }
    int err() const { return err_[1]; }
    // After the programs started: only they hold the write ends now, so the
    // copy ends when the last of them has gone.
    void close_write_ends();
    // Copies what is left, for at most bound_ms after the programs' ends
    // closed or the bound passed, and stops the thread.
    void finish(int bound_ms);

private:
    void run();

    int out_[2] = {-1, -1};
    int err_[2] = {-1, -1};
    int log_ = -1;
    LineFn on_line_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace board_launch
