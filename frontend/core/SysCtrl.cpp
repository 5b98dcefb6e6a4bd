/*
 * Runs the board from start-up to power-off. The constructor brings up log, sound, popups and
 * message queue, then starts the link thread, whose status frames pass through m3PackParsing into
 * g_sysStat and, by way of a short timer, into the power rules held by power_. Hardware reports,
 * input events and recorder states enter through callbacks that update g_sysStat or ask for a
 * shutdown. The shutdown paths meet in runShutDownEvent, while the direct reboot has a loop of its
 * own; neither returns. setRecorderSystemCfg starts the recorder process and configures it, and
 * monitorRecord waits for its end.
 */
#include "SysCtrl.h"

#include "framework/ui_thread.h"
#include <sys/stat.h>

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "common/shm.h"
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/mms_error.h"
#include "framework/mms_event.h"
#include "framework/mms_timer.h"
#include "framework/process.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/core/DebugFile.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/LoggerCtrl.h"
#include "frontend/core/RecorderConfig.h"
#include "frontend/core/ReporterCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SensorTuning.h"
#include "frontend/core/SysUtils.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/screens/PopupCtrl.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#define SLOG(fmt, ...) ULOG("SysCtrl", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr const char* kSysenvPath = "/mnt/SD0/SYSTEM/sysenv.cfg";
constexpr const char* kWatchdogAttr = "/sys/devices/platform/vorn-gpio/m3watchdog";
constexpr const char* kRearLinkUpAttr = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/up";
constexpr const char* kGpsEnableAttr = "/sys/devices/platform/vorn-gpio/gpsenable";
constexpr const char* kRearInEnableAttr = "/sys/devices/platform/report/r_in_enable";
constexpr const char* kRearOutEnableAttr = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kHm1375Marker = "/mnt/SD0/HM1375.cfg";
constexpr const char* kBoardModeAttr = "/sys/devices/platform/vorn-gpio/mode";
constexpr const char* kAccelEnableAttr = "/sys/devices/virtual/input/input0/enable";
constexpr const char* kFrontDisableAttr = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/disable";

// Waits for a condition in short steps; false when it has not come true in time.
template <class Pred>
bool waitFor(Pred pred, int64_t ms) {
    const int64_t until = bclock::mono_ms() + ms;
    // The condition is tested before the clock, so one that already holds returns without
    // sleeping, and it is tested at least once even when ms is 0.
    while (!pred()) {
        if (bclock::mono_ms() >= until) return false;
        bclock::sleep_ms(5);
    }
    return true;
}

[[noreturn]] void waitForever() {
    // pause returns after each handled signal, so it has to be called again to keep the thread
    // here.
    for (;;) ::pause();
}

// The last steps before the power goes: the log writer's last line (waited
// for, at most 2 s, so the card holds whole files), sync, unmount, the
// hardware clock, and the prompt player's clip (at most 1 s).
void closeCardAndClock() {
    // Both callers call Quit on the logger beforehand; this only waits for the result. On a
    // timeout the sequence goes on, as the power has to go in any case.
    if (g_loggerCtrl && !waitFor([] { return g_loggerCtrl->isFinished(); }, 2000))
        ULOG("SysCtrl", "LoggerCtrl did not finish");
    // The sync comes before the unmount so that buffered data is written out even if the unmount
    // is refused, for example because a file on the card is still open.
    cmd::sync_all();
    cmd::run({"/bin/umount", "/mnt/SD0"});
    cmd::log_command("/sbin/hwclock -wu");
    bclock::hwclock_systohc();
    ULOG("SysCtrl", "Set System Time To H/W Time");
    for (int i = 0; i < 1000 && g_audioPlayCtrl && g_audioPlayCtrl->isPlaying(); ++i) bclock::sleep_ms(1);
}

}  // namespace

// ---- construction --------------------------------------------------------------

SysCtrl::SysCtrl() : BaseCtrl(), MMSThread("MMSThread"), power_(g_sysStat, g_sysInfo, powerActions()) {
    name = "SysCtrl";
    g_sysCtrl = this;
    saveDefaultSysInfo();

    recordEventMark = RECORD_EVENT_MARK;
    shutDownEventMark = SHUTDOWN_EVENT_MARK;
    // Shortest time between shutdownStamp and the end of a shutdown, so the shutdown popup stays
    // up for a while even when the recorder answers at once.
    shutdownMinMs = 3000;
    accDebounceCount = 0;
    // Stays 0 until initialize has run; the status and temperature rules are told this state at
    // each call.
    controllerReady = 0;
    restartInsteadOfPowerOff = 0;
    powerOffRequested = 0;
    linkStop = false;

    setGpsEnable(isGpsDetected() != 0);
    setRearCameraPower(true);
    setRearLedMode(false);

    g_loggerCtrl = new LoggerCtrl();
    g_loggerCtrl->start();
    // The wait also ends when the logger thread is not running, so a logger that died does not
    // hold up the start for the full 3 s.
    if (!waitFor([] { return g_loggerCtrl->isLogging() || !g_loggerCtrl->isRunning(); }, 3000))
        SLOG("LoggerCtrl not ready");

    parkingTimer = new MMSTimer(false);
    parkingTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::batteryCutTimeTimeOut));
    jackTimer = new MMSTimer(false);
    jackTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::jackTimeOut));

    // m3PackParsing tests this pointer before use, so the overlay text is simply left out when it
    // is null.
    overlayShm = static_cast<OverlayInfo*>(get_shm(SHM_KEY_OVERLAY, sizeof(OverlayInfo)));

    g_audioPlayCtrl = new AudioPlayCtrl();
    g_audioPlayCtrl->setSpeakerVolumeHook([](int level) { setSpeakerVolume(level); });
    g_audioPlayCtrl->start();
    // A tap's click goes to the prompt player, dropped when it is busy.
    setClickSoundHook([](const char* file) {
        // The hook outlives this call, so it looks the player up again for each tap instead of
        // capturing it.
        if (g_audioPlayCtrl) g_audioPlayCtrl->tryEnqueue(file);
    });

    g_touchTimer = new MMSTimer(true);

    if (g_dialogManager) {
        // Created only when a dialog manager exists. Without one g_popupCtrl is not set here,
        // which is why the code below tests it before each use.
        g_popupCtrl = new PopupCtrl(g_dialogManager, g_rootWindow);
        // The popup service emits on the UI thread: its signals are connected there.
        gui::invoke([this] { g_popupCtrl->onParking.connect([this](bool shown) { onPopupBacklight(shown ? 1 : 0); }); });
    } else {
        SLOG("no dialog manager: no popups");
    }

    resetHwClock();

    if (!loadDialog()) SLOG("%s loadDialog() Error", name.c_str());
    if (!init()) SLOG("%s init() Error", name.c_str());

    shutdownStarted = 0;
    statusTimer = new MMSTimer(true);
    statusTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::statusTimeOut));

    // The link thread starts after the overlay, the log and the timers are in place, because
    // m3PackParsing uses all of them from its first frame on.
    start();
    if (!waitFor([this] { return isRunning(); }, 2000)) SLOG("link thread not running");

    loadTinyStorage();
    tinyStorageToLanguage();
    // View layout 4 selects the silver skin, both in the shared state and in the popups that
    // already exist by now.
    if (g_tinyStorage.viewLayout == 4) {
        g_sysStat.silverSkin = 1;
        if (g_popupCtrl) g_popupCtrl->setSilverTheme(true);
    }
}

SysCtrl::~SysCtrl() {
    // Must be set before join: micom_.run is handed this flag as its stop condition, and join
    // waits for that loop to end.
    linkStop = true;
    join();
}

// Three cases give false: no dialog manager, an MMSError while loading, and a null window. The
// constructor logs the failure and carries on without the main window.
bool SysCtrl::loadDialog() {
    if (!g_dialogManager) {
        SLOG("(%s) loading XML Error", name.c_str());
        return false;
    }
    try {
        mainWindow_ = g_dialogManager->loadDialog("share/script/main.xml");
    } catch (const MMSError& e) {
        SLOG("(%s) loading XML Error", name.c_str());
        return false;
    }
    if (!mainWindow_) return false;
    mainWindow_->setFlag(1);
    mainWindow_->show();
    return true;
}

// Wires up the event sources in order of dependence: the message queue exists before the reporter
// whose callbacks send through it, and the dispatcher exists before the signup that feeds it.
bool SysCtrl::init() {
    g_systemMsgQ = new SystemMsgQ();
    // The queue is only opened here. Its thread is started in setRecorderSystemCfg, after the
    // configuration burst has been sent.
    g_systemMsgQ->open();

    g_reporterCtrl = new ReporterCtrl();
    // All handlers are connected before the reader starts, so a report that arrives right away
    // finds them.
    g_reporterCtrl->onRearCamera.connect(sigc::mem_fun(*this, &SysCtrl::onRearCameraCallback));
    g_reporterCtrl->onRebootRequest.connect(sigc::mem_fun(*this, &SysCtrl::onRebootRequestCallback));
    g_reporterCtrl->onGpsDetect.connect(sigc::mem_fun(*this, &SysCtrl::onGpsDetectCallback));
    g_reporterCtrl->onNaviDetect.connect(sigc::mem_fun(*this, &SysCtrl::onNaviDetectCallback));
    g_reporterCtrl->onGpsPower.connect(sigc::mem_fun(*this, &SysCtrl::onGpsPowerCallback));
    g_reporterCtrl->onUartOe.connect(sigc::mem_fun(*this, &SysCtrl::onUartOeCallback));
    g_reporterCtrl->start();

    g_ctrlList.push_back(this);

    EventDispatcher::Targets t;
    // The dispatcher gets a pointer to the list, not a copy, so controllers appended later are
    // seen as well.
    t.list = &g_ctrlList;
    t.browser = [] { return g_browserCtrl; };
    t.live = [] { return g_liveCtrl; };
    t.touchPower = [this](bool on) { setTouchPower(on); };
    t.screenTransition = [](bool closing) {
        if (closing)
            BaseCtrl::enterScreenTransition();
        else
            BaseCtrl::leaveScreenTransition();
    };
    // Setting powerOffRequested first makes the final loop choose power-off even while ACC is
    // still on. requestShutDown does not return, so nothing may be placed after it.
    t.parkShutdown = [this] {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("POWER", "NPSOF\r\n");
        powerOffRequested = 1;
        requestShutDown(3);
    };
    t.dispatching = [](bool on) { setEventDispatching(on ? 1 : 0); };
    dispatcher_ = std::make_unique<EventDispatcher>(std::move(t));

    signup_ = new MMSEventSignup("SysCtrl");
    signup_->add("VORNINPUTEVENT");
    signup_->getSignal().connect(sigc::mem_fun(*this, &SysCtrl::onInputEvent));
    // Signing up comes last, when dispatcher_ and the signal's handler are both set.
    signup_->executeSignup();

    connectDisplayTimer();
    connectLcdRefreshTimer();
    return true;
}

// ---- initialisation --------------------------------------------------------------

int SysCtrl::initialize(int frontOk) {
    checkMemoryCardBootSys();
    int card = sdCardFatIoctl();
    // From here on the status and temperature rules are told that the controller is ready.
    controllerReady = 1;
    g_sysStat.cardSpaceInfo = card;

    if (!initSysInfo()) resetTinyStorage();
    setTouchPower(true);
    setSpeakerVolume(g_sysInfo.speaker);
    if (g_audioPlayCtrl) g_audioPlayCtrl->setVolumeLevel(g_sysInfo.speaker);
    playVoicePrompt("sound/000.pcm");

    g_sysStat.tvOutRequest = isNaviDetected();
    setMicMute(g_sysInfo.micOff);

    SLOG("version: %d.%02d", g_sysInfo.versionMajor, g_sysInfo.versionMinor);
    // The log line above shows the stored version. The running one, 1.125, then replaces it and is
    // saved at once, so the next start logs 1.125.
    g_sysInfo.versionMajor = 1;
    g_sysInfo.versionMinor = 125;
    if (!saveSysInfo(kSysenvPath, &g_sysInfo)) SLOG("saveSysInfo %s failed", kSysenvPath);

    loadDebugConfig(g_sysStat);
    if (g_sysInfo.lcd_off == 3) g_sysStat.lcdOffChoice3 = 1;

    if (g_sysStat.resetTouch == 0 && g_sysInfo.touchCalibrated == 1) {
        // Touch is switched off while the calibration is exchanged and comes back on afterwards in
        // both cases, so a refused calibration still leaves a working panel.
        setTouchPower(false);
        std::array<double, 6> coef;
        std::copy(std::begin(g_sysInfo.touchCoef), std::end(g_sysInfo.touchCoef), coef.begin());
        if (gui::InputManager::instance().setTouchCalibration(coef))
            gui::InputManager::instance().setTouchCalibrationEnable(true);
        else
            SLOG("stored touch calibration refused");
        setTouchPower(true);
    }

    g_ldwsShm = get_shm(SHM_KEY_LDWS, LDWS_RESULT_SIZE);

    // A debug cycle's period outside 1 s to a day is refused, and so is the
    // switch with it: the ACC rule then keeps the real ACC.
    if (g_sysStat.debugChangeMode) {
        unsigned ms = 0;
        if (debugPeriodMs(g_sysStat.debugChangeModeTime, ms)) {
            debugModeTimer = new MMSTimer(false);
            debugModeTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::changeModeTimeOut));
            debugModeTimer->start(ms);
        } else {
            SLOG("debugChangeModeTime %d refused", g_sysStat.debugChangeModeTime.load());
            g_sysStat.debugChangeMode = 0;
        }
    }
    if (g_sysStat.debugChangeRec && frontOk == 1) {
        unsigned ms = 0;
        if (debugPeriodMs(g_sysStat.debugChangeRecTime, ms)) {
            debugRecTimer = new MMSTimer(false);
            debugRecTimer->timeOut.connect(sigc::mem_fun(*this, &SysCtrl::changeRecTimeOut));
            debugRecTimer->start(ms);
        } else {
            SLOG("debugChangeRecTime %d refused", g_sysStat.debugChangeRecTime.load());
            g_sysStat.debugChangeRec = 0;
        }
    }
    // Written at the end of the start-up steps, and left out when the debug file sets
    // debugWatchDog.
    if (!g_sysStat.debugWatchDog) cmd::write_attr(kWatchdogAttr, 1);
    return 0;
}

// ---- debug file ---------------------------------------------------------------------

void SysCtrl::parseDebugAttribute(SysStat& st, const std::string& n, const std::string& value) {
    const int on = value == "true" ? 1 : 0;
    struct Switch {
        const char* name;
        // A pointer to member lets one table row name its field, so a new plain switch needs only
        // a new row.
        std::atomic<int32_t> SysStat::*field;
    };
    static const Switch kBooleans[] = {
        {"temperature", &SysStat::temperature},
        {"nodelete", &SysStat::nodelete},
        {"highTempNoCheck", &SysStat::highTempNoCheck},
        {"versionDebug", &SysStat::versionDebug},
        {"debugGensor", &SysStat::debugGensor},
        {"debugChangeMode", &SysStat::debugChangeMode},
        {"debugChangeRec", &SysStat::debugChangeRec},
        {"debugGps", &SysStat::debugGps},
        {"debugParkingSet", &SysStat::debugParkingSet},
        {"debugVoltage", &SysStat::debugVoltage},
        {"debugBootTimes", &SysStat::debugBootTimes},
        {"debugFFAT", &SysStat::debugFFAT},
        {"debugLDWS", &SysStat::debugLDWS},
        {"resetTouch", &SysStat::resetTouch},
        {"debugTemperature", &SysStat::debugTemperature},
        {"debugFocus", &SysStat::debugFocus},
        {"debugWatchDog", &SysStat::debugWatchDog},
    };
    if (n == "tempCheckTimeSet") {
        int v = std::atoi(value.c_str());
        // Values under 250 are raised to 250. atoi gives 0 for text that is no number, so that
        // ends up at 250 too.
        st.tempCheckTimeSet = v < 250 ? 250 : v;
        return;
    }
    if (n == "debugChangeModeTime") {
        // Stored as read, even when zero or negative; initialize checks the range through
        // debugPeriodMs before a timer uses it.
        st.debugChangeModeTime = std::atoi(value.c_str());
        return;
    }
    if (n == "debugChangeRecTime") {
        st.debugChangeRecTime = std::atoi(value.c_str());
        return;
    }
    // "true" switches on four further settings, while "false" leaves those four as they are. Order
    // matters: a later debugGps entry of "false" switches that one off again.
    if (n == "debugIntegrate") {
        st.debugIntegrate = on;
        if (on) {
            st.debugTemperature = 1;
            st.debugGps = 1;
            st.debugChangeRec = 1;
            st.nodelete = 1;
        }
        return;
    }
    if (n == "debugDumpCount") {
        // Holds a count instead of 0 or 1, which is why it is not in the table above.
        st.debugDumpCount = on ? getKdumpCount() : 0;
        return;
    }
    for (const auto& s : kBooleans) {
        if (n == s.name) {
            (st.*(s.field)) = on;
            return;
        }
    }
}

// A missing file is the normal case and returns 0 like a successful read; -1 means the file is
// there but could not be used. In both of these cases st is left untouched.
int SysCtrl::loadDebugConfig(SysStat& st, const char* path) {
    const DebugFile file = DebugFile::read(path, DebugFile::Functions::FirstActive);
    switch (file.status) {
        case DebugFile::Status::Missing: return 0;
        case DebugFile::Status::TooLong:
            ULOG("SysCtrl", "%s is longer than %zu bytes, more than a debug file holds: no debug settings", path,
                 DebugFile::kMaxBytes);
            return -1;
        case DebugFile::Status::Unreadable: {
            struct stat st;
            if (bfs::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
                ULOG("SysCtrl", "%s is a folder: no debug settings", path);
            else
                ULOG("SysCtrl", "Could not parse file: %s", path);
            return -1;
        }
        case DebugFile::Status::NotParsed: ULOG("SysCtrl", "Could not parse file: %s", path); return -1;
        case DebugFile::Status::Read: break;
    }
    // This is only logged; the switches that were read are still applied below.
    if (!file.debugRoot) ULOG("SysCtrl", "invalid mapfile %s", path);
    for (const auto& [name, enable] : file.switches) parseDebugAttribute(st, name, enable);
    return 0;
}

// ---- clock and debug timers ---------------------------------------------------------

int SysCtrl::resetHwClock() {
    time_t now = bclock::now();
    struct tm tm {};
    if (!localtime_r(&now, &tm)) return -1;
    int year = tm.tm_year + 1900;
    // tm_mon counts from 0, so 6 is July: 30 June 2013 has month 5 and is reset, 1 July 2013 has
    // month 6 and is kept.
    if (year < 2013 || (year == 2013 && tm.tm_mon < 6)) {
        struct tm set {};
        set.tm_year = 2013 - 1900;
        set.tm_mon = 6;
        set.tm_mday = 1;
        // -1 lets mktime work out whether daylight saving applies on that date.
        set.tm_isdst = -1;
        time_t t = mktime(&set);
        if (t == static_cast<time_t>(-1)) return -1;
        bclock::set_time(t);
        cmd::log_command("/sbin/hwclock -uw");
        bclock::hwclock_systohc();
        bclock::sleep_ms(1000);
        std::printf("Date & Time Reset to July 1, 2013, 00:00:00AM \n");
        std::fflush(stdout);
    }
    return 0;
}

// Turns seconds into timer milliseconds: one day, 86400 s, gives 86400000, which fits 32 bits. A
// refused period returns false and leaves ms unchanged.
bool SysCtrl::debugPeriodMs(int64_t seconds, unsigned& ms) {
    if (seconds < 1 || seconds > kDebugPeriodMaxSeconds) return false;
    const int64_t wide = seconds * 1000;  // 64 bits: no wrap before the bound is known
    ms = static_cast<unsigned>(wide);
    return true;
}

void SysCtrl::changeModeTimeOut() {
    SLOG("firmware Update TimeOut.");
    // Takes the opposite of the present acc, not of the last simulated value: acc 1 gives 0,
    // anything else gives 1.
    g_sysStat.simulatedAcc = g_sysStat.acc.load() != 1 ? 1 : 0;
    SLOG("changeModeTimeOut: acc=%d", g_sysStat.simulatedAcc.load());
}

// The timer is started only with debugChangeRec set, and that same switch makes runShutDownEvent
// send a reset instead of a power-off, so each cycle ends in a restart.
void SysCtrl::changeRecTimeOut() { requestShutDown(3); }

void SysCtrl::DumpSysinfo() {
    SLOG("SysInfo length = %d", static_cast<int>(sizeof(SysInfo)));
    SLOG("\n============ LDWS PARAMETER =======================");
    SLOG("pSysInfo->ldwsOnSwitch      = %3d", g_sysInfo.ldwsOnSwitch);
    SLOG("pSysInfo->TopHLineYPoint    = %3d", g_sysInfo.TopHLineYPoint);
    SLOG("pSysInfo->BottomHLineYPoint = %3d", g_sysInfo.BottomHLineYPoint);
    SLOG("pSysInfo->lTireXPoint       = %3d", g_sysInfo.lTireXPoint);
    SLOG("pSysInfo->rTireXPoint       = %3d", g_sysInfo.rTireXPoint);
    SLOG("pSysInfo->mmc_ratio          = %3d", g_sysInfo.mmc_ratio);
}

void SysCtrl::sendParkingKeepAlive() {
    // Shared by all callers, so however many places call this, messages normally go out more than
    // 3.5 s apart.
    static std::atomic<int64_t> last{0};
    int64_t now = bclock::mono_ms();
    if (g_sysStat.jackLost == 0 && g_sysStat.recordMode == 2 && now - last.load() > 3500) {
        if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_SET_2027, 0);
        last = now;
    }
}

// ---- recorder events ------------------------------------------------------------------

void SysCtrl::runRecordEvent(std::string status, std::string /*value*/) {
    if (status == "initialize") {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("MODE", "SS\r\n");
        cmd::write_attr(kRearLinkUpAttr, 1);
    } else if (status == "crash") {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("EVENT", "CRASH\r\n");
    } else if (status == "readonly") {
        if (g_popupCtrl) g_popupCtrl->popup_mmc_error(30);
    } else if (status == "accnotequal") {
        // Three outcomes, in this order: voltage setting 4 treats ACC as on, parkingOff 1 shuts
        // down, and otherwise the mode change is requested and the battery timer is started.
        if (g_sysInfo.voltage == 4) {
            g_sysStat.acc = 1;
        } else if (g_sysInfo.parkingOff == 1) {
            if (g_loggerCtrl) g_loggerCtrl->writeLog("POWER", "NPSOF\r\n");
            powerOffRequested = 1;
            requestShutDown(0);
        } else {
            if (g_modeCtrl) g_modeCtrl->requestMode(MODE_ACCNOTEQUAL);
            chkBatteryTimerStart();
        }
    } else if (status == "ready") {
        // With ACC off and park_r_rec 0 the rear camera is not recorded even if it is connected.
        // Otherwise the connection decides.
        if (g_sysInfo.park_r_rec == 0 && g_sysStat.acc == 0) {
            g_sysStat.rearRecording = 0;
        } else if (isRearCameraConnected()) {
            g_sysStat.rearRecording = 1;
            setRearLedMode(true);
        } else {
            g_sysStat.rearRecording = 0;
        }
    } else if (status == "drive") {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("MODE", "ENTER-DRIVE\r\n");
    } else if (status == "parking") {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("MODE", "ENTER-PARK\r\n");
        if (g_sysInfo.parkTime == 4 && parkingTimer) parkingTimer->stop();
    }
}

void SysCtrl::onInputEvent(MMSEvent* event) {
    if (dispatcher_) dispatcher_->dispatch(event);
}

void SysCtrl::postMicomRxEvent() {
    MMSEvent ev("VORNINPUTEVENT.MICOM");
    ev.setData("micom", "RX");
    ev.send();
}

// ---- report handlers --------------------------------------------------------------------

void SysCtrl::onRearCameraCallback(bool inserted) {
    if (g_sysStat.jackLost == 1) return;
    // Set for both directions, so the final loop ends in a reset instead of a power-off. On
    // insertion requestShutDown stays in that loop, and on removal the flag remains set for a
    // later shutdown.
    restartInsteadOfPowerOff = 1;
    if (inserted) {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("REAR CAMERA", "RCON\r\n");
        requestShutDown(1);
    } else {
        if (g_loggerCtrl) g_loggerCtrl->writeLog("REAR CAMERA", "RCOF\r\n");
        setRearCameraPower(false);
        if (g_modeCtrl) g_modeCtrl->requestMode(MODE_RCAMOUT);
    }
}

// Ignored once the jack is lost, because the power-down is then already under way.
// requestDirectReboot does not return.
void SysCtrl::onRebootRequestCallback() {
    if (g_sysStat.jackLost == 1) return;
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(g_sysStat.alphaBlendCache.load(), &g_sysStat.alphaBlendCache);
    requestDirectReboot();
}

void SysCtrl::onGpsDetectCallback(bool connected) {
    if (g_sysStat.jackLost == 1) return;
    if (connected) {
        g_sysStat.gpsConnected = 1;
    } else {
        g_sysStat.gpsConnected = 0;
        g_sysStat.gpsSpeed = 0;
    }
}

void SysCtrl::onNaviDetectCallback(bool present) {
    if (g_sysStat.jackLost == 1) return;
    // The request is stored even when it cannot be shown yet. The live view is only touched once
    // the recorder is ready and the live controller still carries its record event mark.
    g_sysStat.tvOutRequest = present ? 1 : 0;
    if (g_sysStat.recorderReady == 1 && g_liveView && g_liveCtrl && g_liveCtrl->recordEventMark == RECORD_EVENT_MARK)
        g_liveView->applyTvOut();
}

void SysCtrl::onGpsPowerCallback(bool on) { setGpsEnable(on); }

void SysCtrl::onUartOeCallback() {
    SLOG("DISABLE");
    if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_GPS_REOPEN, 0);
}

void SysCtrl::onPopupBacklight(int flag) {
    if (flag == 0) {
        setBacklight(0);
    } else {
        setBacklight(1);
        // The display timer is restarted only with ACC on; otherwise the backlight is switched on
        // without touching the timer.
        if (g_sysStat.acc == 1) restartDisplayTimer();
    }
}

// ---- recorder start-up ------------------------------------------------------------------

int SysCtrl::setRecorderSystemCfg() {
    if (g_sysStat.debugChangeRec == 1) {
        time_t now = bclock::now();
        struct tm tm {};
        localtime_r(&now, &tm);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y_%m_%d_%P_%I_%M", &tm);
        char path[128];
        std::snprintf(path, sizeof path, "/mnt/SD0/kdump_%s.SYSLOG", stamp);
        SLOG("/bin/touch %s", path);
        cmd::log_command(std::string("/bin/touch ") + path);
        int fd = bfs::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) ::close(fd);
    }
    setRearCameraMirror(g_sysInfo.r_location);
    // Presets and tuning file write to the same sensor device, so with a tuning file on the card
    // the presets are left out and cannot overwrite its registers.
    if (!bfs::exists(kHm1375Marker)) set_hm1375(g_sysInfo.f_sharp, g_sysInfo.f_shade, g_sysInfo.f_bright);
    initRearCamera(g_sysInfo.r_bright, g_sysInfo.r_shade, g_sysInfo.r_sharp);
    const int cameras = isRearCameraConnected() ? 2 : 1;

    pid_t pid = gui::startProcess({RECORDER_PROGRAM});
    if (pid <= 0) {
        // Nobody would read the burst; a recorder started later must not
        // find a stale one in the queue.
        SLOG("could not start %s : %s", RECORDER_PROGRAM, strerror(errno));
        // 0 stands for no recorder: the shutdown paths test it before sending a power-off message
        // or waiting for an answer.
        g_recorderPid = 0;
        return -1;
    }
    g_recorderPid = pid;

    // Done before this process starts its queue thread, so messages left in the queue are not
    // handled as if they were new.
    if (g_systemMsgQ) g_systemMsgQ->flush(MSGQ_UI);

    RecorderCfgInput in;
    // The settings are handed over as a run of 32-bit words. Inserting or moving a field in
    // SysInfo therefore shifts the index at which the burst builder finds the ones after it.
    in.sysInfo = std::span<const int32_t>(reinterpret_cast<const int32_t*>(&g_sysInfo), sizeof(SysInfo) / 4);
    in.utcOffset = g_tinyStorage.utcOffset;
    in.debugGensor = g_sysStat.debugGensor == 1;
    in.debugGps = g_sysStat.debugGps == 1;
    in.cameraCount = cameras;
    in.acc = g_sysStat.acc;
    RecorderCfgBurst burst = buildRecorderConfigBurst(in);
    // The builder returns its own acc and ldwsOnSwitch; storing them back keeps this process in
    // step with what the recorder is sent.
    g_sysStat.acc = burst.acc;
    g_sysInfo.ldwsOnSwitch = burst.ldwsOnSwitch;
    if (g_systemMsgQ) {
        int failed = sendRecorderConfigBurst(*g_systemMsgQ, burst);
        if (failed) SLOG("configuration burst: %d messages not sent", failed);
        g_systemMsgQ->start();
        if (!waitFor([] { return g_systemMsgQ->isRunning(); }, 2000)) SLOG("SystemMsgQ not running");
        if (g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_CFG_COMPLETE, 0) != 0) SLOG("configuration end not sent");
    }

    if (g_sysStat.debugFocus == 1) {
        if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_UI_SET_TVOUT, 1);
        // In focus mode the calling thread stays here for good: no booting popup appears and the
        // function does not return.
        waitForever();
    }
    if (g_popupCtrl) {
        if (cameras == 2)
            g_popupCtrl->popup_booting(15);
        else
            g_popupCtrl->popup_c1_booting(15);
    }
    return 0;
}

// ---- microcontroller link -----------------------------------------------------------------

void SysCtrl::threadMain() {
    micom_.setBeforeFixedFrame([] { setSpeakerVolume(0); });
    // Runs on the link thread until linkStop is set. The handler is called there too, so a
    // power-down started from it keeps that thread.
    micom_.run(linkStop, [this](const MicomStatusFrame& f) { return m3PackParsing(f); });
}

// Takes one status frame: stores the readings, refreshes the overlay, hands ACC to the rules, then
// looks at jack and power key. An invalid frame changes nothing and returns 0; a frame that needed
// no special answer returns 1.
int SysCtrl::m3PackParsing(const MicomStatusFrame& frame) {
    MicomStatus s = micomDecodeStatus(frame);
    if (!s.valid) return 0;
    g_sysStat.boardTemperature = s.temperature;
    g_sysStat.rawVoltage = s.rawVoltage;
    g_sysStat.voltageOutOfRange = s.voltageOutOfRange ? 1 : 0;
    g_sysStat.voltage = s.voltage;

    if (overlayShm) {
        // Formatted in a local buffer of the same size and then copied over as a whole, so the
        // text is not assembled in the shared memory.
        char text[sizeof overlayShm->text];
        micomOverlayText(s.voltage, std::atomic_ref<int32_t>(g_sysInfo.micOff).load() != 0, text, sizeof text);
        std::memcpy(overlayShm->text, text, sizeof text);
        // Another process updates this word, so it is loaded atomically. Speeds from 0 to 999 are
        // kept; -1 or 1000 become 0.
        int32_t speed = __atomic_load_n(&overlayShm->speed, __ATOMIC_RELAXED);
        // A speed the recorder could not have measured is not shown.
        g_sysStat.gpsSpeed = (speed >= 0 && speed <= 999) ? speed : 0;
    }

    const int acc = s.acc ? 1 : 0;
    // Hands ACC to the rules through frameAcc and a 1 ms timer instead of running them here. A
    // frame that finds the timer still running starts nothing new.
    if (shutdownStarted == 0 && g_sysStat.liveHold == 0 && statusTimer && !statusTimer->isRunning()) {
        frameAcc = acc;
        statusTimer->start(1);
    } else if (g_recorderPid == 0 || shutdownStarted != 0) {
        // Without a recorder, or once a shutdown has begun, the value is stored directly; the
        // final loop reads it on each pass.
        g_sysStat.acc = acc;
    }
    if (g_loggerCtrl) g_loggerCtrl->setPowerStatus(s.voltage, s.temperature);

    // Comes before the power key, so a frame that reports the jack lost starts the power-down
    // first.
    m3JackCallback(s.extPower ? 1 : 0);
    if (!s.extPower) {
        micom_.sendCommand(MICOM_CMD_POLL);
        return 0;
    }
    if (s.powerKey) {
        m3PowerKeyCallback();
        return 0;
    }
    return 1;
}

void SysCtrl::serial_m3poweroff() { micom_.sendPowerOff(); }
void SysCtrl::serial_m3reset() { micom_.sendReset(); }
int SysCtrl::serial_close() { return micom_.close(); }
void SysCtrl::serial_flush() { micom_.flush(); }

// ---- power rules ------------------------------------------------------------------------

PowerSupervisor::Actions SysCtrl::powerActions() {
    PowerSupervisor::Actions a;
    a.requestMode = [](int code) {
        if (g_modeCtrl) g_modeCtrl->requestMode(code);
    };
    a.powerOff = [this](int kind) {
        // Every power-off the rules ask for is marked as requested, so runShutDownEvent does not
        // turn it into a reset because ACC is on.
        powerOffRequested = 1;
        requestShutDown(kind);
    };
    a.writeLog = [](const char* tag, const char* text) {
        // The text is passed as an argument and not as the format, so a percent sign in it is
        // printed as it stands.
        if (g_loggerCtrl) g_loggerCtrl->writeLog(tag, "%s", text);
    };
    a.setSpeakerVolume = [](int level) { setSpeakerVolume(level); };
    a.setHotTemperature = [](bool hot) {
        if (g_liveView) g_liveView->setHotTemperature(hot);
    };
    a.startParkingTimer = [this](int64_t ms) {
        if (!parkingTimer) return;
        // Stopping first makes a repeated request begin the full period again.
        parkingTimer->stop();
        parkingTimer->start(static_cast<unsigned>(ms));
    };
    a.stopParkingTimer = [this] {
        if (parkingTimer) parkingTimer->stop();
    };
    a.overTemperatureNotice = [this] {
        playVoicePrompt("sound/012.pcm");
        if (g_popupCtrl) {
            g_popupCtrl->popup_protect_shutdown(3);
            // Gives the notice up to 10 s to close by itself before it is hidden. The
            // microcontroller gets its command only after that, or at once when there are no
            // popups.
            waitFor([] { return !g_popupCtrl->isPopupActive(); }, 10000);
            g_popupCtrl->showWindow(false, false);
        }
        micom_.sendCommand(MICOM_CMD_TEMP_POWEROFF, 0);
    };
    return a;
}

void SysCtrl::statusTimeOut() {
    power_.statusTimeOut(frameAcc.load(), controllerReady != 0);
    retryPendingSave();  // a settings save that a folder in its place held back
    if (g_loggerCtrl) g_loggerCtrl->setPowerStatus(g_sysStat.voltage.load(), g_sysStat.boardTemperature.load());
}

void SysCtrl::checkTemperature() { power_.checkTemperature(controllerReady != 0); }
void SysCtrl::stopParkingTimer() { power_.stopParkingTimer(); }
void SysCtrl::batteryCutTimeTimeOut() { power_.batteryCutTimeTimeOut(); }
void SysCtrl::m3PowerKeyCallback() { power_.m3PowerKeyCallback(); }

// Called for each valid frame. Only the change from present to lost starts the power-down; while
// jackLost is already 1, further frames do not start it again.
void SysCtrl::m3JackCallback(int present) {
    if (present) {
        if (g_sysStat.jackLost == 1) {
            SLOG("JACK: TIMER STOP");
            if (jackTimer) jackTimer->stop();
        }
        g_sysStat.jackLost = 0;
        return;
    }
    // Clears the debounce in the rules as well as the local count, so ACC readings gathered before
    // the loss are not carried over.
    power_.resetAccDebounce();
    accDebounceCount = 0;
    if (g_sysStat.jackLost == 0) {
        SLOG("JACK: TIMER START");
        g_sysStat.jackLost = 1;
        jackTimeOut();
    }
    g_sysStat.jackLost = 1;
}

// The DC jack is gone: the power-down runs at once, on the link thread.
void SysCtrl::jackTimeOut() {
    // No other shutdown starts beside this one, and the status rules stop.
    shutdownStarted = 1;
    // runShutDownEvent measures the minimum shutdown time from here.
    shutdownStamp = bclock::mono_ms();
    SLOG("jackTimeOut: Run Power Down Sequence Start");
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(0, &g_sysStat.alphaBlendCache);
    setRearCameraPower(false);
    if (g_loggerCtrl) g_loggerCtrl->writeLog("POWER", "DCUP\r\n");
    // The cast gives both entries one type, as the list needs. The live controller may be null and
    // is then passed over.
    for (BaseCtrl* c : {static_cast<BaseCtrl*>(this), g_liveCtrl}) {
        if (!c) continue;
        c->disableRecordEvent();
        c->disableTimeOutEvent();
    }
    if (g_reporterCtrl) g_reporterCtrl->ReporterClose();
    cmd::write_attr(kBoardModeAttr, 0);
    cmd::write_attr(kGpsEnableAttr, 0);
    cmd::write_attr(kAccelEnableAttr, 0);
    // Set before the recorder is told to stop, so its end already finds the stop marked as
    // planned.
    g_sysStat.plannedStop = 1;
    if (g_recorderPid != 0 && g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_POWER_OFF_ALL_INSTANTLY, 0);
    std::string ignored;
    cmd::log_command(std::string("/bin/cat ") + kFrontDisableAttr);
    cmd::read_attr(kFrontDisableAttr, ignored);
    setBacklight(1);
    if (g_popupCtrl) {
        g_popupCtrl->showWindow(false, true);
        g_popupCtrl->popup_shutdown(10, 0);
    }
    // The recorder's close message ends the wait; the card is left alone
    // until then, at most 10 s.
    if (g_recorderPid != 0 && g_systemMsgQ &&
        !waitFor([] { return g_systemMsgQ->stopped(); }, 10000))
        SLOG("recorder did not answer the power-off");
    runShutDownEvent();
}

// ---- shutdown and reboot -------------------------------------------------------------------

namespace {

// The shutdown popup's picture for a shutdown kind: ignition off the parking
// shutdown, the rear camera's plug-in the restart, the power key and the
// other power rules the plain shutdown.
int shutdownPopupKind(int kind) {
    switch (kind) {
    case 0: return 1;
    case 1: return 2;
    case 2: return 3;
    default: return 0;
    }
}

}  // namespace

// Runs the ordinary shutdown on the caller's thread and does not return. kind only selects the
// popup's picture; power-off or reset is decided later from the flags and ACC.
void SysCtrl::requestShutDown(int kind) {
    uint8_t expected = 0;
    // The first caller goes on at once. A later one is held for 10 s and then follows, until the
    // flag in runShutDownEvent stops it.
    if (!shutdownStarted.compare_exchange_strong(expected, 1)) bclock::sleep_ms(10000);
    for (BaseCtrl* c : {static_cast<BaseCtrl*>(this), g_liveCtrl}) {
        if (!c) continue;
        c->disableRecordEvent();
        c->disableTimeOutEvent();
    }
    SLOG("requestShutDown");
    if (g_systemMsgQ) g_systemMsgQ->sendAlphaBlend(0, &g_sysStat.alphaBlendCache);
    if (g_popupCtrl && g_popupCtrl->isShown()) g_popupCtrl->showWindow(false, false);
    // Closed early, so that further hardware reports do not start actions of their own during the
    // shutdown.
    if (g_reporterCtrl) g_reporterCtrl->ReporterClose();
    cmd::write_attr(kRearInEnableAttr, 0);
    cmd::write_attr(kRearOutEnableAttr, 0);
    setBacklight(1);
    if (g_popupCtrl) {
        g_popupCtrl->showWindow(false, true);
        g_popupCtrl->popup_shutdown(120, shutdownPopupKind(kind));
    }
    shutdownStamp = bclock::mono_ms();
    if (g_audioPlayCtrl) g_audioPlayCtrl->stop();
    if (g_recorderPid != 0 && g_systemMsgQ) {
        g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_POWER_OFF_ALL_INSTANTLY, 0);
        // The recorder closes its files and answers with its close message;
        // the card is left alone until then, at most 10 s.
        if (!waitFor([] { return g_systemMsgQ->stopped(); }, 10000)) SLOG("recorder did not answer the power-off");
    }
    runShutDownEvent();
}

void SysCtrl::runShutDownEvent() {
    // One final loop: a second caller (the recorder's close message while a
    // shutdown request is already in its loop) waits for the power to go.
    static std::atomic<bool> running{false};
    if (running.exchange(true)) waitForever();
    setSpeakerVolume(0);
    SLOG("Post System Shutdown");
    if (g_loggerCtrl) g_loggerCtrl->Quit();
    powerDownFrontSensor(2);
    setRearCameraPower(false);
    int64_t elapsed = bclock::mono_ms() - shutdownStamp.load();
    // Sleeps for the rest of the minimum: if 1200 ms of the 3000 have passed, another 1800 are
    // added; after a long wait for the recorder nothing is.
    if (elapsed < shutdownMinMs) bclock::sleep_ms(shutdownMinMs - elapsed);
    SLOG("Get Die Vextor Application");
    setBacklight(0);
    closeCardAndClock();
    for (;;) {
        SLOG("Send M3 Power Off :: BTN:(%d) ACC( %d)", powerOffRequested.load(), g_sysStat.acc.load());
        // Decided anew on each pass. Power-off needs both restart flags at 0 and either an
        // explicit request or ACC off. With ACC on and no request the board is reset, also when
        // ACC comes back while this loop runs.
        if (g_sysStat.debugChangeRec == 0 && restartInsteadOfPowerOff == 0 &&
            (powerOffRequested == 1 || g_sysStat.acc == 0))
            serial_m3poweroff();
        else
            serial_m3reset();
        // The command is repeated every second until the power goes, so a single lost command does
        // not leave the board running.
        bclock::sleep_ms(1000);
    }
}

// Restarts without going through runShutDownEvent and does not return. The popup stays for the
// full shutdownMinMs instead of waiting for the recorder's answer.
void SysCtrl::requestDirectReboot() {
    cmd::write_attr(kWatchdogAttr, 1);
    linkStop = true;
    uint8_t expected = 0;
    if (!shutdownStarted.compare_exchange_strong(expected, 1)) bclock::sleep_ms(10000);
    if (g_reporterCtrl) g_reporterCtrl->ReporterClose();
    SLOG("requestDirectReboot");
    if (g_recorderPid != 0) {
        // Cleared before the message goes out, so code that tests the mark when the recorder
        // answers already finds it cleared.
        shutDownEventMark = 0;
        if (g_systemMsgQ) g_systemMsgQ->sendQ(MSGQ_SYSTEM, MSG_POWER_OFF_ALL_INSTANTLY, 0);
    }
    cmd::write_attr(kRearInEnableAttr, 0);
    cmd::write_attr(kRearOutEnableAttr, 0);
    if (g_loggerCtrl) g_loggerCtrl->Quit();
    setBacklight(1);
    if (g_popupCtrl) g_popupCtrl->popup_shutdown(120, 0);
    shutdownStamp = bclock::mono_ms();
    bclock::sleep_ms(shutdownMinMs);
    setBacklight(0);
    closeCardAndClock();
    // Two ways to restart are tried in turn, the microcontroller's reset and the system's own
    // reboot, about every 5 s until one takes effect.
    for (;;) {
        serial_m3reset();
        bclock::sleep_ms(50);
        cmd::run({"/sbin/reboot"});
        bclock::sleep_ms(5000);
    }
}

// ---- recorder supervision ------------------------------------------------------------------

int monitorRecord(pid_t pid) {
    // waitpid takes 0 and negative numbers as groups of children, so without this test a recorder
    // that never started would make it wait for some other child.
    if (pid <= 0) {
        ULOG("monitorRecord", "no recorder to wait for");
        return -1;
    }
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, 0);
        if (r != pid) {
            // A signal handled during the wait is no result; the wait is simply started again.
            if (r < 0 && errno == EINTR) continue;
            // No such child (never started, or reaped elsewhere): there is
            // nothing to wait for.
            ULOG("monitorRecord", "waitpid(%d) : %s", static_cast<int>(pid), strerror(errno));
            return -1;
        }
        cmd::run({"/bin/ps"});
        ULOG("monitorRecord", "VXT PID:%d, status:%d\n", static_cast<int>(pid), status);
        if (WIFEXITED(status)) {
            ULOG("monitorRecord", "child process exited with value %d\n", WEXITSTATUS(status));
            return status;
        }
        if (WIFSIGNALED(status)) {
            ULOG("monitorRecord", "child process exited due to signal %d\n", WTERMSIG(status));
            return status;
        }
        if (WIFSTOPPED(status)) ULOG("monitorRecord", "child process was stopped by signal %d\n", WSTOPSIG(status));
    }
}
