// The base of every screen controller: event marks, the window and screen
// stacks, the touch pipeline, option buttons, button images, language, and
// the settings and tiny-storage services.
#pragma once

#include "framework/input_event.h"
#include "framework/mms_timer.h"
#include "framework/signal_tracker.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysInfo.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

// One option button of a screen.
struct ButtonsConn {
    gui::Widget* widget = nullptr;
    gui::Widget* labelWidget = nullptr;  // a label showing the option's text
    gui::Widget* imageWidget = nullptr;  // an image showing the option's image
    int32_t itemPos = 0;
    int32_t itemCount = 0;
    std::vector<std::string> labels;
    std::vector<std::string> images;
};

class BaseCtrl {
public:
    BaseCtrl();

    // Slots in their order.
    virtual void createTimer() = 0;
    virtual void runHandleInput() = 0;
    virtual void restartInputTimer() = 0;
    virtual void reservedSlot3() = 0;
    virtual void reservedSlot4() = 0;
    virtual void runRecordEvent(std::string status, std::string value) = 0;
    virtual void closeAllScreens();
    virtual void runMainMenuEvent();
    virtual void runShutDownEvent() {}
    virtual void setSysInfo() {}
    virtual void getSysInfo() {}
    virtual void showWindows(gui::Window* w1, gui::Window* w2, gui::Window* w3, gui::Window* w4, gui::Window* w5,
                             bool show1, bool show2, bool show3, bool show4, bool show5);
    virtual void hideWindows(bool pop);
    virtual void runTimeOutEvent();
    virtual bool init() = 0;
    virtual bool loadDialog() = 0;
    virtual void reservedSlot16() {}
    virtual void show(bool on) = 0;
    virtual bool release() = 0;
    virtual bool loadingCurrentWindows() = 0;
    virtual void buttons_init(int selected);
    virtual void buttons_getPress(gui::Window* window, int x, int y);
    virtual gui::Widget* buttons_getRelese(gui::Window* window, int x, int y);

    // Marks.
    void enableRecordEvent() { recordEventMark = 4; }
    void disableRecordEvent() { recordEventMark = 0; }
    void enableTimeOutEvent() { timeOutEventMark = 5; }
    void disableTimeOutEvent() { timeOutEventMark = 0; }
    void enablePlayerEvent() { playerEventMark = 6; }
    void disablePlayerEvent() { playerEventMark = 0; }
    void enableInputTimer() { inputTimerMark = 7; }
    void disableInputTimer() { inputTimerMark = 0; }
    static void enterScreenTransition() { g_screenTransition = 5; }
    static void leaveScreenTransition() { g_screenTransition = 0; }
    static void enterMainMenuTransition() { g_screenTransition = 2; }
    static void leaveMainMenuTransition() { g_screenTransition = 0; }

    // Closing a screen: hides its windows (the screen below shows again),
    // then lets go of what it holds with releaseFn; the touch panel is off
    // meanwhile unless every screen is being closed. The caller holds the
    // screen lock.
    template <class Release>
    void hideAndRelease(Release&& releaseFn) {
        hideWindows(true);
        const bool idle = g_screenTransition == 0;
        if (idle) setTouchPower(false);
        releaseFn();
        if (idle) setTouchPower(true);
    }

    // Input pipeline.
    gui::Widget* handleTouchInput(gui::Window* window, MMSINPUTEVENT* event);
    void releaseTimer();

    // Option buttons. The label/image pairs are given in argument order.
    bool setButtonsConn(gui::Window* window, const std::string& name, int itemCount,
                        const std::vector<std::pair<std::string, std::string>>& labelImagePairs = {});
    bool setButtonsConnWidthImg(gui::Window* window, const std::string& name, int itemCount,
                                const std::vector<std::pair<std::string, std::string>>& labelImagePairs = {});
    bool setButtonsConnWidthLabel(gui::Window* window, const std::string& name, int itemCount,
                                  const std::vector<std::pair<std::string, std::string>>& labelImagePairs = {});
    void setButtonsDisConn(const std::string& name);
    int32_t getButtonsConnItemPos(const std::string& name) const;
    void setButtonsConnItemPos(const std::string& name, int32_t pos);

    // Button images: "%s_%02d.png", "%s_%02d_n.png"/"%s_%02d_p.png", "%s_n.png"/"%s_p.png", "%s.png".
    void setButtonImg(gui::Widget* widget, const std::string& base, int index);
    void setButtonImgNP(gui::Widget* widget, int index, const std::string& base);
    void setButtonImgFixed(gui::Widget* widget, const std::string& base, bool flag);
    void setButtonImgByConn(gui::Widget* widget, const std::string& base, bool flag);
    void setButtonImgNPByConn(gui::Widget* widget, const std::string& base);

    // Language and theme.
    void setLanguage(int code);
    void setDefaultLanguage();
    bool tinyStorageToLanguage();

    // Operations no flow of the system invokes.
    BaseCtrl* findCtrlByName(const std::string& name) const;
    int runCommandAndWait(const std::string& commandLine);
    void preloadImages(const std::string& folder);
    void dumpWindowStack() const;
    void resetHwClock();
    void reservedOperation() {}

    // Settings and tiny storage.
    static SysInfo* getSysInfoPtr() { return &g_sysInfo; }
    static void saveDefaultSysInfo();
    static SysInfo* getDefaultSysInfo() { return &g_defaultSysInfo; }
    static void restoreDefaultSysInfo();
    static bool checkSysInfoMagic(FILE* file);
    static bool loadSysInfo();
    static bool saveSysInfo(const char* path, const SysInfo* record);
    // A save refused because a folder stands at the file's place is kept and
    // made by retryPendingSave once the folder has gone (true when it was).
    static bool saveSysInfoPending();
    static bool retryPendingSave();
    static bool initSysInfo();
    static bool loadTinyStorage();
    static bool saveTinyStorage();
    static bool resetTinyStorage();
    static bool sysInfoToTinyStorage();
    static bool tinyStorageToSysInfo();
    static TinyStorage* getTinyStoragePtr() { return &g_tinyStorage; }

    // Device services of the board: attribute files, the mixer, the touch
    // controller with its defence timer, the display timer, the click.
    static void setRearCameraPower(bool on);
    static void setRearCameraTint(bool on);
    // True when the link took the value.
    static bool setRearCameraMirror(int value);
    static void setAudioLed(int value);
    static void setFrontLedSwing(bool on);
    static void setFrontLedMode(bool on);
    static void setRearLedSwing(bool on);
    static void setRearLedMode(bool on);
    static void setGpsEnable(bool on);
    static void setBacklight(int value);
    static void setMicMute(int value);
    static void setRearCameraPlugOutCheck(int enable);
    static void setRearCameraPluginCheck(int enable);
    static void setTouchPower(bool on);
    static void touchTimeOut();
    static void stopDisplayTimer();
    static void restartDisplayTimer();
    static void playClick(bool restartDisplay);
    // The device mounted at "/mnt/SD0" ("/dev/mmcblk0p1"), copied with its
    // terminator into buffer. False when none is mounted there or the name
    // does not fit in size bytes.
    static bool getSdCardDevice(char* buffer, size_t size);

    std::atomic<int32_t> recordEventMark{0};
    std::atomic<int32_t> timeOutEventMark{0};
    std::atomic<int32_t> shutDownEventMark{0};
    std::atomic<int32_t> playerEventMark{0};
    std::atomic<int32_t> inputTimerMark{0};
    MMSTimer* inputTimer = nullptr;
    gui::SignalTracker tracker;
    std::string name;
    gui::Widget* lastReleased = nullptr;
    std::vector<std::unique_ptr<ButtonsConn>> buttonsConn;

protected:
    // Controllers live for the whole program and are never deleted through
    // the base.
    ~BaseCtrl();

private:
    bool connectButton(gui::Window* window, const std::string& name, int itemCount,
                       const std::vector<std::pair<std::string, std::string>>& pairs, bool logMissing,
                       int valueKind);
    void setButtonImages(gui::Widget* widget, const std::string& normal, const std::string& selected,
                         const std::string& pressed, const std::string& selectedPressed);
    void showOption(ButtonsConn& c);
};

// Hooks the base uses for the device services owned elsewhere: the click
// sound of the prompt player ("share/sound/waterdrop.pcm") and the touch
// power attribute. Unset hooks do nothing.
void setClickSoundHook(void (*play)(const char* file));

// The touch-defence timer: single-shot; its expiry must run
// BaseCtrl::touchTimeOut. By default a framework timer of its own.
class TouchDefenceTimer {
public:
    virtual ~TouchDefenceTimer() = default;
    virtual void start(unsigned int milliSeconds) = 0;
    virtual void stop() = 0;
};
// Installs the timer the base uses (nullptr: back to the framework timer).
void setTouchDefenceTimer(TouchDefenceTimer* timer);
