#include "framework/mms_timer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>

struct MMSTimer::State {
    std::mutex mutex;
    std::condition_variable cv;
    bool singleShot = false;
    bool armed = false;        // a time-out is pending
    bool firing = false;       // a handler runs
    unsigned long firingGeneration = 0;
    bool quit = false;
    unsigned long generation = 0;
    unsigned int interval = 0;
    std::chrono::steady_clock::time_point due;
    // One connected handler. The caller's connection refers to token, a
    // signal of the handler's own that only the connection's side touches:
    // cutting it (from any thread) frees token's one slot, whose guard then
    // clears live. The timer's thread only reads live, so a cut never
    // changes anything under a running emission.
    struct Handler {
        sigc::slot<void> fn;
        std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
        sigc::signal<void> token;
    };
    std::recursive_mutex slotsMutex;  // held while the handlers run
    std::list<std::shared_ptr<Handler>> handlers;
    std::thread thread;
    std::thread::id threadId;
};

namespace {

// Clears the flag when the last copy of the token's slot goes.
struct LiveGuard {
    std::shared_ptr<std::atomic<bool>> live;
    ~LiveGuard() {
        if (live) live->store(false);
    }
};

void emit(MMSTimer::State& s) {
    std::lock_guard slots(s.slotsMutex);
    s.handlers.remove_if([](const auto& h) { return !h->live->load(); });
    if (s.handlers.empty()) return;
    // Handlers a handler connects run from the next time-out on.
    const auto last = std::prev(s.handlers.end());
    for (auto it = s.handlers.begin();; ++it) {
        const std::shared_ptr<MMSTimer::State::Handler> h = *it;
        if (h->live->load() && !h->fn.empty()) h->fn();
        if (it == last) break;
    }
}

void run(std::shared_ptr<MMSTimer::State> s) {
    pthread_setname_np(pthread_self(), "MMSTimer");
    std::unique_lock lock(s->mutex);
    for (;;) {
        if (s->quit) return;
        if (!s->armed) {
            s->cv.wait(lock);
            continue;
        }
        if (s->cv.wait_until(lock, s->due) != std::cv_status::timeout) continue;
        if (!s->armed || s->quit || std::chrono::steady_clock::now() < s->due) continue;
        s->firingGeneration = s->generation;
        if (s->singleShot) {
            s->armed = false;
        } else {
            s->due += std::chrono::milliseconds(s->interval);
            auto now = std::chrono::steady_clock::now();
            if (s->due < now) s->due = now;  // a slow handler never makes a burst
        }
        s->firing = true;
        lock.unlock();
        emit(*s);
        lock.lock();
        s->firing = false;
        s->cv.notify_all();
    }
}

}  // namespace

MMSTimer::MMSTimer(bool singleShot)
    : timeOut(this), singleShot_(singleShot), state_(std::make_shared<State>()) {
    state_->singleShot = singleShot;
}

namespace {

sigc::connection add_handler(MMSTimer::State& s, const sigc::slot<void>& slot) {
    auto h = std::make_shared<MMSTimer::State::Handler>();
    h->fn = slot;
    auto guard = std::make_shared<LiveGuard>();
    guard->live = h->live;
    sigc::connection c = h->token.connect([guard] {});
    s.handlers.push_back(std::move(h));
    return c;
}

}  // namespace

sigc::connection MMSTimer::Signal::connect(const sigc::slot<void>& slot) {
    State& s = *timer_->state_;
    {
        // Before the first start no thread runs the handlers: the list is
        // reached only under the state lock, which start holds while it makes
        // the thread. No lock a handler holds is taken here, so a new timer
        // may be connected under a lock its handlers take.
        std::lock_guard lock(s.mutex);
        if (!s.thread.joinable()) return add_handler(s, slot);
    }
    std::lock_guard lock(s.slotsMutex);
    return add_handler(s, slot);
}

MMSTimer::~MMSTimer() {
    std::thread t;
    {
        std::lock_guard lock(state_->mutex);
        state_->quit = true;
        state_->armed = false;
        state_->cv.notify_all();
        t = std::move(state_->thread);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id())
        t.detach();  // deleted from its own handler: the thread ends after it
    else
        t.join();
}

bool MMSTimer::start(unsigned int milliSeconds) {
    if (milliSeconds == 0) return false;
    std::lock_guard lock(state_->mutex);
    if (state_->quit) return false;
    state_->interval = milliSeconds;
    state_->due = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliSeconds);
    state_->armed = true;
    ++state_->generation;
    if (!state_->thread.joinable()) {
        try {
            state_->thread = std::thread(run, state_);
        } catch (...) {
            state_->armed = false;
            return false;
        }
    }
    state_->cv.notify_all();
    return true;
}

bool MMSTimer::restart() {
    unsigned int ms;
    {
        std::lock_guard lock(state_->mutex);
        ms = state_->interval;
    }
    return start(ms);
}

bool MMSTimer::stop() {
    std::lock_guard lock(state_->mutex);
    state_->armed = false;
    ++state_->generation;
    state_->cv.notify_all();
    return true;
}

bool MMSTimer::isRunning() const {
    std::lock_guard lock(state_->mutex);
    if (state_->armed) return true;
    // A single-shot timer counts as running while its handler runs, unless
    // it was stopped.
    return singleShot_ && state_->firing && state_->firingGeneration == state_->generation;
}

unsigned int MMSTimer::getInterval() const {
    std::lock_guard lock(state_->mutex);
    return state_->interval;
}
