// The player's header reader on recordings of our own writer, of ffmpeg, on
// hand-made headers, and a short fuzz run on mutated recordings.
#include "frontend/screens/AviParseCtrl.h"

#include "common/board_fs.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>

// The harness is linked into this test program, and the last test calls it directly. Its check on
// the entry count ends in std::abort, so a breach there stops the whole process instead of failing
// one expectation.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using testing_board::BoardRoot;

// Stores v low byte first, the order AVI uses, whatever the host's own order. The buffer grows
// with zero bytes when the word would pass its end, otherwise the bytes there are overwritten.
void put_u32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    if (b.size() < at + 4) b.resize(at + 4);
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
// Copies exactly four characters and no terminator, so short tags must be padded by the caller, as
// "AVI " is.
void put_tag(std::vector<uint8_t>& b, size_t at, const char* t) {
    if (b.size() < at + 4) b.resize(at + 4);
    std::memcpy(&b[at], t, 4);
}
// ASSERT needs a function returning void, and a failure leaves only this helper: the calling test
// runs on.
void write_file(const std::string& board_path, const std::vector<uint8_t>& b) {
    FILE* f = bfs::fopen(board_path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) {
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    }
    // Buffered bytes may reach the disk only here, so a failed write can first show up in the
    // close.
    ASSERT_EQ(std::fclose(f), 0);
}
// std::ifstream knows nothing of board paths, hence the translation to the host's. A file that
// cannot be opened gives an empty vector.
std::vector<uint8_t> read_file(const std::string& board_path) {
    std::ifstream in(bfs::host_path(board_path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A closed recording of our writer: both cameras, sound and both text tracks.
std::string writer_recording(int frames) {
    bfs::mkdirs("/mnt/SD0/NORMAL");
    const std::string p = "/mnt/SD0/NORMAL/20260101_120000_N2.avi";
    avi_handle* h = AVI_create_file(p.c_str());
    AVI_define_video(h, 1280, 720, 30.0, "H264");
    AVI_define_video2(h, 720, 480, 30.0, "H264");
    AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, 1);
    AVI_refresh_header(h);
    std::vector<uint8_t> key{0, 0, 0, 1, 0x67, 1, 2, 3}, other{0, 0, 0, 1, 0x41, 9};
    std::vector<uint8_t> pcm(200, 3), text(72, 1);
    for (int i = 0; i < frames; ++i) {
        const auto& v = i % 10 == 0 ? key : other;
        AVI_put_video(h, v.data(), static_cast<long>(v.size()), i % 10 == 0);
        AVI_put_text(h, text.data(), static_cast<long>(text.size()));
        AVI_put_video2(h, v.data(), static_cast<long>(v.size()), i % 10 == 0);
        AVI_put_text2(h, text.data(), static_cast<long>(text.size()));
        AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
    }
    AVI_finish_file(h);
    return p;
}

TEST(AviParse, WriterRecordingStopsAtTheMainHeader) {
    BoardRoot board;
    const std::string p = writer_recording(45);
    AviParseCtrl a(p);
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.getMoviChunk());
    // 12 bytes of RIFF header, 12 of the LIST header with its type, 8 of the avih chunk header and
    // 56 of its data make 88.
    EXPECT_EQ(a.tell(), 88);  // the main header ends at byte 88
    EXPECT_EQ(a.getWidth(), 1280);
    EXPECT_EQ(a.getHeight(), 720);
    // Two video, one sound and two text streams.
    EXPECT_EQ(a.getStreams(), 5);
    // The writer's own words at bytes 32 and 48.
    const auto bytes = read_file(p);
    // Widening each byte to uint32_t before the shift keeps the top one out of an int's sign bit.
    // The index is unchecked, so the file must reach past at + 3.
    auto word = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
    EXPECT_EQ(a.getMicroSecPerFrame(), word(32));
    // 30 frames a second is about 33333 us a frame; the bounds leave room around that.
    EXPECT_GT(a.getMicroSecPerFrame(), 30000u);
    EXPECT_LT(a.getMicroSecPerFrame(), 36000u);
    EXPECT_EQ(word(48), 45u);
    EXPECT_EQ(a.getSeconds(), AviParseCtrl::secondsOf(word(32), 45));
    a.close();
}

TEST(AviParse, FfmpegRecordingMatchesFfprobe) {
    BoardRoot board;
    bfs::mkdirs("/mnt/SD0/NORMAL");
    const std::string p = "/mnt/SD0/NORMAL/20260101_120100_N1.avi";
    int st = 0;
    testing_board::run_capture("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg4 '" +
                                   bfs::host_path(p) + "' 2>&1",
                               &st);
    ASSERT_EQ(st, 0);
    AviParseCtrl a(p);
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.getMoviChunk());
    EXPECT_EQ(a.getWidth(), 160);
    EXPECT_EQ(a.getHeight(), 120);
    EXPECT_EQ(a.getStreams(), 1);
    // 1,000,000 us / 25 frames = 40000.
    EXPECT_EQ(a.getMicroSecPerFrame(), 40000u);
    const double duration = std::stod(testing_board::probe_stream(bfs::host_path(p), "v:0", "duration"));
    EXPECT_EQ(a.getSeconds(), static_cast<int>(duration));
}

// 66666 * 108000 is 7,199,928,000; in 32 bits it would wrap to 2,904,960,704 and give 2904 seconds
// instead of 7199. The last case, the largest possible product, fits 64 bits only unsigned, and
// its quotient is then narrowed to int32_t.
TEST(AviParse, PlayTimeIsA64BitProduct) {
    struct Case {
        uint32_t us, frames;
        int32_t seconds;
    } cases[] = {
        {33333, 1800, 59},           // 59,999,400 us truncated
        {0, 1800, 0},                // an unreadable rate
        {33333, 0, 0},               // an empty recording
        {66666, 108000, 7199},       // two hours at 15 fps: past 2^32 us
        {4294967295u, 4294967295u, static_cast<int32_t>(18446744065119617025ull / 1000000u)},
    };
    for (const auto& c : cases) EXPECT_EQ(AviParseCtrl::secondsOf(c.us, c.frames), c.seconds) << c.us << " " << c.frames;
}

TEST(AviParse, NotAnAviOrMissingFileGivesNoRate) {
    BoardRoot board;
    bfs::mkdirs("/mnt/SD0/NORMAL");
    write_file("/mnt/SD0/NORMAL/x.avi", std::vector<uint8_t>(1000, 'x'));
    AviParseCtrl a("/mnt/SD0/NORMAL/x.avi");
    // Opening checks no content: any existing file opens, and only the chunk searches tell that it
    // is no AVI.
    ASSERT_TRUE(a.Open());
    EXPECT_FALSE(a.getRiffChunk());
    EXPECT_FALSE(a.getMoviChunk());
    EXPECT_EQ(a.getMicroSecPerFrame(), 0u);

    AviParseCtrl m("/mnt/SD0/NORMAL/none.avi");
    EXPECT_FALSE(m.Open());
    // The searches must also fail cleanly on a reader whose Open failed.
    EXPECT_FALSE(m.getMoviChunk());
    EXPECT_FALSE(m.getIdx1Chunk());
    EXPECT_EQ(m.getMicroSecPerFrame(), 0u);
}

TEST(AviParse, OddMovieListAndItsIndex) {
    BoardRoot board;
    bfs::mkdirs("/mnt/SD0/NORMAL");
    std::vector<uint8_t> b(3992, 0);
    put_tag(b, 0, "RIFF");
    put_tag(b, 8, "AVI ");
    put_tag(b, 3992, "LIST");
    // The size counts from the "movi" type at 4000, so the data ends at 5001. Chunks start on even
    // offsets, so one pad byte moves the end, and the index behind it, to 5002.
    put_u32(b, 3996, 1001);
    put_tag(b, 4000, "movi");
    b.resize(5002, 0);
    // idx1 behind the list: two entries, then a size that claims far more.
    put_tag(b, 5002, "idx1");
    // Only 32 bytes of entries follow, so the reader has to stop at the end of the file, not at
    // the claimed size.
    put_u32(b, 5006, 0xFFFFFFF0u);
    // An entry is 16 bytes: tag, flags, offset, size. The second offset follows from the first
    // chunk: 4 + 8 bytes of header + 100 of data = 112.
    put_tag(b, 5010, "00dc");
    put_u32(b, 5014, 0x10);
    put_u32(b, 5018, 4);
    put_u32(b, 5022, 100);
    put_tag(b, 5026, "01wb");
    put_u32(b, 5030, 0);
    put_u32(b, 5034, 112);
    put_u32(b, 5038, 50);
    write_file("/mnt/SD0/NORMAL/odd.avi", b);

    AviParseCtrl a("/mnt/SD0/NORMAL/odd.avi");
    ASSERT_TRUE(a.Open());
    ASSERT_TRUE(a.getMoviChunk());
    EXPECT_EQ(a.getMoviStart(), 4000);
    EXPECT_EQ(a.getMoviEnd(), 5002);
    ASSERT_TRUE(a.getIdx1Chunk());
    ASSERT_EQ(a.getVideoIndex().size(), 1u);
    // Stored offsets count from the "movi" tag at 4000, and the reader's point behind the 8-byte
    // chunk header: 4000 + 4 + 8 = 4012.
    EXPECT_EQ(a.getVideoIndex()[0].offset, 4u + 4008u);
    ASSERT_EQ(a.getAudioIndex().size(), 1u);

    // The same place without the idx1 tag: nothing is taken as an index.
    put_tag(b, 5002, "junk");
    write_file("/mnt/SD0/NORMAL/odd.avi", b);
    AviParseCtrl c("/mnt/SD0/NORMAL/odd.avi");
    ASSERT_TRUE(c.Open());
    ASSERT_TRUE(c.getMoviChunk());
    EXPECT_FALSE(c.getIdx1Chunk());
    EXPECT_TRUE(c.getVideoIndex().empty());
}

TEST(AviParse, UnknownStreamTypeBeforeTheMainHeader) {
    BoardRoot board;
    bfs::mkdirs("/mnt/SD0/NORMAL");
    std::vector<uint8_t> b(16, 0);
    put_tag(b, 0, "strh");
    put_u32(b, 4, 56);
    put_tag(b, 8, "zzzz");
    // The strh data ends at 8 + 56 = 64, exactly where the avih tag goes. All behind that tag
    // stays zero, its size and frame rate included.
    b.resize(8 + 56 + 64, 0);
    put_tag(b, 64, "avih");
    write_file("/mnt/SD0/NORMAL/u.avi", b);
    AviParseCtrl a("/mnt/SD0/NORMAL/u.avi");
    ASSERT_TRUE(a.Open());
    EXPECT_FALSE(a.getMoviChunk());
    EXPECT_EQ(a.getMicroSecPerFrame(), 0u);
}

TEST(AviParseFuzz, MutatedRecordingsNeverReadOutsideTheFile) {
    BoardRoot board;
    const auto seed = read_file(writer_recording(20));
    std::mt19937 rng(20261227);
    // Draws an index from 0 to n - 1. Zero is handled apart because n - 1 would wrap to the
    // largest size_t.
    auto at = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    // Includes both sides of the signed 32-bit limit and the largest unsigned value, where size
    // arithmetic is likeliest to overflow.
    static const uint32_t sizes[] = {0, 1, 3, 16, 56, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000};
    static const char* ids[] = {"LIST", "movi", "idx1", "strh", "strf", "avih", "00dc", "01wb", "vids", "auds"};
    for (int i = 0; i < 2000; ++i) {
        std::vector<uint8_t> b = seed;
        // One to three changes pile up on the same copy, by i % 3.
        for (int r = 0; r <= i % 3; ++r) {
            switch (at(4)) {
                // The mask is 1 to 255, never 0, so the byte always changes.
                case 0: b[at(b.size())] ^= static_cast<uint8_t>(1 + at(255)); break;
                case 1: put_u32(b, at(b.size() - 4) & ~size_t{3}, sizes[at(std::size(sizes))]); break;
                case 2: b.resize(at(b.size() + 1)); break;
                default:
                    if (b.size() >= 4) std::memcpy(&b[at(b.size() - 3)], ids[at(std::size(ids))], 4);
            }
            // Truncation can leave nothing; the floor of 8 keeps b.size() - 4 and b.size() - 3
            // from wrapping in the next round.
            if (b.size() < 8) b.resize(8);
        }
        LLVMFuzzerTestOneInput(b.data(), b.size());
    }
    // The unmutated seed goes last so that parse.avi holds an intact recording again for the
    // reader below.
    LLVMFuzzerTestOneInput(seed.data(), seed.size());
    AviParseCtrl a("/mnt/SD0/NORMAL/parse.avi");
    ASSERT_TRUE(a.Open());
    EXPECT_TRUE(a.getMoviChunk());
    EXPECT_GT(a.getMicroSecPerFrame(), 0u);
}

}  // namespace
