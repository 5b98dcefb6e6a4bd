/*
 * Offers the parking options and acts on two of them when they are stored. Loading, stepping and
 * saving come from MenuPage, which calls imageBase whenever it draws an option and onStored after
 * each changed value.
 */
#include "frontend/menus/MenuProtectCtrl.h"

#include "common/board_clock.h"
#include "common/msg_ids.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PopupCtrl.h"

#include <cstring>

// The 24-V images belong to no button, so they are listed as a further family; otherwise
// imageTable would leave them out.
MenuProtectCtrl::MenuProtectCtrl()
    : MenuPage({"MenuProtectCtrl",
                "menu_protect.xml",
                nullptr,
                "menu_protect",
                {{"home"},
                 {"save"},
                 {"park_r_rec", 2, &SysInfo::park_r_rec, "btn_setting_rear"},
                 {"voltage", 5, &SysInfo::voltage, "lowvolt"},
                 {"time", 5, &SysInfo::parkTime, "clock"}},
                {"img_setting_title_parking.png"},
                false,
                true,
                {"voltage", "time", "park_r_rec"},
                {{"lowvolt24", 5}}}) {}

std::string MenuProtectCtrl::imageBase(const PageButton& b) const {
    // The cut-off levels of a 24-V system have their own images.
    if (std::strcmp(b.widget, "voltage") == 0 && g_sysStat.volt24)
        return imagesFolder() + spec_.imageFolder + "/lowvolt24";
    return MenuPage::imageBase(b);
}

void MenuProtectCtrl::onStored(const PageButton& b, int32_t value) {
    if (std::strcmp(b.widget, "voltage") == 0 && value == 4) {
        if (g_popupCtrl) g_popupCtrl->popup_use_general(2, "share/images/popup/popup_volt.png");
        // Holds the save loop for two seconds, so that the notice is seen before the remaining
        // options and the save popup follow.
        bclock::sleep_ms(2000);
    } else if (std::strcmp(b.widget, "park_r_rec") == 0 && g_systemMsgQ) {
        g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_SET_PARK_2CH, value);
    }
}
