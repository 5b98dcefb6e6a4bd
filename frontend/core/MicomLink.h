// The microcontroller link: the serial port /dev/ttyTCC2 in raw mode at
// 19200 baud 8N1, the command senders and the polling loop that the system
// controller's thread runs.
#pragma once

#include "MicomFrame.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <termios.h>

inline constexpr const char* MICOM_PORT_PATH = "/dev/ttyTCC2";

class MicomLink {
public:
    // Evaluates one status frame: 1 when the link should pace normally, 0
    // when the next pass should read again at once.
    using Evaluate = std::function<int(const MicomStatusFrame&)>;

    explicit MicomLink(const char* path = MICOM_PORT_PATH);
    ~MicomLink();
    MicomLink(const MicomLink&) = delete;
    MicomLink& operator=(const MicomLink&) = delete;

    // Opens the port read-write and non-blocking, saves its settings and
    // sets raw 19200 8N1 with VMIN 1, VTIME 0. Returns the descriptor or -1.
    int open();
    bool isOpen() const { return fd_.load() >= 0; }
    int fd() const { return fd_.load(); }

    // Poll and over-temperature frames: skipped when the port is closed or
    // another frame is being sent; 30 ms after each byte.
    void sendCommand(uint8_t command, uint8_t parameter = 0);
    // Power-off and reset frames: wait for the sender lock; beforeSend runs
    // under the lock (the speaker is muted there), then 50 ms, then the
    // bytes with 1 us between them. Returns false when the port is closed
    // or a write failed.
    bool sendPowerOff();
    bool sendReset();
    void setBeforeFixedFrame(std::function<void()> f) { beforeFixedFrame_ = std::move(f); }

    // tcflush of both directions when the port is open.
    void flush();
    // Restores the saved settings and closes the port. Returns close's result.
    int close();

    // The frame the loop sends at start, after a dummy byte and once a second
    // (the poll frame unless set), and the wait of each pass in ms (5000).
    void setRequestCommand(std::function<uint8_t()> f) { requestCommand_ = std::move(f); }
    void setWaitBudgetMs(int ms) { waitBudgetMs_ = ms; }
    // The log tag of the link's lines ("SysCtrl" unless set).
    void setLogTag(const char* tag) { tag_ = tag; }
    const char* logTag() const { return tag_; }

    // The link loop: opens the port (every 500 ms until it opens or stop is
    // set), polls about once a second, collects and evaluates frames, and
    // sends the dummy byte after too many quiet passes or framing errors.
    // Returns when stop is set; the port stays open.
    void run(const std::atomic<bool>& stop, const Evaluate& evaluate);

    // Counters of the running loop (for the tests and the logs).
    int quietPasses() const { return quiet_.load(); }
    int framingErrors() const { return framing_.load(); }

private:
    bool sendFixed(const MicomCommandFrame& frame, const char* func, const char* name);
    bool writeBytes(const uint8_t* bytes, size_t n, int64_t gapUs);

    const char* path_;
    std::atomic<int> fd_{-1};
    struct termios saved_ {};
    bool haveSaved_ = false;
    std::mutex serialMutex_;
    std::function<void()> beforeFixedFrame_;
    std::function<uint8_t()> requestCommand_;
    int waitBudgetMs_ = 5000;
    const char* tag_ = "SysCtrl";
    std::atomic<int> quiet_{0};
    std::atomic<int> framing_{0};
};
