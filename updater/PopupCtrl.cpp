/*
 * Shows one popup at a time in layers: a root window that stays loaded, a child window with a
 * picture chosen by language, and for the upgrade a progress bar on top. A new popup tears down
 * the former child, loads its own and then calls showWindow(); hiding the root tears everything
 * down through onHide(). A timer moves the bar with time and progressStepDone() with finished
 * steps. mutex_ guards the window pointers and the counters, while showing, hiding and drawing go
 * through gui::invoke or gui::post.
 */
#include "updater/PopupCtrl.h"

#include "common/board_clock.h"
#include "updater/BaseCtrl.h"
#include "updater/UpdaterLog.h"

#include <algorithm>
#include <cstdlib>

namespace upd {

namespace {

constexpr const char* kRootDialog = "share/script/popup_main.xml";
constexpr const char* kUpgradeDialog = "share/script/popup_upgrade.xml";
constexpr const char* kProgressDialog = "share/script/upgrade_progressbar.xml";
constexpr const char* kSysOffDialog = "share/script/popup_sysoff.xml";
constexpr const char* kBarWidget = "upgrade_progress_bar";
constexpr int kFullWidth = 583;
// Within a running step the bar goes at most this far into the step's share.
constexpr double kStepCreep = 0.9;

#define PLOG(fmt, ...) ULOG_AT("PopupCtrl", __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

}  // namespace

// Each step owns an equal share of 580 pixels. With total 600 and 3 steps, a step has 200 ticks:
// tick 100 of the first step gives 96, waiting longer stops at 174, and finishing the step jumps
// to 193. Only stepsDone reaching steps gives 583, so time alone cannot fill the bar.
int progressWidth(int count, int total, int stepsDone, int steps, int stepStart) {
    if (steps <= 0 || total <= 0) return 2;
    if (stepsDone >= steps) return kFullWidth;
    const double stepTicks = static_cast<double>(total) / steps;
    double inStep = (count - stepStart) / stepTicks;
    inStep = std::clamp(inStep, 0.0, kStepCreep);
    int width = static_cast<int>(580.0 * (stepsDone + inStep) / steps);
    return std::clamp(width, 2, kFullWidth - 1);
}

std::string upgradeImage(const char* kind, int language) {
    const char* folder = language == 1 ? "English" : language == 2 ? "Japan" : "Korea";
    return std::string("share/images/popup/upgrade/") + folder + "/" + kind + ".png";
}

PopupCtrl::PopupCtrl(gui::DialogManager* manager) : manager_(manager) {
    progressTimer_ = std::make_unique<MMSTimer>(false);
    progressTimer_->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::show_progress_bar));
    // A failed load is only logged; showWindow() and loadChildPopupDialog() check root_ themselves
    // and return false.
    if (!loadDialog()) PLOG("%s loadDialog() Error", className_.c_str());
    if (!init()) PLOG("%s init() Error", className_.c_str());
}

PopupCtrl::~PopupCtrl() {
    progressTimer_->stop();
    progressTimer_.reset();  // joins its thread: no tick runs after this
    gui::invoke([this] {
        hideConnection_.disconnect();
        inputConnection_.disconnect();
    });
}

bool PopupCtrl::loadDialog() {
    if (!manager_) return false;
    try {
        root_ = manager_->loadDialog(kRootDialog);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", kRootDialog);
        return false;
    }
    return root_ != nullptr;
}

bool PopupCtrl::init() {
    if (!root_) return false;
    bool ok = gui::invoke([this] {
        // The popup never takes input from the windows below it.
        inputConnection_ = root_->onBeforeHandleInput.connect([](gui::Window*, MMSINPUTEVENT*) { return false; });
        hideConnection_ = root_->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onHide));
    });
    duration_ = 0;
    return ok;
}

bool PopupCtrl::loadChildPopupDialog(const std::string& file) {
    if (!manager_ || !root_) return false;
    // The popup shown before goes, with its bar.
    gui::invoke([this] { teardown(); });
    gui::Window* w = nullptr;
    try {
        w = manager_->loadDialog(file, root_);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", file.c_str());
        return false;
    }
    if (!w) return false;
    {
        std::lock_guard lock(mutex_);
        child_ = w;
    }
    yesReleased_ = false;
    noReleased_ = false;
    active_ = true;
    return true;
}

bool PopupCtrl::isShown() const { return root_ && root_->isShown(); }

gui::Window* PopupCtrl::childWindow() const {
    std::lock_guard lock(mutex_);
    return child_;
}

gui::Window* PopupCtrl::progressWindow() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

bool PopupCtrl::showWindow(bool show) {
    if (!root_) {
        PLOG("no popup window");
        return false;
    }
    bool ok = gui::invoke([this, show] {
        gui::Window* child = childWindow();
        gui::Window* progress = progressWindow();
        if (show) {
            // Clears the old time-out before setting the new one; a duration of 0 keeps the popup
            // up until it is hidden.
            root_->setTimeOut(0);
            root_->setTimeOut(duration_);
            // The order stacks the layers: the root on top of the screen, then the child, then the
            // bar raised above the child's picture.
            root_->show();
            gui::Screen::instance().setToplevel(root_);
            if (child) child->show();
            if (progress) {
                progress->show();
                progress->raiseToTop();
            }
        } else {
            if (child) {
                if (progress) progress->hide();
                child->hide();
            }
            root_->hide();  // its hide signal tears the popup down
        }
    });
    if (!ok) PLOG("popup %s dropped", show ? "show" : "hide");
    lcdRefresh();
    return ok;
}

void PopupCtrl::onHide(gui::Window*) {
    if (root_) root_->setTimeOut(0);
    teardown();
    active_ = false;
}

// The pointers are taken and cleared under the lock, but the windows are destroyed after it is
// released, so no window is hidden or destroyed with mutex_ held. A second call finds null and
// destroys nothing.
void PopupCtrl::teardown() {
    gui::Window *progress, *child;
    {
        std::lock_guard lock(mutex_);
        // A tick already under way finds its window gone and draws nothing.
        if (progressRunning_) progressTimer_->stop();
        progressRunning_ = false;
        progress = progress_;
        child = child_;
        progress_ = nullptr;
        child_ = nullptr;
        widthText_.clear();
    }
    // The bar goes first, because it was loaded with the child as its parent.
    if (progress) {
        progress->hide();
        gui::Window::destroy(progress);
    }
    if (child) {
        child->hide();
        gui::Window::destroy(child);
    }
}

bool PopupCtrl::isPopupActive() {
    // Slows a caller that asks in a loop to about ten times a second.
    bclock::sleep_ms(100);
    return active_.load();
}

bool PopupCtrl::showChild(const char* dialog, const std::string& image, int duration, const char* op) {
    if (!loadChildPopupDialog(dialog)) {
        PLOG("Catch %s: no popup %s", op, dialog);
        return false;
    }
    gui::Window* child = childWindow();
    if (!child) return false;
    // showWindow() reads this, so it has to be set before the popup is shown.
    duration_ = duration;
    child->setBackgroundImage(image);
    return true;
}

bool PopupCtrl::popup_firmware_upgrade(int seconds, int language, int steps) {
    if (!showChild(kUpgradeDialog, upgradeImage("sysup", language), 0, __func__)) return false;
    gui::Window* child = childWindow();
    gui::Window* bar = nullptr;
    try {
        bar = manager_->loadDialog(kProgressDialog, child);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", kProgressDialog);
    }
    if (!bar) {
        PLOG("Catch %s: no progress bar", __func__);
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        progress_ = bar;
        // The serial tells this window from a later one at the same address, for draws that are
        // posted and run afterwards.
        progressSerial_ = bar->getSerial();
        progressCount_ = 0;
        // Ten ticks for each second: 60 seconds give 600.
        progressTotal_ = seconds * 10;
        steps_ = steps;
        stepsDone_ = 0;
        stepStart_ = 0;
        widthText_ = "2px";
    }
    // Set to the start width before showWindow(), so the bar does not first appear at the width
    // its dialog file gives.
    drawWidth(bar, bar->getSerial(), 2, true);
    // Kept up until the sequence hides it, however long the flashing takes.
    duration_ = 0;
    {
        std::lock_guard lock(mutex_);
        // Started after the counters are set, and under the lock, so that teardown() sees the flag
        // and the timer agree.
        progressRunning_ = progressTimer_->start(progressPeriodMs_);
    }
    return showWindow(true);
}

void PopupCtrl::drawOn(gui::Window* progress, uint64_t serial, int width) {
    bool visible;
    {
        // Under the tree's lock the window is either gone from the registry
        // or cannot go until this is done.
        std::lock_guard tree(gui::Screen::instance().treeMutex());
        if (!gui::Screen::instance().isLive(progress, serial)) return;
        if (auto* img = progress->findWidget(kBarWidget)) {
            gui::Rect track = progress->getRelativeGeometry();
            gui::Rect r = img->getRelativeGeometry();
            // Scales from 583 units to the track's real width: a track of 400 and a width of 193
            // give 132. At least 1 pixel stays.
            r.w = std::max(1, static_cast<int>(static_cast<long>(track.w) * width / kFullWidth));
            img->setRelativeGeometry(r, false);
        }
        visible = progress->isVisibleOnScreen();
    }
    if (visible) gui::Screen::instance().update();
}

void PopupCtrl::drawWidth(gui::Window* progress, uint64_t serial, int width, bool wait) {
    if (!progress) return;
    // The timer's tick posts and goes on, so it does not wait for the GUI while teardown() there
    // stops the timer. The other callers wait until the bar is drawn.
    if (wait)
        gui::invoke([=] { drawOn(progress, serial, width); });
    else
        gui::post([=] { drawOn(progress, serial, width); });
}

void PopupCtrl::show_progress_bar() {
    int width, count;
    gui::Window* progress;
    uint64_t serial;
    {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        count = progressCount_;
        width = progressWidth(count, progressTotal_, stepsDone_, steps_, stepStart_);
        widthText_ = std::to_string(width) + "px";
        ++progressCount_;
        progress = progress_;
        serial = progressSerial_;
    }
    drawWidth(progress, serial, width, false);
    PLOG("WIDTH = %4d (TIMES: %4d)", width, count);
    lcdRefresh();
}

void PopupCtrl::progressStepDone() {
    int width, done;
    gui::Window* progress;
    uint64_t serial;
    {
        std::lock_guard lock(mutex_);
        if (!progress_) return;
        if (stepsDone_ < steps_) ++stepsDone_;
        // The creep of the next step starts at zero from here. With 3 steps the bar lands on 193,
        // 386 and 583; an old start would add up to 0.9 of a share.
        stepStart_ = progressCount_;
        width = progressWidth(progressCount_, progressTotal_, stepsDone_, steps_, stepStart_);
        widthText_ = std::to_string(width) + "px";
        done = stepsDone_;
        progress = progress_;
        serial = progressSerial_;
    }
    drawWidth(progress, serial, width, true);
    PLOG("WIDTH = %4d (STEP: %d)", width, done);
    lcdRefresh();
}

bool PopupCtrl::progressBarTimeOut() {
    std::string text = progressWidthText();
    // atoi stops at the "px": "583px" gives 583 and true, 582 is the cap while steps remain, and
    // the empty text after teardown() gives 0 and false.
    int n = std::atoi(text.c_str());
    PLOG("WIDTH = %s %d", text.c_str(), n);
    return n > kFullWidth - 1;
}

std::string PopupCtrl::progressWidthText() const {
    std::lock_guard lock(mutex_);
    return widthText_;
}

int PopupCtrl::progressCount() const {
    std::lock_guard lock(mutex_);
    return progressCount_;
}

bool PopupCtrl::popup_upgrade_fail(int language) {
    // A popup still up is hidden first, which tears its bar down and stops the timer.
    if (isShown()) showWindow(false);
    if (!showChild(kUpgradeDialog, upgradeImage("sysfail", language), 0, __func__)) return false;
    return showWindow(true);
}

bool PopupCtrl::popup_sys_off(int seconds, int language) {
    // Here the seconds become duration_, so this popup has a time-out, unlike the two upgrade
    // popups, which pass 0.
    if (!showChild(kSysOffDialog, upgradeImage("sysdown", language), seconds, __func__)) return false;
    return showWindow(true);
}

}  // namespace upd
