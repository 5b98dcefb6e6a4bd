/*
 * Offers the three sensitivity settings as buttons bound to fields of SysInfo and passes a stored
 * value on as a system message. The table in the constructor names the widgets, and onStored finds
 * the message by the same names.
 */
#include "frontend/menus/MenuSensCtrl.h"

#include "common/msg_ids.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SystemMsgQ.h"

#include <cstring>

MenuSensCtrl::MenuSensCtrl()
    : MenuPage({"MenuSensCtrl",
                "menu_sensitive.xml",
                nullptr,
                "menu_sensitive",
                {{"home"},
                 {"save"},
                 {"motion", 6, &SysInfo::motion, "btn_setting_motion"},
                 {"park_sensitive", 5, &SysInfo::park_sensitive, "btn_setting_parking"},
                 {"drive_sensitive", 6, &SysInfo::drive_sensitive, "btn_sub03_03"}},
                {"img_setting_title_sensitive.png"}}) {}

// The strings compared here must match the widget names in the constructor's table.
void MenuSensCtrl::onStored(const PageButton& b, int32_t value) {
    int32_t id = 0;
    if (std::strcmp(b.widget, "motion") == 0) id = MSG_UI_SET_MOTION_SENS;
    else if (std::strcmp(b.widget, "park_sensitive") == 0) id = MSG_UI_GSENSOR_SENSORTIVITY_PARK;
    else if (std::strcmp(b.widget, "drive_sensitive") == 0) id = MSG_UI_GSENSOR_SENSORTIVITY_DRIVE;
    // For a button without a message of its own, such as "home", id stays 0 and nothing is sent.
    if (id && g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, id, value);
}
