#include "tests/hal/korin/media_board.h"

#include "common/board_clock.h"
#include "common/device.h"
#include "common/fsh.h"
#include "recorder/encoder/encoder_data_queue_layout.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace media_test;

namespace {

using testing_board::slurp;

// A unit as a minimal reader sees it.
struct Unit {
    uint32_t index;
    QUnit entry;
    FSH header;
    std::vector<uint8_t> video;
};

class Ring {
public:
    explicit Ring(int fd) { base_ = dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE, PROT_READ, MAP_SHARED, fd, 0); }
    ~Ring() {
        if (base_ != MAP_FAILED) dev::munmap(base_, ENC_QUEUE_MMAP_SIZE);
    }
    bool ok() const { return base_ != MAP_FAILED; }
    EncQueueControl control() const {
        EncQueueControl c;
        std::memcpy(&c, enc_queue_control(base_), sizeof c);
        return c;
    }
    const QUnit& entry(uint32_t i) const { return enc_queue_qunits(base_)[i]; }
    const uint8_t* at(uint32_t offset) const { return static_cast<const uint8_t*>(base_) + offset; }
    uint32_t valid_count() const {
        const auto c = control();
        return (c.push_index + ENC_QUEUE_QUNIT_COUNT - c.valid_end) % ENC_QUEUE_QUNIT_COUNT;
    }
    // The valid units in order, each checked for what every reader relies on.
    std::vector<Unit> walk() const {
        const auto c = control();
        std::vector<Unit> out;
        for (uint32_t i = c.valid_end; i != c.push_index; i = (i + 1) % ENC_QUEUE_QUNIT_COUNT) {
            const QUnit q = entry(i);
            EXPECT_LE(static_cast<uint64_t>(q.data_offset) + q.data_size, ENC_QUEUE_BUFF_SIZE) << i;
            EXPECT_EQ(q.data_offset % 8, 0u) << i;
            EXPECT_GE(q.data_size, FSH_SIZE) << i;
            EXPECT_LE(q.data_size, ENC_QUEUE_UNIT_MAX) << i;
            // Readable by the index rule.
            const bool same = (q.loop & 0xFFFF) == (c.loop_tag & 0xFFFF);
            EXPECT_TRUE(same ? i < c.push_index : i > c.push_index) << i;
            Unit u{i, q, {}, {}};
            std::memcpy(&u.header, at(q.data_offset), FSH_SIZE);
            EXPECT_EQ(u.header.start_code, FSH_START_CODE) << i;
            EXPECT_EQ(u.header.len(), q.data_size) << i;
            EXPECT_EQ(FSH_SIZE + u.header.vl() + u.header.al(), q.data_size) << i;
            u.video.assign(at(q.data_offset) + FSH_SIZE, at(q.data_offset) + FSH_SIZE + u.header.vl());
            out.push_back(std::move(u));
        }
        return out;
    }

private:
    void* base_ = MAP_FAILED;
};

// NAL unit types of an Annex B stream, in order.
std::vector<int> nal_types(const std::vector<uint8_t>& v) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < v.size(); ++i) {
        if (v[i] == 0 && v[i + 1] == 0 && v[i + 2] == 1) {
            types.push_back(v[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

class EncoderRing : public MediaBoard {
protected:
    void start(std::array<hal_encoder_param, 4> table, bool capture = true) {
        table_ = table;
        ASSERT_GT(hal_encoder_set_config(2, table_.data()), 0);
        ASSERT_EQ(hal_encoder_start(), 1);
        ASSERT_EQ(hal_capture_init(2, table_.data()), 0);
        if (capture) {
            for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(hal_capture_start(ch), 0);
        }
    }
    std::array<hal_encoder_param, 4> table_{};
};

TEST_F(EncoderRing, EveryChannelDecodesAtItsConfiguredSizeAndRate) {
    // The recorder's usual shape: full HD front, HD rear, small sub-streams.
    start({entry(1920, 1080, 30, 8192), entry(1280, 720, 30, 4096), entry(400, 240, 30, 1024),
           entry(400, 240, 15, 1024)});
    const int64_t t0 = bclock::mono_ms();
    bclock::sleep_ms(3200);
    hal_capture_stop_all();
    const double seconds = (bclock::mono_ms() - t0) / 1000.0;
    hal_encoder_stop();

    Ring ring(hal_encoder_fd());
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ(ring.control().valid_end, 0u);
    EXPECT_EQ(ring.control().loop_tag, 1u);
    EXPECT_EQ(ring.control().wrap_threshold, ENC_QUEUE_BUFF_SIZE);
    const auto units = ring.walk();
    std::map<int, std::vector<const Unit*>> by_channel;
    for (const auto& u : units) by_channel[static_cast<int>(u.header.channel())].push_back(&u);
    ASSERT_EQ(by_channel.size(), 4u);

    const time_t now = bclock::now();
    for (int ch = 0; ch < 4; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        const auto& list = by_channel[ch];
        const auto& e = table_[ch];
        // Paced by the clock at the stream's frame rate: never faster. How
        // close it comes to the rate depends on the machine's load, which a
        // test does not judge.
        EXPECT_GE(list.size(), 2u);
        EXPECT_LT(list.size(), static_cast<size_t>(e.fps * seconds * 1.1) + 2);
        std::string stream;
        const uint8_t seq = list.front()->header.seqnum;
        for (size_t i = 0; i < list.size(); ++i) {
            const Unit& u = *list[i];
            EXPECT_EQ(u.header.seqnum, static_cast<uint8_t>(seq + i));
            EXPECT_EQ(u.header.codectype(), 1u);
            EXPECT_EQ(u.header.fps(), e.fps);
            EXPECT_EQ(u.header.al(), 0u);
            EXPECT_EQ(u.header.fixed[0], 0x0A);
            EXPECT_LE(std::abs(static_cast<long>(u.header.sec) - static_cast<long>(now)), 10);
            EXPECT_LT(u.header.msec, 1000);
            // The stream begins with an I frame; after it an I frame on every
            // GOP's first frame slot of the encoder's clock (fc 0), or on the
            // first frame taken in a GOP's time when that slot was missed
            // under load; SPS and PPS before it. The counter going back
            // always begins a GOP; a stall of a GOP or more may also begin one
            // with the counter higher than before, which the units' own times
            // cannot tell apart on a loaded machine, so a key frame there is
            // taken as it comes (its flag and its content must still agree).
            EXPECT_LT(u.header.fc(), static_cast<uint32_t>(e.fps)) << i;
            const bool wrapped = i == 0 || u.header.fc() <= list[i - 1]->header.fc();
            const bool key = wrapped || u.header.vop() == 1;
            EXPECT_EQ(u.header.vop(), key ? 1u : 0u) << i;
            EXPECT_EQ(u.entry.vop, key ? 1u : 0u) << i;
            const auto types = nal_types(u.video);
            ASSERT_FALSE(types.empty());
            if (key) {
                ASSERT_GE(types.size(), 3u);
                const auto sps = std::find(types.begin(), types.end(), 7);
                const auto pps = std::find(types.begin(), types.end(), 8);
                const auto idr = std::find(types.begin(), types.end(), 5);
                EXPECT_TRUE(sps < pps && pps < idr) << i;
            } else {
                EXPECT_EQ(std::count(types.begin(), types.end(), 7), 0) << i;
                EXPECT_EQ(std::count(types.begin(), types.end(), 5), 0) << i;
            }
            stream.append(reinterpret_cast<const char*>(u.video.data()), u.video.size());
        }
        EXPECT_EQ(list.front()->header.res(), board_media::resolution_code(e.width, e.height));
        // ffprobe decodes every frame at the configured size and rate.
        const std::string file = root().path() + "/ch" + std::to_string(ch) + ".h264";
        std::ofstream(file, std::ios::binary) << stream;
        const std::string out = root().path() + "/ffprobe" + std::to_string(ch) + ".txt";
        const int rc = testing_board::run_program({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                                   "-show_entries",
                                                   "stream=codec_name,width,height,r_frame_rate,nb_read_frames,has_b_frames",
                                                   "-of", "default=noprint_wrappers=1", file},
                                                  out, out, 120000);
        const std::string report = slurp(out);
        ASSERT_EQ(rc, 0) << report;
        EXPECT_NE(report.find("codec_name=h264\n"), std::string::npos) << report;
        EXPECT_NE(report.find("width=" + std::to_string(e.width) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("height=" + std::to_string(e.height) + "\n"), std::string::npos) << report;
        EXPECT_NE(report.find("r_frame_rate=" + std::to_string(e.fps) + "/1\n"), std::string::npos) << report;
        EXPECT_NE(report.find("has_b_frames=0\n"), std::string::npos) << report;
        EXPECT_NE(report.find("nb_read_frames=" + std::to_string(list.size()) + "\n"), std::string::npos) << report;
        // "-v error" prints nothing but the entries when the stream is sound.
        EXPECT_EQ(report.find("rror"), std::string::npos) << report;
    }
}

// One start request starts the cameras' streams as one, and a rate change
// retunes them as one: the key frames of both cameras fall on the same
// frame slots, and on each slot the front camera's unit reaches the ring
// before the rear's, so that a reader which begins with the front key frame
// finds the rear key frame of that moment right behind it. A small rear
// stream encodes faster than the front one, and would otherwise be first.
// Sizes small enough for a busy machine's encoder to keep up.
TEST_F(EncoderRing, BothCamerasKeyFramesShareTheirSlotsFrontFirst) {
    start({entry(640, 480, 30, 2048), entry(320, 240, 30, 512), entry(160, 120, 30, 256),
           entry(160, 120, 30, 256)});
    bclock::sleep_ms(2600);
    korin::vpu_rate_record rate{};
    for (int i = 0; i < 2; ++i) {
        rate.enable[i] = 1;
        rate.frame_rate[i] = 15;
        rate.gop[i] = 15;
        rate.bit_rate[i] = 1024;
        rate.max_quant[i] = 50;
        rate.min_quant[i] = 20;
    }
    ASSERT_EQ(hal_encoder_set_rate(rate), 0);
    bclock::sleep_ms(2600);
    hal_capture_stop_all();
    hal_encoder_stop();

    Ring ring(hal_encoder_fd());
    const auto units = ring.walk();
    // The units of the two cameras in ring order.
    std::vector<const Unit*> cams;
    for (const auto& u : units)
        if (u.header.channel() < 2 && u.header.vl() > 0) cams.push_back(&u);
    auto ms = [](const Unit* u) { return static_cast<int64_t>(u->header.sec) * 1000 + u->header.msec; };
    int rear_keys = 0, front_keys = 0, retuned_rear_keys = 0, front_behind = 0;
    bool rear_seen = false;
    for (size_t i = 0; i < cams.size(); ++i) {
        const Unit* u = cams[i];
        if (u->header.channel() == 0) {
            if (u->header.vop() == 1) ++front_keys;
            continue;
        }
        const bool first_rear = !rear_seen;
        rear_seen = true;
        if (u->header.vop() != 1 || first_rear) continue;  // the camera's first picture may come a slot late
        // A stream that fell a second behind picks up with a key frame where
        // it is in the group of pictures; only a group's first slot is shared.
        if (u->header.fc() != 0) continue;
        SCOPED_TRACE("rear key frame at ring entry " + std::to_string(u->index));
        const uint32_t rate = u->header.fps();  // a group of pictures is a second of frames here
        // The front camera's units right before and after it in the ring.
        const Unit* front_before = nullptr;
        const Unit* front_after = nullptr;
        for (size_t j = i; j-- > 0 && !front_before;)
            if (cams[j]->header.channel() == 0) front_before = cams[j];
        for (size_t j = i + 1; j < cams.size() && !front_after; ++j)
            if (cams[j]->header.channel() == 0) front_after = cams[j];
        ASSERT_NE(front_before, nullptr);
        // The front's key frame of this slot must not come after the rear's:
        // the front unit after it is that key frame when the front unit
        // before it is the front's previous slot (the last of the group, or
        // one of the clock before a retune).
        const bool front_key_after = front_after && front_after->header.fps() == rate &&
                                     front_after->header.vop() == 1 && front_after->header.fc() == 0;
        const bool front_slot_before =
            front_before->header.fps() != rate || front_before->header.fc() + 1 == rate;
        EXPECT_FALSE(front_key_after && front_slot_before)
            << "the front camera's key frame of this slot reached the ring after the rear camera's";
        // The front's key frame of this slot, and its units of the group since
        // then, one a slot. A front stream a second behind (an overloaded
        // machine) picks up from the present and marks the slots it skips
        // done, so the rear stream delivers this slot with no front unit for
        // it; a front stream already on the retuned clock has none of the old
        // one's: nothing to compare with then.
        const Unit* front_key = nullptr;
        uint32_t next_fc = UINT32_MAX;
        bool in_order = true;
        for (size_t j = i; j-- > 0;) {
            const Unit* f = cams[j];
            if (f->header.channel() != 0) continue;
            if (f->header.fps() != rate) {
                in_order = false;
                break;
            }
            if (next_fc != UINT32_MAX && f->header.fc() + 1 != next_fc) in_order = false;
            next_fc = f->header.fc();
            if (f->header.fc() == 0) {
                if (f->header.vop() == 1) front_key = f;
                break;
            }
        }
        if (!front_key || !in_order) {
            ++front_behind;
            continue;
        }
        ++rear_keys;
        if (rate == 15) ++retuned_rear_keys;
        // Stamped when each camera's picture was taken for the slot: within
        // half a group of pictures however late a loaded machine takes them.
        EXPECT_LT(std::llabs(ms(u) - ms(front_key)), 500);
    }
    if (front_behind) std::printf("%d rear key frames with no front key frame of their slot before them\n", front_behind);
    // Four groups of pictures at 30 frames a second, then at 15; the
    // retuned ones begin with a key frame of both.
    EXPECT_GE(rear_keys, 3);
    EXPECT_GE(retuned_rear_keys, 1);
    EXPECT_GE(front_keys, rear_keys);
}

TEST_F(EncoderRing, ChannelsThatDoNotStreamGiveNoUnits) {
    start(small_table(), false);
    ASSERT_EQ(hal_capture_start(1), 0);
    bclock::sleep_ms(600);
    Ring ring(hal_encoder_fd());
    const auto units = ring.walk();
    ASSERT_FALSE(units.empty());
    for (const auto& u : units) EXPECT_EQ(u.header.channel(), 1u);
}

TEST_F(EncoderRing, SensorStampsGoIntoTheHeaders) {
    start(small_table(), false);
    hal_gps_fix fix{};
    fix.speed = 42.0f;
    fix.lati = 37.25f;
    fix.longi = 127.5f;
    fix.year = 26;
    fix.month = 1;
    fix.day = 2;
    fix.status = 3;
    hal_capture_set_gps_info(fix);
    hal_capture_set_gsensor_info(0.125f, 0.25f, -1.0f);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_capture_start(2), 0);
    bclock::sleep_ms(400);
    Ring ring(hal_encoder_fd());
    const auto units = ring.walk();
    ASSERT_FALSE(units.empty());
    for (const auto& u : units) {
        EXPECT_FLOAT_EQ(u.header.gps.speed, 42.0f);
        EXPECT_FLOAT_EQ(u.header.gps.lati, 37.25f);
        EXPECT_FLOAT_EQ(u.header.gps.longi, 127.5f);
        EXPECT_EQ(u.header.gps.dir >> 4, 3);
        EXPECT_FLOAT_EQ(u.header.gsensor.x, 0.125f);
        EXPECT_FLOAT_EQ(u.header.gsensor.z, -1.0f);
    }
}

TEST_F(EncoderRing, ARateChangeRetunesTheStreamFromAnIFrame) {
    start(small_table(), false);
    ASSERT_EQ(hal_capture_start(0), 0);
    bclock::sleep_ms(500);
    korin::vpu_rate_record rate{};
    rate.enable[0] = 1;
    rate.frame_rate[0] = 10;
    rate.gop[0] = 10;
    rate.bit_rate[0] = 256;
    rate.max_quant[0] = 50;
    rate.min_quant[0] = 20;
    ASSERT_EQ(hal_encoder_set_rate(rate), 0);
    bclock::sleep_ms(1200);
    Ring ring(hal_encoder_fd());
    const auto units = ring.walk();
    size_t first10 = units.size();
    for (size_t i = 0; i < units.size(); ++i) {
        if (units[i].header.fps() == 10) {
            first10 = i;
            break;
        }
        EXPECT_EQ(units[i].header.fps(), 30u);
    }
    ASSERT_LT(first10, units.size());
    EXPECT_EQ(units[first10].header.vop(), 1u);
    EXPECT_GT(units.size() - first10, 8u);
    for (size_t i = first10; i < units.size(); ++i) {
        EXPECT_EQ(units[i].header.fps(), 10u);
        EXPECT_EQ(units[i].header.vop(), i == first10 || units[i].header.fc() <= units[i - 1].header.fc() ? 1u : 0u) << i;
    }
}

// Audio units of a known size fill the ring fast enough to wrap both the
// unit area and the index.
void push_numbered(int count, size_t size, int first = 0) {
    std::vector<uint8_t> packet(size);
    for (int i = 0; i < count; ++i) {
        const uint32_t n = static_cast<uint32_t>(first + i);
        std::fill(packet.begin(), packet.end(), static_cast<uint8_t>(n));
        std::memcpy(packet.data(), &n, std::min<size_t>(4, size));
        ASSERT_EQ(hal_encoder_push_audio(packet.data()), 0) << i;
    }
}

TEST_F(EncoderRing, AWrappedRingKeepsOnlyIntactUnitsValid) {
    start(small_table(), false);  // encoding, but no camera streams
    const size_t packet = 8000;
    ASSERT_EQ(hal_encoder_set_audio_packet_size(static_cast<int>(packet)), 1);
    push_numbered(12000, packet);
    Ring ring(hal_encoder_fd());
    const auto c = ring.control();
    EXPECT_EQ(c.push_index, 2000u);
    EXPECT_EQ(c.loop_tag, 2u);  // the index wrapped once
    const uint32_t unit = FSH_SIZE + packet;  // already a multiple of 8
    const uint32_t per_lap = ENC_QUEUE_BUFF_SIZE / unit;
    EXPECT_GE(ring.valid_count(), per_lap - 1);
    EXPECT_LE(ring.valid_count(), per_lap);
    const auto units = ring.walk();
    ASSERT_EQ(units.size(), ring.valid_count());
    // The valid units are the newest ones, whole, in order, and never overlap.
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t n;
        std::memcpy(&n, ring.at(units[i].entry.data_offset) + FSH_SIZE, 4);
        EXPECT_EQ(n, 12000 - units.size() + i);
        EXPECT_EQ(units[i].header.al(), packet);
        EXPECT_EQ(units[i].header.vl(), 0u);
        spans.emplace_back(units[i].entry.data_offset, units[i].entry.data_offset + units[i].entry.data_size);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
    // The entry just out of the valid range was given up because it was
    // overwritten, not before.
    const QUnit& gone = ring.entry((c.valid_end + ENC_QUEUE_QUNIT_COUNT - 1) % ENC_QUEUE_QUNIT_COUNT);
    const bool overlaps = std::any_of(spans.begin(), spans.end(), [&](auto s) {
        return s.first < gone.data_offset + gone.data_size && gone.data_offset < s.second;
    });
    EXPECT_TRUE(overlaps);
    EXPECT_EQ(c.write_offset, (units.back().entry.data_offset + unit + 7) / 8 * 8 % ENC_QUEUE_BUFF_SIZE);
}

TEST_F(EncoderRing, SmallUnitsNeverMakeAllTenThousandEntriesValid) {
    start(small_table(), false);
    ASSERT_EQ(hal_encoder_set_audio_packet_size(8), 1);
    push_numbered(9990, 8);
    Ring ring(hal_encoder_fd());
    EXPECT_EQ(ring.valid_count(), 9990u);
    EXPECT_EQ(ring.control().valid_end, 0u);
    push_numbered(20, 8, 9990);
    const auto c = ring.control();
    EXPECT_EQ(c.push_index, 10u);
    EXPECT_EQ(c.loop_tag, 2u);
    EXPECT_EQ(ring.valid_count(), 9999u);
    EXPECT_EQ(c.valid_end, 11u);
    const auto units = ring.walk();
    ASSERT_EQ(units.size(), 9999u);
    uint32_t first;
    std::memcpy(&first, ring.at(units.front().entry.data_offset) + FSH_SIZE, 4);
    EXPECT_EQ(first, 10010u - 9999u);
}

TEST_F(EncoderRing, AnUnwrittenRingHasNothingReadable) {
    ASSERT_EQ(hal_encoder_open(), 1);
    Ring ring(hal_encoder_fd());
    ASSERT_TRUE(ring.ok());
    const auto c = ring.control();
    EXPECT_EQ(c.push_index, 0u);
    EXPECT_EQ(c.valid_end, 0u);
    EXPECT_EQ(c.loop_tag, 1u);
    // Every entry carries the loop tag, so none is above the push index
    // with another tag.
    for (uint32_t i = 0; i < ENC_QUEUE_QUNIT_COUNT; ++i) ASSERT_EQ(ring.entry(i).loop, 1u) << i;
    // The mapping is refused beyond the ring or at another offset.
    EXPECT_EQ(dev::mmap(nullptr, ENC_QUEUE_MMAP_SIZE + 4096, PROT_READ, MAP_SHARED, hal_encoder_fd(), 0), MAP_FAILED);
    EXPECT_EQ(dev::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, hal_encoder_fd(), 4096), MAP_FAILED);
    // Another process can read the ring from the board file.
    EXPECT_TRUE(root().exists(board_media::kRingFile));
}

}  // namespace
