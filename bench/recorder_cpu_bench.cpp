// The recorder's own cost on the simulated board: runs the board launcher
// with the recorder and the peers for a few minutes of driving, reads the
// CPU time of every process of the board and every thread of the recorder
// from /proc/<pid>/task/<tid>/stat at the start and the end of the
// measured stretch, and reports CPU seconds per recorded minute for each.
// The stand-ins' own work inside the recorder (threads named "sim-...":
// the encoder's x264 and the display writer) is listed apart from the
// recorder's own threads. A benchmark, not a test: it reports and never
// fails on a figure.
//
//   bench_recorder_cpu [--minutes M] [--keep DIR]
#include "board/launcher/board_prepare.h"
#include "common/board_clock.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string first_line(const std::string& path) {
    std::string s = slurp(path);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The fields after the command name of a /proc stat line; empty when the
// line cannot be read.
std::vector<std::string> stat_fields(const std::string& path) {
    const std::string s = slurp(path);
    const size_t close = s.rfind(')');
    std::vector<std::string> out;
    if (close == std::string::npos) return out;
    std::istringstream in(s.substr(close + 2));
    std::string f;
    while (in >> f) out.push_back(f);
    return out;
}

struct Task {
    std::string process, thread;
    double cpu_s = 0;
};

// Every task of pid's process tree (pid itself and its descendants), keyed
// by thread id.
std::map<int, Task> sample(int root) {
    static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    std::map<int, int> parent;
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            const int pid = std::atoi(e->d_name);
            if (pid <= 0) continue;
            auto f = stat_fields(std::string("/proc/") + e->d_name + "/stat");
            if (f.size() > 2) parent[pid] = std::atoi(f[1].c_str());
        }
        ::closedir(d);
    }
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, pp] : parent)
            if (tree.count(pp) && !tree.count(pid)) grew = tree.insert(pid).second;
    }
    std::map<int, Task> out;
    for (int pid : tree) {
        const std::string base = "/proc/" + std::to_string(pid);
        const std::string process = first_line(base + "/comm");
        if (DIR* d = ::opendir((base + "/task").c_str())) {
            while (dirent* e = ::readdir(d)) {
                const int tid = std::atoi(e->d_name);
                if (tid <= 0) continue;
                const std::string t = base + "/task/" + e->d_name;
                auto f = stat_fields(t + "/stat");
                if (f.size() < 13) continue;
                // utime and stime are fields 14 and 15 of the line.
                Task k{process, first_line(t + "/comm"),
                       (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks};
                out[tid] = k;
            }
            ::closedir(d);
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 3;
    std::string keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--minutes" && i + 1 < argc) minutes = std::atof(argv[++i]);
        else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
        else {
            std::fprintf(stderr, "usage: bench_recorder_cpu [--minutes M] [--keep DIR]\n");
            return 2;
        }
    }
    constexpr int kWarmUpS = 20, kTailS = 10;
    const int measured_s = static_cast<int>(minutes * 60);
    const int duration_s = kWarmUpS + measured_s + kTailS;

    char tmpl[] = "/tmp/recorder-cpu-XXXXXX";
    const std::string scratch = keep.empty() ? (::mkdtemp(tmpl) ? tmpl : "") : keep;
    if (scratch.empty()) return 1;
    fs::create_directories(scratch);
    const std::string root = scratch + "/board", scenario = scratch + "/drive.txt", out = scratch + "/launcher.out";
    std::ofstream(scenario) << "1 micom acc on\n";
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t launcher =
        board_launch::start_program({LAUNCHER_PATH, "--install", INSTALL_DIR, "--recorder-only", "--root", root,
                                     "--scenario", scenario, "--duration", std::to_string(duration_s)},
                                    "", {}, fd, fd);
    ::close(fd);
    if (launcher < 0) return 1;
    std::printf("board at %s, %d s of driving, measured from %d s for %d s\n", root.c_str(), duration_s, kWarmUpS,
                measured_s);
    std::fflush(stdout);

    bclock::sleep_ms(kWarmUpS * 1000);
    const int64_t t0 = bclock::mono_ms();
    const auto before = sample(launcher);
    bclock::sleep_ms(static_cast<int64_t>(measured_s) * 1000);
    const auto after = sample(launcher);
    const double window_min = static_cast<double>(bclock::mono_ms() - t0) / 60000.0;

    int status = 0;
    if (!board_launch::wait_child(launcher, (kTailS + 60) * 1000, &status)) board_launch::stop_child(launcher, 5000);
    size_t normal = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root + "/mnt/SD0/NORMAL", ec)) normal += e.path().extension() == ".avi";

    // Per thread of the recorder and per process of the others; a task
    // born in the stretch counts from 0.
    std::map<std::string, double> recorder_threads, processes, standin_threads;
    for (const auto& [tid, a] : after) {
        auto b = before.find(tid);
        const double used = a.cpu_s - (b == before.end() ? 0 : b->second.cpu_s);
        if (a.process == "vextor") {
            if (a.thread.rfind("sim-", 0) == 0) standin_threads[a.thread] += used;
            else recorder_threads[a.thread] += used;
        } else {
            processes[a.process] += used;
        }
    }
    auto report = [&](const char* title, const std::map<std::string, double>& m) {
        std::vector<std::pair<std::string, double>> v(m.begin(), m.end());
        std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
        double total = 0;
        std::printf("\n%s (CPU s per recorded minute)\n", title);
        for (const auto& [name, s] : v) {
            std::printf("  %-18s %7.3f\n", name.c_str(), s / window_min);
            total += s;
        }
        std::printf("  %-18s %7.3f\n", "total", total / window_min);
    };
    std::printf("\nmeasured %.2f min; %zu normal recordings on the card; launcher %s\n", window_min, normal,
                WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "ended cleanly" : "did not end cleanly");
    if (recorder_threads.empty()) {
        // No recorder ran: nothing was measured.
        std::printf("no recorder ran on the board; the launcher said:\n%s", slurp(out).c_str());
        if (keep.empty()) fs::remove_all(scratch, ec);
        return 1;
    }
    report("recorder's own threads", recorder_threads);
    report("stand-ins inside the recorder", standin_threads);
    report("peers and other processes of the board", processes);
    if (keep.empty()) fs::remove_all(scratch, ec);
    return 0;
}
