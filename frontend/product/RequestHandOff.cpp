/*
 * Passes one request at a time to the timer's handler. claim sets busy_ and the request under one
 * lock and finish resets both, so a pending request cannot be replaced.
 */
#include "frontend/product/RequestHandOff.h"

#include "common/board_clock.h"
#include "framework/mms_timer.h"

void RequestHandOff::open() {
    std::lock_guard lock(mutex_);
    busy_ = false;
}

bool RequestHandOff::claim(int code, gui::Widget* widget) {
    std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    request_ = {code, widget};
    return true;
}

bool RequestHandOff::submit(int code, gui::Widget* widget) {
    if (!claim(code, widget)) return false;
    // A claimed request always runs: the timer re-arms even while its
    // handler still returns from the previous one.
    MMSTimer* timer = timer_.load();
    // No handler will run in this case, so the claim is undone here; otherwise the screen would
    // stay taken.
    if (!timer || !timer->start(1)) {
        finish();
        return false;
    }
    return true;
}

bool RequestHandOff::submitWaiting(int code, int tries, int stepMs) {
    for (int i = 0; i < tries; ++i) {
        if (submit(code, nullptr)) return true;
        if (!timer_.load()) return false;
        bclock::sleep_ms(stepMs);
    }
    return false;
}

// Copies the request without freeing the screen; finish does that.
RequestHandOff::Request RequestHandOff::pending() const {
    std::lock_guard lock(mutex_);
    return request_;
}

void RequestHandOff::finish() {
    std::lock_guard lock(mutex_);
    request_ = {};
    busy_ = false;
}

bool RequestHandOff::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}
