/*
 * Carries out recorder mode changes one after another on a single worker thread. requestMode()
 * only queues a code; the worker emits it to onQueuingCallback(), which stops the display timer
 * and switches touch power off while the matching handler talks to the recorder through
 * g_systemMsgQ. A handler arms the wait with expect(), sends its message, then blocks in
 * waitAnswer() until runRecordEvent() sees a fitting answer or the time runs out. Arming has to
 * come before sending, or a quick answer would be ignored and the wait would last to its limit.
 */
#include "ModeCtrl.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/mms_event.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PopupCtrl.h"

#include <chrono>

#define MLOG(fmt, ...) ULOG("ModeCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kRearAliveAttr = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/alive";
constexpr const char* kNt142Marker = "/mnt/SD0/NT142.cfg";

const char* requestName(int32_t code) {
    switch (code) {
    case MODE_STOP: return "MODE_STOP:  ";
    case MODE_START: return "MODE_START: ";
    case MODE_RCAMIN: return "MODE_RCAMIN:";
    case MODE_RCAMOUT: return "MODE_RCAMOUT";
    case MODE_ACCHI: return "MODE_ACCHI: ";
    case MODE_ACCLO: return "MODE_ACCLO: ";
    case MODE_ACCNOTEQUAL: return "MODE_ACCNOTEQUAL:";
    default: return "MODE_UNKNOWN";
    }
}

// The condition is tested before the clock, so it is checked at least once even with a bound of 0.
// The wait can overrun the bound by about one step.
template <class Pred>
bool pollUntil(Pred pred, int stepMs, int64_t boundMs) {
    const int64_t until = bclock::mono_ms() + boundMs;
    while (!pred()) {
        if (bclock::mono_ms() >= until) return false;
        bclock::sleep_ms(stepMs);
    }
    return true;
}

void alphaBlendOff() {
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(0, &g_sysStat.alphaBlendCache);
}

}  // namespace

// ---- worker ------------------------------------------------------------------------------

QueueingRecordThread::QueueingRecordThread(int32_t seconds) : MMSThread("MMSThread"), waitSeconds(seconds) {}

QueueingRecordThread::~QueueingRecordThread() {
    stop();
    join();
}

bool QueueingRecordThread::start() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (isRunning()) {
            state = 1;
            cond.notify_all();
            return true;
        }
        // Set before the thread runs, because threadMain() returns at once if it finds the 3 left
        // by an earlier stop().
        state = 1;
    }
    return MMSThread::start();
}

// The worker looks at state 2 only after it has handed out requests until the queue is empty. Once
// it holds, pushed codes stay queued until start() or stop() changes the state.
void QueueingRecordThread::pause() {
    std::lock_guard<std::mutex> lock(mutex);
    if (isRunning()) {
        state = 2;
        cond.notify_all();
    }
}

void QueueingRecordThread::stop() {
    std::lock_guard<std::mutex> lock(mutex);
    state = 3;
    cond.notify_all();
}

void QueueingRecordThread::push(int32_t code) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(code);
    cond.notify_all();
}

size_t QueueingRecordThread::pending() {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

int32_t QueueingRecordThread::getState() {
    std::lock_guard<std::mutex> lock(mutex);
    return state;
}

void QueueingRecordThread::threadMain() {
    std::unique_lock<std::mutex> lock(mutex);
    while (state != 3) {
        // The queue is looked at under the same lock as the wait, so a push
        // between the hand-out and the wait is never missed.
        while (queue.empty() && state != 3) cond.wait_for(lock, std::chrono::seconds(waitSeconds));
        while (!queue.empty() && state != 3) {
            int32_t code = queue.front();
            queue.pop_front();
            // The lock is off while the request runs, so push(), pause() and stop() do not block
            // for the many seconds a request can take. The state is read again under the lock
            // before the next code is taken.
            lock.unlock();
            onRequest.emit(code);
            lock.lock();
        }
        while (state == 2) cond.wait(lock);
    }
}

// ---- controller ---------------------------------------------------------------------------

ModeCtrl::ModeCtrl() {
    name = "ModeCtrl";
    g_ctrlList.push_back(this);
    g_modeCtrl = this;
    waitConfirm = 0;
    currentRequest = 0;
    playerRunning = 0;
    disableTimeOutEvent();
    disableInputTimer();
    queueThread = new QueueingRecordThread(3600);
    queueThread->onRequest.connect(sigc::mem_fun(*this, &ModeCtrl::onQueuingCallback));
    // The signal is connected first, so no code is handed out without a receiver. Until
    // isRunning() is true pause() does nothing, hence the wait before the constructor goes on.
    queueThread->start();
    while (!queueThread->isRunning()) std::this_thread::yield();
    enableRecordEvent();
}

ModeCtrl::~ModeCtrl() {
    disableRecordEvent();
    // Stops and joins the worker while this object is still intact, because a request in hand uses
    // its members until it ends.
    delete queueThread;
    for (auto it = g_ctrlList.begin(); it != g_ctrlList.end(); ++it)
        if (*it == this) {
            g_ctrlList.erase(it);
            break;
        }
    if (g_modeCtrl == this) g_modeCtrl = nullptr;
}

void ModeCtrl::requestMode(int32_t code) { queueThread->push(code); }

void ModeCtrl::expect(unsigned answers) {
    std::lock_guard lock(answerMutex_);
    expected_ = answers;
    waitConfirm = 1;
}

void ModeCtrl::disarm() {
    std::lock_guard lock(answerMutex_);
    expected_ = 0;
    waitConfirm = 0;
}

bool ModeCtrl::send(int32_t id, int32_t value) {
    if (!g_systemMsgQ) return false;
    // Each failed try is followed by 100 ms, so a message that never gets through costs about 300
    // ms.
    for (int i = 0; i < 3; ++i) {
        if (g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value) == 0) return true;
        bclock::sleep_ms(100);
    }
    MLOG("message %d not sent", id);
    return false;
}

bool ModeCtrl::waitAnswer(const char* what) {
    if (pollUntil([this] { return waitConfirm == 0; }, 5, answerTimeoutMs)) return true;
    MLOG("no answer to %s in %d ms", what, answerTimeoutMs);
    // Without this the flag would stay 1 and the next request would spend up to another
    // answerTimeoutMs in its first wait.
    disarm();
    return false;
}

bool ModeCtrl::sendAndWait(int32_t id, int32_t value, unsigned answers, const char* what) {
    expect(answers);
    if (!send(id, value)) {
        disarm();
        return false;
    }
    return waitAnswer(what);
}

void ModeCtrl::returnToLiveView() {
    g_sysStat.timeoutStage = 1;
    stopDisplayTimer();
    MMSEvent ev("VORNINPUTEVENT.MODE");
    ev.setData("MODE", "CHANGE");
    ev.send();
    // A time-out is only logged; the mode change goes on without the live view.
    if (!pollUntil([] { return g_sysStat.liveViewShown != 0; }, 10, liveViewTimeoutMs))
        MLOG("live view not back in %d ms", liveViewTimeoutMs);
    g_sysStat.timeoutStage = 1;
}

void ModeCtrl::closePopup() {
    if (!g_popupCtrl || !g_popupCtrl->isPopupActive()) return;
    g_popupCtrl->showWindow(false, true);
    pollUntil([] { return !g_popupCtrl->isPopupActive(); }, 10, 5000);
}

void ModeCtrl::rearSetup() { initRearCamera(g_sysInfo.r_bright, g_sysInfo.r_shade, g_sysInfo.r_sharp); }

void ModeCtrl::onQueuingCallback(int32_t code) {
    // Every wait of the previous request is bounded, so this ends.
    pollUntil([this] { return waitConfirm == 0; }, 5, answerTimeoutMs);
    stopDisplayTimer();
    setTouchPower(false);
    MLOG("========> START");
    currentRequest = code;
    MLOG("%s", requestName(code));
    // Each round waits one second; with playerWaitSeconds at 30 the change goes ahead after 30
    // rounds even if the player still runs.
    for (int waited = 0; playerRunning == 1; ++waited) {
        if (waited >= playerWaitSeconds) {
            MLOG("player still running after %d s, changing the mode", playerWaitSeconds);
            break;
        }
        bclock::sleep_ms(1000);
        MLOG("Waiting Player Ending..");
    }
    // Read after the player wait and before the handler, since returnToLiveView() waits for
    // liveViewShown to change. ToParking() and the two rear camera handlers receive it; for the
    // other codes it has no effect.
    const bool returnFlag = g_sysStat.liveViewShown == 0 &&
                            (code == MODE_RCAMIN || code == MODE_RCAMOUT || code == MODE_ACCHI ||
                             code == MODE_ACCLO || code == MODE_ACCNOTEQUAL);
    switch (code) {
    case MODE_STOP: onStop(); break;
    case MODE_START: onStart(); break;
    case MODE_ACCHI: ToDriving(); break;
    case MODE_ACCLO: ToParking(returnFlag); break;
    case MODE_ACCNOTEQUAL: onAccNotEqual(); break;
    case MODE_RCAMOUT: onRearCameraOut(returnFlag); break;
    case MODE_RCAMIN: onRearCameraIn(returnFlag); break;
    default: break;
    }
    // Cleared only after the handler, as onStart() reads it both to decide on a restart and to
    // choose the value it sends.
    g_sysStat.captureRestart = 0;
    currentRequest = 0;
    setTouchPower(true);
    restartDisplayTimer();
    g_sysStat.modeChangePending = 0;
    g_sysStat.screenChanging = 0;
    MLOG("========> END");
}

void ModeCtrl::onStop() {
    if (g_sysStat.recorderReady == 0) return;
    setRearCameraPluginCheck(0);
    setRearCameraPlugOutCheck(0);
    // Only the result of MSG_UI_REC_STOP decides between waiting and disarming; the colour key and
    // alpha blend messages before it go out unchecked.
    expect(ANSWER_STOPCFM);
    send(MSG_UI_SET_COLORKEY, 0);
    alphaBlendOff();
    if (send(MSG_UI_REC_STOP, 0))
        waitAnswer("MSG_UI_REC_STOP");
    else
        disarm();
    if (g_loggerCtrl) g_loggerCtrl->writeLog("MODE", "MENU\r\n");
}

void ModeCtrl::onStart() {
    if (g_sysStat.recorderReady == 1 && g_sysStat.captureRestart == 0) return;
    sendAndWait(MSG_UI_REC_RESTART, g_sysStat.captureRestart != 0 ? 1 : 0,
                ANSWER_STARTCFM | ANSWER_DRIVE | ANSWER_PARKING, "MSG_UI_REC_RESTART");
}

// Picks one of three messages and accepts only the drive answer. With a ready recorder and
// park_r_rec 0 the rear camera is powered before the PRE message; with park_r_rec set a plain mode
// switch is sent. A recorder that is not ready gets a restart message instead.
void ModeCtrl::ToDriving() {
    if (g_sysStat.recordMode == 1 && g_sysStat.acc == 1 && g_sysStat.recorderReady == 1) return;
    expect(ANSWER_DRIVE);
    bool sent;
    if (g_sysStat.recorderReady == 1) {
        if (g_sysInfo.park_r_rec == 0) {
            SysCtrl::setRearCameraPower(true);
            alphaBlendOff();
            sent = send(MSG_UI_SWITCH_RECMODE_RRESTART_PRE, 0);
        } else {
            sent = send(MSG_UI_SWITCH_RECMODE, 1);
        }
    } else {
        sent = send(MSG_UI_REC_RESTART_ACC_HI, 1);
    }
    if (sent)
        waitAnswer("driving");
    else
        disarm();
}

void ModeCtrl::ToParking(bool returnFlag) {
    if (g_sysStat.recordMode == 2 && g_sysStat.acc == 0 && g_sysStat.recorderReady == 1) return;
    MLOG("MODE : ENTER PARK REAR-%s", g_sysInfo.park_r_rec != 0 ? "ON" : "OFF");
    closePopup();
    alphaBlendOff();
    if (g_popupCtrl) g_popupCtrl->popup_parking_mode(10, g_sysInfo.voltage == 4 ? 1 : 0);
    if (returnFlag) returnToLiveView();
    expect(ANSWER_PARKING);
    bool sent;
    const bool frontOnly = g_sysInfo.park_r_rec == 0 && g_sysStat.rearRecording == 1;
    if (g_sysStat.recorderReady == 1) {
        if (frontOnly) {
            MLOG("Parking Mode Front Only...");
            send(MSG_UI_SET_VIEWMODE, 2);
            bclock::sleep_ms(150);
            setRearCameraPluginCheck(0);
            setRearCameraPlugOutCheck(0);
            setRearLedSwing(false);
            SysCtrl::setRearCameraPower(false);
            rearSetup();
            sent = send(MSG_UI_PARKING_START, 1);
        } else {
            MLOG("Parking Mode Change ...");
            sent = send(MSG_UI_SWITCH_RECMODE, 0);
        }
    } else if (frontOnly) {
        setRearLedSwing(false);
        SysCtrl::setRearCameraPower(false);
        rearSetup();
        // The value tells the two front-only paths apart: 1 with a ready recorder, 0 without.
        sent = send(MSG_UI_PARKING_START, 0);
    } else {
        sent = send(MSG_UI_REC_RESTART_ACC_LO, 1);
    }
    if (sent)
        waitAnswer("parking");
    else
        disarm();
}

// Goes on only if acc is 0 when the request's turn comes, which may be well after it was queued.
// Unlike ToParking() it shows no popup, does not return to the live view and does not look at
// recorderReady.
void ModeCtrl::onAccNotEqual() {
    if (g_sysStat.acc != 0) return;
    if (g_loggerCtrl) g_loggerCtrl->writeLog("ACC", "ENTER PARK\r\n");
    const bool rear = isRearCameraConnected() != 0;
    expect(ANSWER_PARKING);
    bool sent;
    if (g_sysInfo.park_r_rec == 0 && rear) {
        send(MSG_UI_SET_VIEWMODE, 2);
        alphaBlendOff();
        setRearCameraPluginCheck(0);
        setRearCameraPlugOutCheck(0);
        setRearLedSwing(false);
        SysCtrl::setRearCameraPower(false);
        rearSetup();
        sent = send(MSG_UI_REC_CAPTURE_RESTART, 0);
    } else {
        sent = send(MSG_UI_SWITCH_RECMODE, 0);
    }
    if (sent)
        waitAnswer("parking");
    else
        disarm();
}

// At worst the popup takes 5 s, the live view 10 s and the two answers 20 s each, about 55 s with
// the default bounds; requests pushed meanwhile stay queued.
void ModeCtrl::onRearCameraOut(bool returnFlag) {
    stopDisplayTimer();
    closePopup();
    if (g_popupCtrl) g_popupCtrl->popup_rcam_out(20);
    setRearCameraPluginCheck(0);
    setRearCameraPlugOutCheck(0);
    SysCtrl::setRearCameraPower(false);
    disableRearCamera();
    if (returnFlag) returnToLiveView();
    onRearCamera.emit(false);
    // The result is not used: the restart below is sent even when the stop got no answer.
    if (g_sysStat.recorderReady == 1) sendAndWait(MSG_UI_REC_STOP, 0, ANSWER_STOPCFM, "MSG_UI_REC_STOP");
    cmd::write_attr(kRearAliveAttr, 0);
    sendAndWait(MSG_UI_REC_RESTART, 1, ANSWER_STARTCFM | ANSWER_DRIVE | ANSWER_PARKING, "MSG_UI_REC_RESTART");
    SysCtrl::setRearCameraPower(true);
}

void ModeCtrl::onRearCameraIn(bool returnFlag) {
    stopDisplayTimer();
    closePopup();
    setRearCameraPluginCheck(0);
    setRearCameraPlugOutCheck(0);
    if (g_popupCtrl) g_popupCtrl->popup_rcam_in(20);
    if (returnFlag) returnToLiveView();
    onRearCamera.emit(true);
    if (g_sysStat.recorderReady == 1) sendAndWait(MSG_UI_REC_STOP, 0, ANSWER_STOPCFM, "MSG_UI_REC_STOP");
    // With the marker file present the camera keeps its power and only gets its brightness, shade
    // and sharpness values again. Without it the power is off for 2 s before the set-up.
    if (!bfs::exists(kNt142Marker)) {
        setRearLedSwing(false);
        SysCtrl::setRearCameraPower(false);
        bclock::sleep_ms(2000);
        SysCtrl::setRearCameraPower(true);
        rearSetup();
    } else {
        rearCamerasetBrightness(g_sysInfo.r_bright, g_sysInfo.r_shade, g_sysInfo.r_sharp);
    }
    sendAndWait(MSG_UI_REC_RESTART, 1, ANSWER_STARTCFM | ANSWER_DRIVE | ANSWER_PARKING, "MSG_UI_REC_RESTART");
}

void ModeCtrl::runRecordEvent(std::string status, std::string /*value*/) {
    // Stays 0 for events that answer no request, and those leave the wait alone. So does
    // rrestartcfm, which sets the rear camera up and sends the driving start message.
    unsigned answer = 0;
    if (status == "startcfm")
        answer = ANSWER_STARTCFM;
    else if (status == "stopcfm")
        answer = ANSWER_STOPCFM;
    else if (status == "drive")
        answer = ANSWER_DRIVE;
    else if (status == "parking")
        answer = ANSWER_PARKING;
    else if (status == "rrestartcfm") {
        rearSetup();
        if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_DRIVING_START, 0);
        return;
    }
    if (answer == 0) return;
    // Only the answer the request waits for releases it; a late answer of
    // an earlier, timed-out request does not.
    // Tested and cleared in one step: a newer wait armed meanwhile is not
    // released by this answer's test.
    std::lock_guard lock(answerMutex_);
    // expected_ is a bit mask. For a restart it is 1 + 4 + 8 = 13: stopcfm (2) shares no bit with
    // it and the wait goes on, while parking (8) does and ends it.
    if (waitConfirm == 1 && (expected_.load() & answer) != 0) {
        expected_ = 0;
        waitConfirm = 0;
    }
}
