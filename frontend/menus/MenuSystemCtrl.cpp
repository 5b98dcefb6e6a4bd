/*
 * Builds the system menu together with its child pages and turns each touch into opening a child
 * or closing the menu. The constructor creates the children once, and runHandleInput picks one by
 * the index of the touched button.
 */
#include "frontend/menus/MenuSystemCtrl.h"

#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/menus/MenuLdwsCtrl.h"
#include "frontend/menus/MenuDisplayCtrl.h"
#include "frontend/menus/MenuProtectCtrl.h"
#include "frontend/menus/MenuSensCtrl.h"
#include "frontend/menus/MenuTimeZoneCtrl.h"

// The buttons must stand in the order of the Index enum, because runHandleInput switches on the
// position: "parking" is entry 2 and so Parking.
MenuSystemCtrl::MenuSystemCtrl()
    : MenuPage({"MenuSystemCtrl",
                "menu_system.xml",
                nullptr,
                "menu_system",
                {{"home"}, {"save"}, {"parking"}, {"display"}, {"sensitivity"}, {"ldws"}},
                {"btn_setting_display_normal.png", "btn_setting_display_press.png", "btn_setting_ldws_normal.png",
                 "btn_setting_ldws_press.png", "btn_setting_parking_normal.png", "btn_setting_parking_press.png",
                 "btn_setting_sensitivity_normal.png", "btn_setting_sensitivity_press.png",
                 "img_setting_title_system.png"},
                true}) {
    displayCtrl = new MenuDisplayCtrl();
    sensCtrl = new MenuSensCtrl();
    protectCtrl = new MenuProtectCtrl();
    // Created like the others; no button of this page opens it.
    timeZoneCtrl = new MenuTimeZoneCtrl();
    ldwsCtrl = new MenuLdwsCtrl();
}

void MenuSystemCtrl::show(bool on) {
    // The base class shows the page first; the pending page switch is cleared only after that, and
    // not on hiding.
    MenuPage::show(on);
    if (on) g_sysStat.pageSwitchPending = 0;
}

void MenuSystemCtrl::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    switch (t.index) {
    case Home: show(false); break;
    case Save:
        setSysInfo();
        show(false);
        break;
    case Parking: openChild(protectCtrl, "parking protection page"); break;
    case Display: openChild(displayCtrl, "display page"); break;
    case Sensitivity: openChild(sensCtrl, "sensitivity page"); break;
    case Ldws: openChild(ldwsCtrl, "lane-departure page"); break;
    // An index without a button, such as None, does nothing but still reaches endAction.
    default: break;
    }
    endAction();
}
