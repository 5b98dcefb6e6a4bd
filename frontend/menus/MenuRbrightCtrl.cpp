#include "frontend/menus/MenuRbrightCtrl.h"

#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"

#include <cstring>

MenuRbrightCtrl::MenuRbrightCtrl()
    : MenuImagePage({"MenuRbrightCtrl",
                     "menu_rbright.xml",
                     nullptr,
                     "menu_cam/r_bright",
                     {{"home"},
                      {"save"},
                      {"r_sharp", 3, &SysInfo::r_sharp, "btn_setting_sharp"},
                      {"r_shade", 3, &SysInfo::r_shade, "btn_setting_bright"},
                      {"r_bright", 3, &SysInfo::r_bright, "btn_setting_night_bright"},
                      {"r_location", 2, &SysInfo::r_location, "btn_setting_location"}},
                     {"img_setting_title_r_bright.png"}}) {}

// The mirror goes to a rear camera in use at once; without one it is set
// at the next start.
void MenuRbrightCtrl::onStored(const PageButton& b, int32_t value) {
    if (std::strcmp(b.widget, "r_location") == 0 && g_sysStat.rearRecording)
        mirrorTaken = setRearCameraMirror(value);
}

// The three levels are written whether or not a rear camera is in use; the
// camera's set-up writes them again when one is attached. Only a camera in
// use can refuse them.
bool MenuRbrightCtrl::applyToCamera() {
    const bool taken = rearCamerasetBrightness(g_sysInfo.r_bright, g_sysInfo.r_shade, g_sysInfo.r_sharp) && mirrorTaken;
    mirrorTaken = true;
    return taken || !g_sysStat.rearRecording;
}
