// A settings page: a screen that owns one dialog window, a fixed list of
// named buttons and the pages it opens. A touch released over one of its
// buttons is taken by the window's input filter on the UI thread, which
// starts the page's one-shot timer; the action then runs on the timer's
// thread. The page may be closed beside the action (its time-out, a mode
// change), which destroys its window under the screen lock: the action takes
// the released button under that lock and touches the page's widgets only
// under it, and does nothing once the page is closed. Option buttons step through their positions on each release and
// are stored in the settings record only by "save".
#pragma once

#include "frontend/core/AppRecord.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/InputHandOff.h"
#include "frontend/core/SysInfo.h"

#include <atomic>
#include <mutex>
#include <sigc++/sigc++.h>
#include <string>
#include <utility>
#include <vector>

// One button of a page, in the order the page registers it. An option
// button (count above 1) shows the settings word behind it with the images
// "<stem>_%02d_n.png"/"_p.png" of the page's image folder.
struct PageButton {
    const char* widget;
    int count = 1;
    int32_t SysInfo::*field = nullptr;
    const char* stem = nullptr;
};

struct PageSpec {
    const char* className;
    const char* dialog;        // file name in share/script or share/silver_script
    const char* silverDialog;  // nullptr: the same name
    const char* imageFolder;   // folder under share/images or share/silver_images
    std::vector<PageButton> buttons;
    // Files of the image folder the dialog itself places (plain buttons, title).
    std::vector<const char*> dialogImages;
    // Index pattern: the action is the button's index among the buttons;
    // widget pattern: the released widget.
    bool indexPattern = false;
    // Opening a loaded page logs "exist windows" instead of "Already Allocated".
    bool existWindowsLine = false;
    // The order in which "save" compares and stores the option buttons
    // (empty: the button order).
    std::vector<const char*> saveOrder = {};
    // Further option image families of the folder: stem and count.
    std::vector<std::pair<const char*, int>> moreStems = {};
};

class MenuPage : public BaseCtrl {
public:
    explicit MenuPage(PageSpec spec);
    // A page destroyed while loaded lets go of its window, timer and images.
    ~MenuPage();

    void createTimer() override;
    void runHandleInput() override;
    void restartInputTimer() override;
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string, std::string) override {}
    void setSysInfo() override;
    void getSysInfo() override;
    bool init() override;
    bool loadDialog() override;
    void show(bool on) override;
    bool release() override;
    bool loadingCurrentWindows() override;

    // Opens the page; false when it was already open or could not be loaded
    // (nothing is then left on the window stack).
    bool open();
    bool isLoaded() const { return menuWindow.load() != nullptr; }
    gui::Window* window() const { return menuWindow.load(); }
    bool isBusy() const { return input.busy(); }

    // The skin in force: "share/script/" or "share/silver_script/", and
    // "share/images/" or "share/silver_images/".
    static std::string scriptFolder();
    static std::string imagesFolder();
    std::string dialogPath() const;
    // The option image base of a button ("share/images/<folder>/<stem>").
    virtual std::string imageBase(const PageButton& b) const;
    // The page's image table for the skin in force, in file-name order.
    std::vector<std::string> imageTable() const;
    // The images the page holds while it is loaded (empty when not).
    std::vector<std::string> heldImages() const;

    const PageSpec& spec() const { return spec_; }
    const char* className() const { return spec_.className; }

    // The filter on the window's before-input signal (UI thread).
    virtual bool menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event);

protected:
    // The released button as the timer's action takes it, under the screen
    // lock: the widget's name and the button's index. open is false when the
    // page was closed since the release; the action then does nothing.
    struct Touch {
        bool open = false;
        std::string widget;
        int index = -1;
    };
    Touch takeTouch();
    // Runs f under the screen lock while the page is still open, for steps
    // that touch the page's widgets; false (f not run) once it is closed. f
    // must not show or hide a screen: those take the lock themselves.
    template <class F>
    bool whileOpen(F&& f) {
        std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
        if (!menuWindow) return false;
        f();
        return true;
    }
    // The common actions: "home", "save", an option step, the page's own.
    void actOn(const Touch& t);
    // The end of an action: the screen refreshed, the next touch let in.
    void endAction();
    // Opens a child page from an action; false (logged) when it did not open.
    bool openChild(BaseCtrl* child, const char* what);
    // A page's own action for a button the common ones do not cover.
    virtual void onButton(const std::string& /*widget*/) {}
    // Runs right after a changed value was stored (a recorder message, a
    // device setting), in the page's button order.
    virtual void onStored(const PageButton& /*b*/, int32_t /*value*/) {}
    // Stores every option whose position differs from its word, in the save
    // order, each followed by onStored; true when one changed.
    bool storeChanges();
    // Writes the record and shows the outcome: "saved" for a second, or the
    // error when the file could not be written (the old file stays).
    void saveAndTell();
    // Connects the page's own further window signals (UI thread).
    virtual void connectMore(gui::Window* /*w*/) {}
    virtual void disconnectMore() {}
    // Releases what the page holds; the caller holds the screen lock.
    bool releaseHere();
    // Forgets the released button (the hand-off's clear step).
    void clearTouch() {
        pendingWidget = nullptr;
        pendingIndex = -1;
    }
    // Finds the registered button under a widget.
    const PageButton* buttonOf(const std::string& widget) const;

    PageSpec spec_;
    std::atomic<gui::Window*> menuWindow{nullptr};
    InputHandOff input;
    // Widget pattern: the released widget; index pattern: its index.
    std::atomic<gui::Widget*> pendingWidget{nullptr};
    std::atomic<int> pendingIndex{-1};
    std::vector<gui::Widget*> buttonWidgets;
    sigc::connection inputConnection;
    std::vector<std::string> held;
    mutable std::mutex heldMutex;
};

// The save popup's error form and how long the pages wait for a popup.
inline constexpr const char* kSaveErrorImage = "popup/save_error.png";
void waitPagePopup(int boundMs);
