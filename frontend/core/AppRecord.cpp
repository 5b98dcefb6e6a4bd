#include "frontend/core/AppRecord.h"

std::vector<BaseCtrl*> g_ctrlList;
std::vector<BaseCtrl*> g_screenStack;
std::vector<WindowLayer> g_windowStack;
std::atomic<int32_t> g_screenTransition{0};
ErrorCheckMutex g_windowMutex;
gui::DialogManager* g_dialogManager = nullptr;
gui::DialogManager* g_popupDialogManager = nullptr;
gui::Window* g_rootWindow = nullptr;
PopupCtrl* g_popupCtrl = nullptr;
std::atomic<int> g_loadingFrame{0};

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
bool ErrorCheckMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
