/*
 * Carries a stop or crash signal from the handler to a thread that is free to do slow work. The
 * handler prints the stack, sets a flag and writes the signal number as one byte into a pipe; the
 * watcher blocked on that pipe waits until no flash is counted, then reboots.
 * installSignalHandlers must run first, since it creates both pipe and watcher.
 */
#include "updater/Signals.h"

#include "common/board_clock.h"
#include "common/command.h"
#include "frontend/core/FatalSignals.h"
#include "updater/UpdaterLog.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <execinfo.h>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace upd {
namespace {

const int kSignals[] = {SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM};

int g_pipe[2] = {-1, -1};
std::once_flag g_once;
std::atomic<int> g_flashing{0};
std::atomic<bool> g_rebootRequested{false};
std::atomic<void (*)(int)> g_rebootAction{nullptr};
// The handler can interrupt a thread at any point, so what it stores to must be lock-free: a lock
// held by the interrupted code would never be released.
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

void put(int fd, const char* s) {
    size_t len = std::strlen(s);
    while (len > 0) {
        ssize_t n = ::write(fd, s, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s += n;
        len -= static_cast<size_t>(n);
    }
}

// Fills the buffer from its end because digits come out lowest first: -42 puts '2' at index 22,
// '4' at 21 and '-' at 20. The do loop gives zero its one digit.
void put_dec(int fd, long v) {
    char buf[24];
    int i = sizeof buf;
    buf[--i] = '\0';
    bool neg = v < 0;
    unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
    do {
        buf[--i] = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u && i > 1);
    if (neg && i > 0) buf[--i] = '-';
    put(fd, buf + i);
}

void dumpBacktrace(const char* title) {
    void* frames[50];
    int n = ::backtrace(frames, 50);
    put(1, "\n\n=============================================\n");
    put(1, " ");
    put(1, title);
    put(1, " Obtained ");
    put_dec(1, n);
    put(1, " stack frames.\n");
    ::backtrace_symbols_fd(frames, n, 1);
    put(1, "=============================================\n");
}

void default_action(int sig) {
    cmd::run({"/sbin/reboot"});
    // Without this reset, raise would enter sig_handler again instead of ending the process.
    resetSignalHandlers();
    ::raise(sig);
}

void watcher() {
    for (;;) {
        unsigned char sig = 0;
        ssize_t n = ::read(g_pipe[0], &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // A flash runs to its end; an image cut half-written would leave
        // the board without a boot loader or system.
        bool logged = false;
        while (g_flashing.load() > 0) {
            if (!logged) ULOG_AT("SysCtrl", "sig_handler", "flashing: reboot when the image is written");
            logged = true;
            bclock::sleep_ms(100);
        }
        ULOG_AT("SysCtrl", "sig_handler", "Reboot");
        if (auto a = g_rebootAction.load())
            a(sig);
        else
            default_action(sig);
    }
}

}  // namespace

void sig_handler(int sig) {
    const int saved = errno;
    dumpBacktrace("Tarvelin BackTrace");
    writeFatalSignalName(2, sig);
    g_rebootRequested.store(true);
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t w = ::write(g_pipe[1], &b, 1);
    (void)w;
    errno = saved;
    // Returning from SIGSEGV would run the faulting instruction again, and returning from SIGABRT
    // would let abort end the process before the watcher has rebooted.
    if (sig == SIGSEGV || sig == SIGABRT) {
        // This thread cannot go on; the watcher reboots and ends the program.
        for (;;) ::pause();
    }
}

void installSignalHandlers() {
    std::call_once(g_once, [] {
        // backtrace loads its unwinder on first use: not inside a handler.
        void* f[1];
        ::backtrace(f, 1);
        if (::pipe2(g_pipe, O_CLOEXEC) == 0) std::thread(watcher).detach();
    });
    // Outside the once block, so a call after resetSignalHandlers puts the handlers back while the
    // first pipe and watcher stay in use.
    setSignalAction(kSignals, sig_handler);
}

void resetSignalHandlers() { setSignalAction(kSignals, SIG_DFL); }

bool rebootRequested() { return g_rebootRequested.load(); }

void setRebootAction(void (*action)(int)) { g_rebootAction.store(action); }

FlashGuard::FlashGuard() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGQUIT);
    pthread_sigmask(SIG_BLOCK, &stop, &saved_);
    g_flashing.fetch_add(1);
}

FlashGuard::~FlashGuard() {
    // The count drops before the mask is restored, so a signal held back in this thread is handled
    // with its flash no longer counted.
    g_flashing.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}

}  // namespace upd
