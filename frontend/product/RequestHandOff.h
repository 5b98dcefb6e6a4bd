// The production-test screen's one-request-at-a-time hand-off. A button
// release (code 0, its widget) or a status refresh (code 1) takes the screen
// and stores its request under one lock, then starts the input timer; the
// timer's handler takes the request, runs it and frees the screen. A request
// that finds the screen taken is dropped and leaves the pending one as it is.
#pragma once

#include <atomic>
#include <mutex>

class MMSTimer;
namespace gui {
class Widget;
}

class RequestHandOff {
public:
    struct Request {
        int code = 1;
        gui::Widget* widget = nullptr;
    };

    // The screen starts taken (its construction); open accepts requests.
    void open();
    // The single-shot timer that runs requests; without one every request is
    // dropped.
    void setTimer(MMSTimer* timer) { timer_.store(timer); }

    // Takes the screen for the request and starts the timer (1 ms). False
    // when the request was dropped.
    bool submit(int code, gui::Widget* widget);
    // As submit, waiting for a taken screen up to tries steps of stepMs.
    bool submitWaiting(int code, int tries, int stepMs);
    // The request the timer's handler runs.
    Request pending() const;
    // The handler is done: code 1, no widget, the screen free.
    void finish();
    bool busy() const;

private:
    bool claim(int code, gui::Widget* widget);

    mutable std::mutex mutex_;
    bool busy_ = true;
    Request request_;
    std::atomic<MMSTimer*> timer_{nullptr};
};
