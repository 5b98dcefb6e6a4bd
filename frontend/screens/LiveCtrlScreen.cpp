// The drawing side of the live view: layouts, view states, the clock view,
// the top bar, the bottom buttons, touch hit boxes and the lane overlay.
#include "LiveCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/LaneOverlay.h"
#include "frontend/screens/PopupCtrl.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#define LLOG(fmt, ...) ULOG("LiveCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Buttons take touches this many pixels above their upper edge as well: one with y 400 and height
// 60 answers from y 380 to y 459.
constexpr int kHitBoxRise = 20;

void sendSystem(int32_t id, int32_t value) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value);
}

void alphaBlend(uint8_t v) {
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(v, &g_sysStat.alphaBlendCache);
}

// Formats the board clock's current time in local time. With toUpper the whole result is raised,
// so the lower-case am/pm that %P gives comes out as in "2024.03.07 PM 03:05".
std::string localText(const char* format, bool toUpper) {
    time_t now = bclock::now();
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    std::string s(buf);
    if (toUpper)
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string volts(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%2.1fV", v);
    return buf;
}

}  // namespace

// The index order matters to the callers: touch loops start at 1 to leave out the record button,
// and showBottomButtons treats 0 to 3 as the row and handles 4 by itself. An unset button or an
// index outside 0 to 4 gives null, so callers check the result.
gui::Button* LiveCtrl::buttons(int i) const {
    switch (i) {
    case 0: return bottomRec;
    case 1: return bottomMic;
    case 2: return bottomParking;
    case 3: return bottomSystem;
    case 4: return bodyCvbs;
    default: return nullptr;
    }
}

std::string LiveCtrl::imageBase(const char* file) const {
    return std::string(g_sysStat.silverSkin ? "share/silver_images/live/" : "share/images/live/") + file;
}

// Touches the widget only when its visibility really changes; a null widget is ignored, so a
// layout that lacks one still works.
void LiveCtrl::setWidgetVisible(gui::Widget* w, bool v) {
    if (w && w->isVisible() != v) w->setVisible(v);
}

void LiveCtrl::setWindowBackgroundImage(const std::string& path) {
    if (auto* img = dynamic_cast<gui::Image*>(liveWidget)) img->setImage(path);
}

// ---- button images -----------------------------------------------------------------------------

void LiveCtrl::setRecordButtonImages(bool eventOn) {
    // The two pictures follow different states: the bottom button shows the manual event lock,
    // while the top bar icon follows the eventOn argument.
    if (bottomRec) setButtonImgNP(bottomRec, g_sysStat.manualEventLock ? 1 : 0, imageBase("btn_bbx_ready_rec"));
    if (auto* img = dynamic_cast<gui::Image*>(topRec))
        img->setImage(eventOn ? "share/images/live/rec_on.png" : "share/images/live/rec.png");
}

void LiveCtrl::setMicButtonImages() {
    if (bottomMic) setButtonImgNP(bottomMic, g_sysInfo.micOff ? 1 : 0, imageBase("btn_bbx_mic"));
    setAudioLed(g_sysInfo.micOff);
}

void LiveCtrl::setParkingButtonImages() {
    if (bottomParking) setButtonImgNP(bottomParking, g_sysInfo.parkingOff ? 1 : 0, imageBase("btn_bbx_parking"));
}

// ---- layouts and view states -------------------------------------------------------------------

void LiveCtrl::applyLayout(int layout) {
    if (!liveWindow) return;
    // Layouts 0 and 1 bring the bottom buttons back and so restart their hide countdown. Layouts 2
    // and 3 leave the buttons as they are, and an unknown number changes nothing but the debug
    // widgets below.
    switch (layout) {
    case 0:
        showBottomButtons(true);
        setWindowBackgroundImage("");
        liveWindow->setBackgroundColor(gui::Color{50, 50, 60, 255});
        if (topWidget) topWidget->show();
        setWidgetVisible(topGps, false);
        break;
    case 1:
        showBottomButtons(true);
        setWindowBackgroundImage("");
        liveWindow->setBackgroundColor(gui::Color{17, 17, 17, 255});
        setWidgetVisible(topGps, false);
        if (topWidget) topWidget->hide();
        break;
    case 2:
        if (topWidget) topWidget->show();
        setWidgetVisible(topRec, false);
        setWidgetVisible(topGps, false);
        break;
    case 3:
        setWindowBackgroundImage("share/images/common/background.png");
        setWidgetVisible(topGps, false);
        if (topWidget) topWidget->hide();
        break;
    default: break;
    }
    const bool debug = g_sysStat.debugVoltage || g_sysStat.debugBootTimes || g_sysStat.debugTemperature ||
                       g_sysStat.debugDumpCount;
    if (debug && (layout == 0 || layout == 1)) {
        if (auto* img = dynamic_cast<gui::Image*>(bodyDebug)) img->setImage("share/images/live/img_debug.png");
        setWidgetVisible(bodyDebug, true);
        setWidgetVisible(bodyDebugLabel, true);
    } else {
        setWidgetVisible(bodyDebug, false);
        setWidgetVisible(bodyDebugLabel, false);
    }
}

// With a rear camera recording the state runs 0, 1, 2, 3 and back to 0. Without one it flips
// between 3 and 0, and a start value of 2 goes to 3 first. The screen changes only when
// applyViewState runs.
void LiveCtrl::cycleViewState() {
    int v = viewState;
    if (g_sysStat.rearRecording)
        v = (v + 1) % 4;
    else
        v = v == 3 ? 0 : 3;
    viewState = v;
}

void LiveCtrl::applyViewState() {
    int value = 2;
    if (g_sysStat.rearRecording) {
        // Maps the view state to the view mode sent to the recorder: state 1 gives mode 3 and
        // state 2 gives mode 0. States 0 and 3 both give mode 2, and differ in that state 3 shows
        // the clock.
        static const int kLayout[] = {2, 3, 0, 2};
        int v = viewState;
        value = v >= 0 && v < 4 ? kLayout[v] : 2;
        if (g_sysStat.tvOutRequest == 1) {
            viewState = 2;
            value = 0;
        }
    }
    // The mode is stored even when the recorder is not ready and no message goes out.
    if (g_sysStat.recorderReady) sendSystem(MSG_UI_SET_VIEWMODE, value);
    g_sysStat.viewMode = value;
    // A pending composite output request ends in the clock view: state 3 replaces whatever was
    // chosen above, while the mode sent stays as computed before.
    if (g_sysStat.tvOutRequest == 1) {
        g_sysStat.tvOutActive = 1;
        viewState = 3;
        sendSystem(MSG_UI_SET_TVOUT, 1);
    }
    setBodyClockView(viewState == 3);
}

void LiveCtrl::setBodyClockView(bool clock) {
    // Record mode 2 and overheating win over the requested view: the plain background replaces
    // both the picture and the clock, and the early return keeps the code below from bringing
    // either back.
    if (g_sysStat.recordMode == 2 || g_sysStat.hotTemperature) {
        applyLayout(3);
        sendSystem(MSG_UI_SET_COLORKEY, 0);
        alphaBlend(0);
        setWidgetVisible(bodyAmpm, false);
        setWidgetVisible(bodyTime, false);
        setWidgetVisible(bodyDate, false);
        return;
    }
    const bool recording = g_sysStat.recorderReady != 0;
    if (!clock) {
        if (recording) {
            applyLayout(0);
        } else if (!g_sysStat.booting) {
            LLOG("UI_BLACK");
            return;
        }
        setWidgetVisible(bodyAmpm, false);
        setWidgetVisible(bodyTime, false);
        setWidgetVisible(bodyDate, false);
        lcdRefresh();
        if (recording) {
            sendSystem(MSG_UI_SET_COLORKEY, 0);
            alphaBlend(1);
        }
        return;
    }
    if (!recording && !g_sysStat.booting) {
        LLOG("UI_BLACK");
        return;
    }
    // The texts are set before the labels become visible, so an old time does not flash up when
    // the clock opens.
    updateClockView();
    applyLayout(1);
    setWidgetVisible(bodyAmpm, true);
    setWidgetVisible(bodyTime, true);
    setWidgetVisible(bodyDate, true);
    lcdRefresh();
    if (recording) {
        sendSystem(MSG_UI_SET_COLORKEY, 0);
        alphaBlend(0);
    }
}

// ---- top bar, clock, buttons ------------------------------------------------------------------------

void LiveCtrl::updateTopStatus(bool show) {
    if (!liveWindow) return;
    if (!show) {
        setWidgetVisible(topRec, false);
        setWidgetVisible(topGps, false);
        return;
    }
    if (topDatetime) topDatetime->setText(localText("%Y.%m.%d %P %I:%M", true));
    if (g_sysStat.gpsConnected) {
        // The voice prompt, log entry and popup come once per announcement: gpsAnnounced is set
        // here and stops the following ticks from repeating them.
        if (!g_sysStat.gpsAnnounced) {
            playVoicePrompt("sound/006.pcm");
            if (g_loggerCtrl) g_loggerCtrl->writeLog("GPS", "GPS ON\r\n");
            if (g_popupCtrl) {
                // An open popup is closed first so that the GPS notice can take its place.
                if (g_popupCtrl->isPopupActive()) g_popupCtrl->showWindow(false, true);
                g_popupCtrl->popup_gps_conn(3);
            }
            g_sysStat.gpsAnnounced = 1;
        }
        setWidgetVisible(topGps, true);
    } else {
        setWidgetVisible(topGps, false);
    }
    if (g_sysStat.recordMode == 1) {
        // Each call flips the icon, which makes it blink at the pace of the one-second tick.
        if (topRec) topRec->setVisible(!topRec->isVisible());
    } else {
        setWidgetVisible(topRec, false);
    }
    if (topVolt && topVolt->isVisible()) topVolt->setText(volts(g_sysStat.voltage.load()));
}

void LiveCtrl::updateClockView() {
    if (bodyAmpm) bodyAmpm->setText(localText("%p", false));
    if (bodyTime) bodyTime->setText(localText("%I:%M", false));
    if (bodyDate) bodyDate->setText(localText("%Y/%m/%d %a", true));
    if (topVolt) topVolt->setText(volts(g_sysStat.voltage.load()));
    if (topDatetime) topDatetime->setText(localText("%Y.%m.%d %P %I:%M", true));
}

void LiveCtrl::showBottomButtons(bool show) {
    // The count doubles as a mode: 5 is a running countdown, 10 keeps the buttons on screen, and
    // -1 means they are hidden and nothing is left to count.
    buttonHideCount = show ? (g_sysInfo.menu_hide ? 10 : 5) : -1;
    for (int i = 0; i < 4; ++i) setWidgetVisible(buttons(i), show);
    setWidgetVisible(bodyCvbs, show && g_sysStat.tvOutRequest != 0);
}

void LiveCtrl::onSecondTick() {
    if (!liveWindow || liveWindow->isHiding() || !liveWindow->isShown()) return;
    // An open popup stops the whole tick, so the button countdown waits until it has closed.
    if (g_popupCtrl && g_popupCtrl->isPopupActive()) return;
    if (viewState == 3) updateClockView();
    updateTopStatus(true);
    // Starting from 5, five ticks bring the count to 0 and the sixth hides the buttons. The values
    // 10 and -1 match neither branch and stay put.
    const int n = buttonHideCount;
    if (n == 0)
        showBottomButtons(false);
    else if (n > 0 && n != 10)
        buttonHideCount = n - 1;
    if (g_sysStat.debugLDWS) drawLaneOverlay();
    if (bodyDebugLabel) {
        // One debug value fits the label, so the first flag set in this order wins. With none set
        // the buffer stays empty and the text is not changed.
        char buf[32] = "";
        if (g_sysStat.debugVoltage)
            std::snprintf(buf, sizeof buf, "%2.1fV", g_sysStat.rawVoltage.load());
        else if (g_sysStat.debugTemperature)
            std::snprintf(buf, sizeof buf, "%2.1f", g_sysStat.boardTemperature.load());
        else if (g_sysStat.debugDumpCount)
            std::snprintf(buf, sizeof buf, "%3d", g_sysStat.debugDumpCount.load());
        else if (g_sysStat.debugBootTimes)
            std::snprintf(buf, sizeof buf, "%3d", g_sysStat.bootTimes.load());
        if (buf[0]) bodyDebugLabel->setText(buf);
    }
}

void LiveCtrl::drawLaneOverlay() {
    if (!g_ldwsShm || !laneOverlay || !liveWindow) return;
    // The recorder rewrites the block after every frame without a lock: the
    // words are copied first, each one whole.
    int32_t words[LDWS_RESULT_WORDS];
    const int32_t* shm = static_cast<const int32_t*>(g_ldwsShm);
    for (size_t i = 0; i < LDWS_RESULT_WORDS; ++i) words[i] = __atomic_load_n(shm + i, __ATOMIC_RELAXED);
    const gui::Rect g = liveWindow->getGeometry();
    laneOverlay->setVisible(true, false);
    laneOverlay->setShapes(laneOverlayShapes(words, g.w, g.h));
}

// ---- touch hit boxes -------------------------------------------------------------------------------

static bool inBox(const gui::Widget* w, int x, int y) {
    const gui::Rect r = w->getGeometry();
    // The right and lower edges are outside the box, so buttons that touch side by side do not
    // both claim a point.
    return x >= r.x && x < r.x + r.w && y >= r.y - kHitBoxRise && y < r.y + r.h;
}

bool LiveCtrl::onTouchPress(int x, int y) {
    // Presses are refused during boot and while the queue thread is handing out codes.
    if (g_sysStat.booting || queueThread->isBusy()) return false;
    bool hit = false;
    for (int i = g_sysStat.manualEventLock ? 1 : 0; i < 5; ++i) {
        gui::Button* b = buttons(i);
        if (!b || !b->isVisible()) continue;
        const bool in = inBox(b, x, y);
        // Visible buttons outside the touch are lifted in the same pass, so a new press leaves no
        // earlier one stuck down.
        b->setPressed(in);
        hit = hit || in;
    }
    return hit;
}

bool LiveCtrl::onTouchRelease(int x, int y) {
    released = nullptr;
    if (g_sysStat.booting) return false;
    // The record button cannot be chosen during a manual event lock or in record states 4 and 2,
    // but it still counts as pressed and is lifted with the others.
    const int first = (g_sysStat.manualEventLock || recordState == 4 || recordState == 2) ? 1 : 0;
    // Noted before the buttons are lifted: a finger that slid off a pressed button still returns
    // true, although released stays null.
    bool anyPressed = false;
    for (int i = 0; i < 5; ++i)
        if (buttons(i) && buttons(i)->isPressed()) anyPressed = true;
    for (int i = first; i < 5 && !released; ++i) {
        gui::Button* b = buttons(i);
        if (b && b->isVisible() && b->isPressed() && inBox(b, x, y)) released = b;
    }
    // The record button gives no click from here.
    if (released && released != bottomRec) playClick(false);
    for (int i = 0; i < 5; ++i)
        if (buttons(i)) buttons(i)->setPressed(false);
    return released != nullptr || anyPressed;
}

void LiveCtrl::releaseButtons() {
    bool any = false;
    for (int i = 0; i < 5; ++i)
        if (buttons(i) && buttons(i)->isPressed()) {
            buttons(i)->setPressed(false);
            any = true;
        }
    if (any) lcdRefresh();
}

// Checks position alone, not whether a button is visible or pressed, so the place of a hidden
// button counts too.
bool LiveCtrl::hitTestButtons(int x, int y) {
    for (int i = 0; i < 5; ++i)
        if (buttons(i) && inBox(buttons(i), x, y)) return true;
    return false;
}
