// Timers with their own thread. A single-shot timer fires once per start; a
// repeating timer fires every interval until stopped. timeOut is emitted on
// the timer's thread.
//
// A timer may be stopped, restarted or deleted from inside its own time-out
// handler: deleting it there lets the handler finish and the thread end on
// its own. Handlers are connected through timeOut.connect, from any thread;
// once the timer has been started the connection is made under the timer's
// own lock, which its thread holds while it runs the handlers, so a started
// timer is connected without holding a lock its handlers take (before the
// first start no lock of the handlers' is involved). Connections are cut
// only where the timer's thread is not running its handlers: on that thread
// itself, or once the timer is deleted. A handler that reaches windows
// follows the window rule (framework.h): it posts to the UI thread.
#pragma once

#include <memory>
#include <sigc++/sigc++.h>

class MMSTimer {
public:
    explicit MMSTimer(bool singleShot = false);
    ~MMSTimer();
    MMSTimer(const MMSTimer&) = delete;
    MMSTimer& operator=(const MMSTimer&) = delete;

    // Starts (or restarts) the timer with the interval. True on success;
    // false for an interval of 0, which would fire without pause.
    bool start(unsigned int milliSeconds);
    // Starts again with the last interval.
    bool restart();
    // No further time-out is started after stop returns; a handler already
    // running finishes.
    bool stop();
    // Repeating: from start to stop. Single-shot: from start until its
    // handler has returned (or stop).
    bool isRunning() const;
    unsigned int getInterval() const;
    bool isSingleShot() const { return singleShot_; }

    struct State;  // shared with the timer's thread

    // The time-out signal: emitted on the timer's thread.
    class Signal {
    public:
        sigc::connection connect(const sigc::slot<void>& slot);

    private:
        friend class MMSTimer;
        explicit Signal(MMSTimer* t) : timer_(t) {}
        MMSTimer* timer_;
    };
    Signal timeOut;

private:
    bool singleShot_;
    std::shared_ptr<State> state_;
};
