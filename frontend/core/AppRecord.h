// The application record: objects of frontend that every controller reaches
// and that live for the whole program.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <sys/types.h>
#include <vector>

namespace gui {
class DialogManager;
class Window;
}  // namespace gui
class AudioPlayCtrl;
class BaseCtrl;
class LiveViewHooks;
class LoggerCtrl;
class MenuLdwsCtrl;
class MMSTimer;
class ModeCtrl;
class PopupCtrl;
class ReporterCtrl;
class SysCtrl;
class SystemMsgQ;
struct SysInfo;
struct SysStat;
struct TinyStorage;

// A mutex of the error-checking kind: a thread that holds it gets an error
// instead of a deadlock when it locks it again. Usable with std::lock_guard.
class ErrorCheckMutex {
public:
    ErrorCheckMutex();
    ~ErrorCheckMutex();
    ErrorCheckMutex(const ErrorCheckMutex&) = delete;
    ErrorCheckMutex& operator=(const ErrorCheckMutex&) = delete;
    // 0, or the error (EDEADLK when the caller holds it).
    int lock();
    int unlock();
    bool try_lock();

private:
    pthread_mutex_t mutex_;
};

using WindowLayer = std::vector<gui::Window*>;

extern std::vector<BaseCtrl*> g_ctrlList;
extern std::vector<BaseCtrl*> g_screenStack;
extern std::vector<WindowLayer> g_windowStack;
// 0 idle, 5 closing every screen, 2 unwinding to the main menu.
extern std::atomic<int32_t> g_screenTransition;
extern ErrorCheckMutex g_windowMutex;
extern gui::DialogManager* g_dialogManager;
// The dialog manager kept for the popup service: the popup frame is the
// first window it loads, so every later popup dialog is a child of it.
extern gui::DialogManager* g_popupDialogManager;
extern gui::Window* g_rootWindow;
// Current frame of the loading animation (0 at start, never reset).
extern std::atomic<int> g_loadingFrame;

// The controllers, each published by itself when it is created.
extern SysCtrl* g_sysCtrl;
extern SystemMsgQ* g_systemMsgQ;
extern LoggerCtrl* g_loggerCtrl;
extern AudioPlayCtrl* g_audioPlayCtrl;
extern PopupCtrl* g_popupCtrl;
extern ReporterCtrl* g_reporterCtrl;
extern BaseCtrl* g_liveCtrl;
extern BaseCtrl* g_browserCtrl;
extern ModeCtrl* g_modeCtrl;
extern MenuLdwsCtrl* g_menuLdwsCtrl;
// What the system controller asks of the live view (set by the live view).
extern LiveViewHooks* g_liveView;
extern MMSTimer* g_touchTimer;
// The lane-detection result segment (shared memory 1588).
extern void* g_ldwsShm;
// The recorder child; 0: no recorder.
extern std::atomic<pid_t> g_recorderPid;

// The settings: the live record, the factory copy and the tiny-storage block.
extern SysInfo g_sysInfo;
extern SysInfo g_defaultSysInfo;
extern TinyStorage g_tinyStorage;
// The status and switch record.
extern SysStat g_sysStat;

// 0 while the panel refresh is held (a screen draws straight to the panel).
extern std::atomic<uint8_t> g_lcdRefreshEnable;
// 1 while an event is being dispatched to the controllers.
extern std::atomic<uint8_t> g_eventDispatching;
