// The upgrade program's sound player: a thread that plays queued clips, one
// after another, with aplay. Nothing in the upgrade run feeds it.
#pragma once

#include "framework/mms_thread.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace upd {

class AudioPlayCtrl : public MMSThread {
public:
    AudioPlayCtrl();
    ~AudioPlayCtrl() override;

    // Queues a clip without waiting: dropped when the player's lock is busy.
    void enqueuePrompt(const std::string& file);
    // Queues a clip, waiting for the lock.
    void enqueuePromptWait(const std::string& file);
    bool isIdle();
    // Ends the thread (tests); the program never ends it.
    void quit();

    // The command line of one clip.
    static std::vector<std::string> playCommand(const std::string& file);

protected:
    void threadMain() override;

private:
    std::string className_ = "AudioPlayCtrl";
    bool idle_ = true;
    std::condition_variable cond_;
    std::mutex mutex_;
    std::deque<std::string> queue_;
    bool quit_ = false;
};

}  // namespace upd
