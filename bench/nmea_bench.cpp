// NMEA decoding speed on the real receiver captures, beside gpsd's own
// decoder (gpsdecode) on the same sentences when it is installed.
#include "common/nmea/nmea.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves this declaration to the program; the spawn below hands the environment on to the
// child.
extern char** environ;

namespace {

const char* const kCaptures[] = {"bu353s4.log", "ch-4701.log", "haicom-305N.log", "iTrek.log",
                                 "mt3339.log",  "quectel.log", "telit-he910.log"};

// Reads the captures once, on the first call, and keeps them in memory for all benchmarks. A
// capture that cannot be opened adds no sentences and raises no error.
const std::vector<std::string>& sentences() {
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (const char* name : kCaptures) {
            std::ifstream in(std::string(NMEA_CAPTURE_DIR) + "/" + name);
            for (std::string l; std::getline(in, l);) {
                while (!l.empty() && (l.back() == '\r' || l.back() == '\n')) l.pop_back();
                // Line ends are already stripped here; blank lines and anything not starting with
                // '$' are dropped.
                if (!l.empty() && l[0] == '$') out.push_back(l);
            }
        }
        return out;
    }();
    return all;
}

// One iteration decodes the whole set, so the time shown is per pass, while the counter gives the
// rate per sentence.
void decode(benchmark::State& state, const nmea_table& table) {
    const auto& all = sentences();
    int64_t n = 0;
    for (auto _ : state) {
        // A fresh result for each pass: sentences build on one another within a pass, but nothing
        // carries over to the next.
        gps_info g{};
        for (const auto& s : all) benchmark::DoNotOptimize(nmea_decode_sentence(s, &g, table));
        n += static_cast<int64_t>(all.size());
    }
    state.counters["sentences/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_DecodeRecorderTable(benchmark::State& state) { decode(state, nmea_vextor_table); }
void BM_DecodeFrontendTable(benchmark::State& state) { decode(state, nmea_frontend_table); }
BENCHMARK(BM_DecodeRecorderTable);
BENCHMARK(BM_DecodeFrontendTable);

// gpsdecode -j on the same sentences, process start included.
void BM_Gpsdecode(benchmark::State& state) {
    const auto& all = sentences();
    char path[] = "/tmp/nmea-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::string text;
    // Puts back the line ends that sentences() removed, since gpsdecode reads the text as a
    // stream.
    for (const auto& s : all) text += s + "\r\n";
    // A short write counts as a failure too. There is no return here, so the file is still closed
    // and removed below.
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) state.SkipWithError("write");
    ::close(fd);
    int64_t n = 0;
    for (auto _ : state) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The child opens the file itself as its standard input, so each run starts reading at
        // offset 0.
        posix_spawn_file_actions_addopen(&fa, 0, path, O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        char* argv[] = {const_cast<char*>("gpsdecode"), const_cast<char*>("-j"), nullptr};
        pid_t pid = -1;
        // posix_spawnp returns the error number itself instead of setting errno, hence the test
        // against 0 below.
        const int rc = posix_spawnp(&pid, "gpsdecode", &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        // The order of the tests matters: waitpid runs only if the spawn worked, and the status is
        // read only after a successful wait.
        if (rc != 0 || ::waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("gpsdecode (gpsd-clients) is not installed");
            // Leaves the loop instead of returning, so that the temporary file is still unlinked.
            break;
        }
        n += static_cast<int64_t>(all.size());
    }
    ::unlink(path);
    state.counters["sentences/s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
// The decoding happens in a child process, so real time is the clock that sees it.
BENCHMARK(BM_Gpsdecode)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
