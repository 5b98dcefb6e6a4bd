// Signals of the upgrade program.
//
// The handler only writes the signal's name and the stack with
// async-signal-safe calls and wakes a watcher thread; the watcher logs
// "Reboot", runs "/sbin/reboot" and ends the program as the signal's default
// action would. A flash is never cut short: while one runs the watcher
// waits for its end, and no further image is flashed once a signal came.
// The flasher itself runs with SIGINT, SIGTERM and SIGQUIT blocked, so a
// signal to the whole process group does not reach it either.
#pragma once

#include <csignal>

namespace upd {

void installSignalHandlers();
void resetSignalHandlers();
void sig_handler(int sig);

// True once a handled signal asked for the reboot.
bool rebootRequested();

// Marks a flash in progress for as long as it lives and blocks the stop
// signals in the calling thread (and so in the flasher it starts).
class FlashGuard {
public:
    FlashGuard();
    ~FlashGuard();
    FlashGuard(const FlashGuard&) = delete;
    FlashGuard& operator=(const FlashGuard&) = delete;

private:
    sigset_t saved_;
};

// What the watcher runs instead of "/sbin/reboot" and the default action
// (tests); nullptr restores them.
void setRebootAction(void (*action)(int sig));

}  // namespace upd
