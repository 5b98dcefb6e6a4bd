/*
 * Carries the common life of a settings page: loading its dialog, showing it, taking touches,
 * stepping and storing options, and closing it. open() loads the window and shows it under
 * g_windowMutex; the input filter then records a released button and starts the timer, and
 * runHandleInput acts on it on the timer's thread. The input hand-off lets one touch through at a
 * time, from the filter's hold() to the release in endAction. Option positions live with the
 * button connections until "save" copies them into g_sysInfo and writes the file.
 */
#include "frontend/menus/MenuPage.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "framework/dialog_manager.h"
#include "framework/image_manager.h"
#include "framework/mms_error.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/screens/PopupCtrl.h"

#include <algorithm>
#include <cstdio>

#define PLOG(fmt, ...) ULOG(spec_.className, fmt __VA_OPT__(, ) __VA_ARGS__)

void waitPagePopup(int boundMs) {
    // On the UI thread the function returns at once, since waiting there would hold up the thread
    // that serves the windows.
    if (!g_popupCtrl || gui::isUiThread()) return;
    const int64_t until = bclock::mono_ms() + boundMs;
    while (g_popupCtrl->isPopupActive() && bclock::mono_ms() < until) {
    }
}

MenuPage::MenuPage(PageSpec spec) : spec_(std::move(spec)) {
    name = spec_.className;
    disableTimeOutEvent();
    disableInputTimer();
    g_ctrlList.push_back(this);
}

// ---- skins --------------------------------------------------------------------------

std::string MenuPage::scriptFolder() { return g_sysStat.silverSkin ? "share/silver_script/" : "share/script/"; }
std::string MenuPage::imagesFolder() { return g_sysStat.silverSkin ? "share/silver_images/" : "share/images/"; }

std::string MenuPage::dialogPath() const {
    // A silver file name counts only while the silver skin is on; with nullptr the same name is
    // looked up in the silver folder.
    const char* file = g_sysStat.silverSkin && spec_.silverDialog ? spec_.silverDialog : spec_.dialog;
    return scriptFolder() + file;
}

std::string MenuPage::imageBase(const PageButton& b) const {
    return imagesFolder() + spec_.imageFolder + "/" + (b.stem ? b.stem : b.widget);
}

// Lists the normal and pressed image of each option position, then the dialog's own images, sorted
// by name. A stem "clock" with count 5 gives clock_00_n.png and clock_00_p.png up to
// clock_04_p.png, ten files in all.
std::vector<std::string> MenuPage::imageTable() const {
    std::vector<std::string> files;
    const std::string folder = imagesFolder() + spec_.imageFolder + "/";
    std::vector<std::pair<const char*, int>> stems = spec_.moreStems;
    for (const PageButton& b : spec_.buttons)
        if (b.count > 1 && b.stem) stems.emplace_back(b.stem, b.count);
    for (const auto& [stem, count] : stems) {
        for (int p = 0; p < count; ++p) {
            // A file name longer than 95 characters would be cut short here without an error.
            char n[96];
            std::snprintf(n, sizeof n, "%s_%02d_n.png", stem, p);
            files.push_back(folder + n);
            std::snprintf(n, sizeof n, "%s_%02d_p.png", stem, p);
            files.push_back(folder + n);
        }
    }
    for (const char* f : spec_.dialogImages) files.push_back(folder + f);
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> MenuPage::heldImages() const {
    std::lock_guard<std::mutex> lock(heldMutex);
    return held;
}

// ---- loading ------------------------------------------------------------------------

bool MenuPage::loadDialog() {
    const std::string path = dialogPath();
    if (!g_dialogManager) return false;
    gui::Window* w = nullptr;
    // A broken dialog file must not end the program: the error becomes a null window, which init()
    // then reports as a failure.
    try {
        w = g_dialogManager->loadDialog(path, g_rootWindow);
    } catch (const MMSError&) {
        PLOG("(%s) loading XML Error", path.c_str());
        w = nullptr;
    }
    menuWindow = w;
    return w != nullptr;
}

// Needs the window from loadDialog. It can fail after the signals are connected, when a button is
// missing from the dialog, so the caller has to run releaseHere after a failure.
bool MenuPage::init() {
    gui::Window* w = menuWindow;
    if (!w) return false;
    gui::invoke([&] {
        inputConnection =
            w->onBeforeHandleInput.connect(sigc::mem_fun(*this, &MenuPage::menuWindow_onBeforeHandleInput));
        connectMore(w);
    });
    for (const PageButton& b : spec_.buttons) setButtonsConn(w, b.widget, b.count);
    buttonWidgets.clear();
    if (spec_.indexPattern) {
        for (const PageButton& b : spec_.buttons) {
            gui::Widget* bw = w->findWidget(b.widget);
            if (!bw) return false;
            // Pushed in the order of the spec, so that a widget's place here is the index the
            // filter hands on.
            buttonWidgets.push_back(bw);
        }
    }
    getSysInfo();
    pendingWidget = nullptr;
    pendingIndex = -1;
    return true;
}

bool MenuPage::loadingCurrentWindows() {
    if (menuWindow) {
        PLOG("%s", spec_.existWindowsLine ? "exist windows" : "Already Allocated");
        return false;
    }
    if (!loadDialog()) PLOG("%s loadDialog() Error", spec_.className);
    bool ok = init();
    if (!ok) PLOG("%s init() Error", spec_.className);
    input.release();
    if (!ok) return false;
    {
        // The option images are switched on every step: hold them while
        // the page is loaded, from the skin in force now.
        std::lock_guard<std::mutex> lock(heldMutex);
        // Only images that were really acquired go into held, so that releaseHere gives back
        // exactly those, even if the skin has changed by then.
        for (const std::string& f : imageTable())
            if (gui::ImageManager::instance().acquire(f)) held.push_back(f);
    }
    createTimer();
    enableTimeOutEvent();
    enableInputTimer();
    return true;
}

void MenuPage::createTimer() {
    // releaseHere keeps the timer, so a page opened again must not create and connect a second
    // one.
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    tracker.add(inputTimer->timeOut.connect(sigc::mem_fun(*this, &MenuPage::runHandleInput)));
}

// ---- showing and closing ------------------------------------------------------------

bool MenuPage::open() {
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (menuWindow) {
        PLOG("%s", spec_.existWindowsLine ? "exist windows" : "Already Allocated");
        return false;
    }
    if (!loadingCurrentWindows()) {
        // Nothing half-loaded stays behind: no window without input on the stack.
        releaseHere();
        return false;
    }
    showWindows(menuWindow, nullptr, nullptr, nullptr, nullptr, true, true, true, true, true);
    return true;
}

// Opening and closing both take g_windowMutex, so the caller must not hold it already.
void MenuPage::show(bool on) {
    if (on) {
        open();
        return;
    }
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (!menuWindow) {
        release();
        return;
    }
    // Passes releaseHere as the release step, since the lock it needs is already held here.
    hideAndRelease([this] { releaseHere(); });
}

MenuPage::~MenuPage() {
    // Deleting the timer waits for an action still running on its thread.
    releaseTimer();
    releaseHere();
}

bool MenuPage::release() { return releaseHere(); }

// Undoes loadingCurrentWindows and may be called on a page that is not loaded, where it only
// switches off the events and stops the timer. The widgets are disconnected and forgotten before
// the window that owns them is destroyed.
bool MenuPage::releaseHere() {
    disableTimeOutEvent();
    disableInputTimer();
    // The input timer is only stopped: it stays, connected, for the page's
    // life. Its action may be the caller (show(false) from "home"), or may be
    // waiting for the screen lock this caller holds; deleting the timer here
    // would wait for that action for ever.
    if (inputTimer) inputTimer->stop();
    gui::Window* w = menuWindow;
    if (!w) return true;
    if (w->isShown()) {
        w->hide();
        w->waitUntilHidden();
    }
    for (const PageButton& b : spec_.buttons) setButtonsDisConn(b.widget);
    {
        std::lock_guard<std::mutex> lock(heldMutex);
        for (const std::string& f : held) gui::ImageManager::instance().release(f);
        held.clear();
    }
    gui::invoke([&] {
        inputConnection.disconnect();
        disconnectMore();
    });
    buttonWidgets.clear();
    gui::Window::destroy(w);
    menuWindow = nullptr;
    // Comes last, so that a touch recorded before the closing is forgotten and the page starts
    // free when it is opened again.
    input.release([this] { clearTouch(); });
    return true;
}

// ---- input --------------------------------------------------------------------------

bool MenuPage::menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    // The widget pattern turns a touch away before looking at it while an action is pending; the
    // index pattern lets handleTouchInput see the event first.
    if (!spec_.indexPattern && input.busy()) return true;
    gui::Widget* w = handleTouchInput(window, event);
    if (!w) return true;
    if (spec_.indexPattern) {
        if (input.busy()) return true;
        int index = -1;
        for (size_t i = 0; i < buttonWidgets.size(); ++i)
            if (buttonWidgets[i] == w) {
                index = static_cast<int>(i);
                break;
            }
        if (index < 0) return true;
        input.hold();
        pendingIndex = index;
    } else {
        input.hold();
    }
    pendingWidget = w;
    restartInputTimer();
    return true;
}

void MenuPage::restartInputTimer() { input.start(inputTimer, [this] { clearTouch(); }); }

const PageButton* MenuPage::buttonOf(const std::string& widget) const {
    for (const PageButton& b : spec_.buttons)
        if (widget == b.widget) return &b;
    return nullptr;
}

// Takes the touch out with exchange, so that it is acted on once. The name is copied under the
// lock, because the widget itself may be destroyed as soon as the lock is dropped.
MenuPage::Touch MenuPage::takeTouch() {
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    Touch t;
    gui::Widget* w = pendingWidget.exchange(nullptr);
    t.index = pendingIndex.exchange(-1);
    t.open = menuWindow.load() != nullptr;
    // The widget lives as long as the window, which only goes under this lock.
    if (t.open && w) t.widget = w->getName();
    // A closed page has no input filter: the next request finds it free.
    if (!t.open) input.release();
    return t;
}

void MenuPage::actOn(const Touch& t) {
    if (!t.open) return;
    const std::string& widget = t.widget;
    if (widget == "home") {
        show(false);
    } else if (widget == "save") {
        // Must come before the closing: setSysInfo reads the button positions, and releaseHere
        // disconnects the buttons.
        setSysInfo();
        show(false);
    } else if (const PageButton* b = buttonOf(widget); b && b->count > 1) {
        // The page may have been closed since takeTouch, so the image step runs only if the window
        // still exists under the lock.
        whileOpen([&] { setButtonImgNPByConn(menuWindow.load()->findWidget(widget), imageBase(*b)); });
    } else if (!widget.empty()) {
        onButton(widget);
    }
}

void MenuPage::endAction() {
    lcdRefresh();
    input.release([this] { clearTouch(); });
}

// After "home" or "save" the window is already gone, yet endAction still runs; it touches no
// widget of the page.
void MenuPage::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    actOn(t);
    endAction();
}

bool MenuPage::openChild(BaseCtrl* child, const char* what) {
    if (!child) {
        PLOG("%s not available", what);
        return false;
    }
    child->show(true);
    // show() returns nothing, so whether the child opened is read from its timeOutEventMark
    // afterwards.
    if (child->timeOutEventMark != 5) {
        PLOG("%s did not open", what);
        return false;
    }
    return true;
}

// ---- the stored values --------------------------------------------------------------

void MenuPage::getSysInfo() {
    gui::Window* w = menuWindow;
    for (const PageButton& b : spec_.buttons) {
        if (b.count <= 1 || !b.field) continue;
        setButtonsConnItemPos(b.widget, g_sysInfo.*b.field);
        if (gui::Widget* bw = w ? w->findWidget(b.widget) : nullptr)
            setButtonImgNP(bw, getButtonsConnItemPos(b.widget), imageBase(b));
    }
}

void MenuPage::setSysInfo() {
    if (storeChanges()) saveAndTell();
}

bool MenuPage::storeChanges() {
    bool changed = false;
    std::vector<const PageButton*> order;
    // A name without a matching button is skipped. Once saveOrder names at least one button, an
    // option left out of it is not stored.
    for (const char* n : spec_.saveOrder)
        if (const PageButton* b = buttonOf(n)) order.push_back(b);
    if (order.empty())
        for (const PageButton& b : spec_.buttons) order.push_back(&b);
    for (const PageButton* bp : order) {
        const PageButton& b = *bp;
        if (b.count <= 1 || !b.field) continue;
        const int32_t pos = getButtonsConnItemPos(b.widget);
        if (pos == g_sysInfo.*b.field) continue;
        // Written before onStored, so that the hook already sees the new value in g_sysInfo.
        g_sysInfo.*b.field = pos;
        onStored(b, pos);
        changed = true;
    }
    return changed;
}

void MenuPage::saveAndTell() {
    if (saveSysInfo(SYSINFO_PATH, &g_sysInfo)) {
        PLOG("settings saved");
        if (g_popupCtrl) g_popupCtrl->popup_save_check(1, true);
        return;
    }
    PLOG("settings not saved: %s kept as it was", SYSINFO_PATH);
    if (g_popupCtrl) {
        g_popupCtrl->popup_use_general(2, imagesFolder() + kSaveErrorImage);
        // Keeps the action, and with it the closing of the page after "save", waiting up to five
        // seconds while the error is shown.
        waitPagePopup(5000);
    }
}
