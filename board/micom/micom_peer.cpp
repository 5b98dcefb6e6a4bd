// board-micom-peer: the microcontroller of the simulated board on a
// pseudo-terminal. <root>/dev/ttyTCC2 links to the terminal's slave side;
// the peer answers each poll with a status frame and, on a reset or a
// power-off frame, writes "reset" or "off" to <root>/var/power and exits.
// SIGUSR1 is the driver's hand on the power key: from then on every status
// frame reports the key pressed, as when a run of the board ends and the
// device powers itself down.
#include "micom_model.h"

#include "board/scenario/board_wait.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/log.h"

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

// The firmware version the microcontroller reports on command 8.
constexpr uint8_t kCmdVersion = 8;
constexpr uint8_t kFirmwareMajor = 1;
constexpr uint8_t kFirmwareMinor = 7;

std::atomic<bool> g_stop{false};
std::atomic<bool> g_power_key{false};
void on_signal(int) {
    g_stop.store(true);
    board_wait::process().wake();
}
void on_power_key(int) {
    g_power_key.store(true);
    board_wait::process().wake();
}

int usage(const char* argv0) {
    std::fprintf(stderr, "usage: %s --root <board_root>\n", argv0);
    return 2;
}

void append_log(const std::string& root, const std::string& line) {
    std::string path = root + "/log/micom.log";
    std::filesystem::create_directories(root + "/log");
    if (FILE* f = std::fopen(path.c_str(), "a")) {
        std::fprintf(f, "%.3f %s\n", board_scenario::elapsed_s(), line.c_str());
        std::fclose(f);
    }
}

bool write_power(const std::string& root, const char* what) {
    std::filesystem::create_directories(root + "/var");
    std::string path = root + "/var/power", tmp = path + ".new";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%s\n", what);
    bool ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The line settings of the microcontroller's UART, also given to the slave
// side so the link is raw before the host opens it.
void set_line(int fd) {
    struct termios t {};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    t.c_cflag = B19200 | CS8 | CREAD | CLOCAL;
    cfsetispeed(&t, B19200);
    cfsetospeed(&t, B19200);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd, TCSANOW, &t);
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
    bfs::reload_root();
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction key {};
    key.sa_handler = on_power_key;
    sigemptyset(&key.sa_mask);
    sigaction(SIGUSR1, &key, nullptr);

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::fprintf(stderr, "board-micom-peer: no pseudo-terminal: %s\n", strerror(errno));
        return 1;
    }
    const char* slaveName = ptsname(master);
    // Holding the slave open keeps the master readable while the host
    // closes and reopens its side.
    int slave = slaveName ? ::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (slave < 0) {
        std::fprintf(stderr, "board-micom-peer: cannot open %s\n", slaveName ? slaveName : "(none)");
        return 1;
    }
    set_line(slave);
    set_line(master);

    std::error_code ec;
    std::filesystem::create_directories(root + "/dev", ec);
    std::string link = root + "/dev/ttyTCC2";
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(slaveName, link, ec);
    if (ec) {
        std::fprintf(stderr, "board-micom-peer: cannot link %s: %s\n", link.c_str(), ec.message().c_str());
        return 1;
    }

    board_scenario::board_start_ns();  // fixes the board's start before the first reading
    board_micom::Model model(board_scenario::events_of("micom"));
    board_micom::CommandParser parser;
    std::printf("ready\n");
    std::fflush(stdout);

    const char* ending = nullptr;
    bool key_logged = false;
    while (!g_stop.load() && !ending) {
        if (g_power_key.load() && !key_logged) {
            append_log(root, "power key pressed (end of the run)");
            key_logged = true;
        }
        // Sleeps until the host sends or a signal comes.
        if (board_wait::process().wait(-1, {master}) != 0) continue;
        uint8_t buf[256];
        ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EINTR && errno != EIO) break;
            bclock::sleep_ms(20);
            continue;
        }
        parser.feed(buf, static_cast<size_t>(n));
        while (auto cmd = parser.next()) {
            switch (cmd->command) {
            case MICOM_CMD_POLL: {
                board_micom::State st = model.at(board_scenario::scenario_s());
                if (g_power_key.load()) st.powerkey = true;
                MicomStatusFrame f = statusFrame(st);
                ssize_t w = ::write(master, &f, sizeof f);
                (void)w;
                break;
            }
            case kCmdVersion: {
                // The firmware version: status bit 2, major and minor in bytes 2 and 3.
                MicomStatusFrame f = micomStatusFrame(0x04, uint16_t(kFirmwareMajor << 8 | kFirmwareMinor), 0);
                ssize_t w = ::write(master, &f, sizeof f);
                (void)w;
                break;
            }
            case MICOM_CMD_RESET:
                append_log(root, "reset");
                ending = "reset";
                break;
            case MICOM_CMD_POWEROFF:
                append_log(root, "poweroff");
                ending = "off";
                break;
            case MICOM_CMD_TEMP_POWEROFF:
                append_log(root, "temperature poweroff");
                ending = "off";
                break;
            default: append_log(root, "unknown command " + std::to_string(cmd->command)); break;
            }
            if (ending) break;
        }
    }
    if (ending && !write_power(root, ending)) {
        std::fprintf(stderr, "board-micom-peer: cannot write %s/var/power\n", root.c_str());
        return 1;
    }
    std::filesystem::remove(link, ec);
    ::close(slave);
    ::close(master);
    return 0;
}
