// The live view: the screen over the camera picture with the top bar, the
// touch buttons (manual event, microphone, parking recording, settings,
// composite output), the clock view and the lane overlay. Every action runs
// on its work-queue thread as an integer code.
#pragma once

#include "framework/mms_thread.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysCtrl.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <sigc++/sigc++.h>
#include <string>

class LaneOverlayWidget;
class MenuMainCtrl;

class QueueingLiveThread : public MMSThread {
public:
    explicit QueueingLiveThread(int timeoutSeconds);
    ~QueueingLiveThread() override;

    bool start() override;
    void pause();
    void stop();
    // Touch codes and the tick are dropped while codes are being handed out.
    void pushQueue(int32_t code);
    bool isBusy() const { return busy.load(); }
    size_t pending();

    sigc::signal<void, int32_t> onCode;

protected:
    void threadMain() override;

private:
    std::string name = "QueueingLiveThread";
    std::deque<int32_t> queue;
    int32_t state = 0;
    int timeout;
    std::atomic<uint8_t> busy{0};
    std::mutex mutex;
    std::condition_variable cond;
};

class LiveCtrl : public BaseCtrl, public LiveViewHooks {
public:
    LiveCtrl();

    void createTimer() override {}
    void runHandleInput() override {}
    void restartInputTimer() override {}
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void setSysInfo() override {}
    void getSysInfo() override;
    void runTimeOutEvent() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override { return true; }
    bool loadingCurrentWindows() override;

    void connectRearCameraCallback();
    void setHotTemperature(bool hot) override;
    void applyTvOut() override;
    bool getParkingEventFiles();

    void onQueuingCallback(int32_t code);
    bool liveWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);
    void onSecondTimer();
    void onEventCountCallback(bool yes);
    void onMenuClosed() { queueThread->pushQueue(7); }
    void onRearCameraCallback(bool plugged);
    void onRecordState(const std::string& value);
    void onDriveMode();
    void onParkingMode();
    void resetParkingEvents();
    void recordParkingEventTime();
    void applyLcdOffSetting();
    void openMainMenu();
    void openEventBrowser();

    // The screen (layouts, view states, top bar, buttons, hit boxes, overlay).
    void applyLayout(int layout);
    void applyViewState();
    void cycleViewState();
    void setClockState() { viewState = 3; }
    void setBodyClockView(bool clock);
    void updateTopStatus(bool show);
    void updateClockView();
    void showBottomButtons(bool show);
    void onSecondTick();
    void drawLaneOverlay();
    bool onTouchPress(int x, int y);
    bool onTouchRelease(int x, int y);
    bool hitTestButtons(int x, int y);
    void setRecordButtonImages(bool eventOn);
    void setMicButtonImages();
    void setParkingButtonImages();
    // Lifts every live-view button (a release that is not acted on).
    void releaseButtons();

    QueueingLiveThread* queue() { return queueThread; }
    gui::Window* window() const { return liveWindow; }
    gui::Widget* releasedWidget() const { return released; }

    std::atomic<int32_t> viewState{2};
    std::atomic<int32_t> recordState{10};
    std::atomic<int32_t> indicatorState{10};
    std::atomic<int32_t> buttonHideCount{5};
    gui::Window* liveWindow = nullptr;
    gui::Label* topDatetime = nullptr;
    gui::Widget* topRec = nullptr;
    gui::Widget* topGps = nullptr;
    gui::Label* topVolt = nullptr;
    gui::Label* bodyAmpm = nullptr;
    gui::Label* bodyTime = nullptr;
    gui::Label* bodyDate = nullptr;
    gui::Widget* bodyDebug = nullptr;
    gui::Label* bodyDebugLabel = nullptr;
    gui::Button* bottomRec = nullptr;
    gui::Button* bottomMic = nullptr;
    gui::Button* bottomParking = nullptr;
    gui::Button* bottomSystem = nullptr;
    gui::Button* bodyCvbs = nullptr;
    gui::Widget* liveWidget = nullptr;
    gui::Window* topWidget = nullptr;
    LaneOverlayWidget* laneOverlay = nullptr;
    sigc::connection inputConnection;
    MMSTimer* secondTimer = nullptr;
    time_t parkingReference = 0;
    // The parking events' times: changed on the message thread and on the
    // UI thread (the event-count popup's answer), under eventsMutex.
    std::mutex eventsMutex;
    std::list<time_t> eventTimes;
    time_t eventFrom = 0, eventTo = 0;
    time_t browseFrom = 0, browseTo = 0;
    int32_t eventDelay = 120;
    std::atomic<bool> eventPopupShown{false};
    std::atomic<bool> menuEntered{false};
    // A touch with ignition off has queued its parking popup, which has not
    // closed yet: the rest of that touch (its release) raises no second one.
    std::atomic<bool> parkingTouchQueued{false};
    QueueingLiveThread* queueThread = nullptr;
    MenuMainCtrl* menuMainCtrl = nullptr;

private:
    gui::Button* buttons(int i) const;
    std::string imageBase(const char* name) const;
    void setWidgetVisible(gui::Widget* w, bool v);
    void setWindowBackgroundImage(const std::string& path);
    void closePopupAndWait();
    void ledsSteady(bool on);
    gui::Widget* released = nullptr;
};
