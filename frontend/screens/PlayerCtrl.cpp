/*
 * Plays one recorded file with touch controls and follows its progress. startPlayFile reads the
 * frame time from the file and asks the recorder to play it; the recorder's answers reach
 * runRecordEvent, which moves the times, bar and ball and handles the end of the file. A poll
 * timer keeps asking for the position. A touch on the bottom row is stored as handledWidget, and
 * the input timer then lets runHandleInput act on it while the input gate holds back further
 * touches. The bottom window lives on between openings; the top, body and progress windows are
 * built and destroyed with each one.
 */
#include "frontend/screens/PlayerCtrl.h"

#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/dialog_manager.h"
#include "framework/mms_error.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/AviParseCtrl.h"
#include "frontend/screens/BrowserCtrl.h"
#include "frontend/screens/KeepCtrl.h"
#include "frontend/screens/PopupCtrl.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

// Needs the member name in scope, so free functions such as loadOne call the printer directly with
// a tag.
#define PLOG(fmt, ...) ::dlog::ui_printf(name.c_str(), __func__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

void sendSystem(int32_t id, int32_t value) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value);
}
void alphaBlend(uint8_t v) {
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(v, &g_sysStat.alphaBlendCache);
}
void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The names stand in the same order as the enum below, because initBottomWindow fills buttons[] by
// this index and the rest of the code reads it through the enum.
const char* const kButtonNames[6] = {"btn_back", "btn_rewind", "btn_play", "btn_wind", "btn_keep", "btn_toggle"};
enum { kBack, kRewind, kPlay, kWind, kKeep, kToggle };

}  // namespace

namespace player {

// Minutes are not folded into hours: 125 gives "02:05" and 3700 gives "61:40". Negative input
// counts as zero.
std::string timeText(int32_t s) {
    if (s < 0) s = 0;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(s / 60), static_cast<int>(s % 60));
    return buf;
}

int32_t totalSeconds(uint32_t us, int32_t frames) {
    if (frames <= 0) return 0;
    return AviParseCtrl::secondsOf(us, static_cast<uint32_t>(frames));
}

// Takes a long so that the limit applies before the value is narrowed to 32 bits.
int32_t clampPosition(long v) { return v < 0 ? 0 : (v > 100 ? 100 : static_cast<int32_t>(v)); }

// Multiplies in 64 bits so a long total cannot overflow, and rounds down: 50 percent of 61 seconds
// is 30.
int32_t elapsedSeconds(int32_t p, int32_t total) {
    return static_cast<int32_t>(static_cast<int64_t>(clampPosition(p)) * total / 100);
}

// The bar keeps a minimum width, so the first few percent may look alike; the ball is placed from
// this width and waits with it.
int32_t barWidth(int32_t p) {
    const int32_t w = clampPosition(p) * kBarMax / 100;
    return w < kBarMin ? kBarMin : w;
}

int32_t ballX(int32_t p) { return barWidth(p) + kBallOffset; }

// While playing, touches are refused before the first second and in the last one: with a total of
// 60, seconds 1 to 58 accept them, 0 and 59 do not. A paused file or one of unknown length accepts
// them at once.
bool controlsTakeTouch(bool playing, int32_t total, int32_t current) {
    if (!playing || total <= 0) return true;
    return !(total - current < 2 || current < 1);
}

}  // namespace player

PlayerCtrl::PlayerCtrl() {
    name = "PlayerCtrl";
    g_ctrlList.push_back(this);
    pollTimer = new MMSTimer(false);
    pollTimer->timeOut.connect(sigc::mem_fun(*this, &PlayerCtrl::pollPosition));
    loadDialogOneTime();
    initBottomWindow();
}

void PlayerCtrl::createTimer() {
    // The timer outlives a closing of the screen, so a second opening finds it here and does not
    // connect the handler twice.
    if (inputTimer) return;
    inputTimer = new MMSTimer(true);
    tracker.add(inputTimer->timeOut.connect(sigc::mem_fun(*this, &PlayerCtrl::runHandleInput)));
}

void PlayerCtrl::restartInputTimer() {
    input.start(inputTimer, [this] { handledWidget = nullptr; }, inputTimerMark == 7);
}

void PlayerCtrl::runTimeOutEvent() { PLOG("Call Error Function"); }

// Turns a loading error into a log line and a null window, so callers need only a null check.
static gui::Window* loadOne(gui::DialogManager* dm, const std::string& path, const std::string& tag) {
    try {
        return dm ? dm->loadDialog(path, g_rootWindow) : nullptr;
    } catch (const MMSDialogManagerError& e) {
        ::dlog::ui_printf(tag.c_str(), "loadDialog", __LINE__, "player MMSDialogManagerError : %s", e.what());
    } catch (const std::exception&) {
        ::dlog::ui_printf(tag.c_str(), "loadDialog", __LINE__, "(%s) loading XML Error", path.c_str());
    }
    return nullptr;
}

bool PlayerCtrl::loadDialogOneTime() {
    const std::string path = g_sysStat.silverSkin ? "share/silver_script/player_bottom.xml" : "share/script/player_bottom.xml";
    bottomWindow = loadOne(g_dialogManager, path, name);
    return bottomWindow != nullptr;
}

bool PlayerCtrl::initBottomWindow() {
    if (!bottomWindow) return false;
    // The connection is made on the UI thread, where the input handlers run, and invoke is used
    // instead of post so it is in place before the setup goes on.
    gui::invoke([this] {
        bottomFilterConnection = bottomWindow->onBeforeHandleInput.connect(
            sigc::mem_fun(*this, &PlayerCtrl::bottomWindow_onBeforeHandleInput));
    });
    for (int i = 0; i < 6; ++i)
        if (!(buttons[i] = bottomWindow->findWidget(kButtonNames[i]))) return false;
    currTimeLabel = bottomWindow->find<gui::Label>("currtime");
    allTimeLabel = bottomWindow->find<gui::Label>("alltime");
    return currTimeLabel && allTimeLabel;
}

bool PlayerCtrl::loadDialog() {
    topWindow = loadOne(g_dialogManager, "share/script/player_top.xml", name);
    bodyWindow = loadOne(g_dialogManager, "share/script/player_body.xml", name);
    progressWindow = loadOne(g_dialogManager, "share/script/player_progressbar.xml", name);
    return topWindow && bodyWindow && progressWindow;
}

bool PlayerCtrl::init() {
    if (!topWindow || !bodyWindow || !progressWindow) return false;
    fileNameLabel = topWindow->find<gui::Label>("filename");
    if (!fileNameLabel) return false;
    // The bar and ball may be missing without failing the opening; the position update checks them
    // for null.
    barWidget = progressWindow->findWidget("bar");
    ballWidget = progressWindow->findWidget("ball");
    // The serial tells this body window from a later one that happens to get the same address;
    // onScreen depends on it.
    bodySerial = bodyWindow->getSerial();
    gui::invoke([this] {
        bodyFilterConnection =
            bodyWindow->onBeforeHandleInput.connect(sigc::mem_fun(*this, &PlayerCtrl::bodyWindow_onBeforeHandleInput));
    });
    handledWidget = nullptr;
    return true;
}

bool PlayerCtrl::loadingCurrentWindows() {
    controlsShown = true;
    if (topWindow) {
        PLOG("Already Allocated");
        return false;
    }
    // A loading failure is only logged here, because init checks the three windows again and its
    // result is what the caller gets.
    if (!loadDialog()) PLOG("%s loadDialog() Error", name.c_str());
    const bool ok = init();
    if (!ok) PLOG("%s init() Error", name.c_str());
    input.release();
    createTimer();
    enablePlayerEvent();
    enableInputTimer();
    return ok;
}

void PlayerCtrl::show(bool on) {
    // A plain wait for the lock: the position update holds it only briefly.
    std::lock_guard lock(mutex);
    if (on) {
        // Zeroed before the windows appear, so a touch on the picture cannot hide the controls
        // until a real length and position have come in.
        totalSecs = 0;
        currentSecs = 0;
        stopDisplayTimer();
        if (!topWindow) {
            if (loadingCurrentWindows() && bodyWindow) {
                showWindows(bodyWindow, topWindow, bottomWindow, progressWindow, nullptr, true, true, true, true,
                            false);
                if (g_modeCtrl) g_modeCtrl->setPlayerRunning(true);
            }
        }
    } else if (bodyWindow) {
        pollTimer->stop();
        sleepMs(50);
        hideWindows(true);
        // Read once, so that touch power is switched on again exactly when it was switched off,
        // even if the transition state changes in between.
        const bool idle = g_screenTransition == 0;
        if (idle) setTouchPower(false);
        release();
        if (idle) setTouchPower(true);
        restartDisplayTimer();
    }
    isKept = false;
}

bool PlayerCtrl::release() {
    disablePlayerEvent();
    disableInputTimer();
    // Stopped, not deleted: deleting waits for an action still running on
    // the timer's thread, and that action may wait for the screen lock a
    // closer of this screen holds. The timer is reused at the next opening.
    if (inputTimer) inputTimer->stop();
    controlsShown = true;
    // The filter is cut on the UI thread before the body window it belongs to is destroyed.
    gui::invoke([this] { bodyFilterConnection.disconnect(); });
    // Works on the addresses of the members so that each pointer is cleared right after its window
    // goes; show takes a null topWindow as closed. The bottom window is left out because it is
    // loaded once and reused.
    for (gui::Window** w : {&topWindow, &bodyWindow, &progressWindow}) {
        if (!*w) continue;
        gui::Window* win = *w;
        gui::invoke([win] {
            if (win->isShown()) win->hide();
        });
        gui::Window::destroy(win);
        *w = nullptr;
    }
    // These pointed into the destroyed windows. The two time labels belong to the bottom window
    // and stay valid.
    fileNameLabel = nullptr;
    barWidget = ballWidget = nullptr;
    return true;
}

// Runs fn later on the UI thread, and drops it if the body window has gone by then. The window and
// serial are copied now, so work queued for one opening cannot run against the next.
void PlayerCtrl::onScreen(std::function<void()> fn) {
    gui::Window* body = bodyWindow;
    const uint64_t serial = bodySerial;
    if (!body) return;
    // The windows go on the UI thread only, and the body window goes with
    // the others: while it lives they all do.
    gui::post([body, serial, fn = std::move(fn)] {
        if (gui::Screen::instance().isLive(body, serial)) fn();
    });
}

// ---- playing --------------------------------------------------------------------------------------

void PlayerCtrl::startPlayFile(const std::string& path) {
    // A name with "_M" in it marks the file as kept, which takes the keep button out of use in
    // pressButtons.
    isKept = path.find("_M") != std::string::npos;
    foundInKeepFolder = false;
    fileOpened = false;
    if (currTimeLabel) currTimeLabel->setText("", false);
    if (allTimeLabel) allTimeLabel->setText("", false);
    if (!topWindow) return;
    currentPath = path;
    auto slash = path.rfind('/');
    if (fileNameLabel) fileNameLabel->setText(slash == std::string::npos ? path : path.substr(slash + 1), false);
    twoChannel = browser::isTwoChannel(path);
    {
        AviParseCtrl avi(path);
        avi.Open();
        avi.getMoviChunk();
        microSecPerFrame = avi.getMicroSecPerFrame();
        avi.close();
    }
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_PLAYER_START, path.c_str());
    playing = true;
    updatePlayButton();
    // From here a "stop" counts as the end of this file again, and no longer as the result of a
    // rewind or wind request.
    fileChangeRequested = 0;
    lcdRefresh();
}

void PlayerCtrl::updatePlayButton(bool redraw) {
    auto* b = dynamic_cast<gui::Button*>(buttons[kPlay]);
    if (!b) return;
    const std::string dir = g_sysStat.silverSkin ? "share/silver_images/player/" : "share/images/player/";
    const std::string stem = dir + (playing ? "btn_player_pause" : "btn_player_play");
    b->setImages(stem + "_n.png", stem + "_n.png", stem + "_p.png", stem + "_p.png", redraw);
}

void PlayerCtrl::runRecordEvent(std::string status, std::string value) {
    const long v = std::strtol(value.c_str(), nullptr, 10);
    // The frame count has to arrive before "fps", which multiplies it into the total time.
    if (status == "frames") {
        frameCount = static_cast<int32_t>(v);
    } else if (status == "fps") {
        totalSecs = player::totalSeconds(microSecPerFrame, frameCount);
        if (currTimeLabel) currTimeLabel->setText("00:00", false);
        if (allTimeLabel) allTimeLabel->setText(player::timeText(totalSecs), false);
        PLOG("PLAY TIME %s (%d frames)", player::timeText(totalSecs).c_str(), frameCount.load());
        pollTimer->start(250);
        playing = true;
        // Marks that the file really began to play; a "stop" without it is shown as an unplayable
        // file.
        fileOpened = true;
        onScreen([this] {
            if (!bodyWindow) return;
            bodyWindow->setBackgroundImage("", false);
            bodyWindow->setBackgroundColor(gui::Color{50, 50, 60, 255}, true);
        });
        alphaBlend(1);
    } else if (status == "pos") {
        const int32_t p = player::clampPosition(v);
        // show holds this lock while it opens or closes the screen. A position that arrives then
        // is dropped instead of waited for, since the next poll brings a new one.
        std::unique_lock lock(mutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        if (p > 99) {
            pollTimer->stop();
        } else {
            onScreen([this, p] {
                if (barWidget) {
                    gui::Rect r = barWidget->getRelativeGeometry();
                    r.w = player::barWidth(p);
                    barWidget->setRelativeGeometry(r, false);
                }
                if (ballWidget) {
                    gui::Rect r = ballWidget->getRelativeGeometry();
                    r.x = player::ballX(p);
                    ballWidget->setRelativeGeometry(r, true);
                }
            });
            // With 25 percent of a 120 second file this gives 30, shown as "00:30".
            currentSecs = player::elapsedSeconds(p, totalSecs);
            if (currTimeLabel) currTimeLabel->setText(player::timeText(currentSecs), false);
        }
    } else if (status == "switch") {
        PLOG("current play chnnel = %s", value.c_str());
        if (g_popupCtrl) g_popupCtrl->showWindow(false, false);
    } else if (status == "stop") {
        alphaBlend(0);
        pollTimer->stop();
        PLOG("MSG-STOP");
        // Hidden controls come back at the end of a file, so the user is not left without buttons.
        if (!controlsShown) setControlsHidden(false);
        if (fileChangeRequested == 0 && !fileOpened) {
            // The recorder could not open the file: it ended before it
            // played. The driver hears so and stays on it.
            showUnplayable();
        } else if (fileChangeRequested == 0) {
            setTouchPower(false);
            PLOG("emit");
            nextPrevSignal.emit(true);
            setTouchPower(true);
        }
    }
    lcdRefresh();
}

void PlayerCtrl::showUnplayable() {
    PLOG("%s cannot be played", currentPath.c_str());
    // Nothing plays: the play button shows so.
    playing = false;
    onScreen([this] { updatePlayButton(true); });
    if (!g_popupCtrl) return;
    // The loading animation of the play request gives way to the notice.
    g_popupCtrl->showWindow(false, false);
    const std::string images = g_sysStat.silverSkin ? "share/silver_images/" : "share/images/";
    g_popupCtrl->popup_use_general(3, images + "popup/play_error.png");
}

// Only asks; the answer comes back through runRecordEvent as "pos".
void PlayerCtrl::pollPosition() { sendSystem(MSG_UI_PLAYER_POS, 0); }

void PlayerCtrl::togglePause() {
    // The message carries no target state, it just toggles, so playing has to stay in step with
    // the recorder. Changing one without the other would turn the meaning of the next call around.
    sendSystem(MSG_UI_PLAYER_PAUSE, 0);
    playing = !playing;
    // The rest of the work is left to the play branch of runHandleInput, which updates the picture
    // and starts polling again.
    handledWidget = buttons[kPlay];
    waitInputIdle();
    input.hold();
    restartInputTimer();
}

void PlayerCtrl::setPlaying(bool on) {
    if (playing != on) togglePause();
}

void PlayerCtrl::waitInputIdle() {
    // Gives up after 51 rounds of about a millisecond and carries on even if the input is still
    // busy.
    for (int i = 0; i < 51 && input.busy(); ++i) sleepMs(1);
}

void PlayerCtrl::setControlsHidden(bool hidden) {
    controlsShown = !hidden;
    // The window members are read when this runs, not when it is queued, so a window closed in the
    // meantime is seen as null and skipped.
    auto apply = [this, hidden] {
        for (gui::Window* w : {topWindow, bottomWindow, progressWindow}) {
            if (!w) continue;
            if (hidden && w->isShown()) w->hide();
            if (!hidden && !w->isShown()) w->show();
        }
    };
    if (gui::onUiThread()) apply();
    else onScreen(apply);
}

void PlayerCtrl::leavePlayer() {
    disablePlayerEvent();
    // Both paths end with the recorder paused: a playing file is paused once, while a paused one
    // is first set playing and then paused again, with a second's wait after each toggle.
    if (!playing) {
        togglePause();
        sleepMs(1000);
    }
    alphaBlend(0);
    if (playing) {
        togglePause();
        sleepMs(1000);
    }
    // Sets only the flag and the picture for the next opening; no message goes to the recorder.
    playing = true;
    updatePlayButton();
    show(false);
}

// ---- input ----------------------------------------------------------------------------------------

bool PlayerCtrl::bodyWindow_onBeforeHandleInput(gui::Window*, MMSINPUTEVENT* event) {
    if (!event || event->type != MMSINPUT_BUTTONRELEASE) return true;
    // With a total of 60 the controls can be toggled from second 1 to 58. This also holds while
    // paused, unlike the check for the bottom row.
    if (totalSecs - currentSecs >= 2 && currentSecs > 0) {
        setControlsHidden(controlsShown);
        lcdRefresh();
    } else {
        PLOG("skip");
    }
    return true;
}

void PlayerCtrl::pressButtons(int x, int y) {
    for (int i = 0; i < 6; ++i) {
        gui::Widget* b = buttons[i];
        if (!b) continue;
        // A button skipped here is not selected, and releaseButtons picks only selected ones, so
        // skipping it is enough to disable it.
        if (i == kKeep && (foundInKeepFolder || isKept)) continue;
        if (i == kToggle && !twoChannel) continue;
        b->setSelected(b->getGeometry().contains(x, y), true);
    }
}

gui::Widget* PlayerCtrl::releaseButtons(int x, int y) {
    gui::Widget* pressed = nullptr;
    // A button counts only if it was selected by the press and the finger is still on it; sliding
    // off cancels the touch. The selection is then cleared on the whole row.
    for (gui::Widget* b : buttons)
        if (!pressed && b && b->getGeometry().contains(x, y) && b->isSelected()) {
            pressed = b;
            playClick(false);
        }
    for (gui::Widget* b : buttons)
        if (b) b->setSelected(false, true);
    return pressed;
}

bool PlayerCtrl::bottomWindow_onBeforeHandleInput(gui::Window* window, MMSINPUTEVENT* event) {
    // The bottom row lies above the picture and takes the input: a touch
    // beside it is a touch on the picture.
    if (event && window && (event->type == MMSINPUT_BUTTONPRESS || event->type == MMSINPUT_BUTTONRELEASE) &&
        !window->getGeometry().contains(event->posx, event->posy))
        return bodyWindow_onBeforeHandleInput(window, event);
    if (!event || input.busy() || (g_popupCtrl && g_popupCtrl->isPopupActive())) return true;
    if (event->type == MMSINPUT_BUTTONPRESS) {
        // The back button is always taken, so a file of unknown length or
        // its last seconds never lock the user in.
        const bool back = buttons[kBack] && buttons[kBack]->getGeometry().contains(event->posx, event->posy);
        if (!back && !player::controlsTakeTouch(playing, totalSecs, currentSecs)) return true;
        pressButtons(event->posx, event->posy);
        lcdRefresh();
    } else if (event->type == MMSINPUT_BUTTONRELEASE) {
        gui::Widget* w = releaseButtons(event->posx, event->posy);
        if (!w) return true;
        // Closes the gate until runHandleInput has finished, so a second touch cannot replace
        // handledWidget while the first is being handled.
        input.hold();
        if (w == buttons[kPlay]) {
            // togglePause waits for an idle gate and then holds it itself; with the hold still in
            // place it would sit out its full wait.
            input.release();
            togglePause();
        } else {
            handledWidget = w;
            restartInputTimer();
        }
        lcdRefresh();
    }
    return true;
}

void PlayerCtrl::runHandleInput() {
    gui::Widget* w = handledWidget;
    if (!(g_popupCtrl && g_popupCtrl->isPopupActive()) && w) {
        // Polling stops for whichever button was pressed, so a branch that still wants position
        // reports has to start it again.
        pollTimer->stop();
        if (w == buttons[kBack]) {
            if (g_modeCtrl && g_modeCtrl->isModeChanging()) {
                setTouchPower(false);
                PLOG("emit");
                nextPrevSignal.emit(true);
                setTouchPower(true);
            } else {
                leavePlayer();
            }
        } else if (w == buttons[kKeep]) {
            // The file is paused while it is being kept, and resumes afterwards only if it was
            // playing before.
            const bool wasPlaying = playing;
            if (g_popupCtrl) g_popupCtrl->showloadingWindow(30);
            setPlaying(false);
            waitInputIdle();
            const int r = keepRunning(*this, g_popupCtrl);
            if (g_popupCtrl) {
                // Result 1 replaces the loading window with the keep notice, 2 shows the empty
                // notice, 3 leaves the popup as it is, and other results just close it.
                if (r == 1) {
                    g_popupCtrl->showWindow(false, false);
                    g_popupCtrl->popup_keep(2);
                } else if (r == 2) {
                    g_popupCtrl->popup_keep_empty(2);
                } else if (r != 3) {
                    g_popupCtrl->showWindow(false, false);
                }
            }
            if (wasPlaying) {
                setPlaying(true);
                pollTimer->start(250);
            }
        } else if (w == buttons[kRewind] || w == buttons[kWind]) {
            setTouchPower(false);
            playing = true;
            // Set before the signal, so the "stop" of the old file is not taken for its natural
            // end, which would move on by one more file.
            fileChangeRequested = 1;
            updatePlayButton();
            PLOG("emit");
            nextPrevSignal.emit(w == buttons[kWind]);
            setTouchPower(true);
        } else if (w == buttons[kPlay]) {
            // The pause message already went out in togglePause; only the picture and the polling
            // are left to do.
            updatePlayButton();
            sleepMs(100);
            pollTimer->start(250);
        } else if (w == buttons[kToggle]) {
            // A paused file is not switched. When the request does go out, the "switch" answer
            // closes the loading window.
            if (playing) {
                pollTimer->stop();
                if (g_popupCtrl) g_popupCtrl->showloadingWindow(3);
                sendSystem(MSG_UI_PLAYER_SWITCH, 0);
            }
            pollTimer->start(250);
        }
    }
    lcdRefresh();
    // Reached from each branch, and also when a popup blocked the action; without it the gate
    // would stay closed and the bottom row would ignore touches.
    input.release([this] { handledWidget = nullptr; });
}
