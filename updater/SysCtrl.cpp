#include "updater/SysCtrl.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "updater/AudioPlayCtrl.h"
#include "updater/DeviceSettings.h"
#include "updater/PopupCtrl.h"
#include "updater/Signals.h"
#include "updater/UpdaterLog.h"
#include "updater/UpgradeFiles.h"

#include <cstdio>
#include <unistd.h>

namespace upd {

#define SLOG(fmt, ...) ULOG_AT("SysCtrl", __func__, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kMainDialog = "share/script/main.xml";
// Seconds the upgrade popup's bar is laid out for.
constexpr int kUpgradeSeconds = 120;
// How long the failure stays on the screen before the reset frame goes:
// long enough to read it, also for a driver who looks up from the road.
constexpr int kFailureShownMs = 10000;

const char* languageBackground(int language) {
    return language == 1 ? "share/images/eng.png" : language == 2 ? "share/images/jpn.png" : "share/images/kor.png";
}

}  // namespace

SysCtrl::SysCtrl() : MMSThread("MMSThread") {
    className_ = "SysCtrl";
    shutdownMark = 5;

    g_themeManager = &gui::ThemeManager::instance();
    g_translator = &gui::Translator::instance();

    // The serial link runs beside the whole sequence.
    start();
    for (int waited = 0; !isRunning() && waited < 5000; waited += 10) bclock::sleep_ms(10);
    bclock::sleep_ms(1000);

    g_audioPlayCtrl = new AudioPlayCtrl();
    g_audioPlayCtrl->start();

    if (!loadDialog()) SLOG("%s loadDialog() Error", className_.c_str());
    if (!init()) SLOG("%s init() Error", className_.c_str());

    tinyStorageToSysConfig();

    if (!g_popupDialogManager) g_popupDialogManager = new gui::DialogManager(gui::Screen::instance().rootWindow());
    g_popupCtrl = new PopupCtrl(g_popupDialogManager);

    setMainBackground(languageBackground(g_tinyStorage.block.language));

    setTouchPower(1);
    setBacklight(2);
    setVolume(3);
    setGpioMode(0);

    loadDebugConfig(DEBUG_CONFIG_PATH,
                    [](const std::string& n, const std::string& e) { parseDebugAttribute(g_sysStat, n, e); });

    systemUpgrade();

    SLOG("Creator ... Complete");
    serial_tx(MICOM_CMD_RESET, 0);
    ::pause();
}

SysCtrl::~SysCtrl() {
    stopLink_ = true;
    join();
}

void SysCtrl::threadMain() { serial_.run(stopLink_); }

bool SysCtrl::loadDialog() {
    if (!g_mainDialogManager) g_mainDialogManager = new gui::DialogManager(gui::Screen::instance().rootWindow());
    try {
        g_mainWindow = g_mainDialogManager->loadDialog(kMainDialog);
    } catch (const MMSDialogManagerError&) {
        SLOG("(%s) loading XML Error", kMainDialog);
        return false;
    }
    if (!g_mainWindow) return false;
    g_mainWindow->show();
    return true;
}

bool SysCtrl::init() {
    registerCtrl(this);
    signup_.add("VORNINPUTEVENT");
    signup_.getSignal().connect(sigc::ptr_fun(&BaseCtrl::onInputEvent));
    signup_.executeSignup();
    if (!g_displayTimer) {
        g_displayTimer = new MMSTimer(false);
        g_displayTimer->timeOut.connect(sigc::ptr_fun(&displayTimeOut));
    }
    return true;
}

void SysCtrl::setMainBackground(const char* image) {
    if (!g_mainWindow) return;
    g_mainWindow->setBackgroundImage(image);
    lcdRefresh();
}

void SysCtrl::runShutDownEvent() {
    SLOG("Post System Shutdown");
    serial_tx(MICOM_CMD_RESET, 0);
    SLOG("Post System Shutdown");
}

bool SysCtrl::upgradeFailed(const char* what, const std::string& detail) {
    SLOG("===================upgrade fail:%s (%s)", detail.c_str(), what);
    // What is on the card stays, and the next start tries the whole upgrade
    // again: after a failed flash the card holds the only copy of the
    // images that can repair the device. The screen says it failed, and
    // stays so long enough to be read before the reset.
    if (g_popupCtrl && !g_popupCtrl->popup_upgrade_fail(g_tinyStorage.block.language)) {
        SLOG("Popup Error");
        return false;
    }
    SLOG("upgrade failed: shown for %d s, then reset; the files stay on the card for the next start",
         kFailureShownMs / 1000);
    bclock::sleep_ms(kFailureShownMs);
    return false;
}

bool SysCtrl::systemUpgrade() {
    if (!isSdCardMounted()) {
        // No card, nothing to flash: ends as without the trigger, so a board
        // without a card does not reboot at every power-up.
        SLOG("/mnd/SD0:::::::::::::::::::::::::::::::::mount fail.");
        return true;
    }
    SLOG("/mnd/SD0:::::::::::::::::::::::::::::::::mount success.");
    const std::string trigger = cardPath(UPGRADE_TRIGGER);
    if (bfs::access(trigger.c_str(), F_OK) != 0) {
        SLOG("File Error (%s)", trigger.c_str());
        SLOG("File Not Exist");
        return true;
    }

    const int language = g_tinyStorage.block.language;
    // Every image is there before the first one is flashed: a half upgrade
    // (a new file system under an old boot loader) is worse than none.
    auto missing = missingImages();
    if (!missing.empty()) {
        for (const auto& m : missing) SLOG("File Error (%s)", m.c_str());
        return upgradeFailed("missing image", missing.front());
    }

    if (g_popupCtrl->isShown()) g_popupCtrl->showWindow(false);
    if (!g_popupCtrl->popup_firmware_upgrade(kUpgradeSeconds, language, 3)) SLOG("Popup Error");
    setMainBackground("share/images/bg.png");

    for (const auto& step : FLASH_STEPS) {
        if (rebootRequested()) {
            // A signal came during the last image: the watcher reboots once
            // it is written; nothing more is flashed.
            SLOG("stop requested: %s not flashed", step.image);
            for (;;) ::pause();
        }
        auto argv = flashCommand(step);
        std::string line;
        for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
        int status;
        {
            FlashGuard guard;
            status = cmd::run(argv);
        }
        if (status != 0) {
            char detail[160];
            std::snprintf(detail, sizeof detail, "%s (exit %d)", line.c_str(), status);
            return upgradeFailed("flasher", detail);
        }
        g_popupCtrl->progressStepDone();
    }

    for (;;) {
        if (!g_popupCtrl->isPopupActive()) break;
        if (g_popupCtrl->progressBarTimeOut()) {
            if (g_popupCtrl->isShown()) g_popupCtrl->showWindow(false);
            break;
        }
        bclock::sleep_ms(250);
    }

    g_popupCtrl->popup_sys_off(1, language);
    bclock::sleep_ms(2000);
    std::printf("SysStat.nodelete: [%d] \n", g_sysStat.nodelete);
    std::fflush(stdout);
    systemReboot();
}

void SysCtrl::systemReboot() {
    SLOG("systemReboot..nodelete: %d", g_sysStat.nodelete);
    if (g_sysStat.nodelete) {
        std::printf("[%s:%d] /bin/touch %s/%s\n", "src/sys_ctrl", __LINE__, CARD_MOUNT, NODELETE_MARKER);
        if (touchNoDeleteMarker() != 0) SLOG("touch failed");
    } else {
        std::printf("[%s:%d] /bin/rm -rf %s/%s\n", "src/sys_ctrl", __LINE__, CARD_MOUNT, IMAGE_PATTERN);
        if (removeUpgradeFiles() < 0) SLOG("rm failed");
    }
    std::fflush(stdout);
    cmd::sync_all();
    if (g_mainWindow) g_mainWindow->hide();
    bclock::sleep_ms(1000);
    setBacklight(255);
    for (;;) {
        serial_tx(MICOM_CMD_RESET, 0);
        bclock::sleep_ms(1000);
        cmd::run({"/sbin/reboot"});
        bclock::sleep_ms(1000);
    }
}

}  // namespace upd
