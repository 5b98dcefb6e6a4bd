#include "frontend/screens/PopupCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "framework/screen.h"
#include "frontend/core/SysUtils.h"

#include <cstdio>

#define PLOG(fmt, ...) ::dlog::ui_printf(name.c_str(), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kPreviousPopupTries = 500;
constexpr int kHideWaitMs = 5000;

// How long a waiting operation waits at most: the popup's own time-out and a
// margin, or a minute for a popup without time-out.
int wait_bound_ms(int seconds) { return seconds > 0 ? seconds * 1000 + 5000 : 60000; }

}  // namespace

PopupCtrl::PopupCtrl(gui::DialogManager* manager, gui::Window* handle) : dialogManager(manager), dialogHandle(handle) {
    if (!loadDialog()) PLOG("%s loadDialog() Error", name.c_str());
    if (!init()) PLOG("%s init() Error", name.c_str());
    silver = false;
    childWindow = nullptr;
    formatWindow = nullptr;
    countdownLabel = nullptr;
    active = false;
    eventPopupPressed = 0;
}

PopupCtrl::~PopupCtrl() {
    yesConn.disconnect();
    noConn.disconnect();
    for (auto& c : langConn) c.disconnect();
    // Timers first: none of their handlers may run on a half-destroyed object.
    hideTimer.reset();
    refreshTimer.reset();
    loadingTimer.reset();
    eventTimer.reset();
    countdownTimer.reset();
}

bool PopupCtrl::loadDialog() {
    const char* frame = "share/script/popup_main.xml";
    const char* loading = "share/script/popup_loading.xml";
    bool ok = true;
    try {
        popupWindow = dialogManager->loadDialog(frame, dialogHandle);
        if (!popupWindow) return false;
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", frame);
        ok = false;
    }
    try {
        loadingWindow = dialogManager->loadChildDialog(loading);
        if (!loadingWindow) {
            PLOG("popupLoadWindow NULL");
            return false;
        }
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", loading);
        ok = false;
    }
    return ok;
}

bool PopupCtrl::init() {
    if (popupWindow) {
        popupWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &PopupCtrl::popupWindow_onBeforeHandleInput));
        popupWindow->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onPopupWindowHide));
    }
    if (!hideTimer) {
        hideTimer = std::make_unique<MMSTimer>(true);
        hideTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::hideTimeOut));
    }
    if (loadingWindow) loadingImage = loadingWindow->find<gui::Image>("popup_loading");
    loadingTimer = std::make_unique<MMSTimer>(false);
    loadingTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::updateTimeOut));
    eventTimer = std::make_unique<MMSTimer>(false);
    eventTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::evtCountWindow));
    countdownTimer = std::make_unique<MMSTimer>(false);
    countdownTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::countdownTimeOut));
    refreshTimer = std::make_unique<MMSTimer>(false);
    refreshTimer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::refreshTimeOut));
    duration = 0;
    return true;
}

// ---- queries --------------------------------------------------------------------

bool PopupCtrl::isPopupActive() {
    bclock::sleep_ms(10);
    return active;
}

bool PopupCtrl::isShown() const { return popupWindow && popupWindow->isShown(); }

bool PopupCtrl::waitPopupEnd(const char* op, int boundMs) {
    for (int waited = 0; isPopupActive(); waited += 10) {
        if (waited >= boundMs) {
            ::dlog::ui_printf(name.c_str(), op, __LINE__, "popup still up after %d ms, not waiting longer", boundMs);
            return false;
        }
    }
    return true;
}

// ---- showing and hiding ---------------------------------------------------------------

void PopupCtrl::showWindow(bool show, bool withChild) {
    if (show) {
        if (!popupWindow) {
            lcdRefresh();
            return;
        }
        popupWindow->stopTimeOut();
        popupWindow->setTimeOut(duration);
        popupWindow->show();
        popupWindow->waitUntilShown();
        popupWindow->setFocusable(true);
        gui::Screen::instance().setToplevel(popupWindow);
        gui::Window* inner = childWindow ? childWindow.load() : loadingWindow;
        if (inner) {
            inner->show();
            inner->waitUntilShown();
        }
        refreshTimer->start(50);
        lcdRefresh();
        return;
    }
    if (!popupWindow || popupWindow->isHiding()) return;
    if (loadingWindow && loadingWindow->isShown()) {
        loadingWindow->hide();
        loadingWindow->waitUntilHidden();
    }
    gui::Window* child = childWindow;
    if (withChild && child && child->isShown()) {
        child->hide();
        child->waitUntilHidden();
    }
    popupWindow->hide();
    waitPopupEnd(__func__, kHideWaitMs);
    lcdRefresh();
}

void PopupCtrl::showPopupFrame(bool show) {
    if (!popupWindow) return;
    if (show) {
        popupWindow->setTimeOut(0);
        popupWindow->show();
        popupWindow->waitUntilShown();
        gui::Screen::instance().setToplevel(popupWindow);
    } else {
        popupWindow->hide();
        popupWindow->waitUntilHidden();
    }
}

void PopupCtrl::setParkingPopupDuration(int seconds) {
    onParking.emit(true);
    if (popupWindow) popupWindow->setTimeOut(seconds);
}

bool PopupCtrl::loadChildPopupDialog(const std::string& path) {
    lastLoadBadFile = false;
    bool got = false;
    for (int i = 0; i < kPreviousPopupTries && !got; ++i) {
        if (childWindow) {
            showWindow(false, false);
            continue;
        }
        bool idle = false;
        if (active.compare_exchange_strong(idle, true)) {
            got = true;
            break;
        }
        bclock::sleep_ms(10);
    }
    if (!got) {
        PLOG("previous popup still up, %s not shown", path.c_str());
        return false;
    }
    gui::Window* w = nullptr;
    try {
        w = dialogManager->loadChildDialog(path);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", path.c_str());
        active = false;
        lastLoadBadFile = true;
        return false;
    }
    if (!w) {
        PLOG("popupWindow NULL");
        active = false;
        return false;
    }
    yesReleased = false;
    noReleased = false;
    rearCameraPopup = false;
    languageChoice = 0;
    countdown = 10;
    childWindow = w;
    return true;
}

bool PopupCtrl::formatNotiloadChildPopupDialog(const std::string& path) {
    gui::Window* w = nullptr;
    try {
        w = dialogManager->loadChildDialog(path);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", path.c_str());
        PLOG("Popup Error");
        return false;
    }
    if (!w) {
        PLOG("popupWindow NULL");
        PLOG("Popup Error");
        return false;
    }
    formatWindow = w;
    return true;
}

std::string PopupCtrl::dialogPath(const std::string& stem, bool bothSkins) const {
    return std::string(bothSkins && silver ? "share/silver_script/" : "share/script/") + stem + ".xml";
}

bool PopupCtrl::showDialog(const char* op, const std::string& stem, Kind kind, bool bothSkins, int seconds) {
    if (!loadChildPopupDialog(dialogPath(stem, bothSkins))) {
        if (lastLoadBadFile) ::dlog::ui_printf(name.c_str(), op, __LINE__, "Popup Error");
        return false;
    }
    duration = seconds;
    gui::Window* child = childWindow;
    if (kind == Kind::YesNo || kind == Kind::NoOnly) {
        gui::Widget* yes = kind == Kind::YesNo ? child->findWidget("popup_yes") : nullptr;
        gui::Widget* no = child->findWidget("popup_no");
        if ((kind == Kind::YesNo && !yes) || !no) {
            ::dlog::ui_printf(name.c_str(), op, __LINE__, "Popup Error");
            onHide();
            return false;
        }
        if (yes) yesConn = yes->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onYesRelease));
        noConn = no->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onNoRelease));
    } else if (kind == Kind::Language) {
        const char* names[] = {"setting-korean", "setting-english", "setting-japanese"};
        for (int i = 0; i < 3; ++i)
            if (gui::Widget* b = child->findWidget(names[i]))
                langConn[i] = b->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onLanguageRelease));
    }
    return true;
}

// ---- the popups ---------------------------------------------------------------------------

#define NOTICE(fn, stem)                                              \
    bool PopupCtrl::fn(int seconds) {                                 \
        if (!showDialog(__func__, stem, Kind::Notice, true, seconds)) \
            return false;                                             \
        showWindow(true, false);                                      \
        return true;                                                  \
    }
#define YESNO(fn, stem)                                              \
    bool PopupCtrl::fn(int seconds) {                                \
        if (!showDialog(__func__, stem, Kind::YesNo, true, seconds)) \
            return false;                                            \
        showWindow(true, false);                                     \
        return true;                                                 \
    }

NOTICE(popup_booting, "popup_booting")
NOTICE(popup_c1_booting, "popup_c1_booting")
NOTICE(popup_set_factory, "popup_set_factory")
NOTICE(popup_in_mmc, "popup_in_mmc")
NOTICE(popup_set_ldws, "popup_set_ldws")
NOTICE(popup_stop_drive, "popup_stop_drive")
NOTICE(popup_start_drive, "popup_start_drive")
NOTICE(popup_keep_empty, "popup_keep_empty")
NOTICE(popup_keep_replace, "popup_keep_replace")
NOTICE(popup_gps_conn, "popup_gps_conn")
NOTICE(popup_mmc_error, "popup_mmc_error")
NOTICE(popup_check_mmc, "popup_check_mmc")
NOTICE(popup_mycar_guide, "popup_mycar_guide")
YESNO(popup_mmc_data, "popup_mmc_data")
YESNO(popup_mmc_ratio, "popup_mmc_ratio")
YESNO(popup_factory_reset, "popup_factory_reset")
YESNO(popup_damage_ffat, "popup_damage_ffat")
YESNO(popup_keep_full, "popup_keep_full")
YESNO(show_format_Window, "popup_mmc_format")

bool PopupCtrl::popup_check_mmc_empty(int seconds) {
    if (!showDialog(__func__, "popup_check_mmc_empty", Kind::Notice, false, seconds)) return false;
    showWindow(true, false);
    return true;
}

bool PopupCtrl::popup_keep(int seconds) {
    if (!showDialog(__func__, "popup_keep", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_lcd_off(int seconds) {
    if (!showDialog(__func__, "popup_lcd_off", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_protect_shutdown(int seconds) {
    if (!showDialog(__func__, "popup_protect_shutdown", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_tvout(int /*seconds*/) {
    if (!showDialog(__func__, "popup_tvout", Kind::Notice, true, 0)) return false;
    showWindow(true, false);
    waitPopupEnd(__func__, wait_bound_ms(0));
    return true;
}

bool PopupCtrl::popup_rcam_out(int seconds) {
    if (!showDialog(__func__, "popup_rcam_out", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    rearCameraPopup = true;
    return true;
}

bool PopupCtrl::popup_rcam_in(int seconds) {
    if (!showDialog(__func__, "popup_rcam_in", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    rearCameraPopup = true;
    return true;
}

bool PopupCtrl::popup_parking(int seconds) {
    if (!showDialog(__func__, "popup_parking", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    onParking.emit(true);
    return true;
}

bool PopupCtrl::popup_parking_mode(int seconds, int cutVoltOff) {
    if (!showDialog(__func__, "popup_parking_mode", Kind::Notice, true, seconds)) return false;
    childWindow.load()->setBackgroundImage(cutVoltOff == 1 ? "share/images/popup/popup_parking_cutvoltoff.png"
                                                           : "share/images/popup/popup_parking_mode.png",
                                           false);
    showWindow(true, false);
    onParking.emit(true);
    return true;
}

bool PopupCtrl::popup_shutdown(int seconds, int kind) {
    if (!showDialog(__func__, "popup_shutdown", Kind::Notice, true, seconds)) return false;
    const char* image = kind == 1                ? "share/images/popup/popup_parking_shutdown.png"
                        : (kind == 2 || kind == 3) ? "share/images/popup/popup_rcam_in_restart.png"
                                                   : "share/images/popup/popup_shutdown.png";
    childWindow.load()->setBackgroundImage(image, false);
    showWindow(true, false);
    return true;
}

bool PopupCtrl::popup_use_general(int seconds, const std::string& imagePath) {
    if (!showDialog(__func__, "popup_general", Kind::Notice, false, seconds)) return false;
    childWindow.load()->setBackgroundImage(imagePath, false);
    showWindow(true, false);
    return true;
}

bool PopupCtrl::popup_save_check(int seconds, bool wait) {
    if (!showDialog(__func__, "popup_save_set", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    if (wait) waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_save_reboot(int seconds, bool wait) {
    if (!showDialog(__func__, "popup_save_reboot", Kind::Notice, true, seconds)) return false;
    showWindow(true, false);
    if (wait) waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::show_event_Window(int seconds, int count) {
    if (!showDialog(__func__, "popup_event_file", Kind::YesNo, true, seconds)) return false;
    if (auto* l = childWindow.load()->find<gui::Label>("evt_cnt")) {
        l->setText(std::to_string(count), false);
        l->setColor(gui::Color{255, 255, 255, 255}, false);
    }
    showWindow(true, false);
    return true;
}

bool PopupCtrl::popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2,
                                  const std::string& imagePath) {
    if (!showDialog(__func__, "popup_voltage_cut", Kind::YesNo, true, seconds)) return false;
    gui::Window* child = childWindow;
    if (auto* l = child->find<gui::Label>("popup-l-label1")) l->setText(text1, false);
    if (auto* l = child->find<gui::Label>("popup-l-label2")) l->setText(text2, false);
    if (auto* i = child->find<gui::Image>("popup-l-img")) i->setImage(imagePath, false);
    showWindow(true, false);
    return true;
}

bool PopupCtrl::show_park_rec_Window(int seconds) {
    if (!showDialog(__func__, "popup_park_rec", Kind::NoOnly, true, seconds)) return false;
    countdownLabel = childWindow.load()->find<gui::Label>("countdown");
    if (countdownLabel) countdownLabel->setText("10", false);
    showWindow(true, false);
    countdownTimer->start(1000);
    return true;
}

bool PopupCtrl::showLangOptionWindow() {
    if (!showDialog(__func__, "sys_language", Kind::Language, true, 10)) return false;
    showWindow(true, false);
    waitPopupEnd(__func__, wait_bound_ms(10));
    return true;
}

bool PopupCtrl::popup_start_format(int seconds) {
    if (!formatNotiloadChildPopupDialog(dialogPath("popup_start_format", true))) return false;
    duration = seconds;
    showWindow(true, false);
    gui::Window* f = formatWindow;
    if (!f) {
        PLOG("Popup Error");
        return true;
    }
    f->show();
    f->waitUntilShown();
    return true;
}

bool PopupCtrl::showloadingWindow(int seconds) {
    duration = seconds;
    if (!loadingWindow) {
        PLOG("Popup Error");
        return true;
    }
    active = true;
    showWindow(true, false);
    loadingWindow->raiseToTop();
    loadingTimer->start(100);
    return true;
}

// ---- slots ------------------------------------------------------------------------------------

void PopupCtrl::onYesRelease(gui::Widget*) { answer(yesReleased); }

void PopupCtrl::onNoRelease(gui::Widget*) { answer(noReleased); }

void PopupCtrl::answer(std::atomic<bool>& released) {
    // The answer is set before the wait ends, so a waiting caller never reads
    // "no" for "yes".
    released = true;
    if (eventPopupPressed == 1) {
        eventPopupPressed = 0;
        active = false;
        eventTimer->start(1);
        return;
    }
    active = false;
    if (gui::Window* c = childWindow) c->hide();
}

void PopupCtrl::onLanguageRelease(gui::Widget* w) {
    const std::string n = w ? w->getName() : "";
    if (n == "setting-korean") languageChoice = 0;
    if (n == "setting-english") languageChoice = 1;
    if (n == "setting-japanese") languageChoice = 2;
    if (n == "setting-russian") languageChoice = 3;
    yesReleased = true;
    active = false;
    if (gui::Window* c = childWindow) c->hide();
}

bool PopupCtrl::popupWindow_onBeforeHandleInput(gui::Window*, MMSINPUTEVENT* event) {
    gui::Window* child = childWindow;
    if (!event || event->type != MMSINPUT_BUTTONPRESS || !child) return false;
    onParking.emit(true);
    const std::string& n = child->getName();
    if (n == "popup_event_count_window")
        eventPopupPressed = 1;
    else if (n == "popup_mycar_guide_window")
        showWindow(false, true);
    else
        eventPopupPressed = 0;
    return false;
}

void PopupCtrl::onPopupWindowHide(gui::Window*) {
    if (!hideTimer->isRunning()) hideTimer->start(1);
}

void PopupCtrl::hideTimeOut() {
    if (!mutex.try_lock()) return;
    onHide();
    mutex.unlock();
}

void PopupCtrl::onHide() {
    refreshTimer->stop();
    if (popupWindow) {
        popupWindow->stopTimeOut();
        popupWindow->setTimeOut(0);
    }
    loadingTimer->stop();
    countdownTimer->stop();
    yesConn.disconnect();
    noConn.disconnect();
    for (auto& c : langConn) c.disconnect();
    countdownLabel = nullptr;
    if (gui::Window* child = childWindow.exchange(nullptr)) {
        const std::string n = child->getName();
        if (n == "popup_parking_window" || n == "popup_parking_mode_window") onParking.emit(false);
        if (n == "popup_event_count_window") onEventCount.emit(false);
        if (child->isShown()) {
            child->hide();
            child->waitUntilHidden();
        }
        // Deleting the dialog returns its images to the image manager.
        delete child;
    }
    if (gui::Window* f = formatWindow.exchange(nullptr)) {
        if (f->isShown()) {
            f->hide();
            f->waitUntilHidden();
        }
        delete f;
    }
    active = false;
    rearCameraPopup = false;
}

void PopupCtrl::refreshTimeOut() { lcdRefresh(); }

void PopupCtrl::updateTimeOut() {
    if (!loadingWindow || !loadingWindow->isShown()) return;
    int frame = g_loadingFrame;
    if (frame >= 1 && frame <= 8 && loadingImage) {
        char path[64];
        std::snprintf(path, sizeof path, "share/images/popup/loading/loading%02d.png", frame);
        loadingImage->setImage(path, true);
    }
    lcdRefresh();
    g_loadingFrame = frame >= 8 ? 1 : frame + 1;
}

void PopupCtrl::evtCountWindow() {
    PLOG("release yes:%d, no:%d", yesReleased ? 1 : 0, noReleased ? 1 : 0);
    eventTimer->stop();
    // The answer goes out before the closing chain reports the dialog gone.
    if (yesReleased) onEventCount.emit(true);
    if (popupWindow) popupWindow->hide();
}

void PopupCtrl::countdownTimeOut() {
    int left = --countdown;
    if (left > 0) {
        if (countdownLabel) countdownLabel->setText(std::to_string(left), true);
        lcdRefresh();
    } else {
        countdownTimer->stop();
    }
}
