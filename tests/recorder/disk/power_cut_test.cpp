// A recorder killed while it writes, and the repair at the next start.
#include "recorder/disk/disk.manager.h"

#include "common/board_fs.h"
#include "common/msgq.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"
#include "recorder/record/record.write_avi1.h"
#include "recorder/system/system.config.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/ipc.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Builds one unit as the writer takes it: the header, then vl bytes of video, then the sound. A
// null v makes a unit of sound alone, with a video length of 0.
std::vector<uint8_t> unit_bytes(uint32_t ch, uint64_t t_ms, const fixture::Unit* v, uint32_t fc, size_t sound) {
    FSH f = FSH::make();
    f.set_channel(ch);
    // The time is split into whole seconds and the rest: 1767225600033 ms becomes 1767225600 s and
    // 33 ms.
    f.sec = static_cast<uint32_t>(t_ms / 1000);
    f.msec = static_cast<uint16_t>(t_ms % 1000);
    f.set_codectype(1);
    const uint32_t vl = v ? static_cast<uint32_t>(v->data.size()) : 0;
    f.set_vl(vl);
    f.set_al(static_cast<uint32_t>(sound));
    f.set_vop_fps(v && v->key ? 1 : 0, 30);
    f.set_blank_fc(false, fc);
    std::vector<uint8_t> b(FSH_SIZE + vl + sound);
    std::memcpy(b.data(), &f, FSH_SIZE);
    if (vl) std::memcpy(b.data() + FSH_SIZE, v->data.data(), vl);
    if (sound) {
        // Samples have two bytes, so 2048 bytes of sound are 1024 samples.
        auto pcm = fixture::pcm_tone(sound / 2, 22050, 440.0);
        std::memcpy(b.data() + FSH_SIZE + vl, pcm.data(), sound);
    }
    return b;
}

// A child process records until it is killed in the middle of its work. The parent then counts the
// chunks that should survive, runs the repair and compares the closed file with that count and
// with what a decoder makes of it.
TEST(PowerCut, KilledWriterLeavesAFileThatRecoveryCloses) {
    testing_board::BoardRoot board;
    for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
        bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
    // The '-' makes this look like an open recording, so only its folder protects it from the
    // repair.
    board.write("/mnt/SD0/MYFOLDER/20260101-080000_N2.avi", "the user's");
    // Made before the fork, so the child has the frames in memory and starts writing at once.
    const auto& clip = fixture::h264_clip(640, 480, 30, 90);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The loop below has no exit, so the child cannot fall through into the parent's checks.
    if (child == 0) {
        // The recorder: the normal writer on its own, writing without end.
        close(ready[0]);
        msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE);
        config_load_default();
        system_store_camera_count(2);
        for (int ch = 0; ch < 2; ++ch) {
            config_set_resolution(ch, 6);
            config_set_fps(ch, 30);
        }
        tvl_disk_manage_init("/mnt/SD0", 2);
        record_write_avi1_setup();
        record_write_avi1_open();
        const uint64_t t0 = uint64_t{1767225600} * 1000;
        for (int i = 0;; ++i) {
            const auto& v = clip[static_cast<size_t>(i) % clip.size()];
            // Multiplying before dividing keeps the rounding from adding up: frames 1, 2 and 3 lie
            // at 33, 66 and 100 ms.
            const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / 30;
            auto a = unit_bytes(0, t, &v, i % 30, 0);
            auto b = unit_bytes(1, t, &v, i % 30, 0);
            record_write_avi1_take(reinterpret_cast<const FSH*>(a.data()), false);
            record_write_avi1_take(reinterpret_cast<const FSH*>(b.data()), false);
            if (i % 3 == 0) {
                auto s = unit_bytes(0, t, nullptr, 0, 2048);
                record_write_avi1_take(reinterpret_cast<const FSH*>(s.data()), false);
            }
            // Tells the parent that more than six seconds of recording have been handed to the
            // writer.
            if (i == 200) (void)!write(ready[1], "r", 1);
            if (i > 250) usleep(2000);  // far from the 60-s split when the power goes
        }
    }
    // With its own write end closed, the parent's read returns 0 if the child dies early, instead
    // of waiting forever.
    close(ready[1]);
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    usleep(300 * 1000);
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // An exit of the child's own accord would mean that no writer was cut off, and the rest would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(status));

    // One open recording on the card.
    std::vector<std::string> open;
    for (const auto& e : std::filesystem::directory_iterator(board.host("/mnt/SD0/NORMAL")))
        open.push_back(e.path().filename().string());
    ASSERT_EQ(open.size(), 1u);
    ASSERT_NE(open[0].find('-'), std::string::npos);
    const std::string path = "/mnt/SD0/NORMAL/" + open[0];
    // The repair keeps whole blocks of 64 KiB: a file of 1000000 bytes is cut to 983040.
    const auto cut = (std::filesystem::file_size(board.host(path)) / 65536) * 65536;
    // The chunks that lie wholly in the part that is kept.
    size_t complete = 0;
    {
        std::vector<uint8_t> b(cut);
        FILE* f = std::fopen(board.host(path).c_str(), "rb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fread(b.data(), 1, cut, f), cut);
        std::fclose(f);
        // Chunks start after the 2048 bytes of header. Each has a four-byte id and a little-endian
        // length.
        for (size_t p = 2048; p + 8 <= cut;) {
            uint32_t len = b[p + 4] | (b[p + 5] << 8) | (b[p + 6] << 16) | (static_cast<uint32_t>(b[p + 7]) << 24);
            // A chunk that crosses the cut is lost and ends the count.
            if (p + 8 + len > cut) break;
            ++complete;
            // Chunks are padded to an even length, so one of 301 bytes takes 8 + 301 + 1 = 310.
            p += 8 + len + (len & 1);
        }
    }

    // The next start repairs it; MYFOLDER is left alone.
    for (int kind = DISK_KIND_NORMAL; kind <= DISK_KIND_MYFOLDER; ++kind) DiskRecoveryFolder("/mnt/SD0", kind);
    const std::string closed = disk_closed_name(path);
    ASSERT_TRUE(board.exists(closed));
    EXPECT_FALSE(board.exists(path));
    EXPECT_EQ(board.read("/mnt/SD0/MYFOLDER/20260101-080000_N2.avi"), "the user's");
    avi_handle* r = AVI_scan_file(closed.c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    // The rebuilt index must hold one entry for each chunk counted above, whether video, sound or
    // text.
    EXPECT_EQ(static_cast<size_t>(r->s.n_idx), complete);
    const long front = AVI_video_frames(r);
    AVI_finish_file(r);
    EXPECT_GT(front, 200);
    const std::string host = board.host(closed);
    // The frame count of an independent reader must match the index, which shows that the entries
    // lead to real frames.
    EXPECT_EQ(fixture::probe_stream(host, "v:0", "nb_read_frames", true), std::to_string(front));
    EXPECT_EQ(fixture::probe_stream(host, "v:1", "width"), "640");
    EXPECT_EQ(fixture::decode_errors(host), "");
}

}  // namespace
