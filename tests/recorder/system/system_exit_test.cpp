/*
 * Checks what the recorder does, and in which order, when it powers off instantly, powers off
 * normally or exits on a signal. install_hooks fills the hook table with lambdas that log into the
 * current test's Trace. The tests run the *_steps functions and compare that log with the messages
 * from drain() and with the files and commands BoardRoot kept. The signal tests at the end use a
 * child process, because the full exit ends the process it runs in.
 */
#include "common/msgq.h"
#include "recorder/system/hooks.h"
#include "recorder/system/system.manager.h"

#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/msg.h>
#include <thread>
#include <vector>

namespace {

// What the hooks saw during one exit. The two *_at_wait fields are a snapshot taken at the first
// status poll; they start at -1, which is neither a queue length nor a running flag, so a wait
// that never began stands out.
struct Trace {
    std::vector<std::string> calls;
    int status_calls = 0;
    int busy_polls = 3;        // status word stays non-zero for this many polls
    long queued_at_wait = -1;  // messages waiting when the wait began
    int running_at_wait = -1;
};

// Points at the fixture's trace_, which is gone after the test. TearDown empties the hook table so
// that no lambda uses it afterwards.
Trace* g_trace = nullptr;

long queued() {
    msqid_ds ds{};
    // IPC_STAT counts the messages without taking them out, so drain() still finds them all later.
    msgctl(msgq_id_a(), IPC_STAT, &ds);
    return static_cast<long>(ds.msg_qnum);
}

void install_hooks(Trace& t) {
    g_trace = &t;
    vextor_hooks& h = vextor_hooks_table();
    h = vextor_hooks{};
    h.hal_display_alphablend_set_onoff = [](int on) {
        g_trace->calls.push_back("alpha " + std::to_string(on));
        return 0;
    };
    h.EncoderVideoStopAll = [] {
        g_trace->calls.push_back("stop encoders");
        return 0;
    };
    h.hal_audio_output_set_enable = [](int on) {
        g_trace->calls.push_back("sound " + std::to_string(on));
        return 0;
    };
    h.record_manager_get_status = [] {
        // The old value is compared before the increment, so just the first poll takes the
        // snapshot and logs "wait".
        if (g_trace->status_calls++ == 0) {
            g_trace->queued_at_wait = queued();
            g_trace->running_at_wait = system_is_running();
            g_trace->calls.push_back("wait");
        }
        // With busy_polls at 3, polls 1 to 3 answer 1 and the fourth answers 0, which gives the 4
        // status calls expected below.
        return g_trace->status_calls <= g_trace->busy_polls ? 1 : 0;
    };
}

// Every record of queue A in the order it was sent: mailbox:id.
std::vector<std::string> drain() {
    std::vector<std::string> out;
    msgq_message m;
    while (msgq_recv(&m, 0, 1) > 0) out.push_back(std::to_string(m.mtype) + ":" + std::to_string(m.id));
    return out;
}

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        install_hooks(trace_);
        // Starts from 1, so that a running_at_wait of 0 proves the exit cleared the flag before it
        // began to wait.
        system_set_running(1);
    }
    void TearDown() override {
        msgq_remove();
        vextor_hooks_table() = vextor_hooks{};
    }
    testing_board::BoardRoot board_;
    testing_board::VirtualClock clock_;
    Trace trace_;
};

}  // namespace

TEST_F(ExitTest, PowerOffInstantlyAnswersAfterTheRecordManagerClosed) {
    board_.write("/sys/devices/platform/vorn-gpio/rcamenable", "1\n");
    system_power_off_instantly_steps(2);
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"alpha 0", "stop encoders", "wait"}));
    EXPECT_EQ(trace_.running_at_wait, 0);
    EXPECT_EQ(trace_.queued_at_wait, 2);  // prompt quit and record close, no answer yet
    EXPECT_EQ(trace_.status_calls, 4);
    // Two messages were queued when the wait began, so the last two here were sent after it. The
    // reply 2000:2012 must not overtake the closing of the recordings.
    EXPECT_EQ(drain(), (std::vector<std::string>{"1900:1904", "600:605", "2000:2012", "100:104"}));
    EXPECT_EQ(board_.read("/sys/devices/platform/vorn-gpio/rcamenable"), "0\n");
    auto cmds = board_.log_lines("commands.log");
    // Stops the test on a short log, where size() - 2 would wrap round to a huge index.
    ASSERT_GE(cmds.size(), 2u);
    EXPECT_EQ(cmds[cmds.size() - 2], "/bin/echo 0 > /sys/devices/platform/vorn-gpio/rcamenable");
    EXPECT_EQ(cmds.back(), "sync");
}

TEST_F(ExitTest, PowerOffSendsNoAnswerAndKeepsTheRearCameraPowered) {
    board_.write("/sys/devices/platform/vorn-gpio/rcamenable", "1\n");
    system_power_off_steps(2);
    // Differs from the instant power-off in that the sound is switched off, and this happens after
    // the wait. The messages to mailboxes 1900 and 2000 are absent as well.
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"alpha 0", "stop encoders", "wait", "sound 0"}));
    EXPECT_EQ(trace_.running_at_wait, 0);
    EXPECT_EQ(drain(), (std::vector<std::string>{"600:605", "100:104"}));
    EXPECT_EQ(board_.read("/sys/devices/platform/vorn-gpio/rcamenable"), "1\n");
    EXPECT_EQ(board_.log_lines("commands.log").back(), "sync");
}

TEST_F(ExitTest, SignalExitTellsNeitherTheUiNorTheDiskManager) {
    system_signal_exit_steps();
    EXPECT_EQ(trace_.calls, (std::vector<std::string>{"alpha 0", "stop encoders", "wait"}));
    // Compared with the instant power-off, the messages to mailboxes 2000 and 100 are missing.
    EXPECT_EQ(drain(), (std::vector<std::string>{"1900:1904", "600:605"}));
}

TEST_F(ExitTest, WaitsForTheRecordManagerAreBounded) {
    // Far more polls than the exit will make, so the wait can end by its own limit alone.
    trace_.busy_polls = 1 << 30;
    int64_t t0 = bclock::mono_ms();
    system_power_off_instantly_steps(2);
    // The first poll and 6000 more, which over 6000 ms fits steps of 1 ms.
    EXPECT_EQ(trace_.status_calls, 6001);
    EXPECT_GE(bclock::mono_ms() - t0, 6000);
    // Empties the queue and resets the counter, so that the second exit is measured by itself.
    drain();
    trace_.status_calls = 0;
    t0 = bclock::mono_ms();
    system_power_off_steps(2);
    EXPECT_EQ(trace_.status_calls, 62);  // the first line, then 60 waits of 100 ms
    EXPECT_GE(bclock::mono_ms() - t0, 6000);
}

TEST_F(ExitTest, MissingModulesAreReportedAndSkipped) {
    vextor_hooks_table() = vextor_hooks{};
    testing::internal::CaptureStderr();
    system_power_off_instantly_steps(2);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("EncoderVideoStopAll : module not built"), std::string::npos);
    // As many messages as in the full run: a missing module is skipped and does not cut the
    // sequence short.
    EXPECT_EQ(drain().size(), 4u);
}

namespace {

// Runs in the child of a death test: a signal, then the recorder's exit.
void raise_and_wait(int signo) {
    msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE);
    // Must come before raise(), or the signal's default action would kill the child at once.
    signal_register_exit(system_signal_exit);
    raise(signo);
    std::this_thread::sleep_for(std::chrono::seconds(20));  // the exit thread ends the process
}

}  // namespace

TEST(SignalDeathTest, TermRunsTheSignalExitOnItsOwnThread) {
    testing_board::BoardRoot board;
    EXPECT_EXIT(raise_and_wait(SIGTERM), ::testing::ExitedWithCode(0),
                "sig_handler : SIGTERM(.|\n)*Recorder  SIGNAL(.|\n)*Recorder  closing");
}

TEST(SignalDeathTest, AFaultingThreadWaitsWhileTheExitRuns) {
    testing_board::BoardRoot board;
    // A child killed by the signal does not count as exited, so code 0 shows that the exit ran to
    // its end despite the fault.
    EXPECT_EXIT(raise_and_wait(SIGSEGV), ::testing::ExitedWithCode(0), "sig_handler : SIGSEGV");
    EXPECT_EXIT(raise_and_wait(SIGABRT), ::testing::ExitedWithCode(0), "sig_handler : SIGABRT");
}
