#include "frontend/core/SysUtils.h"

#include <csignal>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

[[noreturn]] void reboot_hook() {
    const char msg[] = "REBOOT-HOOK\n";
    ssize_t n = ::write(2, msg, sizeof msg - 1);
    (void)n;
    _exit(42);
}

[[noreturn]] void crash_with(int sig) {
    ::dup2(2, 1);  // the backtrace goes to standard output
    setFatalRebootHandler(reboot_hook);
    installSignalHandlers();
    std::raise(sig);
    for (;;) ::pause();
}

}  // namespace

TEST(FatalSignal, CrashPrintsBacktraceAndRebootsOutsideTheHandler) {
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
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    EXPECT_NE(out.find("(sp="), std::string::npos);
    EXPECT_NE(out.find("BacktraceNamesThisFunction"), std::string::npos);
}
