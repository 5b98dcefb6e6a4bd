/*
 * Checks the micom model first through direct calls, then as a separate peer program that talks to
 * the frontend's MicomLink over the board's device. The direct tests turn scenario fields into a
 * State, encode it as a frame and decode it again with the frontend's decoder, so both sides must
 * agree on the format. The peer tests write the scenario first, start the child, wait for its
 * ready line and only then open the link. Reset and power off are judged by the child's exit
 * status and by what it leaves in /var/power.
 */
#include "board/micom/micom_model.h"
#include "frontend/core/MicomLink.h"
#include "tests/support/board_root.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace board_micom;

TEST(MicomModel, ScenarioFieldsAndTheirRanges) {
    State s;
    struct Case {
        const char* field;
        const char* value;
        bool ok;
    } cases[] = {
        {"acc", "0", true},          {"acc", "on", true},       {"dcjack", "off", true},  {"powerkey", "1", true},
        {"voltage", "24.1", true},   {"temperature", "-5", true}, {"acc", "maybe", false}, {"voltage", "x", false},
        {"voltage", "-1", false},    {"voltage", "5000", false},  {"temperature", "300", false},
        {"temperature", "nan", false}, {"speed", "3", false},
    };
    // The cases share one State, so the checks below also show that a refused value changes
    // nothing: voltage is still 24.1 after x, -1 and 5000, and acc is still on after maybe.
    for (const auto& c : cases) EXPECT_EQ(apply(s, c.field, c.value), c.ok) << c.field << " " << c.value;
    EXPECT_TRUE(s.acc);
    EXPECT_FALSE(s.dcjack);
    EXPECT_TRUE(s.powerkey);
    EXPECT_DOUBLE_EQ(s.voltage, 24.1);
    EXPECT_DOUBLE_EQ(s.temperature, -5);

    // An event counts from its own second on: acc is still on at 4.9 and off at 5. Fields that no
    // event has touched yet keep their defaults, here acc and dcjack on.
    Model m(board_scenario::parse("0 micom voltage 12.0\n5 micom acc 0\n9 micom dcjack 0\n"));
    EXPECT_TRUE(m.at(4.9).acc);
    EXPECT_FALSE(m.at(5).acc);
    EXPECT_TRUE(m.at(8).dcjack);
    EXPECT_FALSE(m.at(9).dcjack);
    EXPECT_DOUBLE_EQ(m.at(0).voltage, 12.0);
}

TEST(MicomModel, FramesDecodeBackToTheState) {
    struct Case {
        double volts, celsius;
    } cases[] = {{12.716, 0.78125}, {12.0, 25.0}, {24.0, -10.0}, {10.5, 60.0}, {29.9, -40.0}};
    for (const auto& c : cases) {
        State s;
        s.voltage = c.volts;
        s.temperature = c.celsius;
        s.acc = false;
        MicomStatusFrame f = statusFrame(s);
        MicomStatus d = micomDecodeStatus(f);
        ASSERT_TRUE(d.valid);
        EXPECT_FALSE(d.acc);
        EXPECT_TRUE(d.extPower);
        // The frame carries whole raw counts, so the decoded values come back only to within a
        // small rounding error.
        EXPECT_NEAR(d.rawVoltage, c.volts, 0.0148) << c.volts;
        EXPECT_NEAR(d.temperature, c.celsius, 0.04) << c.celsius;
    }
    EXPECT_EQ(rawVoltage(12.716), 400);
    // 0x00C8 is 200, and 200 / 256 is 0.78125.
    EXPECT_EQ(rawTemperature(0.78125), 0x00C8);
}

TEST(MicomModel, CommandParserSkipsNoise) {
    CommandParser p;
    // In both good frames the last byte is the sum of the three before it: 0x32 + 0x01 + 0x00 =
    // 0x33. The first try ends in 0x99 and must be dropped without losing the poll right behind
    // it.
    const uint8_t in[] = {0xFF, 0x32, 0x01, 0x00, 0x99, 0x32, 0x01, 0x00, 0x33, 0xFF, 0x32, 0x03, 0x00};
    p.feed(in, sizeof in);
    auto a = p.next();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->command, MICOM_CMD_POLL);
    // The power-off frame still lacks its last byte, so nothing comes out yet; the parser has to
    // keep the partial frame until the next feed.
    EXPECT_FALSE(p.next());
    const uint8_t rest[] = {0x35};
    p.feed(rest, 1);
    auto b = p.next();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->command, MICOM_CMD_POWEROFF);
}

namespace {

// Owns the child process and the read end of its output pipe. A pid of -1 means there is no child
// left to signal or reap.
struct Peer {
    pid_t pid = -1;
    FILE* out = nullptr;
    explicit Peer(const std::string& root) {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe, which is how its ready line gets to
            // the test.
            dup2(fds[1], 1);
            const char* exe = MICOM_PEER_PATH;
            execl(exe, exe, "--root", root.c_str(), (char*)nullptr);
            // Reached only when execl fails; _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // With the parent's write end closed, a child that dies early gives end of file in ready()
        // instead of blocking it forever.
        close(fds[1]);
        out = fdopen(fds[0], "r");
    }
    bool ready() {
        char line[64] = {};
        return out && fgets(line, sizeof line, out) && std::string(line) == "ready\n";
    }
    // Polls every 10 ms for about ms milliseconds. Returns the exit status, 128 plus the signal
    // number if a signal ended the child, or -1 if it is still running.
    int wait(int ms) {
        for (int i = 0; i < ms / 10; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // The pid is reaped and may be reused, so the destructor must not signal it.
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            usleep(10000);
        }
        return -1;
    }
    ~Peer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out) fclose(out);
    }
};

}  // namespace

TEST(MicomPeer, AnswersPollsFromTheScenarioAndEndsTheRunOnReset) {
    testing_board::BoardRoot board;
    board.write("/scenario", "0 micom voltage 24.0\n0 micom temperature 41\n0 micom acc off\n");
    Peer peer(board.path());
    ASSERT_TRUE(peer.ready());
    ASSERT_TRUE(board.exists("/dev/ttyTCC2"));

    MicomLink link;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<MicomStatus> frames;
    std::thread t([&] {
        link.run(stop, [&](const MicomStatusFrame& f) {
            // The callback runs on the link's thread, so every access to frames before the join
            // takes the lock.
            std::lock_guard l(m);
            frames.push_back(micomDecodeStatus(f));
            return 1;
        });
    });
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard l(m);
            if (frames.size() >= 2) break;
        }
        usleep(10000);
    }
    stop = true;
    // run() has to be over before this thread uses the same link to send the reset.
    t.join();
    {
        std::lock_guard l(m);
        ASSERT_GE(frames.size(), 2u);
        EXPECT_TRUE(frames[0].valid);
        EXPECT_FALSE(frames[0].acc);
        EXPECT_TRUE(frames[0].extPower);
        EXPECT_NEAR(frames[0].rawVoltage, 24.0, 0.02);
        EXPECT_NEAR(frames[0].temperature, 41.0, 0.04);
    }
    EXPECT_FALSE(board.exists("/var/power"));
    EXPECT_TRUE(link.sendReset());
    // Waiting for the exit first means the child has finished writing /var/power when it is read.
    EXPECT_EQ(peer.wait(3000), 0);
    EXPECT_EQ(board.read("/var/power"), "reset\n");
}

TEST(MicomPeer, PowerOffFrameWritesOff) {
    testing_board::BoardRoot board;
    Peer peer(board.path());
    ASSERT_TRUE(peer.ready());
    MicomLink link;
    ASSERT_GE(link.open(), 1);
    EXPECT_TRUE(link.sendPowerOff());
    EXPECT_EQ(peer.wait(3000), 0);
    EXPECT_EQ(board.read("/var/power"), "off\n");
}

TEST(MicomPeer, PowerKeySignalReportsTheKeyPressed) {
    testing_board::BoardRoot board;
    Peer peer(board.path());
    ASSERT_TRUE(peer.ready());
    MicomLink link;
    std::atomic<bool> stop{false};
    std::mutex m;
    std::vector<MicomStatus> frames;
    std::thread t([&] {
        link.run(stop, [&](const MicomStatusFrame& f) {
            std::lock_guard l(m);
            frames.push_back(micomDecodeStatus(f));
            return 1;
        });
    });
    auto wait_frames = [&](size_t n) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard l(m);
                if (frames.size() >= n) return true;
            }
            usleep(10000);
        }
        return false;
    };
    ASSERT_TRUE(wait_frames(1));
    {
        std::lock_guard l(m);
        EXPECT_FALSE(frames.back().powerKey);
    }
    ASSERT_EQ(kill(peer.pid, SIGUSR1), 0);
    // Counted after the signal was sent, so that frames from before it cannot satisfy the wait
    // below.
    size_t before;
    {
        std::lock_guard l(m);
        before = frames.size();
    }
    // The frame already on its way may still be the old one.
    ASSERT_TRUE(wait_frames(before + 2));
    stop = true;
    t.join();
    {
        std::lock_guard l(m);
        EXPECT_TRUE(frames.back().powerKey);
        EXPECT_TRUE(frames.back().acc);
    }
    EXPECT_NE(board.read("/log/micom.log").find("power key pressed"), std::string::npos);
}
