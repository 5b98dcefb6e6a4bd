#include "recorder/disk/disk.manager.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}

class RecoveryTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    void SetUp() override {
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
    }
    std::vector<uint8_t> bytes(const std::string& p) {
        std::ifstream in(board.host(p), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    uint64_t size(const std::string& p) { return std::filesystem::file_size(board.host(p)); }

    // A recording whose writer died: two cameras, sound and text chunks, the
    // header refreshed on each front key frame, no index. Returns the end of
    // every chunk.
    std::vector<uint64_t> crashed(const std::string& p, int frames, int text_value = 0) {
        const auto& units = fixture::h264_clip(1280, 720, 30, 90);
        avi_handle* h = AVI_create_file(p.c_str());
        EXPECT_NE(h, nullptr);
        AVI_define_video(h, 1280, 720, 30.0, "H264");
        AVI_define_video2(h, 1280, 720, 30.0, "H264");
        AVI_define_audio(h, 1, 22050, 16, 1);
        AVI_define_text(h, text_value);
        AVI_refresh_header(h);
        auto pcm = fixture::pcm_tone(2205, 22050, 440.0);
        for (int i = 0; i < frames; ++i) {
            const auto& u = units[static_cast<size_t>(i) % units.size()];
            FSH f = FSH::make();
            f.sec = 1767225600 + static_cast<uint32_t>(i / 30);
            AVI_put_video(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
            AVI_put_text(h, &f, sizeof f);
            AVI_put_video2(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
            f.set_channel(1);
            AVI_put_text2(h, &f, sizeof f);
            if (i % 3 == 0) AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
            if (u.key) AVI_refresh_header(h);
        }
        std::vector<uint64_t> ends;
        for (const auto& e : h->index) ends.push_back(e.pos + 8 + e.len);
        // The power goes: the handle is never finished.
        ::close(h->fd);
        h->fd = -1;
        h->s.mode = AVI_MODE_READ;
        AVI_finish_file(h);
        return ends;
    }
    static size_t complete_before(const std::vector<uint64_t>& ends, uint64_t len) {
        size_t n = 0;
        for (uint64_t e : ends) n += e <= len;
        return n;
    }
};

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
    EXPECT_EQ(le32(b, 44), 0x10010u);
    ASSERT_EQ(b.size(), le32(b, 2040) + 2044 + 8 + 16 * kept);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[b.size() - 8 - 16 * kept]), 4), "idx1");
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
    EXPECT_EQ(fixture::probe_stream(board.host(closed), "v:1", "width"), "1280");
}

TEST_F(RecoveryTest, EveryCompleteChunkBeforeTheCutIsKept) {
    const std::string p = "/mnt/SD0/EVENT/20260101-090000_E2.avi";
    auto ends = crashed(p, 80, 1);
    const uint64_t len = size(p);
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
    const long front = AVI_video_frames(r);
    AVI_finish_file(r);
    EXPECT_EQ(fixture::probe_stream(board.host(closed), "v:0", "nb_read_frames", true), std::to_string(front));
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
}

TEST_F(RecoveryTest, OnlyOpenRecordingNamesAreTouched) {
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
    board.write(text, std::string(200000, 't'));
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) DiskRecoveryFolder("/mnt/SD0", kind);
    for (const auto& p : keep) EXPECT_EQ(board.read(p), "small") << p;
    EXPECT_EQ(size(text), 200000u);
    for (const auto& e : std::filesystem::recursive_directory_iterator(board.path()))
        EXPECT_NE(e.path().filename().string().rfind("pwned", 0), 0u) << e.path();
    EXPECT_TRUE(board.refused().empty());
}

TEST_F(RecoveryTest, MyFolderIsNeverRepaired) {
    const std::string p = "/mnt/SD0/MYFOLDER/20260101-080000_N2.avi";
    crashed(p, 40);
    board.write("/mnt/SD0/MYFOLDER/20260101-080500_N2.avi", "tiny");
    const uint64_t before = size(p);
    EXPECT_EQ(DiskRecoveryFolder("/mnt/SD0", DISK_KIND_MYFOLDER), 0);
    EXPECT_EQ(size(p), before);
    EXPECT_EQ(board.read("/mnt/SD0/MYFOLDER/20260101-080500_N2.avi"), "tiny");
}

TEST_F(RecoveryTest, ReadOnlyCardIsLeftUntouched) {
    board.write("/proc/mounts", "/dev/mmcblk0p1 /mnt/SD0 vfat ro,relatime 0 0\n");
    const std::string p = "/mnt/SD0/NORMAL/20260101-080000_N2.avi";
    crashed(p, 40);
    board.write("/mnt/SD0/NORMAL/20260101-080500_N2.avi", std::string(1000, '\0'));
    const uint64_t before = size(p);
    EXPECT_EQ(DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL), 1);
    EXPECT_EQ(size(p), before);
    EXPECT_TRUE(board.exists("/mnt/SD0/NORMAL/20260101-080500_N2.avi"));
}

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
