// board-launcher: runs the device on a simulated board.
//
//   board-launcher --install DIR [--root DIR] [--scenario FILE]
//                  [--duration SECONDS] [--no-rear-camera] [--recorder-only]
//                  [--screenshot PNG] [--window] [--program NAME]
//
// Prepares a board root (a fresh folder unless --root names one) with the
// card's region table and the sound card's ALSA configuration, marks the
// board's start, copies the scenario, starts the board's peers that are built
// (board-gps-peer, board-micom-peer, board-accel-peer, board-report-peer),
// and runs the device from the install
// folder in its own IPC namespace. When the install folder has bin/frontend,
// frontend runs (and starts the recorder as on the board) until the board
// powers off or resets (the microcontroller peer writes var/power), Ctrl-C or
// the end of --duration. Without bin/frontend, or with --recorder-only, the
// launcher runs bin/vextor itself and stands in for frontend on queue A: it
// sends the configuration burst and MSG_UI_CFG_COMPLETE, prints the
// recorder's messages, and on Ctrl-C or at the end of --duration sends
// MSG_POWER_OFF_ALL_INSTANTLY and waits for MSG_UI_CLOSED_VEXTOR.
//
// --program updater runs the firmware upgrade program bin/updater in
// frontend's place, watched the same way.
//
// --screenshot writes the screen (frame buffer over the video layer, as the
// board-viewer composes it) to a PNG before the device is stopped; --window
// shows it live in a window beside the device.
//
// --program quillon runs the streaming test program instead of the device,
// in the board's own network namespace (eth0 one end of a veth pair, a
// capture on the other end writing var/net/capture.pcap).
//
// Nothing of the host is removed or changed; the board root stays for a look.
#include "board/launcher/board_prepare.h"
#include "board/launcher/ui_peer.h"
#include "board/net/board_net.h"
#include "board/net/quillon_board.h"
#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#ifdef BOARD_HAVE_SOUND
#include "board/sound/board_sound.h"
#endif
#ifdef BOARD_HAVE_CARD
#include "board/card/card_regions.h"
#endif

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace board_launch;

namespace {

std::atomic<bool> g_stop{false};

void on_signal(int) { g_stop.store(true); }

void usage() {
    std::fprintf(stderr,
                 "usage: board-launcher --install DIR [--root DIR] [--scenario FILE] [--duration SECONDS]"
                 " [--no-rear-camera] [--recorder-only] [--screenshot PNG] [--window] [--program frontend|updater|quillon]\n");
}

struct Options {
    std::string install;
    std::string root;
    std::string scenario;
    double duration = 0;  // 0: until Ctrl-C
    bool rear_camera = true;
    bool recorder_only = false;
    std::string screenshot;
    bool window = false;
    std::string program = "frontend";  // the program of the install folder that runs
};

bool parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--install") {
            if (!value(o.install)) return false;
        } else if (a == "--root") {
            if (!value(o.root)) return false;
        } else if (a == "--scenario") {
            if (!value(o.scenario)) return false;
        } else if (a == "--duration") {
            if (!value(v)) return false;
            char* end = nullptr;
            o.duration = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end || o.duration < 0) return false;
        } else if (a == "--no-rear-camera") {
            o.rear_camera = false;
        } else if (a == "--recorder-only") {
            o.recorder_only = true;
        } else if (a == "--screenshot") {
            if (!value(o.screenshot)) return false;
        } else if (a == "--window") {
            o.window = true;
        } else if (a == "--program") {
            if (!value(o.program) || (o.program != "frontend" && o.program != "updater" && o.program != "quillon"))
                return false;
        } else {
            return false;
        }
    }
    return !o.install.empty();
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

void take_screenshot(const Options& o);

// frontend's requests that the scenario makes while the launcher stands in
// for it: "<t> ui manual" (a manual event, 2026) and "<t> ui send <id>
// [value|path]" (any command to MSGQ_SYSTEM; a value that begins
// with "/" is sent as the text, e.g. "ui send 2042 /mnt/SD0/NORMAL/<name>"
// plays that recording).
void post_ui_requests(std::vector<board_scenario::Event>& pending) {
    double now = board_scenario::elapsed_s();
    while (!pending.empty() && pending.front().at_s <= now) {
        const auto& e = pending.front();
        int32_t id = 0, value = 0;
        std::string text;  // a path ("ui send 2042 /mnt/SD0/NORMAL/<name>") goes in the text field
        if (!e.args.empty() && e.args[0] == "manual") {
            id = MSG_UI_MANUAL_EVENT;
        } else if (e.args.size() >= 2 && e.args[0] == "send") {
            id = static_cast<int32_t>(std::strtol(e.args[1].c_str(), nullptr, 10));
            if (e.args.size() >= 3 && e.args[2].rfind('/', 0) == 0)
                text = e.args[2];
            else if (e.args.size() >= 3)
                value = static_cast<int32_t>(std::strtol(e.args[2].c_str(), nullptr, 10));
        } else {
            std::fprintf(stderr, "[launcher] scenario line %d: unknown ui request\n", e.line);
        }
        if (id > 0 && !text.empty()) {
            std::printf("[launcher] -> %d %s (scenario)\n", id, text.c_str());
            msgq_message m{};
            m.mtype = MSGQ_SYSTEM;
            m.id = id;
            if (msgq_set_text(&m, text) != 0 || msgq_send(&m) != 0)
                std::fprintf(stderr, "[launcher] scenario line %d: %d not sent\n", e.line, id);
        } else if (id > 0) {
            std::printf("[launcher] -> %d (scenario)\n", id);
            MSGQ_POST(MSGQ_SYSTEM, id, value, 0);
        }
        pending.erase(pending.begin());
    }
}

// The recorder with the launcher in frontend's place. Returns the exit code.
int run_recorder(const Options& o) {
    if (msgq_open() < 0) return 1;
    if (board_ui_peer::create_segments() != 0) std::fprintf(stderr, "[launcher] shared memory not created\n");
    board_ui_peer::Settings s;
    s.camera_count = o.rear_camera ? 2 : 1;

    pid_t pid = start_program({fs::path(o.install) / "bin" / "vextor"}, o.install,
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
    int64_t end = o.duration > 0 ? bclock::mono_ms() + static_cast<int64_t>(o.duration * 1000) : INT64_MAX;
    int status = 0;
    std::vector<board_scenario::Event> ui = board_scenario::events_of("ui");
    while (!g_stop.load() && bclock::mono_ms() < end) {
        post_ui_requests(ui);
        board_ui_peer::wait_for(-1, 100, nullptr, print);
        if (wait_child(pid, 0, &status)) {
            std::printf("[launcher] vextor ended by itself (%s %d)\n", WIFEXITED(status) ? "status" : "signal",
                        WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
            return 1;
        }
    }
    take_screenshot(o);
    std::printf("[launcher] -> %d MSG_POWER_OFF_ALL_INSTANTLY\n", MSG_POWER_OFF_ALL_INSTANTLY);
    std::fflush(stdout);
    board_ui_peer::send_power_off_instantly();
    msgq_message m;
    bool closed = board_ui_peer::wait_for(MSG_UI_CLOSED_VEXTOR, 10000, &m, print);
    if (closed) print(m);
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

// Stops frontend and everything it started (its process group: the recorder
// and the programs it ran).
void stop_device(pid_t pid, int timeout_ms) {
    ::kill(-pid, SIGTERM);
    if (!wait_child(pid, timeout_ms, nullptr)) {
        ::kill(-pid, SIGKILL);
        wait_child(pid, 5000, nullptr);
    }
    // The recorder may outlive frontend by a moment; it is in the same group.
    ::kill(-pid, SIGKILL);
}

// The screen as a PNG, composed by the board's viewer.
void take_screenshot(const Options& o) {
    if (o.screenshot.empty()) return;
    std::string viewer = find_peer(o.install, "board-viewer");
    if (viewer.empty()) {
        std::fprintf(stderr, "[launcher] no board-viewer built: no screenshot\n");
        return;
    }
    pid_t pid = start_program({viewer, "--root", bfs::root(), "--png", o.screenshot}, "", {});
    int status = 0;
    if (pid > 0 && wait_child(pid, 10000, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        std::printf("[launcher] screenshot %s\n", o.screenshot.c_str());
    else
        std::fprintf(stderr, "[launcher] screenshot failed\n");
}

int run_frontend(const Options& o, const std::string& frontend) {
    pid_t pid = start_program({frontend}, o.install, {"BOARD_ROOT=" + bfs::root()});
    if (pid < 0) return 1;
    std::printf("[launcher] %s started (pid %d)\n", fs::path(frontend).filename().c_str(), static_cast<int>(pid));
    std::fflush(stdout);
    int status = 0;
    int64_t end = o.duration > 0 ? bclock::mono_ms() + static_cast<int64_t>(o.duration * 1000) : INT64_MAX;
    while (!wait_child(pid, 100, &status)) {
        std::string power = board_power_state();
        if (!power.empty()) {
            // The board is off (or resets): what still runs on it stops now.
            std::printf("[launcher] board power %s\n", power.c_str());
            stop_device(pid, 2000);
            return 0;
        }
        if (g_stop.load() || bclock::mono_ms() >= end) {
            take_screenshot(o);
            stop_device(pid, 15000);
            return 0;
        }
    }
    ::kill(-pid, SIGKILL);
    std::string power = board_power_state();
    if (!power.empty()) {
        std::printf("[launcher] board power %s\n", power.c_str());
        return 0;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, o)) {
        usage();
        return 2;
    }
    o.install = fs::absolute(o.install).lexically_normal().string();
    if (enter_board_namespace() != 0) {
        std::fprintf(stderr, "[launcher] cannot enter a private IPC namespace: %s\n", std::strerror(errno));
        return 1;
    }
    if (o.program == "quillon") {
        std::string err;
        if (board_net::enter_board_network(err) != 0) {
            std::fprintf(stderr, "[launcher] %s\n", err.c_str());
            return 1;
        }
    }
    if (o.root.empty()) o.root = make_fresh_root();
    if (o.root.empty()) {
        std::fprintf(stderr, "[launcher] cannot create a board folder\n");
        return 1;
    }
    o.root = fs::absolute(o.root).lexically_normal().string();
    ::setenv("BOARD_ROOT", o.root.c_str(), 1);
    bfs::reload_root();

    BoardOptions b;
    b.root = o.root;
    b.standin = BOARD_STANDIN_PATH;
    b.rtsp_server = BOARD_RTSP_SERVER_PATH;
    b.rear_camera = o.rear_camera;
    std::string err;
    if (prepare_board_root(b, err) != 0) {
        std::fprintf(stderr, "[launcher] %s\n", err.c_str());
        return 1;
    }
    if (!o.scenario.empty()) {
        std::error_code ec;
        fs::copy_file(o.scenario, fs::path(o.root) / "scenario", fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "[launcher] cannot copy the scenario %s: %s\n", o.scenario.c_str(),
                         ec.message().c_str());
            return 1;
        }
    }
#ifdef BOARD_HAVE_CARD
    if (!bfs::exists(board_card::LAYOUT_FILE) && board_card::write_layout(board_card::default_layout()) != 0) {
        std::fprintf(stderr, "[launcher] cannot write the card's region table\n");
        return 1;
    }
#endif
#ifdef BOARD_HAVE_SOUND
    // Every program of the board finds the board's sound card through it.
    std::string alsa = board_sound::install(o.root);
    if (alsa.empty()) {
        std::fprintf(stderr, "[launcher] cannot install the board's sound configuration\n");
        return 1;
    }
    ::setenv("ALSA_CONFIG_PATH", alsa.c_str(), 1);
#endif
    board_scenario::mark_board_start();
    std::printf("[launcher] board root %s\n", o.root.c_str());

    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    if (o.program == "quillon") {
        std::string capture = find_peer(o.install, "board-net-capture");
        int qrc = capture.empty() ? 1 : board_net::run_quillon(o.install, capture, o.duration, g_stop);
        std::printf("[launcher] board root kept at %s\n", o.root.c_str());
        return qrc;
    }

    std::vector<Peer> peers;
    int rc = 0;
    for (const char* name : {"board-gps-peer", "board-micom-peer", "board-accel-peer", "board-report-peer"}) {
        std::string path = find_peer(o.install, name);
        if (path.empty()) continue;
        Peer p;
        p.name = name;
        if (!start_peer(path, o.root, p)) {
            std::fprintf(stderr, "[launcher] %s did not report ready within 10 s\n", name);
            if (p.pid > 0) stop_child(p.pid, 2000);
            rc = 1;
            break;
        }
        std::printf("[launcher] %s ready\n", name);
        peers.push_back(p);
    }
    std::fflush(stdout);

    pid_t viewer = -1;
    if (rc == 0 && o.window) {
        std::string path = find_peer(o.install, "board-viewer");
        if (path.empty()) std::fprintf(stderr, "[launcher] no board-viewer built: no window\n");
        else viewer = start_program({path, "--root", o.root, "--window"}, "", {});
    }
    if (rc == 0 && o.program != "frontend") {
        std::string program = (fs::path(o.install) / "bin" / o.program).string();
        if (::access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "[launcher] %s is not built\n", program.c_str());
            rc = 1;
        } else {
            rc = run_frontend(o, program);
        }
    } else if (rc == 0) {
        std::string frontend = (fs::path(o.install) / "bin" / "frontend").string();
        bool with_frontend = !o.recorder_only && ::access(frontend.c_str(), X_OK) == 0;
        rc = with_frontend ? run_frontend(o, frontend) : run_recorder(o);
    }
    if (viewer > 0) stop_child(viewer, 3000);
    for (auto it = peers.rbegin(); it != peers.rend(); ++it) stop_child(it->pid, 3000);
    std::printf("[launcher] board root kept at %s\n", o.root.c_str());
    return rc;
}
