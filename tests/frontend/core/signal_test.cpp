/*
 * Checks what the fatal signal handlers do by crashing child processes and looking at how they end
 * and what they print. A crash signal has to print a backtrace and reach the reboot handler, here
 * a hook that exits with 42, while SIGTERM and SIGINT must still end the process as signals. The
 * hook and handlers are installed only in the children, so the test process keeps its own.
 */
#include "frontend/core/SysUtils.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Uses only write and _exit, which are allowed even after a crash in the middle of a library call.
[[noreturn]] void reboot_hook() {
    const char msg[] = "REBOOT-HOOK\n";
    ssize_t n = ::write(2, msg, sizeof msg - 1);
    (void)n;
    _exit(42);
}

// Death tests match standard error only, hence the dup2. The pause loop keeps the process alive
// until the reboot or the signal ends it.
[[noreturn]] void crash_with(int sig) {
    ::dup2(2, 1);  // the backtrace goes to standard output
    setFatalRebootHandler(reboot_hook);
    installSignalHandlers();
    std::raise(sig);
    for (;;) ::pause();
}

}  // namespace

TEST(FatalSignal, CrashPrintsBacktraceAndRebootsOutsideTheHandler) {
    // The threadsafe style runs the test program anew for each child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_with(SIGSEGV), ::testing::ExitedWithCode(42),
                "SIGSEGV(.|\n)*Tarvelin explicit backtrace(.|\n)*\\(sp=(.|\n)*Reboot(.|\n)*REBOOT-HOOK");
    EXPECT_EXIT(crash_with(SIGABRT), ::testing::ExitedWithCode(42), "SIGABRT(.|\n)*REBOOT-HOOK");
    EXPECT_EXIT(crash_with(SIGBUS), ::testing::ExitedWithCode(42), "SIGBUS (.|\n)*REBOOT-HOOK");
}

TEST(FatalSignal, TerminationIsNotACrash) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(crash_with(SIGTERM), ::testing::KilledBySignal(SIGTERM), "SIGTERM");
    EXPECT_EXIT(crash_with(SIGINT), ::testing::KilledBySignal(SIGINT), "SIGINT");
}

TEST(FatalSignal, BacktraceNamesThisFunction) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    do_backtrace(fds[1]);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Ends at end of file, which comes only because the write end was closed above.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_NE(out.find("(sp="), std::string::npos);
    EXPECT_NE(out.find("BacktraceNamesThisFunction"), std::string::npos);
}

// A backtrace that cannot finish (here its output blocks on a console nobody
// reads; on the device a crash inside the allocator) does not keep the
// device from rebooting: the watcher reboots after a short bound.
TEST(FatalSignal, AHungBacktraceStillReboots) {
    int out[2], err[2];
    ASSERT_EQ(::pipe(out), 0);
    ASSERT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(out[0]);
        ::close(err[0]);
        // Fill the pipe: the next write to standard output blocks.
        ::fcntl(out[1], F_SETFL, O_NONBLOCK);
        static char chunk[4096] = {};
        // Ends when the full pipe refuses a write; blocking mode is then restored so that the
        // backtrace hangs.
        while (::write(out[1], chunk, sizeof chunk) > 0) {
        }
        ::fcntl(out[1], F_SETFL, 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        setFatalRebootHandler(reboot_hook);
        installSignalHandlers();
        std::raise(SIGSEGV);
        for (;;) ::pause();
    }
    ::close(out[1]);
    ::close(err[1]);
    int status = 0;
    bool ended = false;
    // 200 polls of 50 ms give the 10 s bound.
    for (int i = 0; i < 200 && !ended; ++i) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) ::usleep(50000);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    std::string said;
    ::fcntl(err[0], F_SETFL, O_NONBLOCK);
    char buf[4096];
    for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    EXPECT_TRUE(ended) << "no reboot within 10 s: " << said;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << said;
    EXPECT_NE(said.find("REBOOT-HOOK"), std::string::npos) << said;
}
