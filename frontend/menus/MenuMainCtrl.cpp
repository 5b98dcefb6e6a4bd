/*
 * Shows the top menu and turns a touch on one of its buttons into an open child page or into
 * leaving the menus. The window filter stores the button's index and starts the input timer;
 * runHandleInput then takes that index on the timer's thread and opens the page or calls
 * leaveMenus. The leavingMenus and pageSwitchPending flags in g_sysStat make the filter refuse
 * touches while either change is under way, and show(true) clears both for a new visit.
 */
#include "frontend/menus/MenuMainCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/menus/MenuCamCtrl.h"
#include "frontend/menus/MenuInfoCtrl.h"
#include "frontend/menus/MenuMmcCtrl.h"
#include "frontend/menus/MenuSndCtrl.h"
#include "frontend/menus/MenuSystemCtrl.h"
#include "frontend/screens/BrowserCtrl.h"

#define MLOG(fmt, ...) ULOG("MenuMainCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

// The button order must match the Index enum, because the position in this list is the index the
// switch in runHandleInput receives: "camera" is 0, "live" is 5 and "system" is 6. The two closing
// flags select the index pattern and the "exist windows" log line.
MenuMainCtrl::MenuMainCtrl()
    : MenuPage({"MenuMainCtrl",
                "menu_main.xml",
                nullptr,
                "menu_main",
                {{"camera"}, {"memory"}, {"playback"}, {"sound"}, {"info"}, {"live"}, {"system"}},
                {"btn_setting_camera_normal.png", "btn_setting_camera_press.png",
                 "btn_setting_information_normal.png", "btn_setting_information_press.png",
                 "btn_setting_live_normal.png", "btn_setting_live_press.png", "btn_setting_memory_normal.png",
                 "btn_setting_memory_press.png", "btn_setting_playback_normal.png", "btn_setting_playback_press.png",
                 "btn_setting_sound_normal.png", "btn_setting_sound_press.png", "btn_setting_system_normal.png",
                 "btn_setting_system_press.png", "img_setting_title_main.png"},
                true,
                true}) {
    camCtrl = new MenuCamCtrl();
    browserCtrl = new BrowserCtrl();
    sndCtrl = new MenuSndCtrl();
    mmcCtrl = new MenuMmcCtrl();
    infoCtrl = new MenuInfoCtrl();
    systemCtrl = new MenuSystemCtrl();
}

void MenuMainCtrl::connectMore(gui::Window* w) {
    showConnection = w->onShow.connect(sigc::mem_fun(*this, &MenuMainCtrl::menuWindow_onAfterShow));
}

void MenuMainCtrl::disconnectMore() { showConnection.disconnect(); }

void MenuMainCtrl::show(bool on) {
    if (on) {
        // A new visit: whatever the last leaving left behind is over.
        g_sysStat.leavingMenus = 0;
    }
    MenuPage::show(on);
    // Cleared only after the open, so that a switch in progress keeps touches out until the window
    // has been loaded.
    if (on) g_sysStat.pageSwitchPending = 0;
}

// The live view's windows stay as they are beneath the menu.
void MenuMainCtrl::showWindows(gui::Window* w1, gui::Window*, gui::Window*, gui::Window*, gui::Window*, bool, bool,
                               bool, bool, bool) {
    if (!w1) return;
    w1->show();
    w1->waitUntilShown();
    g_windowStack.push_back(WindowLayer{w1});
}

void MenuMainCtrl::hideWindows(bool) {
    gui::Window* w = menuWindow;
    if (w) {
        w->hide();
        w->waitUntilHidden();
    }
    // Takes off the layer that showWindows pushed. It pops whatever is on top, so windows above
    // this one must have left the stack first.
    if (!g_windowStack.empty()) g_windowStack.pop_back();
}

void MenuMainCtrl::menuWindow_onAfterShow(gui::Window*) {
    // No button is left drawn as pressed from the last visit.
    for (gui::Widget* b : buttonWidgets)
        if (b && b->isPressed()) b->setPressed(false, true);
}

bool MenuMainCtrl::menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    if (g_sysStat.leavingMenus == 1 || g_sysStat.pageSwitchPending == 1) return false;
    gui::Widget* w = handleTouchInput(window, event);
    if (!w) return true;
    if (g_sysStat.modeChangePending == 1) return false;
    if (input.busy()) return true;
    int index = None;
    for (size_t i = 0; i < buttonWidgets.size(); ++i)
        if (buttonWidgets[i] == w) {
            index = static_cast<int>(i);
            break;
        }
    if (index == None) return true;
    // Held before the index is stored: a second touch then meets busy() above and cannot overwrite
    // an index that still waits for the timer.
    input.hold();
    pendingIndex = index;
    restartInputTimer();
    return true;
}

void MenuMainCtrl::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    const int index = t.index;
    if (g_sysStat.leavingMenus == 1 || g_sysStat.recorderReady == 1) {
        // The touch is dropped, but the hand-off still has to be released, or busy() would stay
        // true and the menu would ignore later touches.
        input.release([this] { pendingIndex = None; });
        return;
    }
    // Raised before the child opens, so that this menu's filter refuses touches in the meantime.
    // MenuMmcCtrl, for one, clears it at the end of its own show().
    g_sysStat.pageSwitchPending = 1;
    bool opened = true;
    switch (index) {
    case Camera: opened = openChild(camCtrl, "camera page"); break;
    case Memory: opened = openChild(mmcCtrl, "memory card page"); break;
    case Playback: opened = openChild(browserCtrl, "recording browser"); break;
    case Sound: opened = openChild(sndCtrl, "sound page"); break;
    case Info: opened = openChild(infoCtrl, "information page"); break;
    case System: opened = openChild(systemCtrl, "system menu"); break;
    case Live:
        leaveMenus();
        // No page was opened, so false lets the code below clear pageSwitchPending.
        opened = false;
        break;
    default: opened = false; break;
    }
    // A page that did not open takes nothing over: the menu stays live.
    if (!opened) g_sysStat.pageSwitchPending = 0;
    lcdRefresh();
    input.release([this] { pendingIndex = None; });
}

void MenuMainCtrl::leaveMenus() {
    g_sysStat.leavingMenus = 1;
    g_sysStat.screenChanging = 1;
    // Zeroed before displayTimeOut, because the loop below takes any other value as the answer;
    // zeroing it afterwards could wipe out an answer already given.
    g_sysStat.timeoutStage = 0;
    displayTimeOut();
    // With liveWaitPolls at 5000 and 10 ms a poll, the wait gives up after about 50 seconds. If
    // the time-out is taken, leavingMenus stays 1 until the next show(true).
    int polls = 0;
    while (g_sysStat.timeoutStage == 0 && polls++ < liveWaitPolls) bclock::sleep_ms(10);
    if (g_sysStat.timeoutStage == 0) {
        // Nobody took the time-out: the menus are not being left after all.
        MLOG("display time-out not taken; the menu stays");
        g_sysStat.leavingMenus = 0;
        g_sysStat.screenChanging = 0;
        g_sysStat.timeoutStage = 1;
    }
}

bool MenuMainCtrl::showEventBrowser(time_t from, time_t to) {
    {
        std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
        if (!browserCtrl) {
            MLOG("recording browser not available");
            return false;
        }
        if (menuWindow) return false;
        if (!loadingCurrentWindows()) {
            releaseHere();
            return false;
        }
        showWindows(menuWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
    }
    // The browser takes the screen lock itself.
    static_cast<BrowserCtrl*>(browserCtrl)->showEventFiles(static_cast<int32_t>(from), static_cast<int32_t>(to));
    return true;
}
