// The production-test microcontroller link: asks for the firmware version
// until it arrives, then polls status frames once a second, fills the
// status record and powers the device off as soon as external power is gone.
// It runs the normal link's receive loop with its own frame parser.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "frontend/core/MicomLink.h"

inline constexpr uint8_t MICOM_CMD_VERSION = 8;
inline constexpr uint8_t MICOM_STATUS_VERSION = 0x04;  // status bit 2: a version frame

class ProductLink {
public:
    explicit ProductLink(const char* path = MICOM_PORT_PATH);

    // The link loop; returns when stop is set (the program never sets it).
    void run(const std::atomic<bool>& stop);

    // Parses one frame; true for a valid one.
    bool parse(const MicomStatusFrame& f);

    // The power-off frame, sent whole under the port's frame lock.
    bool powerOff() { return link_.sendPowerOff(); }

    // Called after each valid status frame (the screen's status refresh).
    void setOnStatus(std::function<void()> f) { onStatus_ = std::move(f); }

    bool versionKnown() const { return version_.load() != 0; }
    int major() const { return major_.load(); }
    int minor() const { return minor_.load(); }
    bool statusSeen() const { return status_.load() != 0; }
    MicomLink& port() { return link_; }

private:
    MicomLink link_;
    std::function<void()> onStatus_;
    std::atomic<uint8_t> version_{0};
    std::atomic<uint8_t> status_{0};
    std::atomic<int> major_{0};
    std::atomic<int> minor_{0};
};
