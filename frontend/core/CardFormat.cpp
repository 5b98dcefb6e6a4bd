#include "frontend/core/CardFormat.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "framework/ui_thread.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/CardAnalysis.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/ProcUtils.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PopupCtrl.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#define FLOG(fmt, ...) ULOG("SysCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

// One table for every format path and for the information page. The
// memory-card page's table: its columns are named (normal, parking, event)
// and the information page shows them, so a card is divided as the user
// was told.
constexpr RatioPreset kPresets[] = {
    {"50/30/10/5/4/1", 50, 30, 10}, {"40/40/10/5/4/1", 40, 40, 10}, {"50/20/20/5/4/1", 50, 20, 20},
    {"20/60/10/5/4/1", 20, 60, 10}, {"30/40/20/5/4/1", 30, 40, 20}, {"50/10/30/5/4/1", 50, 10, 30},
};

void sleepUntil(int64_t t0, int64_t ms) {
    const int64_t left = t0 + ms - bclock::mono_ms();
    if (left > 0) bclock::sleep_ms(left);
}

// Waits while a popup is up, at most boundMs (never on the UI thread).
void waitPopup(int boundMs) {
    if (!g_popupCtrl || gui::isUiThread()) return;
    const int64_t until = bclock::mono_ms() + boundMs;
    while (g_popupCtrl->isPopupActive() && bclock::mono_ms() < until) {
    }
}

void stopLogger() {
    int left = 6;
    if (!g_loggerCtrl) {
        left = 5;
    } else {
        while (left-- > 0) {
            g_loggerCtrl->Quit();
            if (g_loggerCtrl->isFinished()) break;
            bclock::sleep_ms(150);
        }
    }
    FLOG("loggerCtrl Quit Waiting %d", left);
}

// The recorder has ended when main's reaper has taken it (the pid record
// no longer names it) or it is no longer running (ended, not yet reaped).
bool recorderEnded(pid_t pid) { return g_recorderPid.load() != pid || isProcessAlive(pid) == 0; }

// Tells the recorder to power off and waits for it to end; one that does
// not end is killed. main's monitor stays the one reaper of the child.
// False when it still runs.
bool stopRecorder() {
    const pid_t pid = g_recorderPid.load();
    if (pid <= 0) {
        FLOG("recorderPID Waiting %d", 5);
        return true;
    }
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_POWER_OFF, 0);
    int attempts = 0;
    bool ended = false;
    while (attempts < FORMAT_RECORDER_TRIES) {
        ++attempts;
        FLOG("pid = %d", static_cast<int>(pid));
        if (recorderEnded(pid)) {
            ended = true;
            break;
        }
        bclock::sleep_ms(1000);
    }
    FLOG("recorderPID Waiting %d", 6 - attempts);
    if (ended) return true;
    FLOG("recorder %d did not end: killed", static_cast<int>(pid));
    if (g_recorderPid.load() == pid) ::kill(pid, SIGKILL);
    const int64_t until = bclock::mono_ms() + FORMAT_KILL_WAIT_MS;
    while (!recorderEnded(pid)) {
        if (bclock::mono_ms() >= until) return false;
        bclock::sleep_ms(50);
    }
    return true;
}

bool unmountCard() {
    for (int i = 0; i < 6; ++i) {
        cmd::run({"/bin/umount", MMC_MOUNT_POINT});
        bclock::sleep_ms(500);
        if (!isSdCardMounted()) {
            FLOG("MMC Unmount OK");
            return true;
        }
    }
    return false;
}

}  // namespace

const RatioPreset& ratioPreset(int preset) {
    return kPresets[preset >= 0 && preset <= 4 ? preset : 5];
}

bool isCardDeviceName(const char* d) {
    static constexpr char kPrefix[] = "/dev/mmcblk";
    if (!d || std::strncmp(d, kPrefix, sizeof kPrefix - 1) != 0) return false;
    const char* p = d + sizeof kPrefix - 1;
    auto digits = [&p] {
        const char* from = p;
        while (*p >= '0' && *p <= '9') ++p;
        return p > from && p - from <= 3;
    };
    if (!digits()) return false;
    if (*p == '\0') return true;
    if (*p++ != 'p' || !digits()) return false;
    return *p == '\0';
}

std::vector<std::string> formatterCommand(const char* device, int preset) {
    return {FORMATTER_PROGRAM, "-n", FORMAT_VOLUME_LABEL, "-F", "32", "-s", "128", device ? device : "",
            "-P", ratioPreset(preset).shares};
}

bool formatLineBusy(const std::string& line) { return line.find("busy") != std::string::npos; }

std::string bootFormatDevice() {
    if (bfs::exists(MMC_PARTITION_DEVICE)) return MMC_PARTITION_DEVICE;
    if (bfs::exists(MMC_CARD_DEVICE)) return MMC_CARD_DEVICE;
    return "";
}

FormatOutcome runFormatSequence(FormatKind kind, int preset) {
    FormatOutcome out;
    const bool boot = kind == FormatKind::Boot;
    const bool factory = kind == FormatKind::Factory;
    // 1. The card's device: the mount's (the boot format: the device node).
    char device[32] = {};
    bool found = false;
    if (boot) {
        const std::string d = bootFormatDevice();
        found = !d.empty() && d.size() < sizeof device;
        if (found) std::memcpy(device, d.c_str(), d.size() + 1);
    } else {
        found = BaseCtrl::getSdCardDevice(device, sizeof device);
    }
    // 2. A planned stop: main's monitor does not reboot when the recorder ends.
    g_sysStat.plannedStop = 1;
    // 3. The log writer.
    stopLogger();
    // 4. The notice and the loading animation.
    if (g_popupCtrl) {
        if (factory) g_popupCtrl->popup_set_factory(120);
        else g_popupCtrl->popup_start_format(10);
        g_popupCtrl->showloadingWindow(100);
    }
    // 5. The tiny storage: the new preset, or the defaults.
    if (kind == FormatKind::Menu) {
        BaseCtrl::sysInfoToTinyStorage();
    } else if (factory) {
        // The defaults, with the preset of the factory settings the card is
        // formatted with: the settings file and the tiny storage agree.
        TinyStorage* t = BaseCtrl::getTinyStoragePtr();
        BaseCtrl::resetTinyStorage();
        t->mmc_ratio = preset;
        BaseCtrl::saveTinyStorage();
    }
    // 6. The settings folder.
    const bool keepSettings = !boot;
    if (keepSettings && backupSystemDir() != 0) FLOG("settings folder not saved");
    // 7.
    const int64_t t0 = bclock::mono_ms();
    const int64_t minMs = factory ? 8000 : 5000;
    // 8. The recorder.
    if (!boot && !stopRecorder()) {
        out.why = "the recorder did not end";
    }
    // 9. The card off its mount.
    if (out.why.empty() && !unmountCard()) out.why = "the card stays mounted";
    // 10.
    if (!factory) playVoicePrompt("sound/008.pcm");
    // 11-13. The formatter, on the card's device only.
    if (out.why.empty() && !isCardDeviceName(device)) {
        out.why = std::string("no card device to format (\"") + device + "\")";
    }
    if (out.why.empty()) {
        const std::vector<std::string> argv = formatterCommand(device, preset);
        bool busy = false;
        const int status = cmd::run_lines(argv, [&busy](const std::string& line) {
            std::printf("%.254s\n", line.c_str());
            if (formatLineBusy(line)) busy = true;
        });
        std::fflush(stdout);
        if (status < 0) {
            std::printf("Failed to run command\n");
            FLOG("Failed to run command");
            out.why = "the formatter did not start";
        } else {
            out.formatterRan = true;
            if (busy) out.why = "the card was busy";
            else if (status != 0) out.why = "the formatter failed with status " + std::to_string(status);
            else if (found) FLOG("Format Ending...");
        }
    }
    // 15.
    sleepUntil(t0, minMs);
    // 16. The settings folder back on the card (formatted or not).
    bool restored = !keepSettings;
    if (keepSettings && mmc_manual_mount()) {
        restored = restoreSystemDir() == 0;
        cmd::sync_all();
        cmd::run({"/bin/umount", MMC_MOUNT_POINT});
        bclock::sleep_ms(1000);
    }
    if (out.why.empty() && !restored) out.why = "the settings folder was not put back";
    // 17.
    sleepUntil(t0, minMs);
    out.ok = out.why.empty();
    if (out.ok) FLOG("card formatted");
    else FLOG("card not formatted: %s", out.why.c_str());
    return out;
}

void finishFormat(const FormatOutcome& outcome) {
    if (g_popupCtrl && !outcome.ok) {
        // The card was not formatted: the user is told so before the reboot.
        g_popupCtrl->showWindow(false, false);
        g_popupCtrl->popup_mmc_error(5);
        waitPopup(8000);
    }
    setLcdRefreshEnable(0);
    if (g_popupCtrl) {
        g_popupCtrl->showWindow(false, false);
        g_popupCtrl->popup_shutdown(120, 0);
    }
    setLcdRefreshEnable(1);
    lcdRefresh();
    for (;;) {
        if (g_sysCtrl) g_sysCtrl->serial_m3reset();
        bclock::sleep_ms(1000);
        cmd::run({"/sbin/reboot"});
        bclock::sleep_ms(1000);
    }
}

int checkMountedCard() {
    char device[32] = {};
    if (!BaseCtrl::getSdCardDevice(device, sizeof device)) return -1;
    if (!isCardDeviceName(device)) {
        FLOG("card device \"%s\" not checked", device);
        return -1;
    }
    // Read-only: the card is mounted.
    return cmd::run({CHECKER_PROGRAM, "-n", device});
}

// ---- the system controller's card checks and formats ---------------------------------

namespace {

[[noreturn]] void waitForever() {
    for (;;) ::pause();
}

void hidePopupAfterEnd(int boundMs) {
    waitPopup(boundMs);
    if (g_popupCtrl) g_popupCtrl->showWindow(false, false);
}

}  // namespace

void SysCtrl::checkMemoryCardBootSys() {
    if (isSdCardMounted() || mmc_alalysis_format() == 2) {
        askBootFormat();
        return;
    }
    for (;;) {
        FLOG("no memory card");
        if (g_popupCtrl) g_popupCtrl->popup_check_mmc_empty(15);
        for (int i = 0; i < 3; ++i) {
            const bool mounted = isSdCardMounted() != 0;
            if (mounted && g_popupCtrl) {
                g_popupCtrl->popup_in_mmc(3);
                hidePopupAfterEnd(6000);
            }
            if (mounted || mmc_alalysis_format() == 2) {
                // A card came: the device starts again with it.
                serial_m3reset();
                cmd::run({"/sbin/reboot"});
                waitForever();
            }
            playVoicePrompt("sound/009.pcm");
            bclock::sleep_ms(5000);
        }
        hidePopupAfterEnd(20000);
        if (g_popupCtrl) g_popupCtrl->popup_shutdown(3, 0);
        hidePopupAfterEnd(6000);
        if (isSdCardMounted()) serial_m3reset();
        else serial_m3poweroff();
    }
}

void SysCtrl::askBootFormat() {
    uint8_t fat32 = 0;
    uint16_t sectorSize = 0;
    uint32_t capacityMiB = 0;
    const int result = mmc_alalysis(&fat32, &sectorSize, &capacityMiB);
    FLOG("card analysis %d (FAT32 %d, sector %u, %u MiB)", result, fat32, sectorSize, capacityMiB);
    if (result == 1) return;
    if (g_popupCtrl) {
        const bool shown = result == 0 ? g_popupCtrl->show_format_Window(30) : g_popupCtrl->popup_damage_ffat(30);
        if (shown) FLOG("card question shown (%s)", result == 0 ? "format" : "written elsewhere");
    }
    playVoicePrompt("sound/024.pcm");
    hidePopupAfterEnd(40000);
    if (g_popupCtrl && g_popupCtrl->isYesReleased()) runDiskFormatBootSys();
    if (g_popupCtrl) g_popupCtrl->popup_check_mmc(15);
    bclock::sleep_ms(3 * 5000);
    if (g_popupCtrl) {
        g_popupCtrl->showWindow(false, false);
        g_popupCtrl->popup_shutdown(3, 0);
    }
    waitPopup(6000);
    serial_m3poweroff();
    // The card is not usable: the device goes off; start-up does not go on.
    waitForever();
}

void SysCtrl::runDiskFormat() {
    finishFormat(runFormatSequence(FormatKind::Button, g_tinyStorage.mmc_ratio));
}

void SysCtrl::runDiskFormatBootSys() {
    finishFormat(runFormatSequence(FormatKind::Boot, g_tinyStorage.mmc_ratio));
}
