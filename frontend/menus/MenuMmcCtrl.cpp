/*
 * Lets the user change the card's partition preset or format the card, each only after a "yes" in
 * a popup. The preset is stepped by the common code in MenuPage; "save" reaches setSysInfo and the
 * format button reaches onButton. Both put their question through ask(), which blocks the action's
 * thread until the popup closes or the bound runs out.
 */
#include "frontend/menus/MenuMmcCtrl.h"

#include "common/log.h"
#include "frontend/core/CardFormat.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysStat.h"
#include "frontend/screens/PopupCtrl.h"

#define MMLOG(fmt, ...) ULOG("MenuMmcCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// How long a question of the page waits for its answer (its own 30 s and
// the closing).
constexpr int kQuestionBoundMs = 40000;

// Asks a question and hides it; true on "yes".
bool ask(bool (PopupCtrl::*question)(int), const char* what) {
    // Without a popup controller nothing can be confirmed, so the answer counts as "no" and the
    // card is left alone.
    if (!g_popupCtrl) return false;
    if ((g_popupCtrl->*question)(30)) MMLOG("%s question shown", what);
    waitPagePopup(kQuestionBoundMs);
    g_popupCtrl->showWindow(false, true);
    const bool yes = g_popupCtrl->isYesReleased();
    MMLOG("%s question: %s", what, yes ? "yes" : "no");
    return yes;
}

}  // namespace

MenuMmcCtrl::MenuMmcCtrl()
    : MenuPage({"MenuMmcCtrl",
                "menu_mmc.xml",
                nullptr,
                "menu_mmc",
                {{"home"},
                 {"save"},
                 {"mmc_ratio", 5, &SysInfo::mmc_ratio, "btn_setting_memory_alloc"},
                 {"mmc_format"}},
                {"btn_setting_microsd_format_n.png", "btn_setting_microsd_format_p.png",
                 "img_setting_title_mmc.png"}}) {}

void MenuMmcCtrl::show(bool on) {
    MenuPage::show(on);
    if (!on) return;
    if (g_sysStat.debugFFAT) checkCardFileSystem();
    g_sysStat.pageSwitchPending = 0;
}

void MenuMmcCtrl::setSysInfo() {
    const int32_t pos = getButtonsConnItemPos("mmc_ratio");
    // An unchanged preset asks nothing and formats nothing.
    if (pos == g_sysInfo.mmc_ratio) return;
    if (ask(&PopupCtrl::popup_mmc_ratio, "ratio")) {
        g_sysInfo.mmc_ratio = pos;
        // Saved before the format, since the format is meant to end in a reboot. With 1 stored and
        // the button stepped to 3, a "yes" writes 3 to the file and then formats with 3.
        saveSysInfo(SYSINFO_PATH, &g_sysInfo);
        setMemRatio(pos);
        return;
    }
    // After a "no" the button goes back to the stored preset and its image.
    getSysInfo();
    if (g_popupCtrl) g_popupCtrl->showWindow(false, true);
}

void MenuMmcCtrl::onButton(const std::string& widget) {
    if (widget != "mmc_format") return;
    if (ask(&PopupCtrl::popup_mmc_data, "format")) {
        if (g_sysCtrl) g_sysCtrl->runDiskFormat();
        MMLOG("no system controller: the card is not formatted");
        return;
    }
    getSysInfo();
    if (g_popupCtrl) g_popupCtrl->showWindow(false, true);
}

void MenuMmcCtrl::setMemRatio(int preset) { finishFormat(runFormatSequence(FormatKind::Menu, preset)); }

int MenuMmcCtrl::checkCardFileSystem() { return checkMountedCard(); }
