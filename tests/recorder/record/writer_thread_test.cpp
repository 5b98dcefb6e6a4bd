// The record manager and the normal writer thread on a frame ring.
#include "recorder/record/record.manager.h"
#include "recorder/record/record.write_avi1.h"

#include "common/board_fs.h"
#include "common/device.h"
#include "common/msgq.h"
#include "recorder/disk/disk.manager.h"
#include "recorder/encoder/encoder.data_queue.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.io.h"
#include "recorder/system/system.manager.h"
#include "tests/recorder/encoder/ring_producer.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/ipc.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
// Divisible by 60, so it lies on a whole minute. The 300 frames of the first test cover seconds 0
// to 9 and stay inside that minute.
constexpr uint32_t kStart = 1767225600;

// Joins the real manager, normal writer, frame queue and disk manager. Only the encoder is
// replaced, by a producer that fills the ring.
class WriterThreadTest : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    testing_ring::RingProducer ring;
    int fd = -1;

    void SetUp() override {
        ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1);
        for (const char* f : {"NORMAL", "PARK", "EVENT", "MANUAL", "MYFOLDER"})
            bfs::mkdirs((std::string("/mnt/SD0/") + f).c_str());
        config_load_default();
        config_set_avi(1);
        config_set_sub_stream(0);
        config_set_acc_state(1);
        system_store_camera_count(2);
        system_set_running(1);
        for (int ch = 0; ch < 2; ++ch) {
            config_set_resolution(ch, 6);
            config_set_fps(ch, 30);
        }
        board.write(REAR_CAMERA_CHECK_ATTR, "1\n");
        data_queue_env env;
        env.camera_count = [] { return 2; };
        // Links the queue to the manager's current mode. The result is true only while a manager
        // exists, so the mode is not to be relied on before init_recoding or after shutdown.
        env.record_mode = [](uint32_t* m) {
            *m = static_cast<uint32_t>(record_manager_get_mode());
            return record_manager_exists() == 1;
        };
        env.fps = [](int) { return 30; };
        env.park_fps = [](int) { return 15; };
        env.audio_format = [](int*, int*, int*) { return false; };
        env.pre_event_rec = [] { return 1; };
        env.wait_frame = [this](int t) { return ring.wait_frame(t); };
        env.elapse_period_ms = 0;
        data_queue_set_env(env);
        fd = ring.open_device();
        ASSERT_GE(fd, 0);
        ASSERT_EQ(data_queue_init(0, fd, 5), 1);
        ASSERT_EQ(tvl_disk_manage_init("/mnt/SD0", 2), 1);
        ASSERT_EQ(init_recoding(), 1);
    }
    void TearDown() override {
        // Teardown runs against the order of setup: the manager goes first so that nothing pops
        // any more, then the queue, and last the device the queue was opened on.
        record_manager_shutdown();
        data_queue_destroy();
        dev::close(fd);
        disk_release_card_stats();
        msgq_remove();
    }
    std::vector<int> answers(size_t want) {
        std::vector<int> ids;
        auto until = std::chrono::steady_clock::now() + 3s;
        while (ids.size() < want && std::chrono::steady_clock::now() < until) {
            msgq_message m{};
            if (msgq_recv(&m, MSGQ_UI, 1) > 0) ids.push_back(m.id);
            else std::this_thread::sleep_for(5ms);
        }
        return ids;
    }
    // Both arguments count frames, at 30 to a second. Each frame yields one unit per camera, and
    // every 30th is a key frame for both. With 0 and 300 this makes 600 units, 10 key frames per
    // camera and time stamps kStart to kStart + 9, pushed in little more than 0.9 s.
    void push_seconds(uint32_t from_frame, uint32_t frames) {
        for (uint32_t i = from_frame; i < from_frame + frames; ++i)
            for (uint32_t ch = 0; ch < 2; ++ch) {
                testing_ring::Unit u;
                u.ch = ch;
                u.vop = i % 30 == 0 ? 1 : 2;
                u.vl = 1500;
                u.sec = kStart + i / 30;
                ring.push(u);
                std::this_thread::sleep_for(1500us);
            }
    }
};

TEST_F(WriterThreadTest, UnitsFromTheRingEndInAClosedRecording) {
    reset_system_mode();
    record_manager_send_ready();
    ASSERT_EQ(answers(3), (std::vector<int>{MSG_UI_REC_FILE_NOR, MSG_UI_REC_READY, MSG_UI_SWITCH_NOR_CFM}));
    ASSERT_EQ(record_manager_normal_pop_id(), POP_QUEUE_NORMAL);
    ASSERT_EQ(record_manager_event_pop_id(), POP_QUEUE_EVENT);
    std::this_thread::sleep_for(700ms);  // the writer waits in the ring for the first unit
    push_seconds(0, 300);
    // The writer takes them from the ring.
    auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
        // A pop index one behind the push index means the newest unit has been taken. Closing
        // earlier would cut off units still waiting in the ring.
        if (ring.pushed() > 0 && data_queue_get_pop_index(POP_QUEUE_NORMAL) + 1u == ring.ctrl().push_index) break;
        std::this_thread::sleep_for(10ms);
    }
    // Read while the file is still open, because the name it gets on closing is derived from this
    // path.
    const std::string open = record_write_avi1_path();
    record_manager_send_close();
    until = std::chrono::steady_clock::now() + 5s;
    while ((record_manager_get_status() | record_manager_get_mode()) != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(record_manager_get_status(), 0);
    EXPECT_EQ(answers(1), std::vector<int>{MSG_UI_REC_FILE_NOREND});
    const std::string closed = disk_closed_name(open);
    ASSERT_TRUE(board.exists(closed)) << closed;
    avi_handle* r = AVI_scan_file(closed.c_str(), 1, 0);
    ASSERT_NE(r, nullptr);
    // The units from the first key frame the pop queue gave on, both cameras
    // (a pop queue that falls far behind skips to the next key frame).
    const long front = AVI_video_frames(r);
    // 300 frames were pushed per camera. The lower bound leaves room for two lost key frame
    // intervals of 30 frames each.
    EXPECT_GE(front, 240);
    EXPECT_LE(front, 300);
    EXPECT_NEAR(r->s.v2.frames, front, 30);
    EXPECT_EQ(r->s.t.chunks, front);
    AVI_finish_file(r);
    long keys = 0;
    auto list = AVI_list_key_frames(closed.c_str(), &keys);
    // Both cameras count. With 300 front frames this allows 20 to 22 key frames; the two extra
    // cover one begun interval per camera.
    EXPECT_GE(keys, 2 * (front / 30));
    EXPECT_LE(keys, 2 * (front / 30) + 2);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0].pos, 2048u);  // the file begins with a key frame
    EXPECT_EQ(record_manager_normal_pop_id(), -1);
}

TEST_F(WriterThreadTest, CloseWhileTheWriterPopsIsSafe) {
    reset_system_mode();
    for (int round = 0; round < 5; ++round) {
        record_manager_send_ready();
        answers(3);
        std::thread producer([this, round] { push_seconds(static_cast<uint32_t>(round) * 90, 90); });
        // The close comes 0, 20, 40, 60 or 80 ms after the producer starts. Pushing 180 units
        // takes at least 270 ms, so units are still arriving each time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * round));
        record_manager_send_close();
        producer.join();
        auto until = std::chrono::steady_clock::now() + 5s;
        while ((record_manager_get_status() | record_manager_get_mode()) != 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        ASSERT_EQ(record_manager_get_status(), 0);
        // Takes the message sent on closing, so that the next round's three answers are its own.
        answers(1);
        // Closing leaves the mode at 0, so it has to be chosen again before the next ready.
        reset_system_mode();
    }
}

}  // namespace
