// The recording readers on well-formed and damaged files: the probe, the
// header walk, the frame and sound reads and the lookups, and a short fuzz
// run of the same paths.
#include "common/board_fs.h"
#include "common/msgq.h"
#include "recorder/playback/playback_internal.h"
#include "recorder/system/system.config.h"
#include "recording_fixture.h"
#include "tests/support/board_root.h"
#include "tests/support/process_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sys/ipc.h>
#include <thread>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

Bytes slurp(const std::string& host) {
    std::ifstream in(host, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void put32(Bytes& b, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}

// Offset of the n-th occurrence of a four-character code at or after from.
size_t find_tag(const Bytes& b, const char* tag, size_t from = 0, int n = 1) {
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], tag, 4) == 0 && --n == 0) return i;
    return std::string::npos;
}

TEST(PlaybackProbe, RecognisesTheAviFormsAndNothingElse) {
    struct Case {
        std::string bytes;
        int want;
    } cases[] = {
        {std::string("RIFF\x10\0\0\0AVI LIST", 16), 1},
        {std::string("RIFF\x10\0\0\0AVIXLIST", 16), 1},
        {std::string("RIFF\x10\0\0\0AVI\x19", 12), 1},
        {std::string("ON2 \x10\0\0\0ON2f", 12), 1},
        {std::string("RIFF\x10\0\0\0AMV ", 12), 1},
        {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), 0},
        {std::string("RIFF\x10\0\0\0AVI", 11), 0},  // shorter than 12 bytes
        {std::string("RIFF", 4), 0},
        {std::string(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(avi_probe(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size()), c.want)
            << testing::PrintToString(c.bytes);
    EXPECT_EQ(playutil_is_sps(nullptr, 0), -1);
    const uint8_t sps[] = {0, 0, 0, 1, 0x67, 1}, slice[] = {0, 0, 0, 1, 0x41, 1};
    EXPECT_EQ(playutil_is_sps(sps, sizeof sps), 1);
    EXPECT_EQ(playutil_is_sps(slice, sizeof slice), 0);
    EXPECT_EQ(playutil_is_sps(sps, 4), 0);
}

// The header walk of one file: the number of stream records, or -1.
int walk(const testing_board::BoardRoot& root, const Bytes& b) {
    root.write("/mnt/SD0/NORMAL/h.avi", std::string(b.begin(), b.end()));
    play_file pf;
    pf.fpv = bfs::fopen("/mnt/SD0/NORMAL/h.avi", "rb");
    if (!pf.fpv) return -2;
    int r = avi_read_header(&pf);
    int n = r == 0 ? pf.hdr->stream_count : -1;
    std::fclose(pf.fpv);
    delete pf.hdr;
    return n;
}

// A header list of n video stream headers ("strh" of size strh_size) and
// an empty movie list.
Bytes synthetic(int n, uint32_t strh_size = 56, uint32_t avih_size = 56, const char* type = "vids") {
    Bytes b;
    // Byte by byte: GCC 12 takes a range insert into the empty vector for an
    // overflow (-Wstringop-overflow).
    auto tag = [&](const char* t) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(t[k]));
    };
    auto u32 = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(static_cast<uint8_t>(v >> (8 * k)));
    };
    tag("RIFF");
    u32(0);
    tag("AVI ");
    tag("LIST");
    const size_t list_size_at = b.size();
    u32(0);
    tag("hdrl");
    tag("avih");
    u32(avih_size);
    for (uint32_t i = 0; i < avih_size; ++i) b.push_back(i == 0 ? 0x35 : i == 1 ? 0x82 : 0);  // 33333 us
    for (int s = 0; s < n; ++s) {
        tag("strh");
        u32(strh_size);
        size_t start = b.size();
        tag(type);
        tag("H264");
        while (b.size() < start + strh_size) b.push_back(0);
        tag("strf");
        u32(40);
        u32(40);
        u32(320);
        u32(240);
        while (b.size() % 4 || b.size() < start + strh_size + 48) b.push_back(0);
    }
    put32(b, list_size_at, static_cast<uint32_t>(b.size() - list_size_at - 4));
    tag("LIST");
    u32(4);
    tag("movi");
    put32(b, 4, static_cast<uint32_t>(b.size() - 8));
    return b;
}

TEST(PlaybackHeader, WalksTheRecordersHeaderAndRefusesDamagedOnes) {
    testing_board::BoardRoot root;
    pbfx::Spec two;
    two.cameras = 2;
    two.frames = 10;
    pbfx::write_recording("/mnt/SD0/NORMAL/two.avi", two);
    const Bytes good = slurp(root.host("/mnt/SD0/NORMAL/two.avi"));
    EXPECT_EQ(walk(root, good), 5) << "two videos, the sound and two text streams";

    Bytes riff0 = good;
    put32(riff0, 4, 0);
    Bytes pads = synthetic(2);
    std::memcpy(&pads[find_tag(pads, "vids")], "pads", 4);
    struct Case {
        const char* name;
        Bytes bytes;
        int want;
    } cases[] = {
        {"RIFF size 0", riff0, -1},
        {"a padding stream header adds no stream", pads, 1},
        {"an unknown stream type", synthetic(1, 56, 56, "midi"), -1},
        {"more stream headers than the record holds", synthetic(25), PLAYBACK_MAX_STREAMS},
        {"a stream header below its fixed part", synthetic(1, 20), -1},
        {"a main header below its fixed part", synthetic(1, 56, 8), -1},
        {"cut before the first stream header", Bytes(good.begin(), good.begin() + 90), -1},
        {"nothing but the RIFF header", Bytes(good.begin(), good.begin() + 12), -1},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(root, c.bytes), c.want) << c.name;
}

TEST(PlaybackHeader, StartTimesSampleSizeIsTakenWhole) {
    // A sound stream header whose start (4) times its sample size (2^30)
    // leaves 32 bits: the product is the stream's start in bytes.
    testing_board::BoardRoot root;
    Bytes b = synthetic(1, 56, 56, "auds");
    const size_t strh = find_tag(b, "auds");
    put32(b, strh + 28, 4);
    put32(b, strh + 44, 1073741824);
    root.write("/mnt/SD0/NORMAL/h.avi", std::string(b.begin(), b.end()));
    play_file pf;
    pf.fpv = bfs::fopen("/mnt/SD0/NORMAL/h.avi", "rb");
    ASSERT_NE(pf.fpv, nullptr);
    ASSERT_EQ(avi_read_header(&pf), 0);
    EXPECT_EQ(pf.hdr->streams[0].start, 4LL * 1073741824);
    EXPECT_EQ(pf.hdr->streams[0].cum_len, 4LL * 1073741824);
    std::fclose(pf.fpv);
    delete pf.hdr;
}

class PlaybackFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        config_set_avi(1);
        platform_ = fake_.make();
        playback_set_platform(&platform_);
    }
    void TearDown() override {
        playback_stop();
        playback_set_platform(nullptr);
        msgq_remove();
    }
    // Plays a file through 2042 to its end (or its refusal). False when no
    // end came within the bound.
    // Bytes this process has read so far: what a playback cost.
    static int64_t bytes_read() {
        const int64_t v = testing_board::bytes_read();
        if (v < 0) ADD_FAILURE() << "no read count in /proc/self/io";
        return v < 0 ? 0 : v;
    }
    bool play_to_end(const std::string& path, int limit_ms = 15000) {
        answers_.clear();
        playback_open_file(path.c_str());
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        while (std::chrono::steady_clock::now() < end) {
            msgq_message m;
            if (msgq_recv(&m, MSGQ_UI, 1) > 0) {
                answers_.push_back(m);
                if (m.id == MSG_UI_PLAYER_END) return true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return false;
    }
    int answer_value(int32_t id) const {
        for (const auto& m : answers_)
            if (m.id == id) return m.value;
        return -1000;
    }
    testing_board::BoardRoot root_;
    pbfx::FakePlatform fake_;
    playback_platform platform_;
    std::vector<msgq_message> answers_;
};

TEST_F(PlaybackFiles, DamagedFilesEndThePlaybackWithoutCrashOrHang) {
    pbfx::Spec spec;
    spec.cameras = 2;
    spec.frames = 20;
    pbfx::write_recording("/mnt/SD0/NORMAL/good.avi", spec);
    const Bytes good = slurp(root_.host("/mnt/SD0/NORMAL/good.avi"));
    const size_t movi = find_tag(good, "movi");
    const size_t idx = find_tag(good, "idx1", movi);
    ASSERT_NE(movi, std::string::npos);
    ASSERT_NE(idx, std::string::npos);
    auto patched = [&](const char* tag, int n, uint32_t size) {
        Bytes b = good;
        put32(b, find_tag(b, tag, movi, n) + 4, size);
        return b;
    };
    struct Case {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"bad RIFF size", [&] { Bytes b = good; put32(b, 4, 0); return b; }()},
        {"RIFF size past the end", [&] { Bytes b = good; put32(b, 4, 0xFFFFFFF0); return b; }()},
        {"a video chunk larger than the frame buffer", patched("00dc", 2, 600 * 1024)},
        {"a video chunk that claims 2 GiB", patched("00dc", 3, 0x7FFFFFFF)},
        {"a text chunk larger than its header area", patched("03tx", 1, 100)},
        {"a text chunk larger than the rate lookup's buffer", patched("03tx", 1, 4000)},
        {"a sound chunk that claims 4 GiB", patched("02wb", 1, 0xFFFFFFFF)},
        {"a movie list of size 0", [&] { Bytes b = good; put32(b, movi - 4, 0); return b; }()},
        {"too many stream headers", synthetic(30)},
        {"truncated index", Bytes(good.begin(), good.begin() + static_cast<long>(idx + 40))},
        {"cut in the movie list", Bytes(good.begin(), good.begin() + static_cast<long>((movi + idx) / 2))},
        {"cut after the header", Bytes(good.begin(), good.begin() + static_cast<long>(movi + 4))},
    };
    for (const auto& c : cases) {
        root_.write("/mnt/SD0/NORMAL/bad.avi", std::string(c.bytes.begin(), c.bytes.end()));
        const int64_t read0 = bytes_read();
        EXPECT_TRUE(play_to_end("/mnt/SD0/NORMAL/bad.avi")) << c.name;
        playback_stop();  // a stop held by a stuck reader is caught by the test's time-out
        // The readers gave up at the damage: the file was read a few times at
        // most, never again and again around it.
        const int64_t read = bytes_read() - read0;
        EXPECT_LT(read, 3 * static_cast<int64_t>(c.bytes.size()) + (1 << 20)) << c.name << ": " << read << " bytes read";
        EXPECT_EQ(playback_get_state(), -1) << c.name;
    }
}

TEST_F(PlaybackFiles, ALargeFileWithAZeroedTailPlaysItsFramesAndEnds) {
    // A recording followed by 3 GB of clusters that were never written
    // (a sparse file: the hole reads as zeros and costs no disk). The open,
    // the frames and the end come as for the recording alone, and a stop
    // meets no reader walking the zeros.
    pbfx::Spec spec;
    spec.frames = 30;
    pbfx::write_recording("/mnt/SD0/NORMAL/z.avi", spec);
    ASSERT_EQ(::truncate(root_.host("/mnt/SD0/NORMAL/z.avi").c_str(), 3LL << 30), 0);
    int64_t read0 = bytes_read();
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/z.avi", 20000));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 30);
    EXPECT_EQ(fake_.pushes(), 30u);
    playback_stop();
    // Neither the readers nor the stop walked the zeros.
    EXPECT_LT(bytes_read() - read0, 16 << 20);

    // Zeros from the data list on: nothing to play, and the end at once.
    pbfx::write_recording("/mnt/SD0/NORMAL/z0.avi", spec);
    const std::string host = root_.host("/mnt/SD0/NORMAL/z0.avi");
    Bytes b = slurp(host);
    const size_t movi = find_tag(b, "movi");
    ASSERT_NE(movi, std::string::npos);
    b.resize(movi + 4);
    root_.write("/mnt/SD0/NORMAL/z0.avi", std::string(b.begin(), b.end()));
    ASSERT_EQ(::truncate(host.c_str(), 3LL << 30), 0);
    const size_t before = fake_.pushes();
    read0 = bytes_read();
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/z0.avi", 20000));
    EXPECT_EQ(fake_.pushes(), before);
    playback_stop();
    EXPECT_LT(bytes_read() - read0, 16 << 20);
}

TEST_F(PlaybackFiles, TheRateComesFromTheTextChunksElseFromTheStreamHeader) {
    pbfx::Spec spec;
    spec.fps = 25;
    spec.frames = 10;
    pbfx::write_recording("/mnt/SD0/NORMAL/r25.avi", spec);
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/r25.avi"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 25);
    playback_stop();

    // Frame headers that carry no rate: the stream header's rate, never 0 or
    // -1, reaches frontend and the multiplexer.
    Bytes b = slurp(root_.host("/mnt/SD0/NORMAL/r25.avi"));
    for (size_t at = find_tag(b, "02tx"); at != std::string::npos; at = find_tag(b, "02tx", at + 4))
        if (at + 8 + 29 <= b.size()) b[at + 8 + 28] = 0;  // vop and fps of the FSH
    root_.write("/mnt/SD0/NORMAL/r0.avi", std::string(b.begin(), b.end()));
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/r0.avi"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 25);
    for (const auto& c : fake_.call_list()) EXPECT_TRUE(c != "fps 0" && c != "fps -1") << c;
}

TEST_F(PlaybackFiles, TheRateLookupReadsNoFurtherThanTheDataStart) {
    // Frame headers that say 15 in a file whose stream header says 25: the
    // lookup takes them when they come near the data's start, and the
    // stream header's rate when 17 MiB of filler (a hole) come first.
    pbfx::Spec spec;
    spec.fps = 25;
    spec.frames = 10;
    pbfx::write_recording("/mnt/SD0/NORMAL/r.avi", spec);
    Bytes b = slurp(root_.host("/mnt/SD0/NORMAL/r.avi"));
    for (size_t at = find_tag(b, "02tx"); at != std::string::npos; at = find_tag(b, "02tx", at + 4))
        if (at + 8 + 29 <= b.size()) b[at + 8 + 28] = static_cast<uint8_t>((b[at + 8 + 28] & 3) | (15 << 2));
    root_.write("/mnt/SD0/NORMAL/r15.avi", std::string(b.begin(), b.end()));
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/r15.avi"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 15);
    playback_stop();

    const size_t data = find_tag(b, "movi") + 4;
    const uint32_t filler = 17u << 20;
    Bytes head(b.begin(), b.begin() + static_cast<long>(data));
    for (char c : std::string("JUNK")) head.push_back(static_cast<uint8_t>(c));
    for (int k = 0; k < 4; ++k) head.push_back(static_cast<uint8_t>(filler >> (8 * k)));
    const std::string host = root_.host("/mnt/SD0/NORMAL/far.avi");
    {
        std::ofstream out(host, std::ios::binary);
        out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
        out.seekp(static_cast<std::streamoff>(head.size() + filler));
        out.write(reinterpret_cast<const char*>(b.data() + data), static_cast<std::streamsize>(b.size() - data));
    }
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/far.avi"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 25);
}

TEST_F(PlaybackFiles, KeyOffsetLookupAtTheEndOfTheList) {
    pbfx::Spec spec;
    spec.frames = 90;  // key frames at 0, 30 and 60
    pbfx::write_recording("/mnt/SD0/NORMAL/k.avi", spec);
    playback_open_file("/mnt/SD0/NORMAL/k.avi");
    playback_set_state(PLAY_STATE_PAUSE);
    EXPECT_GT(playback_find_key_offset(0, 0), 0);
    EXPECT_GT(playback_find_key_offset(66, 0), playback_find_key_offset(0, 0));
    EXPECT_EQ(playback_find_key_offset(98, 1), -1) << "no second stream";
    EXPECT_EQ(playback_find_key_offset(100, 0), -1);
}

// A raw stream file: SFH, then records of an FSH, video and sound.
TEST_F(PlaybackFiles, StreamFilesPlayTheirVideoAndSound) {
    config_set_avi(0);
    pbfx::Spec spec;
    spec.frames = 30;
    const auto& units = pbfx::units(spec, 0);
    Bytes file(16, 0), sound;
    for (size_t i = 0; i < units.size(); ++i) {
        FSH h = FSH::make();
        const Bytes pcm(800, static_cast<uint8_t>(i));
        h.set_channel(0);
        h.set_vl(static_cast<uint32_t>(units[i].size()));
        h.set_al(static_cast<uint32_t>(pcm.size()));
        h.set_len(static_cast<uint32_t>(FSH_SIZE + units[i].size() + pcm.size()));
        h.set_vop_fps(units[i][4] == 0x67 ? 1 : 0, 30);
        const auto* p = reinterpret_cast<const uint8_t*>(&h);
        file.insert(file.end(), p, p + FSH_SIZE);
        file.insert(file.end(), units[i].begin(), units[i].end());
        file.insert(file.end(), pcm.begin(), pcm.end());
        sound.insert(sound.end(), pcm.begin(), pcm.end());
    }
    SFH sfh{};
    sfh.length = static_cast<int64_t>(file.size());
    std::memcpy(file.data(), &sfh, sizeof sfh);
    root_.write("/mnt/SD0/NORMAL/s.avs", std::string(file.begin(), file.end()));
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/s.avs"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), 30);
    EXPECT_EQ(fake_.pushes(), units.size());
    for (int i = 0; i < 200 && fake_.sound_played().size() < sound.size(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    playback_stop();
    EXPECT_EQ(fake_.sound_played(), sound);

    // A first record with a wrong start code cannot be opened; a record whose
    // length is below its header ends the reading.
    Bytes bad = file;
    bad[16] ^= 0xFF;
    root_.write("/mnt/SD0/NORMAL/bad.avs", std::string(bad.begin(), bad.end()));
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/bad.avs"));
    EXPECT_EQ(answer_value(MSG_UI_PLAYER_FPS), -1000) << "no rate for a file that cannot be opened";
    playback_stop();
    Bytes short_len = file;
    FSH h;
    std::memcpy(&h, &short_len[16], sizeof h);
    h.set_len(10);
    std::memcpy(&short_len[16], &h, sizeof h);
    root_.write("/mnt/SD0/NORMAL/short.avs", std::string(short_len.begin(), short_len.end()));
    ASSERT_TRUE(play_to_end("/mnt/SD0/NORMAL/short.avs"));
}

// Mutations aimed at what the readers trust: chunk sizes, cuts, bytes.
void mutate(Bytes& b, std::mt19937& rng) {
    auto pick = [&](size_t n) { return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0; };
    static const uint32_t sizes[] = {0, 1, 7, 39, 55, 71, 72, 129, 0x80000, 0x7FFFFFFF, 0xFFFFFFFF};
    switch (pick(4)) {
        case 0: {  // the size field of a chunk header
            size_t at = find_tag(b, pick(2) ? "00dc" : (pick(2) ? "02tx" : "strh"), pick(b.size() / 2 + 1));
            if (at != std::string::npos && at + 8 <= b.size()) put32(b, at + 4, sizes[pick(std::size(sizes))]);
            break;
        }
        case 1:
            b.resize(pick(b.size() + 1));
            break;
        case 2:
            for (int i = 0; i < 8 && !b.empty(); ++i) b[pick(b.size())] = static_cast<uint8_t>(pick(256));
            break;
        default:
            if (b.size() > 64) {
                size_t at = pick(b.size() - 32);
                b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + pick(32)));
            }
            break;
    }
}

TEST(PlaybackFuzz, MutatedRecordingsAreReadOrRefusedNeverFollowed) {
    testing_board::BoardRoot root;
    ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
    std::vector<Bytes> seeds;
    for (int cams = 1; cams <= 2; ++cams) {
        pbfx::Spec spec;
        spec.cameras = cams;
        spec.frames = 12;
        pbfx::write_recording("/mnt/SD0/NORMAL/seed.avi", spec);
        seeds.push_back(slurp(root.host("/mnt/SD0/NORMAL/seed.avi")));
    }
    std::mt19937 rng(1313);
    for (int i = 0; i < 600; ++i) {
        Bytes b = seeds[static_cast<size_t>(i) % seeds.size()];
        for (int k = 0; k <= i % 3; ++k) mutate(b, rng);
        LLVMFuzzerTestOneInput(b.data(), b.size());
        msgq_flush(MSGQ_UI);
    }
    msgq_remove();
}

}  // namespace
