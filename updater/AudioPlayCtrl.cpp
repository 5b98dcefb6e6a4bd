/*
 * Plays raw sound clips one at a time on a thread of its own: callers put file names into a queue
 * under a mutex, and the thread takes them out in order and starts aplay for each.
 */
#include "updater/AudioPlayCtrl.h"

#include "common/command.h"

#include <chrono>

namespace upd {

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("AudioPlayCtrl") {}

// The thread has to end here, while the queue and the condition variable it uses still exist.
AudioPlayCtrl::~AudioPlayCtrl() {
    quit();
    join();
}

std::vector<std::string> AudioPlayCtrl::playCommand(const std::string& file) {
    return {"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", file};
}

void AudioPlayCtrl::enqueuePrompt(const std::string& file) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    queue_.push_back(file);
    idle_ = false;
    cond_.notify_one();
}

void AudioPlayCtrl::enqueuePromptWait(const std::string& file) {
    std::lock_guard lock(mutex_);
    queue_.push_back(file);
    cond_.notify_one();
}

bool AudioPlayCtrl::isIdle() {
    std::lock_guard lock(mutex_);
    return idle_;
}

void AudioPlayCtrl::quit() {
    std::lock_guard lock(mutex_);
    quit_ = true;
    cond_.notify_all();
}

void AudioPlayCtrl::threadMain() {
    std::unique_lock lock(mutex_);
    while (!quit_) {
        idle_ = true;
        cond_.wait_for(lock, std::chrono::seconds(5), [this] { return quit_ || !queue_.empty(); });
        while (!queue_.empty() && !quit_) {
            std::string name = queue_.front();
            queue_.pop_front();
            // The lock is open while a clip plays, so callers can queue more and quit() can set
            // its flag.
            lock.unlock();
            if (!name.empty()) cmd::run(playCommand(name));
            lock.lock();
        }
    }
}

}  // namespace upd
