// The application record: objects of frontend that every controller reaches
// and that live for the whole program.
#pragma once

#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <vector>

namespace gui {
class DialogManager;
class Window;
}  // namespace gui
class BaseCtrl;
class PopupCtrl;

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
extern PopupCtrl* g_popupCtrl;
// Current frame of the loading animation (0 at start, never reset).
extern std::atomic<int> g_loadingFrame;
