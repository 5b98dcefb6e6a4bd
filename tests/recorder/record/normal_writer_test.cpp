#include "recorder/record/record.write_avi1.h"

#include "board/card/card_regions.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "h264_fixture.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "tests/support/board_root.h"
#include "tests/support/media_probe.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <chrono>
#include <regex>
#include <thread>
#include <sys/ipc.h>

namespace {

constexpr int kW = 640, kH = 480, kFps = 30;
constexpr uint32_t kStart = 1767225600;  // 2026-01-01 00:00:00

using fixture::RingUnit;

RingUnit make_unit(uint32_t ch, uint64_t t_ms, const fixture::Unit* video, uint32_t fc, size_t sound_bytes = 0) {
    return fixture::ring_unit(ch, t_ms, video, fc, kFps, sound_bytes);
}

class NormalWriterTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock{kStart};
    const std::vector<fixture::Unit>& clip = fixture::h264_clip(kW, kH, kFps, 90);

    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
        config_load_default();
        system_store_camera_count(2);
        for (int ch = 0; ch < 2; ++ch) {
            config_set_resolution(ch, 6);
            config_set_fps(ch, kFps);
        }
        board.write(REAR_CAMERA_CHECK_ATTR, "1\n");
        ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
        ASSERT_EQ(record_write_avi1_setup(), 1);
    }
    void TearDown() override {
        record_write_avi1_release();
        record_manager_hooks() = record_writer_hooks{};
        disk_release_card_stats();
        msgq_remove();
    }

    std::vector<int> ui_messages() {
        std::vector<int> ids;
        msgq_message m{};
        while (msgq_recv(&m, MSGQ_UI, 1) > 0) ids.push_back(m.id);
        return ids;
    }
    int write(const RingUnit& u) { return record_write_avi1_write(u.fsh(), u.fsh()); }
    // As the writer thread hands a popped unit over.
    int take(const RingUnit& u) { return record_write_avi1_take(u.fsh(), false); }
    // Frame i of both cameras at t, and a sound unit every third frame.
    void frames(int from, int to, uint64_t t0, bool rear = true, bool sound = true) {
        for (int i = from; i < to; ++i) {
            const auto& v = clip[static_cast<size_t>(i) % clip.size()];
            const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / kFps;
            if (i % kFps == 0) clock.advance_ms(1000);
            const uint32_t fc = static_cast<uint32_t>(i % kFps);
            take(make_unit(0, t, &v, fc));
            if (rear) take(make_unit(1, t, &v, fc));
            if (sound && i % 3 == 0) take(make_unit(0, t, nullptr, 0, 2048));
        }
    }
    std::vector<std::string> closed_files() {
        std::vector<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(board.host("/mnt/SD0/NORMAL")))
            out.push_back(e.path().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(NormalWriterTest, MinuteFilesOfBothCamerasThatFfprobeReads) {
    ASSERT_EQ(record_write_avi1_open(), 1);
    EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_NOR});
    const std::string first = record_write_avi1_path();
    EXPECT_TRUE(std::regex_match(first, std::regex("/mnt/SD0/NORMAL/[0-9]{8}-[0-9]{6}_N2\\.avi")));
    // 64 seconds of driving: the file splits shortly after 60 s.
    frames(0, 64 * kFps, uint64_t{kStart} * 1000);
    const std::string second = record_write_avi1_path();
    EXPECT_NE(second, first);
    // The new file opens at the split; the one before closes once the rear
    // camera has ended its group of pictures there.
    EXPECT_EQ(ui_messages(), (std::vector<int>{MSG_UI_REC_FILE_NOR, MSG_UI_REC_FILE_NOREND}));
    ASSERT_EQ(record_write_avi1_close(), 1);
    EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_NOREND});

    auto files = closed_files();
    ASSERT_EQ(files.size(), 2u);
    const std::string f = board.host(disk_closed_name(first));
    ASSERT_EQ(files[0], f);
    avi_handle* r = AVI_scan_file(disk_closed_name(first).c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    const long front = AVI_video_frames(r), rear = r->s.v2.frames;
    // The split waits for the frame before the next key frame after 60 s.
    EXPECT_EQ(front, 61 * kFps);
    // The rear unit beside the last front frame ends its group of pictures
    // in this file too.
    EXPECT_EQ(rear, 61 * kFps);
    EXPECT_NEAR(AVI_frame_rate(r), 30.0, 0.01);
    EXPECT_EQ(r->s.t.chunks, front);
    AVI_finish_file(r);
    for (const char* v : {"v:0", "v:1"}) {
        EXPECT_EQ(fixture::probe_stream(f, v, "width"), "640") << v;
        EXPECT_EQ(fixture::probe_stream(f, v, "height"), "480") << v;
    }
    EXPECT_EQ(fixture::probe_stream(f, "v:0", "nb_read_frames", true), std::to_string(front));
    const double duration = std::stod(fixture::probe_stream(f, "v:0", "duration"));
    EXPECT_NEAR(duration, static_cast<double>(front) / kFps, 1.0);
    EXPECT_EQ(fixture::probe_stream(f, "a:0", "sample_rate"), "22050");
    EXPECT_EQ(fixture::decode_errors(f), "");
    // The next file begins with the next key frame.
    avi_handle* r2 = AVI_scan_file(disk_closed_name(second).c_str(), 1, 0);
    ASSERT_NE(r2, nullptr);
    ASSERT_FALSE(r2->frames.empty());
    EXPECT_EQ(r2->frames[0].key, 1);
    EXPECT_EQ(AVI_video_frames(r2), 3 * kFps);
    AVI_finish_file(r2);
}

// The stamps of a stalled encoder: the frames due while it was held up come
// in a burst once it catches up, each stamped when it was made. A file whose
// first frames are such a burst spans less time than its frames take, and a
// rate measured over it would claim more frames per second than the H.264
// stream has; ffmpeg then gives neighbouring frames one time. A file whose
// frames really come slower keeps its measured rate.
// The cameras' units reach the writer in the order the encoder made them,
// which at a group-of-pictures boundary may put either camera first. Over
// several minute splits, every unit of either camera from the first one
// written lies in exactly one file, whatever the order.
TEST_F(NormalWriterTest, EveryUnitOfEitherCameraIsInExactlyOneFileAcrossSplits) {
    struct Case {
        const char* order;
        int rear_lag;  // rear unit i comes after front unit i + rear_lag; -1: before front unit i
        bool no_front_gop_end = false;  // the encoder made no front frame on a GOP's last slot
    } cases[] = {{"in step", 0},
                 {"rear one behind", 1},
                 {"rear two behind", 2},
                 {"rear ahead", -1},
                 {"front frames before the key frames missing", 1, true}};
    constexpr int kFrames = 125 * kFps;  // two splits
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        for (const auto& f : closed_files()) std::filesystem::remove(f);
        ASSERT_EQ(record_write_avi1_open(), 1);
        const uint64_t t0 = uint64_t{kStart} * 1000 + 1000000;
        auto stamp = [&](int i) { return t0 + static_cast<uint64_t>(i) * 1000 / kFps; };
        auto unit = [&](uint32_t ch, int i) {
            return make_unit(ch, stamp(i), &clip[static_cast<size_t>(i) % clip.size()], static_cast<uint32_t>(i % kFps));
        };
        for (int i = 0; i < kFrames; ++i) {
            if (i % kFps == 0) clock.advance_ms(1000);
            if (c.rear_lag < 0) take(unit(1, i));
            if (!(c.no_front_gop_end && i % kFps == kFps - 1)) take(unit(0, i));
            if (c.rear_lag >= 0 && i - c.rear_lag >= 0) take(unit(1, i - c.rear_lag));
            if (i % 3 == 0) take(make_unit(0, stamp(i), nullptr, 0, 2048));
        }
        for (int i = kFrames - std::max(c.rear_lag, 0); i < kFrames; ++i) take(unit(1, i));
        ASSERT_EQ(record_write_avi1_close(), 1);
        ui_messages();

        const auto files = closed_files();
        ASSERT_EQ(files.size(), 3u);
        std::map<uint32_t, std::map<uint64_t, int>> seen;  // channel -> unit time -> files holding it
        for (const auto& f : files) {
            avi_handle* r = AVI_scan_file(("/mnt/SD0/NORMAL/" + std::filesystem::path(f).filename().string()).c_str(), 1, 0);
            ASSERT_NE(r, nullptr) << f;
            int per_track[2] = {0, 0};
            for (const FSH& h : testing_board::frame_headers(f)) {
                ++seen[h.channel()][record_unit_time(&h)];
                ++per_track[h.channel() & 1];
            }
            // Each track's pictures are those its frame headers name.
            EXPECT_EQ(per_track[0], r->s.v1.frames) << f;
            EXPECT_EQ(per_track[1], r->s.v2.frames) << f;
            AVI_finish_file(r);
            EXPECT_EQ(fixture::decode_errors(f), "") << f;
        }
        for (uint32_t ch : {0u, 1u}) {
            ASSERT_FALSE(seen[ch].empty());
            const uint64_t first = seen[ch].begin()->first;
            int missing = 0, twice = 0;
            for (int i = 0; i < kFrames; ++i) {
                if (stamp(i) < first || (ch == 0 && c.no_front_gop_end && i % kFps == kFps - 1)) continue;
                auto it = seen[ch].find(stamp(i));
                if (it == seen[ch].end()) ++missing;
                else if (it->second > 1) ++twice;
            }
            EXPECT_EQ(missing, 0) << "channel " << ch;
            EXPECT_EQ(twice, 0) << "channel " << ch;
            // Recording began at the first key frame of each camera.
            EXPECT_LE(first, stamp(kFps)) << "channel " << ch;
        }
    }
}

// The GPS sets the board clock a little (less than the steps that end a
// file) a few seconds into a file: the span the rate is measured over leaves
// the step out, so the file declares the rate its pictures were made at.
TEST_F(NormalWriterTest, SmallClockStepsAreLeftOutOfTheMeasuredRate) {
    for (int64_t step : {807, -730, 1960, -1030}) {
        SCOPED_TRACE(step);
        ASSERT_EQ(record_write_avi1_open(), 1);
        const std::string path = record_write_avi1_path();
        const uint64_t t0 = uint64_t{kStart} * 1000 + 2000000;
        int64_t shift = 0;
        for (int i = 0; i < 20 * kFps; ++i) {
            if (i % kFps == 0) clock.advance_ms(1000);
            if (i == 3 * kFps) {
                // The step is set between two frames; the stamps follow it.
                struct timespec now = bclock::realtime();
                const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + step * 1000000;
                struct timespec to{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                ASSERT_EQ(bclock::set_realtime(to), 0);
                shift = step;
            }
            const uint64_t t = static_cast<uint64_t>(static_cast<int64_t>(t0 + static_cast<uint64_t>(i) * 1000 / kFps) + shift);
            const auto& v = clip[static_cast<size_t>(i) % clip.size()];
            take(make_unit(0, t, &v, static_cast<uint32_t>(i % kFps)));
            take(make_unit(1, t + 3, &v, static_cast<uint32_t>(i % kFps)));
        }
        EXPECT_EQ(record_write_avi1_path(), path) << "a step this small keeps the file";
        ASSERT_EQ(record_write_avi1_close(), 1);
        ui_messages();
        avi_handle* r = AVI_scan_file(disk_closed_name(path).c_str(), 0, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_NEAR(AVI_frame_rate(r), 30.0, 0.05);
        EXPECT_NEAR(1e6 / r->s.v2.us_per_frame, 30.0, 0.05);
        AVI_finish_file(r);
        const std::string f = board.host(disk_closed_name(path));
        for (const char* v : {"v:0", "v:1"}) {
            const std::string rate = fixture::probe_stream(f, v, "avg_frame_rate");
            ASSERT_NE(rate.find('/'), std::string::npos) << v;
            EXPECT_NEAR(std::stod(rate.substr(0, rate.find('/'))) / std::stod(rate.substr(rate.find('/') + 1)), 30.0, 0.05)
                << v;
        }
    }
}

TEST_F(NormalWriterTest, TrackRatesNeverExceedTheEncodersRate) {
    struct Case {
        const char* what;
        uint64_t stall_ms;   // the encoder starts this late
        uint64_t period_ms;  // 0: the encoder's own period
        double rate;         // the rate the file must claim (within 0.01)
    } cases[] = {{"burst after a stall", 300, 0, 30.0}, {"slower frames", 0, 40, 25.0}};
    for (const auto& c : cases) {
        ASSERT_EQ(record_write_avi1_open(), 1);
        const std::string path = record_write_avi1_path();
        const uint64_t t0 = uint64_t{kStart} * 1000 + 10000;
        uint64_t made = t0 + c.stall_ms;
        for (int i = 0; i < 20 * kFps; ++i) {
            const uint64_t due = t0 + (c.period_ms ? i * c.period_ms : static_cast<uint64_t>(i) * 1000 / kFps);
            made = std::max(made + 2, due);
            const auto& v = clip[static_cast<size_t>(i) % clip.size()];
            take(make_unit(0, made, &v, static_cast<uint32_t>(i % kFps)));
            take(make_unit(1, made, &v, static_cast<uint32_t>(i % kFps)));
        }
        ASSERT_EQ(record_write_avi1_close(), 1);
        ui_messages();
        const std::string closed = disk_closed_name(path);
        avi_handle* r = AVI_scan_file(closed.c_str(), 1, 0);
        ASSERT_NE(r, nullptr) << c.what;
        EXPECT_EQ(AVI_video_frames(r), 20 * kFps) << c.what;
        EXPECT_NEAR(AVI_frame_rate(r), c.rate, 0.01) << c.what;
        EXPECT_NEAR(r->s.v2.fps, c.rate, 0.01) << c.what;
        EXPECT_LE(AVI_frame_rate(r), kFps + 0.001) << c.what;
        EXPECT_LE(r->s.v2.fps, kFps + 0.001) << c.what;
        AVI_finish_file(r);
        EXPECT_EQ(fixture::decode_errors(board.host(closed)), "") << c.what;
        clock.advance_ms(5000);
    }
}

TEST_F(NormalWriterTest, NothingIsWrittenBeforeTheFrontKeyFrame) {
    ASSERT_EQ(record_write_avi1_open(), 1);
    const uint64_t t0 = uint64_t{kStart} * 1000;
    // Sound, a rear key frame and front predicted frames before the front key frame.
    EXPECT_EQ(write(make_unit(0, t0, nullptr, 0, 2048)), 0);
    EXPECT_EQ(write(make_unit(1, t0, &clip[0], 0)), 0);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(write(make_unit(0, t0 + 33 * i, &clip[i], i)), 0);
    EXPECT_EQ(record_write_avi1_handle()->s.n_idx, 0);
    // Front key frame: front and rear follow.
    EXPECT_EQ(write(make_unit(0, t0 + 200, &clip[0], 0)), 1);
    EXPECT_EQ(write(make_unit(1, t0 + 200, &clip[1], 1)), 0);  // the rear waits for its own key frame
    EXPECT_EQ(write(make_unit(1, t0 + 210, &clip[0], 0)), 1);
    EXPECT_EQ(write(make_unit(0, t0 + 220, nullptr, 0, 2048)), 0);  // sound: chunk, no video
    const avi_handle* h = record_write_avi1_handle();
    ASSERT_EQ(h->s.n_idx, 5);  // 00dc 03tx 01dc 04tx 02wb
    EXPECT_EQ(std::string(h->index[0].id, 4), "00dc");
    EXPECT_EQ(h->index[0].flags, 0x10u);
    EXPECT_EQ(std::string(h->index[2].id, 4), "01dc");
    EXPECT_EQ(std::string(h->index[3].id, 4), "04tx");
    EXPECT_EQ(std::string(h->index[4].id, 4), "02wb");
    EXPECT_EQ(h->s.a.bytes, 2048);
    record_write_avi1_close();
}

TEST_F(NormalWriterTest, ClockJumpsEndTheFile) {
    struct Case {
        int64_t step_ms;
        bool new_file;
    } cases[] = {{-1000, false}, {-1001, true}, {2000, false}, {2001, true}};
    for (const auto& c : cases) {
        ASSERT_EQ(record_write_avi1_open(), 1);
        const std::string path = record_write_avi1_path();
        const uint64_t t0 = uint64_t{kStart} * 1000 + 10000;
        for (int i = 0; i < 200; ++i) write(make_unit(0, t0 + i * 33, &clip[i % 90], i % 30, 0));
        const uint64_t last = t0 + 199 * 33;
        write(make_unit(0, static_cast<uint64_t>(static_cast<int64_t>(last) + c.step_ms), &clip[40], 10));
        // A jump begins a new file, which waits for the next key frame; the
        // predicted frame after the jump still ends its group of pictures in
        // the file before.
        EXPECT_EQ(record_write_avi1_path() != path, c.new_file) << c.step_ms;
        EXPECT_EQ(record_write_avi1_handle()->s.v1.frames, c.new_file ? 0 : 201) << c.step_ms;
        record_write_avi1_close();
        ui_messages();
        avi_handle* r = AVI_scan_file(disk_closed_name(path).c_str(), 1, 0);
        ASSERT_NE(r, nullptr) << c.step_ms;
        EXPECT_EQ(AVI_video_frames(r), 201) << c.step_ms;
        AVI_finish_file(r);
        clock.advance_ms(5000);
    }
}

// The GPS's first fix sets the board clock by hours, or back by a day, in
// the middle of a group of pictures, while units of either camera stamped
// before the step are still on their way. No unit of either camera is lost
// or stored twice: the file before the step ends each camera's group of
// pictures, the file after it begins with both cameras' key frames within
// one frame period of each other, and neither file mixes the two clocks
// beyond those last frames of the one before.
TEST_F(NormalWriterTest, ClockStepLosesNoUnitAndTheNextFileBeginsAtBothKeyFrames) {
    struct Case {
        const char* what;
        int64_t step_ms;
        int at;        // the first frame stamped by the new clock
        int rear_lag;  // rear unit i comes after front unit i + rear_lag
    } cases[] = {{"forward in a group of pictures", int64_t{9} * 3600 * 1000, 3 * kFps + 13, 0},
                 {"forward, rear units of the old clock after the front's new ones", int64_t{9} * 3600 * 1000,
                  3 * kFps + 13, 2},
                 {"back a day", -int64_t{86400} * 1000, 3 * kFps + 4, 1},
                 {"forward on a key frame", int64_t{9} * 3600 * 1000, 4 * kFps, 1}};
    constexpr int kFrames = 8 * kFps;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : closed_files()) std::filesystem::remove(f);
        ASSERT_EQ(record_write_avi1_open(), 1);
        const uint64_t t0 = uint64_t{kStart} * 1000 + 3000000;
        auto stamp = [&](int i) {
            const int64_t t = static_cast<int64_t>(t0) + int64_t{i} * 1000 / kFps + (i >= c.at ? c.step_ms : 0);
            return static_cast<uint64_t>(t);
        };
        auto unit = [&](uint32_t ch, int i) {
            return make_unit(ch, stamp(i), &clip[static_cast<size_t>(i) % clip.size()], static_cast<uint32_t>(i % kFps));
        };
        for (int i = 0; i < kFrames; ++i) {
            if (i % kFps == 0) clock.advance_ms(1000);
            if (i == c.at) {
                struct timespec now = bclock::realtime();
                const int64_t ns = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec + c.step_ms * 1000000;
                struct timespec to{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
                ASSERT_EQ(bclock::set_realtime(to), 0);
            }
            take(unit(0, i));
            if (i - c.rear_lag >= 0) take(unit(1, i - c.rear_lag));
            if (i % 3 == 0) take(make_unit(0, stamp(i), nullptr, 0, 2048));
        }
        for (int i = kFrames - c.rear_lag; i < kFrames; ++i) take(unit(1, i));
        ASSERT_EQ(record_write_avi1_close(), 1);
        ui_messages();

        const auto files = closed_files();
        ASSERT_EQ(files.size(), 2u);
        std::map<uint32_t, std::map<uint64_t, int>> seen;  // channel -> unit time -> files holding it
        int after_step_files = 0;
        for (const auto& f : files) {
            SCOPED_TRACE(f);
            std::vector<FSH> front, rear;
            for (const FSH& h : testing_board::frame_headers(f)) {
                ++seen[h.channel()][record_unit_time(&h)];
                (h.channel() == 0 ? front : rear).push_back(h);
            }
            ASSERT_FALSE(front.empty());
            ASSERT_FALSE(rear.empty());
            EXPECT_EQ(fixture::decode_errors(f), "");
            if (record_unit_time(&front[0]) != stamp(0) && record_unit_time(&rear[0]) != stamp(0)) {
                // The file after the step: both cameras from their key frames of one moment, new clock only.
                ++after_step_files;
                EXPECT_EQ(front[0].vop(), 1u);
                EXPECT_EQ(rear[0].vop(), 1u);
                const int64_t d = static_cast<int64_t>(record_unit_time(&rear[0]) - record_unit_time(&front[0]));
                EXPECT_LE(std::llabs(d), 1000 / kFps);
                for (const auto* list : {&front, &rear})
                    for (const FSH& h : *list) {
                        const int64_t from_step = static_cast<int64_t>(record_unit_time(&h) - stamp(c.at));
                        EXPECT_GE(from_step, -1000 / kFps);
                        EXPECT_LT(from_step, kFrames * 1000 / kFps);
                    }
            }
        }
        EXPECT_EQ(after_step_files, 1);
        for (uint32_t ch : {0u, 1u}) {
            int missing = 0, twice = 0;
            for (int i = 0; i < kFrames; ++i) {
                auto it = seen[ch].find(stamp(i));
                if (it == seen[ch].end()) ++missing;
                else if (it->second > 1) ++twice;
            }
            EXPECT_EQ(missing, 0) << "channel " << ch;
            EXPECT_EQ(twice, 0) << "channel " << ch;
        }
    }
}

TEST_F(NormalWriterTest, TimeBeyondThirtyTwoBitsOfMillisecondsKeepsRunning) {
    // sec * 1000 passes 2^32 here: the unit time must not wrap into a jump.
    const uint64_t t0 = uint64_t{4294967} * 1000 - 500;
    ASSERT_EQ(record_write_avi1_open(), 1);
    const std::string path = record_write_avi1_path();
    for (int i = 0; i < 60; ++i) write(make_unit(0, t0 + i * 33, &clip[i], i % 30, 0));
    EXPECT_EQ(record_write_avi1_path(), path);
    EXPECT_EQ(record_write_avi1_handle()->s.v1.frames, 60);
    record_write_avi1_close();
}

TEST_F(NormalWriterTest, ShortFileIsRemovedAndItsEndAnnounced) {
    ASSERT_EQ(record_write_avi1_open(), 1);
    const std::string path = record_write_avi1_path();
    frames(0, 20, uint64_t{kStart} * 1000);  // under one second of frames
    ui_messages();
    ASSERT_EQ(record_write_avi1_close(), 1);
    EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_NOREND});
    EXPECT_FALSE(board.exists(path));
    EXPECT_FALSE(board.exists(disk_closed_name(path)));
    EXPECT_EQ(record_write_avi1_close(), 0);  // nothing open any more
}

TEST_F(NormalWriterTest, FileThatCannotBeMadeIsRetriedAndNotAnnounced) {
    ASSERT_EQ(std::rename(board.host("/mnt/SD0/NORMAL").c_str(), board.host("/mnt/SD0/NORMAL.away").c_str()), 0);
    EXPECT_EQ(record_write_avi1_open(), -1);
    EXPECT_TRUE(ui_messages().empty());  // no file, no announcement
    EXPECT_EQ(record_write_avi1_handle(), nullptr);
    EXPECT_EQ(write(make_unit(0, uint64_t{kStart} * 1000, &clip[0], 0)), 0);
    ASSERT_EQ(std::rename(board.host("/mnt/SD0/NORMAL.away").c_str(), board.host("/mnt/SD0/NORMAL").c_str()), 0);
    // The next attempt comes after the pause.
    clock.advance_ms(RECORD_REOPEN_RETRY_MS - 100);
    EXPECT_EQ(write(make_unit(0, uint64_t{kStart} * 1000 + 10, &clip[0], 0)), 0);
    EXPECT_TRUE(ui_messages().empty());
    clock.advance_ms(200);
    EXPECT_EQ(write(make_unit(0, uint64_t{kStart} * 1000 + 20, &clip[0], 0)), 1);
    EXPECT_EQ(ui_messages(), std::vector<int>{MSG_UI_REC_FILE_NOR});
    record_write_avi1_close();
}

}  // namespace
