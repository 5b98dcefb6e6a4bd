// The mode controller: stops recording for the menus and restarts it after,
// switches between driving and parking recording on the ignition and
// reconfigures the recorder when the rear camera goes. Requests come from
// many threads; one worker carries them out one at a time, each as a short
// conversation with the recorder.
#pragma once

#include "framework/mms_thread.h"
#include "frontend/core/BaseCtrl.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <sigc++/sigc++.h>
#include <string>

inline constexpr int32_t MODE_STOP = 1;
inline constexpr int32_t MODE_START = 2;
inline constexpr int32_t MODE_RCAMIN = 4;
inline constexpr int32_t MODE_RCAMOUT = 8;
inline constexpr int32_t MODE_ACCHI = 16;
inline constexpr int32_t MODE_ACCLO = 32;
inline constexpr int32_t MODE_ACCNOTEQUAL = 0x10000040;

class QueueingRecordThread : public MMSThread {
public:
    explicit QueueingRecordThread(int32_t waitSeconds);
    ~QueueingRecordThread() override;

    // Resumes a running thread; otherwise starts it.
    bool start() override;
    void pause();
    // Ends the worker after the request in hand (tests; the program never stops it).
    void stop();
    void push(int32_t code);
    size_t pending();
    int32_t getState();

    sigc::signal<void, int32_t> onRequest;

protected:
    void threadMain() override;

private:
    std::string name = "QueueingRecordThread";
    std::deque<int32_t> queue;
    int32_t waitSeconds;
    std::condition_variable cond;
    std::mutex mutex;
    int32_t state = 0;
};

class ModeCtrl : public BaseCtrl {
public:
    // Recorder answers a wait can take.
    enum Answer : unsigned { ANSWER_STARTCFM = 1, ANSWER_STOPCFM = 2, ANSWER_DRIVE = 4, ANSWER_PARKING = 8 };

    ModeCtrl();
    ~ModeCtrl();

    void requestMode(int32_t code);
    void setPlayerRunning(bool on) { playerRunning = on ? 1 : 0; }
    bool isPlayerRunning() const { return playerRunning != 0; }
    bool isModeChanging() const { return currentRequest != 0; }
    QueueingRecordThread* worker() { return queueThread; }

    // Bounds of the waits, ms.
    static inline int answerTimeoutMs = 20000;
    static inline int liveViewTimeoutMs = 10000;
    // A playback holds a request this long at most, s.
    static inline int playerWaitSeconds = 30;

    void createTimer() override {}
    void runHandleInput() override {}
    void restartInputTimer() override {}
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runTimeOutEvent() override {}
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    void show(bool) override {}
    bool release() override { return true; }
    bool loadingCurrentWindows() override { return true; }

    void onQueuingCallback(int32_t code);

    std::atomic<uint8_t> waitConfirm{0};
    QueueingRecordThread* queueThread = nullptr;
    std::atomic<int32_t> currentRequest{0};
    sigc::signal<void, bool> onRearCamera;
    std::atomic<uint8_t> playerRunning{0};

private:
    void onStop();
    void onStart();
    void ToDriving();
    void ToParking(bool returnFlag);
    void onAccNotEqual();
    void onRearCameraOut(bool returnFlag);
    void onRearCameraIn(bool returnFlag);

    // Arms the wait for one of the answers; then send() and waitAnswer().
    void expect(unsigned answers);
    // A send that fails is tried again (3 tries); false when every try failed.
    bool send(int32_t id, int32_t value);
    // Waits, bounded, for the answer expect() armed. False on time-out.
    bool waitAnswer(const char* what);
    bool sendAndWait(int32_t id, int32_t value, unsigned answers, const char* what);
    void returnToLiveView();
    void closePopup();
    void rearSetup();

    // Clears the armed wait.
    void disarm();

    std::mutex answerMutex_;  // expected_ and waitConfirm change together under it
    std::atomic<unsigned> expected_{0};
};
