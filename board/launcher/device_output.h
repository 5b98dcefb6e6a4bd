// The device's output on the simulated board: what the board's programs
// print to their standard output and error goes to BOARD_ROOT/log/device.log
// (a file, so that a program never waits for the launcher), and the launcher
// passes it on to its own standard output and hands every whole line to a
// watcher (the scenario's wait lines).
#pragma once

#include "board/scenario/board_wait.h"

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

    // Opens the file and starts the copying thread. False when the file
    // cannot be opened (the programs then print to the launcher's own output).
    bool open(LineFn on_line);
    // The descriptor to give the programs as their standard output and error
    // (-1 when not open).
    int out() const { return write_; }
    int err() const { return write_; }
    // Copies what the programs wrote up to now and stops the thread.
    void finish();

private:
    void run();
    // Copies what is new in the file; false when there was nothing.
    bool copy_new();

    int write_ = -1;
    int read_ = -1;
    int notify_ = -1;  // change notices of the file
    board_wait::Waker waker_;  // ends the thread's sleep at finish()
    LineFn on_line_;
    std::string partial_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace board_launch
