/*
 * Sets up the display page from one table of buttons and images and makes its two child pages with
 * it. Buttons tied to a SysInfo field are left to MenuPage; onButton adds only the opening of the
 * child pages.
 */
#include "frontend/menus/MenuDisplayCtrl.h"

#include "frontend/menus/MenuCalCtrl.h"
#include "frontend/menus/MenuTimeZoneCtrl.h"

MenuDisplayCtrl::MenuDisplayCtrl()
    : MenuPage({"MenuDisplayCtrl",
                "menu_display.xml",
                nullptr,
                "menu_display",
                {{"home"},
                 {"save"},
                 {"lcd_off", 4, &SysInfo::lcd_off, "btn_setting_lcd"},
                 {"time"},
                 {"menu_hide", 2, &SysInfo::menu_hide, "btn_setting_menu_type"},
                 {"f_led", 3, &SysInfo::f_led, "btn_setting_led_front"},
                 {"r_led", 3, &SysInfo::r_led, "btn_setting_led_rear"},
                 {"touch"}},
                {"btn_setting_time_normal.png", "btn_setting_time_press.png", "btn_setting_touch_normal.png",
                 "btn_setting_touch_press.png", "img_setting_title_display.png"}}) {
    // Both children are made here, before a touch can reach onButton, which hands the pointers on
    // unchecked.
    calCtrl = new MenuCalCtrl();
    timeCtrl = new MenuTimeZoneCtrl();
}

void MenuDisplayCtrl::onButton(const std::string& widget) {
    if (widget == "touch")
        openChild(calCtrl, "touch calibration");
    else if (widget == "time")
        openChild(timeCtrl, "date and time page");
}
