// The thread that owns the window tree, and how every other thread reaches
// it. The rule itself is written in framework.h.
#pragma once

#include <functional>
#include <mutex>

namespace gui {

// How long invoke waits for the UI thread before it gives up (ms): UI work
// never waits for other threads, so only a starved or wedged UI thread takes
// this long.
inline constexpr int kInvokeBoundMs = 10000;

// True on the UI thread, and on any thread while no UI thread runs (before
// the framework starts and in tests that drive the tree themselves).
bool onUiThread();
// True only on a running UI thread: the one thread that must never wait for
// another.
bool isUiThread();

// Runs fn on the UI thread and returns when it has run: at once when the
// caller is the UI thread. False (logged) when the UI thread did not take fn
// within boundMs; fn is then dropped, never run late. A caller must not hold
// the tree lock, or a lock that UI-thread code takes, while it invokes.
bool invoke(const std::function<void()>& fn, int boundMs = kInvokeBoundMs);

// Queues fn for the UI thread and returns at once (runs it at once when no UI
// thread runs). fn must find its windows again (Screen::isLive) before it
// touches them: they may have gone while it waited.
void post(std::function<void()> fn);

// The window tree's lock: recursive, and it knows whether the calling thread
// holds it, so that invoke can refuse to wait while it is held.
class TreeMutex {
public:
    void lock();
    void unlock();
    bool try_lock();
    static bool heldByThisThread();

private:
    std::recursive_mutex m_;
};

namespace ui_thread {
// The input thread's side (InputManager): it becomes the UI thread, wakes on
// the descriptor when work is queued, runs the queued work, and hands the
// tree back (running what is left) when it stops.
void become();
void leave();
int wakeFd();
void runQueued();
}  // namespace ui_thread

}  // namespace gui
