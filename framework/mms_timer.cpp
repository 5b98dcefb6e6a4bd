#include "framework/mms_timer.h"

#include <chrono>
#include <condition_variable>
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
    std::recursive_mutex slotsMutex;  // held while the handlers run
    sigc::signal<void> signal;
    std::thread thread;
    std::thread::id threadId;
};

namespace {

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
        {
            std::lock_guard slots(s->slotsMutex);
            s->signal.emit();
        }
        lock.lock();
        s->firing = false;
        s->cv.notify_all();
    }
}

}  // namespace

MMSTimer::MMSTimer(bool singleShot)
    : singleShot_(singleShot), state_(std::make_shared<State>()), timeOut(this) {
    state_->singleShot = singleShot;
}

sigc::connection MMSTimer::Signal::connect(const sigc::slot<void>& slot) {
    State& s = *timer_->state_;
    std::lock_guard lock(s.slotsMutex);
    return s.signal.connect(slot);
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
