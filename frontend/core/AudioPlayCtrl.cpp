/*
 * Queues sound clips and plays them one at a time on a worker thread, so a controller does not
 * wait for the playback. The free functions at the end check the speaker setting, build the path
 * and hand it to one of the enqueue calls; threadMain takes clips from the front of the queue and
 * runs aplay for each. The mutex guards the queue and terminate_, while the flags other threads
 * read without it are atomic.
 */
#include "AudioPlayCtrl.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "framework/theme.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"

#include <chrono>

namespace {
constexpr const char* kLoudClip = "sound/011.pcm";
constexpr int kLoudLevel = 4;
}  // namespace

AudioPlayCtrl::AudioPlayCtrl() : MMSThread("MMSThread", 0, true) {}

AudioPlayCtrl::~AudioPlayCtrl() {
    terminate();
    // Sleeps at most 500 times 10 ms, 5 seconds, for the worker, which still uses this object's
    // mutex and queue.
    for (int i = 0; i < 500 && isRunning(); ++i) bclock::sleep_ms(10);
}

std::vector<std::string> AudioPlayCtrl::commandFor(const std::string& path) {
    return {"/usr/bin/aplay", "-Dplug:tcc", "-t", "raw", "-r", "22050", "-f", "S16_LE", "-q", "-M", path};
}

void AudioPlayCtrl::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_.store(true);
    }
    cond_.notify_all();
}

void AudioPlayCtrl::terminate() {
    {
        // The worker tests terminate_ under this mutex, so the change cannot fall between its test
        // and its sleep and lose the wake-up.
        std::lock_guard lock(mutex_);
        terminate_ = true;
    }
    cond_.notify_all();
}

bool AudioPlayCtrl::append(const char* path) {
    {
        std::lock_guard lock(mutex_);
        // Set before the worker wakes, so isPlaying() is already true while the clip waits.
        playing_.store(true);
        queue_.emplace_back(path);
    }
    cond_.notify_one();
    return true;
}

bool AudioPlayCtrl::enqueue(const char* path) {
    if (stopped_.load()) return false;
    if (!path) return true;
    return append(path);
}

bool AudioPlayCtrl::enqueueAlways(const char* path) {
    if (!path) return true;
    return append(path);
}

bool AudioPlayCtrl::tryEnqueue(const char* path) {
    if (stopped_.load()) return false;
    if (!path) return true;
    std::unique_lock lock(mutex_, std::try_to_lock);
    // A dropped clip still returns true; false means that stop() was called.
    if (!lock.owns_lock()) return true;
    if (queue_.empty()) {
        playing_.store(true);
        queue_.emplace_back(path);
        lock.unlock();
        cond_.notify_one();
    }
    return true;
}

void AudioPlayCtrl::lock() { std::lock_guard lock(mutex_); }

void AudioPlayCtrl::threadMain() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // The queue itself is the wake-up condition, so a clip queued
        // between two waits is never left waiting for the time-out.
        cond_.wait_for(lock, idleWait_.load(), [&] { return !queue_.empty() || terminate_; });
        if (terminate_) break;
        playing_.store(true);
        while (!queue_.empty()) {
            // Taken out before the unlock, since an append during playback may move the vector's
            // elements.
            std::string path = std::move(queue_.front());
            queue_.erase(queue_.begin());
            lock.unlock();
            if (!path.empty()) {
                bool loud = path.find(kLoudClip) != std::string::npos;
                if (loud && setSpeakerVolume_) setSpeakerVolume_(kLoudLevel);
                cmd::run(commandFor(path));
                // Reads level_ after the clip, so a volume change made meanwhile counts: from
                // level 1 the hook gets 4, then 1.
                if (loud && setSpeakerVolume_) setSpeakerVolume_(level_.load());
            }
            lock.lock();
        }
        playing_.store(false);
    }
}

// ---- the controllers' prompt operations --------------------------------------

std::string regionFolder(int language) {
    switch (language) {
    case 1: return "Korea/";
    case 3: return "Japan/";
    case 12: return "China/";
    case 16: return "Russia/";
    default: return "default/";
    }
}

namespace {

std::string promptPath(const char* file) {
    // Language 3 and "sound/011.pcm" give "share/themes/Japan/sound/011.pcm".
    return "share/themes/" + regionFolder(gui::Translator::instance().getTargetLang()) + file;
}

bool promptGate() { return g_sysInfo.speaker != 0 || g_sysStat.hotTemperature.load() == 1; }

}  // namespace

bool playVoicePrompt(const char* file) {
    if (!g_audioPlayCtrl || !file || !promptGate()) return false;
    return g_audioPlayCtrl->enqueue(promptPath(file).c_str());
}

bool tryPlayVoicePrompt(const char* file) {
    if (!g_audioPlayCtrl || !file || !promptGate()) return false;
    return g_audioPlayCtrl->tryEnqueue(promptPath(file).c_str());
}

bool playFinalVoicePrompt(const char* file) {
    if (!g_audioPlayCtrl) return false;
    // Comes before the checks, so even a muted or null final prompt shuts out later ones;
    // enqueueAlways then gets past the stop.
    g_audioPlayCtrl->stop();
    if (!file || !promptGate()) return false;
    return g_audioPlayCtrl->enqueueAlways(promptPath(file).c_str());
}

bool playSound(const char* file) {
    if (!g_audioPlayCtrl || !file || g_sysInfo.speaker == 0) return false;
    return g_audioPlayCtrl->tryEnqueue((std::string("share/") + file).c_str());
}
