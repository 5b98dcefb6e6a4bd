// What the settings pages meet on the device, for their tests: the
// framework's screen on the board's frame buffer with its input thread, the
// dialog managers, the popup service and a private recorder queue; touches
// as the input thread delivers them; and the records the pages sent.
#pragma once

#include "common/msgq.h"
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuPage.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/support/board_root.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <utility>
#include <vector>

namespace page_screen {

inline constexpr int W = 480, H = 272;

template <class F>
bool wait_for(F done, int ms = 5000) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

inline void touch(MMSInputEventType type, int x, int y) {
    MMSINPUTEVENT e;
    e.type = type;
    e.posx = static_cast<int16_t>(x);
    e.posy = static_cast<int16_t>(y);
    gui::Screen::instance().dispatchInput(e);
}

// The popup the service shows now ("" when none) and its background, read
// on the UI thread, where the popup service changes them.
inline std::string popup_shown(PopupCtrl* popup, std::string* background = nullptr) {
    std::string name;
    gui::invoke([&] {
        gui::Window* c = popup->childWindow;
        if (!c || !popup->isShown()) return;
        name = c->getName();
        if (background) *background = c->getBackgroundImage();
    });
    return name;
}

// Runs an action and watches the popups meanwhile, until the popup is gone
// after it (waiting up to firstBoundMs for a first one): each popup as
// "name|background", a "" where one closed, in their order.
template <class F>
std::vector<std::string> popups_during(PopupCtrl* popup, F action, int firstBoundMs = 0) {
    std::mutex seenMutex;
    std::vector<std::string> seen;
    std::atomic<bool> stop{false}, any{false};
    std::thread watch([&] {
        while (!stop) {
            std::string background;
            std::string n = popup_shown(popup, &background);
            if (!n.empty()) {
                n += "|" + background;
                any = true;
            }
            {
                std::lock_guard lock(seenMutex);
                if (!n.empty() && (seen.empty() || seen.back() != n)) seen.push_back(n);
                if (n.empty() && !seen.empty() && seen.back() != "") seen.push_back("");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    action();
    if (firstBoundMs > 0) wait_for([&] { return any.load(); }, firstBoundMs);
    wait_for([&] { return !popup->isShown(); }, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop = true;
    watch.join();
    return seen;
}

// The name of the first popup an action shows ("" when none within 4 s).
template <class F>
std::string popup_of(PopupCtrl* popup, F action) {
    for (const std::string& n : popups_during(popup, action, 4000))
        if (!n.empty()) return n.substr(0, n.find('|'));
    return "";
}

// After a touch on a page: the wait until its action has run. The page is
// looked at again after a pause, for an action whose timer started late.
template <class Page>
void await_action(Page& page, const std::string& what) {
    ASSERT_TRUE(wait_for([&] { return !page.isBusy(); })) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(wait_for([&] { return !page.isBusy(); })) << what;
}

inline std::string button_image(gui::Window* w, const std::string& name) {
    auto* b = w ? w->find<gui::Button>(name) : nullptr;
    return b ? b->getImage(gui::Button::Normal) : "";
}

class Screen {
protected:
    // Runs in the install folder, where the dialogs and images are.
    void attach(testing_board::BoardRoot& board) {
        old_cwd = std::filesystem::current_path();
        std::filesystem::current_path(DASHCAM_INSTALL_DIR);
        board.write("/dev/fb0", std::string(W * H * 4, '\0'));
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", W, H));
        g_rootWindow = gui::Screen::instance().rootWindow();
        manager = std::make_unique<gui::DialogManager>(g_rootWindow);
        g_dialogManager = manager.get();
        gui::InputManager::instance().start();
        popupManager = std::make_unique<gui::DialogManager>();
        popup = new PopupCtrl(popupManager.get(), g_rootWindow);
        g_popupCtrl = popup;
        ASSERT_EQ(queue.open(IPC_PRIVATE, IPC_PRIVATE), 1);
        g_systemMsgQ = &queue;
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysStat.silverSkin = 0;
        g_sysStat.recorderReady = 0;
        g_sysStat.pageSwitchPending = 0;
        g_sysStat.leavingMenus = 0;
        g_sysStat.modeChangePending = 0;
        g_windowStack.clear();
        g_screenStack.clear();
        board.write("/mnt/SD0/SYSTEM/.keep", "");
    }
    void detach() {
        gui::InputManager::instance().stop();
        popup->showWindow(false, true);
        gui::Window* frame = popup->popupWindow;
        delete popup;
        delete frame;
        g_popupCtrl = nullptr;
        g_systemMsgQ = nullptr;
        // The private queues go with the test: the host's queues are few.
        for (int q : {queue.queueA(), queue.queueB()})
            if (q >= 0) msgctl(q, IPC_RMID, nullptr);
        g_dialogManager = nullptr;
        g_ctrlList.clear();
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        std::filesystem::current_path(old_cwd);
    }
    // A press and release at the centre of the page's widget, then the wait
    // until its action has run.
    void tap(MenuPage& page, const std::string& widget) {
        gui::Window* w = page.window();
        ASSERT_NE(w, nullptr) << page.className() << " not open";
        gui::Widget* b = w->findWidget(widget);
        ASSERT_NE(b, nullptr) << widget;
        gui::Rect r = b->getGeometry();
        touch(MMSINPUT_BUTTONPRESS, r.x + r.w / 2, r.y + r.h / 2);
        touch(MMSINPUT_BUTTONRELEASE, r.x + r.w / 2, r.y + r.h / 2);
        await_action(page, widget);
    }
    // The settings file as the pages left it ("" when there is none).
    static std::string settingsFile(const testing_board::BoardRoot& board) {
        return board.exists(SYSINFO_PATH) ? board.read(SYSINFO_PATH) : "";
    }
    // The (id, value) pairs sent to a mailbox (0: any), in their order.
    std::vector<std::pair<int32_t, int32_t>> sent(long mailbox = 0) {
        std::vector<std::pair<int32_t, int32_t>> out;
        msgq_message m{};
        while (msgrcv(queue.queueA(), &m, MSGQ_BODY_SIZE, mailbox, IPC_NOWAIT) >= 0) out.emplace_back(m.id, m.value);
        return out;
    }

    // The popup shown now ("" when none) and its background.
    std::string popupShown(std::string* background = nullptr) { return popup_shown(popup, background); }
    template <class F>
    std::vector<std::string> popupsDuring(F action, int firstBoundMs = 0) {
        return popups_during(popup, action, firstBoundMs);
    }
    template <class F>
    std::string popupOf(F action) {
        return popup_of(popup, action);
    }

    std::filesystem::path old_cwd;
    std::unique_ptr<gui::DialogManager> manager, popupManager;
    PopupCtrl* popup = nullptr;
    SystemMsgQ queue;
};

}  // namespace page_screen
