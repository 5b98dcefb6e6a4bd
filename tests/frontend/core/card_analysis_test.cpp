// The card analysis on real mkfs.fat images behind the board's card devices.
#include "frontend/core/CardAnalysis.h"

#include "board/card/card_image.h"
#include "common/board_fs.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spawn.h>
#include <sys/wait.h>
#include <cstring>
#include <functional>

namespace {

using testing_board::BoardRoot;

// Overwrites bytes in place and never creates or lengthens the setup by itself: the image must
// exist already. A failed ASSERT leaves only this helper, and the calling test runs on with the
// failure recorded.
void patch(const std::string& image, off_t at, const void* bytes, size_t n) {
    int fd = ::open(image.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes, n, at), static_cast<ssize_t>(n));
    ::close(fd);
}

// FAT fields are little-endian, so the low byte goes first: 300 is 0x012C and is stored as 2C 01.
void patch16(const std::string& image, off_t at, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    patch(image, at, b, 2);
}

// Changes the FAT standard's free count of the FSInfo sector, as any system
// that writes to the card does.
void touchFsInfo(const std::string& image) {
    // The FSInfo sector is sector 1 of these images, and its free count sits at offset 488, so the
    // write lands at byte 1000. The number itself is arbitrary; it only has to differ from what
    // the image held.
    uint32_t count = 12345;
    patch(image, 512 + 488, &count, 4);
}

class CardAnalysis : public testing::Test {
protected:
    BoardRoot board;
    std::string image;
    // Skipping here also keeps the test body from running, so hosts without mkfs.fat report a skip
    // instead of failures. The image path is the host file behind the partition node, which the
    // analysis opens as its device.
    void SetUp() override {
        if (board_card::mkfs_fat_path().empty()) GTEST_SKIP() << "dosfstools not installed";
        bfs::mkdirs("/dev");
        bfs::mkdirs("/mnt/SD0/SYSTEM");
        image = board.host("/dev/mmcblk0p1");
    }
    void make(board_card::ImageOptions o = {}) {
        ASSERT_EQ(board_card::make_card_image(image, o), 0);
    }
    // Presets each output to 9, a value no successful analysis in these tests gives, so an output
    // left alone can be told from one that was written.
    int analyse(uint8_t& fat32, uint16_t& sector, uint32_t& mib) {
        fat32 = 9; sector = 9; mib = 9;
        return mmc_alalysis(&fat32, &sector, &mib);
    }
};

TEST_F(CardAnalysis, ImagesAndTheirAnswers) {
    struct Case {
        const char* name;
        board_card::ImageOptions options;
        std::function<void(const std::string&)> change;
        // 0 without a device, 1 when the card carries the expected mark, 2 when a device is there
        // but the mark cannot be found.
        int format;    // mmc_alalysis_format
        // 1 for a card that is fine, 2 for one of our own changed elsewhere, 0 for one that is
        // refused. Only 1 fills the outputs.
        int analysis;  // mmc_alalysis
    };
    // Offsets follow the FAT32 boot sector: 11 is the sector size, 32 the total sector count, 48
    // the FSInfo sector number, 82 the type text. The two truncations cut at different depths: 100
    // bytes lose part of the boot sector, so even the mark is unreadable, while 600 bytes keep it
    // whole and cut into FSInfo, which starts at 512. Hence format 2 for the first and 1 for the
    // second.
    const Case cases[] = {
        {"own card", {}, nullptr, 1, 1},
        {"plain mkfs.fat card", {.own = false}, nullptr, 2, 0},
        {"other label", {}, [](const std::string& i) { patch(i, 82, "VORNTOPZ", 8); }, 2, 0},
        {"32 KiB clusters", {.bytes = 2200ull << 20, .clusterKiB = 32}, nullptr, 1, 0},
        {"written elsewhere", {}, touchFsInfo, 1, 2},
        {"FSInfo marks gone", {}, [](const std::string& i) { patch(i, 512 + 12, "XXXXXXXX", 8); }, 1, 2},
        {"sector size 300", {}, [](const std::string& i) { patch16(i, 11, 300); }, 1, 0},
        // Reserved and FAT areas larger than the card: no wrap-around size.
        {"FATs larger than the card", {}, [](const std::string& i) {
             // 1000 sectors are fewer than the reserved and FAT areas take up, so an unsigned
             // subtraction would turn the data area into a huge number instead of failing.
             uint32_t total = 1000;
             patch(i, 32, &total, 4);
         }, 1, 0},
        {"FSInfo outside the reserved area", {}, [](const std::string& i) { patch16(i, 48, 0xFFF0); }, 1, 0},
        {"short device file", {}, [](const std::string& i) { ASSERT_EQ(truncate(i.c_str(), 100), 0); }, 2, 0},
        {"FSInfo past the end", {}, [](const std::string& i) { ASSERT_EQ(truncate(i.c_str(), 600), 0); }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for each row, so a patch or truncation from the row before cannot colour
        // this answer.
        make(c.options);
        // Rows with nullptr hold an empty function, which tests as false; calling it would throw.
        if (c.change) c.change(image);
        EXPECT_EQ(mmc_alalysis_format(), c.format);
        uint8_t fat32; uint16_t sector; uint32_t mib;
        int rc = analyse(fat32, sector, mib);
        EXPECT_EQ(rc, c.analysis);
        if (rc == 1) {
            EXPECT_EQ(fat32, 1);
            EXPECT_EQ(sector, 512);
            EXPECT_GT(mib, 4300u);
            EXPECT_LT(mib, 4400u);
        } else {
            EXPECT_EQ(fat32, 9) << "outputs untouched unless the card is fine";
        }
    }
}

TEST_F(CardAnalysis, NoDeviceAndTheWholeCardNode) {
    // SetUp makes the /dev folder but no image, so neither card node exists yet.
    EXPECT_EQ(mmc_alalysis_format(), 0);
    uint8_t fat32; uint16_t sector; uint32_t mib;
    EXPECT_EQ(analyse(fat32, sector, mib), 0);
    // Without the partition node the whole card is read.
    image = board.host("/dev/mmcblk0");
    // The member now names the whole-card node, so make() writes there and the partition node
    // stays absent.
    make();
    EXPECT_EQ(mmc_alalysis_format(), 1);
    EXPECT_EQ(analyse(fat32, sector, mib), 1);
}

TEST_F(CardAnalysis, CapacityOfA64GiBCardKeepsItsSize) {
    // 64 GiB is 65536 MiB, one more than 16 bits can hold; kept in a 16-bit variable that size
    // would wrap to 0.
    make({.bytes = 64ull << 30});
    uint8_t fat32; uint16_t sector; uint32_t mib;
    ASSERT_EQ(analyse(fat32, sector, mib), 1);
    EXPECT_GT(mib, 65000u);  // above what 16 bits hold
    EXPECT_LE(mib, 65536u);
    struct stat st{};
    ASSERT_EQ(stat(image.c_str(), &st), 0);
    // st_blocks counts units of 512 bytes whatever the file system's block size. Less than 64 MiB
    // may really be allocated for the 64 GiB image, or the test would fill the host's disk.
    EXPECT_LT(st.st_blocks * 512, 64ll << 20) << "the image stays sparse";
}

TEST_F(CardAnalysis, DebugFileSkipsTheWriteCheck) {
    make();
    touchFsInfo(image);
    // The same changed free count gives 2 in the table above; with this file on the card the
    // answer becomes 1.
    board.write("/mnt/SD0/SYSTEM/debug.xml", "<debug/>");
    uint8_t fat32; uint16_t sector; uint32_t mib;
    EXPECT_EQ(analyse(fat32, sector, mib), 1);
}

TEST_F(CardAnalysis, IndexerFolderIsCleanedOnceAndTheCardPassesAfterwards) {
    make();
    touchFsInfo(image);
    board.write("/mnt/SD0/NORMAL/old.avi", "video");
    board.write("/mnt/SD0/System Volume Information/WPSettings.dat", "x");
    board.write("/mnt/SD0/System Volume Information/IndexerVolumeGuid", "{guid}");
    // The recording is older than the indexer's files, whatever order the
    // folder lists them in.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    // The first entry of the pair is the access time, the second the modification time, both set
    // to 1000 seconds after the epoch. The indexer's files keep the present time and so are newer.
    ASSERT_EQ(utimensat(AT_FDCWD, board.host("/mnt/SD0/NORMAL/old.avi").c_str(), old, 0), 0);
    // The log writer has started this boot's log before the check.
    board.write("/mnt/SD0/SYSLOG/20261227_020000.SYSLOG", "log of this start");
    uint8_t fat32; uint16_t sector; uint32_t mib;
    EXPECT_EQ(analyse(fat32, sector, mib), 1);
    // Only the indexer's folder goes; recordings stay. With the folder gone nothing can excuse a
    // changed card any more, so the second 1 below means the first run left the image in a state
    // that passes.
    EXPECT_FALSE(board.exists("/mnt/SD0/System Volume Information"));
    EXPECT_TRUE(board.exists("/mnt/SD0/NORMAL/old.avi"));
    // The next boot finds the card unchanged.
    EXPECT_EQ(analyse(fat32, sector, mib), 1);
}

TEST_F(CardAnalysis, CardWrittenAfterTheIndexerIsReported) {
    make();
    touchFsInfo(image);
    board.write("/mnt/SD0/System Volume Information/IndexerVolumeGuid", "{guid}");
    // Here the ages are reversed: the marker is set back to 1000 seconds and newer.txt keeps the
    // present time, so something wrote to the card after the indexer did.
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD,
                        board.host("/mnt/SD0/System Volume Information/IndexerVolumeGuid").c_str(), old, 0),
              0);
    board.write("/mnt/SD0/NORMAL/newer.txt", "written by a computer");
    uint8_t fat32; uint16_t sector; uint32_t mib;
    // The refusal must leave the folder as it was; cleaning happens only when the card is
    // accepted.
    EXPECT_EQ(analyse(fat32, sector, mib), 2);
    EXPECT_TRUE(board.exists("/mnt/SD0/System Volume Information/IndexerVolumeGuid"));
    // Without the marker the folder alone proves nothing.
    bfs::unlink("/mnt/SD0/System Volume Information/IndexerVolumeGuid");
    EXPECT_EQ(analyse(fat32, sector, mib), 2);
}

// The newest file's name comes from whoever wrote the card: logged with its
// control characters escaped, it cannot start a line of its own.
TEST_F(CardAnalysis, TheNewestFilesNameIsLoggedEscaped) {
    make();
    touchFsInfo(image);
    board.write("/mnt/SD0/System Volume Information/IndexerVolumeGuid", "{guid}");
    struct timespec old[2] = {{1000, 0}, {1000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD,
                        board.host("/mnt/SD0/System Volume Information/IndexerVolumeGuid").c_str(), old, 0),
              0);
    // The name holds the closing bracket of the log format and two line breaks, enough to fake the
    // end of the entry and a separate line if it were printed raw.
    board.write("/mnt/SD0/NORMAL/a]\nMatching\n", "written by a computer");
    uint8_t fat32; uint16_t sector; uint32_t mib;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(analyse(fat32, sector, mib), 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // In the literal, \\n is a backslash and the letter n, so each line break in the name must
    // come out as two characters; the bracket is passed through unchanged.
    EXPECT_NE(log.find("FIND :[/mnt/SD0/NORMAL/a]\\nMatching\\n]\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("\nMatching\n"), std::string::npos) << log;
}

TEST(CardWalk, NewestFileAndUnreadableFolder) {
    BoardRoot board;
    board.write("/mnt/SD0/a/x", "1");
    board.write("/mnt/SD0/b/y", "2");
    board.write("/mnt/SD0/z", "3");
    // x and z are set to 5000 seconds and y keeps the present time. The newest file therefore lies
    // in a subfolder and is neither the first nor the last one written, so order alone cannot give
    // the right answer.
    struct timespec t[2] = {{5000, 0}, {5000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, board.host("/mnt/SD0/a/x").c_str(), t, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, board.host("/mnt/SD0/z").c_str(), t, 0), 0);
    char result[4096] = {};
    EXPECT_EQ(walkDirectoryTree("/mnt/SD0", result), 1);
    EXPECT_STREQ(result, "/mnt/SD0/b/y");
    // 0 tells the caller that the folder could not be read, as opposed to 1 for a finished walk.
    EXPECT_EQ(walkDirectoryTree("/mnt/none", result), 0);
}

TEST(CardMount, MountTableAndBoundedManualMount) {
    BoardRoot board;
    EXPECT_EQ(isSdCardMounted(), 0) << "no table";
    board.write("/proc/mounts", "/dev/root / ext4 rw 0 0\n");
    EXPECT_EQ(isSdCardMounted(), 0);
    EXPECT_EQ(mmc_manual_mount(), 0) << "no device node";
    board.write("/proc/mounts", "/dev/root / ext4 rw 0 0\n/dev/mmcblk0p1 /mnt/SD0 vfat rw 0 0\n");
    EXPECT_EQ(isSdCardMounted(), 1);
    // Still no device node on this board, yet the answer is 1: an entry in the mount table is
    // enough and no mount has to succeed.
    EXPECT_EQ(mmc_manual_mount(), 1);
    // The mount point has to match as a whole; a mere prefix comparison would accept /mnt/SD0/x.
    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0/x vfat rw 0 0\n");
    EXPECT_EQ(isSdCardMounted(), 0) << "a folder below the mount point is not it";
}

TEST(ExfatGeometry, PrintsAndRefuses) {
    // An all-zero sector lacks the EXFAT name and is refused. Unlike the analysis calls, 0 means
    // success here and 1 refusal.
    uint8_t s[512] = {};
    uint32_t mib = 0;
    EXPECT_EQ(printExfatGeometry(s, &mib), 1);
    memcpy(s + 3, "EXFAT   ", 8);
    // Both sizes are stored as powers of two: 2^9 is 512 bytes per sector, and 2^7 sectors of 512
    // bytes make a 64 KiB cluster.
    s[108] = 9;   // 512-byte sectors
    s[109] = 7;   // 64 KiB clusters
    // 128 GiB in 512-byte sectors is 268435456; converted back, that is 131072 MiB, the figure
    // expected below.
    uint64_t sectors = (128ull << 30) / 512;
    memcpy(s + 72, &sectors, 8);
    testing::internal::CaptureStdout();
    EXPECT_EQ(printExfatGeometry(s, &mib), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(mib, 131072u);
    EXPECT_NE(out.find("Capacity                      131072 MByte"), std::string::npos) << out;
    // A shift of 200 is far wider than any integer type, so it has to be refused before a size is
    // computed from it.
    s[108] = 200;
    EXPECT_EQ(printExfatGeometry(s, &mib), 1);
}

}  // namespace

namespace {

TEST(CardImage, MarkedImagePassesFsckAndTheAnalysis) {
    if (board_card::mkfs_fat_path().empty()) GTEST_SKIP() << "dosfstools not installed";
    testing_board::BoardRoot board;
    bfs::mkdirs("/dev");
    std::string image = board.host("/dev/mmcblk0p1");
    ASSERT_EQ(board_card::make_card_image(image), 0);
    std::string fsck = board_card::mkfs_fat_path();
    // fsck.fat is looked for beside mkfs.fat. rfind replaces the last match, the program name,
    // even if a folder in the path bears the same text.
    fsck.replace(fsck.rfind("mkfs.fat"), 8, "fsck.fat");
    // With -n fsck.fat only checks and writes nothing, so the image reaches the analysis below as
    // it was made. The list must end in a null pointer for posix_spawn.
    const char* argv[] = {fsck.c_str(), "-n", image.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, fsck.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fsck.fat -n " << image;
    EXPECT_EQ(mmc_alalysis_format(), 1);
}

}  // namespace
