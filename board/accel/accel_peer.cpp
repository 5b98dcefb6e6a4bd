// board-accel-peer: the accelerometer of the simulated board. It keeps the
// input device's attributes under <root>/sys/devices/virtual/input/input0 and
// rewrites "value" every 20 ms from the board's scenario.
#include "accel_model.h"

#include "common/board_clock.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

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

    // From here on the sample is rewritten in place: one 8-byte write at
    // offset 0 reaches the page cache as one store, so a reader still sees
    // a whole sample, and the card's file system does not have to create
    // and drop a file 50 times a second.
    int fd = -1;
    while (!g_stop.load()) {
        auto v = board_accel::Model::encode(model.at(board_scenario::scenario_s()));
        if (fd < 0) fd = ::open((dir + "/value").c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0 || ::pwrite(fd, v.data(), v.size(), 0) != static_cast<ssize_t>(v.size())) {
            // A failed write starts over with a fresh file.
            if (fd >= 0) ::close(fd);
            fd = -1;
            write_file(dir + "/value", v.data(), v.size());
        }
        bclock::sleep_ms(20);
    }
    if (fd >= 0) ::close(fd);
    return 0;
}
