// The screen-controller base of the upgrade program: the event marks, the
// dispatcher of the "VORNINPUTEVENT" events, the display time-out, and the
// program-wide pointers its one controller fills.
#pragma once

#include "framework/framework.h"

#include <string>
#include <vector>

namespace upd {

class AudioPlayCtrl;
class PopupCtrl;

class BaseCtrl {
public:
    BaseCtrl();
    virtual ~BaseCtrl();
    BaseCtrl(const BaseCtrl&) = delete;
    BaseCtrl& operator=(const BaseCtrl&) = delete;

    // Marks: which "VORNINPUTEVENT" domains reach this controller.
    int micomMark = 0;     // 1: MICOM
    int recorderMark = 0;  // 3: RECORDER
    int timeOutMark = 0;   // 4: TIMEOUT
    int shutdownMark = 0;  // 5: SHUTDOWN
    const std::string& className() const { return className_; }

    virtual void runMicomEvent() = 0;
    virtual void runRecordEvent(const std::string& status, const std::string& value) = 0;
    // Default: hand the time-out on to the controller's own hook.
    virtual void runTimeOutEvent(int argument) { runTimeOutHook(false, argument); }
    virtual void runShutDownEvent() {}
    virtual bool init() = 0;
    virtual bool loadDialog() = 0;

    // The dispatcher every controller's "VORNINPUTEVENT" signup calls.
    static void onInputEvent(MMSEvent* event);
    // Appends a controller to the list the dispatcher walks.
    static void registerCtrl(BaseCtrl* ctrl);
    static void unregisterCtrl(BaseCtrl* ctrl);

protected:
    virtual void runTimeOutHook(bool flag, int argument) = 0;
    std::string className_;
};

// The display time-out timer's handler: touch off, 300 ms, then the
// "VORNINPUTEVENT.TIMEOUT" event with TIMEOUT=DISPLAY.
void displayTimeOut();

// Program-wide objects (created by the system controller, never deleted).
extern AudioPlayCtrl* g_audioPlayCtrl;
extern PopupCtrl* g_popupCtrl;
extern gui::Window* g_mainWindow;
extern gui::DialogManager* g_mainDialogManager;
extern gui::DialogManager* g_popupDialogManager;
extern MMSTimer* g_displayTimer;
extern gui::ThemeManager* g_themeManager;
extern gui::Translator* g_translator;

// The frame-buffer refresh request (9, 0) of the framework's frame buffer.
void lcdRefresh();

}  // namespace upd
