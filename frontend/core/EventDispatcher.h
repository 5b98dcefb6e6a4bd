// Dispatch of the "VORNINPUTEVENT.<domain>" events to the screen
// controllers by the marks each has set. Runs on the sender's thread; one
// dispatch at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class BaseCtrl;
class MMSEvent;

inline constexpr int32_t RECORD_EVENT_MARK = 4;
inline constexpr int32_t TIMEOUT_EVENT_MARK = 5;
inline constexpr int32_t PLAYER_EVENT_MARK = 6;
inline constexpr int32_t SHUTDOWN_EVENT_MARK = 8;

class EventDispatcher {
public:
    struct Targets {
        const std::vector<BaseCtrl*>* list = nullptr;  // registered controllers, in order
        std::function<BaseCtrl*()> browser;             // may answer nullptr
        std::function<BaseCtrl*()> live;
        std::function<void(bool)> touchPower;
        std::function<void(bool)> screenTransition;     // true: closing screens (5), false: idle
        std::function<void()> parkShutdown;             // the PARKSHUTDOWN route
        std::function<void(bool)> dispatching;          // the application record's flag
    };

    explicit EventDispatcher(Targets t) : t_(std::move(t)) {}

    // Takes the dispatch lock (trying every 1 ms), routes the event by its
    // full name and releases the lock. A poster waits at most lockWaitMs
    // (logged, the event dropped); a post from inside a dispatch on its own
    // thread is dropped at once.
    void dispatch(MMSEvent* event);
    int lockWaitMs = 30000;

    bool busy() const { return busy_.load(); }

private:
    void route(MMSEvent* event);

    Targets t_;
    std::mutex mutex_;
    std::atomic<bool> busy_{false};
    std::atomic<std::thread::id> owner_{};  // the thread inside a dispatch
};
