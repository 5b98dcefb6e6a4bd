// board-gps-peer: the GPS receiver of the simulated board on a
// pseudo-terminal at 9600 baud. <root>/dev/ttyTCC1 links to the terminal's
// slave side; once a second the peer sends one cycle of NMEA sentences, from
// the scripted drive or from the log given with --log, as the board's
// scenario has the receiver fixed, without a fix, or silent.
//
//   board-gps-peer --root <board_root> [--log <nmea file>]
#include "board/gps/gps_drive.h"
#include "board/scenario/board_wait.h"
#include "common/log.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) {
    g_stop.store(true);
    board_wait::process().wake();
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --root <board_root> [--log <nmea file>]\n", argv0);
    return 2;
}

void append_log(const std::string& root, const std::string& line) {
    std::filesystem::create_directories(root + "/log");
    if (FILE* f = std::fopen((root + "/log/gps.log").c_str(), "a")) {
        std::fprintf(f, "%.3f %s\n", board_scenario::elapsed_s(), line.c_str());
        std::fclose(f);
    }
}

// The receiver's UART: 9600 baud, 8 data bits, no parity, raw.
void set_line(int fd) {
    struct termios t {};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
}

// Writes what fits; a host that does not read loses sentences, as on the
// board's UART.
void send(int master, const std::vector<std::string>& cycle) {
    for (const auto& s : cycle) {
        ssize_t n = ::write(master, s.data(), s.size());
        if (n < 0 && errno != EAGAIN && errno != EIO) return;
    }
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    std::string root, log;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) root = argv[++i];
        else if (std::strcmp(argv[i], "--log") == 0 && i + 1 < argc) log = argv[++i];
        else return usage(argv[0]);
    }
    if (root.empty()) return usage(argv[0]);
    setenv("BOARD_ROOT", root.c_str(), 1);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);

    board_gps::LogPlayer player("");
    if (!log.empty()) {
        std::ifstream in(log);
        std::stringstream text;
        text << in.rdbuf();
        player = board_gps::LogPlayer(text.str());
        if (!in || player.empty()) {
            std::fprintf(stderr, "board-gps-peer: no sentences in %s\n", log.c_str());
            return 1;
        }
    }

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "board-gps-peer: no pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    const char* slave_name = ptsname(master);
    // Holding the slave open keeps the master writable while the host closes
    // and reopens its side.
    int slave = slave_name ? ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        std::fprintf(stderr, "board-gps-peer: cannot open %s\n", slave_name ? slave_name : "(none)");
        return 1;
    }
    set_line(slave);
    set_line(master);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::error_code ec;
    std::filesystem::create_directories(root + "/dev", ec);
    const std::string link = root + "/dev/ttyTCC1";
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slave_name, link, ec);
    if (ec) {
        std::fprintf(stderr, "board-gps-peer: cannot link %s: %s\n", link.c_str(), ec.message().c_str());
        return 1;
    }

    board_scenario::board_start_ns();
    const auto events = board_scenario::events_of("gps");
    board_gps::Drive drive;
    std::printf("ready\n");
    std::fflush(stdout);

    board_gps::State last = board_gps::State::silence;
    bool first = true;
    // One cycle a second on the board's time, from the next whole second.
    for (long second = static_cast<long>(std::ceil(board_scenario::elapsed_s())); !g_stop.load(); ++second) {
        if (!board_wait::sleep_until(static_cast<double>(second), g_stop)) break;
        if (g_stop.load()) break;
        const board_gps::State state = board_gps::state_at(events, board_scenario::scenario_s());
        if (first || state != last) append_log(root, std::string("state ") + board_gps::state_name(state));
        first = false;
        last = state;
        // The satellites' time: the world's UTC, never the board's own clock.
        const time_t utc = std::time(nullptr);
        if (state == board_gps::State::fix)
            send(master, log.empty() ? board_gps::fix_cycle(drive.point(), utc) : player.next_cycle());
        else if (state == board_gps::State::loss)
            send(master, board_gps::loss_cycle(utc));
        drive.step();
    }
    ::close(slave);
    ::close(master);
    std::filesystem::remove(link, ec);
    return 0;
}
