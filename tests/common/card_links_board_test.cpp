// The whole board on a card folder that holds links out of it and FIFOs under
// the names the device reads at start (settings, debug switches, the sensors'
// tuning files, the log folder): every program of the board refuses them with
// a log line and starts as usual, and a folder outside the board, watched
// with inotify for the whole run, is neither opened nor changed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every file below a folder with its content.
std::map<std::string, std::string> contents(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) out[e.path().string()] = readFile(e.path());
    return out;
}

TEST(CardLinksBoard, LinksOutOfTheCardAndFifosAreRefusedAndNothingOutsideIsTouched) {
    char tmpl[] = "/tmp/card-links-board.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl, root = dir / "board", outside = dir / "outside", card = root / "mnt/SD0";
    fs::create_directories(outside / "logs");
    fs::create_directories(card / "SYSTEM");
    std::ofstream(outside / "secret") << "host\n";
    for (int i = 1; i <= 5; ++i) std::ofstream(outside / "logs" / ("2025010" + std::to_string(i) + "_080000.SYSLOG")) << i;
    fs::create_directory_symlink(outside / "logs", card / "SYSLOG");
    fs::create_symlink(outside / "secret", card / "SYSTEM/sysenv.cfg");
    fs::create_symlink(outside / "secret", card / "HM1375.cfg");
    ASSERT_EQ(::mkfifo((card / "SYSTEM/debug.xml").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((card / "NT142.cfg").c_str(), 0644), 0);
    const auto before = contents(outside);

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, outside.c_str(), IN_ALL_EVENTS), 0);
    ASSERT_GE(inotify_add_watch(watch, (outside / "logs").c_str(), IN_ALL_EVENTS), 0);

    // The recording's start shows that the programs got past their start.
    std::ofstream(dir / "scenario.txt") << "0 wait [NOR FILE  OPEN] /mnt/SD0/NORMAL/\n";
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string out = (dir / "launcher.log").string();
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> args{LAUNCHER_PATH, "--install", INSTALL_DIR, "--root", root.string(),
                                      "--scenario", (dir / "scenario.txt").string(), "--duration", "40"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(LAUNCHER_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 240 * 10 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << readFile(dir / "launcher.log");
    const std::string launcher = readFile(dir / "launcher.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << launcher;
    EXPECT_NE(launcher.find("[NOR FILE  OPEN] /mnt/SD0/NORMAL/"), std::string::npos) << launcher;

    // Nothing outside was opened, listed, made, changed or removed.
    std::vector<std::string> events;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            events.push_back(std::to_string(e->mask) + " " + (e->len ? e->name : "(the folder)"));
            p += sizeof(inotify_event) + e->len;
        }
    }
    ::close(watch);
    EXPECT_TRUE(events.empty()) << events.size() << " events outside, the first " << events.front();
    EXPECT_EQ(contents(outside), before);

    // Each name is refused with a log line of the program that met it.
    const std::string device = readFile(root / "log/device.log");
    for (const char* name : {"SYSLOG", "SYSTEM/sysenv.cfg", "HM1375.cfg"})
        EXPECT_NE(device.find("card path " + (card / name).string() + " refused: a link"), std::string::npos)
            << name;
    for (const char* name : {"SYSTEM/debug.xml", "NT142.cfg"})
        EXPECT_NE(device.find("card path " + (card / name).string() + " refused: not a regular file or folder"),
                  std::string::npos)
            << name;
    // The links and FIFOs are left as they were, but for the settings: read
    // as missing, they were written anew, as a file of the card in the
    // link's place.
    EXPECT_TRUE(fs::is_symlink(card / "SYSLOG"));
    EXPECT_TRUE(fs::is_fifo(card / "SYSTEM/debug.xml"));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(card / "SYSTEM/sysenv.cfg")));
    if (!HasFailure()) fs::remove_all(dir);
}

}  // namespace
