// The firmware flasher "/bin/kvr5520_fwup -f <image> -t <target>" of the
// simulated board. Every run is recorded in BOARD_ROOT/log/flasher.log: a
// "start" line with the argument vector and an "end" line with the exit
// status and the run time. A flashed image is copied to
// BOARD_ROOT/var/flash/<target>, so what the board holds can be compared.
//
// The scenario sets how a run goes: "<seconds> flasher <target|all> <exit
// status> [<run time in seconds>]" (the last line at or before the run's
// start that names its target, or all, holds; default: status 0 after 1 s).
// A missing or empty image, or an unknown target, fails with status 2
// whatever the scenario says, as the real flasher would.
#include "board/standins/flasher.h"

#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"
#include "common/board_fs.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace board_standin {

void stamped_log(const char* board_log, const std::string& line) {
    bfs::mkdirs("/log");
    int fd = bfs::open(board_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%.3f ", board_scenario::elapsed_s());
    std::string l = stamp + line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

namespace {

void log_line(const std::string& line) { stamped_log("/log/flasher.log", line); }

bool known_target(const std::string& t) { return t == "nand1" || t == "bootloader" || t == "mtd"; }

}  // namespace

FlasherRun flasher_plan(const std::vector<board_scenario::Event>& events, const std::string& target, double now_s) {
    FlasherRun run;
    for (const auto& e : events) {
        if (e.at_s > now_s || e.args.size() < 2) continue;
        if (e.args[0] != target && e.args[0] != "all") continue;
        char* end = nullptr;
        long status = std::strtol(e.args[1].c_str(), &end, 10);
        if (end == e.args[1].c_str() || *end || status < 0 || status > 255) continue;
        run.status = static_cast<int>(status);
        if (e.args.size() >= 3) {
            double secs = std::strtod(e.args[2].c_str(), &end);
            if (end != e.args[2].c_str() && !*end && secs >= 0 && secs <= 600) run.seconds = secs;
        }
    }
    return run;
}

int flasher(const std::vector<std::string>& args) {
    std::string image, target;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-f") image = args[++i];
        else if (args[i] == "-t") target = args[++i];
    }
    std::string line = "start kvr5520_fwup";
    for (const auto& a : args) line += " " + a;
    log_line(line);
    const int64_t t0 = bclock::mono_ms();
    auto finish = [&](int status, const char* why) {
        char l[160];
        std::snprintf(l, sizeof l, "end %s status %d after %.3f s%s%s", target.c_str(), status,
                      (bclock::mono_ms() - t0) / 1000.0, why[0] ? " " : "", why);
        log_line(l);
        return status;
    };

    std::string content;
    if (image.empty() || !known_target(target)) return finish(2, "(usage)");
    if (bfs::read_file(image.c_str(), content) != 0 || content.empty()) return finish(2, "(no image)");

    FlasherRun plan = flasher_plan(board_scenario::events_of("flasher"), target, board_scenario::scenario_s());
    bclock::sleep_ms(static_cast<int64_t>(plan.seconds * 1000));
    if (plan.status == 0) {
        bfs::mkdirs("/var/flash");
        if (bfs::write_file_atomic(("/var/flash/" + target).c_str(), content) != 0) return finish(1, "(write)");
    }
    return finish(plan.status, "");
}

}  // namespace board_standin
