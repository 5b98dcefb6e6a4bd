#include "frontend/menus/MenuCamCtrl.h"

#include "common/msg_ids.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuFbrightCtrl.h"
#include "frontend/menus/MenuRbrightCtrl.h"

#include <cstring>

namespace {

// The silver skin draws both rate buttons from one image family. The skin
// is chosen once at start, before the pages are made.
PageSpec camSpec() {
    const bool silver = g_sysStat.silverSkin != 0;
    return {"MenuCamCtrl",
            "menu_cam.xml",
            "menu_fcam.xml",
            "menu_cam",
            {{"home"},
             {"save"},
             {"f_frame", 2, &SysInfo::f_frame, silver ? "btn_setting_fps" : "btn_setting_f_fps"},
             {"r_frame", 2, &SysInfo::r_frame, silver ? "btn_setting_fps" : "btn_setting_r_fps"},
             {"f_brightness"},
             {"r_brightness"}},
            {"btn_setting_brightness_normal.png", "btn_setting_brightness_press.png",
             "btn_setting_brightness_rear_normal.png", "btn_setting_brightness_rear_press.png",
             "img_setting_title_camera.png"}};
}

}  // namespace

MenuCamCtrl::MenuCamCtrl() : MenuPage(camSpec()) {
    fbrightCtrl = new MenuFbrightCtrl();
    rbrightCtrl = new MenuRbrightCtrl();
}

void MenuCamCtrl::show(bool on) {
    MenuPage::show(on);
    if (on) g_sysStat.pageSwitchPending = 0;
}

void MenuCamCtrl::onButton(const std::string& widget) {
    if (widget == "f_brightness")
        openChild(fbrightCtrl, "front image page");
    else if (widget == "r_brightness")
        openChild(rbrightCtrl, "rear image page");
}

void MenuCamCtrl::onStored(const PageButton& b, int32_t value) {
    const bool front = std::strcmp(b.widget, "f_frame") == 0;
    if (g_systemMsgQ)
        g_systemMsgQ->sendQ(MSGQ_SYSTEM, front ? MSG_UI_SET_FRONT_FPS : MSG_UI_SET_REAR_FPS, value == 1 ? 30 : 15);
    // Capture takes the new rate only when it is set up again: the restart
    // that ends the menus does that while this flag is up.
    if (front || g_sysStat.rearRecording) g_sysStat.captureRestart = 1;
}
