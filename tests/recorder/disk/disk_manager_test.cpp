/*
 * Exercises the card manager on a simulated card: paths under /mnt/SD0 lead into a board root on
 * the host, and files get their sizes without the data behind them. A rotation test writes the
 * region layout, places files and only then calls tvl_disk_manage_init, which takes in both. After
 * that, recordings are closed through the tvl_file_created functions and old ones go through
 * disk_housekeeping. Outcomes are read from three sides that must agree: the files on the card,
 * the manager's own list and the messages queued for the user interface. The fixture opens the
 * queues before a test and releases them with the card statistics after it.
 */
#include "recorder/disk/disk.manager.h"

#include "board/card/card_regions.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "recorder/disk/disk_ffat.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/ipc.h>

namespace {

// 64-bit, so that products such as 400 * MiB and the limits compared with them are computed
// without overflow.
constexpr uint64_t MiB = 1024 * 1024;

// A folder of the host outside the board root.
class OutsideFolder {
public:
    // mkdtemp replaces the X's in the array it is given, so tmpl must be a writable array and
    // holds the finished path afterwards.
    OutsideFolder() {
        char tmpl[] = "/tmp/outside-card.XXXXXX";
        path_ = ::mkdtemp(tmpl) ? tmpl : "";
    }
    // The error_code form reports a failed removal without throwing, which a destructor must not
    // do. Links inside the folder are removed as links, not followed.
    ~OutsideFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// GoogleTest builds a new fixture object for each test, so a test starts with its own board root
// and the five empty recording folders.
class DiskTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    void SetUp() override {
        // IPC_PRIVATE asks for new queues instead of looking up a shared key, so test programs
        // running side by side do not read each other's messages.
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
    }
    void TearDown() override {
        // The queues are kernel objects that would outlive the process, so they are removed here
        // and not left to the exit.
        disk_release_card_stats();
        msgq_remove();
    }
    // Messages waiting in MSGQ_UI, in order.
    std::vector<int> ui_messages() {
        // Reading also empties the queue. Tests therefore call this once after the start-up to
        // drop its messages, and each later call returns just what was sent since the one before.
        std::vector<int> ids;
        msgq_message m{};
        while (msgq_recv(&m, MSGQ_UI, 1) > 0) ids.push_back(m.id);
        return ids;
    }
    // Sizes are given in MiB and stored in KiB, so 300 becomes 307200. The EVENT region keeps its
    // default size; a test that needs another one fills in a Layout itself. Call it before
    // tvl_disk_manage_init.
    void layout(uint64_t nor_mib, uint64_t prk_mib = 1024, uint64_t kep_mib = 1024) {
        board_card::Layout l = board_card::default_layout();
        l.kib[PARTS_NOR] = nor_mib * 1024;
        l.kib[PARTS_PRK] = prk_mib * 1024;
        l.kib[PARTS_KEP] = kep_mib * 1024;
        ASSERT_EQ(board_card::write_layout(l), 0);
    }
    // A file of the given apparent size (sparse: the card counts its size).
    void sized(const std::string& p, uint64_t bytes) {
        board.write(p, "RIFF");
        ASSERT_EQ(bfs::truncate(p.c_str(), static_cast<off_t>(bytes)), 0);
    }
    bool exists(const std::string& p) { return board.exists(p); }
    // Gives the manager's list in its own order, not the folder's content. A file can exist and be
    // missing here, which is why tests check both.
    std::vector<std::string> names(int kind) {
        std::vector<std::string> out;
        for (const auto& e : disk_list_snapshot(kind)) out.push_back(e.path);
        return out;
    }
    // i must be a single digit, as it completes the day: 1 gives 20260101. A 0 gives 20260100, no
    // real date but a name that sorts before the others. rest starts with '-' for a recording
    // still open and with '_' for a closed one.
    static std::string nday(int i, const char* rest) { return "/mnt/SD0/NORMAL/2026010" + std::to_string(i) + rest; }
};

// Asks each kind for a new name, first with one camera and then with two, and checks the folder,
// the letter, the channel digit and the one message that goes with it.
TEST_F(DiskTest, OpenNamesCarryKindTimeAndChannelCount) {
    layout(1024);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 1), 1);
    ui_messages();
    struct Case {
        int (*name)(char*);
        const char* folder;
        char letter;
        int message;
    } cases[] = {
        {tvl_file_name_normal, "NORMAL", 'N', MSG_UI_REC_FILE_NOR},
        {tvl_file_name_park, "PARK", 'P', MSG_UI_REC_FILE_MOT},
        {tvl_file_name_event, "EVENT", 'E', MSG_UI_REC_FILE_EVT},
        {tvl_file_name_manual, "MANUAL", 'A', MSG_UI_REC_FILE_EVT},
    };
    // The second pass only writes the rear camera's attribute file and does not start the manager
    // again, so the expected change from 1 to 2 shows that the camera is looked up when a name is
    // made, not taken from the 1 given at the start.
    for (int rear : {0, 1}) {
        if (rear) board.write(REAR_CAMERA_CHECK_ATTR, "1\n");
        for (const auto& c : cases) {
            char buf[DISK_NAME_SIZE];
            ASSERT_EQ(c.name(buf), 1);
            std::regex re(std::string("/mnt/SD0/") + c.folder + "/[0-9]{8}-[0-9]{6}_" + c.letter + (rear ? "2" : "1") +
                          "\\.avi");
            EXPECT_TRUE(std::regex_match(buf, re)) << buf;
            // Comparing the whole vector also catches a message sent twice. MANUAL shares the
            // message of EVENT.
            EXPECT_EQ(ui_messages(), std::vector<int>{c.message});
            EXPECT_EQ(disk_last_channels(), rear ? 2 : 1);
        }
    }
}

// Closing a recording has three ends: renamed and listed, removed because it is too small or
// discarded, or left alone with 0 returned. The cases differ in which of these also send a
// message.
TEST_F(DiskTest, ClosingRenamesListsOrRemoves) {
    layout(1024);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    ui_messages();
    struct Case {
        const char* name;
        // The limit is 100 KiB, or 102400 bytes: a file of 102399 is removed and one of exactly
        // 102400 is kept.
        uint64_t size;
        int discard;
        bool kept;
    } cases[] = {
        {"20260101-100000_N2.avi", 102399, 0, false},
        {"20260101-100100_N2.avi", 102400, 0, true},
        {"20260101-100200_N2.avi", 500000, 1, false},  // discarded by the writer
    };
    for (const auto& c : cases) {
        std::string p = std::string("/mnt/SD0/NORMAL/") + c.name;
        sized(p, c.size);
        EXPECT_EQ(tvl_file_created_normal(p.c_str(), c.discard), 1) << c.name;
        // The closed name has '_' where the open one has '-', so 20260101-100100_N2.avi becomes
        // 20260101_100100_N2.avi.
        std::string closed = disk_closed_name(p);
        EXPECT_FALSE(exists(p)) << c.name;
        EXPECT_EQ(exists(closed), c.kept) << c.name;
        // The end is announced for removed files as well, since the user interface was told of the
        // start and waits for an end.
        EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_NOREND}) << c.name;
    }
    EXPECT_EQ(names(DISK_KIND_NORMAL), std::vector<std::string>{"/mnt/SD0/NORMAL/20260101_100100_N2.avi"});
    // Other kinds announce their own ends.
    sized("/mnt/SD0/PARK/20260101-100000_P1.avi", 200000);
    sized("/mnt/SD0/EVENT/20260101-100000_E1.avi", 200000);
    // Below the size limit, so this one is removed. The call still returns 1 and still announces
    // the end, with the message that events use.
    sized("/mnt/SD0/MANUAL/20260101-100000_A1.avi", 1000);
    EXPECT_EQ(tvl_file_created_motion("/mnt/SD0/PARK/20260101-100000_P1.avi"), 1);
    EXPECT_EQ(tvl_file_created_event("/mnt/SD0/EVENT/20260101-100000_E1.avi"), 1);
    EXPECT_EQ(tvl_file_created_manual("/mnt/SD0/MANUAL/20260101-100000_A1.avi"), 1);
    EXPECT_EQ(ui_messages(), (std::vector<int>{MSG_UI_REC_FILE_MOTEND, MSG_UI_REC_FILE_EVTEND, MSG_UI_REC_FILE_EVTEND}));
    EXPECT_TRUE(exists("/mnt/SD0/PARK/20260101_100000_P1.avi"));
    EXPECT_TRUE(exists("/mnt/SD0/EVENT/20260101_100000_E1.avi"));
    EXPECT_FALSE(exists("/mnt/SD0/MANUAL/20260101-100000_A1.avi"));
    EXPECT_EQ(names(DISK_KIND_PARK), std::vector<std::string>{"/mnt/SD0/PARK/20260101_100000_P1.avi"});
    // A path without '-' keeps its name and is not announced; a missing file neither.
    sized("/mnt/SD0/NORMAL/20260101_110000_N2.avi", 200000);
    EXPECT_EQ(tvl_file_created_normal("/mnt/SD0/NORMAL/20260101_110000_N2.avi", 0), 0);
    EXPECT_EQ(tvl_file_created_normal("/mnt/SD0/NORMAL/20260101-120000_N2.avi", 0), 0);
    EXPECT_TRUE(exists("/mnt/SD0/NORMAL/20260101_110000_N2.avi"));
    EXPECT_TRUE(ui_messages().empty());
    // A too-small file that cannot be removed (here a folder in its place)
    // still ends its recording for the user interface.
    ASSERT_EQ(bfs::mkdirs("/mnt/SD0/EVENT/20260101-130000_E1.avi"), 0);
    // Here 0 comes with a message, unlike the two calls above: the recording did end, and only the
    // removal failed.
    EXPECT_EQ(tvl_file_created_event("/mnt/SD0/EVENT/20260101-130000_E1.avi"), 0);
    EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_EVTEND});
}

// When the closed name is taken, the time in it moves on second by second until a free name is
// found, and the files already there keep their content.
TEST_F(DiskTest, ClosingNeverReplacesAnExistingRecording) {
    layout(1024);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    // The clock was set back: the closed names of two files meet.
    board.write("/mnt/SD0/NORMAL/20260101_235959_N2.avi", "older recording");
    board.write("/mnt/SD0/NORMAL/20260102_000000_N2.avi", "another one");
    // Its own closed name 20260101_235959 is taken, and so is the next second, which carries over
    // midnight to 20260102_000000. The file must end up as 20260102_000001.
    sized("/mnt/SD0/NORMAL/20260101-235959_N2.avi", 300000);
    EXPECT_EQ(tvl_file_created_normal("/mnt/SD0/NORMAL/20260101-235959_N2.avi", 0), 1);
    EXPECT_EQ(board.read("/mnt/SD0/NORMAL/20260101_235959_N2.avi"), "older recording");
    EXPECT_EQ(board.read("/mnt/SD0/NORMAL/20260102_000000_N2.avi"), "another one");
    ASSERT_TRUE(exists("/mnt/SD0/NORMAL/20260102_000001_N2.avi"));
    EXPECT_EQ(std::filesystem::file_size(board.host("/mnt/SD0/NORMAL/20260102_000001_N2.avi")), 300000u);
    // The list must hold the name the file finally got, or rotation would later look for the wrong
    // file.
    auto listed = names(DISK_KIND_NORMAL);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "/mnt/SD0/NORMAL/20260102_000001_N2.avi"), listed.end());
}

// Two names full of shell syntax go through the two ways of closing. Both must be handled as plain
// text by file calls, with no command run from them.
TEST_F(DiskTest, FileNamesNeverReachAShell) {
    layout(1024);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 1), 1);
    const std::string evil = "/mnt/SD0/NORMAL/x-$(touch pwned);touch pwned2`touch pwned3`.avi";
    // 1000 bytes is under the size limit, so this name takes the removal path. The second one,
    // with 200000 bytes, takes the rename path.
    sized(evil, 1000);
    EXPECT_EQ(tvl_file_created_normal(evil.c_str(), 0), 1);
    EXPECT_FALSE(exists(evil));
    const std::string evil2 = "/mnt/SD0/NORMAL/20260101-000000_N1 $(touch pwned).avi";
    sized(evil2, 200000);
    EXPECT_EQ(tvl_file_created_normal(evil2.c_str(), 0), 1);
    EXPECT_TRUE(exists("/mnt/SD0/NORMAL/20260101_000000_N1 $(touch pwned).avi"));
    // rfind with position 0 matches only at the start of a name. The renamed recording has pwned
    // in the middle of its name and so does not count as a hit.
    for (const auto& e : std::filesystem::recursive_directory_iterator(board.path()))
        EXPECT_NE(e.path().filename().string().rfind("pwned", 0), 0u) << e.path();
    // A relative name given to touch would land in the working directory of the test, which lies
    // outside the board root searched above.
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_TRUE(board.refused().empty());
}

// The files are written out of date order and mixed with near misses: one still open with '-', one
// with the letter of another kind, wrong characters in place of the dot and a further ending after
// .avi. Letter case does not matter, so n2.AVI is listed.
TEST_F(DiskTest, ScanListsClosedRecordingsOldestFirst) {
    layout(4096);
    for (const char* n : {"20260102_080000_N2.avi", "20260101_080000_N1.avi", "20260103_080000_n2.AVI",
                          "20260104-080000_N2.avi", "notes.txt", "20260105_080000_P2.avi", "20260101_000019_N2;avi",
                          "20260101_000019_N2xavi", "20260101_000019_N2.avi.txt"})
        board.write(std::string("/mnt/SD0/NORMAL/") + n, "x");
    board.write("/mnt/SD0/MYFOLDER/20260101_080000_M2.avi", "x");
    board.write("/mnt/SD0/MYFOLDER/holiday.avi", "x");
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    EXPECT_EQ(names(DISK_KIND_NORMAL),
              (std::vector<std::string>{"/mnt/SD0/NORMAL/20260101_080000_N1.avi", "/mnt/SD0/NORMAL/20260102_080000_N2.avi",
                                        "/mnt/SD0/NORMAL/20260103_080000_n2.AVI"}));
    // MYFOLDER does not ask for the name pattern: holiday.avi is listed next to the dated
    // recording.
    EXPECT_EQ(names(DISK_KIND_MYFOLDER).size(), 2u);
    EXPECT_TRUE(names(DISK_KIND_PARK).empty());
}

// The names of other files are logged as what they are: a line feed or an
// escape sequence in a name cannot end the recorder's line or forge one.
TEST_F(DiskTest, NamesOfOtherFilesAreLoggedWithTheirControlCharactersEscaped) {
    layout(4096);
    board.write("/mnt/SD0/NORMAL/x\n[disk] 20260101_080000_N2.avi removed\x1b[2J", "x");
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The doubled backslashes make the test look for a written-out \n and \x1b in the log. The
    // real line feed at the end of the pattern shows that the line ends after the whole name.
    EXPECT_NE(log.find("= x\\n[disk] 20260101_080000_N2.avi removed\\x1b[2J\n"), std::string::npos) << log;
    // Unescaped, the line feed in the name would put its [disk] at the start of a new line,
    // looking like an entry of the recorder.
    EXPECT_EQ(log.find("\n[disk]"), std::string::npos) << log;
    EXPECT_EQ(log.find("\x1b[2J"), std::string::npos) << log;
}

// Covers a linked file in the list, a linked folder, a link handed over for closing and a link
// standing where a new file would go. In each case the link's target must stay as it was.
TEST_F(DiskTest, LinksAreNeverListedRemovedTruncatedOrOpenedThrough) {
    // Files outside the card, reached through links placed on it.
    OutsideFolder elsewhere;
    const std::string outside = elsewhere.path() + "/precious.avi";
    {
        std::ofstream(outside) << std::string(300000, 'p');
    }
    // Six files of 50 MiB overfill the 300 MiB region, so the start-up has to remove the oldest.
    // The link, with day 00, would be first in line if it were listed.
    layout(300, 300);
    for (int i = 1; i <= 6; ++i) sized(nday(i, "_080000_N2.avi"), 50 * MiB);
    namespace fs = std::filesystem;
    fs::create_symlink(outside, board.host(nday(0, "_080000_N2.avi")));  // the oldest name
    fs::create_directories(elsewhere.path() + "/park");
    // SetUp has already made PARK as a folder, and a link cannot be created over an existing name.
    fs::remove_all(board.host("/mnt/SD0/PARK"));
    fs::create_directory_symlink(elsewhere.path() + "/park", board.host("/mnt/SD0/PARK"));
    {
        std::ofstream(elsewhere.path() + "/park/20250101_080000_P2.avi") << "kept";
    }
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    const auto listed = names(DISK_KIND_NORMAL);
    EXPECT_EQ(std::find(listed.begin(), listed.end(), nday(0, "_080000_N2.avi")), listed.end());
    EXPECT_TRUE(names(DISK_KIND_PARK).empty());
    EXPECT_EQ(fs::file_size(outside), 300000u);
    EXPECT_TRUE(fs::is_symlink(board.host(nday(0, "_080000_N2.avi"))));
    EXPECT_TRUE(fs::exists(elsewhere.path() + "/park/20250101_080000_P2.avi"));
    // A writer handing over a name that is a link: the target is neither cut
    // nor removed.
    const std::string link = "/mnt/SD0/NORMAL/20260110-080000_N2.avi";
    fs::create_symlink(outside, board.host(link));
    // The 1 asks for the recording to be discarded, the request that would do the most harm if it
    // were followed to the target. The link is refused with 0.
    EXPECT_EQ(tvl_file_created_normal(link.c_str(), 1), 0);
    EXPECT_EQ(fs::file_size(outside), 300000u);
    // A name held by a link that leads nowhere is not given to a new file,
    // which would be created at the link's target.
    char buf[DISK_NAME_SIZE];
    ASSERT_EQ(disk_make_name(DISK_KIND_NORMAL, buf), 1);
    const std::string first = buf;
    // An existence check that follows links reports such a name as free, because the target is
    // missing. The name must be tested as a directory entry, or opening it for writing would
    // create the target.
    fs::create_symlink(elsewhere.path() + "/made-through-a-link.avi", board.host(first));
    ASSERT_EQ(disk_make_name(DISK_KIND_NORMAL, buf), 1);
    EXPECT_NE(std::string(buf), first);
}

// Rotation at the start runs until the region is within its limit, not just for one file, and each
// region is judged by its own files.
TEST_F(DiskTest, StartUpRotationRemovesOldestUntilWithinRegion) {
    // NORMAL region of 300 MiB: 200 MiB usable.
    layout(300, 300);
    for (int i = 1; i <= 6; ++i) sized(nday(i, "_080000_N2.avi"), 50 * MiB);
    sized("/mnt/SD0/PARK/20250101_080000_P2.avi", 50 * MiB);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    // 300 MiB less one cluster of 32768 bytes and the 100 MiB reserve leaves 209682432 bytes. Four
    // files of 50 MiB take 209715200, one cluster too many, so a third file has to go.
    EXPECT_EQ(disk_max_bytes(DISK_KIND_NORMAL), 300 * MiB - 32768 - DISK_REGION_RESERVE);
    EXPECT_LE(disk_used_bytes(DISK_KIND_NORMAL), disk_max_bytes(DISK_KIND_NORMAL));
    // 300 MiB of files: three go, as 200 MiB and the folder's cluster are over the limit.
    for (int i = 1; i <= 3; ++i) EXPECT_FALSE(exists(nday(i, "_080000_N2.avi"))) << i;
    for (int i = 4; i <= 6; ++i) EXPECT_TRUE(exists(nday(i, "_080000_N2.avi"))) << i;
    EXPECT_EQ(names(DISK_KIND_NORMAL).size(), 3u);
    // This is the oldest file on the card, but its own region has room, so the shortage in NORMAL
    // must not cost it.
    EXPECT_TRUE(exists("/mnt/SD0/PARK/20250101_080000_P2.avi"));
    EXPECT_TRUE(board.refused().empty());
}

// The same six files as in the start-up test, but closed while the manager runs. Closing itself
// removes nothing; each housekeeping pass then takes away the oldest file, so that a single pass
// stays short.
TEST_F(DiskTest, HousekeepingRemovesOneFilePerPass) {
    layout(300);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    for (int i = 1; i <= 6; ++i) {
        std::string p = nday(i, "-080000_N2.avi");
        sized(p, 50 * MiB);
        ASSERT_EQ(tvl_file_created_normal(p.c_str(), 0), 1);
    }
    disk_housekeeping();
    EXPECT_FALSE(exists(nday(1, "_080000_N2.avi")));
    EXPECT_TRUE(exists(nday(2, "_080000_N2.avi")));
    disk_housekeeping();
    EXPECT_FALSE(exists(nday(2, "_080000_N2.avi")));
    // The third pass removes day 3 and leaves 150 MiB. The fourth finds the region within its
    // limit and must remove nothing, so three files remain.
    disk_housekeeping();
    disk_housekeeping();
    EXPECT_EQ(names(DISK_KIND_NORMAL).size(), 3u);
    EXPECT_LE(disk_used_bytes(DISK_KIND_NORMAL), disk_max_bytes(DISK_KIND_NORMAL));
}

TEST_F(DiskTest, AnHourOfRecordingOnASmallCardStaysInEachRegion) {
    // NORMAL 400 MiB (300 usable), EVENT 250 MiB (150 usable), PARK 1 GiB.
    board_card::Layout l = board_card::default_layout();
    // Filled in by hand because the helper layout() has no parameter for the EVENT region.
    l.kib[PARTS_NOR] = 400 * 1024;
    l.kib[PARTS_EVT] = 250 * 1024;
    l.kib[PARTS_PRK] = 1024 * 1024;
    ASSERT_EQ(board_card::write_layout(l), 0);
    sized("/mnt/SD0/PARK/20251231_230000_P2.avi", 200 * MiB);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    auto name = [](const char* folder, int minute, char letter) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "/mnt/SD0/%s/20260101-%02d%02d00_%c2.avi", folder, 8 + minute / 60, minute % 60, letter);
        return std::string(buf);
    };
    std::vector<std::string> normal_closed, event_closed;
    for (int minute = 0; minute < 60; ++minute) {
        std::string p = name("NORMAL", minute, 'N');
        sized(p, 45 * MiB);
        ASSERT_EQ(tvl_file_created_normal(p.c_str(), 0), 1);
        normal_closed.push_back(disk_closed_name(p));
        // True for minutes 3, 10, 17 and so on to 59, which makes nine events of 40 MiB. Only
        // three of them fit in 150 MiB, so EVENT has to rotate as well.
        if (minute % 7 == 3) {
            std::string e = name("EVENT", minute, 'E');
            sized(e, 40 * MiB);
            ASSERT_EQ(tvl_file_created_event(e.c_str()), 1);
            event_closed.push_back(disk_closed_name(e));
        }
        // A minute is 240 housekeeping passes; a few are enough to catch up.
        for (int pass = 0; pass < 4; ++pass) disk_housekeeping();
        ASSERT_LE(disk_used_bytes(DISK_KIND_NORMAL), disk_max_bytes(DISK_KIND_NORMAL)) << minute;
        ASSERT_LE(disk_used_bytes(DISK_KIND_EVENT), disk_max_bytes(DISK_KIND_EVENT)) << minute;
        // What is left of each folder is its newest files, oldest first removed.
        for (const auto* list : {&normal_closed, &event_closed}) {
            // The walk goes from the newest file to the oldest. Once one is missing, each older
            // one must be missing too; a file found after a gap means that rotation took a newer
            // file first.
            bool newer_all_kept = true;
            for (auto it = list->rbegin(); it != list->rend(); ++it) {
                const bool here = exists(*it);
                ASSERT_FALSE(here && !newer_all_kept) << *it << " kept after a newer file went";
                if (!here) newer_all_kept = false;
            }
        }
        ASSERT_TRUE(exists("/mnt/SD0/PARK/20251231_230000_P2.avi"));
    }
    // Seven files would be 315 MiB, over the limit of 300 MiB less a cluster.
    EXPECT_EQ(names(DISK_KIND_NORMAL).size(), 6u);  // 6 x 45 MiB within 300 MiB
    EXPECT_FALSE(exists(normal_closed.front()));
    EXPECT_TRUE(exists(normal_closed.back()));
}

// Taking the whole reserve from a region this small would leave nothing, so half of the region is
// used. After the first cluster that is 41926656 bytes, just under the 41943040 of four 10 MiB
// files, so three stay.
TEST_F(DiskTest, SmallRegionIsRotatedToo) {
    layout(80);  // below the 100 MiB reserve: half of it is usable
    for (int i = 1; i <= 6; ++i) sized(nday(i, "_080000_N1.avi"), 10 * MiB);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 1), 1);
    EXPECT_GT(disk_max_bytes(DISK_KIND_NORMAL), 0u);
    EXPECT_LT(disk_max_bytes(DISK_KIND_NORMAL), 80 * MiB);
    EXPECT_LE(disk_used_bytes(DISK_KIND_NORMAL), disk_max_bytes(DISK_KIND_NORMAL));
    EXPECT_EQ(names(DISK_KIND_NORMAL).size(), 3u);
}

// Pins the point where the rule changes. At 150 MiB the full reserve is taken, leaving about 50
// MiB and not the half; at 90 MiB, below the reserve, the half applies.
TEST_F(DiskTest, RegionsAboveTheReserveKeepJustTheReserve) {
    // The first cluster of a region is its own; the rest is counted.
    struct Case {
        uint64_t mib;
        uint64_t max;
    } cases[] = {
        {150, 150 * MiB - 32768 - DISK_REGION_RESERVE},
        {199, 199 * MiB - 32768 - DISK_REGION_RESERVE},
        {250, 250 * MiB - 32768 - DISK_REGION_RESERVE},
        {90, (90 * MiB - 32768) / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mib);
        layout(c.mib);
        ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 1), 1);
        EXPECT_EQ(disk_max_bytes(DISK_KIND_NORMAL), c.max);
        // Drops the statistics of this layout before the next case writes another one and starts
        // the manager again.
        disk_release_card_stats();
    }
}

// Rotation picks its victims from the list of the region, so a region can stay over its limit when
// the list has nothing to offer. MYFOLDER holds 300 MiB in a region of 200 and still loses no
// file.
TEST_F(DiskTest, MyFolderAndUnlistedFilesAreNeverRemoved) {
    layout(300, 1024, 200);
    for (int i = 1; i <= 5; ++i) sized("/mnt/SD0/MYFOLDER/2026010" + std::to_string(i) + "_080000_M2.avi", 60 * MiB);
    // An over-full NORMAL region whose files the list does not hold.
    sized("/mnt/SD0/NORMAL/holiday video.avi", 400 * MiB);
    ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    disk_housekeeping();
    // The unlisted video counts as used space although it cannot be rotated away, so the region is
    // expected to remain over its limit.
    EXPECT_GT(disk_used_bytes(DISK_KIND_NORMAL), disk_max_bytes(DISK_KIND_NORMAL));
    EXPECT_TRUE(exists("/mnt/SD0/NORMAL/holiday video.avi"));
    EXPECT_EQ(names(DISK_KIND_MYFOLDER).size(), 5u);
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(exists("/mnt/SD0/MYFOLDER/2026010" + std::to_string(i) + "_080000_M2.avi"));
}

// The message is queued before the thread exists and the stop follows the start at once, so the
// request must be served even by a thread that is told to end right away.
TEST_F(DiskTest, ThreadServesItsMailboxAndEnds) {
    layout(1024);
    bfs::mkdirs("/mnt/SD0/Configs");
    msgq_message m{};
    m.mtype = MSGQ_DISK;
    m.id = MSG_UI_SET_MEMORYRATIO;
    m.value = 3;
    ASSERT_EQ(msgq_send(&m), 0);
    ASSERT_EQ(init_disk_manager(), 1);
    deinit_disk_manager();
    // The join has to come before the checks: until the thread has ended, the ratios and
    // config.dat may not be written yet.
    disk_manager_join();
    const system_config* cfg = config_get_record();
    EXPECT_EQ(cfg->inf_ratio, 38);
    EXPECT_EQ(cfg->evt_ratio, 47);
    EXPECT_TRUE(exists("/mnt/SD0/Configs/config.dat"));
}

// Only the entry whose mount point is exactly /mnt/SD0 decides. A read-only root file system does
// not count, nor does /mnt/SD0X, which merely begins with the same characters. Without a table the
// card counts as writable.
TEST_F(DiskTest, ReadOnlyStateFromTheMountTable) {
    EXPECT_EQ(disk_is_readonly(), 0);  // no mount table
    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat rw,relatime 0 0\n");
    EXPECT_EQ(disk_is_readonly(), 0);
    board.write("/proc/mounts", "/dev/root / ext4 ro 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n");
    EXPECT_EQ(disk_is_readonly(), 1);
    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0X vfat ro 0 0\n");
    EXPECT_EQ(disk_is_readonly(), 0);
}

// A missing table gives -1, while any table that can be read gives 0, whatever name is found in
// it.
TEST_F(DiskTest, CardDeviceFromThePartitionTable) {
    char buf[256];
    EXPECT_EQ(disk_find_mmc_device(buf), -1);
    struct Case {
        // With one or two mmcblk rows the last one is the result, so a partition wins over its
        // disk. Without such a row the bare prefix /dev/mmcblk comes back, and with three rows the
        // name is empty.
        std::string table;
        std::string device;
    } cases[] = {
        {"major minor  #blocks  name\n\n 31 0 1024 mtdblock0\n", "/dev/mmcblk"},
        {"major minor  #blocks  name\n179 0 7761920 mmcblk0\n", "mmcblk0"},
        {"major minor  #blocks  name\n179 0 7761920 mmcblk0\n179 1 7757824 mmcblk0p1\n", "mmcblk0p1"},
        {"179 0 1 mmcblk0\n179 1 1 mmcblk1\n", "mmcblk1"},
        {"179 0 1 mmcblk0\n179 1 1 mmcblk0p1\n179 2 1 mmcblk0p2\n", ""},
    };
    for (const auto& c : cases) {
        board.write("/proc/partitions", c.table);
        EXPECT_EQ(disk_find_mmc_device(buf), 0);
        EXPECT_EQ(std::string(buf), c.device) << c.table;
    }
}

}  // namespace
