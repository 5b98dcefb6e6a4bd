// board-launcher: runs the device on a simulated board (--help tells how).
//
// Prepares a board root (a fresh folder unless --root names one) with the
// card's region table and the sound card's ALSA configuration, marks the
// board's start, copies the scenario (checked whole before anything starts),
// starts the board's peers that are built (board-gps-peer, board-micom-peer,
// board-accel-peer, board-report-peer) and runs the device from the install
// folder in its own IPC namespace. Every program of the board runs in one
// process group whose keeper takes it down the moment the launcher ends, so
// nothing of a board outlives its launcher.
//
// When the install folder has bin/frontend, frontend runs (and starts the
// recorder as on the board) until the board powers off or resets (the
// microcontroller peer writes var/power). The end of --duration, Ctrl-C and
// SIGTERM end a run as a car does: the microcontroller reports the power key,
// frontend shuts the device down and the recorder closes its files; once the
// recorder has gone (at most 30 s) the rest is stopped. "--power-cut", a
// second Ctrl-C and the scenario line "power cut" cut the power instead.
// Without bin/frontend, or with --recorder-only, the launcher runs bin/vextor
// itself and stands in for frontend on queue A: it sends the configuration
// burst and MSG_UI_CFG_COMPLETE, prints the recorder's messages, and at the
// end sends MSG_POWER_OFF_ALL_INSTANTLY and waits for MSG_UI_CLOSED_VEXTOR.
//
// --program updater runs the firmware upgrade program bin/updater in
// frontend's place, watched the same way.
//
// --program quillon runs the streaming test program instead of the device,
// in the board's own network namespace (eth0 one end of a veth pair, a
// capture on the other end writing var/net/capture.pcap).
//
// Nothing of the host is removed or changed; the board root stays for a look
// (of the fresh ones, the newest ten are kept).
#include "board/card/card_slot.h"
#include "board/launcher/board_prepare.h"
#include "board/launcher/device_output.h"
#include "board/launcher/launcher_options.h"
#include "board/launcher/ui_peer.h"
#include "board/net/board_net.h"
#include "board/net/quillon_board.h"
#include "board/scenario/board_scenario.h"
#include "board/scenario/board_wait.h"
#include "board/viewer/touch_input.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/command.h"
#include "common/log.h"
#include "common/msgq.h"
#ifdef BOARD_HAVE_SOUND
#include "board/sound/board_sound.h"
#endif
#ifdef BOARD_HAVE_CARD
#include "board/card/card_regions.h"
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace board_launch;

namespace {

constexpr int kCloseBoundMs = 30000;  // the recorder's orderly close at the end of a run
constexpr size_t kFreshRootsKept = 10;
// The longest the launcher sleeps between its looks at the board while a
// run goes on; the end of a program, a signal, a hold that ends and the next
// line of the scenario wake it before.
constexpr int64_t kIdleLookMs = 1000;
// Without a descriptor for a program's end, the launcher looks this often.
constexpr int64_t kEndLookMs = 100;

std::atomic<int> g_stop{0};  // stop requests (signals) so far
std::atomic<bool> g_stopped{false};

void on_signal(int) {
    g_stop.fetch_add(1);
    g_stopped.store(true);
    board_wait::process().wake();
}

// A descriptor that becomes readable when a process ends (-1 when there is
// none: pid <= 0, or a kernel without them).
class ProcessEnd {
public:
    explicit ProcessEnd(pid_t pid) : fd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}
    ~ProcessEnd() { forget(); }
    ProcessEnd(const ProcessEnd&) = delete;
    ProcessEnd& operator=(const ProcessEnd&) = delete;
    int fd() const { return fd_; }
    // The end was seen: the descriptor would stay readable, so it goes.
    void forget() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Milliseconds from now to mono-clock time end (0 when past, -1 for none).
int64_t ms_until_mono(int64_t end) {
    if (end == INT64_MAX) return -1;
    return std::max<int64_t>(0, end - bclock::mono_ms());
}

// The shortest of the bounds (-1: none).
int64_t first_of(std::initializer_list<int64_t> bounds) {
    int64_t out = -1;
    for (int64_t b : bounds)
        if (b >= 0 && (out < 0 || b < out)) out = b;
    return out;
}

// A peer program of the build: the install folder's bin/ first, then the
// build's board/ folder.
std::string find_peer(const std::string& install, const std::string& name) {
    fs::path p = fs::path(install) / "bin" / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
    std::error_code ec;
    fs::path board = fs::path(BOARD_BUILD_DIR) / "board";
    for (auto it = fs::recursive_directory_iterator(board, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it.depth() > 3) it.disable_recursion_pending();
        if (it->path().filename() == name && ::access(it->path().c_str(), X_OK) == 0) return it->path().string();
    }
    return "";
}

struct Peer {
    std::string name;
    pid_t pid = -1;
};

// Starts a peer and waits (at most 10 s) for its "ready" line.
bool start_peer(const std::string& path, const std::string& root, Peer& peer) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    peer.pid = start_program({path, "--root", root}, "", {"BOARD_ROOT=" + root}, fds[1]);
    ::close(fds[1]);
    if (peer.pid < 0) {
        ::close(fds[0]);
        return false;
    }
    ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::string seen;
    int64_t end = bclock::mono_ms() + 10000;
    bool ready = false;
    while (!ready && bclock::mono_ms() < end) {
        char buf[256];
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            seen.append(buf, static_cast<size_t>(n));
            size_t nl;
            while ((nl = seen.find('\n')) != std::string::npos) {
                std::string line = seen.substr(0, nl);
                seen.erase(0, nl + 1);
                if (line == "ready") ready = true;
            }
            continue;
        }
        if (n == 0) break;  // the peer ended
        int st;
        if (::waitpid(peer.pid, &st, WNOHANG) == peer.pid) {
            peer.pid = -1;
            break;
        }
        bclock::sleep_ms(20);
    }
    ::close(fds[0]);
    return ready;
}

// frontend's player screen lets the video show through: its frame buffer is
// the colour key (50, 50, 60) wherever the picture plays. The stand-in does
// the same before it asks for a playback.
void show_video_through_ui() {
    int fd = bfs::open("/dev/fb0", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::vector<uint8_t> row(480 * 4);
    for (size_t i = 0; i < row.size(); i += 4) {
        row[i] = 60;      // B
        row[i + 1] = 50;  // G
        row[i + 2] = 50;  // R
        row[i + 3] = 0xFF;
    }
    for (int y = 0; y < 272; ++y)
        if (::pwrite(fd, row.data(), row.size(), static_cast<off_t>(y) * static_cast<off_t>(row.size())) < 0) break;
    ::close(fd);
    MSGQ_POST(MSGQ_SYSTEM, MSG_UI_SET_COLORKEY, 0, 0);
}

// The scenario's lines that the launcher itself carries out: "ui" (requests
// to the recorder's control loop), "touch" (a tap on the screen) and "power
// cut".
class LauncherEvents {
public:
    LauncherEvents() : holds_(board_scenario::all_events()) {
        for (const auto& e : board_scenario::all_events())
            if (e.subject == "ui" || e.subject == "touch" || e.subject == "power") pending_.push_back(e);
    }
    // The scenario's wait lines, fed with the device's output.
    board_scenario::HoldWatch& holds() { return holds_; }
    // How long the launcher may sleep before run_due() has something to do
    // (-1: nothing due; a wait line whose text is printed wakes it). While a
    // hold before the next line still holds, it looks again every 50 ms.
    int64_t wait_ms() {
        constexpr int64_t kHeldLookMs = 50;
        double due = holds_.next_change_s();
        if (!pending_.empty()) {
            const double at = board_scenario::board_time_of(pending_.front().at_s);
            if (at < 0) return kHeldLookMs;
            due = std::min(due, at);
        }
        if (std::isinf(due)) return -1;
        const double left = due - board_scenario::elapsed_s();
        return left <= 0 ? 0 : static_cast<int64_t>(std::ceil(left * 1000.0));
    }
    // Carries out what is due. Returns true when the scenario cuts the power.
    bool run_due() {
        for (const auto& c : holds_.changes()) {
            if (c.ended)
                std::printf("[launcher] scenario line %d: \"%s\" printed; the scenario goes on from %.1f s\n", c.line,
                            c.text.c_str(), c.board_s);
            else
                std::printf("[launcher] scenario line %d: holding at %.1f s until the device prints \"%s\"\n", c.line,
                            c.board_s, c.text.c_str());
        }
        const double now = board_scenario::scenario_s();
        while (!pending_.empty() && pending_.front().at_s <= now) {
            const auto e = pending_.front();
            pending_.erase(pending_.begin());
            if (e.subject == "power") {
                std::printf("[launcher] scenario line %d: power cut at %.1f s\n", e.line, board_scenario::elapsed_s());
                return true;
            }
            if (e.subject == "touch") {
                const int x = std::atoi(e.args[0].c_str()), y = std::atoi(e.args[1].c_str());
                if (finger_.tap(x, y)) std::printf("[launcher] touch %d,%d (scenario)\n", x, y);
                else std::fprintf(stderr, "[launcher] scenario line %d: the touch input is not there\n", e.line);
                continue;
            }
            int32_t id = MSG_UI_MANUAL_EVENT, value = 0;
            std::string text;  // a path ("ui send 2042 /mnt/SD0/NORMAL/<name>") goes in the text field
            if (e.args[0] == "send") {
                id = static_cast<int32_t>(std::strtol(e.args[1].c_str(), nullptr, 10));
                if (e.args.size() >= 3 && e.args[2].rfind('/', 0) == 0)
                    text = e.args[2];
                else if (e.args.size() >= 3)
                    value = static_cast<int32_t>(std::strtol(e.args[2].c_str(), nullptr, 10));
            }
            if (msgq_open() < 0) {
                std::fprintf(stderr, "[launcher] scenario line %d: no message queue\n", e.line);
                continue;
            }
            if (!text.empty()) {
                if (id == MSG_UI_PLAYER_START && stands_in_for_frontend_) show_video_through_ui();
                std::printf("[launcher] -> %d %s (scenario)\n", id, text.c_str());
                msgq_message m{};
                m.mtype = MSGQ_SYSTEM;
                m.id = id;
                if (msgq_set_text(&m, text) != 0 || msgq_send(&m) != 0)
                    std::fprintf(stderr, "[launcher] scenario line %d: %d not sent\n", e.line, id);
                continue;
            }
            std::printf("[launcher] -> %d (scenario)\n", id);
            MSGQ_POST(MSGQ_SYSTEM, id, value, 0);
        }
        std::fflush(stdout);
        return false;
    }

    // The launcher is in frontend's place (--recorder-only): it also does
    // what frontend's screens would do for a request.
    void stand_in_for_frontend() { stands_in_for_frontend_ = true; }

private:
    std::vector<board_scenario::Event> pending_;
    board_scenario::HoldWatch holds_;
    board_touch::Finger finger_;
    bool stands_in_for_frontend_ = false;
};

// Set when the screenshot the run was asked for was not written: the run
// then ends with a failing status.
bool g_screenshot_failed = false;

void take_screenshot(const Options& o) {
    if (o.screenshot.empty()) return;
    std::string viewer = find_peer(o.install, "board-viewer");
    if (viewer.empty()) {
        std::fprintf(stderr, "[launcher] no board-viewer built: no screenshot\n");
        g_screenshot_failed = true;
        return;
    }
    pid_t pid = start_program({viewer, "--root", bfs::root(), "--png", o.screenshot}, "", {});
    int status = 0;
    if (pid > 0 && wait_child(pid, 10000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        std::printf("[launcher] screenshot %s\n", o.screenshot.c_str());
    else {
        std::fprintf(stderr, "[launcher] screenshot failed\n");
        g_screenshot_failed = true;
    }
}

// The device's output, through the launcher (the scenario's wait lines
// watch it).
DeviceOutput g_output;

// Starts a program of the device with its output through g_output.
pid_t start_device(const std::vector<std::string>& argv, const std::string& cwd, const std::vector<std::string>& env) {
    return start_program(argv, cwd, env, g_output.out(), g_output.err());
}

// The recorder with the launcher in frontend's place. Returns the exit code.
int run_recorder(const Options& o, LauncherEvents& events) {
    events.stand_in_for_frontend();
    if (msgq_open() < 0) return 1;
    if (board_ui_peer::create_segments() != 0) std::fprintf(stderr, "[launcher] shared memory not created\n");
    board_ui_peer::Settings s;
    s.camera_count = o.rear_camera ? 2 : 1;
    // frontend powers the rear camera on before it starts the recorder (the
    // recorder powers it off when it closes).
    if (cmd::write_attr(board_ui_peer::kRearCameraPower, 1) != 0)
        std::fprintf(stderr, "[launcher] cannot power the rear camera on\n");

    pid_t pid = start_device({fs::path(o.install) / "bin" / "vextor"}, o.install,
                              {"BOARD_ROOT=" + bfs::root(), "VEXTOR_STATE_DUMP=/var/vextor_state"});
    if (pid < 0) {
        std::fprintf(stderr, "[launcher] cannot start %s/bin/vextor\n", o.install.c_str());
        return 1;
    }
    std::printf("[launcher] vextor started (pid %d)\n", static_cast<int>(pid));
    board_ui_peer::send_burst(s);
    board_ui_peer::send_complete();
    std::printf("[launcher] configuration burst and %d sent\n", MSG_UI_CFG_COMPLETE);
    std::fflush(stdout);

    auto print = [](const msgq_message& m) {
        std::printf("[launcher] <- %s\n", board_ui_peer::describe(m).c_str());
        std::fflush(stdout);
        // frontend confirms a new record mode by echoing it.
        if (m.id == MSG_UI_SWITCH_PARK_CFM || m.id == MSG_UI_SWITCH_NOR_CFM) MSGQ_POST(MSGQ_SYSTEM, m.id, 0, 0);
    };
    board_ui_peer::Receiver messages(print);
    ProcessEnd recorder_end(pid);
    int64_t end = o.duration > 0 ? bclock::mono_ms() + static_cast<int64_t>(o.duration * 1000) : INT64_MAX;
    int status = 0;
    while (g_stop.load() == 0 && bclock::mono_ms() < end) {
        if (events.run_due()) {
            cut_board_power();
            return 0;
        }
        if (wait_child(pid, 0, &status)) {
            std::printf("[launcher] vextor ended by itself (%s %d)\n", WIFEXITED(status) ? "status" : "signal",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            return 1;
        }
        board_wait::process().wait(first_of({events.wait_ms(), ms_until_mono(end), kIdleLookMs,
                                             recorder_end.fd() < 0 ? kEndLookMs : -1}),
                                   {recorder_end.fd()});
    }
    take_screenshot(o);
    if (o.power_cut) {
        std::printf("[launcher] end of the run: power cut\n");
        cut_board_power();
        return 0;
    }
    std::printf("[launcher] -> %d MSG_POWER_OFF_ALL_INSTANTLY\n", MSG_POWER_OFF_ALL_INSTANTLY);
    std::fflush(stdout);
    board_ui_peer::send_power_off_instantly();
    bool closed = messages.wait_for(MSG_UI_CLOSED_VEXTOR, 10000);
    if (!wait_child(pid, 10000, &status)) {
        std::fprintf(stderr, "[launcher] vextor did not end, killed\n");
        stop_child(pid, 1000);
        return 1;
    }
    bool ok = closed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::printf("[launcher] vextor %s (exit %d)\n", ok ? "closed" : "did not close cleanly",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return ok ? 0 : 1;
}

// What the microcontroller peer left in var/power ("off" or "reset"), or "".
std::string board_power_state() {
    std::string v;
    if (bfs::read_file("/var/power", v) != 0) return "";
    while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.pop_back();
    return v;
}

// The running recorder of the board (frontend's child), or -1.
pid_t running_recorder() {
    for (const auto& p : group_processes(board_group()))
        if (p.name == "vextor" && p.state != 'Z') return p.pid;
    return -1;
}

// The programs the board's own programs started and that are still there
// (the streaming server's stand-in under the recorder, say) are asked to
// end, as a power-down asks them, and given up to timeout_ms to write what
// they keep at their end before the group goes.
void stop_group_rest(int timeout_ms) {
    const pid_t keeper = board_group();
    auto rest = [keeper] {
        std::vector<pid_t> pids;
        for (const auto& p : group_processes(keeper))
            if (p.pid != keeper && p.state != 'Z') pids.push_back(p.pid);
        return pids;
    };
    for (pid_t pid : rest()) ::kill(pid, SIGTERM);
    const int64_t end = bclock::mono_ms() + timeout_ms;
    while (!rest().empty() && bclock::mono_ms() < end) bclock::sleep_ms(20);
}

// The end of a run: the driver presses the power key. Waits until the
// recorder has closed its files and gone (or the device has powered off),
// at most kCloseBoundMs; a further stop request cuts the wait short.
// Returns false when the recorder did not go in time.
bool power_down(const Peer* micom) {
    const int requests = g_stop.load();
    ::kill(micom->pid, SIGUSR1);
    std::printf("[launcher] end of the run: power key pressed; waiting for the recorder to close (at most %d s)\n",
                kCloseBoundMs / 1000);
    std::fflush(stdout);
    const int64_t end = bclock::mono_ms() + kCloseBoundMs;
    bool seen = running_recorder() > 0;
    const int64_t none_until = bclock::mono_ms() + 5000;  // a recorder that is still to start
    while (bclock::mono_ms() < end) {
        if (g_stop.load() > requests) {
            std::printf("[launcher] stop requested again: power cut\n");
            return false;
        }
        if (!board_power_state().empty()) return true;
        const bool running = running_recorder() > 0;
        if (running) seen = true;
        if (!running && (seen || bclock::mono_ms() >= none_until)) {
            std::printf("[launcher] the recorder has closed\n");
            return true;
        }
        bclock::sleep_ms(100);
    }
    std::fprintf(stderr, "[launcher] the recorder did not close within %d s: power cut\n", kCloseBoundMs / 1000);
    return false;
}

int run_frontend(const Options& o, const std::string& frontend, const Peer* micom, LauncherEvents& events) {
    pid_t pid = start_device({frontend}, o.install, {"BOARD_ROOT=" + bfs::root()});
    if (pid < 0) return 1;
    std::printf("[launcher] %s started (pid %d)\n", fs::path(frontend).filename().c_str(), static_cast<int>(pid));
    std::fflush(stdout);
    int status = 0;
    int64_t end = o.duration > 0 ? bclock::mono_ms() + static_cast<int64_t>(o.duration * 1000) : INT64_MAX;
    // The microcontroller peer ends when it has written the board's power
    // state, so its end wakes the launcher as well.
    ProcessEnd program_end(pid), micom_end(micom ? micom->pid : -1);
    while (!wait_child(pid, 0, &status)) {
        std::string power = board_power_state();
        if (!power.empty()) {
            // The board is off (or resets): what still runs on it stops now.
            std::printf("[launcher] board power %s\n", power.c_str());
            stop_child(pid, 2000);
            return 0;
        }
        if (events.run_due()) {
            cut_board_power();
            return 0;
        }
        if (g_stop.load() > 0 || bclock::mono_ms() >= end) {
            take_screenshot(o);
            if (o.program != "frontend") {
                // The upgrade program records nothing: it simply stops.
                stop_child(pid, 3000);
                return 0;
            }
            if (o.power_cut || !micom) {
                std::printf("[launcher] end of the run: power cut\n");
                cut_board_power();
                return 0;
            }
            if (!power_down(micom)) {
                cut_board_power();
                return 1;
            }
            power = board_power_state();
            if (!power.empty()) std::printf("[launcher] board power %s\n", power.c_str());
            stop_child(pid, 3000);
            return 0;
        }
        const int woke = board_wait::process().wait(
            first_of({events.wait_ms(), ms_until_mono(end), kIdleLookMs, program_end.fd() < 0 ? kEndLookMs : -1}),
            {program_end.fd(), micom_end.fd()});
        if (woke == 1) micom_end.forget();
    }
    std::string power = board_power_state();
    if (!power.empty()) {
        std::printf("[launcher] board power %s\n", power.c_str());
        return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Recordings left under their open names ("-" after the date) on the card.
std::vector<std::string> open_recordings() {
    std::vector<std::string> open;
    for (const char* folder : {"NORMAL", "EVENT", "PARK", "MANUAL", "MYFOLDER"}) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(bfs::host_path(std::string("/mnt/SD0/") + folder), ec)) {
            const std::string n = e.path().filename().string();
            if (n.size() > 9 && n[8] == '-' && e.path().extension() == ".avi")
                open.push_back(std::string(folder) + "/" + n);
        }
    }
    return open;
}

// Reads a whole regular file. Returns "" or why it cannot be read.
std::string read_text(const std::string& path, std::string& out) {
    // Not blocking in the open: a FIFO given as the scenario is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool folder = S_ISDIR(st.st_mode);
        ::close(fd);
        return folder ? "it is a folder, not a file" : "it is not a regular file";
    }
    out.clear();
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const std::string why = std::strerror(errno);
            ::close(fd);
            return why;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return "";
}

// What the options ask of the host that it cannot give, found before the
// board starts: "" when all is there.
std::string host_problem(Options& o) {
    struct stat st {};
    if (!o.root.empty() && ::stat(o.root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
        return "--root " + o.root + " is not a folder";
    if (!o.screenshot.empty()) {
        o.screenshot = fs::absolute(o.screenshot).lexically_normal().string();
        const std::string folder = fs::path(o.screenshot).parent_path().string();
        if (::stat(folder.c_str(), &st) != 0)
            return "--screenshot " + o.screenshot + ": its folder " + folder + " cannot be used: " +
                   std::strerror(errno);
        if (!S_ISDIR(st.st_mode)) return "--screenshot " + o.screenshot + ": " + folder + " is not a folder";
        if (::access(folder.c_str(), W_OK | X_OK) != 0)
            return "--screenshot " + o.screenshot + ": cannot write into " + folder + ": " + std::strerror(errno);
        if (::stat(o.screenshot.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "--screenshot " + o.screenshot + " is a folder";
    }
    if (o.window) {
        auto set = [](const char* name) {
            const char* v = std::getenv(name);
            return v && *v;
        };
        if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("SDL_VIDEODRIVER"))
            return "--window needs a display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    }
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    dlog::line_buffered_output();
    const std::string program = fs::path(argv[0]).filename().string();
    Options o;
    std::string err;
    if (!parse_options(std::vector<std::string>(argv + 1, argv + argc), o, err)) {
        std::fprintf(stderr, "%s: %s\n(%s --help tells the options)\n", program.c_str(), err.c_str(),
                     program.c_str());
        return 2;
    }
    if (o.help) {
        // A command that runs the launcher with its own --install names
        // itself in BOARD_LAUNCHER_COMMAND (scripts/run does).
        const char* via = std::getenv("BOARD_LAUNCHER_COMMAND");
        if (via && *via) std::fputs(help_text(via, true).c_str(), stdout);
        else std::fputs(help_text(program).c_str(), stdout);
        return 0;
    }
    o.install = fs::absolute(o.install).lexically_normal().string();
    if (::access((o.install + "/bin/vextor").c_str(), X_OK) != 0 &&
        ::access((o.install + "/bin/frontend").c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s: %s holds no bin/frontend or bin/vextor: not an install folder\n", program.c_str(),
                     o.install.c_str());
        return 2;
    }
    const std::string problem = host_problem(o);
    if (!problem.empty()) {
        std::fprintf(stderr, "%s: %s; the board was not started\n", program.c_str(), problem.c_str());
        return 2;
    }
    // The scenario is checked whole before the board starts: every problem
    // once, with its line.
    std::string scenario_text;
    if (!o.scenario.empty()) {
        const std::string why = read_text(o.scenario, scenario_text);
        if (!why.empty()) {
            std::fprintf(stderr, "%s: cannot read the scenario %s: %s\n", program.c_str(), o.scenario.c_str(),
                         why.c_str());
            return 2;
        }
        const auto problems = check_scenario(scenario_text, o.scenario);
        for (const auto& p : problems) std::fprintf(stderr, "%s: %s\n", program.c_str(), p.c_str());
        if (!problems.empty()) {
            std::fprintf(stderr, "%s: the scenario has %zu bad line%s; the board was not started\n", program.c_str(),
                         problems.size(), problems.size() == 1 ? "" : "s");
            return 2;
        }
    }
    if (enter_board_namespace() != 0) {
        std::fprintf(stderr, "[launcher] cannot enter a private IPC namespace: %s\n", std::strerror(errno));
        return 1;
    }
    if (o.program == "quillon" && board_net::enter_board_network(err) != 0) {
        std::fprintf(stderr, "[launcher] %s\n", err.c_str());
        return 1;
    }
    const bool fresh = o.root.empty();
    if (fresh) {
        prune_fresh_roots(kFreshRootsKept - 1);
        o.root = make_fresh_root();
        if (o.root.empty()) {
            std::fprintf(stderr, "[launcher] cannot create a board folder: %s\n", std::strerror(errno));
            return 1;
        }
    }
    o.root = fs::absolute(o.root).lexically_normal().string();
    // A failed start takes a fresh folder with it.
    auto fail = [&](const std::string& why) {
        if (!why.empty()) std::fprintf(stderr, "[launcher] %s\n", why.c_str());
        cut_board_power();
        if (fresh) {
            std::error_code ec;
            fs::remove_all(o.root, ec);
        }
        return 1;
    };
    if (lock_board_root(o.root) != 0) {
        if (errno == EWOULDBLOCK)
            std::fprintf(stderr, "[launcher] the board folder %s is in use by another launcher\n", o.root.c_str());
        else
            std::fprintf(stderr, "[launcher] cannot lock the board folder %s: %s\n", o.root.c_str(),
                         std::strerror(errno));
        return fail("");
    }
    ::setenv("BOARD_ROOT", o.root.c_str(), 1);
    bfs::reload_root();

    BoardOptions b;
    b.root = o.root;
    b.standin = BOARD_STANDIN_PATH;
    b.rtsp_server = BOARD_RTSP_SERVER_PATH;
    b.rear_camera = o.rear_camera;
    if (prepare_board_root(b, err) != 0) return fail(err);
    if (power_up_board_root(o.root, err) != 0) return fail(err);
    if (!o.scenario.empty() && bfs::write_file_atomic("/scenario", scenario_text) != 0)
        return fail("cannot copy the scenario to the board folder");
    // The card in its slot (the scenario's card on a new board) and the
    // boot scripts' mount of it.
    if (board_card::prepare_card_slot(err) != 0) return fail(err);
    if (board_touch::make_fifo() != 0) return fail("cannot create the touch input " + std::string(board_touch::kTouchDevice));
#ifdef BOARD_HAVE_CARD
    if (!bfs::exists(board_card::LAYOUT_FILE) && board_card::write_layout(board_card::default_layout()) != 0)
        return fail("cannot write the card's region table");
#endif
#ifdef BOARD_HAVE_SOUND
    // Every program of the board finds the board's sound card through it.
    std::string alsa = board_sound::install(o.root);
    if (alsa.empty()) return fail("cannot install the board's sound configuration");
    ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
#endif
    board_scenario::mark_board_start();
    std::printf("[launcher] board root %s\n", o.root.c_str());

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (start_board_group() < 0) return fail("cannot start the board's process group");
    if (o.program == "quillon") {
        std::string capture = find_peer(o.install, "board-net-capture");
        int qrc = capture.empty() ? 1 : board_net::run_quillon(o.install, capture, o.duration, g_stopped);
        cut_board_power();
        std::printf("[launcher] board root kept at %s\n", o.root.c_str());
        return qrc;
    }
    std::vector<Peer> peers;
    const Peer* micom = nullptr;
    for (const char* name : {"board-gps-peer", "board-micom-peer", "board-accel-peer", "board-report-peer"}) {
        std::string path = find_peer(o.install, name);
        if (path.empty()) continue;
        Peer p;
        p.name = name;
        if (!start_peer(path, o.root, p)) return fail(std::string(name) + " did not report ready within 10 s");
        std::printf("[launcher] %s ready\n", name);
        peers.push_back(p);
    }
    for (const auto& p : peers)
        if (p.name == "board-micom-peer") micom = &p;
    std::fflush(stdout);

    pid_t viewer = -1;
    if (o.window) {
        std::string path = find_peer(o.install, "board-viewer");
        if (path.empty()) std::fprintf(stderr, "[launcher] no board-viewer built: no window\n");
        else viewer = start_program({path, "--root", o.root, "--window"}, "", {});
    }
    LauncherEvents events;
    // A line that ends a hold wakes the launcher for the lines after it.
    if (!g_output.open([&events](std::string_view line) {
            if (events.holds().saw(line)) board_wait::process().wake();
        }))
        std::fprintf(stderr, "[launcher] the device's output is not watched: %s\n", std::strerror(errno));
    int rc = 0;
    if (o.program != "frontend") {
        std::string program = (fs::path(o.install) / "bin" / o.program).string();
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "[launcher] %s is not built\n", program.c_str());
            rc = 1;
        } else {
            rc = run_frontend(o, program, micom, events);
        }
    } else {
        std::string frontend = (fs::path(o.install) / "bin" / "frontend").string();
        bool with_frontend = !o.recorder_only && ::access(frontend.c_str(), X_OK) == 0;
        rc = with_frontend ? run_frontend(o, frontend, micom, events) : run_recorder(o, events);
    }
    if (board_group() > 0) {
        // What is left of the board stops in order, then the group goes.
        if (viewer > 0) stop_child(viewer, 3000);
        for (auto it = peers.rbegin(); it != peers.rend(); ++it) stop_child(it->pid, 3000);
        stop_group_rest(3000);
        cut_board_power();
    }
    g_output.finish();
    const auto open = open_recordings();
    if (!open.empty()) {
        std::printf("[launcher] %zu recording%s left under an open name:", open.size(), open.size() == 1 ? "" : "s");
        for (const auto& n : open) std::printf(" %s", n.c_str());
        std::printf("\n");
    }
    std::printf("[launcher] board root kept at %s\n", o.root.c_str());
    if (rc == 0 && g_screenshot_failed) rc = 1;
    return rc;
}
