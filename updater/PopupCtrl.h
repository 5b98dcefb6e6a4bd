// The upgrade program's popup service: one popup root, at most one child
// popup at a time, the upgrade popup's progress bar and the power-off popup.
//
// Its windows are loaded, shown, hidden and freed on the UI thread (the
// window rule of framework.h): the calls below hand that work to it and
// return when it is done. The bar's timer only computes the next width and
// posts the drawing, so tearing a popup down never waits for the timer.
//
// The progress bar follows the flashing: each image flashed moves it one
// step on, and between steps it creeps towards the end of the running
// step's share without reaching it, so it is full only when every step is
// done. It stays up until the sequence hides it.
#pragma once

#include "framework/framework.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace upd {

// Width of the bar in pixels after count ticks of 100 ms: steps of the
// whole are done, the running step began at tick stepStart, a full bar
// takes total ticks. From 2 to 583; 583 (full) only when every step is done.
int progressWidth(int count, int total, int stepsDone, int steps, int stepStart);

// The popup images by the tiny-storage language word: 1 English, 2 Japan,
// any other value Korea. kind is "sysup", "sysdown" or "sysfail".
std::string upgradeImage(const char* kind, int language);

class PopupCtrl {
public:
    // Loads the popup root with the dialog manager; a failure is logged.
    explicit PopupCtrl(gui::DialogManager* manager);
    ~PopupCtrl();
    PopupCtrl(const PopupCtrl&) = delete;
    PopupCtrl& operator=(const PopupCtrl&) = delete;

    // "share/script/popup_main.xml" as the popup root. False when it did not
    // load.
    bool loadDialog();
    bool init();
    // Loads a child popup; on success clears both answers and sets active.
    bool loadChildPopupDialog(const std::string& file);

    bool isShown() const;
    // Shows or hides the popup root with its child and progress windows.
    // False when there is no popup root.
    bool showWindow(bool show);
    // Sleeps 100 ms, then tells whether a popup is active.
    bool isPopupActive();

    // The upgrade popup with its progress bar over steps images. The popup
    // stays up until it is hidden. False (logged) when a dialog is missing.
    bool popup_firmware_upgrade(int seconds, int language, int steps = 3);
    // One more image flashed: the bar moves on at once.
    void progressStepDone();
    // The upgrade failed: the popup shows the failure and stays up. False
    // when it cannot be shown.
    bool popup_upgrade_fail(int language);
    // The power-off popup, hidden after seconds.
    bool popup_sys_off(int seconds, int language);
    // Whether the progress bar is full.
    bool progressBarTimeOut();
    // One tick of the progress timer.
    void show_progress_bar();

    // The progress timer's period (tests run it on their own ticks).
    void setProgressPeriod(unsigned ms) { progressPeriodMs_ = ms; }
    // The width text of the bar ("583px"), "" without a bar.
    std::string progressWidthText() const;
    int progressCount() const;
    gui::Window* rootWindow() const { return root_; }
    gui::Window* childWindow() const;
    gui::Window* progressWindow() const;

private:
    void onHide(gui::Window*);
    // UI thread: stops the bar and frees the child and the bar's windows.
    void teardown();
    // Draws the bar at the width the text says (the caller's thread computes
    // it under the lock).
    static void drawWidth(gui::Window* progress, uint64_t serial, int width, bool wait);
    static void drawOn(gui::Window* progress, uint64_t serial, int width);
    bool showChild(const char* dialog, const std::string& image, int duration, const char* op);

    std::string className_ = "PopupCtrl";
    int duration_ = 0;
    gui::DialogManager* manager_;
    std::atomic<bool> yesReleased_{false};
    std::atomic<bool> noReleased_{false};
    std::atomic<bool> active_{false};

    mutable std::mutex mutex_;  // the child, the progress window and the counts
    int progressCount_ = 0;
    int progressTotal_ = 0;
    int steps_ = 0;
    int stepsDone_ = 0;
    int stepStart_ = 0;
    std::string widthText_;
    gui::Window* root_ = nullptr;
    gui::Window* child_ = nullptr;
    gui::Window* progress_ = nullptr;
    uint64_t progressSerial_ = 0;
    std::unique_ptr<MMSTimer> progressTimer_;  // one for the life of the service
    bool progressRunning_ = false;
    unsigned progressPeriodMs_ = 100;
    sigc::connection hideConnection_;
    sigc::connection inputConnection_;
};

}  // namespace upd
