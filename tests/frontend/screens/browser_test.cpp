// The browser's names, lists and pages, the player's time and progress
// arithmetic, and the keep sequence on a card folder.
#include "frontend/screens/BrowserCtrl.h"
#include "frontend/screens/KeepCtrl.h"
#include "frontend/screens/PlayerCtrl.h"

#include "common/board_fs.h"
#include "tests/support/board_root.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <csignal>
#include <filesystem>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using testing_board::BoardRoot;

// Candidate names for the filter test: seven are recordings and nine break one rule each, such as
// a dash for the first underscore, a seven-digit date, a seven-digit time, a two-digit camera
// number or text before or after the name. Letter case varies on purpose, since N2.AVI, n2.avi and
// E1.Avi must all pass.
const char* const kNames[] = {
    "20260101_120000_N1.avi", "20260101_120000_N2.AVI", "20260101_120000_n2.avi", "20260101-120000_N2.avi",
    "20260101_120000_N1xavi", "20260101_120000_X1.avi", "20260101_120000_M2.avi", "20260101_120000_E22.avi",
    "2026011_120000_N1.avi",  "20260101_1200000_N1.avi", "20260101_120000_A1.avi.part", ".20260101_120000_N1.avi",
    "20260101_120000_P1.avi", "20260101_120000_A2.avi", "20260101_120000_E1.Avi", "x20260101_120000_N1.avi",
};

// Runs the same names through grep and through isRecordingName and compares the two lists as text.
// Both keep the input order, so a difference shows which name the two sides judge differently.
TEST(BrowserNames, FilterAgreesWithGrep) {
    BoardRoot board;
    std::string list;
    for (const char* n : kNames) list += std::string(n) + "\n";
    board.write("/names.txt", list);
    const std::string grep = testing_board::run_capture(
        "grep -Ei '^[0-9]{8}_[0-9]{6}(_N|_P|_E|_A|_M)[0-9]{1}[.]avi$' '" + board.host("/names.txt") + "'");
    std::string ours;
    for (const char* n : kNames)
        if (browser::isRecordingName(n)) ours += std::string(n) + "\n";
    // The comparison alone would also pass if both sides were empty, so the three direct checks
    // below pin one accepted and two refused names.
    EXPECT_EQ(ours, grep);
    EXPECT_TRUE(browser::isRecordingName("20260101_120000_N2.AVI"));
    EXPECT_FALSE(browser::isRecordingName("20260101-120000_N2.avi"));
    EXPECT_FALSE(browser::isRecordingName("20260101_120000_N1xavi"));
}

// The parser rewrites the digits with colons and returns letter plus camera digit as the kind; a
// name of another shape makes it return false.
TEST(BrowserNames, PartsAndCameras) {
    std::string d, t, k;
    ASSERT_TRUE(browser::parseFileName("20260314_091502_E2.avi", d, t, k));
    EXPECT_EQ(d, "2026:03:14");
    EXPECT_EQ(t, "09:15:02");
    EXPECT_EQ(k, "E2");
    EXPECT_FALSE(browser::parseFileName("junk.avi", d, t, k));
    struct {
        const char* path;
        bool two;
    } cases[] = {
        {"/mnt/SD0/NORMAL/20260101_120000_N2.avi", true},  {"/mnt/SD0/NORMAL/20260101_120000_n2.avi", true},
        {"/mnt/SD0/MYFOLDER/20260101_120000_M2.avi", true}, {"/mnt/SD0/NORMAL/20260101_120000_N1.avi", false},
        // A folder or a date holding "N2" is not the file's own kind.
        {"/mnt/SD0/N2/20260101_120000_N1.avi", false},       {"/mnt/SD0/EVENT/20260102_120000_E1.avi", false},
    };
    for (const auto& c : cases) EXPECT_EQ(browser::isTwoChannel(c.path), c.two) << c.path;
}

// Pages hold four entries and are addressed by the index of their first entry, not by a page
// number. Nine recordings give starts 0, 4 and 8, so the last page starts at 8; eight fill two
// pages exactly, so it starts at 4 and no empty third page appears.
TEST(BrowserPages, OpensOnTheLastPageAndWraps) {
    struct {
        int n, last, pages;
    } cases[] = {{0, 0, 0}, {4, 0, 1}, {5, 4, 2}, {9, 8, 3}, {8, 4, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(browser::lastPageStart(c.n), c.last) << c.n;
        EXPECT_EQ(browser::pageCount(c.n), c.pages) << c.n;
    }
    // With no recordings both directions stay at 0, so no negative start comes out of an empty
    // list.
    EXPECT_EQ(browser::nextPageStart(0, 0), 0);
    EXPECT_EQ(browser::prevPageStart(0, 0), 0);
    EXPECT_EQ(browser::nextPageStart(0, 4), 0);  // one page: stays
    EXPECT_EQ(browser::nextPageStart(4, 5), 0);  // page 2 of 2 -> 1
    EXPECT_EQ(browser::prevPageStart(0, 5), 4);  // page 1 -> 2
    // Three steps forward from page 3 of 3: 3 -> 1 -> 2 -> 3.
    int s = 8;
    // The start goes 8, 0, 4, 8: the step from 8 would reach 12, past the nine entries, and wraps
    // to 0.
    for (int i = 0; i < 3; ++i) s = browser::nextPageStart(s, 9);
    EXPECT_EQ(s, 8);
    // Three steps back on two pages end one page away.
    s = 4;
    // With five entries the start goes 4, 0, 4, 0, wrapping from the first page to the last one.
    for (int i = 0; i < 3; ++i) s = browser::prevPageStart(s, 5);
    EXPECT_EQ(s, 0);
}

void touch(BoardRoot& b, const std::string& p, size_t size = 10) { b.write(p, std::string(size, 'r')); }

// NORMAL also holds two entries that must not be listed: one with a dash in its name, and a folder
// whose name is a perfect recording name. That leaves 2 files in NORMAL, 1 in MYFOLDER, 3 in EVENT
// and 1 in PARK, the 7 expected from listAll.
TEST(BrowserLists, FoldersAllTabAndEventWindow) {
    BoardRoot board;
    touch(board, "/mnt/SD0/NORMAL/20260101_120000_N2.avi");
    touch(board, "/mnt/SD0/NORMAL/20260101_110000_N1.avi");
    touch(board, "/mnt/SD0/NORMAL/20260101-130000_N1.avi");  // still being written
    bfs::mkdirs("/mnt/SD0/NORMAL/20260101_140000_N1.avi");     // a folder
    touch(board, "/mnt/SD0/MYFOLDER/20260101_120000_M2.avi");
    touch(board, "/mnt/SD0/EVENT/20260101_115959_E2.avi");
    touch(board, "/mnt/SD0/EVENT/20260101_120010_E2.avi");
    touch(board, "/mnt/SD0/EVENT/20260101_120011_E2.avi");
    touch(board, "/mnt/SD0/PARK/20260101_100000_P1.avi");

    EXPECT_EQ(browser::listFolder("/mnt/SD0/NORMAL"),
              (std::vector<std::string>{"/mnt/SD0/NORMAL/20260101_110000_N1.avi",
                                        "/mnt/SD0/NORMAL/20260101_120000_N2.avi"}));
    EXPECT_TRUE(browser::listFolder("/mnt/SD0/MANUAL").empty());  // missing folder
    const auto all = browser::listAll();
    ASSERT_EQ(all.size(), 7u);
    // The merged list is ordered by the time in the name, across folders: the PARK file of 10:00
    // comes first although its folder sorts last by path.
    EXPECT_EQ(all[0], "/mnt/SD0/PARK/20260101_100000_P1.avi");
    // The copy right before the recording of the same second.
    EXPECT_EQ(all[3], "/mnt/SD0/MYFOLDER/20260101_120000_M2.avi");
    EXPECT_EQ(all[4], "/mnt/SD0/NORMAL/20260101_120000_N2.avi");

    time_t from = 0, to = 0;
    ASSERT_TRUE(browser::getFileNameTime("20260101_115959_E2.avi", from));
    ASSERT_TRUE(browser::getFileNameTime("20260101_120010_E2.avi", to));
    EXPECT_EQ(to - from, 11);
    // Both ends of the window count: 11:59:59 and 12:00:10 are the limits themselves and are
    // listed, while 12:00:11 is one second too late.
    const auto window = browser::listFolder("/mnt/SD0/EVENT", true, from, to);
    EXPECT_EQ(window, (std::vector<std::string>{"/mnt/SD0/EVENT/20260101_115959_E2.avi",
                                                "/mnt/SD0/EVENT/20260101_120010_E2.avi"}));
}

TEST(BrowserNames, NameTimeFollowsTheZonesOwnDaylightRule) {
    const char* old = std::getenv("TZ");
    // Copied before setenv runs, because changing the variable may invalidate the text getenv
    // pointed to. Afterwards the old pointer is only tested for null.
    const std::string saved = old ? old : "";
    setenv("TZ", "Europe/Berlin", 1);
    // The C library takes over a changed TZ for local time conversion here, so this follows each
    // change of the variable, also the restoring one at the end.
    tzset();
    time_t t = 0;
    // 12:00 in July is 10:00 UTC in Berlin (summer time).
    ASSERT_TRUE(browser::getFileNameTime("20260701_120000_N1.avi", t));
    EXPECT_EQ(t, 1782900000);
    ASSERT_TRUE(browser::getFileNameTime("20260101_120000_N1.avi", t));
    // 12:00 in January is 11:00 UTC, one hour ahead instead of two. A fixed offset would get one
    // of the two dates wrong by 3600 seconds.
    EXPECT_EQ(t, 1767265200);
    if (old) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

TEST(PlayerTimes, TimesAndProgress) {
    // The first argument is microseconds per frame, the second the frame count: 33333 * 1800 =
    // 59,999,400 microseconds, cut down to 59 whole seconds.
    EXPECT_EQ(player::totalSeconds(33333, 1800), 59);
    EXPECT_EQ(player::timeText(59), "00:59");
    // Half of 59 is 29.5, also cut down, hence 29.
    EXPECT_EQ(player::timeText(player::elapsedSeconds(50, 59)), "00:29");
    EXPECT_EQ(player::totalSeconds(0, 1800), 0);  // an unreadable header
    // 66666 * 108000 = 7,199,928,000 microseconds, which needs 64-bit arithmetic. The text below
    // keeps counting minutes past 59 instead of moving to hours.
    EXPECT_EQ(player::totalSeconds(66666, 108000), 7199);  // past 32 bits
    EXPECT_EQ(player::timeText(7199), "119:59");
    EXPECT_EQ(player::timeText(-3), "00:00");
    EXPECT_EQ(player::elapsedSeconds(50, 0), 0);
    struct {
        long pos;
        int clamped, width;
    } cases[] = {{0, 0, 4}, {-5, 0, 4}, {1, 1, 4}, {50, 50, 200}, {99, 99, 396}, {100, 100, 400}, {1000000, 100, 400}};
    // The bar is four pixels wide per percent, with the position clamped to 0..100 first. Position
    // 0 still gives 4, the same width as position 1, so the bar never vanishes; the ball follows
    // the bar's end at a fixed offset.
    for (const auto& c : cases) {
        EXPECT_EQ(player::clampPosition(c.pos), c.clamped) << c.pos;
        EXPECT_EQ(player::barWidth(static_cast<int32_t>(c.pos)), c.width) << c.pos;
        EXPECT_EQ(player::ballX(static_cast<int32_t>(c.pos)), c.width + player::kBallOffset);
    }
    // A file of unknown length (total 0) can always be controlled; a known
    // one not in its first second nor its last two.
    EXPECT_TRUE(player::controlsTakeTouch(true, 0, 0));
    EXPECT_FALSE(player::controlsTakeTouch(true, 60, 0));
    EXPECT_FALSE(player::controlsTakeTouch(true, 60, 59));
    EXPECT_TRUE(player::controlsTakeTouch(true, 60, 30));
    // The same 60 and 0 that are refused above are accepted once the first argument is false.
    EXPECT_TRUE(player::controlsTakeTouch(false, 60, 0));
}

// ---- keep -------------------------------------------------------------------------------------------

struct KeepCase {
    const char* what;
    std::vector<std::pair<std::string, size_t>> folder;  // MYFOLDER before
    uint64_t area;
    // What the askFull callback returns if the sequence calls it; a case with asked false must get
    // its result without it.
    keep::Answer answer;
    keep::Result result;
    std::vector<std::string> after;  // MYFOLDER after (regular files)
    // Whether the question may be put at all, so a needless question fails the case just as a
    // missing one does.
    bool asked;
};

// Gives the names in the order scan returns them; the expected lists in the cases are compared in
// that same order.
std::vector<std::string> folderFiles() { return keep::scan(keep::kFolder, "").files; }

TEST(Keep, PlannerCases) {
    const std::string src = "/mnt/SD0/NORMAL/20260101_120000_N2.avi";
    const std::string kept = "20260101_120000_M2.avi";
    // The recording has 5000 bytes. With 5000 already kept and an area of 10000 the sum only
    // equals the area, which counts as full and asks. For "no", 9000 + 5000 is too much; dropping
    // the two oldest leaves 3000 + 5000 = 8000, which fits, so the third stays. In the last case
    // M1 blocks M2: the second decides, not the camera digit.
    const KeepCase cases[] = {
        {"fits", {{"20250101_000000_M1.avi", 100}}, 10000, keep::Answer::None, keep::kCopied,
         {"20250101_000000_M1.avi", kept}, false},
        {"exact fit asks", {{"20250101_000000_M1.avi", 5000}}, 10000, keep::Answer::Yes, keep::kCopiedAfterEmpty,
         {kept}, true},
        {"yes empties the .avi files", {{"20250101_000000_M1.avi", 6000}, {"notes.txt", 100}}, 10000, keep::Answer::Yes,
         keep::kCopiedAfterEmpty, {kept, "notes.txt"}, true},
        {"no removes the oldest",
         {{"20250101_000000_M1.avi", 3000}, {"20250102_000000_M1.avi", 3000}, {"20250103_000000_M1.avi", 3000}},
         10000, keep::Answer::No, keep::kCopiedAfterReplace, {"20250103_000000_M1.avi", kept}, true},
        {"time-out deletes nothing", {{"20250101_000000_M1.avi", 9500}}, 10000, keep::Answer::None, keep::kNotKept,
         {"20250101_000000_M1.avi"}, true},
        {"empty folder fits", {}, 10000, keep::Answer::None, keep::kCopied, {kept}, false},
        {"area 0", {{"20250101_000000_M1.avi", 10}}, 0, keep::Answer::Yes, keep::kError, {"20250101_000000_M1.avi"},
         false},
        {"larger than the area", {{"20250101_000000_M1.avi", 10}}, 4000, keep::Answer::No, keep::kError,
         {"20250101_000000_M1.avi"}, false},
        {"already kept at that second", {{"20260101_120000_M1.avi", 10}}, 100000, keep::Answer::Yes, keep::kNotKept,
         {"20260101_120000_M1.avi"}, false},
    };
    // A new board for each case, so no file of one case counts towards the space of the next.
    for (const auto& c : cases) {
        BoardRoot board;
        board.write(src, std::string(5000, 'v'));
        board.write("/mnt/SD0/NORMAL/other.txt", "x");
        bfs::mkdirs(keep::kFolder);
        for (const auto& [n, size] : c.folder) board.write(std::string(keep::kFolder) + "/" + n, std::string(size, 'k'));
        bfs::mkdirs("/mnt/SD0/MYFOLDER/.hidden");
        bool asked = false;
        keep::Env env;
        env.playing = src;
        env.areaBytes = c.area;
        // Stands in for the question on the screen: it notes that it was called and answers at
        // once.
        env.askFull = [&] {
            asked = true;
            return c.answer;
        };
        EXPECT_EQ(keep::run(env), c.result) << c.what;
        EXPECT_EQ(asked, c.asked) << c.what;
        EXPECT_EQ(folderFiles(), c.after) << c.what;
        // Nothing outside MYFOLDER changes, nor its folders.
        EXPECT_EQ(board.read(src), std::string(5000, 'v')) << c.what;
        EXPECT_TRUE(board.exists("/mnt/SD0/NORMAL/other.txt")) << c.what;
        EXPECT_TRUE(board.exists("/mnt/SD0/MYFOLDER/.hidden")) << c.what;
        // The results for a made copy are the positive ones; only then is there a file to compare
        // byte by byte.
        if (c.result > 0) {
            int st = 0;
            testing_board::run_capture("cmp '" + board.host(src) + "' '" + board.host("/mnt/SD0/MYFOLDER/" + kept) + "'",
                                       &st);
            EXPECT_EQ(st, 0) << c.what;
        }
        // Checked after failures and refusals too: no half-written copy may stay under its
        // temporary name.
        EXPECT_FALSE(board.exists("/mnt/SD0/MYFOLDER/" + kept + ".part")) << c.what;
    }
}

// Runs the keep sequence in a child process and returns its result (or
// kError - 1 when the child failed). unprivileged: the child may not write
// what it does not own, also when the tests run as root: root's child gives
// up root for the "nobody" user, to whom the card's root-owned folders are
// not its own. maxFileBytes: the child's file-size limit (a card that fills
// up in the middle of the copy).
int keepInChild(const keep::Env& env, bool unprivileged, long maxFileBytes) {
    // A child is needed because giving up root and lowering the hard file-size limit can't be
    // undone by an unprivileged process, and would affect the tests that follow.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Groups and group id go first, since after setuid the process no longer has the right to
        // change them.
        if (unprivileged && ::geteuid() == 0 &&
            (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            _exit(250);
        if (maxFileBytes > 0) {
            std::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
            struct rlimit lim {static_cast<rlim_t>(maxFileBytes), static_cast<rlim_t>(maxFileBytes)};
            if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(251);
        }
        // An exit status carries only 0 to 255, so the result is shifted by one to let -1 through
        // as 0, and the parent shifts it back. _exit skips the exit handlers and buffered output
        // inherited from the test program.
        _exit(keep::run(env) + 1);
    }
    int st = 0;
    // A child killed by a signal also lands here, so a crash can't pass for a keep error.
    if (pid < 0 || ::waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return keep::kError - 1;
    // 250 and 251 mean that the child's setup failed before the keep sequence started.
    if (WEXITSTATUS(st) >= 250) return keep::kError - 1;
    return WEXITSTATUS(st) - 1;
}

TEST(Keep, AFailedCopyReportsAnErrorAndLeavesNoPart) {
    struct Case {
        const char* what;
        bool unprivileged;
        mode_t folderMode;
        long maxFileBytes;
        keep::Result result;
    };
    // The 3000-byte limit lies below the recording's 5000, so the copy starts and then fails. The
    // last case shows that the unprivileged child can succeed, so the first one fails because of
    // the folder's mode.
    const Case cases[] = {
        {"read-only MYFOLDER", true, 0555, 0, keep::kError},
        {"card full in the middle of the copy", false, 0755, 3000, keep::kError},
        // The same child reads the recording and writes where it may.
        {"MYFOLDER open to all", true, 0777, 0, keep::kCopied},
    };
    for (const Case& c : cases) {
        BoardRoot board;
        // The child without privilege must reach the card's folders.
        ASSERT_EQ(chmod(board.path().c_str(), 0755), 0);
        const std::string src = "/mnt/SD0/EVENT/20260101_120000_E1.avi";
        board.write(src, std::string(5000, 'v'));
        bfs::mkdirs(keep::kFolder);
        ASSERT_EQ(chmod(board.host(keep::kFolder).c_str(), c.folderMode), 0);
        keep::Env env;
        env.playing = src;
        // Ample for 5000 bytes in an empty folder, so the question never comes up and askFull can
        // stay unset.
        env.areaBytes = 100000;
        EXPECT_EQ(keepInChild(env, c.unprivileged, c.maxFileBytes), c.result) << c.what;
        // Gives the owner write permission back, without which a user other than root can't remove
        // entries from the folder.
        chmod(board.host(keep::kFolder).c_str(), 0755);
        // A failure leaves nothing in MYFOLDER, no kept copy and no part of
        // one; the recording itself is untouched.
        std::vector<std::string> left;
        // Reads the folder directly instead of through keep::scan, so a leftover of whatever name
        // is seen.
        for (const auto& e : std::filesystem::directory_iterator(board.host(keep::kFolder)))
            left.push_back(e.path().filename().string());
        if (c.result == keep::kError) {
            EXPECT_TRUE(left.empty()) << c.what << ": " << (left.empty() ? "" : left.front());
        } else {
            EXPECT_EQ(left, std::vector<std::string>{"20260101_120000_M1.avi"}) << c.what;
        }
        EXPECT_EQ(board.read(src), std::string(5000, 'v')) << c.what;
    }
}

// The area has plenty of room, so the refusal comes from the file already being a kept copy and
// not from lack of space.
TEST(Keep, ACopyIsNeverKeptAgainNorReplaced) {
    BoardRoot board;
    const std::string copy = "/mnt/SD0/MYFOLDER/20260101_120000_M1.avi";
    board.write(copy, "old");
    keep::Env env;
    env.playing = copy;
    env.areaBytes = 100000;
    EXPECT_EQ(keep::run(env), keep::kNotKept);
    // The copy routine refuses an existing name.
    board.write("/mnt/SD0/a.avi", "new");
    // Called directly, past the checks of keep::run, to show that copyFile itself returns -1 for a
    // taken name and leaves the old contents in place.
    EXPECT_EQ(keep::copyFile("/mnt/SD0/a.avi", copy), -1);
    EXPECT_EQ(board.read(copy), "old");
}

}  // namespace
