// board-accel-peer: the accelerometer of the simulated board. It keeps the
// input device's attributes under <root>/sys/devices/virtual/input/input0 and
// gives "value" a new sample from the board's scenario every 50 ms, the
// driver's sampling period ("delay", which the recorder sets to 50).
#include "accel_model.h"

#include "board/scenario/board_wait.h"
#include "common/log.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) {
    g_stop.store(true);
    board_wait::process().wake();
}

constexpr int kSampleMs = 50;

bool write_file(const std::string& path, const void* data, size_t n) {
    std::string tmp = path + ".new";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = ::write(fd, data, n) == static_cast<ssize_t>(n);
    ::close(fd);
    // rename keeps every read of the attribute whole.
    return ok && ::rename(tmp.c_str(), path.c_str()) == 0;
}

bool write_text(const std::string& path, const char* text) { return write_file(path, text, std::strlen(text)); }

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --root <board_root>\n", argv0);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    std::string root;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
        else return usage(argv[0]);
    }
    if (root.empty()) return usage(argv[0]);
    setenv("BOARD_ROOT", root.c_str(), 1);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);

    std::string dir = root + "/sys/devices/virtual/input/input0";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    struct {
        const char* name;
        const char* value;
    } attrs[] = {{"name", "bma150\n"}, {"probing", "1\n"}, {"enable", "0\n"}, {"bandwidth", "2\n"},
                 {"delay", "50\n"},    {"range", "0\n"},   {"gather", "1\n"}};
    for (const auto& a : attrs) {
        if (!write_text(dir + "/" + a.name, a.value)) {
            std::fprintf(stderr, "board-accel-peer: cannot write %s/%s\n", dir.c_str(), a.name);
            return 1;
        }
    }
    board_accel::Model model(board_scenario::events_of("gsensor"));
    auto first = board_accel::Model::encode(model.at(board_scenario::scenario_s()));
    write_file(dir + "/value", first.data(), first.size());
    std::printf("ready\n");
    std::fflush(stdout);

    // From here on the sample is stored in place through a shared mapping
    // of the file: one aligned 8-byte store reaches the page cache whole, so
    // a reader always sees a whole sample, and neither a system call nor the
    // file system's bookkeeping of a write comes with each sample.
    uint64_t* mapped = nullptr;
    auto map_value = [&] {
        int fd = ::open((dir + "/value").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* p = ::mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (p != MAP_FAILED) mapped = static_cast<uint64_t*>(p);
    };
    map_value();
    // Samples on the board's clock, each at its own moment: a late wake
    // gives the sample of the moment it woke and does not catch up.
    double next = board_scenario::elapsed_s();
    while (!g_stop.load()) {
        next += kSampleMs / 1000.0;
        if (!board_wait::sleep_until(next, g_stop)) break;
        const double now = board_scenario::elapsed_s();
        if (now - next >= kSampleMs / 1000.0) next = now;  // woke late: the samples go on from now
        auto v = board_accel::Model::encode(model.at(board_scenario::scenario_s()));
        if (mapped) {
            uint64_t word;
            std::memcpy(&word, v.data(), sizeof word);
            std::atomic_ref<uint64_t>(*mapped).store(word, std::memory_order_relaxed);
        } else {
            // No mapping: the sample goes whole into a fresh file, and the
            // next one tries the mapping again.
            write_file(dir + "/value", v.data(), v.size());
            map_value();
        }
    }
    if (mapped) ::munmap(mapped, sizeof(uint64_t));
    return 0;
}
