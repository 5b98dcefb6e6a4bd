// The launcher as a user meets it before any board starts: its help, its
// answers to bad arguments and bad scenarios, and the board folders it leaves
// in the temporary folder.
#include "board/launcher/board_prepare.h"
#include "board/launcher/launcher_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// status starts at -1, which no exit code can equal, since those run from 0 to 255. A launcher
// ended by a signal also reports -1.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the launcher with TMPDIR pointing at tmp, and the environment
// changes given ("NAME=value" sets, "NAME" unsets).
Outcome launcher(const std::vector<std::string>& args, const fs::path& tmp, const std::vector<std::string>& env = {}) {
    // Runs the program in a child, waits for it without a time limit, then reads what it wrote.
    // Output goes to files rather than pipes, so the child cannot stall on a full pipe while the
    // parent sits in waitpid.
    Outcome r;
    // Both files lie in the folder the child gets as TMPDIR. Their names do not begin with
    // "dashcam-board.", so board_folders() passes over them, and O_TRUNC empties them at each run,
    // so a second call in one test does not see the text of the first.
    const fs::path out = tmp / "out.txt", err = tmp / "err.txt";
    pid_t pid = fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, 1);
        dup2(e, 2);
        setenv("TMPDIR", tmp.c_str(), 1);
        // These come after TMPDIR is set, so an entry for TMPDIR would win. The split is at the
        // first '=': "A=b=c" sets A to "b=c".
        for (const auto& e : env) {
            const size_t eq = e.find('=');
            if (eq == std::string::npos) unsetenv(e.c_str());
            else setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
        }
        // The pointers borrow the strings in args, which stay alive until the execv. The closing
        // null tells execv where the list ends.
        std::vector<char*> argv{const_cast<char*>(LAUNCHER_PATH)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(LAUNCHER_PATH, argv.data());
        // Reached only when execv fails. 127 is the shell's code for a command not found and
        // differs from the 0 and 2 the tests expect. _exit skips the exit handlers and stdio
        // buffers copied by fork, so pending test output is not written twice.
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    auto slurp = [](const fs::path& p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
}

// Searches again one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa". Callers compare with 1 to catch a message printed twice, which a plain find
// would miss.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

int board_folders(const fs::path& tmp) {
    int n = 0;
    // rfind with position 0 tries just the start of the name. A plain file with that prefix would
    // count as well.
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("dashcam-board.", 0) == 0) ++n;
    return n;
}

class LauncherCli : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. If it fails, the assert ends SetUp and the test body is not run.
        char tmpl[] = "/tmp/launcher-cli.XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        tmp = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(tmp, ec);
    }
    fs::path tmp;
};

}  // namespace

TEST_F(LauncherCli, HelpNamesEveryOptionAndScenarioSubject) {
    Outcome r = launcher({"--help"}, tmp);
    EXPECT_EQ(r.status, 0);
    for (const char* w : {"--install", "--root", "--scenario", "--duration", "--no-rear-camera", "--recorder-only",
                          "--power-cut", "--screenshot", "--window", "--program", "--help"})
        EXPECT_NE(r.out.find(w), std::string::npos) << w;
    for (const char* w : {"gps ", "micom ", "gsensor ", "lane ", "motion ", "rearcam ", "report ", "ui ", "touch ",
                          "power ", "flasher ", "fix | loss | silence", "voltage VOLTS", "impact [G] [x|y|z]", "send ID [VALUE"})
        EXPECT_NE(r.out.find(w), std::string::npos) << w;
    EXPECT_EQ(board_folders(tmp), 0);
    // Each subject once.
    for (const char* w : {"\n  flasher ", "\n  gps ", "\n  card "}) EXPECT_EQ(count(r.out, w), 1u) << w;
    EXPECT_NE(r.out.find("usage: board-launcher --install DIR [options]"), std::string::npos) << r.out;
}

// A command that gives --install itself (scripts/run) has the help name it,
// without an --install of the user's.
TEST_F(LauncherCli, HelpThroughACommandThatGivesTheInstallFolder) {
    Outcome r = launcher({"--install", INSTALL_DIR, "--help"}, tmp, {"BOARD_LAUNCHER_COMMAND=scripts/run"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: scripts/run [options]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("--install"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("--recorder-only"), std::string::npos);
}

TEST_F(LauncherCli, BadArgumentsAreNamed) {
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--install", INSTALL_DIR, "--duration", "-5"}, "--duration wants a positive number of seconds, not \"-5\""},
        {{"--install", INSTALL_DIR, "--duration", "abc"}, "--duration wants a positive number of seconds, not \"abc\""},
        {{"--install", INSTALL_DIR, "--duration", "0"}, "not \"0\""},
        {{"--install", INSTALL_DIR, "--duration"}, "--duration needs a value"},
        {{"--install", INSTALL_DIR, "--bogus"}, "unknown option \"--bogus\""},
        {{"--install", INSTALL_DIR, "--program", "nothing"}, "not \"nothing\""},
        {{"--duration", "5"}, "--install DIR is missing"},
        {{"--install", "/nonexistent/install"}, "not an install folder"},
        {{"--install", INSTALL_DIR, "--scenario", "/nonexistent/scenario"},
         "cannot read the scenario /nonexistent/scenario: No such file or directory"},
    };
    for (const auto& c : cases) {
        Outcome r = launcher(c.args, tmp);
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(board_folders(tmp), 0) << c.message;
    }
}

// What the options ask of the host and it cannot give is refused before the
// board starts, with the reason: no board folder is made and nothing runs.
TEST_F(LauncherCli, WhatTheHostCannotGiveIsRefusedBeforeTheBoardStarts) {
    std::ofstream(tmp / "file") << "not a folder\n";
    fs::create_directories(tmp / "folder");
    std::ofstream(tmp / "secret") << "0 gps fix\n";
    fs::permissions(tmp / "secret", fs::perms::none);
    // Root passes permission bits, so as root the file can still be read and no refusal can be
    // expected. The probe leaves that case's message empty and the loop skips it.
    const bool root_reads_all = ::access((tmp / "secret").c_str(), R_OK) == 0;
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);  // nobody writes it: a read would wait for ever
    const std::string in = INSTALL_DIR;
    // env holds the changes launcher() makes for one case. The --window case unsets three display
    // variables, because a value inherited from the desktop running the tests could otherwise give
    // it a display.
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string message;
    } cases[] = {
        {{"--install", in, "--root", (tmp / "file").string(), "--duration", "5"}, {},
         "--root " + (tmp / "file").string() + " is not a folder"},
        {{"--install", in, "--scenario", (tmp / "folder").string(), "--duration", "5"}, {},
         "cannot read the scenario " + (tmp / "folder").string() + ": it is a folder, not a file"},
        {{"--install", in, "--scenario", (tmp / "secret").string(), "--duration", "5"}, {},
         root_reads_all ? "" : "cannot read the scenario " + (tmp / "secret").string() + ": Permission denied"},
        {{"--install", in, "--scenario", (tmp / "fifo").string(), "--duration", "5"}, {},
         "cannot read the scenario " + (tmp / "fifo").string() + ": it is not a regular file"},
        {{"--install", in, "--window", "--duration", "5"}, {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"},
         "--window needs a display"},
        {{"--install", in, "--screenshot", (tmp / "missing/shot.png").string(), "--duration", "5"}, {},
         "--screenshot " + (tmp / "missing/shot.png").string() + ": its folder " + (tmp / "missing").string() +
             " cannot be used: No such file or directory"},
        {{"--install", in, "--screenshot", (tmp / "file/shot.png").string(), "--duration", "5"}, {},
         (tmp / "file").string() + " is not a folder"},
        {{"--install", in, "--screenshot", (tmp / "folder").string(), "--duration", "5"}, {},
         "--screenshot " + (tmp / "folder").string() + " is a folder"},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) continue;  // root reads every file
        SCOPED_TRACE(c.message);
        Outcome r = launcher(c.args, tmp, c.env);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("board root"), std::string::npos) << r.out;
        EXPECT_EQ(board_folders(tmp), 0);
    }
    // 'n' is the first letter of "not a folder"; an emptied or missing file would give end of file
    // instead.
    EXPECT_EQ(std::ifstream(tmp / "file").peek(), 'n');  // the file given as --root is left as it was
}

TEST_F(LauncherCli, BadScenarioLinesAreReportedOnceBeforeTheBoardStarts) {
    std::ofstream(tmp / "s.txt") << "# a drive\n"
                                    "0 gsensor rest\n"
                                    "5 gps fixx\n"
                                    "\n"
                                    "7 weather rain\n"
                                    "soon micom acc off\n"
                                    "9 micom voltage lots\n"
                                    "12 touch 480 10\n"
                                    "20 micom acc off\n";
    Outcome r = launcher({"--install", INSTALL_DIR, "--scenario", (tmp / "s.txt").string(), "--duration", "5"}, tmp);
    EXPECT_EQ(r.status, 2);
    const std::string s = (tmp / "s.txt").string();
    for (const char* line : {":3: \"gps fixx\"", ":5: unknown subject \"weather\"", ":6: not \"<seconds>",
                             ":7: \"micom voltage lots\"", ":8: \"touch 480 10\""})
        EXPECT_EQ(count(r.err, s + line), 1u) << line << "\n" << r.err;
    EXPECT_EQ(count(r.err, s + ":2:"), 0u);
    EXPECT_EQ(count(r.err, s + ":9:"), 0u);
    EXPECT_NE(r.err.find("5 bad lines; the board was not started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("board root"), std::string::npos);
    EXPECT_EQ(board_folders(tmp), 0);
}

TEST(ScenarioCheck, EveryDocumentedFormPasses) {
    // Calls the checker directly, without a child process. An empty result means no problem. The
    // touch lines pin the limits: 479 271 passes, while 272 as y is refused below.
    const char* good =
        "0 gps fix\n1 gps loss\n2 gps silence\n"
        "0 micom acc on\n0 micom acc 0\n0 micom dcjack off\n0 micom powerkey 1\n0 micom voltage 11.9\n"
        "0 micom temperature -10\n"
        "0 gsensor rest\n0 gsensor vibrate\n0 gsensor vibrate 0.1\n0 gsensor bump 0.4\n0 gsensor impact\n"
        "0 gsensor impact 2.5\n0 gsensor impact 2.5 z\n"
        "0 lane drift left\n0 lane drift right 4\n0 lane center\n0 lane center 2.5\n"
        "0 motion front\n0 motion rear 6\n0 rearcam in\n0 rearcam out\n"
        "0 report rcamout\n0 report 0x20 naviin\n"
        "0 ui manual\n0 ui send 2026\n0 ui send 2023 2\n0 ui send 2042 /mnt/SD0/NORMAL/20260101_000000_N2.avi\n"
        "0 touch 0 0\n0 touch 479 271\n0 power cut\n"
        "0 flasher all 0 3\n0 flasher mtd 1\n"
        "0 wait READY\n3 wait EVT FILES = 0\n";
    EXPECT_TRUE(board_launch::check_scenario(good, "s").empty());
    const char* bad[] = {"0 gps", "0 gps fix now", "0 micom acc maybe", "0 micom voltage", "0 micom brightness 3",
                         "0 gsensor impact 2 w", "0 gsensor shake", "0 gsensor bump x", "0 lane drift up",
                         "0 lane drift left -1", "0 motion side", "0 rearcam", "0 report nothing",
                         "0 ui send", "0 ui send x", "0 ui cancel", "0 touch 10", "0 touch -1 5", "0 touch 5 272",
                         "0 power on", "0 flasher all", "0 flasher disk 0", "0 flasher mtd 300", "0 flasher mtd 0 900",
                         "0 wait", "-3 gps fix", "12"};
    for (const char* line : bad) {
        auto p = board_launch::check_scenario(line, "s");
        ASSERT_EQ(p.size(), 1u) << line;
        EXPECT_EQ(p[0].rfind("s:1: ", 0), 0u) << p[0];
    }
}

TEST_F(LauncherCli, FreshBoardFoldersAreKeptToTheNewestAndNeverOneInUse) {
    ::setenv("TMPDIR", tmp.c_str(), 1);
    std::vector<std::string> made;
    // Folder i is dated 10 - i hours back: made[0] 10 hours, made[5] 5 hours. Made within moments
    // of each other, they would otherwise have no clear order for the pruning.
    for (int i = 0; i < 6; ++i) {
        made.push_back(board_launch::make_fresh_root());
        ASSERT_FALSE(made.back().empty());
        // Distinct ages, oldest first.
        fs::last_write_time(fs::path(made.back()) / ".dashcam-board",
                            fs::file_time_type::clock::now() - std::chrono::hours(10 - i));
    }
    // A folder that is not ours, and the oldest one in use by a launcher.
    fs::create_directories(tmp / "dashcam-board.other");
    fs::create_directories(fs::path(made[0]) / "var");
    // flock belongs to the open file, not to the process, so this lock also conflicts with a
    // second open of the same file from this test. That lets the test stand for a running
    // launcher.
    int fd = ::open((fs::path(made[0]) / "var/launcher.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    // The newest three, made[3] to made[5], stay. Of the other three made[0] is locked, which
    // leaves two to remove, and the result is that number.
    EXPECT_EQ(board_launch::prune_fresh_roots(3), 2);
    EXPECT_TRUE(fs::exists(made[0]));  // in use
    EXPECT_FALSE(fs::exists(made[1]));
    EXPECT_FALSE(fs::exists(made[2]));
    for (int i = 3; i < 6; ++i) EXPECT_TRUE(fs::exists(made[i])) << i;
    // It has the name prefix but no .dashcam-board file inside.
    EXPECT_TRUE(fs::exists(tmp / "dashcam-board.other"));
    ::close(fd);
    // Closing the descriptor gave up the lock. Four folders are left against a limit of three, so
    // the oldest, made[0], goes now.
    EXPECT_EQ(board_launch::prune_fresh_roots(3), 1);
    EXPECT_FALSE(fs::exists(made[0]));
    ::unsetenv("TMPDIR");
}
