/*
 * Runs the lane-departure page and the way into its calibration. Touches and posted actions end up
 * in runHandleInput, which keeps the input held until the action is done. Taps on the on/off and
 * speed buttons change only the page; setSysInfo moves them into g_sysInfo on "save". Before a
 * calibration the page has recording started and waits for recorderReady, which runRecordEvent
 * sets from the recorder's events. The seen flags remember those events, so that a timeout can
 * pass them on to the live view.
 */
#include "frontend/menus/MenuLdwsCtrl.h"

#include "common/board_clock.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/CalibLdwsCtrl.h"
#include "frontend/screens/PopupCtrl.h"

#define LLOG(fmt, ...) ULOG("MenuLdwsCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// Without a system queue the message is dropped.
void send(long mailbox, int32_t id, int32_t value) {
    if (g_systemMsgQ) g_systemMsgQ->sendQ(mailbox, id, value);
}

}  // namespace

// The button order must match the Index enum: the handlers use OnOff, Speed, Auto and Man as
// indexes into both buttonWidgets and spec_.buttons.
MenuLdwsCtrl::MenuLdwsCtrl()
    : MenuPage({"MenuLdwsCtrl",
                "menu_ldws.xml",
                nullptr,
                "menu_ldws",
                {{"on_off", 2, &SysInfo::ldwsOnOff, "btn_setting_ldws_onoff"},
                 {"speed", 3, &SysInfo::ldwsSpeed, "btn_setting_ldws_speed"},
                 {"auto", 1, nullptr, "btn_setting_ldws_auto"},
                 {"man", 1, nullptr, "btn_setting_ldws_manual"},
                 {"save"},
                 {"home"}},
                {"btn_setting_ldws_auto_n.png", "btn_setting_ldws_auto.png", "btn_setting_ldws_auto_p.png",
                 "btn_setting_ldws_manual_n.png", "btn_setting_ldws_manual.png", "btn_setting_ldws_manual_p.png",
                 "btn_setting_ldws_speed_00.png", "btn_setting_ldws_speed_01.png", "btn_setting_ldws_speed_02.png",
                 "img_setting_title_ldws.png"},
                true}) {
    g_menuLdwsCtrl = this;
    // The page listens to the recorder only while it is loaded; loadingCurrentWindows turns the
    // events on.
    disableRecordEvent();
    tinyTimer.timeOut.connect(sigc::mem_fun(*this, &MenuLdwsCtrl::onTinyDefSavingThread));
    calib = new CalibLdwsCtrl();
    // With the flags cleared, a later runTimeOutEvent has no old event to hand to the live view.
    calib->calibTimedOut.connect([this] {
        disableRecordEvent();
        readySeen = driveSeen = parkingSeen = false;
    });
    // The redraw is posted as an action, so it runs on the input timer's thread in turn with the
    // touches.
    calib->calibClosed.connect([this] { postInput(Refresh); });
}

// ---- loading ------------------------------------------------------------------------

bool MenuLdwsCtrl::loadingCurrentWindows() {
    if (!MenuPage::loadingCurrentWindows()) return false;
    enableRecordEvent();
    readySeen = driveSeen = parkingSeen = false;
    return true;
}

// After a successful open this function leaves screenChanging at 1; it clears it only when the
// page failed to open or is being hidden.
void MenuLdwsCtrl::show(bool on) {
    if (on) {
        g_sysStat.screenChanging = 1;
        // A page that did not open (and was not open already) changes nothing.
        if (!open() && !isLoaded()) g_sysStat.screenChanging = 0;
        return;
    }
    disableRecordEvent();
    MenuPage::show(false);
    // A calibration saved since the screen was last opened goes to the tiny
    // storage once the page is gone.
    if (calib && calib->takeSaved()) tinyTimer.start(1);
    g_sysStat.screenChanging = 0;
}

// Called by tinyTimer, which show(false) starts only when the calibration screen reports a save.
void MenuLdwsCtrl::onTinyDefSavingThread() {
    LLOG("TinySaving ...");
    BaseCtrl::sysInfoToTinyStorage();
    ++tinySaveCount;
}

// ---- the stored values --------------------------------------------------------------

void MenuLdwsCtrl::getSysInfo() {
    gui::Window* w = menuWindow;
    if (!w || buttonWidgets.size() < 6) return;
    onValue = g_sysInfo.ldwsOnOff;
    setButtonsConnItemPos("on_off", g_sysInfo.ldwsOnOff);
    setButtonsConnItemPos("speed", g_sysInfo.ldwsSpeed);
    const auto& b = spec_.buttons;
    const bool on = onValue != 0;
    setButtonImgNP(buttonWidgets[OnOff], getButtonsConnItemPos("on_off"), imageBase(b[OnOff]));
    // Manual needs the warning on and a finished calibration. With the warning on and
    // ldwsCalibrated 0, auto is enabled and manual is not.
    setButtonImgFixed(buttonWidgets[Man], imageBase(b[Man]), on && g_sysInfo.ldwsCalibrated == 1);
    setButtonImgFixed(buttonWidgets[Auto], imageBase(b[Auto]), on);
    setButtonImgByConn(buttonWidgets[Speed], imageBase(b[Speed]), on);
}

void MenuLdwsCtrl::refreshDependent() {
    if (buttonWidgets.size() < 6) return;
    // Takes the position on the page, not the stored one, so the other buttons and mayPress follow
    // a tap before it is saved.
    onValue = getButtonsConnItemPos("on_off");
    const bool on = onValue != 0;
    const auto& b = spec_.buttons;
    if (g_sysInfo.ldwsCalibrated == 1) setButtonImgFixed(buttonWidgets[Man], imageBase(b[Man]), on);
    setButtonImgFixed(buttonWidgets[Auto], imageBase(b[Auto]), on);
    setButtonImgByConn(buttonWidgets[Speed], imageBase(b[Speed]), on);
}

void MenuLdwsCtrl::setSysInfo() {
    const int32_t on = getButtonsConnItemPos("on_off");
    const int32_t s = getButtonsConnItemPos("speed");
    bool changed = false;
    if (g_sysInfo.ldwsOnOff != on) {
        g_sysInfo.ldwsOnOff = on;
        changed = true;
    }
    if (g_sysInfo.ldwsSpeed != s) {
        g_sysInfo.ldwsSpeed = s;
        changed = true;
    }
    if (!changed) return;
    // One number carries both settings: 0 is off, otherwise the speed class plus one. On with
    // speed 2 gives 3; off gives 0 whatever the speed.
    g_sysInfo.ldwsOnSwitch = on == 0 ? 0 : s + 1;
    send(MSGQ_SYSTEM, MSG_LDWS_SET_ENABLE, g_sysInfo.ldwsOnSwitch);
    saveAndTell();
}

// ---- input --------------------------------------------------------------------------

bool MenuLdwsCtrl::mayPress(int index) const {
    // With the warning off only on/off, save and home react.
    if (onValue == 0) return index == OnOff || index == Save || index == Home;
    return index != Man || g_sysInfo.ldwsCalibrated != 0;
}

void MenuLdwsCtrl::buttons_getPress(gui::Window*, int x, int y) {
    if (input.busy()) return;
    for (size_t i = 0; i < buttonWidgets.size(); ++i) {
        gui::Widget* w = buttonWidgets[i];
        if (!w || !mayPress(static_cast<int>(i))) continue;
        // Set for both outcomes, so a button that does not contain the point loses its pressed
        // look.
        w->setPressed(w->getGeometry().contains(x, y), true);
    }
    lcdRefresh();
}

bool MenuLdwsCtrl::postInput(int index) {
    if (!input.waitAndHold()) return false;
    // The index is written while the input is held and before the timer starts, so the handler
    // finds this action. runHandleInput gives the hold back at its end.
    pendingIndex = index;
    restartInputTimer();
    return true;
}

void MenuLdwsCtrl::showSetLdwsPopup() {
    // The live view stops listening so that this page alone deals with the recorder's events until
    // the menus are left.
    if (g_liveCtrl) g_liveCtrl->disableRecordEvent();
    if (g_popupCtrl) g_popupCtrl->popup_set_ldws(10);
    if (g_sysStat.viewMode != 2) send(MSGQ_SYSTEM, MSG_UI_SET_VIEWMODE, 2);
    if (g_sysStat.recorderReady == 0 && g_modeCtrl) g_modeCtrl->requestMode(MODE_START);
    // Stops as soon as the recorder is ready; the default of 151 checks of 100 ms gives up after
    // about 15 seconds, and the caller carries on either way.
    for (int i = 0; i < recordWaitChecks && g_sysStat.recorderReady != 1; ++i) bclock::sleep_ms(100);
    restartDisplayTimer();
}

void MenuLdwsCtrl::openCalibration(bool automatic) {
    setTouchPower(false);
    showSetLdwsPopup();
    // Tested after the wait, since a stop can be planned while recording starts. Touch power comes
    // back on below in either case.
    if (g_sysStat.plannedStop == 0 && calib) {
        calib->setCalibMode(automatic);
        calib->show(true);
        if (!calib->isLoaded()) LLOG("calibration screen did not open");
        if (g_popupCtrl) g_popupCtrl->showWindow(false, true);
    }
    setTouchPower(true);
}

void MenuLdwsCtrl::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    const int index = t.index;
    const auto& b = spec_.buttons;
    switch (index) {
    case OnOff:
        whileOpen([&] {
            // The on/off button comes first because refreshDependent reads its position.
            if (buttonWidgets.size() > OnOff) setButtonImgNPByConn(buttonWidgets[OnOff], imageBase(b[OnOff]));
            refreshDependent();
        });
        lcdRefresh();
        // The input is still held during this pause, so buttons_getPress ignores a quick second
        // tap.
        bclock::sleep_ms(250);
        break;
    case Speed:
        whileOpen([&] {
            if (buttonWidgets.size() > Speed) setButtonImgNPByConn(buttonWidgets[Speed], imageBase(b[Speed]));
        });
        break;
    case Auto: openCalibration(true); break;
    case Man:
        if (g_sysInfo.ldwsCalibrated == 1) openCalibration(false);
        break;
    case Save:
    case Home:
        // Save differs from home only in this step, which has to come before show(false) because
        // it reads the buttons.
        if (index == Save) setSysInfo();
        if (g_sysStat.recorderReady == 1) {
            // Recording was restarted for a calibration: the menus run
            // with it stopped.
            if (g_popupCtrl) g_popupCtrl->showloadingWindow(10);
            if (g_liveCtrl) g_liveCtrl->enableRecordEvent();
            if (g_modeCtrl) g_modeCtrl->requestMode(MODE_STOP);
            waitPagePopup(15000);
        }
        show(false);
        break;
    case Refresh: whileOpen([&] { refreshDependent(); }); break;
    default: break;
    }
    lcdRefresh();
    // The index is cleared as part of the release; cleared afterwards, it could wipe one that a
    // waiting postInput had just set.
    input.release([this] { pendingIndex = None; });
}

// ---- recorder events ----------------------------------------------------------------

void MenuLdwsCtrl::runRecordEvent(std::string status, std::string value) {
    if (status == "stopcfm") {
        readySeen = driveSeen = parkingSeen = false;
        g_sysStat.timeoutStage = 0;
    } else if (status == "ready") {
        g_sysStat.recorderReady = 1;
        readySeen = true;
    } else if (status == "drive") {
        // A "drive" or "parking" event also proves that recording runs, so both set recorderReady
        // without relying on "ready". The system queue gets the confirmation now; the live view
        // gets it only from runTimeOutEvent.
        driveSeen = true;
        send(MSGQ_SYSTEM, MSG_UI_SWITCH_NOR_CFM, 0);
        g_sysStat.recorderReady = 1;
        g_sysStat.recordMode = 1;
    } else if (status == "parking") {
        parkingSeen = true;
        send(MSGQ_SYSTEM, MSG_UI_SWITCH_PARK_CFM, 0);
        g_sysStat.recorderReady = 1;
        g_sysStat.recordMode = 2;
    }
    LLOG("RECORDER : %s:%s(%d)", status.c_str(), value.c_str(), g_sysStat.recorderReady.load());
}

void MenuLdwsCtrl::runTimeOutEvent() {
    // The live view listens again before this page stops, so no recorder event falls between the
    // two.
    if (g_liveCtrl) g_liveCtrl->enableRecordEvent();
    disableRecordEvent();
    if (g_sysStat.recorderReady != 0) {
        // The live view gets what this page took over.
        if (readySeen) send(MSGQ_UI, MSG_UI_REC_READY, 0);
        if (driveSeen) {
            g_sysStat.recordMode = 1;
            send(MSGQ_UI, MSG_UI_SWITCH_NOR_CFM, 0);
        }
        // Parking is handled last: with both modes seen, recordMode ends at 2.
        if (parkingSeen) {
            g_sysStat.recordMode = 2;
            send(MSGQ_UI, MSG_UI_SWITCH_PARK_CFM, 0);
        }
    }
    // Leaves without setSysInfo, so taps that were not saved never reach g_sysInfo.
    show(false);
}
