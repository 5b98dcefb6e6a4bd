// board-report-peer: the report driver's events of the simulated board. It
// creates the FIFO <root>/dev/input/event1 and writes the scenario's
// "<seconds> report <mask or name>..." lines into it at their times.
#include "report_device.h"

#include "board/scenario/board_scenario.h"
#include "board/scenario/board_wait.h"
#include "common/board_fs.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop.store(true);
    board_wait::process().wake();
}
}  // namespace

int main(int argc, char** argv) {
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s --root <board_root>\n", argv[0]);
            return 2;
        }
    }
    if (root.empty()) {
        std::fprintf(stderr, "usage: %s --root <board_root>\n", argv[0]);
        return 2;
    }
    setenv("BOARD_ROOT", root.c_str(), 1);
    bfs::reload_root();
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    if (board_report::make_fifo() != 0) {
        std::fprintf(stderr, "board-report-peer: cannot create %s under %s\n", board_report::REPORT_DEVICE,
                     root.c_str());
        return 1;
    }
    board_scenario::board_start_ns();
    auto events = board_scenario::events_of("report");
    std::printf("ready\n");
    std::fflush(stdout);
    for (const auto& e : events) {
        if (!board_wait::sleep_until_scenario(e.at_s, g_stop)) break;
        uint32_t mask = 0;
        bool ok = !e.args.empty();
        for (const auto& a : e.args) {
            int64_t m = board_report::mask_of(a);
            if (m < 0) ok = false;
            else mask |= static_cast<uint32_t>(m);
        }
        if (!ok) {
            std::fprintf(stderr, "board-report-peer: scenario line %d: expected \"report <mask or name>...\"\n",
                         e.line);
            continue;
        }
        // Nobody reading yet: retry for a while, as the reader may still be starting.
        for (int i = 0; i < 50 && board_report::write_report(mask) != 0 && !g_stop.load(); ++i)
            board_wait::sleep_until(board_scenario::elapsed_s() + 0.1, g_stop);
    }
    // Nothing more to report: the peer waits for its end.
    while (!g_stop.load()) board_wait::process().wait(-1);
    return 0;
}
