// The hand-off of a released touch from the UI thread to a screen's input
// timer. The screen is busy from the release until its action has run on
// the timer's thread: a release meanwhile is dropped. What the action is to
// do (a widget, an index, a code) stays in the screen's own fields; the
// hand-off clears them, through the screen's clear step, before it lets the
// next release in, so a release taken after that is never wiped.
#pragma once

#include "common/board_clock.h"
#include "framework/mms_timer.h"

#include <atomic>

class InputHandOff {
public:
    bool busy() const { return busy_.load(); }
    // A release is taken: nothing further until release().
    void hold() { busy_ = true; }
    // Taken only when free, for a thread other than the UI thread.
    bool tryHold() {
        bool expected = false;
        return busy_.compare_exchange_strong(expected, true);
    }
    // For a poster off the UI thread: waits for an action still running
    // (51 looks 5 ms apart, about 255 ms), then takes the hand-off; false
    // when the screen stayed busy for the whole wait.
    bool waitAndHold() {
        for (int i = 0; busy_; ++i) {
            if (i >= 51) return false;
            bclock::sleep_ms(5);
        }
        return tryHold();
    }
    // Starts the one-shot timer that runs the action. A timer that is
    // missing or still running an action drops the release: clear(), then
    // free. With the screen's input off (enabled false) it is only freed.
    template <class Clear>
    bool start(MMSTimer* timer, Clear&& clear, bool enabled = true) {
        if (!timer || timer->isRunning()) {
            release(clear);
            return false;
        }
        if (!enabled) {
            busy_ = false;
            return false;
        }
        timer->start(1);
        return true;
    }
    // The action is done, or the screen closed: clear(), then free.
    template <class Clear>
    void release(Clear&& clear) {
        clear();
        busy_ = false;
    }
    void release() { busy_ = false; }

private:
    std::atomic<bool> busy_{false};
};
