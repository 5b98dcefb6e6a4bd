/*
 * Exercises the AVI writer, reader and repair code end to end, on files written under a test board
 * root. Most tests build a file with write_units or the same put calls, using H.264 units from a
 * fixture clip, then check it in three ways: raw bytes at fixed header offsets, the project's own
 * AVI_scan_file, and ffprobe, ffmpeg or GStreamer. The Written record and h->index hold what went
 * in, so the checks compare against that and not against a second parse. The rebuild tests take
 * the bytes of a file before it is closed, cut or damage them, and open the copy in rebuild mode.
 * The header offsets rely on a fixed layout in which the chunks start at byte 2048.
 */
#include "recorder/record/record.avi.h"

#include "common/board_fs.h"
#include "common/fsh.h"
#include "h264_fixture.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sys/resource.h>

namespace {

using fixture::h264_clip;

// Reads the whole file by its host path, not its board path, so callers pass it through host()
// first. A file that can't be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> file_bytes(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Reads a little-endian 32-bit value at byte offset o; o + 3 must lie inside b, as nothing is
// checked here. The top byte is widened to unsigned before the shift, because a byte of 0x80 or
// more shifted by 24 would not fit a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<uint32_t>(b[o + 3]) << 24);
}
uint32_t le16(const std::vector<uint8_t>& b, size_t o) { return b[o] | (b[o + 1] << 8); }
// Takes exactly four bytes, since chunk identifiers in the file have no terminating zero.
std::string cc(const std::vector<uint8_t>& b, size_t o) { return std::string(reinterpret_cast<const char*>(&b[o]), 4); }

// Builds the record that accompanies one video unit. ch is 0 for the front track and 1 for the
// rear, and vl takes the byte length of that unit. The key flag goes in as 1 or 0 beside a fixed
// rate of 30.
FSH text_for(uint32_t ch, uint32_t sec, uint32_t msec, bool key, uint32_t vl) {
    FSH f = FSH::make();
    f.set_channel(ch);
    f.sec = sec;
    f.msec = static_cast<uint16_t>(msec);
    f.set_vop_fps(key ? 1 : 0, 30);
    f.set_vl(vl);
    f.set_codectype(1);
    return f;
}

// Describes one combination of tracks. streams and lists_end are the expected results for that
// combination, worked out by hand, so they must change together with the flags or with the header
// layout.
struct TrackSetup {
    const char* name;
    bool rear;
    bool sound;
    bool text;
    int streams;
    int lists_end;  // N: end of the last stream list
};

// What a writer puts into a file, remembered for the checks.
struct Written {
    // These counters rise after the put calls without a look at the results, except that a refused
    // front unit ends the writing. After a write error they can therefore exceed what the file
    // holds, and h->s is the count to trust for the file.
    int front = 0, rear = 0, text = 0, text2 = 0, sound_chunks = 0;
    long sound_bytes = 0;
    std::vector<uint8_t> pcm;
    // Copied from the handle when write_units reaches its end, so it stays empty if a refused
    // front unit makes it return early. The positions are absolute file offsets of the chunk
    // headers, not of the data behind them.
    std::vector<avi_index_entry> chunks;  // as written, from the handle
};

constexpr int kW = 1280, kH = 720, kFps = 30;

// Writes `frames` front units (and rear units when asked), one sound chunk
// per third frame, and the FSH of each video unit, as the normal writer does.
// Refreshes the header on every front key frame. Returns the open handle.
avi_handle* write_units(const char* path, const TrackSetup& s, int frames, Written& w, int text_value = 0) {
    // The clip has 90 units, and longer recordings start it again through the modulo, so unit 90
    // is unit 0 once more. As unit 0 is a key unit, the repeated clip still decodes from there.
    const auto& units = h264_clip(kW, kH, kFps, 90);
    avi_handle* h = AVI_create_file(path);
    if (!h) return nullptr;
    // The order of the definitions fixes the stream numbers in the chunk identifiers. With all
    // tracks these are 00dc, 01dc, 02wb, 03tx and 04tx; without sound the text moves up to 02tx
    // and 03tx. One AVI_define_text call covers the rear text stream too when a rear track exists.
    AVI_define_video(h, kW, kH, kFps, "H264");
    if (s.rear) AVI_define_video2(h, kW, kH, kFps, "H264");
    if (s.sound) AVI_define_audio(h, 1, 22050, 16, 1);
    if (s.text) AVI_define_text(h, text_value);
    AVI_refresh_header(h);
    for (int i = 0; i < frames; ++i) {
        const auto& u = units[static_cast<size_t>(i) % units.size()];
        uint32_t sec = 1700000000 + static_cast<uint32_t>(i / kFps);
        // Spreads the units evenly over each second in whole milliseconds. Unit 31, for example,
        // gets second 1700000001 and 1 * 1000 / 30 = 33 ms.
        uint32_t msec = static_cast<uint32_t>((i % kFps) * 1000 / kFps);
        // A refused front unit ends the writing but still hands back the open handle, so that a
        // caller can inspect the error state and must close the file itself. Null is returned just
        // when the file could not be created.
        if (AVI_put_video(h, u.data.data(), static_cast<long>(u.data.size()), u.key) != 0) return h;
        ++w.front;
        if (s.text) {
            FSH f = text_for(0, sec, msec, u.key, static_cast<uint32_t>(u.data.size()));
            AVI_put_text(h, &f, sizeof f);
            ++w.text;
        }
        if (s.rear) {
            AVI_put_video2(h, u.data.data(), static_cast<long>(u.data.size()), u.key);
            ++w.rear;
            if (s.text) {
                FSH f = text_for(1, sec, msec, u.key, static_cast<uint32_t>(u.data.size()));
                AVI_put_text2(h, &f, sizeof f);
                ++w.text2;
            }
        }
        if (s.sound && i % 3 == 2) {
            // Three frames at 30 fps last 0.1 s, which is 2205 samples at 22050 Hz or 4410 bytes
            // of 16-bit sound. The last argument is the number of samples written so far, two
            // bytes each.
            auto pcm = fixture::pcm_tone(2205, 22050, 440.0, w.pcm.size() / 2);
            AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size()));
            w.pcm.insert(w.pcm.end(), pcm.begin(), pcm.end());
            ++w.sound_chunks;
            w.sound_bytes += static_cast<long>(pcm.size());
        }
        if (u.key) AVI_refresh_header(h);
    }
    // The index is copied before the caller closes the handle, because the handle must not be used
    // after AVI_finish_file.
    w.chunks = h->index;
    return h;
}

// Gives each test its own board root. The folder has to exist before a file is created in it:
// AVI_create_file does not make missing folders and fails with AVI_ERR_OPEN.
class AviTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    void SetUp() override { bfs::mkdirs("/mnt/SD0/NORMAL"); }
    std::string host(const std::string& p) const { return board.host(p); }
};

// The duration is 1e6 / fps in whole microseconds, cut off and not rounded, after a correction
// that depends on the width. At 1280 the rate drops by 0.05, so 30 fps gives 1e6 / 29.95 = 33388;
// at 1920 it drops by 0.1, giving 1e6 / 29.9 = 33444. Widths 640, 720 and 800 show no correction.
// Zero, negative, non-finite and extremely small rates give 0, so callers must be ready for a zero
// duration.
TEST(AviDuration, FrameDurationRule) {
    struct Case {
        double fps;
        int width;
        uint32_t us;
    } cases[] = {
        {30.0, 1280, 33388}, {30.0, 1920, 33444}, {25.0, 800, 40000}, {30.0, 720, 33333},
        {15.0, 1280, 66889}, {0.0005, 1280, 0},   {0.0, 1920, 0},      {-5.0, 640, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(AVI_frame_duration(c.fps, c.width), c.us) << c.fps << " " << c.width;
    EXPECT_EQ(AVI_frame_duration(std::nan(""), 1280), 0u);
    EXPECT_EQ(AVI_frame_duration(INFINITY, 1280), 0u);
    // A rate at which the correction would leave nothing: the plain rule.
    EXPECT_EQ(AVI_frame_duration(0.05, 1280), 20000000u);
    EXPECT_EQ(AVI_frame_duration(0.08, 1920), 12500000u);
}

// Players take a stream's rate as the nearest common rate; one below the
// declared rate gives neighbouring frames one time. Durations just above a
// common rate are lengthened to it, all others kept.
TEST(AviDuration, PlayableDurationLengthensRatesJustAboveACommonRate) {
    struct Case {
        uint32_t us, playable;
    } cases[] = {
        {77297, 77420},  // 12.937 fps, just above 155/12
        {33286, 33334},  // 30.043 fps, just above 30
        {33366, 33367},  // just above 30000/1001
        {33389, 33389},  // 29.950 fps: 30000/1001 above is nearer than 359/12 below
        {33334, 33334},  // just below 30: kept
        {40000, 40000},  // exactly 25
        {90566, 90910},  // 11.042 fps, midway between 11 and 133/12: the lower
        {0, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu},
    };
    for (const auto& c : cases) EXPECT_EQ(AVI_playable_duration(c.us), c.playable) << c.us;
}

// Files whose measured rate lies just above a common rate once the width's
// correction is taken off: ffmpeg plays every frame at its own time.
TEST(AviDuration, MeasuredRatesJustAboveACommonRatePlayCleanly) {
    testing_board::BoardRoot board;
    bfs::mkdirs("/mnt/SD0/NORMAL");
    const auto& units = h264_clip(kW, kH, kFps, 90);
    for (double f : {12.9871, 30.0918}) {
        const std::string path = "/mnt/SD0/NORMAL/rate.avi";
        avi_handle* h = AVI_create_file(path.c_str());
        ASSERT_NE(h, nullptr);
        AVI_define_video(h, kW, kH, kFps, "H264");
        AVI_define_video2(h, kW, kH, kFps, "H264");
        AVI_refresh_header(h);
        for (int i = 0; i < 400; ++i) {
            const auto& u = units[static_cast<size_t>(i) % units.size()];
            ASSERT_EQ(AVI_put_video(h, u.data.data(), static_cast<long>(u.data.size()), u.key), 0);
            ASSERT_EQ(AVI_put_video2(h, u.data.data(), static_cast<long>(u.data.size()), u.key), 0);
        }
        // Replaces the declared rate of both tracks with a measured one after the units are
        // written and before closing, since the close is what writes the final header.
        h->s.v1.fps = h->s.v2.fps = f;
        ASSERT_EQ(AVI_finish_file(h), 0);
        const std::string host = board.host(path);
        EXPECT_EQ(fixture::probe_stream(host, "v:0", "nb_read_frames", true), "400") << f;
        EXPECT_EQ(fixture::decode_errors(host), "") << f;
        EXPECT_EQ(fixture::run_capture("ffmpeg -nostdin -v error -i '" + host + "' -map 0:v:1 -f null - 2>&1"), "") << f;
    }
}

// lists_end adds up the parts of the header. The first stream list starts at 88; a video list
// takes 132 bytes, the sound list 108 and a text list 156. Two cameras with sound and text give 88
// + 2 * 132 + 108 + 2 * 156 = 772, and video alone gives 88 + 132 = 220.
const TrackSetup kSetups[] = {
    {"two_cameras", true, true, true, 5, 772},
    {"one_camera", false, true, true, 3, 484},
    {"two_cameras_silent", true, false, true, 4, 664},
    {"video_only", false, false, false, 1, 220},
};

class AviSetupTest : public AviTest, public ::testing::WithParamInterface<TrackSetup> {};

// Checks one closed file from four sides: the header and index bytes, the project's reader, the
// key-frame list, and ffprobe with ffmpeg. All four have to agree on 75 units per video track, so
// a mistake shared by the writer and its own reader still shows up in the outside tools.
TEST_P(AviSetupTest, WritesReadsAndFfprobeAgrees) {
    const TrackSetup& s = GetParam();
    const std::string path = std::string("/mnt/SD0/NORMAL/") + s.name + ".avi";
    Written w;
    avi_handle* h = write_units(path.c_str(), s, 75, w);
    ASSERT_NE(h, nullptr);
    AVI_set_errno(0);
    ASSERT_EQ(AVI_finish_file(h), 0) << AVI_error_text();

    auto b = file_bytes(host(path));
    ASSERT_GT(b.size(), 2048u);
    EXPECT_EQ(cc(b, 0), "RIFF");
    // A RIFF size counts the bytes after the size field itself. The whole file therefore loses 8,
    // and the header list, whose size field sits at 16, is measured from 20.
    EXPECT_EQ(le32(b, 4), b.size() - 8);
    EXPECT_EQ(cc(b, 8), "AVI ");
    EXPECT_EQ(le32(b, 16), static_cast<uint32_t>(s.lists_end - 20));
    EXPECT_EQ(le32(b, 32), 33388u);
    // Bit 0x10 is the AVI flag for a file that has an index. A file still open shows 0x10000 here,
    // which is how the two states differ in the header.
    EXPECT_EQ(le32(b, 44), 0x10010u);
    EXPECT_EQ(le32(b, 48), 75u);
    EXPECT_EQ(le32(b, 56), static_cast<uint32_t>(s.streams));
    EXPECT_EQ(le32(b, 64), 1280u);
    EXPECT_EQ(le32(b, 68), 720u);
    EXPECT_EQ(cc(b, 112), "H264");
    // Scale over rate gives the duration of one frame, 33388 / 1000000 s. It has to match the
    // microseconds per frame in the main header at 32.
    EXPECT_EQ(le32(b, 128), 33388u);
    EXPECT_EQ(le32(b, 132), 1000000u);
    EXPECT_EQ(le32(b, 140), 75u);
    EXPECT_EQ(le32(b, 200), 1280u * 720u);
    // Padding fills the gap between the last stream list and the data list, so the data starts at
    // one place for any set of tracks. With lists_end 772 the padding body is 2028 - 772 = 1256
    // bytes, and 772 + 8 + 1256 = 2036, where the next list begins.
    EXPECT_EQ(cc(b, static_cast<size_t>(s.lists_end)), "JUNK");
    EXPECT_EQ(le32(b, static_cast<size_t>(s.lists_end) + 4), static_cast<uint32_t>(2028 - s.lists_end));
    EXPECT_EQ(cc(b, 2036), "LIST");
    EXPECT_EQ(cc(b, 2044), "movi");
    const size_t n = w.chunks.size();
    // The index is the last thing in the file: an 8-byte chunk header and 16 bytes per entry.
    // Counting back from the end finds it without walking the chunks. The data list's size runs
    // from its type field at 2044 up to this point.
    const size_t idx = b.size() - 8 - 16 * n;
    EXPECT_EQ(cc(b, idx), "idx1");
    EXPECT_EQ(le32(b, idx + 4), 16 * n);
    EXPECT_EQ(le32(b, 2040), idx - 2044);
    // Identifiers of the chunks in the order written, offsets absolute.
    std::set<std::string> ids;
    for (size_t i = 0; i < n; ++i) {
        size_t e = idx + 8 + 16 * i;
        std::string id = cc(b, e);
        ids.insert(id);
        uint32_t pos = le32(b, e + 8);
        // Stops before the reads below would go past the end of the buffer on a bad offset.
        ASSERT_LT(pos + 8, b.size());
        EXPECT_EQ(cc(b, pos), id);
        EXPECT_EQ(le32(b, pos + 4), le32(b, e + 12));
        // The third letter tells the kind of chunk: t for text, w for sound, d for video. Sound
        // entries carry the key flag, as sound can be started at any chunk, while text entries
        // carry no flags.
        if (id[2] == 't') {
            EXPECT_EQ(le32(b, e + 4), 0u);
        }
        if (id[2] == 'w') {
            EXPECT_EQ(le32(b, e + 4), 0x10u);
        }
    }
    std::set<std::string> expect;
    if (s.rear && s.sound) {
        expect = {"00dc", "01dc", "02wb", "03tx", "04tx"};
    } else if (s.rear) {
        expect = {"00dc", "01dc", "02tx", "03tx"};
    } else if (s.sound) {
        expect = {"00dc", "01wb", "02tx"};
    } else {
        expect = {"00dc"};
    }
    EXPECT_EQ(ids, expect);

    // Our own reader.
    avi_handle* r = AVI_scan_file(path.c_str(), 0, 0);
    ASSERT_NE(r, nullptr) << AVI_error_text();
    EXPECT_EQ(AVI_video_frames(r), 75);
    EXPECT_EQ(AVI_video_width(r), 1280);
    EXPECT_EQ(AVI_video_height(r), 720);
    // The reader derives the rate from the stored duration, so it returns about 29.951 fps and not
    // the 30 fps given to the writer.
    EXPECT_NEAR(AVI_frame_rate(r), 1e6 / 33388, 1e-9);
    EXPECT_STREQ(AVI_video_compressor(r), "H264");
    EXPECT_EQ(r->s.v2.frames, s.rear ? 75 : 0);
    if (s.sound) {
        EXPECT_EQ(AVI_audio_channels(r), 1);
        EXPECT_EQ(AVI_audio_rate(r), 22050);
        EXPECT_EQ(AVI_audio_bits(r), 16);
        EXPECT_EQ(AVI_audio_format(r), 1);
        EXPECT_EQ(AVI_audio_bytes(r), w.sound_bytes);
    }
    if (s.text) {
        EXPECT_EQ(r->s.t.chunks, 75);
        EXPECT_EQ(r->s.t2.chunks, s.rear ? 75 : 0);
        // The rear text stream directly follows the front one. Stream 0 stands for no rear text,
        // which is unambiguous because stream 0 is the front video.
        EXPECT_EQ(r->s.t2.stream, s.rear ? r->s.t.stream + 1 : 0);
    }
    EXPECT_EQ(r->s.n_idx, static_cast<int32_t>(n));
    AVI_finish_file(r);

    // Key-frame list: the key units of both tracks, in file order.
    long count = -1;
    auto keys = AVI_list_key_frames(path.c_str(), &count);
    // Each track has three key units among its first 75 units, so two tracks give six. Strictly
    // rising positions also rule out an entry listed twice.
    EXPECT_EQ(count, s.rear ? 6 : 3);
    ASSERT_EQ(keys.size(), static_cast<size_t>(count));
    for (size_t i = 1; i < keys.size(); ++i) EXPECT_GT(keys[i].pos, keys[i - 1].pos);
    for (const auto& k : keys) EXPECT_EQ(k.flags, 0x10u);

    // ffprobe and ffmpeg read it.
    const std::string f = host(path);
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "codec_name"), "h264");
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "width"), "1280");
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "height"), "720");
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), "75");
    // This is 1000000 / 33388 reduced by 4. An exact match shows that ffprobe took the rate from
    // the header without rounding it.
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "avg_frame_rate"), "250000/8347");
    EXPECT_NEAR(std::stod(fixture::probe_stream(f, "v:0", "duration")), 75 * 0.033388, 0.001);
    if (s.rear) {
        EXPECT_EQ(fixture::probe_stream(f, "v:1", "width"), "1280");
        EXPECT_EQ(fixture::probe_stream(f, "v:1", "nb_read_frames", true), "75");
    }
    if (s.sound) {
        EXPECT_EQ(fixture::probe_stream(f, "a:0", "codec_name"), "pcm_s16le");
        EXPECT_EQ(fixture::probe_stream(f, "a:0", "sample_rate"), "22050");
        // The decoded sound is the sound written.
        std::string pcm = fixture::run_capture("ffmpeg -nostdin -v error -i '" + f + "' -map 0:a -f s16le - 2>/dev/null");
        ASSERT_EQ(pcm.size(), w.pcm.size());
        EXPECT_EQ(std::memcmp(pcm.data(), w.pcm.data(), pcm.size()), 0);
    }
    EXPECT_EQ(fixture::decode_errors(f), "");
}

INSTANTIATE_TEST_SUITE_P(Setups, AviSetupTest, ::testing::ValuesIn(kSetups),
                         [](const auto& info) { return std::string(info.param.name); });

// Every text chunk belongs to a declared stream, so a reader never has to
// resynchronise inside one: text whose last bytes look like chunk headers
// (a front unit of 6,453,042 bytes, a sound chunk) is read as text, and the
// video behind it decodes cleanly in ffmpeg and GStreamer.
TEST_F(AviTest, TextEndingInChunkHeaderBytesIsReadAsText) {
    // The test plants 16 bytes at the end of each text record that read as two chunk headers: 00dc
    // with length 0x00627732 = 6453042, and 02wb with length 0x1000. A reader that searched inside
    // the text for the next chunk would jump by those lengths and lose the video behind it.
    const auto& units = h264_clip(kW, kH, kFps, 90);
    const std::string path = "/mnt/SD0/NORMAL/lookalike.avi";
    avi_handle* h = AVI_create_file(path.c_str());
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, kW, kH, kFps, "H264");
    AVI_define_video2(h, kW, kH, kFps, "H264");
    AVI_define_audio(h, 1, 22050, 16, 1);
    AVI_define_text(h, 0);
    AVI_refresh_header(h);
    auto lookalike = [](FSH f) {
        auto* b = reinterpret_cast<uint8_t*>(&f);
        const uint8_t tail[16] = {'0', '0', 'd', 'c', 0x32, 0x77, 0x62, 0x00,
                                  '0', '2', 'w', 'b', 0x00, 0x10, 0x00, 0x00};
        // Overwrites the end of the record in place, so its size and the fields at its start stay
        // as text_for set them.
        std::memcpy(b + FSH_SIZE - sizeof tail, tail, sizeof tail);
        return f;
    };
    constexpr int kFrames = 90;
    for (int i = 0; i < kFrames; ++i) {
        const auto& u = units[static_cast<size_t>(i)];
        const long len = static_cast<long>(u.data.size());
        const uint32_t sec = 1700000000 + static_cast<uint32_t>(i / kFps), msec = static_cast<uint32_t>(i % kFps) * 33;
        ASSERT_EQ(AVI_put_video(h, u.data.data(), len, u.key), 0);
        FSH front = lookalike(text_for(0, sec, msec, u.key, static_cast<uint32_t>(len)));
        ASSERT_EQ(AVI_put_text(h, &front, sizeof front), 0);
        ASSERT_EQ(AVI_put_video2(h, u.data.data(), len, u.key), 0);
        FSH rear = lookalike(text_for(1, sec, msec, u.key, static_cast<uint32_t>(len)));
        ASSERT_EQ(AVI_put_text2(h, &rear, sizeof rear), 0);
        if (i % 3 == 2) {
            auto pcm = fixture::pcm_tone(2205, 22050, 440.0);
            ASSERT_EQ(AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size())), 0);
        }
        if (u.key) AVI_refresh_header(h);
    }
    // Checked while open (header without index) and once closed.
    const std::string f = host(path);
    // The open state comes first because closing adds the index and the final header. While open,
    // the header count lags behind the data, as it was last refreshed at a key unit, yet all 90
    // frames must already be readable.
    for (const char* when : {"open", "closed"}) {
        if (std::string(when) == "closed") {
            ASSERT_EQ(AVI_finish_file(h), 0);
        }
        EXPECT_EQ(fixture::decode_errors(f), "") << when;
        EXPECT_EQ(fixture::run_capture("ffmpeg -nostdin -v error -i '" + f + "' -map 0:v:1 -f null - 2>&1"), "")
            << when;
        EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), std::to_string(kFrames)) << when;
        EXPECT_EQ(fixture::probe_stream(f, "v:1", "nb_read_frames", true), std::to_string(kFrames)) << when;
    }
    EXPECT_EQ(fixture::gst_warnings(f, 2), "");
    // Every chunk of the file names a stream the header declares.
    auto b = file_bytes(f);
    const uint32_t streams = le32(b, 56);
    EXPECT_EQ(streams, 5u);
    // Walks the data list by the stored lengths, the way a reader without an index has to. Chunks
    // start on even offsets, so a length of 5 moves on by 8 + 5 + 1 = 14 bytes. The walk stops at
    // the index that the close has appended.
    for (size_t p = 2048; p + 8 <= b.size() && cc(b, p) != "idx1";) {
        const std::string id = cc(b, p);
        ASSERT_TRUE(std::isdigit(id[0]) && std::isdigit(id[1])) << id << " at " << p;
        EXPECT_LT(static_cast<uint32_t>(std::stoi(id.substr(0, 2))), streams) << id << " at " << p;
        const uint32_t len = le32(b, p + 4);
        p += 8 + len + (len & 1);
    }
}

TEST_F(AviTest, SoundStreamHeaderOfTheRecorderSound) {
    Written w;
    avi_handle* h = write_units("/mnt/SD0/NORMAL/s.avi", kSetups[1], 6, w);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(AVI_finish_file(h), 0);
    auto b = file_bytes(host("/mnt/SD0/NORMAL/s.avi"));
    // With one camera the sound list starts right after the only video list, at 220. Its stream
    // header data begins 20 bytes in and its format data 92 bytes in.
    const size_t a = 220;
    EXPECT_EQ(cc(b, a + 20), "auds");
    EXPECT_EQ(cc(b, a + 24), "WAV2");
    // Rate over scale is 44100 / 2 = 22050 samples per second, so the stream length counts samples
    // and not bytes. Six units give two sound chunks, 8820 bytes, and thus a length of 4410.
    EXPECT_EQ(le32(b, a + 40), 2u);
    EXPECT_EQ(le32(b, a + 44), 44100u);
    EXPECT_EQ(le32(b, a + 52), static_cast<uint32_t>(w.sound_bytes / 2));
    EXPECT_EQ(le32(b, a + 56), 22050u);
    EXPECT_EQ(le32(b, a + 64), 2u);
    EXPECT_EQ(le16(b, a + 92), 1u);
    EXPECT_EQ(le16(b, a + 94), 1u);
    EXPECT_EQ(le32(b, a + 96), 22050u);
    EXPECT_EQ(le32(b, a + 100), 44100u);
    EXPECT_EQ(le16(b, a + 104), 2u);
    EXPECT_EQ(le16(b, a + 106), 16u);
    // The sound list takes 108 bytes, so the text list starts at 220 + 108 = 328. It shares the
    // video's frame duration and counts one record per front unit; offset 96 holds the value
    // passed to AVI_define_text.
    const size_t t = 328;
    EXPECT_EQ(cc(b, t + 20), "txts");
    EXPECT_EQ(cc(b, t + 24), "USER");
    EXPECT_EQ(le32(b, t + 40), 33388u);
    EXPECT_EQ(le32(b, t + 52), 6u);
    EXPECT_EQ(le32(b, t + 92), 100u);
    EXPECT_EQ(le32(b, t + 96), 0u);
}

// Chunks must start on even offsets, so the 5-byte unit gets one zero byte behind it. The next
// chunk starts at 2048 + 8 + 6 = 2062, but the index keeps the length 5; with 6 there, a reader
// would hand the padding to the decoder as data.
TEST_F(AviTest, OddLengthIsPaddedAndIndexKeepsTheLength) {
    avi_handle* h = AVI_create_file("/mnt/SD0/NORMAL/odd.avi");
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, 640, 480, 25.0, "H264");
    const uint8_t odd[5] = {0, 0, 0, 1, 0x67};
    const uint8_t even[4] = {1, 2, 3, 4};
    ASSERT_EQ(AVI_put_video(h, odd, 5, 1), 0);
    ASSERT_EQ(AVI_put_video(h, even, 4, 0), 0);
    EXPECT_EQ(h->index[0].pos, 2048u);
    EXPECT_EQ(h->index[0].len, 5u);
    EXPECT_EQ(h->index[1].pos, 2048u + 8 + 6);
    ASSERT_EQ(AVI_finish_file(h), 0);
    auto b = file_bytes(host("/mnt/SD0/NORMAL/odd.avi"));
    EXPECT_EQ(b[2048 + 8 + 5], 0);
    EXPECT_EQ(cc(b, 2048 + 14), "00dc");
    EXPECT_EQ(le32(b, 32), 40000u);
}

// Covers a recording that is still running or was cut off. The header on disk describes the state
// at the last refresh, and a plain scan takes its counts from there without counting chunks: nine
// more units are in the file, yet it reports 31 frames and no index entries.
TEST_F(AviTest, OpenFileKeepsAValidHeaderWithoutIndex) {
    Written w;
    avi_handle* h = write_units("/mnt/SD0/NORMAL/open.avi", kSetups[0], 40, w);
    ASSERT_NE(h, nullptr);
    auto b = file_bytes(host("/mnt/SD0/NORMAL/open.avi"));
    EXPECT_EQ(le32(b, 44), 0x10000u);
    // Refreshed at the key frame of unit 30: the header covers 31 units.
    EXPECT_EQ(le32(b, 48), 31u);
    avi_handle* r = AVI_scan_file("/mnt/SD0/NORMAL/open.avi", 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->s.n_idx, 0);
    EXPECT_EQ(AVI_video_frames(r), 31);
    AVI_finish_file(r);
    ASSERT_EQ(AVI_finish_file(h), 0);
}

// A chunk that would push the file over the limit is refused before anything changes, so the
// position, the index and the frame count stay as they were and the file can still be closed
// normally.
TEST_F(AviTest, SizeLimitRefusesTheChunkAndWritesNothing) {
    avi_handle* h = AVI_create_file("/mnt/SD0/NORMAL/big.avi");
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, 640, 480, 30.0, "H264");
    const uint8_t data[64] = {};
    ASSERT_EQ(AVI_put_video(h, data, 64, 1), 0);
    const int64_t real_pos = h->s.pos;
    // Pretend the file has grown close to the limit.
    h->s.pos = AVI_MAX_LEN - 16 * h->s.n_idx - 32 - 64;
    const int64_t near = h->s.pos;
    AVI_set_errno(0);
    EXPECT_EQ(AVI_put_video(h, data, 64 + 1, 0), -1);
    EXPECT_EQ(AVI_errno(), AVI_ERR_SIZELIM);
    EXPECT_EQ(h->s.pos, near);
    EXPECT_EQ(h->s.n_idx, 1);
    EXPECT_EQ(h->s.v1.frames, 1);
    EXPECT_GT(AVI_bytes_left(h), 0);
    // The true position has to come back before closing, as the index is written at the position
    // held in the state. The size check below would show a file stretched towards the limit.
    h->s.pos = real_pos;
    ASSERT_EQ(AVI_finish_file(h), 0);
    auto b = file_bytes(host("/mnt/SD0/NORMAL/big.avi"));
    EXPECT_LT(b.size(), 4096u);
}

// The start value delays the second track, in units of its own frame duration, by the time the
// first track has already run. It is set by a key unit that opens the track.
TEST_F(AviTest, TrackStartOfALateSecondTrack) {
    const auto& units = h264_clip(kW, kH, kFps, 90);
    avi_handle* h = AVI_create_file("/mnt/SD0/NORMAL/start.avi");
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, kW, kH, 30.0, "H264");
    AVI_define_video2(h, kW, kH, 15.0, "H264");
    for (int i = 0; i < 10; ++i) AVI_put_video(h, units[i].data.data(), static_cast<long>(units[i].data.size()), units[i].key);
    AVI_put_video2(h, units[1].data.data(), static_cast<long>(units[1].data.size()), 0);  // not key: no start
    EXPECT_EQ(h->s.v2.start, 0);
    // Makes the track look empty again, so that the key unit that follows counts as its first one.
    h->s.v2.frames = 0;
    AVI_put_video2(h, units[0].data.data(), static_cast<long>(units[0].data.size()), 1);
    // d1 = 33388 (30 fps at 1280), d2 = 1e6 / 14.95 = 66889; (33388 * 9) / 66889.
    EXPECT_EQ(h->s.v2.start, (33388 * 9) / 66889);
    ASSERT_EQ(AVI_finish_file(h), 0);

    // A zero rate never divides by zero.
    h = AVI_create_file("/mnt/SD0/NORMAL/start0.avi");
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, kW, kH, 30.0, "H264");
    AVI_define_video2(h, kW, kH, 0.0, "H264");
    AVI_put_video(h, units[0].data.data(), static_cast<long>(units[0].data.size()), 1);
    AVI_put_video(h, units[1].data.data(), static_cast<long>(units[1].data.size()), 0);
    EXPECT_EQ(AVI_put_video2(h, units[0].data.data(), static_cast<long>(units[0].data.size()), 1), 0);
    EXPECT_EQ(h->s.v2.start, 0);
    ASSERT_EQ(AVI_finish_file(h), 0);
}

// Each case gets one step further than the last in what a scan needs: some bytes, the AVI
// signature, a header list, a data list, a video stream. The error code names the first thing that
// is absent, and the key-frame list must set the count to 0 as well as return nothing.
TEST_F(AviTest, RefusesWhatIsNotARecording) {
    struct Case {
        const char* name;
        std::string bytes;
        int code;
    };
    std::string riff = std::string("RIFF") + std::string(4, '\0') + "AVI ";
    // len is written as given and need not match the body. The last case uses this to declare a
    // header list of nearly 2 GiB with 4 bytes behind it.
    auto chunk = [](const char* id, uint32_t len, const std::string& body) {
        std::string c(id, 4);
        for (int i = 0; i < 4; ++i) c += static_cast<char>((len >> (8 * i)) & 0xFF);
        return c + body;
    };
    std::vector<Case> cases = {
        {"empty", "", AVI_ERR_READ},
        {"text", "hello, this is not a video file", AVI_ERR_NO_AVI},
        {"wave", std::string("RIFF") + std::string(4, '\0') + "WAVEfmt ", AVI_ERR_NO_AVI},
        {"no_lists", riff + chunk("JUNK", 4, "abcd"), AVI_ERR_NO_HDRL},
        {"no_movi", riff + chunk("LIST", 4, "hdrl"), AVI_ERR_NO_MOVI},
        {"no_video", riff + chunk("LIST", 4, "hdrl") + chunk("LIST", 4, "movi"), AVI_ERR_NO_VIDS},
        {"huge_header_list", riff + chunk("LIST", 0x7FFFFFF0, "hdrl"), AVI_ERR_NO_HDRL},
    };
    for (const auto& c : cases) {
        std::string p = std::string("/mnt/SD0/NORMAL/") + c.name + ".avi";
        board.write(p, c.bytes);
        // Cleared for each case, so that a code left by the case before can't satisfy the check.
        AVI_set_errno(0);
        EXPECT_EQ(AVI_scan_file(p.c_str(), 1, 0), nullptr) << c.name;
        EXPECT_EQ(AVI_errno(), c.code) << c.name;
        long n = -1;
        EXPECT_TRUE(AVI_list_key_frames(p.c_str(), &n).empty()) << c.name;
        EXPECT_EQ(n, 0);
    }
    EXPECT_EQ(AVI_scan_file("/mnt/SD0/NORMAL/none.avi", 0, 0), nullptr);
    EXPECT_EQ(AVI_errno(), AVI_ERR_OPEN);
    EXPECT_NE(AVI_error_text().find("Error opening AVI file"), std::string::npos);
    EXPECT_EQ(AVI_create_file("/mnt/SD0/NOFOLDER/x.avi"), nullptr);
    EXPECT_EQ(AVI_errno(), AVI_ERR_OPEN);
}

// A handle opened for reading can't write: each put returns -1 and no bytes are left for it.
// Closing it still succeeds.
TEST_F(AviTest, ReadingHandleRefusesWrites) {
    Written w;
    ASSERT_EQ(AVI_finish_file(write_units("/mnt/SD0/NORMAL/r.avi", kSetups[1], 5, w)), 0);
    avi_handle* r = AVI_scan_file("/mnt/SD0/NORMAL/r.avi", 1, 0);
    ASSERT_NE(r, nullptr);
    const uint8_t d[4] = {};
    EXPECT_EQ(AVI_put_video(r, d, 4, 1), -1);
    EXPECT_EQ(AVI_errno(), AVI_ERR_NOT_PERM);
    EXPECT_EQ(AVI_put_audio(r, d, 4), -1);
    EXPECT_EQ(AVI_bytes_left(r), 0);
    EXPECT_EQ(AVI_finish_file(r), 0);
}

TEST_F(AviTest, SequentialReadingWithTables) {
    Written w;
    ASSERT_EQ(AVI_finish_file(write_units("/mnt/SD0/NORMAL/seq.avi", kSetups[1], 30, w)), 0);
    const auto& units = h264_clip(kW, kH, kFps, 90);
    // The second argument asks for the frame and sound tables, which the positioning calls below
    // depend on. The third would open the file for a rebuild.
    avi_handle* r = AVI_scan_file("/mnt/SD0/NORMAL/seq.avi", 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(AVI_frame_size(r, 3), static_cast<long>(units[3].data.size()));
    // Valid frame numbers run from 0 to 29. One past the end gives a size of 0 and not an error.
    EXPECT_EQ(AVI_frame_size(r, 30), 0);
    ASSERT_EQ(AVI_set_video_position(r, 2), 0);
    std::vector<uint8_t> buf(1 << 20);
    int key = -1;
    ASSERT_EQ(AVI_read_frame(r, buf.data(), static_cast<long>(buf.size()), &key), static_cast<long>(units[2].data.size()));
    EXPECT_EQ(std::memcmp(buf.data(), units[2].data.data(), units[2].data.size()), 0);
    EXPECT_EQ(key, 0);
    // A negative position is taken as the first frame. The key flag proves it, since unit 0 is the
    // only key unit among these 30.
    ASSERT_EQ(AVI_set_video_position(r, -4), 0);
    ASSERT_GT(AVI_read_frame(r, buf.data(), static_cast<long>(buf.size()), &key), 0);
    EXPECT_EQ(key, 1);
    // Sound across chunk boundaries from a byte position.
    ASSERT_EQ(AVI_set_audio_position(r, 4000), 0);
    std::vector<uint8_t> pcm(8192);
    ASSERT_EQ(AVI_read_audio(r, pcm.data(), 3000), 3000);
    EXPECT_EQ(std::memcmp(pcm.data(), w.pcm.data() + 4000, 3000), 0);
    ASSERT_EQ(AVI_seek_start(r), 0);
    ASSERT_EQ(AVI_read_audio(r, pcm.data(), 100), 100);
    EXPECT_EQ(std::memcmp(pcm.data(), w.pcm.data(), 100), 0);
    // The data list chunk by chunk: the front units and the sound, in order.
    ASSERT_EQ(AVI_seek_start(r), 0);
    int video = 0, sound = 0, kind;
    long len = 0;
    while ((kind = AVI_read_data(r, buf.data(), static_cast<long>(buf.size()), pcm.data(), static_cast<long>(pcm.size()), &len)) > 0) {
        if (kind == 1) {
            ASSERT_EQ(len, static_cast<long>(units[static_cast<size_t>(video)].data.size()));
            EXPECT_EQ(std::memcmp(buf.data(), units[static_cast<size_t>(video)].data.data(), static_cast<size_t>(len)), 0);
            ++video;
        } else {
            EXPECT_EQ(std::memcmp(pcm.data(), w.pcm.data() + 4410 * sound, static_cast<size_t>(len)), 0);
            ++sound;
        }
    }
    EXPECT_EQ(kind, 0);
    EXPECT_EQ(video, 30);
    EXPECT_EQ(sound, w.sound_chunks);
    AVI_finish_file(r);
    // Without tables the sequential operations need an index.
    r = AVI_scan_file("/mnt/SD0/NORMAL/seq.avi", 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(AVI_frame_size(r, 0), -1);
    EXPECT_EQ(AVI_errno(), AVI_ERR_NO_IDX);
    AVI_finish_file(r);
}

// Going back to a saved state drops what was written after it, so a recording can be ended at an
// earlier point.
TEST_F(AviTest, RestoredStateEndsTheFileThere) {
    const TrackSetup& s = kSetups[0];
    Written w;
    avi_handle* h = write_units("/mnt/SD0/NORMAL/cut.avi", s, 45, w);
    ASSERT_NE(h, nullptr);
    // A copy of the state alone, without the index vector of the handle. Restoring has to bring
    // the index back to n_idx entries, which the exact file size at the end confirms.
    avi_state snap = h->s;  // after 45 front units
    const auto& units = h264_clip(kW, kH, kFps, 90);
    for (int i = 45; i < 80; ++i) AVI_put_video(h, units[i].data.data(), static_cast<long>(units[i].data.size()), units[i].key);
    ASSERT_EQ(AVI_restore_state(h, snap), 0);
    ASSERT_EQ(AVI_finish_file(h), 0);
    const std::string f = host("/mnt/SD0/NORMAL/cut.avi");
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), "45");
    EXPECT_EQ(fixture::probe_stream(f, "v:1", "nb_read_frames", true), "45");
    EXPECT_EQ(fixture::decode_errors(f), "");
    auto b = file_bytes(f);
    EXPECT_EQ(b.size(), static_cast<size_t>(snap.pos) + 8 + 16 * static_cast<size_t>(snap.n_idx));
}

// A file size limit stands in for a full card: the write that would cross 600 KiB fails. What was
// written before it must still form a playable file.
TEST_F(AviTest, CardErrorLeavesAClosedFileWithWhatWasWritten) {
    Written w;
    // The card "fills" at 600 KiB.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 600 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    avi_handle* h = write_units("/mnt/SD0/NORMAL/full.avi", kSetups[0], 200, w);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(h->write_failed);
    EXPECT_EQ(AVI_errno(), AVI_ERR_WRITE);
    const int frames = h->s.v1.frames;
    EXPECT_LE(frames, w.front);
    EXPECT_LT(frames, 200);
    // Later chunks are refused at once.
    const uint8_t d[8] = {};
    EXPECT_EQ(AVI_put_video(h, d, 8, 0), -1);
    // Closing makes room for the index by giving the card its space back.
    lim.rlim_cur = old.rlim_cur;
    // The limit holds for the whole process and has to be lifted before closing, since the index
    // is written after the data. The close still returns -1, as chunks were lost, but the file
    // behind it is complete and readable.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
    EXPECT_EQ(AVI_finish_file(h), -1);  // reported as failure
    const std::string f = host("/mnt/SD0/NORMAL/full.avi");
    auto b = file_bytes(f);
    // Allows for the data up to the limit plus an index header and at most 2000 entries of 16
    // bytes.
    EXPECT_LE(b.size(), 600u * 1024 + 8 + 16 * 2000);
    // Every indexed chunk is in the file; ffprobe reads what was kept.
    avi_handle* r = AVI_scan_file("/mnt/SD0/NORMAL/full.avi", 1, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(AVI_video_frames(r), frames);
    // An entry reaching past the end of the file would mean that a chunk was indexed although its
    // write failed.
    for (const auto& e : r->index) EXPECT_LE(static_cast<size_t>(e.pos) + 8 + e.len, b.size());
    AVI_finish_file(r);
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), std::to_string(frames));
    EXPECT_EQ(fixture::decode_errors(f), "");
    std::signal(SIGXFSZ, SIG_DFL);
}

// ------------------------------------------------------------ index rebuild

class AviRebuildTest : public AviTest {
protected:
    // A file whose writer died after `frames` units: its chunks and header as
    // they were on the card.
    std::vector<uint8_t> crashed(const TrackSetup& s, int frames, Written& w, int text_value = 0) {
        avi_handle* h = write_units("/mnt/SD0/NORMAL/live.avi", s, frames, w, text_value);
        EXPECT_NE(h, nullptr);
        // Read before the handle is closed, so the bytes have no index and carry the header of the
        // last refresh. Closing afterwards releases the handle and changes live.avi, not this
        // copy.
        auto b = file_bytes(host("/mnt/SD0/NORMAL/live.avi"));
        AVI_finish_file(h);
        return b;
    }
    void put(const std::string& p, const std::vector<uint8_t>& b, size_t len) {
        std::ofstream(host(p), std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<long>(len));
    }
    // Rebuilds a copy cut at len; returns the kept chunk count or -1.
    int rebuild(const std::vector<uint8_t>& b, size_t len, const std::string& p = "/mnt/SD0/NORMAL/cut.avi") {
        put(p, b, len);
        // With the third argument set, the scan rebuilds the index from the chunks and returns a
        // handle in write mode. The repaired header and index reach the file when it is closed, so
        // the count is taken before that and the handle is not left open.
        avi_handle* h = AVI_scan_file(p.c_str(), 1, 1);
        if (!h) return -1;
        int n = h->s.n_idx;
        EXPECT_EQ(h->s.mode, AVI_MODE_WRITE);
        EXPECT_EQ(AVI_finish_file(h), 0);
        return n;
    }
};

TEST_F(AviRebuildTest, CutAtEveryChunkBoundaryKeepsEveryCompleteChunk) {
    Written w;
    auto b = crashed(kSetups[0], 40, w);
    ASSERT_FALSE(w.chunks.empty());
    int checked_with_ffprobe = 0;
    for (size_t i = 0; i < w.chunks.size(); ++i) {
        const auto& e = w.chunks[i];
        // The end includes the padding byte of an odd chunk. The second cut below is measured from
        // the data alone, as a chunk that has lost just its padding still counts as complete.
        const size_t end = e.pos + 8 + e.len + (e.len & 1);
        // Cut just at the chunk's end: it is complete and kept.
        ASSERT_EQ(rebuild(b, end), static_cast<int>(i + 1)) << "cut at end of chunk " << i;
        // Cut one byte short: the chunk is incomplete and dropped.
        ASSERT_EQ(rebuild(b, e.pos + 8 + e.len - 1), static_cast<int>(i)) << "cut inside chunk " << i;
        // Runs the outside tools on a sample: chunks 5, 42, 79 and so on, and the last one.
        if (i % 37 == 5 || i + 1 == w.chunks.size()) {
            // The cut one byte short has replaced cut.avi, so the file with the complete chunk has
            // to be made again before it is examined.
            rebuild(b, end);
            const std::string f = host("/mnt/SD0/NORMAL/cut.avi");
            auto r = file_bytes(f);
            EXPECT_EQ(le32(r, 44), 0x10010u);
            EXPECT_EQ(cc(r, r.size() - 8 - 16 * (i + 1)), "idx1");
            int front = 0;
            // Counts the front units among the kept chunks. For i = 5 the chunks are 00dc, 03tx,
            // 01dc, 04tx, 00dc and 03tx, so the header must say 2 frames.
            for (size_t k = 0; k <= i; ++k) front += std::string(w.chunks[k].id, 4) == "00dc";
            EXPECT_EQ(le32(r, 48), static_cast<uint32_t>(front));
            EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), std::to_string(front));
            EXPECT_EQ(fixture::decode_errors(f), "");
            ++checked_with_ffprobe;
        }
    }
    EXPECT_GT(checked_with_ffprobe, 3);
}

TEST_F(AviRebuildTest, CutAtRandomOffsets) {
    Written w;
    auto b = crashed(kSetups[1], 60, w);
    // A fixed seed makes a failing cut come up again in the next run. Both ends of the range can
    // be drawn: a cut at 2048 leaves the header alone and must give a file with no chunks.
    std::mt19937 rng(4711);
    std::uniform_int_distribution<size_t> at(2048, b.size());
    for (int k = 0; k < 120; ++k) {
        size_t len = at(rng);
        // Chunks lie one behind another, so the number that end within the cut is also the number
        // of leading chunks a repair has to keep.
        size_t complete = 0;
        for (const auto& e : w.chunks)
            if (e.pos + 8 + e.len <= len) ++complete;
        ASSERT_EQ(rebuild(b, len), static_cast<int>(complete)) << "cut at " << len;
        auto r = file_bytes(host("/mnt/SD0/NORMAL/cut.avi"));
        ASSERT_GE(r.size(), 2048u);
        EXPECT_EQ(le32(r, 4), r.size() - 8);
    }
}

// Repairing must not alter the values that the writer stored. The second repair starts from the
// result of the first, so a value converted on each pass would show up as a difference in the
// first 2048 bytes.
TEST_F(AviRebuildTest, RepairKeepsHeaderValuesAndCountsSoundInBytes) {
    Written w;
    auto b = crashed(kSetups[0], 70, w, 1);
    // Two repairs in a row must give the same header.
    ASSERT_GT(rebuild(b, b.size()), 0);
    auto once = file_bytes(host("/mnt/SD0/NORMAL/cut.avi"));
    avi_handle* h = AVI_scan_file("/mnt/SD0/NORMAL/cut.avi", 1, 1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(AVI_finish_file(h), 0);
    auto twice = file_bytes(host("/mnt/SD0/NORMAL/cut.avi"));
    ASSERT_EQ(once.size(), twice.size());
    EXPECT_TRUE(std::equal(once.begin(), once.begin() + 2048, twice.begin()));
    // The frame duration is the one the writer gave, not corrected again.
    EXPECT_EQ(le32(once, 32), 33388u);
    EXPECT_EQ(le32(once, 128), 33388u);
    // The sound length counts samples, as in a file closed normally.
    EXPECT_EQ(le32(once, 220 + 132 + 52), static_cast<uint32_t>(w.sound_bytes / 2));
    // The text value of an event recording stays 1.
    EXPECT_EQ(le32(once, 220 + 132 + 108 + 96), 1u);
    const std::string f = host("/mnt/SD0/NORMAL/cut.avi");
    std::string pcm = fixture::run_capture("ffmpeg -nostdin -v error -i '" + f + "' -map 0:a -f s16le - 2>/dev/null");
    EXPECT_EQ(pcm.size(), w.pcm.size());
}

// A file from before the rear text stream was declared (four streams, the
// rear FSH chunks on 04tx) comes out of the repair with that stream declared.
TEST_F(AviRebuildTest, RepairDeclaresTheRearTextStreamOfAnOlderFile) {
    Written w;
    auto b = crashed(kSetups[0], 40, w);
    auto put_le32 = [&](size_t o, uint32_t v) {
        for (int i = 0; i < 4; ++i) b[o + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // Makes sure that the second text list really starts here, at 460 + 156, before the header is
    // edited around it.
    ASSERT_EQ(cc(b, 616), "LIST");
    put_le32(56, 4);
    put_le32(16, 616 - 20);
    // The old list is wiped first and the padding header written over its start afterwards; the
    // other order would erase that header. Its length of 2028 - 616 = 1412 ends the padding at
    // 2036, so the data list stays where it was.
    std::fill(b.begin() + 616, b.begin() + 2036, 0);
    std::memcpy(&b[616], "JUNK", 4);
    put_le32(620, 2028 - 616);
    ASSERT_GT(rebuild(b, b.size()), 0);

    auto r = file_bytes(host("/mnt/SD0/NORMAL/cut.avi"));
    EXPECT_EQ(le32(r, 56), 5u);
    EXPECT_EQ(cc(r, 616 + 20), "txts");
    // Both tracks have one record per unit and equal unit counts, so the declared rear stream must
    // have the same length as the front one at 460.
    EXPECT_EQ(le32(r, 616 + 52), le32(r, 460 + 52));
    avi_handle* h = AVI_scan_file("/mnt/SD0/NORMAL/cut.avi", 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->s.t2.stream, 4);
    EXPECT_EQ(h->s.t2.chunks, h->s.v2.frames);
    EXPECT_GT(h->s.t2.chunks, 30);
    AVI_finish_file(h);
    EXPECT_EQ(fixture::gst_warnings(host("/mnt/SD0/NORMAL/cut.avi"), 2), "");
}

// The start can't be recovered from the chunks alone, so a repair has to carry it over from the
// header. Here the rear track begins after 31 front units, which by the rule of equal rates gives
// 33388 * 30 / 33388 = 30.
TEST_F(AviRebuildTest, RepairKeepsTheTrackStart) {
    const auto& units = h264_clip(kW, kH, kFps, 90);
    avi_handle* h = AVI_create_file("/mnt/SD0/NORMAL/live.avi");
    ASSERT_NE(h, nullptr);
    AVI_define_video(h, kW, kH, 30.0, "H264");
    AVI_define_video2(h, kW, kH, 30.0, "H264");
    AVI_define_text(h, 0);
    for (int i = 0; i < 35; ++i) {
        AVI_put_video(h, units[i].data.data(), static_cast<long>(units[i].data.size()), units[i].key);
        if (i >= 30) AVI_put_video2(h, units[i].data.data(), static_cast<long>(units[i].data.size()), units[i].key);
        if (units[i].key) AVI_refresh_header(h);
    }
    // Brings the start value and the latest counts into the header on disk, since the bytes are
    // copied while the file is still open.
    AVI_refresh_header(h);
    const int start = h->s.v2.start;
    EXPECT_GT(start, 0);
    auto b = file_bytes(host("/mnt/SD0/NORMAL/live.avi"));
    AVI_finish_file(h);
    ASSERT_GT(rebuild(b, b.size()), 0);
    auto r = file_bytes(host("/mnt/SD0/NORMAL/cut.avi"));
    // The second video list starts at 220, and 48 bytes into a stream list is the field for its
    // start.
    EXPECT_EQ(le32(r, 220 + 48), static_cast<uint32_t>(start));
}

// A text chunk has to begin with its expected preamble. When it does not, the scan stops there and
// drops the rest, even though the later chunks are intact, because its position in the data can no
// longer be relied on.
TEST_F(AviRebuildTest, BadTextPreambleEndsTheScan) {
    Written w;
    auto b = crashed(kSetups[1], 10, w);
    // Damage the preamble of the fourth text chunk.
    size_t seen = 0, cut_index = 0;
    for (size_t i = 0; i < w.chunks.size(); ++i) {
        if (std::string(w.chunks[i].id, 4) == "02tx" && ++seen == 4) {
            // The data starts 8 bytes after the chunk position, behind the identifier and the
            // length. With one camera the fourth text chunk is chunk 8: two per unit for three
            // units, one sound chunk, then the front unit of the fourth. Eight chunks, 0 to 7, are
            // kept.
            b[w.chunks[i].pos + 8] = 0xEE;
            cut_index = i;
            break;
        }
    }
    ASSERT_GT(cut_index, 0u);
    EXPECT_EQ(rebuild(b, b.size()), static_cast<int>(cut_index));
}

// The bytes being repaired have no index, so the key flags must come from the content of the video
// units themselves.
TEST_F(AviRebuildTest, KeyFlagsFollowTheSequenceParameterSet) {
    Written w;
    auto b = crashed(kSetups[0], 35, w);
    ASSERT_GT(rebuild(b, b.size()), 0);
    long n = 0;
    auto keys = AVI_list_key_frames("/mnt/SD0/NORMAL/cut.avi", &n);
    // Units 0 and 30 of both tracks.
    ASSERT_EQ(n, 4);
    EXPECT_EQ(std::string(keys[0].id, 4), "00dc");
    EXPECT_EQ(std::string(keys[1].id, 4), "01dc");
}

// Random damage may be refused or repaired, and both count as a pass. What matters is that no
// damaged length or offset leads the code outside the file or into a crash.
TEST_F(AviRebuildTest, DamagedFilesAreRefusedOrRepairedNeverFollowed) {
    Written w;
    auto good = crashed(kSetups[0], 20, w);
    std::mt19937 rng(99);
    // Covers the header and the first 153 bytes from 2048 on, where the first chunk begins. One to
    // eight bytes are changed per round.
    std::uniform_int_distribution<size_t> byte_at(0, 2200);
    std::uniform_int_distribution<int> val(0, 255);
    for (int k = 0; k < 400; ++k) {
        auto b = good;
        int flips = 1 + k % 8;
        for (int f = 0; f < flips; ++f) b[byte_at(rng)] = static_cast<uint8_t>(val(rng));
        put("/mnt/SD0/NORMAL/bad.avi", b, b.size());
        if (avi_handle* h = AVI_scan_file("/mnt/SD0/NORMAL/bad.avi", 1, 0)) AVI_finish_file(h);
        long n = 0;
        AVI_list_key_frames("/mnt/SD0/NORMAL/bad.avi", &n);
        // The rebuild comes last because closing it rewrites the file; the two read-only calls
        // before it need the damage still in place. The extra byte in the check leaves room for
        // the padding of an odd last chunk.
        if (avi_handle* h = AVI_scan_file("/mnt/SD0/NORMAL/bad.avi", 1, 1)) {
            EXPECT_LE(h->s.pos, static_cast<int64_t>(b.size()) + 1);
            AVI_finish_file(h);
        }
    }
}

}  // namespace

// The unit records of a car near 126.9985 degrees east carry the bytes
// ff fd 42 of the longitude every 72 bytes, which look like the frame sync
// of MPEG audio. ffmpeg probes the content of every "txts" stream and may
// take these for MP3 whatever the text stream's header and format chunk
// hold; the video tracks and the sound track still decode cleanly, GStreamer
// reads the whole file without a word, and the records read back as written.
TEST_F(AviTest, UnitRecordsWhoseLongitudeLooksLikeMpegAudioLeaveVideoAndSoundClean) {
    const auto& units = h264_clip(kW, kH, kFps, 90);
    for (bool rear : {false, true}) {
        SCOPED_TRACE(rear ? "two cameras" : "one camera");
        const std::string path = std::string("/mnt/SD0/NORMAL/east") + (rear ? "2" : "1") + ".avi";
        avi_handle* h = AVI_create_file(path.c_str());
        ASSERT_NE(h, nullptr);
        AVI_define_video(h, kW, kH, kFps, "H264");
        if (rear) AVI_define_video2(h, kW, kH, kFps, "H264");
        AVI_define_audio(h, 1, 22050, 16, 1);
        AVI_define_text(h, 0);
        AVI_refresh_header(h);
        constexpr int kFrames = 450;
        int mpeg_like = 0;
        std::vector<float> written;
        for (int i = 0; i < kFrames; ++i) {
            const auto& u = units[static_cast<size_t>(i) % units.size()];
            const long len = static_cast<long>(u.data.size());
            const uint32_t sec = 1700000000 + static_cast<uint32_t>(i / kFps);
            const uint32_t msec = static_cast<uint32_t>(i % kFps) * 1000 / kFps;
            // Driving slowly east along 37.56 N from 126.9985 E.
            auto record = [&](uint32_t ch) {
                FSH f = text_for(ch, sec, msec, u.key, static_cast<uint32_t>(len));
                f.gps.dir = 0x05;
                f.gps.speed = 12.0f;
                f.gps.lati = 37.56f;
                // A float from about 126.99805 up to just below 127 has the upper bytes 42 fd ff,
                // stored low byte first as ff fd 42 after one varying byte. Over 450 units the
                // value grows by less than 0.0001, so it stays in that range while its lowest byte
                // changes.
                f.gps.longi = 126.9985f + static_cast<float>(i) * 2e-7f;
                f.gps.time = sec;
                const auto* b = reinterpret_cast<const uint8_t*>(&f);
                if (b[65] == 0xFF && b[66] == 0xFD && b[67] == 0x42) ++mpeg_like;
                // Records are noted in the order they are put, front before rear for each unit, so
                // they can be compared one by one with those read back from the file.
                written.push_back(f.gps.longi);
                return f;
            };
            ASSERT_EQ(AVI_put_video(h, u.data.data(), len, u.key), 0);
            FSH front = record(0);
            ASSERT_EQ(AVI_put_text(h, &front, sizeof front), 0);
            if (rear) {
                ASSERT_EQ(AVI_put_video2(h, u.data.data(), len, u.key), 0);
                FSH back = record(1);
                ASSERT_EQ(AVI_put_text2(h, &back, sizeof back), 0);
            }
            if (i % 3 == 2) {
                auto pcm = fixture::pcm_tone(2205, 22050, 440.0);
                ASSERT_EQ(AVI_put_audio(h, pcm.data(), static_cast<long>(pcm.size())), 0);
            }
            if (u.key) AVI_refresh_header(h);
        }
        ASSERT_EQ(AVI_finish_file(h), 0);
        // Guards the test itself: if the record's layout moved, the sync bytes would no longer
        // appear and the checks below would pass without testing anything.
        ASSERT_GT(mpeg_like, static_cast<int>(written.size()) / 2) << "the records do not carry the sync bytes";
        const std::string f = host(path);
        // Every frame of each video track and every sound sample come out.
        EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), std::to_string(kFrames));
        if (rear) {
            EXPECT_EQ(fixture::probe_stream(f, "v:1", "nb_read_frames", true), std::to_string(kFrames));
        }
        // Sound follows the video streams, so it is stream 2 with a rear track and stream 1
        // without. ffmpeg takes the form with the input number; ffprobe below gets just the part
        // after the colon.
        const std::string sound = rear ? "0:2" : "0:1";
        const std::string pcm =
            fixture::run_capture("ffmpeg -nostdin -v quiet -i '" + f + "' -map " + sound + " -f s16le - 2>/dev/null");
        // 450 units give 150 sound chunks of 2205 two-byte samples, 661500 bytes in all.
        EXPECT_EQ(pcm.size(), static_cast<size_t>(kFrames / 3) * 2205 * 2);
        EXPECT_EQ(fixture::run_capture("ffprobe -v quiet -select_streams " + sound.substr(2) +
                                       " -show_entries stream=codec_name -of csv=p=0 '" + f + "'"),
                  "pcm_s16le\n");
        EXPECT_EQ(fixture::gst_warnings(f, rear ? 2 : 1), "");
        const std::vector<FSH> back = testing_board::frame_headers(f);
        ASSERT_EQ(back.size(), written.size());
        for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(back[i].gps.longi, written[i]) << i;
    }
}
