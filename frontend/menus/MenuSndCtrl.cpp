#include "frontend/menus/MenuSndCtrl.h"

#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"

#include <cstring>

MenuSndCtrl::MenuSndCtrl()
    : MenuPage({"MenuSndCtrl",
                "menu_sound.xml",
                nullptr,
                "menu_sound",
                {{"home"},
                 {"save"},
                 {"speaker", 5, &SysInfo::speaker, "btn_setting_speaker"},
                 {"sound", 2, &SysInfo::micOff, "btn_setting_sound"},
                 {"alarm", 2, &SysInfo::alarm, "btn_setting_event"}},
                {"img_setting_title_sound.png"}}) {}

void MenuSndCtrl::show(bool on) {
    MenuPage::show(on);
    if (on) g_sysStat.pageSwitchPending = 0;
}

void MenuSndCtrl::runTimeOutEvent() {
    if (isLoaded() && getButtonsConnItemPos("speaker") != g_sysInfo.speaker) setSpeakerVolume(g_sysInfo.speaker);
    show(false);
}

void MenuSndCtrl::runHandleInput() {
    const Touch t = takeTouch();
    if (!t.open) return;
    if (t.widget == "home") {
        setSpeakerVolume(g_sysInfo.speaker);
    } else if (t.widget == "speaker") {
        // The new volume is heard at once; it is stored only by "save".
        int32_t level = 0;
        if (whileOpen([&] { level = getButtonsConnItemPos("speaker"); })) setSpeakerVolume(level);
    }
    actOn(t);
    endAction();
}

void MenuSndCtrl::onStored(const PageButton& b, int32_t value) {
    if (std::strcmp(b.widget, "speaker") == 0) {
        // The prompt player restores this level after every clip it plays
        // at full level: it must be the saved one, not the one at start.
        if (g_audioPlayCtrl) g_audioPlayCtrl->setVolumeLevel(value);
    } else if (std::strcmp(b.widget, "sound") == 0) {
        BaseCtrl::setMicMute(value);
    }
}
