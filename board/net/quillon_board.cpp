/*
 * Runs quillon and a network capture side by side as two child processes, the capture up first and
 * down last so that it covers the whole run. run_quillon drives the order: start_capture comes
 * back only once the capture has said it is ready, then quillon starts with its output in a log
 * file, and a loop watches for the stop flag, the deadline or quillon's own end. When quillon
 * cannot start, the capture already running is stopped before the error return.
 */
#include "board/net/quillon_board.h"

#include "board/launcher/board_prepare.h"
#include "board/net/board_net.h"
#include "common/board_clock.h"
#include "common/board_fs.h"

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace board_net {

using board_launch::start_program;
using board_launch::stop_child;
using board_launch::wait_child;

namespace {

// Starts the capture and waits (at most 10 s) for its "ready".
pid_t start_capture(const std::string& program) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = start_program({program, "--root", bfs::root(), "--interface", CAPTURE_IF}, "",
                              {"BOARD_ROOT=" + bfs::root()}, fds[1]);
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return -1;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string seen;
    const int64_t end = bclock::mono_ms() + 10000;
    // The text is gathered over several reads, since a pipe may deliver "rea" and "dy\n" apart.
    // The descriptor is non-blocking so that a silent capture cannot hold the loop past its
    // deadline.
    while (bclock::mono_ms() < end && seen.find("ready\n") == std::string::npos) {
        char buf[64];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            seen.append(buf, static_cast<size_t>(n));
            continue;
        }
        // End of file shows a capture that quit early; it can only appear because the parent
        // closed its own write end above.
        if (n == 0) break;
        bclock::sleep_ms(20);
    }
    ::close(fds[0]);
    if (seen.find("ready\n") == std::string::npos) {
        stop_child(pid, 1000);
        return -1;
    }
    return pid;
}

}  // namespace

int run_quillon(const std::string& install, const std::string& capture_program, double duration_s,
                const std::atomic<bool>& stop) {
    pid_t capture = start_capture(capture_program);
    if (capture < 0) {
        std::fprintf(stderr, "[launcher] the network capture did not start\n");
        return 1;
    }
    std::printf("[launcher] capture on %s -> %s\n", CAPTURE_IF, PCAP_FILE);
    std::fflush(stdout);
    const std::string log = bfs::host_path("/log/quillon.out");
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    pid_t pid = start_program({install + "/bin/quillon"}, install, {"BOARD_ROOT=" + bfs::root()}, fd, fd);
    if (fd >= 0) ::close(fd);
    if (pid < 0) {
        std::fprintf(stderr, "[launcher] cannot start %s/bin/quillon\n", install.c_str());
        stop_child(capture, 2000);
        return 1;
    }
    std::printf("[launcher] quillon started (pid %d)\n", static_cast<int>(pid));
    std::fflush(stdout);
    // A duration of 2.5 gives a deadline 2500 ms from now; zero or less leaves only stop or
    // quillon's own end.
    const int64_t end = duration_s > 0 ? bclock::mono_ms() + static_cast<int64_t>(duration_s * 1000) : INT64_MAX;
    int status = 0;
    int rc = 0;
    bool ended = false;
    while (!stop.load() && bclock::mono_ms() < end) {
        if (wait_child(pid, 100, &status)) {
            ended = true;
            break;
        }
    }
    if (ended) {
        std::printf("[launcher] quillon ended by itself (%s %d)\n", WIFEXITED(status) ? "status" : "signal",
                    WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        // Ending before the stop flag or the deadline counts as a failure whatever the exit
        // status, even 0.
        rc = 1;
    } else {
        // The program has no way to stop but its end: the board ends it.
        stop_child(pid, 2000);
        std::printf("[launcher] quillon stopped\n");
    }
    stop_child(capture, 5000);
    std::fflush(stdout);
    return rc;
}

}  // namespace board_net
