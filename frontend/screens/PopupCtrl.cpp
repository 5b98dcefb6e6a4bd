/*
 * Shows modal popups inside one shared frame: a popup's dialog is loaded from its file when asked
 * for and deleted on closing, while the frame and the loading window stay loaded. A popup
 * operation goes through present(), presentPath() and presentHere(), which closes the previous
 * dialog, loads and fills the new one, connects its buttons and shows it. When the frame hides,
 * its signal starts hideTimer, whose handler posts closeAfterHide(), and onHide() then stops the
 * timers and deletes the dialog. The steps share active, childWindow and generation, and an
 * operation that has to wait polls active on its own thread.
 */
#include "frontend/screens/PopupCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "frontend/core/SysUtils.h"

#include <cstdio>

// Reads the member name, so it works only inside PopupCtrl methods. Code that logs for a popup
// operation calls ui_printf directly with op instead, because __func__ would name the helper and
// not the operation.
#define PLOG(fmt, ...) ::dlog::ui_printf(name.c_str(), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// With the 10 ms sleep between tries in presentPath(), 500 tries give a previous popup about 5
// seconds to go away.
constexpr int kPreviousPopupTries = 500;
// The closing chain (hide timer, then the UI thread) ends within this.
constexpr int kCloseMarginMs = 1000;

// How long a waiting operation waits at most: the popup's own time-out and
// the closing chain's margin, or a minute for a popup without time-out.
int wait_bound_ms(int seconds) { return seconds > 0 ? seconds * 1000 + kCloseMarginMs : 60000; }

}  // namespace

PopupCtrl::PopupCtrl(gui::DialogManager* manager, gui::Window* handle) : dialogManager(manager), dialogHandle(handle) {
    // loadDialog() has to run before init(), which connects to the frame and looks up the
    // animation image in the windows loaded here. A failure is only logged, so later code checks
    // popupWindow and loadingWindow for null.
    if (!loadDialog()) PLOG("%s loadDialog() Error", name.c_str());
    if (!init()) PLOG("%s init() Error", name.c_str());
    silver = false;
    childWindow = nullptr;
    formatWindow = nullptr;
    countdownLabel = nullptr;
    active = false;
    eventPopupPressed = 0;
}

// The button connections are cut on the UI thread, where their slots run, before the timers and
// the members go.
PopupCtrl::~PopupCtrl() {
    gui::invoke([this] {
        yesConn.disconnect();
        noConn.disconnect();
        for (auto& c : langConn) c.disconnect();
    });
    // Timers first: none of their handlers may run on a half-destroyed object.
    hideTimer.reset();
    refreshTimer.reset();
    loadingTimer.reset();
    eventTimer.reset();
    countdownTimer.reset();
}

// Loads the two windows that stay for the object's life. An exception on the frame still lets the
// loading window be tried, but a null frame returns at once and leaves loadingWindow null.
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

// Wires the frame's signals and creates the timers without starting them. A missing window only
// skips its own part, so the timers exist even when loadDialog() failed, and onHide() can use them
// without a null check.
bool PopupCtrl::init() {
    if (popupWindow)
        gui::invoke([this] {
            popupWindow->onBeforeHandleInput.connect(
                sigc::mem_fun(*this, &PopupCtrl::popupWindow_onBeforeHandleInput));
            popupWindow->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onPopupWindowHide));
        });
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
    // The UI thread runs the closing itself: waiting there would only hold it up.
    if (gui::isUiThread()) return !active;
    // isPopupActive() sleeps 10 ms before each look, which keeps this loop from spinning. Callers
    // must not hold mutex here, since the UI thread needs it to close the popup.
    const int64_t until = bclock::mono_ms() + boundMs;
    while (isPopupActive()) {
        if (bclock::mono_ms() >= until) {
            ::dlog::ui_printf(name.c_str(), op, __LINE__, "popup still up after %d ms, not waiting longer", boundMs);
            return false;
        }
    }
    return true;
}

// ---- showing and hiding ---------------------------------------------------------------

void PopupCtrl::showWindow(bool show, bool withChild) {
    // hid is taken before showWindowHere() changes the frame's state. It stays false when there is
    // no frame or it is already hiding, and then nothing is waited for or redrawn.
    bool hid = false;
    gui::invoke([&] {
        std::lock_guard lock(mutex);
        hid = !show && popupWindow && !popupWindow->isHiding();
        showWindowHere(show, withChild);
    });
    // Waits outside the invoke and the lock, for at most 1000 ms, in case the closing was not
    // finished inside showWindowHere().
    if (hid) waitPopupEnd(__func__, kCloseMarginMs);
    if (hid || show) lcdRefresh();
}

// Must run on the UI thread under mutex. Showing takes the time-out from duration, so callers set
// that first; hiding runs the whole closing and may delete the child dialog before it returns.
void PopupCtrl::showWindowHere(bool show, bool withChild) {
    if (show) {
        if (!popupWindow) return;
        // The old time-out is stopped first, so a frame that is still up counts the new duration
        // from the start.
        popupWindow->stopTimeOut();
        popupWindow->setTimeOut(duration);
        popupWindow->show();
        popupWindow->setFocusable(true);
        gui::Screen::instance().setToplevel(popupWindow);
        // A loaded dialog takes precedence; without one the frame carries the loading window.
        gui::Window* inner = childWindow ? childWindow.load() : loadingWindow;
        if (inner) inner->show();
        // Redraws the LCD every 50 ms through refreshTimeOut() until onHide() stops the timer.
        refreshTimer->start(50);
        return;
    }
    if (!popupWindow || popupWindow->isHiding()) return;
    if (loadingWindow && loadingWindow->isShown()) loadingWindow->hide();
    gui::Window* child = childWindow;
    if (withChild && child && child->isShown()) child->hide();
    // The frame's hide signal starts the closing chain; the closing is done
    // here at once as well (the chain then finds nothing left to close), so
    // the caller finds the popup closed when this returns.
    popupWindow->hide();
    closeAfterHide();
}

// Moves the bare frame only and leaves the dialog inside as it is. A time-out of 0 means the frame
// does not close by itself; hiding it still starts the closing chain through the hide signal.
void PopupCtrl::showPopupFrame(bool show) {
    if (!popupWindow) return;
    gui::invoke([&] {
        std::lock_guard lock(mutex);
        if (show) {
            popupWindow->setTimeOut(0);
            popupWindow->show();
            gui::Screen::instance().setToplevel(popupWindow);
        } else {
            popupWindow->hide();
        }
    });
}

// Changes the running time-out of the frame but not duration, so the next showWindowHere(true,
// ...) goes back to duration.
void PopupCtrl::setParkingPopupDuration(int seconds) {
    gui::invoke([&] {
        onParking.emit(true);
        if (popupWindow) popupWindow->setTimeOut(seconds);
    });
}

bool PopupCtrl::loadChildPopupDialog(const std::string& path) {
    // The -1 means load only: presentHere() returns before it sets duration, connects buttons or
    // shows anything. active is set all the same, so the popup counts as up until it is closed.
    return presentPath(__func__, path, Kind::Notice, -1, Extra());
}

// Keeps its dialog in formatWindow, apart from childWindow, so loading it does not close the
// current popup. On failure the earlier format notice stays as it was.
bool PopupCtrl::formatNotiloadChildPopupDialog(const std::string& path) {
    bool ok = false;
    gui::invoke([&] {
        std::lock_guard lock(mutex);
        gui::Window* w = nullptr;
        try {
            w = dialogManager->loadChildDialog(path);
        } catch (const MMSDialogManagerError&) {
            PLOG("(%s) loading XML Error", path.c_str());
            PLOG("Popup Error");
            return;
        }
        if (!w) {
            PLOG("popupWindow NULL");
            PLOG("Popup Error");
            return;
        }
        // A format notice that is still loaded goes first.
        if (gui::Window* old = formatWindow.exchange(w)) delete old;
        ok = true;
    });
    return ok;
}

// For example, "popup_keep" gives share/silver_script/popup_keep.xml when bothSkins and silver are
// both set, and share/script/popup_keep.xml otherwise.
std::string PopupCtrl::dialogPath(const std::string& stem, bool bothSkins) const {
    return std::string(bothSkins && silver ? "share/silver_script/" : "share/script/") + stem + ".xml";
}

bool PopupCtrl::present(const char* op, const std::string& stem, Kind kind, bool bothSkins, int seconds,
                        const Extra& extra) {
    return presentPath(op, dialogPath(stem, bothSkins), kind, seconds, extra);
}

// Repeats presentHere() while it answers -1; 1 is success and 0 a failure that is not retried.
// Each try is a separate invoke with the sleep in between on the calling thread, so the UI thread
// stays free to close the previous popup.
bool PopupCtrl::presentPath(const char* op, const std::string& path, Kind kind, int seconds, const Extra& extra) {
    int result = -1;
    for (int i = 0; i < kPreviousPopupTries; ++i) {
        if (!gui::invoke([&] { result = presentHere(op, path, kind, seconds, extra); })) {
            result = 0;
            break;
        }
        // On the UI thread nothing can close the previous popup meanwhile.
        if (result != -1 || gui::isUiThread()) break;
        bclock::sleep_ms(10);
    }
    if (result == -1) ::dlog::ui_printf(name.c_str(), op, __LINE__, "previous popup still up, %s not shown", path.c_str());
    return result == 1;
}

int PopupCtrl::presentHere(const char* op, const std::string& path, Kind kind, int seconds, const Extra& extra) {
    // The mutex has to be recursive: hiding the frame below comes back into onPopupWindowHide()
    // and closeAfterHide(), which lock it again on this same thread.
    std::lock_guard lock(mutex);
    // The previous popup: a loaded dialog is closed now; a loading animation
    // (active without a dialog) is left for whoever hides it.
    if (childWindow) {
        showWindowHere(false, false);
        // Called even after showWindowHere(), which returns early when the frame is already hiding
        // and would then leave the old dialog loaded.
        onHide();
    }
    if (childWindow || active) return -1;
    // Set before loading, so each failing path below has to clear it again; otherwise later popups
    // would be refused as if this one were still up.
    active = true;
    // Makes a closing still pending for the previous popup stale. If that one hid at generation 4,
    // its hideTimer may fire after this step, but closeAfterHide() then compares 4 with 5 and
    // leaves the new dialog alone.
    ++generation;
    lastLoadBadFile = false;
    gui::Window* w = nullptr;
    try {
        w = dialogManager->loadChildDialog(path);
    } catch (const MMSDialogManagerError&) {
        PLOG("(%s) loading XML Error", path.c_str());
        active = false;
        lastLoadBadFile = true;
        if (seconds >= 0) ::dlog::ui_printf(name.c_str(), op, __LINE__, "Popup Error");
        return 0;
    }
    if (!w) {
        PLOG("popupWindow NULL");
        active = false;
        return 0;
    }
    // The answers are reset for each new dialog, so when it times out unanswered both flags read
    // false instead of showing the previous popup's answer.
    yesReleased = false;
    noReleased = false;
    rearCameraPopup = false;
    languageChoice = 0;
    // Matches the "10" that show_park_rec_Window() writes into its label.
    countdown = 10;
    childWindow = w;
    if (seconds < 0) return 1;  // loaded only (loadChildPopupDialog)
    duration = seconds;
    if (kind == Kind::YesNo || kind == Kind::NoOnly) {
        gui::Widget* yes = kind == Kind::YesNo ? w->findWidget("popup_yes") : nullptr;
        gui::Widget* no = w->findWidget("popup_no");
        // A question without its buttons could not be answered, so it is dropped: onHide() deletes
        // the dialog just loaded and clears active. Kind::NoOnly needs just popup_no.
        if ((kind == Kind::YesNo && !yes) || !no) {
            ::dlog::ui_printf(name.c_str(), op, __LINE__, "Popup Error");
            onHide();
            return 0;
        }
        if (yes) yesConn = yes->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onYesRelease));
        noConn = no->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onNoRelease));
    } else if (kind == Kind::Language) {
        const char* names[] = {"setting-korean", "setting-english", "setting-japanese"};
        for (int i = 0; i < 3; ++i)
            if (gui::Widget* b = w->findWidget(names[i]))
                langConn[i] = b->onReleased.connect(sigc::mem_fun(*this, &PopupCtrl::onLanguageRelease));
    }
    // Runs before the dialog is shown, so the texts and images are in place at its first drawing;
    // the fill functions pass false for redraw.
    if (extra.fill) extra.fill(w);
    showWindowHere(true, false);
    if (extra.parking) onParking.emit(true);
    if (extra.rearCamera) rearCameraPopup = true;
    return 1;
}

// ---- the popups ---------------------------------------------------------------------------

#define NOTICE(fn, stem)                                                 \
    bool PopupCtrl::fn(int seconds) { return present(__func__, stem, Kind::Notice, true, seconds); }
// These return once the question is on screen, not once it is answered. The caller waits until
// isPopupActive() is false and then reads isYesReleased().
#define YESNO(fn, stem)                                                  \
    bool PopupCtrl::fn(int seconds) { return present(__func__, stem, Kind::YesNo, true, seconds); }

// Inside the macros __func__ is the generated method's own name, which is what the log then shows.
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
    // The false for bothSkins loads this dialog from share/script even under the silver theme.
    return present(__func__, "popup_check_mmc_empty", Kind::Notice, false, seconds);
}

bool PopupCtrl::popup_keep(int seconds) {
    if (!present(__func__, "popup_keep", Kind::Notice, true, seconds)) return false;
    // Blocks the caller until the popup closes; 3 seconds gives a bound of 3 * 1000 + 1000 = 4000
    // ms. The result says only that the popup was shown, so it is true even if the wait ran out.
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_lcd_off(int seconds) {
    if (!present(__func__, "popup_lcd_off", Kind::Notice, true, seconds)) return false;
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_protect_shutdown(int seconds) {
    if (!present(__func__, "popup_protect_shutdown", Kind::Notice, true, seconds)) return false;
    waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

// Ignores the duration it is given: 0 sets no time-out, so the popup stays until something closes
// it, and the caller waits for at most 60000 ms.
bool PopupCtrl::popup_tvout(int /*seconds*/) {
    if (!present(__func__, "popup_tvout", Kind::Notice, true, 0)) return false;
    waitPopupEnd(__func__, wait_bound_ms(0));
    return true;
}

bool PopupCtrl::popup_rcam_out(int seconds) {
    Extra e;
    e.rearCamera = true;
    return present(__func__, "popup_rcam_out", Kind::Notice, true, seconds, e);
}

bool PopupCtrl::popup_rcam_in(int seconds) {
    Extra e;
    e.rearCamera = true;
    return present(__func__, "popup_rcam_in", Kind::Notice, true, seconds, e);
}

bool PopupCtrl::popup_parking(int seconds) {
    Extra e;
    // The matching onParking(false) comes from onHide(), which recognises the parking dialogs by
    // their window names. Renaming the window in the dialog file would lose that signal.
    e.parking = true;
    return present(__func__, "popup_parking", Kind::Notice, true, seconds, e);
}

bool PopupCtrl::popup_parking_mode(int seconds, int cutVoltOff) {
    Extra e;
    e.parking = true;
    e.fill = [cutVoltOff](gui::Window* w) {
        w->setBackgroundImage(cutVoltOff == 1 ? "share/images/popup/popup_parking_cutvoltoff.png"
                                              : "share/images/popup/popup_parking_mode.png",
                              false);
    };
    return present(__func__, "popup_parking_mode", Kind::Notice, true, seconds, e);
}

bool PopupCtrl::popup_shutdown(int seconds, int kind) {
    // Kind 1 selects the parking picture, 2 and 3 share the restart picture, and any other value
    // gets the plain shutdown picture.
    const char* image = kind == 1                  ? "share/images/popup/popup_parking_shutdown.png"
                        : (kind == 2 || kind == 3) ? "share/images/popup/popup_rcam_in_restart.png"
                                                   : "share/images/popup/popup_shutdown.png";
    Extra e;
    e.fill = [image](gui::Window* w) { w->setBackgroundImage(image, false); };
    return present(__func__, "popup_shutdown", Kind::Notice, true, seconds, e);
}

bool PopupCtrl::popup_use_general(int seconds, const std::string& imagePath) {
    Extra e;
    e.fill = [imagePath](gui::Window* w) { w->setBackgroundImage(imagePath, false); };
    return present(__func__, "popup_general", Kind::Notice, false, seconds, e);
}

bool PopupCtrl::popup_save_check(int seconds, bool wait) {
    if (!present(__func__, "popup_save_set", Kind::Notice, true, seconds)) return false;
    if (wait) waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

bool PopupCtrl::popup_save_reboot(int seconds, bool wait) {
    if (!present(__func__, "popup_save_reboot", Kind::Notice, true, seconds)) return false;
    if (wait) waitPopupEnd(__func__, wait_bound_ms(seconds));
    return true;
}

// Its answer takes a path of its own: the press sets eventPopupPressed, the release in answer()
// starts eventTimer, and evtCountWindow() emits onEventCount(true) for a yes and hides the frame.
// onHide() later emits false, also after a no or a time-out.
bool PopupCtrl::show_event_Window(int seconds, int count) {
    Extra e;
    e.fill = [count](gui::Window* w) {
        if (auto* l = w->find<gui::Label>("evt_cnt")) {
            l->setText(std::to_string(count), false);
            l->setColor(gui::Color{255, 255, 255, 255}, false);
        }
    };
    return present(__func__, "popup_event_file", Kind::YesNo, true, seconds, e);
}

bool PopupCtrl::popup_voltage_cut(int seconds, const std::string& text1, const std::string& text2,
                                  const std::string& imagePath) {
    Extra e;
    // Capturing by reference works because present() runs the fill before it returns, while the
    // caller's strings still exist.
    e.fill = [&](gui::Window* w) {
        if (auto* l = w->find<gui::Label>("popup-l-label1")) l->setText(text1, false);
        if (auto* l = w->find<gui::Label>("popup-l-label2")) l->setText(text2, false);
        if (auto* i = w->find<gui::Image>("popup-l-img")) i->setImage(imagePath, false);
    };
    return present(__func__, "popup_voltage_cut", Kind::YesNo, true, seconds, e);
}

bool PopupCtrl::show_park_rec_Window(int seconds) {
    Extra e;
    e.fill = [this](gui::Window* w) {
        // Kept for countdownTimeOut(). The label belongs to the dialog, so onHide() clears this
        // pointer before deleting the dialog.
        countdownLabel = w->find<gui::Label>("countdown");
        if (countdownLabel) countdownLabel->setText("10", false);
    };
    if (!present(__func__, "popup_park_rec", Kind::NoOnly, true, seconds, e)) return false;
    countdownTimer->start(1000);
    return true;
}

bool PopupCtrl::showLangOptionWindow() {
    if (!present(__func__, "sys_language", Kind::Language, true, 10)) return false;
    // The dialog has 10 seconds, so the wait is bounded at 11000 ms. True does not mean that a
    // language was picked; isYesReleased() tells that.
    waitPopupEnd(__func__, wait_bound_ms(10));
    return true;
}

bool PopupCtrl::popup_start_format(int seconds) {
    if (!formatNotiloadChildPopupDialog(dialogPath("popup_start_format", true))) return false;
    gui::invoke([&] {
        std::lock_guard lock(mutex);
        duration = seconds;
        // With no dialog in childWindow this shows the frame with the loading window, and the
        // format notice is then shown after it.
        showWindowHere(true, false);
        gui::Window* f = formatWindow;
        if (!f) {
            PLOG("Popup Error");
            return;
        }
        f->show();
    });
    return true;
}

bool PopupCtrl::showloadingWindow(int seconds) {
    duration = seconds;
    if (!loadingWindow) {
        PLOG("Popup Error");
        return true;
    }
    gui::invoke([&] {
        std::lock_guard lock(mutex);
        // active without a childWindow marks the loading animation. presentHere() answers -1 for
        // it, so another popup has to wait until the animation is hidden.
        active = true;
        // Without a new generation, the late closing of an earlier popup could stop this
        // animation.
        ++generation;
        showWindowHere(true, false);
        loadingWindow->raiseToTop();
        loadingTimer->start(100);
    });
    return true;
}

// ---- slots ------------------------------------------------------------------------------------

void PopupCtrl::onYesRelease(gui::Widget*) { answer(yesReleased); }

void PopupCtrl::onNoRelease(gui::Widget*) { answer(noReleased); }

// Button slots and the frame's input filter run on the UI thread.
void PopupCtrl::answer(std::atomic<bool>& released) {
    std::lock_guard lock(mutex);
    // The answer is set before the wait ends, so a waiting caller never reads
    // "no" for "yes".
    released = true;
    // Set by the frame's input filter when the press fell on the event-count dialog. The rest is
    // left to eventTimer, so onEventCount is not emitted from inside the button's own signal.
    if (eventPopupPressed == 1) {
        eventPopupPressed = 0;
        active = false;
        eventTimer->start(1);
        return;
    }
    // The dialog is hidden but not deleted, because this runs inside the signal of one of its
    // buttons. childWindow stays set, so onHide() can still find and delete it.
    if (gui::Window* c = childWindow) c->hide();
    active = false;
}

void PopupCtrl::onLanguageRelease(gui::Widget* w) {
    std::lock_guard lock(mutex);
    const std::string n = w ? w->getName() : "";
    if (n == "setting-korean") languageChoice = 0;
    if (n == "setting-english") languageChoice = 1;
    if (n == "setting-japanese") languageChoice = 2;
    if (n == "setting-russian") languageChoice = 3;
    // Marks that a choice was made. languageChoice alone cannot tell, since its reset value 0 is
    // also the value for setting-korean.
    yesReleased = true;
    if (gui::Window* c = childWindow) c->hide();
    active = false;
}

// Sees a press before the frame handles it, so eventPopupPressed is already right when the release
// reaches answer(). Other events and a frame without a dialog are passed over.
bool PopupCtrl::popupWindow_onBeforeHandleInput(gui::Window*, MMSINPUTEVENT* event) {
    std::lock_guard lock(mutex);
    gui::Window* child = childWindow;
    if (!event || event->type != MMSINPUT_BUTTONPRESS || !child) return false;
    onParking.emit(true);
    const std::string& n = child->getName();
    if (n == "popup_event_count_window")
        eventPopupPressed = 1;
    else if (n == "popup_mycar_guide_window")
        showWindowHere(false, true);
    else
        eventPopupPressed = 0;
    return false;
}

// The frame hid (UI thread, inside its hide): the closing runs a moment
// later, off the hide. Every hide restarts the chain, so none is lost while
// a closing runs.
void PopupCtrl::onPopupWindowHide(gui::Window*) {
    std::lock_guard lock(mutex);
    // Remembers which popup this hide belongs to, for the comparison in closeAfterHide().
    hiddenGeneration = generation;
    hideTimer->start(1);
}

void PopupCtrl::hideTimeOut() {
    gui::post([this] { closeAfterHide(); });
}

void PopupCtrl::closeAfterHide() {
    std::lock_guard lock(mutex);
    // A popup shown since the hide is not closed by it.
    if (hiddenGeneration != generation || (popupWindow && popupWindow->isShown())) return;
    onHide();
}

// May run twice for one popup, first directly from showWindowHere() and again from hideTimer. The
// second run finds childWindow and formatWindow null, so nothing is deleted twice and the closing
// signals go out once.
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
        if (child->isShown()) child->hide();
        // Deleting the dialog returns its images to the image manager.
        delete child;
    }
    if (gui::Window* f = formatWindow.exchange(nullptr)) {
        if (f->isShown()) f->hide();
        delete f;
    }
    // Cleared last, so a caller waiting out a timed-out popup goes on only after its dialog is
    // deleted. For an answered popup answer() has already cleared it.
    active = false;
    rearCameraPopup = false;
}

void PopupCtrl::refreshTimeOut() { lcdRefresh(); }

void PopupCtrl::updateTimeOut() {
    if (!loadingWindow || !loadingWindow->isShown()) return;
    // The frame number runs from 1 to 8 and wraps: 3 draws loading03.png and leaves 4, 8 draws
    // loading08.png and leaves 1. A value outside the range draws nothing, and 0 moves on to 1.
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
    // eventTimer is created with false, unlike hideTimer, and is stopped here so that one answer
    // is handled once.
    eventTimer->stop();
    gui::post([this] {
        std::lock_guard lock(mutex);
        PLOG("release yes:%d, no:%d", yesReleased ? 1 : 0, noReleased ? 1 : 0);
        // The answer goes out before the closing chain reports the dialog gone.
        if (yesReleased) onEventCount.emit(true);
        if (popupWindow) popupWindow->hide();
    });
}

void PopupCtrl::countdownTimeOut() {
    gui::post([this] {
        std::lock_guard lock(mutex);
        // The first tick turns 10 into 9 and the ninth shows 1; the tenth reaches 0, stops the
        // timer and leaves the label at 1. The count does not close the popup, which ends by its
        // own time-out or the no button.
        int left = --countdown;
        if (left > 0) {
            // A tick posted just before the popup closed can still run afterwards; the label is
            // null by then.
            if (countdownLabel) countdownLabel->setText(std::to_string(left), true);
            lcdRefresh();
        } else {
            countdownTimer->stop();
        }
    });
}
