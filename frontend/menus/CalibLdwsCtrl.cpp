/*
 * Runs the lane calibration screen, where lines and tire marks are moved by arrow buttons or
 * placed from the recorder's measurements. show loads the windows; a touch passes the window
 * filter, which records an index and starts the input timer, and that timer's handler performs the
 * action. The poll timer reads the recorder's shared result and posts its redraws and completion
 * through the same input gate, so one action runs at a time. Positions live in the model m under
 * modelMutex until setSysInfoT copies them to the settings and sends them to the recorder. An
 * automatic run that is cancelled reloads the model from the settings instead.
 */
#include "frontend/menus/CalibLdwsCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/dialog_manager.h"
#include "framework/image_manager.h"
#include "framework/mms_error.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuPage.h"
#include "frontend/screens/PopupCtrl.h"

#include <cstdio>
#include <cstring>

#define CLOG(fmt, ...) ULOG("CalibLdwsCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kScript = "share/script/";
constexpr const char* kImages = "share/images/calibration/";
// The model works in the 800x480 panel space and the windows in 480x272 pixels; the conversion
// functions below go between the two.
constexpr int kLcdW = 480, kLcdH = 272, kPanelW = 800, kPanelH = 480;
// The zone of the two top-bar buttons reaches this far down.
constexpr int kTopZoneHeight = 110;
// How many reads of the lane result the poll makes for one consistent copy.
constexpr int kResultReads = 5;
// Words of the lane result the handshake reads.
constexpr int kLaneType = 1, kCalibState = 2, kProvLeft = 5, kProvRight = 9, kCalLeft = 37, kCalRight = 38;
// The first two are values of the state word, the last a value of the lane type word.
constexpr int32_t kCalibrating = 176, kCalibComplete = 240, kBothLanes = 4;

// Without a queue object the message is skipped, and a failed send is not reported to the caller.
void send(int32_t id, int32_t value, long mailbox = MSGQ_SYSTEM) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(mailbox, id, value);
}

void sleepMs(int ms) { bclock::sleep_ms(ms); }

// One copy of the lane result that two reads in a row agree on; the
// recorder rewrites the segment whole for every frame, without a lock.
bool readLaneResult(int32_t (&out)[LDWS_RESULT_SIZE / 4]) {
    const void* shm = g_ldwsShm;
    if (!shm) return false;
    int32_t again[LDWS_RESULT_SIZE / 4];
    std::memcpy(out, shm, sizeof out);
    // A mismatch makes the newer copy the reference for the next read. If the first copy is A and
    // the next two reads are B, the first pass replaces A with B and the second returns true.
    for (int i = 0; i < kResultReads; ++i) {
        std::memcpy(again, shm, sizeof again);
        if (std::memcmp(out, again, sizeof out) == 0) return true;
        std::memcpy(out, again, sizeof out);
    }
    // The buffer now holds a copy that no second read confirmed, so callers must not use it; the
    // poll skips that tick.
    return false;
}

}  // namespace

// Only registers the controller and puts it in its idle state. The windows, the images and the
// poll timer come with show(true).
CalibLdwsCtrl::CalibLdwsCtrl() {
    name = "CalibLdwsCtrl";
    g_ctrlList.push_back(this);
    disableTimeOutEvent();
    disableInputTimer();
    pendingIndex = None;
    input.release();
    automaticMode = false;
}

CalibLdwsCtrl::~CalibLdwsCtrl() { releaseHere(); }

// Multiplying before dividing keeps the precision of integer maths: 401 gives 192480 / 800 = 240.
// The fraction is dropped, so 400 and 401 share a pixel and fromLcdX(240) returns 400. Keep
// positions in panel units and convert only to draw.
int CalibLdwsCtrl::toLcdX(int v) { return v * kLcdW / kPanelW; }
int CalibLdwsCtrl::toLcdY(int v) { return v * kLcdH / kPanelH; }
int CalibLdwsCtrl::fromLcdX(int v) { return v * kPanelW / kLcdW; }

// loadDialog stores the window of file i in windows[i], so the order here has to follow the values
// of WindowId.
const std::array<const char*, CalibLdwsCtrl::WindowCount>& CalibLdwsCtrl::dialogFiles() {
    static const std::array<const char*, WindowCount> files{"ldws_top.xml",    "ldws_body.xml",  "ldws_bottom.xml",
                                                            "ldws_vanish.xml", "ldws_bonnet.xml", "ldws_ltire.xml",
                                                            "ldws_rtire.xml"};
    return files;
}

std::vector<std::string> CalibLdwsCtrl::imageTable() {
    std::vector<std::string> files;
    for (const char* f : {"bline_n.png", "bline_p.png", "bottom_sub.png", "cancle_n.png", "cancle_p.png", "down_n.png",
                          "down_p.png", "horizontal.png", "left_n.png", "left_p.png", "ltire_n.png", "ltire_p.png",
                          "narrow_n.png", "narrow_p.png", "position-n.png", "position-p.png", "pos_n.png", "pos_p.png",
                          "rec_n.png", "rec_p.png", "right_n.png", "right_p.png", "rtire_n.png", "rtire_p.png"})
        files.push_back(std::string(kImages) + f);
    // Gives tire00_n.png to tire10_n.png. setTireImage builds its names with the same pattern, so
    // a change of naming has to be made in both places.
    for (int i = 0; i <= 10; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "tire%02d_n.png", i);
        files.push_back(std::string(kImages) + n);
    }
    for (const char* f : {"tire_n.png", "tire_p.png", "top_auto.png", "topbar.png", "top_bonnet.png", "top_guide.png",
                          "top_horiz.png", "top_line.png", "top_l_tire.png", "top_man.png", "top_r_tire.png",
                          "top_sens_complete.png", "top_sens.png", "top_tire_pos.png", "up_n.png", "up_p.png",
                          "vline_n.png", "vline_p.png", "wide_n.png", "wide_p.png", "width_n.png", "width_p.png"})
        files.push_back(std::string(kImages) + f);
    return files;
}

// Returns a copy, so callers can move windows and wait for them without holding the lock.
// modelMutex is not recursive: calling this while already holding it would deadlock, which is why
// locked blocks use m directly.
CalibLdwsModel CalibLdwsCtrl::model() const {
    std::lock_guard<std::mutex> lock(modelMutex);
    return m;
}

// A window that is missing or on its way out counts as not shown. moveSideways and moveLines rely
// on this to tell which mark or line is being edited.
bool CalibLdwsCtrl::shown(WindowId id) const {
    gui::Window* w = windows[id];
    return w && w->isShown() && !w->isHiding();
}

// ---- loading ------------------------------------------------------------------------

void CalibLdwsCtrl::getSysInfo() {
    std::lock_guard<std::mutex> lock(modelMutex);
    // Takes the model back to the settings in memory. show uses it for a fresh opening and
    // cancelAutoCalibration to drop the marks of an unfinished run.
    m.load(g_sysInfo);
    CLOG("T:(%3d) B:(%3d) lT:(%3d) RT:(%3d) offset:(%3d,%3d)", m.topY, m.bottomY, m.leftX, m.rightX, m.leftOffset,
         m.rightOffset);
}

bool CalibLdwsCtrl::loadDialog() {
    if (!g_dialogManager) return false;
    for (int i = 0; i < WindowCount; ++i) {
        const std::string path = std::string(kScript) + dialogFiles()[i];
        gui::Window* w = nullptr;
        try {
            w = g_dialogManager->loadDialog(path, g_rootWindow);
        } catch (const MMSError&) {
            CLOG("(%s) loading XML Error", path.c_str());
        }
        // Stored before the check, so the windows loaded up to a failure are known to releaseHere,
        // which destroys them.
        windows[i] = w;
        // The screen needs every one of its windows: one missing ends the
        // loading, and the opening is refused.
        if (!w) return false;
    }
    return true;
}

// Finds the widgets and connects the handlers. A missing widget returns false with some
// connections already made; show then calls releaseHere, which undoes them.
bool CalibLdwsCtrl::init() {
    gui::Window* top = windows[Top];
    gui::Window* body = windows[Body];
    gui::Window* sel = windows[Selection];
    for (gui::Window* w : windows)
        if (!w) return false;
    commonHome = top->findWidget("common_home");
    commonBack = top->findWidget("common_back");
    if (!commonHome || !commonBack) return false;
    // Kept in bodyFilter so that releaseHere can disconnect the handler before it destroys the
    // window.
    gui::invoke([&] {
        bodyFilter = body->onBeforeHandleInput.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::menuWindow_onBeforeHandleInput));
    });
    for (const char* n : {"left", "up", "down", "right"}) setButtonsConn(body, n, 1);
    setButtonsConn(body, "function", 2);
    left = body->findWidget("left");
    right = body->findWidget("right");
    up = body->findWidget("up");
    down = body->findWidget("down");
    function = body->findWidget("function");
    if (!left || !right || !up || !down || !function) return false;
    // No arrow is offered until a line or mark is chosen; each edit function then shows the arrows
    // it needs.
    setArrowButtonsVisible(false, false, false, false, false);
    setTireImage(LeftTire, g_sysInfo.lOffset);
    setTireImage(RightTire, g_sysInfo.rOffset);
    gui::invoke([&] {
        selectionFilter =
            sel->onBeforeHandleInput.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::menuWindow_onBeforeHandleInput));
    });
    // indexOf turns a position in this list into an action by adding it to Bonnet, so "tire" at
    // position 2 becomes Bonnet + 2. The order must match the run of action values from Bonnet to
    // RTire.
    const char* names[] = {"bonnet", "vanish", "tire", "ltire", "rtire"};
    for (const char* n : names) setButtonsConn(sel, n, 1);
    for (size_t i = 0; i < selection.size(); ++i) {
        selection[i] = sel->findWidget(names[i]);
        if (!selection[i]) return false;
    }
    std::lock_guard<std::mutex> lock(modelMutex);
    m.arrowMode = 0;
    return true;
}

// Brings up everything the open screen needs. On failure it returns with whatever was already
// loaded still in place, and the caller has to run releaseHere.
bool CalibLdwsCtrl::loadingCurrentWindows() {
    const bool loaded = loadDialog();
    if (!loaded) CLOG("%s loadDialog() Error", "CalibLdwsCtrl");
    const bool ok = loaded && init();
    if (loaded && !ok) CLOG("%s init() Error", "CalibLdwsCtrl");
    input.release();
    if (!ok) return false;
    // Only images that were really acquired are noted, so releaseHere gives back exactly those.
    for (const std::string& f : imageTable())
        if (gui::ImageManager::instance().acquire(f)) held.push_back(f);
    createTimer();
    enableTimeOutEvent();
    enableRecordEvent();
    enableInputTimer();
    // Created idle here; startPoll sets it going once an automatic run has begun.
    if (!pollTimer) {
        pollTimer = new MMSTimer(false);
        pollConnection = pollTimer->timeOut.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::onCalibrationPoll));
    }
    // The controller outlives its windows, so the flags of an earlier opening have to be cleared.
    running = false;
    completionPending = false;
    saved = false;
    regionSentUnsaved = false;
    return true;
}

void CalibLdwsCtrl::createTimer() {
    // The check keeps a second call from making another timer and connecting runHandleInput twice.
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    tracker.add(inputTimer->timeOut.connect(sigc::mem_fun(*this, &CalibLdwsCtrl::runHandleInput)));
}

// ---- drawing helpers ----------------------------------------------------------------

void CalibLdwsCtrl::setTitleImage(const std::string& file) {
    if (gui::Window* t = windows[Top]) t->setBackgroundImage(MenuPage::imagesFolder() + "calibration/" + file, true);
}

// Null widgets are skipped, so this may be called when the widgets have not been found or have
// been cleared by releaseHere.
void CalibLdwsCtrl::setArrowButtonsVisible(bool l, bool r, bool u, bool d, bool f) {
    if (left) left->setVisible(l, true);
    if (right) right->setVisible(r, true);
    if (up) up->setVisible(u, true);
    if (down) down->setVisible(d, true);
    if (function) function->setVisible(f, true);
}

// In mode 0 the side arrows show left and right, in the other mode wide and narrow, and the
// function button changes with them. Call it after every change of arrowMode, or the pictures stay
// behind the mode.
void CalibLdwsCtrl::setArrowImages() {
    const int mode = model().arrowMode;
    auto set = [](gui::Widget* w, const char* n, const char* p) {
        if (auto* b = dynamic_cast<gui::Button*>(w)) {
            const std::string normal = std::string(kImages) + n, pressed = std::string(kImages) + p;
            b->setImages(normal, normal, pressed, pressed, true);
        }
    };
    if (mode == 0) {
        set(left, "left_n.png", "left_p.png");
        set(right, "right_n.png", "right_p.png");
        set(function, "pos_n.png", "pos_p.png");
    } else {
        set(left, "wide_n.png", "wide_p.png");
        set(right, "narrow_n.png", "narrow_p.png");
        set(function, "width_n.png", "width_p.png");
    }
}

void CalibLdwsCtrl::setTireImage(WindowId id, int offset) {
    char n[32];
    // Clamping keeps the number within the offset range: 3 gives tire03_n.png and -1 gives
    // tire00_n.png. The model itself is not changed.
    std::snprintf(n, sizeof n, "tire%02d_n.png", std::clamp(offset, 0, CalibLdwsModel::kOffsetMax));
    if (gui::Window* w = windows[id]) w->setBackgroundImage(std::string(kImages) + n, true);
}

void CalibLdwsCtrl::showSelectionBar(bool show) {
    gui::Window* w = windows[Selection];
    // Doing nothing when the bar is already in the wanted state means the waits and the auto
    // refresh switch happen only on a real change. Auto refresh is off while the bar is shown and
    // on once it is hidden.
    if (!w || w->isShown() == show) return;
    if (show) {
        w->show();
        w->waitUntilShown();
        lcdAutoRefresh(0);
    } else {
        w->hide();
        w->waitUntilHidden();
        lcdAutoRefresh(1);
    }
}

// Only the height comes from the model; each line keeps its own x. A topY of 240 lands at pixel
// row 240 * 272 / 480 = 136.
void CalibLdwsCtrl::placeLines() {
    const CalibLdwsModel c = model();
    if (gui::Window* w = windows[TopLine]) w->moveTo(w->getRelativeGeometry().x, toLcdY(c.topY));
    if (gui::Window* w = windows[BottomLine]) w->moveTo(w->getRelativeGeometry().x, toLcdY(c.bottomY));
}

// A false top or bottom means "leave that line alone", not "hide it". showLines(false, true, true)
// shows the bottom line and does not touch the top one, so editors that want a single line first
// hide both with showLines(true, true, false).
void CalibLdwsCtrl::showLines(bool top, bool bottom, bool show) {
    for (auto [want, id] : {std::pair{top, TopLine}, std::pair{bottom, BottomLine}}) {
        gui::Window* w = windows[id];
        if (!want || !w) continue;
        if (show && !w->isShown()) {
            w->show();
            w->waitUntilShown();
            w->raiseToTop();
            // Read after the wait, so the line goes to the position the model holds now, not the
            // one from before the window came up.
            const CalibLdwsModel c = model();
            w->moveTo(w->getRelativeGeometry().x, toLcdY(id == TopLine ? c.topY : c.bottomY));
        } else if (!show && w->isShown()) {
            w->hide();
            w->waitUntilHidden();
        }
    }
}

// Moves both mark windows to a common height, whether or not they are shown. withOffsets chooses
// between positions that include each mark's own offset and those that do not.
void CalibLdwsCtrl::placeMarks(bool withOffsets) {
    const CalibLdwsModel c = model();
    const int y = toLcdY(c.markY());
    if (gui::Window* w = windows[LeftTire]) w->moveTo(toLcdX(c.leftMarkX(withOffsets)), y);
    if (gui::Window* w = windows[RightTire]) w->moveTo(toLcdX(c.rightMarkX(withOffsets)), y);
}

// l and r select marks in the same way as in showLines. A mark that is already shown is neither
// moved nor given a new picture, so callers that changed the model must also place the marks
// themselves.
void CalibLdwsCtrl::showTireMarks(bool l, bool r, bool show) {
    for (auto [want, id] : {std::pair{l, LeftTire}, std::pair{r, RightTire}}) {
        gui::Window* w = windows[id];
        if (!want || !w) continue;
        if (show && !w->isShown()) {
            w->show();
            w->waitUntilShown();
            const CalibLdwsModel c = model();
            const bool isLeft = id == LeftTire;
            w->moveTo(toLcdX(isLeft ? c.leftMarkX(true) : c.rightMarkX(true)), toLcdY(c.markY()));
            setTireImage(id, isLeft ? c.leftOffset : c.rightOffset);
            w->raiseToTop();
        } else if (!show && w->isShown()) {
            w->hide();
            w->waitUntilHidden();
        }
    }
}

void CalibLdwsCtrl::drawTireMarks() { placeMarks(false); }

// ---- opening and leaving ------------------------------------------------------------

void CalibLdwsCtrl::show(bool on) {
    // Opening and closing change the windows array under this lock; openForInput takes the same
    // lock to look at it.
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (!on) {
        // Without a top window there is nothing to hide, but timers or images may remain, so the
        // release still runs.
        if (!windows[Top]) {
            releaseHere();
            return;
        }
        hideAndRelease([this] { releaseHere(); });
        return;
    }
    if (windows[Top]) {
        CLOG("Already Allocated");
        return;
    }
    getSysInfo();
    if (!loadingCurrentWindows()) {
        // Nothing half-loaded stays: the page below stays as it was.
        releaseHere();
        return;
    }
    // With refresh off the windows can be built up one by one and appear together at the refresh
    // further down.
    setLcdRefreshEnable(0);
    // Three openings follow from these two flags. Uncalibrated starts with the bottom line as the
    // sole choice, calibrated and manual shows the full selection bar, and calibrated and
    // automatic hides the bar and starts measuring at once.
    const bool calibrated = g_sysInfo.ldwsCalibrated == 1;
    const bool automatic = automaticMode;
    std::string title;
    gui::Window* top = windows[Top];
    gui::Window* body = windows[Body];
    gui::Window* sel = windows[Selection];
    if (!calibrated) {
        title = "top_bonnet.png";
        showWindows(top, sel, body, nullptr, nullptr, true, true, true, false, false);
        // Starts at 1 to leave the first button, bonnet, visible: the first calibration has to
        // begin with the bottom line.
        for (size_t i = 1; i < selection.size(); ++i) selection[i]->setVisible(false, true);
    } else if (!automatic) {
        title = "top_man.png";
        showWindows(top, sel, body, nullptr, nullptr, true, true, true, false, false);
    } else {
        title = "top_auto.png";
        showWindows(top, sel, body, nullptr, nullptr, true, false, true, false, false);
    }
    // The arrows' window takes the touches: it lies beneath the bars.
    if (!automatic || !calibrated) sel->raiseToTop();
    setTitleImage(title);
    top->raiseToTop();
    lcdAutoRefresh(sel->isShown() ? 0 : 1);
    if (!calibrated) {
        // Touch stays off while one popup is replaced by the next, and comes back once the guide
        // is up and the screen has been drawn.
        setTouchPower(false);
        if (g_popupCtrl) {
            g_popupCtrl->showWindow(false, true);
            waitPagePopup(3000);
        }
        sleepMs(150);
        if (g_popupCtrl) g_popupCtrl->popup_mycar_guide(10);
        setLcdRefreshEnable(1);
        lcdRefresh();
        send(MSG_UI_SET_COLORKEY, 0);
        if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(1, &g_sysStat.alphaBlendCache);
        setTouchPower(true);
        waitPagePopup(12000);
        if (g_popupCtrl) g_popupCtrl->showWindow(false, true);
        sleepMs(150);
    } else if (automatic) {
        // The run comes before the poll because it sets running, and the poll ignores a completion
        // while running is false.
        startAutoCalibration();
        startPoll();
    }
    setLcdRefreshEnable(1);
    lcdRefresh();
    // The uncalibrated path has already sent these two messages before waiting on its guide, so
    // they are sent here only for the others.
    if (calibrated) {
        send(MSG_UI_SET_COLORKEY, 0);
        if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(1, &g_sysStat.alphaBlendCache);
    }
}

// Hands the record events to the live view, then runs the timeout path directly instead of waiting
// for the stopped display timer.
void CalibLdwsCtrl::leaveToLiveView() {
    stopDisplayTimer();
    disableRecordEvent();
    if (g_liveCtrl) g_liveCtrl->enableRecordEvent();
    displayTimeOut();
}

// Closes the screen and returns to the page below. Listeners of calibClosed are told after
// show(false), while refresh is still off, so their changes appear in the same redraw.
void CalibLdwsCtrl::leaveToPage() {
    disableRecordEvent();
    stopPoll();
    restartDisplayTimer();
    setLcdRefreshEnable(0);
    showTireMarks(true, true, false);
    showLines(true, true, false);
    setLcdRefreshEnable(1);
    lcdRefresh();
    // Has to be decided before show(false), which releases the windows and clears automaticMode.
    // With the selection bar up the user's edits are saved; in automatic mode the run is cancelled
    // and its marks are dropped.
    if (windows[Selection] && windows[Selection].load()->isShown())
        setSysInfoT(true);
    else if (automaticMode)
        cancelAutoCalibration();
    setLcdRefreshEnable(0);
    if (g_popupCtrl && g_popupCtrl->isPopupActive()) {
        g_popupCtrl->showWindow(false, true);
        waitPagePopup(3000);
        sleepMs(50);
    }
    show(false);
    calibClosed.emit();
    setLcdRefreshEnable(1);
    lcdRefresh();
    send(MSG_UI_SET_COLORKEY, 0);
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(0, &g_sysStat.alphaBlendCache);
}

// Closes the screen without saving, so edits that were not stored are lost.
void CalibLdwsCtrl::runTimeOutEvent() {
    disableRecordEvent();
    calibTimedOut.emit();
    if (g_liveCtrl) g_liveCtrl->enableRecordEvent();
    stopPoll();
    // The recorder must not stay calibrating once nobody watches it.
    if (running) cancelAutoCalibration();
    show(false);
    if (g_sysStat.recorderReady == 1) {
        // During a mode change only the stage is noted. Otherwise the messages go to the UI's own
        // mailbox, where the SystemMsgQ thread turns them into "RECORDER" events: "ready", then
        // "drive" for recordMode 1 or "parking" for other modes.
        if (g_modeCtrl && g_modeCtrl->isModeChanging()) {
            g_sysStat.timeoutStage = 1;
        } else {
            send(MSG_UI_REC_READY, 0, MSGQ_UI);
            send(g_sysStat.recordMode == 1 ? MSG_UI_SWITCH_NOR_CFM : MSG_UI_SWITCH_PARK_CFM, 0, MSGQ_UI);
        }
    }
}

bool CalibLdwsCtrl::release() { return releaseHere(); }

// Takes down a complete or half-loaded screen. Events and timers go first, so that they do not
// start new work on windows about to be destroyed. Every pointer is cleared on the way, so a
// second call finds nothing left to destroy.
bool CalibLdwsCtrl::releaseHere() {
    disableTimeOutEvent();
    disableRecordEvent();
    disableInputTimer();
    releaseTimer();
    automaticMode = false;
    for (const std::string& f : held) gui::ImageManager::instance().release(f);
    held.clear();
    if (pollTimer) {
        pollTimer->stop();
        pollConnection.disconnect();
        delete pollTimer;
        // startPoll and stopPoll test for null and so do nothing from here on.
        pollTimer = nullptr;
    }
    // The top window goes last: the screen reads as closed (isLoaded) only
    // once every other window is gone.
    for (int i = WindowCount - 1; i >= 0; --i) {
        gui::Window* w = windows[i];
        if (!w) continue;
        if (w->isShown()) {
            w->hide();
            w->waitUntilHidden();
        }
        // The handlers come off while the window and its widgets still exist.
        if (i == Body) {
            for (const char* n : {"left", "up", "down", "right", "function"}) setButtonsDisConn(n);
            gui::invoke([&] { bodyFilter.disconnect(); });
        } else if (i == Selection) {
            for (const char* n : {"bonnet", "vanish", "tire", "ltire", "rtire"}) setButtonsDisConn(n);
            gui::invoke([&] { selectionFilter.disconnect(); });
        }
        gui::Window::destroy(w);
        windows[i] = nullptr;
    }
    // These pointed into the windows just destroyed. Null makes the drawing helpers skip them and
    // lets the next init start afresh.
    left = right = up = down = function = commonHome = commonBack = nullptr;
    selection = {};
    input.release([this] { pendingIndex = None; });
    return true;
}

// ---- input --------------------------------------------------------------------------

void CalibLdwsCtrl::buttons_getPress(gui::Window* window, int x, int y) {
    // A press that comes while an action is pending or running is dropped, so no button lights up
    // for a touch that would be ignored.
    if (input.busy()) return;
    BaseCtrl::buttons_getPress(window, x, y);
    lcdRefresh();
}

// Uses the button's x, width and top edge, but the taller touch zone for its height: with y = 0 a
// touch at 109 counts and one at 110 does not. Both buttons are updated, so pressing one also
// clears the other.
void CalibLdwsCtrl::pressTopButtons(int x, int y) {
    for (gui::Widget* w : {commonHome, commonBack}) {
        if (!w || !w->isVisible()) continue;
        const gui::Rect g = w->getGeometry();
        w->setPressed(x >= g.x && x < g.x + g.w && y >= g.y && y < g.y + kTopZoneHeight, true);
    }
}

gui::Widget* CalibLdwsCtrl::releaseTopButtons(int x, int y) {
    gui::Widget* taken = nullptr;
    for (gui::Widget* w : {commonHome, commonBack}) {
        if (!w || !w->isVisible()) continue;
        const gui::Rect g = w->getGeometry();
        // The button must also have been pressed before, so a finger that went down elsewhere and
        // is lifted here triggers nothing.
        if (x >= g.x && x < g.x + g.w && y >= g.y && y < g.y + kTopZoneHeight && w->isPressed()) {
            taken = w;
            playClick(true);
            break;
        }
    }
    // Both are cleared whatever was hit, so a button does not stay lit after the finger slides off
    // it.
    for (gui::Widget* w : {commonHome, commonBack})
        if (w) w->setPressed(false, true);
    return taken;
}

int CalibLdwsCtrl::indexOf(gui::Widget* w) const {
    // This test has to come first: after releaseHere the members are null as well, and a null
    // widget would match commonHome.
    if (!w) return None;
    if (w == commonHome) return Home;
    if (w == commonBack) return Back;
    for (size_t i = 0; i < selection.size(); ++i)
        if (w == selection[i]) return Bonnet + static_cast<int>(i);
    if (w == left) return Left;
    if (w == right) return Right;
    if (w == up) return Up;
    if (w == down) return Down;
    if (w == function) return Function;
    return None;
}

// The arrows' window lies under the bars and takes every touch of the
// screen: its filter serves the top bar, the arrows and the selection bar.
bool CalibLdwsCtrl::menuWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    gui::Widget* w = nullptr;
    gui::Window* body = windows[Body];
    gui::Window* sel = windows[Selection];
    if (!event) return true;
    // The top bar is served from the body window's events alone; a release that hits one of its
    // buttons skips the lookup below.
    if (window == body) {
        if (event->type == MMSINPUT_BUTTONPRESS)
            pressTopButtons(event->posx, event->posy);
        else if (event->type == MMSINPUT_BUTTONRELEASE)
            w = releaseTopButtons(event->posx, event->posy);
    }
    if (!w) {
        w = handleTouchInput(body, event);
        // The selection bar is tried only while it is up, and after the arrows.
        if (!w && sel && sel->isShown()) w = handleTouchInput(sel, event);
    }
    // A touch during a running action is dropped, not queued.
    if (!w || input.busy()) return true;
    pendingIndex = None;
    // From here the gate stays held until runHandleInput has finished, or until the release below
    // when the widget has no action. A path that returned without either would leave the screen
    // deaf to input.
    input.hold();
    const int index = indexOf(w);
    if (index == None) {
        input.release();
        return true;
    }
    pendingIndex = index;
    restartInputTimer();
    return true;
}

void CalibLdwsCtrl::restartInputTimer() {
    input.start(inputTimer, [this] { pendingIndex = None; });
}

// The way in for the poll. Unlike a touch, which gives up when the gate is busy, it waits for the
// gate. False means the action was not accepted, and the caller decides whether to try again.
bool CalibLdwsCtrl::postInput(int index) {
    if (!input.waitAndHold()) return false;
    pendingIndex = index;
    return input.start(inputTimer, [this] { pendingIndex = None; });
}

// Runs the pending action from the input timer. If the screen has closed since the action was
// posted, the action is discarded and the gate freed.
void CalibLdwsCtrl::runHandleInput() {
    acting = true;
    // The destructor clears acting on each return below, including the one after the screen has
    // closed.
    struct Done {
        std::atomic<bool>& flag;
        ~Done() { flag = false; }
    } done{acting};
    const int index = pendingIndex;
    if (!openForInput()) {
        input.release([this] { pendingIndex = None; });
        return;
    }
    // The closing path leads to releaseHere, which frees the gate itself, so neither the redraw
    // nor the release belongs here.
    if (!act(index)) return;  // the screen is gone
    lcdRefresh();
    input.release([this] { pendingIndex = None; });
}

// The lock is given up on return. act must run without it, because some actions call show, which
// takes it again.
bool CalibLdwsCtrl::openForInput() {
    // The screen's windows go only under the screen lock.
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    gui::Window* top = windows[Top];
    return top && windows[Body] && windows[Selection] && top->isShown() && !top->isHiding();
}

// Returns false when the action closed the screen, which tells runHandleInput to leave the windows
// and the gate alone.
bool CalibLdwsCtrl::act(int index) {
    switch (index) {
    case Home: leaveHome(); break;
    case Back: return stepBack();
    case Bonnet: editBottomLine(); break;
    case Vanish: editTopLine(); break;
    case Tire: editTireMarks(); break;
    case LTire:
    case RTire: editTireMark(index == LTire); break;
    case Left:
    case Right: moveSideways(index == Left); break;
    case Up:
    case Down: moveLines(index == Up); break;
    case Function: toggleArrowMode(); break;
    case Redraw: drawTireMarks(); break;
    case Complete: completeCalibration(); return false;
    default: break;
    }
    return true;
}

void CalibLdwsCtrl::leaveHome() {
    disableInputTimer();
    stopPoll();
    // Cancelling reloads the model from the settings, so the marks of an unfinished run are
    // dropped before setSysInfoT compares. After a manual edit nothing is running and the edit is
    // saved.
    if (running) cancelAutoCalibration();
    setSysInfoT(true);
    showTireMarks(true, true, false);
    showLines(true, true, false);
    leaveToLiveView();
}

bool CalibLdwsCtrl::stepBack() {
    // Back has three meanings. Uncalibrated and automatic with nothing started, it confirms the
    // bottom line and begins measuring. In manual mode with the bar hidden, it ends an edit and
    // returns to the selection. Anything else leaves the screen. A pending completion rules out
    // the first case, so a finished measurement is not started over.
    if (g_sysInfo.ldwsCalibrated == 0 && automaticMode && !running && !completionPending) {
        startFirstCalibration();
    } else if (!automaticMode && !windows[Selection].load()->isShown()) {
        showSelection();
    } else {
        leaveToPage();
        return false;  // the screen is gone; the page below shows again
    }
    return true;
}

void CalibLdwsCtrl::startFirstCalibration() {
    // The lines of the first step are measured against: the recorder gets
    // them now; they are stored, with the calibrated mark, only when the
    // calibration completes.
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        m.calibrated = 1;
    }
    // Works on a copy with just the two line positions replaced, so g_sysInfo keeps the stored
    // values if the run is cancelled.
    SysInfo pending = g_sysInfo;
    const CalibLdwsModel::Stored s = model().toStored();
    pending.TopHLineYPoint = s.top;
    pending.BottomHLineYPoint = s.bottom;
    sendRegion(pending);
    // Tells cancelAutoCalibration that the recorder holds lines that were not stored and needs the
    // old region back.
    regionSentUnsaved = true;
    setLcdRefreshEnable(0);
    setTitleImage("top_sens.png");
    setArrowButtonsVisible(false, false, false, false, false);
    showSelectionBar(false);
    // Everything is hidden before startAutoCalibration shows the marks and the bottom line it
    // needs; the other way round they would vanish again.
    showTireMarks(true, true, false);
    showLines(true, true, false);
    automaticMode = true;
    startAutoCalibration();
    setLcdRefreshEnable(1);
    lcdRefresh();
    if (g_popupCtrl) {
        g_popupCtrl->showWindow(false, true);
        waitPagePopup(3000);
    }
    sleepMs(150);
    // Started last, after the popup has been closed, since the poll does nothing while a popup is
    // active.
    startPoll();
}

// The return from an edit step. The edited positions stay in the model and are saved on leaving
// the screen.
void CalibLdwsCtrl::showSelection() {
    setLcdRefreshEnable(0);
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        // Back to mode 0, so the next tire edit begins with the left and right arrows whatever was
        // used before.
        m.arrowMode = 0;
    }
    setArrowImages();
    setButtonsConnItemPos("function", 0);
    setTitleImage("top_man.png");
    setArrowButtonsVisible(false, false, false, false, false);
    showTireMarks(true, true, false);
    showLines(true, true, false);
    showSelectionBar(true);
    setLcdRefreshEnable(1);
}

void CalibLdwsCtrl::editBottomLine() {
    showLines(true, true, false);
    showTireMarks(true, true, false);
    if (g_sysInfo.ldwsCalibrated == 0) {
        std::lock_guard<std::mutex> lock(modelMutex);
        // Set in the model alone; g_sysInfo takes it over when setSysInfoT saves.
        m.calibrated = 1;
    }
    setTitleImage("top_bonnet.png");
    showSelectionBar(false);
    setArrowButtonsVisible(false, false, true, true, false);
    showLines(false, true, true);
}

// Leaves the top line as the one line shown, which is how moveLines knows what the up and down
// arrows should move.
void CalibLdwsCtrl::editTopLine() {
    showLines(true, true, false);
    showTireMarks(true, true, false);
    setTitleImage("top_line.png");
    showSelectionBar(false);
    setArrowButtonsVisible(false, false, true, true, false);
    showLines(true, false, true);
}

void CalibLdwsCtrl::editTireMarks() {
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        // Choosing both marks puts their separate offsets back to the default, so earlier
        // single-mark adjustments do not survive this step.
        m.leftOffset = m.rightOffset = CalibLdwsModel::kOffsetDefault;
    }
    setTireImage(LeftTire, CalibLdwsModel::kOffsetDefault);
    setTireImage(RightTire, CalibLdwsModel::kOffsetDefault);
    setTitleImage("top_tire_pos.png");
    showSelectionBar(false);
    setArrowButtonsVisible(true, true, false, false, true);
    showLines(false, true, true);
    showTireMarks(true, true, true);
}

// Shows one mark without hiding the other; that was done by showSelection or by the screen's
// opening. moveSideways depends on exactly one being up.
void CalibLdwsCtrl::editTireMark(bool leftMark) {
    setTitleImage(leftMark ? "top_l_tire.png" : "top_r_tire.png");
    showSelectionBar(false);
    setArrowButtonsVisible(true, true, false, false, false);
    showLines(false, true, true);
    showTireMarks(leftMark, !leftMark, true);
}

// What moves follows from the marks on screen: with both up the pair is moved, with one up its
// offset is stepped. With neither, nothing happens.
void CalibLdwsCtrl::moveSideways(bool toLeft) {
    gui::Widget* b = toLeft ? left : right;
    // The posted action may find its arrow hidden by then, and is ignored in that case.
    if (!b || !b->isVisible()) return;
    const bool l = shown(LeftTire), r = shown(RightTire);
    if (l && r) {
        {
            std::lock_guard<std::mutex> lock(modelMutex);
            m.moveBothMarks(toLeft, true);
        }
        placeMarks(false);
    } else if (l || r) {
        int offset;
        {
            std::lock_guard<std::mutex> lock(modelMutex);
            if (l)
                m.stepLeftOffset(toLeft);
            else
                m.stepRightOffset(toLeft);
            // Copied under the lock so that the picture can be set after the lock is released.
            offset = l ? m.leftOffset : m.rightOffset;
        }
        setTireImage(l ? LeftTire : RightTire, offset);
        const CalibLdwsModel c = model();
        if (gui::Window* w = windows[l ? LeftTire : RightTire])
            w->moveTo(toLcdX(l ? c.leftMarkX(true) : c.rightMarkX(true)), toLcdY(c.markY()));
    }
}

void CalibLdwsCtrl::moveLines(bool upward) {
    gui::Widget* b = upward ? up : down;
    if (!b || !b->isVisible()) return;
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        // The line that is shown is the one that moves. placeLines then positions both windows,
        // which leaves the unmoved line where it was.
        m.moveLines(shown(TopLine), shown(BottomLine), upward, true);
    }
    placeLines();
}

void CalibLdwsCtrl::toggleArrowMode() {
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        // Flips 0 to 1 and 1 to 0, which holds only while arrowMode has no other value.
        m.arrowMode = 1 - m.arrowMode;
    }
    setArrowImages();
}

// Final step of an automatic run. Saving comes before show(false) because it takes the measured
// marks from the model, and calibClosed is emitted once the screen has been told to close.
void CalibLdwsCtrl::completeCalibration() {
    setTitleImage("top_sens_complete.png");
    lcdRefresh();
    sleepMs(100);
    setSysInfoT(true);
    setLcdRefreshEnable(0);
    show(false);
    sleepMs(50);
    setLcdRefreshEnable(1);
    send(MSG_UI_SET_COLORKEY, 0);
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(0, &g_sysStat.alphaBlendCache);
    calibClosed.emit();
}

// ---- saving -------------------------------------------------------------------------

void CalibLdwsCtrl::sendRegion(const SysInfo& s) {
    for (const auto& [id, value] : ldwsRegionMessages(s)) send(id, value);
}

// Saves the model if it differs from the settings, and returns false with nothing sent if it does
// not. The settings in memory are updated first, then the file, then the recorder. If the file
// cannot be written, memory and recorder still get the new values and an error popup replaces the
// confirmation.
bool CalibLdwsCtrl::setSysInfoT(bool withPopup) {
    const CalibLdwsModel c = model();
    if (!c.differs(g_sysInfo)) return false;
    g_sysInfo.lOffset = c.leftOffset;
    g_sysInfo.rOffset = c.rightOffset;
    const CalibLdwsModel::Stored s = c.toStored();
    g_sysInfo.TopHLineYPoint = s.top;
    g_sysInfo.BottomHLineYPoint = s.bottom;
    g_sysInfo.lTireXPoint = s.left;
    g_sysInfo.rTireXPoint = s.right;
    g_sysInfo.ldwsCalibrated = c.calibrated;
    // The switch value is one above the speed setting, so speed 0 gives 1 and speed 2 gives 3.
    g_sysInfo.ldwsOnSwitch = g_sysInfo.ldwsSpeed + 1;
    g_sysInfo.ldwsOnOff = 1;
    send(MSG_LDWS_SET_ENABLE, g_sysInfo.ldwsOnSwitch);
    const bool written = saveSysInfo(SYSINFO_PATH, &g_sysInfo);
    if (!written) CLOG("settings not saved: %s kept as it was", SYSINFO_PATH);
    if (withPopup && g_popupCtrl) {
        if (written) {
            g_popupCtrl->popup_save_check(2, true);
            saved = true;
        } else {
            g_popupCtrl->popup_use_general(2, MenuPage::imagesFolder() + kSaveErrorImage);
            waitPagePopup(5000);
        }
        g_popupCtrl->showWindow(false, false);
    }
    CLOG("T:(%3d) B:(%3d) lT:(%3d) RT:(%3d)", s.top, s.bottom, s.left, s.right);
    sendRegion(g_sysInfo);
    // The recorder now has the same region as g_sysInfo, so a later cancel has nothing to restore.
    regionSentUnsaved = false;
    return true;
}

// ---- automatic calibration ----------------------------------------------------------

void CalibLdwsCtrl::startPoll() {
    if (pollTimer) pollTimer->start(static_cast<unsigned>(pollPeriodMs));
}

void CalibLdwsCtrl::stopPoll() {
    if (pollTimer) pollTimer->stop();
}

// Puts the lines and marks at their starting places and tells the recorder to measure. Used both
// for the first calibration and for an automatic opening of a calibrated screen.
void CalibLdwsCtrl::startAutoCalibration() {
    stopDisplayTimer();
    showLines(false, true, true);
    {
        std::lock_guard<std::mutex> lock(modelMutex);
        m.moveLines(false, true, false, false);
        m.leftOffset = m.rightOffset = CalibLdwsModel::kOffsetDefault;
        // The marks start from the edges of the top line's window. With x = 60 and width 360,
        // leftX is 60 * 800 / 480 = 100 and rightX is 420 * 800 / 480 - 30 = 670.
        if (gui::Window* t = windows[TopLine]) {
            const gui::Rect g = t->getRelativeGeometry();
            m.leftX = fromLcdX(g.x);
            m.rightX = fromLcdX(g.x + g.w) - 30;
        }
    }
    placeLines();
    showTireMarks(true, true, true);
    // showTireMarks places newly shown marks with their offsets and leaves visible ones alone, so
    // both are set here without offsets.
    placeMarks(false);
    // Set before the message goes out, so a completion that follows quickly is not ignored.
    running = true;
    send(MSG_LDWS_SET_CALIBRATION, 1);
}

// Stops the poll before reloading the model, so later ticks do not write measured marks over the
// stored ones. The exchange at the end sends the region back at most once for each unsaved
// sending.
void CalibLdwsCtrl::cancelAutoCalibration() {
    stopPoll();
    send(MSG_LDWS_SET_CALIBRATION, 0);
    getSysInfo();
    running = false;
    // The recorder measured against lines that were never stored: it gets
    // the stored region back.
    if (regionSentUnsaved.exchange(false)) sendRegion(g_sysInfo);
}

void CalibLdwsCtrl::onCalibrationPoll() {
    if (!windows[Top] || !windows[LeftTire] || !windows[RightTire] || !windows[BottomLine]) return;
    if (g_popupCtrl && g_popupCtrl->isPopupActive()) return;
    // A measurement is already complete, so the shared result is not read again; only the handover
    // to the screen is retried.
    if (completionPending) {
        // The measured marks wait in the model until the screen takes them.
        if (postInput(Complete)) {
            completionPending = false;
            stopPoll();
        }
        return;
    }
    int32_t r[LDWS_RESULT_SIZE / 4];
    if (!readLaneResult(r)) return;
    // While measuring, provisional marks are taken only when the lane type word is 4, and words 5
    // and 9 then move the marks. A redraw that is not accepted needs no retry, because the next
    // tick brings newer positions.
    if (r[kCalibState] == kCalibrating) {
        if (r[kLaneType] != kBothLanes) return;
        {
            std::lock_guard<std::mutex> lock(modelMutex);
            m.marksFromLane(r[kProvLeft], r[kProvRight]);
        }
        postInput(Redraw);
    } else if (r[kCalibState] == kCalibComplete) {
        // Lets one completion through for each run, even if the state word still reads 240 at
        // later ticks.
        if (!running) return;
        {
            std::lock_guard<std::mutex> lock(modelMutex);
            m.marksFromLane(r[kCalLeft], r[kCalRight]);
        }
        running = false;
        restartDisplayTimer();
        // The same stop message as in a cancel, but without reloading the model, so the measured
        // marks stay there for completeCalibration to save.
        send(MSG_LDWS_SET_CALIBRATION, 0);
        postInput(Redraw);
        sleepMs(100);
        // A completion that finds the screen busy is not lost: the poll
        // tries it again at its next tick.
        completionPending = true;
        if (postInput(Complete)) {
            // Cleared only once the action has been accepted; until then the poll keeps running
            // and stepBack will not start a new measurement.
            completionPending = false;
            stopPoll();
        }
    }
}
