#include "frontend/menus/MenuFbrightCtrl.h"

#include "frontend/core/SensorTuning.h"

MenuFbrightCtrl::MenuFbrightCtrl()
    : MenuImagePage({"MenuFbrightCtrl",
                     "menu_fbright.xml",
                     nullptr,
                     "menu_cam/f_bright",
                     {{"home"},
                      {"save"},
                      {"f_sharp", 3, &SysInfo::f_sharp, "btn_setting_sharp"},
                      {"f_shade", 3, &SysInfo::f_shade, "btn_setting_bright"},
                      {"f_bright", 3, &SysInfo::f_bright, "btn_setting_night_bright"}},
                     {"img_setting_title_f_bright.png"}}) {}

// All three levels go to the sensor, also when only one changed; this holds
// with a tuning file on the card too.
bool MenuFbrightCtrl::applyToCamera() { return set_hm1375(g_sysInfo.f_sharp, g_sysInfo.f_shade, g_sysInfo.f_bright); }
