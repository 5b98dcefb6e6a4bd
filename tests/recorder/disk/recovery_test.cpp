/*
 * Runs the start-up repair, DiskRecoveryFolder, on one folder of a simulated card at a time and
 * checks which files it removes, rebuilds, renames or leaves alone. Tests usually write a
 * recording without an index, damage or shorten it, call the repair, then read the result back
 * through AVI_scan_file, raw bytes or the fixture's probe and decoder. Card paths such as
 * /mnt/SD0/... belong to the simulated board, and board.host turns them into host paths for
 * std::filesystem. Chunk ends noted while a recording is written give the number of index entries
 * expected after the cut. An open name has a hyphen between date and time, a closed one an
 * underscore.
 */
#include "recorder/disk/disk.manager.h"

#include "common/board_fs.h"
#include "crashed_recording.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

// Reads four bytes, lowest first, with no bounds check, so o + 3 must lie inside b. The top byte
// is widened before its shift because a value of 128 or more shifted by 24 does not fit a signed
// int.
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

// gtest builds a new fixture object for each test, so every test starts with its own board and
// empty recording folders.
class RecoveryTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    void SetUp() override {
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
    }
    // A file that cannot be opened gives an empty vector rather than an error, so assert that it
    // exists before indexing the result.
    std::vector<uint8_t> bytes(const std::string& p) {
        std::ifstream in(board.host(p), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Takes a host path as it is, for files outside the card that board.host does not map.
    static std::vector<uint8_t> bytes_of(const std::string& host) {
        std::ifstream in(host, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // Throws when the file is missing, which ends the test as failed.
    uint64_t size(const std::string& p) { return std::filesystem::file_size(board.host(p)); }

    // A recording whose writer died (two cameras, sound and text, no index).
    // Returns the end of every chunk.
    std::vector<uint64_t> crashed(const std::string& p, int frames, int text_value = 0) {
        // An end is the 8-byte chunk header plus the payload, without the pad byte that follows an
        // odd length: a chunk at 2048 with 1001 bytes ends at 3057, though the next starts at
        // 3058.
        std::vector<uint64_t> ends;
        for (const auto& e : fixture::crashed_recording(p, frames, text_value)) ends.push_back(e.pos + 8 + e.len);
        return ends;
    }
    // A chunk that ends exactly at len counts as complete: ends of 3000, 65536 and 70000 with len
    // 65536 give 2.
    static size_t complete_before(const std::vector<uint64_t>& ends, uint64_t len) {
        size_t n = 0;
        for (uint64_t e : ends) n += e <= len;
        return n;
    }
};

// The two files differ by one byte around the removal limit: 102,399 bytes is removed, 102,400 is
// repaired.
TEST_F(RecoveryTest, TooSmallFileIsRemovedOthersAreCutRebuiltAndRenamed) {
    const std::string small = "/mnt/SD0/NORMAL/20260101-080000_N2.avi";
    const std::string edge = "/mnt/SD0/NORMAL/20260101-080100_N2.avi";
    crashed(small, 20);
    ASSERT_GT(size(small), 102399u);
    ASSERT_EQ(bfs::truncate(small.c_str(), 102399), 0);
    auto ends = crashed(edge, 20);
    ASSERT_EQ(bfs::truncate(edge.c_str(), 102400), 0);

    EXPECT_EQ(DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL), 0);
    EXPECT_FALSE(board.exists(small));
    EXPECT_FALSE(board.exists("/mnt/SD0/NORMAL/20260101_080000_N2.avi"));
    EXPECT_FALSE(board.exists(edge));
    const std::string closed = "/mnt/SD0/NORMAL/20260101_080100_N2.avi";
    ASSERT_TRUE(board.exists(closed));
    auto b = bytes(closed);
    // Cut back to 65,536 bytes, then the index of the chunks kept.
    const size_t kept = complete_before(ends, 65536);
    // These are the flags of the AVI main header; bit 0x10 announces an index.
    EXPECT_EQ(le32(b, 44), 0x10010u);
    // The data list's size stands at 2040 and counts from 2044, so their sum is where the index
    // begins: 8 bytes of header, then 16 for each chunk kept.
    ASSERT_EQ(b.size(), le32(b, 2040) + 2044 + 8 + 16 * kept);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[b.size() - 8 - 16 * kept]), 4), "idx1");
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
    EXPECT_EQ(fixture::probe_stream(board.host(closed), "v:1", "width"), "1280");
}

TEST_F(RecoveryTest, EveryCompleteChunkBeforeTheCutIsKept) {
    const std::string p = "/mnt/SD0/EVENT/20260101-090000_E2.avi";
    auto ends = crashed(p, 80, 1);
    const uint64_t len = size(p);
    // More than three blocks, so that the file is still above the removal limit after it is cut to
    // a block boundary.
    ASSERT_GT(len, 3 * 65536u);
    // A file that already ends on a 64 KiB boundary is not cut before the rebuild.
    const uint64_t cut = (len / 65536) * 65536;
    ASSERT_EQ(bfs::truncate(p.c_str(), static_cast<off_t>(cut)), 0);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_EVENT);
    const std::string closed = "/mnt/SD0/EVENT/20260101_090000_E2.avi";
    ASSERT_TRUE(board.exists(closed));
    avi_handle* r = AVI_scan_file(closed.c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->s.n_idx, static_cast<int32_t>(complete_before(ends, cut)));
    EXPECT_EQ(r->s.t.value, 1);  // still an event recording
    // Taken while the handle is open, then compared with the frame count the probe finds without
    // this reader.
    const long front = AVI_video_frames(r);
    AVI_finish_file(r);
    EXPECT_EQ(fixture::probe_stream(board.host(closed), "v:0", "nb_read_frames", true), std::to_string(front));
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
}

TEST_F(RecoveryTest, OnlyOpenRecordingNamesAreTouched) {
    // Five bytes each, far below the removal limit: a name wrongly taken for an open recording
    // would cost its file.
    const std::string keep[] = {
        "/mnt/SD0/NORMAL/x-$(touch pwned).avi",
        "/mnt/SD0/NORMAL/20260101-080000_N2.txt",
        "/mnt/SD0/NORMAL/notes-1.avi",
        "/mnt/SD0/NORMAL/20260101-080000_P2.avi",  // not this folder's kind
        "/mnt/SD0/PARK/my-trip.avi",
    };
    for (const auto& p : keep) board.write(p, "small");
    // An open name whose file is no AVI file.
    const std::string text = "/mnt/SD0/NORMAL/20260101-090000_N2.avi";
    // Large enough not to be removed as too small, so it is the missing AVI header that the repair
    // has to refuse.
    board.write(text, std::string(200000, 't'));
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) DiskRecoveryFolder("/mnt/SD0", kind);
    for (const auto& p : keep) EXPECT_EQ(board.read(p), "small") << p;
    EXPECT_EQ(size(text), 200000u);
    // rfind from position 0 matches only at the start of the name, so this looks for entries that
    // begin with "pwned".
    for (const auto& e : std::filesystem::recursive_directory_iterator(board.path()))
        EXPECT_NE(e.path().filename().string().rfind("pwned", 0), 0u) << e.path();
    EXPECT_TRUE(board.refused().empty());
}

TEST_F(RecoveryTest, LinksUnderOpenNamesAreNeverFollowed) {
    namespace fs = std::filesystem;
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char tmpl[] = "/tmp/outside-card.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string outside = tmpl;
    // Recordings outside the card, one large enough to repair, one small
    // enough to remove, and a folder of them.
    crashed("/mnt/SD0/NORMAL/source.avi", 40);
    fs::copy_file(board.host("/mnt/SD0/NORMAL/source.avi"), outside + "/big.avi");
    fs::remove(board.host("/mnt/SD0/NORMAL/source.avi"));
    {
        // Below the removal limit, so following the link to it would show as a lost file.
        std::ofstream(outside + "/small.avi", std::ios::binary) << std::string(4096, '\0');
    }
    fs::create_directories(outside + "/event");
    fs::copy_file(outside + "/big.avi", outside + "/event/20260101-070000_E2.avi");
    const auto big = bytes_of(outside + "/big.avi");
    fs::create_symlink(outside + "/big.avi", board.host("/mnt/SD0/NORMAL/20260101-080000_N2.avi"));
    fs::create_symlink(outside + "/small.avi", board.host("/mnt/SD0/NORMAL/20260101-090000_N2.avi"));
    // SetUp made a real folder here; it has to go before a link can take its name.
    fs::remove_all(board.host("/mnt/SD0/EVENT"));
    fs::create_directory_symlink(outside + "/event", board.host("/mnt/SD0/EVENT"));

    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) DiskRecoveryFolder("/mnt/SD0", kind);
    EXPECT_TRUE(bytes_of(outside + "/big.avi") == big);
    EXPECT_EQ(fs::file_size(outside + "/small.avi"), 4096u);
    EXPECT_TRUE(bytes_of(outside + "/event/20260101-070000_E2.avi") == big);
    EXPECT_FALSE(fs::exists(outside + "/event/20260101_070000_E2.avi"));
    // The links stay as they were, under their open names.
    EXPECT_TRUE(fs::is_symlink(board.host("/mnt/SD0/NORMAL/20260101-080000_N2.avi")));
    EXPECT_TRUE(fs::is_symlink(board.host("/mnt/SD0/NORMAL/20260101-090000_N2.avi")));
    EXPECT_FALSE(board.exists("/mnt/SD0/NORMAL/20260101_080000_N2.avi"));
    fs::remove_all(outside);
}

TEST_F(RecoveryTest, OpenNamesInMyFolderGoThroughTheSameRepair) {
    // A copy cut short under an open name (of any kind's letter, the kept
    // copies' M among them) and an empty one; a file that bears no open
    // recording name is the user's and stays as it is.
    const std::string cut = "/mnt/SD0/MYFOLDER/20260101-080000_M2.avi";
    const std::vector<uint64_t> ends = crashed(cut, 40);
    const uint64_t before = size(cut);
    // Keeps the recording above the removal limit, so that it is rebuilt and not deleted.
    ASSERT_GT(before, 200000u);
    const std::string normal = "/mnt/SD0/MYFOLDER/20260101-081000_N2.avi";
    crashed(normal, 40);
    board.write("/mnt/SD0/MYFOLDER/20260101-080500_M1.avi", "");
    board.write("/mnt/SD0/MYFOLDER/my-trip.avi", "tiny");
    EXPECT_EQ(DiskRecoveryFolder("/mnt/SD0", DISK_KIND_MYFOLDER), 0);
    EXPECT_FALSE(board.exists(cut));
    EXPECT_FALSE(board.exists(normal));
    EXPECT_TRUE(board.exists("/mnt/SD0/MYFOLDER/20260101_081000_N2.avi"));
    const std::string closed = "/mnt/SD0/MYFOLDER/20260101_080000_M2.avi";
    ASSERT_TRUE(board.exists(closed));
    avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    // The repair first cuts to a multiple of 65,536 bytes: a file of 250,000 would keep the chunks
    // that end by 196,608.
    EXPECT_EQ(h->index.size(), complete_before(ends, before - before % 65536));
    AVI_finish_file(h);
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
    EXPECT_FALSE(board.exists("/mnt/SD0/MYFOLDER/20260101-080500_M1.avi"));
    EXPECT_FALSE(board.exists("/mnt/SD0/MYFOLDER/20260101_080500_M1.avi"));
    EXPECT_EQ(board.read("/mnt/SD0/MYFOLDER/my-trip.avi"), "tiny");
}

TEST_F(RecoveryTest, ReadOnlyCardIsLeftUntouched) {
    // The simulated mount table lists the card as ro; the repair then returns 1 instead of 0 and
    // changes nothing.
    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n");
    const std::string p = "/mnt/SD0/NORMAL/20260101-080000_N2.avi";
    crashed(p, 40);
    // On a writable card a file this small would be removed.
    board.write("/mnt/SD0/NORMAL/20260101-080500_N2.avi", std::string(1000, '\0'));
    const uint64_t before = size(p);
    EXPECT_EQ(DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL), 1);
    EXPECT_EQ(size(p), before);
    EXPECT_TRUE(board.exists("/mnt/SD0/NORMAL/20260101-080500_N2.avi"));
}

// When the closed name is taken, the repaired file gets the next second: 080000 becomes 080001.
TEST_F(RecoveryTest, RepairedNameNeverReplacesARecording) {
    board.write("/mnt/SD0/PARK/20260101_080000_P1.avi", "the older file");
    const std::string p = "/mnt/SD0/PARK/20260101-080000_P1.avi";
    crashed(p, 40);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_PARK);
    EXPECT_EQ(board.read("/mnt/SD0/PARK/20260101_080000_P1.avi"), "the older file");
    EXPECT_TRUE(board.exists("/mnt/SD0/PARK/20260101_080001_P1.avi"));
    EXPECT_FALSE(board.exists(p));
}

TEST_F(RecoveryTest, FailedRebuildKeepsTheOpenName) {
    // A header area with no usable stream list.
    std::string junk = std::string("RIFF") + std::string(4, '\0') + "AVI " + std::string(200000, 'j');
    // At 200,012 bytes the file passes the size limit, so the rebuild itself has to fail; the
    // rename must not happen after that.
    const std::string p = "/mnt/SD0/MANUAL/20260101-080000_A2.avi";
    board.write(p, junk);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_MANUAL);
    EXPECT_TRUE(board.exists(p));
    EXPECT_FALSE(board.exists("/mnt/SD0/MANUAL/20260101_080000_A2.avi"));
    // A file whose header was never written and that is too small is ours to remove.
    board.write("/mnt/SD0/MANUAL/20260101-090000_A2.avi", std::string(4096, '\0'));
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_MANUAL);
    EXPECT_FALSE(board.exists("/mnt/SD0/MANUAL/20260101-090000_A2.avi"));
}

}  // namespace

// A fresh card has no recording folders yet: the repair has nothing to say
// about them. Something else standing where a folder goes is still named.
TEST_F(RecoveryTest, AFreshCardIsRepairedSilently) {
    namespace fs = std::filesystem;
    // fs::remove deletes only empty folders, which these still are just after SetUp.
    for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"}) fs::remove(board.host(std::string("/mnt/SD0/") + f));
    testing::internal::CaptureStderr();
    // Each folder is visited four times, so a message that comes only on a repeated call is caught
    // too.
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind)
        for (int i = 0; i < 4; ++i) DiskRecoveryFolder("/mnt/SD0", kind);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said.find("no folder of the card"), std::string::npos) << said;

    // Possible only because the EVENT folder was removed above; the name now belongs to a plain
    // file.
    board.write("/mnt/SD0/EVENT", "a file, not a folder");
    testing::internal::CaptureStderr();
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_EVENT);
    said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("/mnt/SD0/EVENT is no folder of the card: nothing repaired"), std::string::npos) << said;
}
