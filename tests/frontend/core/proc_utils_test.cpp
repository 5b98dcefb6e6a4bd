// The process, memory and settings-folder utilities.
#include "frontend/core/ProcUtils.h"

#include "common/board_fs.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using testing_board::BoardRoot;

// Waits (bounded) until /proc shows the child as a zombie.
bool waitZombie(pid_t pid) {
    // 500 tries 10 ms apart bound the wait to about five seconds, so a child that never becomes a
    // zombie fails the test instead of hanging it.
    for (int i = 0; i < 500; ++i) {
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE* f = fopen(path, "r");
        // No stat file means the process has already been reaped, so the zombie state can no
        // longer be seen.
        if (!f) return false;
        char buf[512] = {};
        size_t n = fread(buf, 1, sizeof buf - 1, f);
        fclose(f);
        buf[n] = 0;
        // The program name stands in parentheses and may itself contain spaces or a ')', so the
        // search starts from the end. After the last ')' come a space and then the state letter,
        // which is why p[2] is read.
        const char* p = strrchr(buf, ')');
        if (p && p[2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(ProcessAlive, RunningZombieAndReapedChild) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child sleeps until the SIGKILL below. If a signal handler ever returned it from
        // pause(), _exit would end it without running the parent's remaining tests or exit
        // handlers.
        pause();
        _exit(0);
    }
    struct Case { const char* stage; int alive; };
    // The start time makes a pid unambiguous: the kernel may reuse a number, but the new process
    // starts at another time. A start that is off by one therefore has to read as not alive
    // although the pid exists.
    uint64_t start = processStartTime(pid);
    EXPECT_NE(start, 0u);
    EXPECT_EQ(isProcessAlive(pid), 1) << "running";
    EXPECT_EQ(isProcessAlive(pid, start), 1) << "running, same start";
    EXPECT_EQ(isProcessAlive(pid, start + 1), 0) << "a pid of another process";

    // The killed child stays a zombie until waitpid below collects it. The kill takes effect
    // asynchronously, so the zombie state must be awaited before it is checked.
    kill(pid, SIGKILL);
    ASSERT_TRUE(waitZombie(pid));
    EXPECT_EQ(isProcessAlive(pid), 0) << "zombie";
    EXPECT_EQ(isProcessAlive(pid, start), 0) << "zombie";

    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(isProcessAlive(pid), 0) << "reaped";
    EXPECT_EQ(isProcessAlive(pid, start), 0) << "reaped";
    EXPECT_EQ(processStartTime(pid), 0u);

    // For kill() these numbers mean the own process group and all processes that may be signalled,
    // so a check must not mistake them for a living process.
    for (pid_t bad : {0, -1}) EXPECT_EQ(isProcessAlive(bad), 0) << bad;
    EXPECT_EQ(isProcessAlive(getpid()), 1);
}

TEST(ProcessByName, FindsThisProgramByItsBaseName) {
    char exe[4096];
    // readlink does not terminate the string, so one byte is kept free for the zero written below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(n, 0);
    exe[n] = 0;
    // The test runs as a path with folders; the name behind the last '/'
    // finds it.
    const char* base = strrchr(exe, '/') + 1;
    pid_t found = getProcIdByName(base);
    // Any positive pid will do, since another process with the same program name may be running
    // too.
    EXPECT_GT(found, 0);
    EXPECT_EQ(getProcIdByName("no-such-program-here"), -1);
}

TEST(Memory, FiguresOfThisProcess) {
    // Both start at an impossible value, so a figure that was never filled in fails the checks.
    // Resident memory is part of the virtual size, hence size is at least rss.
    int rss = -5, size = -5;
    EXPECT_EQ(getProcessMemory(&rss, &size), 1);
    EXPECT_GT(rss, 0);
    EXPECT_GE(size, rss);
    EXPECT_GT(getMemTotal(), rss);
    testing::internal::CaptureStdout();
    printMemoryUsage();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VIRT : "), std::string::npos);
    EXPECT_NE(out.find(" KByte %MEM : "), std::string::npos);
}

// Every character of seps separates on its own, and empty pieces between separators are dropped:
// \",10,,FF,\" gives 10 and FF. The tokens are appended, so \"kept\" has to stay in front.
TEST(SplitTokens, Table) {
    struct Case { const char* text; const char* seps; std::vector<std::string> want; };
    const Case cases[] = {
        {",10,,FF,", ",", {"10", "FF"}},
        {"", ",", {}},
        {",,,", ",", {}},
        {"a", ",", {"a"}},
        {" 0x10\t0x20  0x30 ", " \t", {"0x10", "0x20", "0x30"}},
        {"x;y,z", ",;", {"x", "y", "z"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> tokens{"kept"};
        splitTokens(c.text, tokens, c.seps);
        std::vector<std::string> want{"kept"};
        want.insert(want.end(), c.want.begin(), c.want.end());
        EXPECT_EQ(tokens, want) << '"' << c.text << '"';
    }
}

TEST(NoEraseMarker, ReadsBackInTheBaseItWasWrittenIn) {
    BoardRoot board;
    // The value is written and read as hexadecimal: 16 is stored as 10 and would come back as 10
    // if it were read as decimal. 0x1234 stands last because the file content is checked after the
    // loop.
    for (int v : {0, 1, 9, 10, 16, 255, 0x1234}) {
        ASSERT_EQ(writeNoEraseMarker(v), 0);
        EXPECT_EQ(readNoEraseMarker(), v) << v;
    }
    EXPECT_EQ(board.read("/mnt/SD0/no_erase_firmware.txt"), "1234");
    bfs::unlink("/mnt/SD0/no_erase_firmware.txt");
    // 0 is a valid marker, so a missing file and an empty one both need -1 to be told apart from
    // it.
    EXPECT_EQ(readNoEraseMarker(), -1);
    board.write("/mnt/SD0/no_erase_firmware.txt", "");
    EXPECT_EQ(readNoEraseMarker(), -1);
}

TEST(VersionFile, OneLineReplacingTheFile) {
    BoardRoot board;
    // The old text is longer than the new line, so anything left of it would show up in the
    // comparison.
    board.write("/mnt/SD0/ver.cfg", "old text\nold line two\n");
    ASSERT_EQ(writeVersionFile("%s-%d", "V1.2", 7), 0);
    EXPECT_EQ(board.read("/mnt/SD0/ver.cfg"), "V1.2-7\n");
}

TEST(SysinfoTime, MTimeAndModifiedWindow) {
    BoardRoot board;
    // A missing file has time 0 and never counts as modified, not even when asked about time 0.
    EXPECT_EQ(getSysinfoMTime(), 0);
    EXPECT_EQ(isSysinfoModified(0), 0);
    board.write("/mnt/SD0/SYSTEM/sysenv.cfg", "x");
    // Access and modification time are set to fixed values, so the window can be checked to the
    // second. The bound is inclusive: a file changed at 1000000 counts as modified since 1000000
    // but not since 1000001.
    struct timespec times[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, board.host("/mnt/SD0/SYSTEM/sysenv.cfg").c_str(), times, 0), 0);
    EXPECT_EQ(getSysinfoMTime(), 1000000);
    EXPECT_EQ(isSysinfoModified(999999), 1);
    EXPECT_EQ(isSysinfoModified(1000000), 1);
    EXPECT_EQ(isSysinfoModified(1000001), 0);
}

// gtest builds a new fixture for each test, so each starts with its own board and a settings
// folder of one file and one subfolder, enough to show that copies go down the tree.
class SystemDir : public testing::Test {
protected:
    BoardRoot board;
    void SetUp() override {
        board.write("/mnt/SD0/SYSTEM/sysenv.cfg", "settings");
        board.write("/mnt/SD0/SYSTEM/sub/calib.txt", "1 2 3");
    }
};

TEST_F(SystemDir, BackupReplacesAStaleCopyAndRestoreBringsItBack) {
    // Copying over an existing folder would merge the two and let stale.txt survive, to be
    // restored to the card later. The backup therefore has to remove the old copy first.
    board.write("/tmp/SYSTEM/stale.txt", "from an older run");
    board.write("/tmp/SYSTEM/sysenv.cfg", "old settings");
    ASSERT_EQ(backupSystemDir(), 0);
    EXPECT_FALSE(board.exists("/tmp/SYSTEM/stale.txt"));
    EXPECT_EQ(board.read("/tmp/SYSTEM/sysenv.cfg"), "settings");
    EXPECT_EQ(board.read("/tmp/SYSTEM/sub/calib.txt"), "1 2 3");

    // The format empties the card.
    ASSERT_EQ(removeBoardTree("/mnt/SD0/SYSTEM"), 0);
    ASSERT_FALSE(board.exists("/mnt/SD0/SYSTEM"));
    ASSERT_EQ(restoreSystemDir(), 0);
    EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/sysenv.cfg"), "settings");
    EXPECT_EQ(board.read("/mnt/SD0/SYSTEM/sub/calib.txt"), "1 2 3");
    auto cmds = board.log_lines("commands.log");
    bool sawBackup = false;
    // The log may hold other commands too, so the copy command is searched for in each line.
    for (auto& l : cmds) sawBackup |= l.find("/bin/cp -a /mnt/SD0/SYSTEM /tmp") != std::string::npos;
    EXPECT_TRUE(sawBackup);
}

TEST_F(SystemDir, NoRestoreAfterAFailedBackup) {
    // A backup of a card without a settings folder fails and leaves no copy,
    // so a stale one is not restored either.
    board.write("/tmp/SYSTEM/sysenv.cfg", "stale settings");
    ASSERT_EQ(removeBoardTree("/mnt/SD0/SYSTEM"), 0);
    EXPECT_EQ(backupSystemDir(), -1);
    EXPECT_FALSE(board.exists("/tmp/SYSTEM"));
    EXPECT_EQ(restoreSystemDir(), -1);
    EXPECT_FALSE(board.exists("/mnt/SD0/SYSTEM"));

    // A copy placed by someone else after the failure is not trusted.
    board.write("/tmp/SYSTEM/sysenv.cfg", "stale settings");
    // The result of the last backup is remembered, so a folder merely lying in /tmp/SYSTEM is not
    // enough for a restore.
    EXPECT_EQ(restoreSystemDir(), -1);
    EXPECT_FALSE(board.exists("/mnt/SD0/SYSTEM/sysenv.cfg"));
}

TEST_F(SystemDir, RestoreWithoutACopyCopiesNothing) {
    ASSERT_EQ(backupSystemDir(), 0);
    // Here the backup succeeded but its copy is gone. The restore has to look for the folder as
    // well as at the remembered result, and must not create an empty settings folder on the card.
    ASSERT_EQ(removeBoardTree("/tmp/SYSTEM"), 0);
    ASSERT_EQ(removeBoardTree("/mnt/SD0/SYSTEM"), 0);
    EXPECT_EQ(restoreSystemDir(), -1);
    EXPECT_FALSE(board.exists("/mnt/SD0/SYSTEM"));
}

TEST_F(SystemDir, TreeOperationsStayInsideTheBoardRoot) {
    // A link inside the folder to a host file outside the board: copied as a
    // link, removed as a link; the host file stays.
    std::string decoy = board.path() + "/../i17-decoy-" + std::to_string(getpid());
    FILE* f = fopen(decoy.c_str(), "w");
    ASSERT_TRUE(f);
    fputs("host", f);
    fclose(f);
    ASSERT_EQ(symlink(decoy.c_str(), board.host("/mnt/SD0/SYSTEM/link").c_str()), 0);
    ASSERT_EQ(backupSystemDir(), 0);
    struct stat st{};
    // lstat looks at the link itself. stat would follow it and report the host file, hiding a copy
    // that had been turned into a regular file.
    ASSERT_EQ(lstat(board.host("/tmp/SYSTEM/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(removeBoardTree("/tmp/SYSTEM"), 0);
    ASSERT_EQ(removeBoardTree("/mnt/SD0/SYSTEM"), 0);
    ASSERT_EQ(stat(decoy.c_str(), &st), 0);
    // Four bytes is the length of \"host\", so the file behind the link was neither deleted nor
    // emptied.
    EXPECT_EQ(st.st_size, 4);
    // The file lies outside the board's folder, so the test removes it itself.
    unlink(decoy.c_str());
}

TEST(LogLine, TagAndMessageFlushed) {
    char buf[256] = {};
    FILE* f = fmemopen(buf, sizeof buf, "w");
    ASSERT_TRUE(f);
    // The buffer is read before fclose, so the text is there only if writeLogLine flushes the
    // stream itself. The search begins at the space before the tag because other text precedes it
    // on the line.
    writeLogLine(f, "CARD", "format %d\n", 3);
    std::string line(buf);
    fclose(f);
    EXPECT_NE(line.find(" [CARD] format 3\n"), std::string::npos) << line;
}

}  // namespace
