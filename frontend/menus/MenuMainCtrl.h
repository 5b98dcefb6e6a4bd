// The main settings menu, the root of the settings pages. The live view
// opens it after asking the recorder to stop; its buttons take effect once
// the stop is confirmed. "live" leaves the menus through a display time-out,
// on which the live view restarts recording and comes back.
#pragma once

#include "frontend/menus/MenuPage.h"

#include <ctime>

class MenuSystemCtrl;

class MenuMainCtrl : public MenuPage {
public:
    MenuMainCtrl();

    void show(bool on) override;
    void showWindows(gui::Window* w1, gui::Window* w2, gui::Window* w3, gui::Window* w4, gui::Window* w5,
                     bool show1, bool show2, bool show3, bool show4, bool show5) override;
    void hideWindows(bool pop) override;
    bool menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) override;
    void runHandleInput() override;

    // Opens the menu with the recording browser above it on the event files
    // of [from, to]; false when the menu or the browser could not open.
    bool showEventBrowser(time_t from, time_t to);

    enum Index { Camera, Memory, Playback, Sound, Info, Live, System, None };
    BaseCtrl* camCtrl = nullptr;
    BaseCtrl* mmcCtrl = nullptr;
    BaseCtrl* browserCtrl = nullptr;
    BaseCtrl* sndCtrl = nullptr;
    MenuSystemCtrl* systemCtrl = nullptr;
    BaseCtrl* infoCtrl = nullptr;
    sigc::signal<void> onClose;
    // How long "live" waits for the live view to take the time-out (polls of 10 ms).
    int liveWaitPolls = 5000;

protected:
    void connectMore(gui::Window* w) override;
    void disconnectMore() override;
    void menuWindow_onAfterShow(gui::Window* w);
    void leaveMenus();

private:
    sigc::connection showConnection;
};
