// board-report-peer: the report driver's events of the simulated board. It
// creates the FIFO <root>/dev/input/event1 and writes the scenario's
// "<seconds> report <mask or name>..." lines into it at their times. The
// rear camera's "<seconds> rearcam out|in" lines reach it as they reach the
// driver on the device: unplugging reports REPORT_RCAMREMOVE while the
// unplug detection is armed (r_out_enable), plugging in REPORT_RCAMINSERT
// while the plug-in detection is (r_in_enable).
#include "report_device.h"

#include "board/scenario/board_scenario.h"
#include "board/scenario/board_wait.h"
#include "common/board_fs.h"
#include "common/log.h"

#include <algorithm>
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
constexpr const char* kRearOutDetection = "/sys/devices/platform/report/r_out_enable";
constexpr const char* kRearInDetection = "/sys/devices/platform/report/r_in_enable";

bool armed(const char* detection) {
    std::string v;
    return bfs::read_file(detection, v) == 0 && !v.empty() && v[0] == '1';
}

// The report a scenario line makes now: its mask, 0 for none (a rear camera
// change while its detection is off), -1 for a line that is not sound.
int64_t report_of(const board_scenario::Event& e) {
    if (e.subject == "rearcam") {
        if (e.args.size() != 1) return -1;
        if (e.args[0] == "out") return armed(kRearOutDetection) ? board_report::mask_of("rcamout") : 0;
        if (e.args[0] == "in") return armed(kRearInDetection) ? board_report::mask_of("rcamin") : 0;
        return -1;
    }
    if (e.args.empty()) return -1;
    uint32_t mask = 0;
    for (const auto& a : e.args) {
        int64_t m = board_report::mask_of(a);
        if (m < 0) return -1;
        mask |= static_cast<uint32_t>(m);
    }
    return mask;
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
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
    const auto rear = board_scenario::events_of("rearcam");
    events.insert(events.end(), rear.begin(), rear.end());
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) {
        return a.at_s < b.at_s || (a.at_s == b.at_s && a.line < b.line);
    });
    std::printf("ready\n");
    std::fflush(stdout);
    for (const auto& e : events) {
        if (!board_wait::sleep_until_scenario(e.at_s, g_stop)) break;
        const int64_t mask = report_of(e);
        if (mask < 0) {
            std::fprintf(stderr, "board-report-peer: scenario line %d: expected \"report <mask or name>...\"\n",
                         e.line);
            continue;
        }
        if (mask == 0) continue;
        // Nobody reading yet: retry for a while, as the reader may still be starting.
        for (int i = 0; i < 50 && board_report::write_report(static_cast<uint32_t>(mask)) != 0 && !g_stop.load(); ++i)
            board_wait::sleep_until(board_scenario::elapsed_s() + 0.1, g_stop);
    }
    // Nothing more to report: the peer waits for its end.
    while (!g_stop.load()) board_wait::process().wait(-1);
    return 0;
}
