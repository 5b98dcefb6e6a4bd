// The event writer: kinds and folders, the length cap, the clock rule, the
// hand-over of the first frame time to the normal writer and the end of the
// flush, on scripted unit times.
#include "recorder/record/record.write_avi1_event.h"

#include "board/card/card_regions.h"
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "common/msgq.h"
#include "fake_events.h"
#include "h264_fixture.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/record/record.manager.h"
#include "recorder/record/record.write_avi1.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sys/ipc.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using fixture::RingUnit;

constexpr int kW = 640, kH = 480, kFps = 30;
constexpr uint32_t kStart = 1767225600;  // 2026-01-01 00:00:00
constexpr uint64_t kT0 = uint64_t{kStart} * 1000 + 5000;

std::vector<std::string> folder_files(const testing_board::BoardRoot& board, const char* folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(board.host(std::string("/mnt/SD0/") + folder)))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Board, card and configuration shared by both fixtures.
class EventWriterBase : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    const std::vector<fixture::Unit>& clip = fixture::h264_clip(kW, kH, kFps, 90);

    void prepare() {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
        config_load_default();
        config_set_sub_stream(0);
        system_store_camera_count(2);
        system_set_running(1);
        for (int ch = 0; ch < 2; ++ch) {
            config_set_resolution(ch, 6);
            config_set_fps(ch, kFps);
            config_set_park_fps(ch, 15);
        }
        board.write(REAR_CAMERA_CHECK_ATTR, "1\n");
        fake_events::flags = 0;
        fake_events::end_time = 0;
        fake_events::gsensor_cleared = 0;
        fake_events::motion_cleared = 0;
        ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
    }
    void finish() {
        disk_release_card_stats();
        msgq_remove();
    }
    RingUnit unit(uint32_t ch, uint64_t t, int i, size_t sound = 0) const {
        const auto& v = clip[static_cast<size_t>(i) % clip.size()];
        return fixture::ring_unit(ch, t, &v, static_cast<uint32_t>(i % kFps), kFps, sound);
    }
    std::vector<int> mail(long box) {
        std::vector<int> ids;
        msgq_message m{};
        while (msgq_recv(&m, box, 1) > 0) ids.push_back(m.id);
        return ids;
    }
};

// The writer's hooks alone, on virtual time.
class EventWriterTest : public EventWriterBase {
protected:
    testing_board::VirtualClock clock{kStart};

    void SetUp() override {
        prepare();
        ASSERT_EQ(record_write_avi1_setup(), 1);
        ASSERT_EQ(record_write_avi1_event_setup(), 1);
    }
    void TearDown() override {
        record_write_avi1_event_release();
        record_write_avi1_release();
        record_manager_hooks() = record_writer_hooks{};
        finish();
    }
    int write(const RingUnit& u) { return record_write_avi1_event_write(u.fsh(), u.fsh()); }
    // Frames from..to of both cameras from t0 on, with sound every third frame.
    void frames(int from, int to, uint64_t t0) {
        for (int i = from; i < to; ++i) {
            const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / kFps;
            write(unit(0, t, i));
            write(unit(1, t, i));
            if (i % 3 == 0) write(fixture::ring_unit(0, t, nullptr, 0, kFps, 2048));
        }
    }
    // The stop requests the writer sent to the record manager (value2 each).
    std::vector<int> stops() {
        std::vector<int> v;
        msgq_message m{};
        while (msgq_recv(&m, MSGQ_RECORD, 1) > 0)
            if (m.id == MSG_RECORD_EVENT_STOP) v.push_back(m.value2);
        return v;
    }
};

TEST_F(EventWriterTest, EachKindHasItsFolderLetterAndAnnouncements) {
    struct Case {
        int bits;
        const char* folder;
        char letter;
        int opened, closed;
    } cases[] = {
        {RECORD_EVENT_KIND_GSENSOR, "EVENT", 'E', MSG_UI_REC_FILE_EVT, MSG_UI_REC_FILE_EVTEND},
        {RECORD_EVENT_KIND_MOTION, "PARK", 'P', MSG_UI_REC_FILE_MOT, MSG_UI_REC_FILE_MOTEND},
        {RECORD_EVENT_KIND_MANUAL, "MANUAL", 'A', MSG_UI_REC_FILE_EVT, MSG_UI_REC_FILE_EVTEND},
        {RECORD_EVENT_KIND_GSENSOR | RECORD_EVENT_KIND_MOTION, "EVENT", 'E', MSG_UI_REC_FILE_EVT, MSG_UI_REC_FILE_EVTEND},
        // No event bit left at opening, while driving: an impact, not parking motion.
        {0, "EVENT", 'E', MSG_UI_REC_FILE_EVT, MSG_UI_REC_FILE_EVTEND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        fake_events::flags = c.bits;
        ASSERT_EQ(record_write_avi1_event_open(), 1);
        EXPECT_EQ(record_write_avi1_event_open(), 0);  // one file at a time
        const std::string path = record_write_avi1_event_path();
        EXPECT_TRUE(std::regex_match(path, std::regex(std::string("/mnt/SD0/") + c.folder + "/[0-9]{8}-[0-9]{6}_" +
                                                      c.letter + "2\\.avi")))
            << path;
        EXPECT_EQ(mail(MSGQ_UI), std::vector<int>{c.opened});
        EXPECT_DOUBLE_EQ(record_write_avi1_event_handle()->s.v1.fps, kFps);  // driving rates
        frames(0, 10 * kFps, kT0);
        ASSERT_EQ(record_write_avi1_event_done(), 1);
        EXPECT_EQ(record_write_avi1_event_done(), 0);
        EXPECT_EQ(record_write_avi1_event_kind(), 0);
        EXPECT_EQ(mail(MSGQ_UI), std::vector<int>{c.closed});
        EXPECT_TRUE(board.exists(disk_closed_name(path)));
        EXPECT_FALSE(board.exists(path));
        EXPECT_TRUE(stops().empty());
        clock.advance_ms(20000);
    }
    // The last one as ffprobe and ffmpeg read it: both cameras, sound, 10 s.
    const std::string host = board.host("/mnt/SD0/EVENT/" + folder_files(board, "EVENT").back());
    for (const char* v : {"v:0", "v:1"}) EXPECT_EQ(fixture::probe_stream(host, v, "width"), "640") << v;
    EXPECT_EQ(fixture::probe_stream(host, "v:0", "nb_read_frames", true), std::to_string(10 * kFps));
    EXPECT_NEAR(std::stod(fixture::probe_stream(host, "v:0", "duration")), 10.0, 0.5);
    EXPECT_EQ(fixture::probe_stream(host, "a:0", "sample_rate"), "22050");
    EXPECT_EQ(fixture::decode_errors(host), "");
}

TEST_F(EventWriterTest, FileEndsAtThirtyFiveAndAHalfSecondsAndEndsTheEvent) {
    struct Case {
        int bits;
        const char* folder;
        int gsensor_cleared, motion_cleared;
    } cases[] = {
        {RECORD_EVENT_KIND_GSENSOR, "EVENT", 1, 0},
        {RECORD_EVENT_KIND_MOTION, "PARK", 0, 1},
        {RECORD_EVENT_KIND_MANUAL, "MANUAL", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        fake_events::flags = c.bits;
        fake_events::gsensor_cleared = 0;
        fake_events::motion_cleared = 0;
        ASSERT_EQ(record_write_avi1_event_open(), 1);
        const std::string path = record_write_avi1_event_path();
        // Front frames every 500 ms: the last one written lies 35,500 ms after the first.
        for (int k = 0; k <= 71; ++k) {
            const uint64_t t = kT0 + static_cast<uint64_t>(k) * 500;
            EXPECT_EQ(write(unit(0, t, k % 30 == 0 ? 0 : 1 + k % 29)), 1) << k;
            write(unit(1, t, k % 30 == 0 ? 0 : 1 + k % 29));
        }
        EXPECT_EQ(record_write_avi1_event_handle()->s.v1.frames, 72);
        EXPECT_TRUE(stops().empty());
        EXPECT_EQ(record_write_avi1_event_resize_set(), 1);
        // 35,501 ms closes the file without writing the unit, and ends the event.
        EXPECT_EQ(write(unit(0, kT0 + 35501, 5)), 1);
        EXPECT_EQ(record_write_avi1_event_is_open(), 0);
        EXPECT_EQ(record_write_avi1_event_handle(), nullptr);
        EXPECT_EQ(stops(), std::vector<int>{0});
        EXPECT_EQ(fake_events::gsensor_cleared.load(), c.gsensor_cleared);
        EXPECT_EQ(fake_events::motion_cleared.load(), c.motion_cleared);
        // The next event file hands its first frame time over again.
        EXPECT_EQ(record_write_avi1_event_resize_set(), 0);
        EXPECT_EQ(write(unit(0, kT0 + 36000, 0)), 0);  // nothing open any more
        const std::string closed = disk_closed_name(path);
        ASSERT_TRUE(board.exists(closed));
        avi_handle* r = AVI_scan_file(closed.c_str(), 0, 0);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(AVI_video_frames(r), 72);
        EXPECT_NEAR(AVI_frame_rate(r), 2.0, 0.01);  // measured: 71 periods in 35.5 s
        AVI_finish_file(r);
        EXPECT_EQ(record_write_avi1_event_done(), 0);  // closed already
        mail(MSGQ_UI);
        clock.advance_ms(40000);
    }
}

// A burst of frames after an encoder stall at the start of the file: the
// rates the file claims stay at the encoder's, so ffmpeg gives every frame a
// time of its own.
TEST_F(EventWriterTest, BurstAfterAStallKeepsTheEncodersRate) {
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    ASSERT_EQ(record_write_avi1_event_open(), 1);
    const std::string path = record_write_avi1_event_path();
    uint64_t made = kT0 + 300;  // the encoder starts 300 ms late and catches up
    for (int i = 0; i < 20 * kFps; ++i) {
        made = std::max(made + 2, kT0 + static_cast<uint64_t>(i) * 1000 / kFps);
        write(unit(0, made, i));
        write(unit(1, made, i));
    }
    record_write_avi1_event_done();
    const std::string closed = disk_closed_name(path);
    ASSERT_TRUE(board.exists(closed));
    avi_handle* r = AVI_scan_file(closed.c_str(), 0, 0);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(AVI_video_frames(r), 20 * kFps);
    EXPECT_LE(AVI_frame_rate(r), kFps + 0.001);
    EXPECT_NEAR(AVI_frame_rate(r), kFps, 0.01);
    EXPECT_LE(r->s.v2.fps, kFps + 0.001);
    AVI_finish_file(r);
    EXPECT_EQ(fixture::decode_errors(board.host(closed)), "");
}

TEST_F(EventWriterTest, RearUnitsDoNotStretchTheFrontSpan) {
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    ASSERT_EQ(record_write_avi1_event_open(), 1);
    write(unit(0, kT0, 0));
    for (int k = 1; k <= 71; ++k) write(unit(1, kT0 + static_cast<uint64_t>(k) * 500, k == 1 ? 0 : k % 29 + 1));
    // The front track spans nothing yet; the rear alone never reaches the cap.
    EXPECT_EQ(record_write_avi1_event_is_open(), 1);
    EXPECT_EQ(write(unit(1, kT0 + 36000, 3)), 1);
    EXPECT_EQ(record_write_avi1_event_is_open(), 1);
    record_write_avi1_event_done();
}

// The clock set during an event (the GPS's first fix, a second from an
// impact) never closes the event's file, by however much it steps: the file
// goes on, and a step beyond what a span may hold is left out of its length,
// which still ends it at 35.5 s of footage.
TEST_F(EventWriterTest, ClockStepsKeepTheFileToItsOwnLength) {
    struct Case {
        int64_t step_ms;
        bool left_out;  // the step is beyond what a span may hold
    } cases[] = {{-1000, false}, {-1001, true}, {2000, false}, {2001, true}, {int64_t{9} * 3600 * 1000, true},
                 {-int64_t{86400} * 1000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step_ms);
        fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
        fake_events::gsensor_cleared = 0;
        ASSERT_EQ(record_write_avi1_event_open(), 1);
        const std::string path = record_write_avi1_event_path();
        for (int i = 0; i < 200; ++i) {
            write(unit(0, kT0 + static_cast<uint64_t>(i) * 33, i));
            write(unit(1, kT0 + static_cast<uint64_t>(i) * 33, i));
        }
        const uint64_t stepped = static_cast<uint64_t>(static_cast<int64_t>(kT0 + 199 * 33) + c.step_ms);
        EXPECT_EQ(write(unit(0, stepped, 40)), 1);
        EXPECT_EQ(write(unit(1, stepped, 40)), 1);
        ASSERT_EQ(record_write_avi1_event_is_open(), 1);
        ASSERT_NE(record_write_avi1_event_handle(), nullptr);
        EXPECT_EQ(record_write_avi1_event_handle()->s.v1.frames, 201);
        EXPECT_EQ(record_write_avi1_event_handle()->s.v2.frames, 201);
        EXPECT_TRUE(stops().empty());
        EXPECT_EQ(fake_events::gsensor_cleared.load(), 0);
        if (c.left_out) {
            // Front frames every 500 ms after the step: the footage reaches
            // 35.5 s (6.6 s before the step, one frame period across it) on
            // the 58th, which closes the file and ends the event.
            int n = 0;
            while (record_write_avi1_event_is_open() && n < 200) {
                ++n;
                write(unit(0, stepped + static_cast<uint64_t>(n) * 500, 41 + n % 19));
            }
            EXPECT_EQ(n, 58);
            EXPECT_EQ(stops(), std::vector<int>{0});
            EXPECT_EQ(fake_events::gsensor_cleared.load(), 1);
            avi_handle* r = AVI_scan_file(disk_closed_name(path).c_str(), 0, 0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(AVI_video_frames(r), 201 + 57);
            AVI_finish_file(r);
        }
        record_write_avi1_event_done();
        mail(MSGQ_UI);
        clock.advance_ms(40000);
    }
}

TEST_F(EventWriterTest, FirstFrontFrameFixesTheCutBackPoint) {
    fake_events::flags = RECORD_EVENT_KIND_MANUAL;
    ASSERT_EQ(record_write_avi1_event_open(), 1);
    record_write_avi1_set_resize_time(0);
    // The rear camera begins beside the front one: a rear key frame before
    // the front's begins nothing.
    EXPECT_EQ(write(unit(1, kT0, 0)), 0);
    EXPECT_EQ(record_write_avi1_resize_time(), 0u);
    EXPECT_EQ(write(unit(0, kT0 + 10, 5)), 0);  // front waits for its key frame
    EXPECT_EQ(write(unit(0, kT0 + 40, 0)), 1);
    EXPECT_EQ(record_write_avi1_resize_time(), kT0 + 40);
    record_write_avi1_set_resize_time(0);  // the normal writer took it
    frames(2, 60, kT0);
    EXPECT_EQ(record_write_avi1_resize_time(), 0u);  // later frames do not move it
    ASSERT_EQ(record_write_avi1_event_done(), 1);
    EXPECT_EQ(record_write_avi1_event_resize_set(), 0);
    clock.advance_ms(20000);
    ASSERT_EQ(record_write_avi1_event_open(), 1);
    write(unit(0, kT0 + 20000, 0));
    EXPECT_EQ(record_write_avi1_resize_time(), kT0 + 20000);
    record_write_avi1_event_done();
}

TEST_F(EventWriterTest, FileUnderTheMinimumSizeIsRemovedAndItsEndAnnounced) {
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    ASSERT_EQ(record_write_avi1_event_open(), 1);
    const std::string path = record_write_avi1_event_path();
    write(unit(0, kT0, 0));
    write(unit(0, kT0 + 33, 1));
    mail(MSGQ_UI);
    ASSERT_EQ(record_write_avi1_event_done(), 1);
    EXPECT_EQ(mail(MSGQ_UI), std::vector<int>{MSG_UI_REC_FILE_EVTEND});
    EXPECT_FALSE(board.exists(path));
    EXPECT_FALSE(board.exists(disk_closed_name(path)));
    EXPECT_TRUE(folder_files(board, "EVENT").empty());
}

TEST_F(EventWriterTest, FileThatCannotBeMadeSkipsUnitsUntilTheNextOpen) {
    ASSERT_EQ(std::rename(board.host("/mnt/SD0/EVENT").c_str(), board.host("/mnt/SD0/EVENT.away").c_str()), 0);
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    EXPECT_EQ(record_write_avi1_event_open(), -1);
    EXPECT_TRUE(mail(MSGQ_UI).empty());  // no file, no announcement
    EXPECT_EQ(write(unit(0, kT0, 0)), 0);
    EXPECT_EQ(record_write_avi1_event_is_open(), 1);
    EXPECT_EQ(record_write_avi1_event_done(), 1);
    EXPECT_TRUE(mail(MSGQ_UI).empty());
    EXPECT_EQ(record_write_avi1_event_pre_start(RECORD_EVENT_KIND_GSENSOR), 1);
    EXPECT_EQ(record_write_avi1_event_file_seconds(), 59);
}

// The writer with the record manager on real time: modes and the flush.
class EventRecordingTest : public EventWriterBase {
protected:
    void SetUp() override {
        prepare();
        config_set_avi(1);
        ASSERT_EQ(init_recoding(), 1);
        mail(MSGQ_UI);
    }
    void TearDown() override {
        record_manager_shutdown();
        finish();
    }
    template <class F>
    bool eventually(F cond, std::chrono::milliseconds limit = 10000ms) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    void start(int acc) {
        config_set_acc_state(acc);
        reset_system_mode();
        record_manager_send_ready();
        bool ready = false;
        ASSERT_TRUE(eventually([&] {
            for (int id : mail(MSGQ_UI)) ready = ready || id == MSG_UI_REC_READY;
            return ready;
        }));
        std::this_thread::sleep_for(20ms);
        mail(MSGQ_UI);
    }
    // As the writer thread hands a popped unit over.
    int take(const RingUnit& u) { return record_write_avi1_event_take(u.fsh()); }
    // Frames of both cameras; stops early once the event file is closed.
    void event_frames(int from, int to, uint64_t t0) {
        // Feeding stops at the unit that closes the file: a unit after it
        // could meet the stop the close asks for and end its flush, before
        // the test has looked.
        for (int i = from; i < to && record_write_avi1_event_is_open(); ++i) {
            const uint64_t t = t0 + static_cast<uint64_t>(i) * 1000 / kFps;
            take(unit(0, t, i));
            if (!record_write_avi1_event_is_open()) break;
            take(unit(1, t, i));
        }
    }
};

TEST_F(EventRecordingTest, ParkingEventsUseTheParkingRatesAndThePark) {
    start(0);
    ASSERT_EQ(record_manager_get_mode(), RECORD_STATUS_PARKING);
    fake_events::flags = 0;  // the motion report ended before the file opened
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
    ASSERT_EQ(record_write_avi1_event_is_open(), 1);
    EXPECT_EQ(record_write_avi1_event_kind(), RECORD_EVENT_KIND_MOTION);
    EXPECT_TRUE(std::regex_match(record_write_avi1_event_path(),
                                 std::regex("/mnt/SD0/PARK/[0-9]{8}-[0-9]{6}_P2\\.avi")));
    EXPECT_DOUBLE_EQ(record_write_avi1_event_handle()->s.v1.fps, 15.0);
    EXPECT_DOUBLE_EQ(record_write_avi1_event_handle()->s.v2.fps, 15.0);
    record_manager_send_event_stop(1);
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    take(unit(0, kT0, 0));  // the first unit ends a stop at once
    EXPECT_TRUE(eventually([] { return record_manager_get_status() == 0 || record_manager_is_flush_pending() == 0; }));
    EXPECT_EQ(record_write_avi1_event_is_open(), 0);
}

TEST_F(EventRecordingTest, FlushWritesUpToTheEndTimeAndEndsOnTheNextSecond) {
    start(1);
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
    const std::string path = record_write_avi1_event_path();
    event_frames(0, 3 * kFps, kT0);
    fake_events::end_time = static_cast<int>(kT0 / 1000) + 5;
    record_manager_send_event_stop(0);
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    // Units up to the end second are still written...
    event_frames(3 * kFps, 6 * kFps, kT0);
    EXPECT_EQ(record_manager_is_flush_pending(), 1);
    EXPECT_EQ(record_write_avi1_event_handle()->s.v1.frames, 6 * kFps);
    // ...the first one after it ends the file.
    take(unit(0, kT0 + 6000, 0));
    EXPECT_EQ(record_manager_is_flush_pending(), 0);
    EXPECT_EQ(record_write_avi1_event_is_open(), 0);
    EXPECT_TRUE(board.exists(disk_closed_name(path)));
}

// The clock is set back an hour while the flush writes to the event's end
// time, which was taken on the clock before: the file goes on across the
// step and ends at that end time counted in its own footage.
TEST_F(EventRecordingTest, ClockSetBackDuringTheFlushEndsItAtItsEndTime) {
    start(1);
    fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
    const std::string path = record_write_avi1_event_path();
    event_frames(0, 3 * kFps, kT0);
    fake_events::end_time = static_cast<int>(kT0 / 1000) + 5;
    record_manager_send_event_stop(0);
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    // The clock goes back an hour: the footage goes on, under the new clock.
    constexpr uint64_t kBack = 3600 * 1000;
    event_frames(3 * kFps, 6 * kFps, kT0 - kBack);
    EXPECT_EQ(record_manager_is_flush_pending(), 1);
    ASSERT_EQ(record_write_avi1_event_is_open(), 1);
    ASSERT_NE(record_write_avi1_event_handle(), nullptr);
    EXPECT_EQ(record_write_avi1_event_handle()->s.v1.frames, 6 * kFps);
    // A unit past the end second, on the clock the end was taken on (the
    // step is known to a frame period from the stamps).
    take(unit(0, kT0 - kBack + 6100, 0));
    EXPECT_EQ(record_manager_is_flush_pending(), 0);
    EXPECT_EQ(record_write_avi1_event_is_open(), 0);
    EXPECT_TRUE(board.exists(disk_closed_name(path)));
    EXPECT_EQ(fake_events::gsensor_cleared.load(), 0);
}

// When an event starts, the normal file goes only where the event file
// holds its footage: wholly (the event's first frame lies before the normal
// file's first), short or long; otherwise it is cut back to the event's first
// frame and kept, short or long.
TEST_F(EventRecordingTest, NormalFileGoesOnlyWhenTheEventHoldsItsFootage) {
    struct Case {
        const char* what;
        int normal_ms;       // the normal file's footage before the event starts
        int event_first_ms;  // the event file's first frame, from the normal file's first
        int kept_front;      // front frames of the kept normal file, -1 none kept
    } cases[] = {{"wholly inside, long", 4600, -2000, -1},
                 {"wholly inside, short", 2000, -2000, -1},
                 {"short, event begins inside", 2500, 1500, 45},
                 {"long, event begins inside", 20000, 15000, 450}};
    const uint64_t n0 = kT0 + 100000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& f : folder_files(board, "NORMAL")) std::filesystem::remove(board.host("/mnt/SD0/NORMAL/" + f));
        start(1);
        ASSERT_EQ(record_write_avi1_is_open(), 1);
        const std::string normal = record_write_avi1_path();
        for (int i = 0; i < c.normal_ms * kFps / 1000; ++i) {
            const uint64_t t = n0 + static_cast<uint64_t>(i) * 1000 / kFps;
            record_write_avi1_take(unit(0, t, i).fsh(), false);
            record_write_avi1_take(unit(1, t, i).fsh(), false);
        }
        fake_events::flags = RECORD_EVENT_KIND_GSENSOR;
        record_manager_send_event_start();
        ASSERT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
        const uint64_t e0 = static_cast<uint64_t>(static_cast<int64_t>(n0) + c.event_first_ms);
        for (int i = 0; i < 2 * kFps; ++i) {
            take(unit(0, e0 + static_cast<uint64_t>(i) * 1000 / kFps, i));
            take(unit(1, e0 + static_cast<uint64_t>(i) * 1000 / kFps, i));
        }
        ASSERT_TRUE(eventually([] { return record_write_avi1_is_open() == 0; }));
        const std::string closed = disk_closed_name(normal);
        if (c.kept_front < 0) {
            // The writer is marked closed before the disk layer removes the
            // file: the removal is awaited (30 s only tell a file that stays).
            EXPECT_TRUE(eventually([&] { return !board.exists(normal); }, 30000ms));
            EXPECT_FALSE(board.exists(closed));
        } else {
            // Likewise the closed name comes after the writer is marked closed.
            ASSERT_TRUE(eventually([&] { return board.exists(closed); }, 30000ms));
            avi_handle* r = AVI_scan_file(closed.c_str(), 0, 0);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(AVI_video_frames(r), c.kept_front);
            AVI_finish_file(r);
        }
        record_manager_send_event_stop(1);
        ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
        take(unit(0, e0 + 3000, 0));
        ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 0; }));
        record_manager_send_close();
        ASSERT_TRUE(eventually([] { return record_manager_get_status() == 0; }));
        mail(MSGQ_UI);
    }
}

TEST_F(EventRecordingTest, CappedEventStopsWithoutWaitingForItsEndTime) {
    start(1);
    fake_events::flags = RECORD_EVENT_KIND_MANUAL;
    fake_events::end_time = static_cast<int>(bclock::now()) + 60;
    record_manager_send_event_start();
    ASSERT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
    // 36 s of footage: the file closes at the cap and asks for the stop.
    event_frames(0, 36 * kFps, kT0);
    EXPECT_EQ(record_write_avi1_event_is_open(), 0);
    ASSERT_TRUE(eventually([] { return record_manager_is_flush_pending() == 1; }));
    // With no file left to write, the next unit ends the flush: a new event can start.
    take(unit(0, kT0 + 36100, 3));
    EXPECT_EQ(record_manager_is_flush_pending(), 0);
    record_manager_send_event_start();
    EXPECT_TRUE(eventually([] { return record_manager_is_event_recording() == 1; }));
    EXPECT_EQ(record_write_avi1_event_is_open(), 1);
    EXPECT_EQ(record_write_avi1_event_resize_set(), 0);
    take(unit(0, kT0 + 40000, 0));
    EXPECT_EQ(record_write_avi1_resize_time(), kT0 + 40000);
    EXPECT_EQ(folder_files(board, "MANUAL").size(), 2u);  // the closed file and the new one
}

}  // namespace
