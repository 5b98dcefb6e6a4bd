// The voice-prompt player: a worker that plays queued clips (raw 16-bit
// little-endian PCM at 22050 Hz) one after the other with aplay.
#pragma once

#include "framework/mms_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class AudioPlayCtrl : public MMSThread {
public:
    AudioPlayCtrl();
    ~AudioPlayCtrl() override;

    void setVolumeLevel(int level) { level_.store(level); }
    int volumeLevel() const { return level_.load(); }
    bool isPlaying() const { return playing_.load(); }
    // Later enqueue and tryEnqueue refuse; queued clips still play.
    void stop();
    bool enqueue(const char* path);
    bool enqueueAlways(const char* path);
    // Never blocks: drops the clip when the lock is busy or a clip waits.
    bool tryEnqueue(const char* path);
    void lock();

    // The command a clip is played with.
    static std::vector<std::string> commandFor(const std::string& path);

    // Sets the speaker level around the loud clip; the system utilities'
    // mixer setter in normal operation.
    void setSpeakerVolumeHook(std::function<void(int)> f) { setSpeakerVolume_ = std::move(f); }

    // Ends the worker (tests; the program's worker runs for its whole life).
    void terminate();
    // How long the idle worker sleeps before it looks at the queue again
    // (tests; 5 s in the program).
    void setIdleWait(std::chrono::milliseconds wait) { idleWait_.store(wait); }

protected:
    void threadMain() override;

private:
    bool append(const char* path);

    std::string name_ = "AudioPlayCtrl";
    std::atomic<int> level_{0};
    std::condition_variable cond_;
    std::mutex mutex_;
    std::vector<std::string> queue_;
    std::atomic<bool> playing_{false};
    std::atomic<bool> stopped_{false};
    bool terminate_ = false;
    std::atomic<std::chrono::milliseconds> idleWait_{std::chrono::seconds(5)};
    std::function<void(int)> setSpeakerVolume_;
};

// The controllers' prompt operations: voice prompts under
// "share/themes/<region>/" (played at speaker level 0 too while the
// high-temperature warning is up), sounds under "share/". They do nothing
// while no player exists.
std::string regionFolder(int language);
bool playVoicePrompt(const char* file);
bool tryPlayVoicePrompt(const char* file);
bool playFinalVoicePrompt(const char* file);
bool playSound(const char* file);
