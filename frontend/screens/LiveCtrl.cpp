/*
 * Runs the live screen: touches, timers, recorder events and popup answers become numeric codes
 * that one worker thread carries out in order. The input filter and the event handlers mostly
 * update shared state and push a code; onQueuingCallback() then does the slow part, such as
 * opening menus, switching layouts and waiting for popups. recordState holds what the recorder
 * reports and indicatorState what the LEDs and record button were last set to, and the second
 * timer brings the two together. g_sysStat carries the flags shared with the rest of the program,
 * such as booting, recorderReady, recordMode and timeoutStage. Times of events during parking are
 * collected under eventsMutex and offered to the user on the return to drive.
 */
#include "LiveCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/dialog_manager.h"
#include "framework/mms_error.h"
#include "framework/mms_timer.h"
#include "framework/ui_thread.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuMainCtrl.h"
#include "frontend/screens/LaneOverlay.h"
#include "frontend/screens/PopupCtrl.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#define LLOG(fmt, ...) ULOG("LiveCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kSysenvPath = "/mnt/SD0/SYSTEM/sysenv.cfg";

// Without a message queue the message is silently dropped, so callers need no check of their own.
void sendSystem(int32_t id, int32_t value) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value);
}

void alphaBlend(uint8_t v) {
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(v, &g_sysStat.alphaBlendCache);
}

bool popupActive() { return g_popupCtrl && g_popupCtrl->isPopupActive(); }

// The same, without the poll's sleep: for the input filter, which runs on the
// UI thread and never waits.
bool popupUp() { return g_popupCtrl && g_popupCtrl->active.load(); }

// The microphone setting is read by the status timer's thread as well.
std::atomic_ref<int32_t> micOff() { return std::atomic_ref<int32_t>(g_sysInfo.micOff); }

// Polls (10 ms) while a popup is up, at most the bound.
void waitPopupClosed(int64_t boundMs) {
    // The deadline is fixed once for the whole wait, so a popup that stays up delays the caller by
    // about boundMs and no longer. Callers go on either way and cannot tell a closed popup from an
    // expired bound.
    const int64_t until = bclock::mono_ms() + boundMs;
    while (popupActive() && bclock::mono_ms() < until) {
    }
}

}  // namespace

// ---- work queue ---------------------------------------------------------------------------

QueueingLiveThread::QueueingLiveThread(int seconds) : MMSThread("MMSThread", 0, false), timeout(seconds) {}

// stop() has to come before join(), or the join would wait for a loop that never ends. A code
// being handled is finished first; codes still queued are discarded.
QueueingLiveThread::~QueueingLiveThread() {
    stop();
    join();
}

// Also serves as resume: on a running thread it just sets state back to 1 and wakes the wait. The
// lock is released before the thread is really started, because threadMain() takes it first thing.
bool QueueingLiveThread::start() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        state = 1;
        if (isRunning()) {
            cond.notify_all();
            return true;
        }
    }
    return MMSThread::start();
}

// Takes effect once the queue is drained, since the inner loop of threadMain() gives way to state
// 3 but not to state 2. Codes pushed during the pause stay queued until start().
void QueueingLiveThread::pause() {
    std::lock_guard<std::mutex> lock(mutex);
    if (isRunning()) {
        state = 2;
        cond.notify_all();
    }
}

void QueueingLiveThread::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    state = 3;
    cond.notify_all();
}

// While a batch is being handled, the button codes 1 to 5, the view tap 12 and the tick 8 are
// dropped, so they cannot pile up behind a slow handler. Other codes, such as the mode changes 10
// and 11, are queued regardless. This also lets a handler push a follow-up code from the worker
// itself.
void QueueingLiveThread::pushQueue(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    if (busy) {
        switch (code) {
        case 1: case 2: case 3: case 4: case 5: case 8: case 12: return;
        default: break;
        }
    }
    queue.push_back(code);
    cond.notify_all();
}

size_t QueueingLiveThread::pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

void QueueingLiveThread::threadMain() {
    std::unique_lock<std::mutex> lock(mutex);
    while (state != 3) {
        // The wait looks at the queue itself: a code pushed while the last
        // ones were handed out is taken at once, never left for the next push.
        cond.wait_for(lock, std::chrono::seconds(timeout), [this] { return !queue.empty() || state != 1; });
        if (!queue.empty() && state != 3) {
            // Stays set for the whole batch, also between two codes, so the filtering in
            // pushQueue() has no gaps while the queue is drained.
            busy = 1;
            while (!queue.empty() && state != 3) {
                int32_t code = queue.front();
                queue.pop_front();
                // The handler runs unlocked: it may call pushQueue(), which takes this same mutex,
                // and other threads must be able to push while it waits for a popup.
                lock.unlock();
                onCode.emit(code);
                lock.lock();
            }
            busy = 0;
        }
        while (state == 2) cond.wait(lock);
    }
}

// ---- construction ---------------------------------------------------------------------------

LiveCtrl::LiveCtrl() {
    name = "LiveCtrl";
    g_liveCtrl = this;
    g_liveView = this;
    queueThread = new QueueingLiveThread(60);
    // Connected before the thread starts, so no code can be handed out with nobody listening.
    queueThread->onCode.connect(sigc::mem_fun(*this, &LiveCtrl::onQueuingCallback));
    // The loop that follows waits until isRunning() holds, because pause() ignores a thread that
    // is not running and a second start() would launch it again.
    queueThread->start();
    while (!queueThread->isRunning()) std::this_thread::yield();
    enableTimeOutEvent();
    enableRecordEvent();
    liveWindow = nullptr;
    // 10 matches none of the recorder's states 0 and 2 to 5. As indicatorState it differs from
    // both targets of onSecondTimer(), so the first tick that gets through sends code 9 and sets
    // the indicators instead of a plain 8.
    recordState = 10;
    indicatorState = 10;
    secondTimer = new MMSTimer(false);
    secondTimer->timeOut.connect(sigc::mem_fun(*this, &LiveCtrl::onSecondTimer));
    loadingCurrentWindows();
    // The first display timeout therefore runs stage 1, which queues code 7 to show the live view
    // if it is not up yet.
    g_sysStat.timeoutStage = 1;
    // The popup service emits on the UI thread: its signals are connected there.
    if (g_popupCtrl)
        gui::invoke([this] {
            g_popupCtrl->onEventCount.connect(sigc::mem_fun(*this, &LiveCtrl::onEventCountCallback));
        });
    // In seconds: recordParkingEventTime() ignores events this soon after parking began.
    eventDelay = 120;
    eventPopupShown = false;
    menuMainCtrl = new MenuMainCtrl();
    menuMainCtrl->onClose.connect(sigc::mem_fun(*this, &LiveCtrl::onMenuClosed));
}

// ---- into the menus ----------------------------------------------------------------------------

void LiveCtrl::openMainMenu() {
    if (!menuMainCtrl) return;
    // Set before the menu loads, so that from here on the input filter leaves touches alone; the
    // failure path below takes it back.
    menuEntered = true;
    if (g_popupCtrl) g_popupCtrl->popup_stop_drive(15);
    menuMainCtrl->show(true);
    if (!menuMainCtrl->isLoaded()) {
        // Without a menu there is nothing to stop recording for.
        LLOG("main menu did not open");
        menuEntered = false;
        closePopupAndWait();
        return;
    }
    // The live view is hidden and recording stopped only after the menu has proved to be loaded.
    // The wait then holds the worker until the stop popup closes, which the recorder's "stopcfm"
    // brings about.
    show(false);
    if (g_modeCtrl) g_modeCtrl->requestMode(MODE_STOP);
    waitPopupClosed(16000);
}

void LiveCtrl::openEventBrowser() {
    if (!menuMainCtrl) return;
    if (g_popupCtrl) g_popupCtrl->popup_stop_drive(8);
    // Touch and LCD refresh stay off while the screens are swapped. Both exits must switch them on
    // again, or the unit would be left with a frozen picture or without input.
    setTouchPower(false);
    setLcdRefreshEnable(0);
    // browseFrom and browseTo were filled by onEventCountCallback() before it queued code 6.
    if (!menuMainCtrl->showEventBrowser(browseFrom, browseTo)) {
        LLOG("event browser did not open");
        setLcdRefreshEnable(1);
        closePopupAndWait();
        setTouchPower(true);
        return;
    }
    show(false);
    sendSystem(MSG_UI_SET_COLORKEY, 0);
    alphaBlend(0);
    setLcdRefreshEnable(1);
    lcdRefresh();
    if (g_modeCtrl) g_modeCtrl->requestMode(MODE_STOP);
    waitPopupClosed(9000);
    setTouchPower(true);
}

bool LiveCtrl::loadingCurrentWindows() {
    if (liveWindow) {
        LLOG("Already Loading");
        return false;
    }
    if (!loadDialog()) LLOG("%s loadDialog() Error", name.c_str());
    // Runs even after a failed load: init() then returns false on the null window. The timeout,
    // record and input events are enabled in either case.
    bool ok = init();
    if (!ok) LLOG("%s init() Error", name.c_str());
    enableTimeOutEvent();
    enableRecordEvent();
    enableInputTimer();
    return ok;
}

bool LiveCtrl::loadDialog() {
    const char* path = g_sysStat.silverSkin ? "share/silver_script/live.xml" : "share/script/live.xml";
    if (!g_dialogManager) return false;
    // A load error is turned into a null window and false, so the exception does not leave the
    // constructor that led here.
    try {
        liveWindow = g_dialogManager->loadDialog(path);
    } catch (const MMSError&) {
        LLOG("(%s) loading XML Error", path);
        liveWindow = nullptr;
        return false;
    }
    return liveWindow != nullptr;
}

bool LiveCtrl::init() {
    if (!liveWindow) return false;
    inputConnection = liveWindow->onBeforeHandleInput.connect(
        sigc::mem_fun(*this, &LiveCtrl::liveWindow_onBeforeHandleInput));
    // The position in kNames is the index used for the members further down; inserting or
    // reordering a name means changing those indexes and the size 15 too. One missing widget makes
    // init() fail.
    gui::Widget* w[15] = {};
    static const char* kNames[] = {"top_datetime", "top_rec",       "top_gps",       "top_volt",  "body_ampm",
                                   "body_time",    "body_date",     "body_debug",    "body_debug_label",
                                   "bottom_rec",   "bottom_mic",    "bottom_parking", "bottom_system",
                                   "body_cvbs",    "live_widget"};
    for (int i = 0; i < 15; ++i) {
        w[i] = liveWindow->findWidget(kNames[i]);
        if (!w[i]) {
            LLOG("Not Exist Current Widget %s", kNames[i]);
            return false;
        }
    }
    topWidget = liveWindow->findWindow("top_widget");
    if (!topWidget) {
        LLOG("Not Exist Current Widget top_widget");
        return false;
    }
    topDatetime = dynamic_cast<gui::Label*>(w[0]);
    topRec = w[1];
    topGps = w[2];
    topVolt = dynamic_cast<gui::Label*>(w[3]);
    bodyAmpm = dynamic_cast<gui::Label*>(w[4]);
    bodyTime = dynamic_cast<gui::Label*>(w[5]);
    bodyDate = dynamic_cast<gui::Label*>(w[6]);
    bodyDebug = w[7];
    bodyDebugLabel = dynamic_cast<gui::Label*>(w[8]);
    bottomRec = dynamic_cast<gui::Button*>(w[9]);
    bottomMic = dynamic_cast<gui::Button*>(w[10]);
    bottomParking = dynamic_cast<gui::Button*>(w[11]);
    bottomSystem = dynamic_cast<gui::Button*>(w[12]);
    bodyCvbs = dynamic_cast<gui::Button*>(w[13]);
    liveWidget = w[14];
    // dynamic_cast yields null when the skin gives a name to another kind of widget, so this
    // catches a wrong type, while the loop above caught missing names.
    if (!topDatetime || !topVolt || !bodyAmpm || !bodyTime || !bodyDate || !bodyDebugLabel || !bottomRec ||
        !bottomMic || !bottomParking || !bottomSystem || !bodyCvbs) {
        LLOG("widget of the wrong kind");
        return false;
    }
    auto overlay = std::make_unique<LaneOverlayWidget>(liveWindow, "lane_overlay", liveWindow->getRelativeGeometry());
    overlay->setVisible(false, false);
    // The window takes over ownership; laneOverlay is a plain pointer that must not be deleted
    // here.
    laneOverlay = static_cast<LaneOverlayWidget*>(liveWindow->addWidget(std::move(overlay)));
    updateClockView();
    setBodyClockView(false);
    showBottomButtons(true);
    updateTopStatus(false);
    getSysInfo();
    return true;
}

// Layout 4 is shown as view 2; other values are taken unchanged.
void LiveCtrl::getSysInfo() { viewState = g_sysInfo.viewLayout == 4 ? 2 : g_sysInfo.viewLayout; }

void LiveCtrl::connectRearCameraCallback() {
    if (g_modeCtrl) g_modeCtrl->onRearCamera.connect(sigc::mem_fun(*this, &LiveCtrl::onRearCameraCallback));
}

// ---- showing -----------------------------------------------------------------------------------

void LiveCtrl::show(bool on) {
    std::lock_guard<ErrorCheckMutex> lock(g_windowMutex);
    if (on) {
        menuEntered = false;
        // A second show(true) leaves the window and the timer alone but still resets menuEntered
        // and updates the flags at the end.
        if (liveWindow && !liveWindow->isShown()) {
            enableRecordEvent();
            setParkingButtonImages();
            setMicButtonImages();
            g_sysStat.manualEventLock = 0;
            setRecordButtonImages(false);
            liveWindow->show();
            liveWindow->waitUntilShown();
            // While booting, layout 2 is forced and stage 2 set directly; otherwise the view the
            // user last chose is restored.
            if (g_sysStat.booting) {
                applyLayout(2);
                g_sysStat.timeoutStage = 2;
            } else {
                applyViewState();
            }
            restartDisplayTimer();
        }
    } else {
        secondTimer->stop();
        // Forgetting both states makes the next second tick set LEDs and button afresh instead of
        // taking them for up to date.
        recordState = 10;
        indicatorState = 10;
        if (liveWindow && liveWindow->isShown()) {
            liveWindow->hide();
            liveWindow->waitUntilHidden();
            // With the live view gone, the next display timeout runs stage 0, which either queues
            // code 18 to bring it back or asks for recording to start.
            g_sysStat.timeoutStage = 0;
        }
    }
    g_sysStat.liveViewShown = on ? 1 : 0;
    g_sysStat.screenChanging = 0;
    lcdRefresh();
}

// ---- calls from the system controller ------------------------------------------------------------

void LiveCtrl::setHotTemperature(bool hot) {
    setTouchPower(false);
    secondTimer->stop();
    bclock::sleep_ms(250);
    // Codes 16 and 17 are among the three that onQueuingCallback() still accepts during the heat
    // state. The tick timer is stopped around the push and touch is blocked meanwhile.
    queueThread->pushQueue(hot ? 16 : 17);
    secondTimer->start(1000);
    setTouchPower(true);
}

void LiveCtrl::applyTvOut() {
    // Code 15 redraws the buttons, and the view too unless TV output is being requested.
    if (g_sysStat.recordMode == 1) queueThread->pushQueue(15);
    g_sysStat.tvOutActive = g_sysStat.tvOutRequest.load();
    sendSystem(MSG_UI_SET_TVOUT, g_sysStat.tvOutActive);
    if (g_sysStat.tvOutActive == 0) viewState = 2;
    setBodyClockView(g_sysStat.tvOutActive != 0);
}

// ---- input ------------------------------------------------------------------------------------------

bool LiveCtrl::liveWindow_onBeforeHandleInput(gui::Window*, MMSINPUTEVENT* ev) {
    if (!ev) return false;
    if (menuEntered) return false;
    const bool press = ev->type == MMSINPUT_BUTTONPRESS, release = ev->type == MMSINPUT_BUTTONRELEASE;
    if (g_sysStat.hotTemperature) {
        if (release) {
            if (g_sysStat.backlightOn) {
                SysCtrl::setBacklight(0);
                stopDisplayTimer();
            }
            if (!(g_audioPlayCtrl && g_audioPlayCtrl->isPlaying())) {
                LLOG("HOT TEMP");
                tryPlayVoicePrompt("sound/011.pcm");
            }
        }
        return true;
    }
    if (g_sysStat.acc == 0 && g_sysStat.debugParkingSet == 0) {
        // The flag is exchanged last, so it is set just when code 20 is really pushed. Until the
        // handler clears it, further presses and releases add nothing.
        if ((press || release) && !popupUp() && !parkingTouchQueued.exchange(true)) queueThread->pushQueue(20);
        return true;
    }
    if (g_sysStat.booting) return true;
    if (queueThread->isBusy() || popupUp()) {
        if (queueThread->isBusy()) LLOG("KEY DROP");
        // A dropped release still lifts a button its press drew pressed.
        if (release) releaseButtons();
        return true;
    }
    if (press) {
        onTouchPress(ev->posx, ev->posy);
        lcdRefresh();
        return true;
    }
    if (!release) return true;
    // Read before onTouchRelease() deals with the release, so it still shows what the press left
    // behind.
    bool anyPressed = false;
    for (int i = 0; i < 5; ++i)
        if (buttons(i) && buttons(i)->isPressed()) anyPressed = true;
    onTouchRelease(ev->posx, ev->posy);
    // With the backlight off, a touch merely wakes the screen; the button under the finger is not
    // triggered. Likewise, a touch while buttonHideCount is -1 brings the buttons up instead of
    // acting.
    if (g_sysStat.backlightOn == 0) {
        if (buttonHideCount == -1) showBottomButtons(true);
        SysCtrl::setBacklight(1);
    } else if (buttonHideCount == -1) {
        showBottomButtons(true);
    } else if (released) {
        if (released == bottomRec) queueThread->pushQueue(1);
        else if (released == bottomSystem) queueThread->pushQueue(2);
        else if (released == bottomMic) queueThread->pushQueue(3);
        else if (released == bottomParking) queueThread->pushQueue(4);
        else if (released == bodyCvbs) queueThread->pushQueue(5);
    } else if (!anyPressed && !hitTestButtons(ev->posx, ev->posy)) {
        queueThread->pushQueue(12);
    }
    lcdRefresh();
    restartDisplayTimer();
    return true;
}

// ---- the code table ----------------------------------------------------------------------------------

void LiveCtrl::closePopupAndWait() {
    if (!g_popupCtrl) return;
    // Asks for the popup to go and waits up to 5 seconds for it, so the caller can put up its own
    // screen or popup next.
    g_popupCtrl->showWindow(false, true);
    waitPopupClosed(5000);
}

void LiveCtrl::ledsSteady(bool on) {
    setFrontLedMode(on);
    setRearLedMode(on);
}

void LiveCtrl::onQueuingCallback(int32_t code) {
    if (code == 20) {
        // The press and the release of one touch each reach the filter before
        // the popup is up: they show one parking popup, not one after another.
        if (!g_sysStat.hotTemperature && !popupActive() && g_popupCtrl && g_popupCtrl->popup_parking(3))
            waitPopupClosed(5000);
        // Cleared even when no popup was shown, for example during heat; otherwise later touches
        // while parked would never be queued again.
        parkingTouchQueued = false;
        if (!g_sysStat.hotTemperature) lcdRefresh();
        return;
    }
    if (g_sysStat.hotTemperature && code != 16 && code != 17 && code != 18) return;
    switch (code) {
    case 1:
        // One manual event at a time: the lock is released by code 9 once recordState is neither 4
        // nor 2, and also by a mode change or when the view is shown again.
        if (g_sysStat.manualEventLock) break;
        // Set right away, before the recorder answers, so the next second tick already sees 4 as
        // its target.
        recordState = 4;
        sendSystem(MSG_UI_MANUAL_EVENT, 0);
        g_sysStat.manualEventLock = 1;
        setRecordButtonImages(false);
        break;
    case 2: openMainMenu(); break;
    case 6: openEventBrowser(); break;
    case 3: {
        // The new value is worked out once and used for mute and popup alike: with micOff at 1,
        // off becomes 0, the microphone is unmuted and the yes_voice image appears.
        const int32_t off = micOff().load() ? 0 : 1;
        micOff().store(off);
        setMicButtonImages();
        SysCtrl::setMicMute(off);
        if (g_popupCtrl)
            g_popupCtrl->popup_use_general(2, off == 0 ? "share/images/popup/yes_voice.png"
                                                       : "share/images/popup/no_voice.png");
        saveSysInfo(kSysenvPath, &g_sysInfo);
        break;
    }
    case 4:
        g_sysInfo.parkingOff = g_sysInfo.parkingOff ? 0 : 1;
        setParkingButtonImages();
        if (g_popupCtrl)
            g_popupCtrl->popup_use_general(2, g_sysInfo.parkingOff == 0 ? "share/images/popup/yes_park.png"
                                                                        : "share/images/popup/no_park.png");
        saveSysInfo(kSysenvPath, &g_sysInfo);
        break;
    case 5:
        // Ignored until the recorder has reported "ready". The loading popup opened below is taken
        // down when "tvoutcfm" arrives.
        if (!g_sysStat.recorderReady) break;
        g_sysStat.tvOutActive = g_sysStat.tvOutActive ? 0 : 1;
        sendSystem(MSG_UI_SET_TVOUT, g_sysStat.tvOutActive);
        setBodyClockView(g_sysStat.tvOutActive != 0);
        if (g_popupCtrl) g_popupCtrl->showloadingWindow(5);
        break;
    case 7: show(true); break;
    case 8: onSecondTick(); break;
    case 9:
        if (recordState == 4 || recordState == 2) {
            // Noting what was shown lets onSecondTimer() return to plain ticks instead of sending
            // code 9 each second.
            indicatorState = 4;
            setFrontLedSwing(true);
            setRearLedSwing(true);
            setRecordButtonImages(true);
        } else {
            indicatorState = 0;
            ledsSteady(!menuEntered);
            g_sysStat.manualEventLock = 0;
            setRecordButtonImages(false);
        }
        break;
    case 10:
    // Code 10 follows a switch to drive and code 11 a switch to parking; they share the rear
    // camera and LED steps at the end.
    case 11:
        if (code == 10) {
            // When the question about parking events is up, it stays and the booting popup is
            // skipped.
            if (!eventPopupShown) {
                if (popupActive()) {
                    closePopupAndWait();
                    SysCtrl::setBacklight(1);
                }
                if (g_popupCtrl && g_popupCtrl->popup_booting(2)) waitPopupClosed(5000);
            }
            // Refresh is held back so that the closing popup, layout and buttons appear in one
            // step.
            setLcdRefreshEnable(0);
            if (g_sysStat.booting) closePopupAndWait();
            g_sysStat.booting = 0;
            g_sysStat.manualEventLock = 0;
            setRecordButtonImages(false);
            applyViewState();
            showBottomButtons(true);
            setLcdRefreshEnable(1);
            lcdRefresh();
        } else {
            g_sysStat.manualEventLock = 0;
            setRecordButtonImages(false);
            updateTopStatus(false);
            applyViewState();
            showBottomButtons(false);
            // With acc at 0 the screen goes dark after the prompt; in parking mode otherwise the
            // backlight is left as it is.
            if (g_sysStat.acc == 0) {
                g_sysStat.booting = 0;
                tryPlayVoicePrompt("sound/005.pcm");
                SysCtrl::setBacklight(0);
            }
        }
        // Recording runs in its mode: the power rules may act on the samples.
        g_sysStat.liveHold = 0;
        // A camera that is recording is watched for being unplugged, an absent one for being
        // plugged in.
        if (g_sysStat.rearRecording)
            setRearCameraPlugOutCheck(1);
        else
            setRearCameraPluginCheck(1);
        ledsSteady(true);
        break;
    case 12:
        cycleViewState();
        applyViewState();
        break;
    case 13:
        viewState = 3;
        applyViewState();
        break;
    case 15:
        showBottomButtons(true);
        if (!g_sysStat.tvOutRequest) applyViewState();
        break;
    case 16:
        playVoicePrompt("sound/014.pcm");
        showBottomButtons(false);
        setBodyClockView(false);
        lcdRefresh();
        if (g_popupCtrl) {
            // The notice has to be seen before the backlight goes off, hence the wait of up to 10
            // seconds. The popup is then hidden in case the bound ran out first.
            g_popupCtrl->popup_lcd_off(3);
            waitPopupClosed(10000);
            SysCtrl::setBacklight(1);
            g_popupCtrl->showWindow(false, false);
        }
        if (g_audioPlayCtrl) g_audioPlayCtrl->setVolumeLevel(g_sysInfo.speaker);
        SysCtrl::setBacklight(0);
        stopDisplayTimer();
        break;
    case 17:
        applyViewState();
        if (g_sysStat.recordMode == 1) {
            showBottomButtons(true);
            // May push code 13 from within this handler, which works because 13 is not among the
            // codes dropped while busy.
            applyLcdOffSetting();
        } else {
            showBottomButtons(false);
            SysCtrl::setBacklight(0);
        }
        break;
    case 18:
        if (g_sysStat.liveViewShown) {
            setLcdRefreshEnable(0);
            if (!g_sysStat.booting && g_popupCtrl && g_popupCtrl->isShown()) {
                // During a mode change the popup is left alone.
                if (!(g_modeCtrl && g_modeCtrl->isModeChanging())) closePopupAndWait();
            } else {
                setParkingButtonImages();
                setMicButtonImages();
                g_sysStat.manualEventLock = 0;
                setRecordButtonImages(false);
                applyViewState();
            }
            setLcdRefreshEnable(1);
        } else {
            stopDisplayTimer();
            // The other screens are closed before the live view is shown, so it does not come up
            // underneath them.
            closeAllScreens();
            show(true);
            displayTimeOut();
        }
        break;
    default: break;
    }
    // Reached by each code of the table; code 20 and the codes refused during heat have returned
    // earlier.
    lcdRefresh();
}

// ---- recorder events -------------------------------------------------------------------------------

void LiveCtrl::runRecordEvent(std::string status, std::string value) {
    if (status == "ready") {
        LLOG("READY");
        g_sysStat.recorderReady = 1;
        queueThread->pushQueue(18);
        ledsSteady(true);
    } else if (status == "startcfm") {
        // A rear camera popup is left up, here and on "stopcfm", since the confirmation does not
        // concern it.
        if (g_popupCtrl && !g_popupCtrl->isRearCameraPopup()) g_popupCtrl->showWindow(false, true);
    } else if (status == "stopcfm") {
        if (g_popupCtrl && !g_popupCtrl->isRearCameraPopup()) {
            tryPlayVoicePrompt("sound/007.pcm");
            g_popupCtrl->showWindow(false, true);
        }
        // Also silences onSecondTimer() and the TV output button until the next "ready".
        g_sysStat.recorderReady = 0;
        ledsSteady(false);
    } else if (status == "tvoutcfm") {
        if (g_popupCtrl) g_popupCtrl->showWindow(false, true);
    } else if (status == "drive") {
        onDriveMode();
    } else if (status == "parking") {
        onParkingMode();
    } else if (status == "rec") {
        onRecordState(value);
    }
}

void LiveCtrl::onRecordState(const std::string& value) {
    // "norend" changes nothing. A value not in the chain below leaves recordState as it was, and
    // the later steps run on that earlier state.
    if (value.empty() || value == "norend") return;
    if (value == "nor") recordState = 0;
    else if (value == "evt") recordState = 4;
    else if (value == "evtend") recordState = 5;
    else if (value == "mot") recordState = 2;
    else if (value == "motend") recordState = 3;
    const int r = recordState;
    if (r == 4) {
        if (!g_sysInfo.alarm) playSound("sound/event.pcm");
        recordParkingEventTime();
    }
    if (r == 4 || r == 2) {
        setFrontLedSwing(true);
        setRearLedSwing(true);
    } else if (r == 5 || r == 3 || r == 0) {
        ledsSteady(true);
    }
    // State 0 pushes nothing; if the indicators still show 4, the next second tick notices the
    // difference and sends code 9.
    if (r >= 2 && r <= 5) queueThread->pushQueue(9);
}

void LiveCtrl::onDriveMode() {
    if (g_sysStat.countParkingEvents) {
        g_sysStat.countParkingEvents = 0;
        // If there are events to offer, the receiver stays off for now and onEventCountCallback()
        // turns it on after the user's answer. With nothing to offer, it is turned on here.
        if (!getParkingEventFiles()) {
            g_sysStat.gpsAnnounced = 0;
            if (isGpsDetected()) SysCtrl::setGpsEnable(true);
        }
    }
    g_sysStat.recordMode = 1;
    SysCtrl::setBacklight(1);
    restartDisplayTimer();
    tryPlayVoicePrompt(g_sysStat.booting ? "sound/004.pcm" : "sound/041.pcm");
    // Queued because code 10 waits for popups; the confirmation to the system goes out without
    // waiting for it.
    queueThread->pushQueue(10);
    sendSystem(MSG_UI_SWITCH_NOR_CFM, 0);
    secondTimer->start(1000);
}

void LiveCtrl::onParkingMode() {
    // Stopped first, so no tick redraws the drive indicators during the change. onDriveMode()
    // starts it again.
    secondTimer->stop();
    setLcdRefreshEnable(0);
    if (g_sysStat.booting) {
        g_sysStat.booting = 0;
        g_sysStat.manualEventLock = 0;
        closePopupAndWait();
    }
    setLcdRefreshEnable(1);
    g_sysStat.recordMode = 2;
    g_sysStat.gpsAnnounced = 1;
    if (isGpsDetected()) SysCtrl::setGpsEnable(false);
    stopDisplayTimer();
    g_sysStat.timeoutStage = 2;
    sendSystem(MSG_UI_SWITCH_PARK_CFM, 0);
    // Starts a new parking period: old event times go and the reference time is set to now.
    resetParkingEvents();
    // The next return to drive counts this parking's events (and switches
    // the receiver back on), as the first one after start does.
    g_sysStat.countParkingEvents = 1;
    queueThread->pushQueue(11);
}

void LiveCtrl::resetParkingEvents() {
    std::lock_guard lock(eventsMutex);
    eventPopupShown = false;
    eventTimes.clear();
    eventFrom = eventTo = 0;
    // Event ages at the start of parking are measured from here by recordParkingEventTime().
    parkingReference = bclock::now();
}

void LiveCtrl::recordParkingEventTime() {
    if (g_sysStat.acc != 0) return;
    std::lock_guard lock(eventsMutex);
    time_t now = bclock::now();
    // With a reference of 1000 and a delay of 120, an event at 1100 is ignored and one at 1121 is
    // kept; exactly 1120 is still ignored.
    if (now - parkingReference > eventDelay) eventTimes.push_back(now);
}

// Counts the parking events worth offering and, if there are some, puts up the question and
// returns true. Events of the last 120 seconds are left out. With events at 1200, 1500 and 1900
// and now = 2000, the ages are 800, 500 and 100, so count is 2 and the range runs from 1190 to
// 1500.
bool LiveCtrl::getParkingEventFiles() {
    int count = 0;
    {
        std::lock_guard lock(eventsMutex);
        time_t now = bclock::now();
        int i = 0;
        time_t last = 0;
        for (time_t t : eventTimes) {
            double age = std::difftime(now, t);
            LLOG("EVT[%d] Second = %f(%d)", i++, age, 120);
            if (age > 120) {
                ++count;
                last = t;
            }
        }
        LLOG("EVT FILES = %d", count);
        if (count == 0) return false;
        // Times are appended as they occur, so the front is the oldest; the range opens 10 seconds
        // before it.
        eventFrom = eventTimes.front() - 10;
        eventTo = last;
    }
    // The events lock is released by now: the steps below may wait for a popup, and the answer
    // handler needs that lock on the UI thread.
    playVoicePrompt("sound/013.pcm");
    if (popupActive()) closePopupAndWait();
    eventPopupShown = true;
    if (g_popupCtrl) g_popupCtrl->show_event_Window(15, count);
    alphaBlend(0);
    return true;
}

void LiveCtrl::onEventCountCallback(bool yes) {
    if (yes) {
        {
            std::lock_guard lock(eventsMutex);
            // Copied because resetParkingEvents() below zeroes the range, while the worker opens
            // the browser some time later.
            browseFrom = eventFrom;
            browseTo = eventTo;
        }
        // openEventBrowser() waits for popups, so it is left to the worker instead of blocking the
        // UI thread. Code 6 is kept even if the worker is busy.
        queueThread->pushQueue(6);
    } else {
        alphaBlend(1);
        if (viewState == 3) setBodyClockView(true);
    }
    g_sysStat.gpsAnnounced = 0;
    if (isGpsDetected()) SysCtrl::setGpsEnable(true);
    resetParkingEvents();
}

void LiveCtrl::onSecondTimer() {
    if (g_sysStat.acc == 0 || !g_sysStat.recorderReady || !liveWindow || !liveWindow->isShown() ||
        g_sysStat.hotTemperature || g_sysStat.recordMode == 2 || popupActive())
        return;
    // States 4 and 2 want the swinging indicators, all others the steady ones. For example,
    // recordState 5 with indicatorState 4 gives want 0 and sends code 9, which sets indicatorState
    // to 0; the next tick is then a plain 8.
    const int want = (recordState == 4 || recordState == 2) ? 4 : 0;
    queueThread->pushQueue(indicatorState == want ? 8 : 9);
}

void LiveCtrl::runTimeOutEvent() {
    // The stages advance from 0 to 1 to 2: get recording going or the view back, show the live
    // view, then apply the display-off setting. The stage is moved on before the next timeout can
    // come.
    switch (g_sysStat.timeoutStage.load()) {
    case 0:
        LLOG("\"TIMEOUT_STAGE_ZERO\"");
        if (g_sysStat.recorderReady) {
            queueThread->pushQueue(18);
        } else {
            // The recorder is not ready yet, so recording is requested; "startcfm" later closes
            // the popup.
            if (g_modeCtrl) g_modeCtrl->requestMode(MODE_START);
            if (g_popupCtrl) g_popupCtrl->popup_start_drive(10);
        }
        stopDisplayTimer();
        g_sysStat.timeoutStage = 1;
        g_sysStat.screenChanging = 0;
        break;
    case 1:
        LLOG("\"TIMEOUT_STAGE_ONE\"");
        g_sysStat.timeoutStage = 2;
        restartDisplayTimer();
        if (!g_sysStat.liveViewShown) queueThread->pushQueue(7);
        break;
    case 2:
        LLOG("\"TIMEOUT_STAGE_TWO\"");
        if (g_sysStat.debugIntegrate) {
            // In this debug setting the timeout opens the main menu instead of darkening the
            // screen.
            queueThread->pushQueue(2);
            restartDisplayTimer();
        } else {
            stopDisplayTimer();
            if (g_sysStat.recordMode == 1) applyLcdOffSetting();
        }
        break;
    default: break;
    }
}

void LiveCtrl::applyLcdOffSetting() {
    switch (g_sysInfo.lcd_off) {
    case 0:
    case 1: SysCtrl::setBacklight(0); break;
    case 2:
        SysCtrl::setBacklight(1);
        // Setting 2 keeps the light on and switches to view 3; the layout change goes through the
        // queue like the other view changes.
        queueThread->pushQueue(13);
        break;
    case 3: SysCtrl::setBacklight(1); break;
    default: break;
    }
}

void LiveCtrl::onRearCameraCallback(bool plugged) {
    if (!plugged) sendSystem(MSG_UI_SET_VIEWMODE, 2);
    // View 3 is kept as it is; the other views switch to layout 3, with refresh held back until it
    // is complete.
    if (viewState != 3) {
        setLcdRefreshEnable(0);
        updateTopStatus(false);
        applyLayout(3);
        setLcdRefreshEnable(1);
        lcdRefresh();
    }
    sendSystem(MSG_UI_SET_COLORKEY, 0);
    alphaBlend(0);
    // Gives the changed picture a fresh display timeout.
    restartDisplayTimer();
}
