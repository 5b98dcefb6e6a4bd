// An in-process producer of the encoder frame ring for the reader's tests and
// benchmarks: an anonymous shared mapping with the ring's layout, filled by
// the producer protocol of encoder_data_queue_layout.h, and offered through a
// stand-in device at kDevicePath so the reader maps it as it maps the driver's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "common/fsh.h"
#include "recorder/encoder/encoder_data_queue_layout.h"

namespace testing_ring {

struct Unit {
    uint32_t ch = 0;
    uint32_t vop = 2;     // 1 I frame, else predicted
    uint32_t fps = 30;
    uint32_t vl = 100;    // video bytes
    uint32_t al = 0;      // audio bytes
    bool blank = false;
    uint32_t sec = 0;     // 0: the unit's serial number
};

class RingProducer {
public:
    static constexpr const char* kDevicePath = "/dev/test_enc_ring";

    RingProducer();
    ~RingProducer();
    RingProducer(const RingProducer&) = delete;
    RingProducer& operator=(const RingProducer&) = delete;

    uint8_t* base() const { return base_; }
    EncQueueControl& ctrl() const { return *enc_queue_control(base_); }
    QUnit& entry(uint32_t i) const { return enc_queue_qunits(base_)[i]; }

    // Places one unit by the producer protocol; returns its entry index. The
    // payload is a pattern of the unit's serial number (FSH-GPS time).
    uint32_t push(const Unit& u);
    // A run of units: I frame every gop per channel, channels in turn.
    void push_many(uint32_t n, uint32_t channels = 2, uint32_t gop = 30, uint32_t vl = 100);
    // Starts with the push index (and loop tag) moved on, as after a long run.
    void set_push_index(uint32_t push, uint32_t loop_tag);
    void set_wrap_threshold(uint32_t t) { ctrl().wrap_threshold = t; }

    // The driver's frame wait: returns 0 when a unit is pushed, -1 after
    // timeout_ms. Counts how many callers were inside at once.
    int wait_frame(int timeout_ms);
    int max_waiters() {
        std::lock_guard lock(mutex_);
        return max_waiters_;
    }
    uint64_t frame_waits() {
        std::lock_guard lock(mutex_);
        return frame_waits_;
    }

    // Opens the stand-in device (dev::open).
    int open_device() const;

    // Whether a popped unit is whole: its payload matches its serial's pattern.
    static bool intact(const FSH* h, uint32_t size);
    static uint32_t serial_of(const FSH* h) { return h->gps.time; }
    uint32_t pushed() const { return serial_; }

private:
    void invalidate_for(uint32_t off, uint32_t size, bool wrapped, uint32_t old_off);

    uint8_t* base_ = nullptr;
    uint32_t serial_ = 0;
    uint8_t seq_[16] = {};
    uint32_t frame_[16] = {};
    std::mutex mutex_;
    std::condition_variable cond_;
    uint64_t pushes_ = 0;
    int waiters_ = 0;
    int max_waiters_ = 0;
    uint64_t frame_waits_ = 0;
};

}  // namespace testing_ring
