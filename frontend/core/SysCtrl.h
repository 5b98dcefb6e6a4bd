// The system controller of the UI: a screen controller without screens of
// its own that owns the services every other controller relies on (log
// writer, prompt player, recorder message link, report reader, the
// microcontroller link) and starts, configures and watches the recorder.
#pragma once

#include "framework/mms_thread.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/BaseCtrl.h"
#include "frontend/core/DebugFile.h"
#include "frontend/core/EventDispatcher.h"
#include "frontend/core/MicomLink.h"
#include "frontend/core/PowerSupervisor.h"
#include "frontend/core/SysStat.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

class AudioPlayCtrl;
class LoggerCtrl;
class MMSEvent;
class MMSEventSignup;
class MMSTimer;
class ModeCtrl;
class ReporterCtrl;
class SystemMsgQ;
class SysCtrl;
namespace gui {
class Window;
}

// What the system controller asks of the live view.
class LiveViewHooks {
public:
    virtual void setHotTemperature(bool hot) = 0;
    virtual void applyTvOut() = 0;

protected:
    ~LiveViewHooks() = default;
};

inline constexpr const char* RECORDER_PROGRAM = "./bin/vextor";

// Overlay text and speed of the recorder (shared memory 1577, 36 bytes).
struct OverlayInfo {
    int32_t speed;
    char text[32];
};
static_assert(sizeof(OverlayInfo) == 36);
static_assert(offsetof(OverlayInfo, text) == 4);
inline constexpr size_t LDWS_RESULT_SIZE = 372;

class SysCtrl : public BaseCtrl, public MMSThread {
public:
    SysCtrl();
    ~SysCtrl() override;

    // Slots.
    void createTimer() override {}
    void runHandleInput() override {}
    void restartInputTimer() override {}
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string status, std::string value) override;
    void runShutDownEvent() override;
    void runTimeOutEvent() override {}
    bool init() override;
    bool loadDialog() override;
    void show(bool) override {}
    bool release() override { return true; }
    bool loadingCurrentWindows() override { return true; }

    int initialize(int frontOk);

    // The card checks of the start-up: returns when a usable card is
    // mounted; otherwise the device formats the card and reboots, or goes
    // off (the power-off frame) and start-up does not go on.
    void checkMemoryCardBootSys();
    void askBootFormat();
    // Formats the card (the memory-card page's format button; at start-up
    // the foreign card) and reboots. Do not return.
    [[noreturn]] void runDiskFormat();
    [[noreturn]] void runDiskFormatBootSys();
    // Starts the recorder and sends its configuration. 0, or -1 when the
    // recorder could not be started (then nothing is sent).
    int setRecorderSystemCfg();

    // The dispatcher's slot for every "VORNINPUTEVENT" event.
    void onInputEvent(MMSEvent* event);
    void postMicomRxEvent();

    // Microcontroller link.
    int m3PackParsing(const MicomStatusFrame& frame);
    void serial_m3poweroff();
    void serial_m3reset();
    int serial_close();
    void serial_flush();
    MicomLink& micom() { return micom_; }

    // Debug file.
    static int loadDebugConfig(SysStat& stat, const char* path = DEBUG_CONFIG_PATH);
    // The timer interval of a debug cycle's period in seconds: false for a
    // period under 1 s or over a day.
    static constexpr int64_t kDebugPeriodMaxSeconds = 86400;
    static bool debugPeriodMs(int64_t seconds, unsigned& ms);
    static void parseDebugAttribute(SysStat& stat, const std::string& name, const std::string& value);

    int resetHwClock();
    void changeModeTimeOut();
    void changeRecTimeOut();
    void DumpSysinfo();
    void sendParkingKeepAlive();

    // Report handlers.
    void onRearCameraCallback(bool inserted);
    void onRebootRequestCallback();
    void onGpsDetectCallback(bool connected);
    void onNaviDetectCallback(bool present);
    void onGpsPowerCallback(bool on);
    void onUartOeCallback();
    void onPopupBacklight(int flag);

    // Power rules (the microcontroller's status samples).
    void checkTemperature();
    void checkAccState(int acc) { power_.checkAccState(acc); }
    void checkLowVoltage(int acc) { power_.checkLowVoltage(acc); }
    void chkBatteryTimerStart() { power_.chkBatteryTimerStart(); }
    void stopParkingTimer();
    PowerSupervisor& power() { return power_; }

    // Ends in the microcontroller's reset; does not return.
    [[noreturn]] void requestDirectReboot();
    // An orderly shutdown of the given kind.
    void requestShutDown(int kind);

    std::atomic<uint8_t> controllerReady{0};
    std::atomic<uint8_t> restartInsteadOfPowerOff{0};
    std::atomic<uint8_t> powerOffRequested{0};
    std::atomic<bool> linkStop{false};
    std::atomic<uint8_t> shutdownStarted{0};
    int32_t shutdownMinMs = 3000;
    std::atomic<int64_t> shutdownStamp{0};
    OverlayInfo* overlayShm = nullptr;
    std::atomic<int32_t> accDebounceCount{0};
    std::atomic<int32_t> frameAcc{0};
    MMSTimer* statusTimer = nullptr;
    MMSTimer* parkingTimer = nullptr;
    MMSTimer* jackTimer = nullptr;
    MMSTimer* debugModeTimer = nullptr;
    MMSTimer* debugRecTimer = nullptr;

protected:
    void threadMain() override;

private:
    void statusTimeOut();
    void batteryCutTimeTimeOut();
    void jackTimeOut();
    void m3JackCallback(int present);
    void m3PowerKeyCallback();

    PowerSupervisor::Actions powerActions();

    MicomLink micom_;
    PowerSupervisor power_;
    std::unique_ptr<EventDispatcher> dispatcher_;
    MMSEventSignup* signup_ = nullptr;
    gui::Window* mainWindow_ = nullptr;
};

// Blocks until the child pid has ended, logging each status it receives.
// Returns the last status word, or -1 when there is no such child.
int monitorRecord(pid_t pid);
