// A short fuzz run of the AVI reader and the index rebuild on mutated
// recordings (the libFuzzer target takes the same harness for long runs).
#include "recorder/record/record.avi.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <cstring>
#include <random>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A small recording of every track with made-up units.
std::vector<uint8_t> seed_file(bool closed) {
    bfs::mkdirs("/mnt/SD0/NORMAL");
    const char* p = "/mnt/SD0/NORMAL/seed.avi";
    avi_handle* h = AVI_create_file(p);
    AVI_define_video(h, 1280, 720, 30.0, "H264");
    AVI_define_video2(h, 1280, 720, 30.0, "H264");
    AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, 1);
    AVI_refresh_header(h);
    // Start code plus NAL header: 0x67 opens the key units, 0x41 the others. Frames 0, 5 and 10 of
    // the 12 are key.
    std::vector<uint8_t> key{0, 0, 0, 1, 0x67, 1, 2, 3, 4, 5, 6}, other{0, 0, 0, 1, 0x41, 9, 9};
    std::vector<uint8_t> pcm(300, 7);
    for (int i = 0; i < 12; ++i) {
        FSH f = FSH::make();
        f.sec = 1767225600 + static_cast<uint32_t>(i);
        const auto& v = i % 5 == 0 ? key : other;
        AVI_put_video(h, v.data(), static_cast<long>(v.size()), i % 5 == 0);
        AVI_put_text(h, &f, sizeof f);
        AVI_put_video2(h, v.data(), static_cast<long>(v.size()), i % 5 == 0);
        AVI_put_text2(h, &f, sizeof f);
        // Odd frames carry 299 bytes instead of 300, so the file also holds odd-sized chunks,
        // which RIFF pads to an even length.
        AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()) - (i & 1));
        if (i % 5 == 0) AVI_refresh_header(h);
    }
    std::vector<uint8_t> out;
    if (closed) {
        AVI_finish_file(h);
    } else {
        ::close(h->fd);
        // With the descriptor closed and set to -1 before the finish call, nothing more can reach
        // the file through it, which leaves a recording cut off before its normal end.
        h->fd = -1;
        h->s.mode = AVI_MODE_READ;
        AVI_finish_file(h);
    }
    std::ifstream in(bfs::host_path(p), std::ios::binary);
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return out;
}

void mutate(std::vector<uint8_t>& b, std::mt19937& rng) {
    std::uniform_int_distribution<int> op(0, 5);
    // Gives an index from 0 to n - 1, and 0 when n is 0, so callers pass the number of valid
    // positions.
    auto at = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    static const uint32_t sizes[] = {0, 1, 3, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 56, 2028, 16};
    switch (op(rng)) {
        case 0:  // flip bytes
            // The mask is 1 to 255, never 0, so each flip really changes its byte.
            for (int i = 0; i < 4 && !b.empty(); ++i) b[at(b.size())] ^= static_cast<uint8_t>(1 + at(255));
            break;
        case 1:  // a size field
            if (b.size() >= 8) {
                // Rounded down to a multiple of 4 and written little-endian as RIFF sizes are;
                // with 10 bytes p is 0 or 4, so p + 3 stays inside.
                size_t p = at(b.size() - 4) & ~size_t{3};
                uint32_t v = sizes[at(std::size(sizes))];
                for (int k = 0; k < 4; ++k) b[p + k] = static_cast<uint8_t>(v >> (8 * k));
            }
            break;
        case 2:  // cut
            // The new length runs from 0 to the full size, so the result may be empty or
            // unchanged.
            b.resize(at(b.size() + 1));
            break;
        case 3:  // remove a range
            if (b.size() > 16) {
                size_t p = at(b.size() - 8), n = at(std::min<size_t>(512, b.size() - p));
                b.erase(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
            }
            break;
        case 4:  // repeat a range
            if (b.size() > 16 && b.size() < (1 << 20)) {
                size_t p = at(b.size() - 8), n = at(std::min<size_t>(512, b.size() - p));
                // Copied first, since inserting a vector's own range into itself is not allowed.
                // The size limit above keeps repeats from growing the input without end.
                std::vector<uint8_t> r(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + n));
                b.insert(b.begin() + static_cast<long>(at(b.size())), r.begin(), r.end());
            }
            break;
        default:  // four-character codes in the wrong place
            if (b.size() >= 4) {
                static const char* ids[] = {"LIST", "hdrl", "movi", "idx1", "strl", "strh", "strf", "00dc", "03tx", "RIFF"};
                std::memcpy(&b[at(b.size() - 3)], ids[at(std::size(ids))], 4);
            }
            break;
    }
}

TEST(AviFuzz, MutatedRecordingsAreRefusedOrReadNeverFollowed) {
    testing_board::BoardRoot board;
    // Both calls write the same path, so each seed is kept as bytes in memory.
    const std::vector<uint8_t> seeds[] = {seed_file(true), seed_file(false)};
    // A fixed seed makes a failing run repeatable.
    std::mt19937 rng(20261221);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> b = seeds[i & 1];
        // One to four mutations are stacked: even i takes the closed seed with 1 or 3, odd i the
        // open one with 2 or 4. Results are not checked here; a round passes if the harness
        // returns.
        const int rounds = 1 + i % 4;
        for (int r = 0; r < rounds; ++r) mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    // The unmutated seeds still read.
    for (const auto& s : seeds) LLVMFuzzerTestOneInput(s.data(), s.size());
    // The harness reuses one path, so this reads what the last seed left; the open seed must stay
    // last in the array.
    avi_handle* h = AVI_scan_file("/mnt/SD0/NORMAL/fuzz.avi", 0, 0);
    ASSERT_NE(h, nullptr);  // the open seed, rebuilt by the harness
    EXPECT_GT(AVI_video_frames(h), 0);
    AVI_finish_file(h);
}

}  // namespace
