/*
 * Passes each input event to the registered controllers whose mark fits its domain, and holds the
 * program-wide pointers. Controllers enter a mutex-guarded list; the dispatcher copies that list
 * and calls the handlers without the lock. The display time-out comes back through the same
 * dispatcher, as an event that displayTimeOut() sends.
 */
#include "updater/BaseCtrl.h"

#include "common/board_clock.h"
#include "updater/DeviceSettings.h"
#include "updater/PopupCtrl.h"

#include <algorithm>
#include <mutex>

namespace upd {

AudioPlayCtrl* g_audioPlayCtrl = nullptr;
PopupCtrl* g_popupCtrl = nullptr;
gui::Window* g_mainWindow = nullptr;
gui::DialogManager* g_mainDialogManager = nullptr;
gui::DialogManager* g_popupDialogManager = nullptr;
MMSTimer* g_displayTimer = nullptr;
gui::ThemeManager* g_themeManager = nullptr;
gui::Translator* g_translator = nullptr;

namespace {

std::mutex g_listMutex;
// Built on first use, so a controller registered during static start-up already finds it.
std::vector<BaseCtrl*>& ctrlList() {
    static std::vector<BaseCtrl*> list;
    return list;
}

// With a copy, a handler may register or unregister without a deadlock; a controller removed
// meanwhile is still called in that round, so it has to outlive it.
std::vector<BaseCtrl*> snapshot() {
    std::lock_guard lock(g_listMutex);
    return ctrlList();
}

}  // namespace

BaseCtrl::BaseCtrl() = default;

BaseCtrl::~BaseCtrl() { unregisterCtrl(this); }

void BaseCtrl::registerCtrl(BaseCtrl* ctrl) {
    std::lock_guard lock(g_listMutex);
    ctrlList().push_back(ctrl);
}

void BaseCtrl::unregisterCtrl(BaseCtrl* ctrl) {
    std::lock_guard lock(g_listMutex);
    auto& l = ctrlList();
    l.erase(std::remove(l.begin(), l.end(), ctrl), l.end());
}

void BaseCtrl::onInputEvent(MMSEvent* event) {
    if (!event) return;
    const std::string& name = event->getHeading();
    if (name == "VORNINPUTEVENT.MICOM") {
        for (BaseCtrl* c : snapshot())
            if (c->micomMark == 1) c->runMicomEvent();
    }
    if (name == "VORNINPUTEVENT.TIMEOUT") {
        if (g_popupCtrl && g_popupCtrl->isShown()) g_popupCtrl->showWindow(false);
        for (BaseCtrl* c : snapshot())
            if (c->timeOutMark == 4) c->runTimeOutEvent(0);
        // Ends the touch-off that displayTimeOut() began, after the handlers with the mark have
        // run.
        setTouchPower(1);
    }
    if (name == "VORNINPUTEVENT.RECORDER") {
        for (BaseCtrl* c : snapshot())
            if (c->recorderMark == 3) c->runRecordEvent(event->getData("status"), event->getData("value"));
    }
    if (name == "VORNINPUTEVENT.SHUTDOWN") {
        for (BaseCtrl* c : snapshot())
            if (c->shutdownMark == 5) c->runShutDownEvent();
    }
}

void displayTimeOut() {
    setTouchPower(0);
    bclock::sleep_ms(300);
    MMSEvent ev("VORNINPUTEVENT.TIMEOUT");
    ev.setData("TIMEOUT", "DISPLAY");
    ev.send();
}

void lcdRefresh() {
    if (auto* fb = gui::Screen::instance().frameBuffer()) fb->ioctl(9, 0);
}

}  // namespace upd
