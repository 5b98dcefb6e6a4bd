// The start-up repair on the damage a card meets: a damaged header field or
// chunk costs only what it damages, and a file the repair refuses stays as
// it was, byte for byte.
#include "recorder/disk/disk.manager.h"

#include "common/board_fs.h"
#include "crashed_recording.h"
#include "h264_fixture.h"
#include "recorder/record/record.avi.h"
#include "tests/support/board_root.h"
#include "tests/support/process_io.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sys/stat.h>

namespace {

using Chunks = std::vector<avi_index_entry>;
using Bytes = std::vector<uint8_t>;
// The damage done to a file; returns where every chunk written now ends, -1
// for a chunk the damage touched.
using Damage = std::function<std::vector<int64_t>(Bytes&, const Chunks&)>;

const char* const kFolder = "/mnt/SD0/NORMAL";

void set32(Bytes& b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}
int64_t end_of(const avi_index_entry& e) { return int64_t{e.pos} + 8 + e.len + (e.len & 1); }

// Every chunk as it was, but those overlapping [from, to), which move by
// shift when they lie behind it.
std::vector<int64_t> ends_except(const Chunks& c, int64_t from, int64_t to, int64_t shift = 0) {
    std::vector<int64_t> out;
    for (const auto& e : c) {
        if (end_of(e) <= from) out.push_back(end_of(e));
        else if (e.pos >= to) out.push_back(end_of(e) + shift);
        else out.push_back(-1);
    }
    return out;
}
std::vector<int64_t> all_ends(const Chunks& c) { return ends_except(c, 0, 0); }

// Damage inside a payload cannot be seen: what [from, to) costs are the
// chunks whose header (with a text chunk's first word) it touches.
std::vector<int64_t> ends_but_headers_in(const Chunks& c, int64_t from, int64_t to) {
    std::vector<int64_t> out;
    for (const auto& e : c) {
        const int64_t head_end = int64_t{e.pos} + (e.id[2] == 't' ? 12 : 8);
        out.push_back(head_end <= from || e.pos >= to ? end_of(e) : -1);
    }
    return out;
}

// The first chunk of a kind at or after an offset.
size_t chunk_at(const Chunks& c, int64_t from, const char* id) {
    for (size_t i = 0; i < c.size(); ++i)
        if (c[i].pos >= from && std::memcmp(c[i].id, id, 4) == 0) return i;
    return c.size() - 1;
}

Damage header_field(size_t off, uint32_t v) {
    return [=](Bytes& b, const Chunks& c) {
        set32(b, off, v);
        return all_ends(c);
    };
}

Damage chunk_length(int64_t near, uint32_t v) {
    return [=](Bytes& b, const Chunks& c) {
        const auto& e = c[chunk_at(c, near, "00dc")];
        set32(b, e.pos + 4, v == 0 ? e.len + 1000 : v);
        return ends_except(c, e.pos, e.pos + 8);
    };
}

// n bytes from 1000 bytes before the header of the i-th chunk on.
Damage stretch(size_t i, size_t n, bool zeros) {
    return [=](Bytes& b, const Chunks& c) {
        const int64_t at = int64_t{c[i].pos} - 1000;
        std::mt19937 rng(static_cast<uint32_t>(at));
        for (size_t i = 0; i < n; ++i) b[static_cast<size_t>(at) + i] = zeros ? 0 : static_cast<uint8_t>(rng());
        return ends_but_headers_in(c, at, at + static_cast<int64_t>(n));
    };
}

struct Case {
    const char* name;
    Damage damage;
    bool refused = false;
    bool clean_decode = false;  // nothing of the video is lost: ffmpeg decodes it without an error
};

// A two-camera recording: front list at 88, rear at 220, sound at 352, text
// at 460, filler at 616, the data list's header at 2036.
std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"front stream-header size 0xFFFFFF00", header_field(104, 0xFFFFFF00), false, true});
    v.push_back({"sound stream-header size 0xFFFFFF00", header_field(368, 0xFFFFFF00), false, true});
    v.push_back({"rear stream-list size out of the header", header_field(224, 0x00FFFFFF), false, true});
    v.push_back({"rear stream-list size short", header_field(224, 60), false, true});
    v.push_back({"front format size 0xFFFFFFFF", header_field(176, 0xFFFFFFFF), false, true});
    v.push_back({"header-list size 0xFFFFFFF0", header_field(16, 0xFFFFFFF0), false, true});
    v.push_back({"main-header size 0", header_field(28, 0), false, true});
    v.push_back({"sound channels 0", header_field(444, 0x00000001), false, true});
    v.push_back({"front frame rate 0", header_field(128, 0), false, true});
    v.push_back({"text value 7", header_field(556, 7), false, true});
    v.push_back({"written before the rear text stream was declared",
                 [](Bytes& b, const Chunks& c) {
                     // Four streams; the rear text chunks on the number after the text stream.
                     set32(b, 16, 616 - 20);
                     set32(b, 56, 4);
                     std::fill(b.begin() + 616, b.begin() + 2036, 0);
                     std::memcpy(&b[616], "JUNK", 4);
                     set32(b, 620, 2028 - 616);
                     return all_ends(c);
                 },
                 false, true});
    v.push_back({"data-list header zeroed",
                 [](Bytes& b, const Chunks& c) {
                     std::fill(b.begin() + 2036, b.begin() + 2048, 0);
                     return all_ends(c);
                 },
                 false, true});
    v.push_back({"chunk length 0x7FFFFFF0 200 KB in", chunk_length(200000, 0x7FFFFFF0)});
    v.push_back({"chunk length 1000 too long", chunk_length(300000, 0)});
    v.push_back({"first chunk's identifier", [](Bytes& b, const Chunks& c) {
                     std::memcpy(&b[2048], "x0dc", 4);
                     return ends_except(c, 2048, 2052);
                 }});
    v.push_back({"bad sectors of random bytes", stretch(300, 4096, false)});
    v.push_back({"64 KiB read as zeros", stretch(200, 65536, true)});
    v.push_back({"text chunk preamble", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[chunk_at(c, 150000, "03tx")];
                     b[e.pos + 8] ^= 0x5A;
                     return ends_except(c, e.pos + 8, e.pos + 9);
                 }});
    v.push_back({"a fourcc over a chunk header (idx1)", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[chunk_at(c, 250000, "01dc")];
                     std::memcpy(&b[e.pos], "idx1", 4);
                     return ends_except(c, e.pos, e.pos + 4);
                 }});
    v.push_back({"a fourcc over a chunk header (LIST)", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[chunk_at(c, 250000, "01dc")];
                     std::memcpy(&b[e.pos], "LIST", 4);
                     return ends_except(c, e.pos, e.pos + 4);
                 }});
    v.push_back({"300 bytes cut out", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[chunk_at(c, 400000, "00dc")];
                     b.erase(b.begin() + e.pos, b.begin() + e.pos + 300);
                     return ends_except(c, e.pos, e.pos + 300, -300);
                 }});
    v.push_back({"300 bytes of a frame repeated between chunks", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[chunk_at(c, 450000, "00dc")];
                     Bytes r(b.begin() + e.pos + 20, b.begin() + e.pos + 320);
                     b.insert(b.begin() + e.pos, r.begin(), r.end());
                     return ends_except(c, e.pos, e.pos, 300);
                 }});
    v.push_back({"power cut inside a chunk", [](Bytes& b, const Chunks& c) {
                     const auto& e = c[c.size() / 2];
                     b.resize(e.pos + 8 + e.len / 2);
                     return all_ends(c);
                 }});
    // Refused: left exactly as they are.
    v.push_back({"random data behind a RIFF header",
                 [](Bytes& b, const Chunks&) {
                     std::mt19937 rng(7);
                     for (size_t i = 12; i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
                     return std::vector<int64_t>{};
                 },
                 true});
    v.push_back({"zeroed header", [](Bytes& b, const Chunks&) {
                     std::fill(b.begin(), b.begin() + 2048, 0);
                     return std::vector<int64_t>{};
                 },
                 true});
    v.push_back({"huge header-list size, the rest random",
                 [](Bytes& b, const Chunks&) {
                     std::mt19937 rng(9);
                     set32(b, 16, 0xFFFFFFF0);
                     for (size_t i = 24; i < b.size(); ++i) b[i] = static_cast<uint8_t>(rng());
                     return std::vector<int64_t>{};
                 },
                 true});
    v.push_back({"header and zeros, no frame", [](Bytes& b, const Chunks&) {
                     std::fill(b.begin() + 2048, b.end(), 0);
                     return std::vector<int64_t>{};
                 },
                 true});
    return v;
}

// The packets ffprobe reads from a stream of a file.
std::string packets(const std::string& host, const char* select) {
    std::string out = fixture::run_capture("ffprobe -v error -count_packets -select_streams " + std::string(select) +
                                           " -show_entries stream=nb_read_packets -of default=nw=1:nk=1 '" + host +
                                           "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

class RepairTable : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    void SetUp() override {
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
    }
    static std::map<std::string, long> count_ids(const std::vector<avi_index_entry>& idx) {
        std::map<std::string, long> n;
        for (const auto& e : idx) ++n[std::string(e.id, 4)];
        return n;
    }
    static int64_t ms_since(std::chrono::steady_clock::time_point t0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    }
    // Bytes this process has read so far: what a repair cost.
    static int64_t bytes_read() {
        const int64_t v = testing_board::bytes_read();
        if (v < 0) ADD_FAILURE() << "no read count in /proc/self/io";
        return v < 0 ? 0 : v;
    }
};

TEST_F(RepairTable, EachDamageCostsOnlyWhatItDamagesAndRefusedFilesStayAsTheyWere) {
    const std::string open = std::string(kFolder) + "/20260101-080000_N2.avi";
    const std::string closed = std::string(kFolder) + "/20260101_080000_N2.avi";
    // Larger than the repair's read window, so that the scan moves it.
    const Chunks chunks = fixture::crashed_recording(open, 330);
    const Bytes original = fixture::file_bytes(open);
    ASSERT_GT(original.size(), 1500000u);
    std::filesystem::remove(board.host(open));

    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        Bytes b = original;
        const std::vector<int64_t> ends = c.damage(b, chunks);
        fixture::put_file_bytes(open, b);
        const int64_t read0 = bytes_read();
        const auto t0 = std::chrono::steady_clock::now();
        DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
        const int64_t took = ms_since(t0);
        const int64_t read = bytes_read() - read0;
        // The scan reads the file about once; one that reads its window again
        // and again around a damage reads it many times over.
        EXPECT_LT(read, 2 * static_cast<int64_t>(b.size()) + (1 << 20)) << read << " bytes read";
        if (c.refused) {
            EXPECT_FALSE(board.exists(closed)) << "a file with no frame to keep got a closed name";
            const bool same = board.exists(open) && fixture::file_bytes(open) == b;
            EXPECT_TRUE(same) << "a refused file was changed";
            std::printf("%-42s %5lld ms  %s\n", c.name, static_cast<long long>(took),
                        same ? "refused, unchanged" : board.exists(closed) ? "closed name, no frame" : "changed");
            std::filesystem::remove(board.host(open));
            std::filesystem::remove(board.host(closed));
            continue;
        }
        if (!board.exists(closed)) {
            ADD_FAILURE() << "not repaired";
            std::printf("%-42s %5lld ms  not repaired\n", c.name, static_cast<long long>(took));
            std::filesystem::remove(board.host(open));
            continue;
        }
        EXPECT_FALSE(board.exists(open));
        // The chunks that were sound, in the part the repair keeps.
        const int64_t cut = static_cast<int64_t>(b.size() - b.size() % 65536);
        std::map<std::string, long> sound;
        for (size_t i = 0; i < chunks.size(); ++i)
            if (ends[i] >= 0 && ends[i] <= cut) ++sound[std::string(chunks[i].id, 4)];
        avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
        if (!h) {
            ADD_FAILURE() << "the repaired file does not read: " << AVI_error_text();
            std::printf("%-42s %5lld ms  unreadable\n", c.name, static_cast<long long>(took));
            std::filesystem::remove(board.host(closed));
            continue;
        }
        const auto kept = count_ids(h->index);
        const long front = AVI_video_frames(h);
        EXPECT_EQ(h->s.a.channels, 1);
        EXPECT_EQ(h->s.a.rate, 22050);
        EXPECT_EQ(h->s.t.value, 0);
        EXPECT_EQ(h->s.v2.width, 1280);
        EXPECT_EQ(h->s.t2.stream, 4);  // every chunk kept belongs to a declared stream
        AVI_finish_file(h);
        for (const char* id : {"00dc", "01dc", "02wb", "03tx", "04tx"}) {
            EXPECT_EQ(kept.count(id) ? kept.at(id) : 0, sound.count(id) ? sound.at(id) : 0) << id;
        }
        EXPECT_EQ(front, sound["00dc"]);
        const std::string host = board.host(closed);
        EXPECT_EQ(packets(host, "v:0"), std::to_string(front));
        EXPECT_EQ(packets(host, "v:1"), std::to_string(sound["01dc"]));
        EXPECT_EQ(fixture::probe_stream(host, "v:1", "width"), "1280");
        if (c.clean_decode) {
            EXPECT_EQ(fixture::decode_errors(host), "");
            EXPECT_EQ(fixture::gst_warnings(host, 2), "");
        }
        long all = 0, all_sound = 0;
        for (const auto& [id, n] : kept) all += n;
        for (const auto& [id, n] : sound) all_sound += n;
        std::printf("%-42s %5lld ms  front %3ld/%3ld  chunks %4ld/%4ld (of %zu written)\n", c.name,
                    static_cast<long long>(took), front, sound["00dc"], all, all_sound, chunks.size());
        std::filesystem::remove(host);
    }
}

TEST_F(RepairTable, ChunksOfAnOlderRecordingBehindADamagedStretchAreNotTakenIn) {
    // What a card may hold behind a torn chunk: the clusters of a recording
    // deleted long before.
    const std::string open = std::string(kFolder) + "/20260101-090000_N2.avi";
    const std::string older = std::string(kFolder) + "/older.avi";
    const Chunks chunks = fixture::crashed_recording(open, 60, 0, 1767229200);
    fixture::crashed_recording(older, 60, 0, 1767225600 - 86400);
    Bytes b = fixture::file_bytes(open);
    const Bytes o = fixture::file_bytes(older);
    std::filesystem::remove(board.host(older));
    const auto& torn = chunks[chunks.size() - 40];
    b.resize(torn.pos + 8 + torn.len / 2);
    b.insert(b.end(), o.begin() + 2048, o.end());
    fixture::put_file_bytes(open, b);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    const std::string closed = std::string(kFolder) + "/20260101_090000_N2.avi";
    ASSERT_TRUE(board.exists(closed));
    avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->index.size(), chunks.size() - 40);
    AVI_finish_file(h);
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
}

TEST_F(RepairTable, ATailOfZerosOrGarbageCostsTheChunkItTore) {
    // After a power loss the clusters allocated but never written behind the
    // last chunk hold zeros, or what the card held before: the last chunk
    // whose header was written has a payload that is partly such bytes.
    struct Tail {
        const char* name;
        bool zeros;
        int frame;  // the torn chunk is this unit's front frame
    } tails[] = {{"zeros", true, 50}, {"garbage", false, 50}, {"zeros behind a key frame", true, 60}};
    for (const Tail& t : tails) {
        SCOPED_TRACE(t.name);
        const std::string open = std::string(kFolder) + "/20260101-083000_N2.avi";
        const std::string closed = std::string(kFolder) + "/20260101_083000_N2.avi";
        const Chunks chunks = fixture::crashed_recording(open, 80);
        Bytes b = fixture::file_bytes(open);
        size_t torn = 0;
        for (int seen = -1; torn < chunks.size(); ++torn)
            if (std::memcmp(chunks[torn].id, "00dc", 4) == 0 && ++seen == t.frame) break;
        ASSERT_LT(torn, chunks.size());
        const auto& e = chunks[torn];
        ASSERT_GT(e.len, 400u);
        const size_t written = e.pos + 8 + e.len * 3 / 4;
        // The file ends two clusters behind, so the cut leaves the tail.
        const size_t size = (written / 65536 + 2) * 65536 + 1000;
        std::mt19937 rng(11);
        b.resize(written);
        while (b.size() < size) b.push_back(t.zeros ? 0 : static_cast<uint8_t>(rng()));
        fixture::put_file_bytes(open, b);
        DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
        ASSERT_TRUE(board.exists(closed));
        avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->index.size(), torn) << "every chunk before the torn one, and not that one";
        AVI_finish_file(h);
        EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
        std::filesystem::remove(board.host(closed));
    }
}

TEST_F(RepairTable, FootageOfAnotherMomentBehindADamagedStretchIsNotTakenIn) {
    // Behind the torn chunk, zeros to the cluster's end, then clusters of
    // other footage (from inside one of its chunks): later by seconds, or a
    // little earlier. Only unit times that go on from the kept ones are
    // this recording's.
    struct Older {
        const char* name;
        int64_t shift_ms;  // of the other footage's first unit against this one's
        bool kept;         // its chunks continue this recording
    } cases[] = {
        {"7.2 s later", 7200, false},
        {"2 s earlier", -2000, false},
        {"1.5 s later", 1500, false},
        {"the next units", -1, true},
    };
    const uint32_t t0 = 1767229200;
    for (const Older& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string open = std::string(kFolder) + "/20260101-090000_N2.avi";
        const std::string closed = std::string(kFolder) + "/20260101_090000_N2.avi";
        const std::string other = std::string(kFolder) + "/other.avi";
        const Chunks chunks = fixture::crashed_recording(open, 90, 0, t0);
        Bytes b = fixture::file_bytes(open);
        // The torn chunk: the front frame of unit 45.
        size_t torn = 0;
        for (int seen = -1; torn < chunks.size(); ++torn)
            if (std::memcmp(chunks[torn].id, "00dc", 4) == 0 && ++seen == 45) break;
        ASSERT_LT(torn, chunks.size());
        const auto& e = chunks[torn];
        b.resize(e.pos + 8 + e.len / 2);
        b.resize((b.size() / 65536 + 1) * 65536, 0);
        // The other footage from inside its unit 60's front frame on; or
        // this recording's own rest, from inside unit 47's.
        const Chunks oc = c.kept ? chunks : fixture::crashed_recording(other, 90, 0, t0);
        Bytes o = c.kept ? fixture::file_bytes(open) : fixture::file_bytes(other);
        if (!c.kept) {
            // Move the other footage's unit times so that unit 60 lies shift
            // after unit 46 of this one (the first lost).
            const int64_t want_ms = int64_t{t0} * 1000 + 46 / 30 * 1000 + 46 % 30 * 33 + c.shift_ms;
            const int64_t has_ms = int64_t{t0} * 1000 + 60 / 30 * 1000 + 60 % 30 * 33;
            for (const auto& x : oc)
                if (x.id[2] == 't') {
                    uint32_t sec;
                    uint16_t msec;
                    std::memcpy(&sec, &o[x.pos + 8 + 12], 4);
                    std::memcpy(&msec, &o[x.pos + 8 + 26], 2);
                    const int64_t ms = int64_t{sec} * 1000 + msec + want_ms - has_ms;
                    sec = static_cast<uint32_t>(ms / 1000);
                    msec = static_cast<uint16_t>(ms % 1000);
                    std::memcpy(&o[x.pos + 8 + 12], &sec, 4);
                    std::memcpy(&o[x.pos + 8 + 26], &msec, 2);
                }
            std::filesystem::remove(board.host(other));
        }
        size_t unit60 = 0;
        for (int seen = -1; unit60 < oc.size(); ++unit60)
            if (std::memcmp(oc[unit60].id, "00dc", 4) == 0 && ++seen == (c.kept ? 47 : 60)) break;
        ASSERT_LT(unit60, oc.size());
        b.insert(b.end(), o.begin() + static_cast<long>(oc[unit60].pos + 100), o.end());
        fixture::put_file_bytes(open, b);
        DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
        ASSERT_TRUE(board.exists(closed));
        avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
        ASSERT_NE(h, nullptr);
        const size_t h_size = h->index.size();
        AVI_finish_file(h);
        if (c.kept) {
            EXPECT_GT(h_size, torn + 100) << "the rest of the recording behind the stretch";
        } else {
            EXPECT_EQ(h_size, torn) << "every chunk before the torn one, and nothing behind it";
            EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
        }
        std::filesystem::remove(board.host(closed));
    }
}

TEST_F(RepairTable, FilesLargerThanARecordingAndNeverWrittenHeadersAreLeftAlone) {
    // Sparse files: the holes read as zeros and cost no disk.
    const std::string big = std::string(kFolder) + "/20260101-100000_N2.avi";
    fixture::crashed_recording(big, 30);
    const Bytes head = fixture::file_bytes(big);
    ASSERT_EQ(::truncate(board.host(big).c_str(), 2100000000), 0);
    const std::string zeros = std::string(kFolder) + "/20260101-110000_N1.avi";
    board.write(zeros, "");
    ASSERT_EQ(::truncate(board.host(zeros).c_str(), 600LL << 20), 0);
    const int64_t read0 = bytes_read();
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    // A look at the headers, never a walk of the holes.
    EXPECT_LT(bytes_read() - read0, 4 << 20);
    EXPECT_EQ(std::filesystem::file_size(board.host(big)), 2100000000u);
    EXPECT_EQ(std::filesystem::file_size(board.host(zeros)), 600u << 20);
    Bytes now(head.size());
    FILE* f = std::fopen(board.host(big).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fread(now.data(), 1, now.size(), f), now.size());
    std::fclose(f);
    EXPECT_TRUE(now == head);
    EXPECT_FALSE(board.exists(std::string(kFolder) + "/20260101_100000_N2.avi"));
    EXPECT_FALSE(board.exists(std::string(kFolder) + "/20260101_110000_N1.avi"));
}

TEST_F(RepairTable, ALongRunOfZerosEndsTheScan) {
    // Zeros on the card itself (no hole): the scan gives up after a bounded
    // run instead of reading them all.
    const std::string p = std::string(kFolder) + "/20260101-120000_N2.avi";
    const Chunks chunks = fixture::crashed_recording(p, 60);
    Bytes b = fixture::file_bytes(p);
    const size_t data = b.size();
    b.resize(data + (40u << 20), 0);
    // A sound chunk far behind the zeros is not searched for.
    const auto tail = fixture::file_bytes(p);
    b.insert(b.end(), tail.begin() + 2048, tail.end());
    fixture::put_file_bytes(p, b);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    const std::string closed = std::string(kFolder) + "/20260101_120000_N2.avi";
    ASSERT_TRUE(board.exists(closed));
    avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    // The last chunk before the zeros goes with them: no header behind it
    // shows that its payload was written to its end.
    EXPECT_EQ(h->index.size(), chunks.size() - 1);
    AVI_finish_file(h);
    EXPECT_LT(std::filesystem::file_size(board.host(closed)), data + 16 * chunks.size() + 64);
}

TEST_F(RepairTable, ARepairCutShortIsRepairedAgainToTheSameFile) {
    // The index and the new header were written, the file was not yet cut
    // nor renamed when the power went.
    const std::string p = std::string(kFolder) + "/20260101-130000_N2.avi";
    const Chunks chunks = fixture::crashed_recording(p, 90);
    Bytes b = fixture::file_bytes(p);
    b[chunks[100].pos] = 'Z';  // one damaged chunk, which the repair marks
    fixture::put_file_bytes(p, b);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    const std::string closed = std::string(kFolder) + "/20260101_130000_N2.avi";
    ASSERT_TRUE(board.exists(closed));
    const Bytes once = fixture::file_bytes(closed);
    Bytes cut_short = once;
    cut_short.insert(cut_short.end(), b.end() - 5000, b.end());  // the old tail, not yet cut off
    fixture::put_file_bytes(p, cut_short);
    std::filesystem::remove(board.host(closed));
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    ASSERT_TRUE(board.exists(closed));
    EXPECT_TRUE(fixture::file_bytes(closed) == once);
}

}  // namespace

namespace {

TEST_F(RepairTable, ALongRecordingIsIndexedChunkForChunk) {
    // Many times the repair's read window: every entry of the new index
    // names the chunk that its offset holds.
    const std::string p = std::string(kFolder) + "/20260101-140000_N2.avi";
    const Chunks chunks = fixture::crashed_recording(p, 2400);
    const size_t size = fixture::file_bytes(p).size();
    ASSERT_GT(size, 8u << 20);
    size_t before_cut = 0;
    for (const auto& e : chunks) before_cut += end_of(e) <= static_cast<int64_t>(size - size % 65536);
    DiskRecoveryFolder("/mnt/SD0", DISK_KIND_NORMAL);
    const std::string closed = std::string(kFolder) + "/20260101_140000_N2.avi";
    ASSERT_TRUE(board.exists(closed));
    const Bytes b = fixture::file_bytes(closed);
    avi_handle* h = AVI_scan_file(closed.c_str(), 0, 0);
    ASSERT_NE(h, nullptr);
    size_t wrong = 0;
    for (const auto& e : h->index)
        wrong += e.pos + 8 > b.size() || std::memcmp(&b[e.pos], e.id, 4) != 0 ||
                 std::memcmp(&b[e.pos + 4], &e.len, 4) != 0;
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(h->index.size(), before_cut);
    AVI_finish_file(h);
}

}  // namespace
