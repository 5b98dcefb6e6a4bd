/*
 * Defines the program-wide objects that the controllers share, and the error-checking mutex. The
 * pointers start null and are filled in by other code, so a reader must allow for an object that
 * does not exist yet. Within this file the objects are initialized in the order written here.
 */
#include "frontend/core/AppRecord.h"

#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"

std::vector<BaseCtrl*> g_ctrlList;
std::vector<BaseCtrl*> g_screenStack;
std::vector<WindowLayer> g_windowStack;
std::atomic<int32_t> g_screenTransition{0};
ErrorCheckMutex g_windowMutex;
gui::DialogManager* g_dialogManager = nullptr;
gui::DialogManager* g_popupDialogManager = nullptr;
gui::Window* g_rootWindow = nullptr;
std::atomic<int> g_loadingFrame{0};

SysCtrl* g_sysCtrl = nullptr;
SystemMsgQ* g_systemMsgQ = nullptr;
LoggerCtrl* g_loggerCtrl = nullptr;
AudioPlayCtrl* g_audioPlayCtrl = nullptr;
PopupCtrl* g_popupCtrl = nullptr;
ReporterCtrl* g_reporterCtrl = nullptr;
BaseCtrl* g_liveCtrl = nullptr;
BaseCtrl* g_browserCtrl = nullptr;
ModeCtrl* g_modeCtrl = nullptr;
MenuLdwsCtrl* g_menuLdwsCtrl = nullptr;
LiveViewHooks* g_liveView = nullptr;
MMSTimer* g_touchTimer = nullptr;
void* g_ldwsShm = nullptr;
std::atomic<pid_t> g_recorderPid{0};

// The live record and the factory copy start from separate calls with the same defaults, as two
// objects.
SysInfo g_sysInfo = defaultSysInfo();
SysInfo g_defaultSysInfo = defaultSysInfo();
TinyStorage g_tinyStorage = defaultTinyStorage();
SysStat g_sysStat;

std::atomic<uint8_t> g_lcdRefreshEnable{1};
std::atomic<uint8_t> g_eventDispatching{0};

ErrorCheckMutex::ErrorCheckMutex() {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutex_init(&mutex_, &a);
    pthread_mutexattr_destroy(&a);
}

ErrorCheckMutex::~ErrorCheckMutex() { pthread_mutex_destroy(&mutex_); }
int ErrorCheckMutex::lock() { return pthread_mutex_lock(&mutex_); }
int ErrorCheckMutex::unlock() { return pthread_mutex_unlock(&mutex_); }
// Also false when the calling thread itself holds the mutex: trylock reports EBUSY whoever the
// owner is.
bool ErrorCheckMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
