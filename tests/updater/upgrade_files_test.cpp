// The firmware files on the card: which images count as missing, the
// flasher's exact argument vectors, the removal by name pattern (no name
// ever reaches a shell), the no-delete marker, the card's mount check, and
// the flasher stand-in's plan from the scenario.
#include "board/standins/flasher.h"
#include "tests/support/board_root.h"
#include "updater/UpgradeFiles.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// Gives every image a non-empty body, because an empty one counts as missing; a test can then
// start from a complete card.
void putImages(const testing_board::BoardRoot& board) {
    for (const char* n : {"QM4170_UPDATE.bin", "QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin"})
        board.write(std::string("/mnt/SD0/") + n, "image");
}

// Whole vectors are compared, so the order of FLASH_STEPS counts as much as each argument: the
// file system to nand1, the loader to bootloader, then the OS to mtd. QM4170_UPDATE.bin has no
// step of its own.
TEST(UpgradeFiles, FlasherArgumentsInFlashingOrder) {
    std::vector<std::vector<std::string>> got;
    for (const auto& s : upd::FLASH_STEPS) got.push_back(upd::flashCommand(s));
    const std::vector<std::vector<std::string>> want = {
        {"/bin/kvr5520_fwup", "-f", "/mnt/SD0/QM4170_FS.bin", "-t", "nand1"},
        {"/bin/kvr5520_fwup", "-f", "/mnt/SD0/QM4170_LOADER.bin", "-t", "bootloader"},
        {"/bin/kvr5520_fwup", "-f", "/mnt/SD0/QM4170_OS.bin", "-t", "mtd"},
    };
    EXPECT_EQ(got, want);
}

TEST(UpgradeFiles, MissingOrEmptyImages) {
    struct Case {
        const char* name;
        void (*spoil)(const testing_board::BoardRoot&);
        std::vector<std::string> missing;
    };
    const Case cases[] = {
        {"all there", [](const testing_board::BoardRoot&) {}, {}},
        {"no OS", [](const testing_board::BoardRoot& b) { std::remove(b.host("/mnt/SD0/QM4170_OS.bin").c_str()); },
         {"/mnt/SD0/QM4170_OS.bin"}},
        {"empty loader", [](const testing_board::BoardRoot& b) { b.write("/mnt/SD0/QM4170_LOADER.bin", ""); },
         {"/mnt/SD0/QM4170_LOADER.bin"}},
        {"a folder for the file system",
         [](const testing_board::BoardRoot& b) {
             // The file has to go first, as a folder cannot take a name that is in use; the path
             // then exists but is no image file.
             std::remove(b.host("/mnt/SD0/QM4170_FS.bin").c_str());
             b.write("/mnt/SD0/QM4170_FS.bin/x", "x");
         },
         {"/mnt/SD0/QM4170_FS.bin"}},
    };
    for (const auto& c : cases) {
        // A new board for each case keeps the damage of one case out of the next.
        testing_board::BoardRoot board;
        putImages(board);
        c.spoil(board);
        EXPECT_EQ(upd::missingImages(), c.missing) << c.name;
    }
}

TEST(UpgradeFiles, RemovalTakesOnlyTheMatchingNames) {
    testing_board::BoardRoot board;
    putImages(board);
    board.write("/mnt/SD0/QM4170_extra/inner.bin", "x");
    board.write("/mnt/SD0/QM4170_; rm -rf NORMAL", "x");  // a name is a name, never a command
    // The names that must stay: one in lower case, one with a letter before the pattern, and a
    // clip in NORMAL, the folder that the name above would wipe if a shell ever read it.
    board.write("/mnt/SD0/qm4170_lower.bin", "kept");
    board.write("/mnt/SD0/XQM4170_a.bin", "kept");
    board.write("/mnt/SD0/NORMAL/20240101_120000_N2.avi", "kept");
    // Six entries: the four images, the folder QM4170_extra, counted once whatever it holds, and
    // the name with the semicolon.
    EXPECT_EQ(upd::removeUpgradeFiles(), 6);
    for (const char* gone : {"QM4170_UPDATE.bin", "QM4170_FS.bin", "QM4170_LOADER.bin", "QM4170_OS.bin",
                             "QM4170_extra", "QM4170_; rm -rf NORMAL"})
        EXPECT_FALSE(board.exists(std::string("/mnt/SD0/") + gone)) << gone;
    for (const char* kept : {"qm4170_lower.bin", "XQM4170_a.bin", "NORMAL/20240101_120000_N2.avi"})
        EXPECT_TRUE(board.exists(std::string("/mnt/SD0/") + kept)) << kept;
    auto log = board.log_lines("commands.log");
    EXPECT_NE(std::find(log.begin(), log.end(), "/bin/rm -rf /mnt/SD0/QM4170_*"), log.end());
    EXPECT_TRUE(board.refused().empty());
    // With nothing left to match, the result is a count of 0 and not an error.
    EXPECT_EQ(upd::removeUpgradeFiles(), 0);
}

TEST(UpgradeFiles, NoDeleteMarkerAndMountCheck) {
    testing_board::BoardRoot board;
    board.write("/mnt/SD0/.keep", "");
    EXPECT_EQ(upd::touchNoDeleteMarker(), 0);
    EXPECT_TRUE(board.exists("/mnt/SD0/NODELETE.cfg"));
    // A marker that is already there counts as success too.
    EXPECT_EQ(upd::touchNoDeleteMarker(), 0);

    struct Case {
        const char* mounts;
        bool mounted;
    };
    // Only the second field, compared whole, makes a mount: /mnt/SD01 shares just the beginning,
    // and /mnt/SD0 in the first field is the device. An empty table means no card.
    const Case cases[] = {
        {"/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", true},
        {"rootfs / rootfs rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n", true},
        {"/dev/mmcblk0p1 /mnt/SD01 vfat rw 0 0\n", false},
        {"/mnt/SD0 /mnt/other vfat rw 0 0\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        board.write("/proc/mounts", c.mounts);
        EXPECT_EQ(upd::isSdCardMounted(), c.mounted) << c.mounts;
    }
}

TEST(FlasherStandin, PlanFromTheScenario) {
    auto events = board_scenario::parse(
        "0 flasher all 0 0.5\n"
        "0 flasher bootloader 3\n"
        "5 flasher mtd 1 2\n"
        "0 flasher nand1 notanumber\n");
    struct Case {
        const char* target;
        double now;
        int status;
        double seconds;
    };
    // The plan builds up from the lines whose time has come: bootloader takes status 3 from its
    // own line but keeps the 0.5 seconds of the line for all; mtd follows that line at 1 and its
    // own at 6; a status that is no number leaves 0 in place.
    const Case cases[] = {
        {"nand1", 1, 0, 0.5}, {"bootloader", 1, 3, 0.5}, {"mtd", 1, 0, 0.5}, {"mtd", 6, 1, 2.0},
    };
    for (const auto& c : cases) {
        auto plan = board_standin::flasher_plan(events, c.target, c.now);
        EXPECT_EQ(plan.status, c.status) << c.target << " at " << c.now;
        EXPECT_DOUBLE_EQ(plan.seconds, c.seconds) << c.target << " at " << c.now;
    }
    // Without a scenario the flasher succeeds after one second.
    auto none = board_standin::flasher_plan({}, "nand1", 0);
    EXPECT_EQ(none.status, 0);
    EXPECT_DOUBLE_EQ(none.seconds, 1.0);
}

}  // namespace
