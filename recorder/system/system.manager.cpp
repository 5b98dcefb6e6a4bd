/*
 * Ends the recorder process in order, on a power-off or on a signal, and keeps its text log. A
 * signal travels from sig_handler through a pipe to t_signal_exit, which prints the report and
 * calls the registered callback. The three exit sequences share one core: clear the running flag,
 * ask the recording module to close, wait for its status to reach zero, sync, and restore the
 * default signal actions. Their exiting forms take exit_lock, so one runs at a time.
 * signal_register_exit has to run before a signal can reach a callback.
 */
#include "recorder/system/system.manager.h"

#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#include "recorder/system/hooks.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <fcntl.h>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

constexpr const char* kModule = "system/system.manager";
constexpr const char* kRearCameraPower = "/sys/devices/platform/vorn-gpio/rcamenable";

// One list serves both signal_init and signal_restore_default, so a signal added here is covered
// by both; sig_handler_report needs its own case to print the name.
constexpr int kSignals[] = {SIGBUS, SIGINT, SIGSEGV, SIGQUIT, SIGABRT, SIGTERM, SIGFPE};

// Shared by the handler, the exit thread and ordinary callers. The pipe ends stay -1 until
// signal_init has made the pipe, and the handler takes a negative pipe_wr to mean that no exit
// thread can be told.
struct manager_state {
    std::atomic<int> running{1};
    void (*callback)() = nullptr;
    int pipe_rd = -1;
    int pipe_wr = -1;
    std::atomic<long> exit_thread_tid{0};
    std::atomic<bool> signal_taken{false};
    std::once_flag thread_once;
    std::mutex exit_lock;  // one exit sequence at a time
};

manager_state g_mgr;

[[noreturn]] void default_exit(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Signals after which the receiving thread must not go on: the faults, which
// would repeat, and abort(), which ends the process once the handler returns.
bool must_wait(int signo) { return signo == SIGSEGV || signo == SIGBUS || signo == SIGFPE || signo == SIGABRT; }

void sig_handler(int signo) {
    int saved = errno;
    long tid = syscall(SYS_gettid);
    if (tid == g_mgr.exit_thread_tid.load() || g_mgr.pipe_wr < 0) {
        // A fault inside the exit sequence itself, or no exit thread: the
        // default action ends the process.
        signal(signo, SIG_DFL);
        // The signal is blocked while its handler runs, so raise leaves it pending and the default
        // action strikes on return. A fault needs no raise, because returning repeats the faulting
        // instruction.
        if (!must_wait(signo)) raise(signo);
        errno = saved;
        return;
    }
    // Only the first signal is passed on. Later ones find the flag set and write nothing, so the
    // sequence is not queued twice.
    if (!g_mgr.signal_taken.exchange(true)) {
        unsigned char b = static_cast<unsigned char>(signo);
        ssize_t n = write(g_mgr.pipe_wr, &b, 1);
        (void)n;
    }
    if (must_wait(signo)) {
        // Returning would repeat the fault: wait for the exit thread to end
        // the process, then fall back to the default action.
        for (int i = 0; i < 100; ++i) {
            struct timespec ts = {0, 100 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        signal(signo, SIG_DFL);
    }
    errno = saved;
}

void t_signal_exit() {
    // Signals sent from outside go to the other threads, so the one that runs
    // the sequence is never interrupted by them.
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGINT, SIGTERM, SIGQUIT, SIGABRT}) sigaddset(&set, s);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Stored before the first read, so that the handler recognises a fault in the report or the
    // callback as coming from this thread, the only reader of the pipe.
    g_mgr.exit_thread_tid.store(syscall(SYS_gettid));
    for (;;) {
        unsigned char b = 0;
        ssize_t n = read(g_mgr.pipe_rd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sig_handler_report(b);
        if (g_mgr.callback) g_mgr.callback();
    }
}

void send(long mailbox, int32_t id) { app_send_msg(mailbox, id); }

}  // namespace

void system_set_running(int running) { g_mgr.running.store(running); }
int system_is_running() { return g_mgr.running.load(); }

void signal_init() {
    // The pipe and thread are made once, while the handlers below are installed at each call, so a
    // later call arms the signals again after signal_restore_default. If pipe2 fails, the once
    // flag still counts as done: pipe_wr stays -1 and the handler falls to the default action.
    std::call_once(g_mgr.thread_once, [] {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            VLOG_ERR("signal pipe : %s\n", strerror(errno));
            return;
        }
        g_mgr.pipe_rd = fds[0];
        g_mgr.pipe_wr = fds[1];
        std::thread(t_signal_exit).detach();
    });
    struct sigaction sa = {};
    sa.sa_handler = sig_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

int signal_register_exit(void (*callback)()) {
    g_mgr.callback = callback;
    signal_init();
    return 1;
}

void signal_restore_default() {
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals) sigaction(s, &sa, nullptr);
}

void sig_handler_report(int signo) {
    const char* fn = "sig_handler";
    VPRINT_ERR(LOG_RED "\n\n START : %s =============================================\n", fn);
    switch (signo) {
    case SIGINT: VPRINT_ERR("%s : SIGINT \n", fn); break;
    case SIGQUIT: VPRINT_ERR("%s : SIGQUIT\n", fn); break;
    case SIGABRT: VPRINT_ERR("%s : SIGABRT\n", fn); break;
    case SIGBUS: VPRINT_ERR("%s : SIGBUS \n", fn); break;
    case SIGFPE: VPRINT_ERR("%s : SIGFPE\n", fn); break;
    case SIGSEGV: VPRINT_ERR("%s : SIGSEGV\n", fn); break;
    case SIGTERM: VPRINT_ERR("%s : SIGTERM\n", fn); break;
    default: VPRINT_ERR("%s : signal %d\n", fn, signo); break;
    }
    VPRINT_ERR(" END : %s =============================================\n\n" LOG_END, fn);
}

void system_exit(int status) {
    default_exit(status);
}

int system_wait_record_idle(int count, int step_ms) {
    // Read before the first sleep, so an idle recorder costs no wait. The limit is count times
    // step_ms: 6000 x 1 and 60 x 100 both allow about 6 s, but the first notices the end sooner. A
    // non-zero result means that the limit ran out.
    int status = VEXTOR_HOOK(record_manager_get_status, 0);
    for (int i = 0; i < count && status != 0; ++i) {
        bclock::sleep_ms(step_ms);
        status = VEXTOR_HOOK(record_manager_get_status, 0);
    }
    return status;
}

void system_power_off_instantly_steps(int kind) {
    VEXTOR_HOOK(hal_display_alphablend_set_onoff, -1, 0);
    system_set_running(0);
    send(MSGQ_PROMPT, MSG_PROMPT_QUIT);
    send(MSGQ_RECORD, MSG_RECORD_CLOSE);
    if (kind == 2) {
        VEXTOR_HOOK(EncoderVideoStopAll, -1);
        VPRINT("[%s:%d] close capture/encoder, and power off rear camera\n", kModule, __LINE__);
    }
    VPRINT(LOG_GREEN "[SYSTEM] Waiting for recording module closing\n" LOG_END);
    system_wait_record_idle(6000, 1);
    // The rear camera loses power only after the wait, so it is not cut while a recording is still
    // closing, unless the 6 s limit ran out.
    cmd::write_attr(kRearCameraPower, 0);
    VPRINT(LOG_GREEN "[SYSTEM] Recorder  closing\n" LOG_END);
    cmd::sync_all();
    send(MSGQ_UI, MSG_UI_CLOSED_VEXTOR);
    bclock::sleep_ms(50);
    send(MSGQ_DISK, MSG_DISK_MAN_CLOSE);
    signal_restore_default();
}

void system_power_off_steps(int kind) {
    VEXTOR_HOOK(hal_display_alphablend_set_onoff, -1, 0);
    if (kind == 2) {
        VEXTOR_HOOK(EncoderVideoStopAll, -1);
        VPRINT("[%s:%d] close capture/encoder, and power off rear camera\n", kModule, __LINE__);
    }
    system_set_running(0);
    send(MSGQ_RECORD, MSG_RECORD_CLOSE);
    send(MSGQ_DISK, MSG_DISK_MAN_CLOSE);
    int status = VEXTOR_HOOK(record_manager_get_status, 0);
    VPRINT(LOG_GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" LOG_END, status);
    status = system_wait_record_idle(60, 100);
    VPRINT(LOG_GREEN "[SYSTEM] Waiting for recording module closing : record:%#x\n" LOG_END, status);
    cmd::sync_all();
    VEXTOR_HOOK(hal_audio_output_set_enable, -1, 0);
    signal_restore_default();
}

void system_signal_exit_steps() {
    VPRINT_ERR(LOG_RED "[%s:%d] [SYSTEM] Recorder  SIGNAL\n" LOG_END, kModule, __LINE__);
    VEXTOR_HOOK(hal_display_alphablend_set_onoff, -1, 0);
    VEXTOR_HOOK(EncoderVideoStopAll, -1);
    VPRINT("[%s:%d] close capture/encoder, and power off rear camera\n", kModule, __LINE__);
    system_set_running(0);
    send(MSGQ_PROMPT, MSG_PROMPT_QUIT);
    send(MSGQ_RECORD, MSG_RECORD_CLOSE);
    system_wait_record_idle(6000, 1);
    VPRINT_ERR(LOG_RED "[%s:%d] [SYSTEM] Recorder  closing\n" LOG_END, kModule, __LINE__);
    cmd::sync_all();
    signal_restore_default();
}

void system_power_off_instantly(int kind) {
    // The lock is never released, because system_exit does not return: a second caller, such as a
    // signal exit during a power-off, blocks here until the process is gone.
    std::lock_guard lock(g_mgr.exit_lock);
    system_power_off_instantly_steps(kind);
    system_exit(0);
}

void system_power_off(int kind) {
    std::lock_guard lock(g_mgr.exit_lock);
    system_power_off_steps(kind);
    system_exit(0);
}

void system_signal_exit() {
    std::lock_guard lock(g_mgr.exit_lock);
    system_signal_exit_steps();
    system_exit(0);
}

namespace {

struct recorder_log {
    std::mutex lock;
    char path[64] = {};
    FILE* file = nullptr;  // standard error while none is open
};

recorder_log g_log;

}  // namespace

int recorder_log_open() {
    std::lock_guard lock(g_log.lock);
    time_t now = bclock::now();
    struct tm tm;
    localtime_r(&now, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 202403. The full path
    // takes 42 characters of the 64.
    std::snprintf(g_log.path, sizeof g_log.path, "/mnt/SD0/SYSLOG/rec_%04d%02d%02d_%02d%02d%02d.SYSLOG",
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (g_log.file && g_log.file != stderr) std::fclose(g_log.file);
    g_log.file = bfs::fopen(g_log.path, "w");
    if (!g_log.file) {
        std::fprintf(stderr, "Can't open logfile [%s]", strerror(errno));
        g_log.file = stderr;
    }
    std::fprintf(g_log.file, "%s\n", g_log.path);
    std::fflush(g_log.file);
    return 1;
}

void recorder_log_printf(const char* fmt, ...) {
    std::lock_guard lock(g_log.lock);
    FILE* f = g_log.file ? g_log.file : stderr;
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(f, fmt, ap);
    va_end(ap);
    // Flushed at each call, since system_exit flushes only stdout and stderr before _exit and text
    // left in this file's buffer would be lost.
    std::fflush(f);
}
