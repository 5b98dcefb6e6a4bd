/*
 * Shows the summary of the current settings and runs the factory reset. Both go through
 * setFactoryDefault: loading the page calls it for the labels alone, the "factory" button calls it
 * with the question first. A "yes" stores the factory settings and then formats the card; other
 * outcomes end in fillLabels, which reads g_sysInfo afresh.
 */
#include "frontend/menus/MenuInfoCtrl.h"

#include "common/log.h"
#include "framework/window.h"
#include "frontend/core/CardFormat.h"
#include "frontend/core/SysStat.h"
#include "frontend/screens/PopupCtrl.h"

#include <cstdio>
#include <cstring>

#define ILOG(fmt, ...) ULOG("MenuInfoCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

// init checks these names against the layout, but fillLabels looks its widgets up by its own
// literals, so a new label has to be added in both places.
const char* const MenuInfoCtrl::kLabels[10] = {"f_cam_res", "f_cam_frame", "r_cam_res", "r_cam_frame", "m_drv_nor",
                                               "m_drv_evt", "m_prk_mot",   "speaker",   "version",     "led"};

MenuInfoCtrl::MenuInfoCtrl()
    : MenuPage({"MenuInfoCtrl",
                "menu_info.xml",
                nullptr,
                "menu_info",
                {{"save"}, {"factory"}},
                {"btn_setting_factory_reset_n.png", "btn_setting_factory_reset_p.png",
                 "img_setting_informationbg_00.png", "img_setting_informationbg_01.png",
                 "img_setting_informationbg_02.png", "img_setting_title_info.png", "set_inf.png"}}) {}

bool MenuInfoCtrl::init() {
    if (!MenuPage::init()) return false;
    gui::Window* w = menuWindow;
    for (const char* n : kLabels) {
        // One missing widget fails the whole page, so a layout that does not match shows up in the
        // log with the widget's name.
        if (!w->findWidget(n)) {
            ILOG("no widget %s", n);
            return false;
        }
    }
    return true;
}

bool MenuInfoCtrl::loadingCurrentWindows() {
    if (!MenuPage::loadingCurrentWindows()) return false;
    setFactoryDefault(true);
    return true;
}

void MenuInfoCtrl::show(bool on) {
    MenuPage::show(on);
    if (on) g_sysStat.pageSwitchPending = 0;
}

void MenuInfoCtrl::onButton(const std::string& widget) {
    if (widget == "factory") setFactoryDefault(false);
}

// Without a popup controller the question cannot be asked, so nothing is reset and the labels are
// just refilled.
void MenuInfoCtrl::setFactoryDefault(bool labelsOnly) {
    if (!labelsOnly && g_popupCtrl) {
        if (g_popupCtrl->popup_factory_reset(30)) ILOG("factory question shown");
        waitPagePopup(40000);
        g_popupCtrl->showWindow(false, true);
        const bool yes = g_popupCtrl->isYesReleased();
        ILOG("factory question: %s", yes ? "yes" : "no");
        if (yes) {
            const SysInfo* factory = getDefaultSysInfo();
            // The defaults must be in the file and in force before the format starts, because
            // setMemRatio normally ends in a reboot and does not come back.
            saveSysInfo(SYSINFO_PATH, factory);
            restoreDefaultSysInfo();
            setMemRatio(factory->mmc_ratio);
            return;
        }
        g_popupCtrl->showWindow(false, true);
    }
    fillLabels();
}

void MenuInfoCtrl::fillLabels() {
    gui::Window* w = menuWindow;
    if (!w) return;
    // The cast gives null for a missing widget or one that is not a label, and the text is then
    // skipped.
    auto text = [w](const char* name, const std::string& t) {
        if (auto* l = dynamic_cast<gui::Label*>(w->findWidget(name))) l->setText(t);
    };
    text("f_cam_res", "1280x720p");
    text("f_cam_frame", g_sysInfo.f_frame ? "30" : "15");
    text("r_cam_res", "1280x720p");
    text("r_cam_frame", g_sysInfo.r_frame ? "30" : "15");
    // The check keeps the index within the presets 0 to 4; with another value the three labels
    // stay as they are.
    if (g_sysInfo.mmc_ratio >= 0 && g_sysInfo.mmc_ratio <= 4) {
        const RatioPreset& p = ratioPreset(g_sysInfo.mmc_ratio);
        text("m_drv_nor", std::to_string(p.normal));
        text("m_drv_evt", std::to_string(p.event));
        text("m_prk_mot", std::to_string(p.parking));
    }
    static const char* const kSpeaker[] = {"OFF", "Volume 1", "Volume 2", "Volume 3", "Volume 4"};
    if (g_sysInfo.speaker >= 0 && g_sysInfo.speaker <= 4) text("speaker", kSpeaker[g_sysInfo.speaker]);
    char version[32];
    // The second number is padded to three digits: 1 and 125 give "ver 1.125", and a 7 would give
    // "ver 1.007".
    std::snprintf(version, sizeof version, "ver %d.%03d", 1, 125);
    text("version", version);
    if (g_sysInfo.f_led >= 0 && g_sysInfo.f_led <= 2) {
        char image[96];
        // The LED pattern is shown as a picture: f_led 2 gives a name ending in "_02.png", one of
        // the three background images listed in the constructor.
        std::snprintf(image, sizeof image, "%s_%02d.png", "share/images/menu_info/img_setting_informationbg",
                      g_sysInfo.f_led);
        if (auto* i = dynamic_cast<gui::Image*>(w->findWidget("led"))) i->setImage(image);
    }
}

void MenuInfoCtrl::setMemRatio(int preset) { finishFormat(runFormatSequence(FormatKind::Factory, preset)); }
