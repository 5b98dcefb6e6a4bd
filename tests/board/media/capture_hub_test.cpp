#include "tests/hal/korin/media_board.h"

#include "common/board_clock.h"
#include "common/device.h"

#include <atomic>
#include <mutex>
#include <set>

using namespace media_test;
using board_media::CaptureHub;
using board_media::FrameInfo;
using board_media::Picture;

namespace {

class CaptureStandIn : public MediaBoard {};

// Stops the encoder and capture threads, which call the frame hook, before
// the test's locals that the hook uses go away. Declare it after them.
struct StopPipelineFirst {
    ~StopPipelineFirst() {
        board_media::scene_set_frame_hook(nullptr);
        hal_capture_teardown();
        hal_encoder_close();
    }
};

TEST_F(CaptureStandIn, TheFrameHookSeesEncoderAndDisplayPictures) {
    std::mutex m;
    std::set<std::tuple<int, int, int, bool>> seen;  // channel, width, height, display
    StopPipelineFirst stop_first;
    board_media::scene_set_frame_hook([&](int ch, Picture& p, const FrameInfo& info) {
        std::lock_guard lock(m);
        seen.insert({ch, p.width, p.height, info.display});
        if (info.display) p.luma()[0] = 1;  // marks what the multiplexer hands out
    });
    auto table = small_table();
    ASSERT_GT(hal_encoder_set_config(2, table.data()), 0);
    ASSERT_EQ(hal_encoder_start(), 1);
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_capture_start(2), 0);
    bclock::sleep_ms(300);
    int32_t held = 0;
    ASSERT_EQ(dev::ioctl(hal_mux_fd(), korin::MUX_LANE_HOLD, &held), 0);
    ASSERT_EQ(held, 1);
    EXPECT_EQ(hal_mux_frame_memory()[0], 1);
    std::lock_guard lock(m);
    EXPECT_TRUE(seen.count({0, 320, 240, false}));
    EXPECT_TRUE(seen.count({2, 160, 120, false}));
    EXPECT_TRUE(seen.count({2, korin::MUX_LANE_WIDTH, korin::MUX_LANE_HEIGHT, true}));
}

TEST_F(CaptureStandIn, SpeedComesFromTheGpsStampUnlessTheSceneSetsIt) {
    std::atomic<double> speed{-1};
    std::atomic<double> distance{-1};
    StopPipelineFirst stop_first;
    board_media::scene_set_frame_hook([&](int ch, Picture&, const FrameInfo& info) {
        if (ch == 0) {
            speed = info.scene.speed_kmh;
            distance = info.scene.distance_m;
        }
    });
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    auto hub = CaptureHub::current();
    Picture pic;
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    EXPECT_DOUBLE_EQ(speed.load(), 50.0);  // no fix yet
    hal_gps_fix fix{};
    fix.speed = 90.0f;
    fix.month = 1;
    fix.day = 1;
    hal_capture_set_gps_info(fix);
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    EXPECT_DOUBLE_EQ(speed.load(), 90.0);
    const double d0 = distance.load();
    bclock::sleep_ms(200);
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    // 90 km/h is 25 m/s: about 5 m in 0.2 s.
    EXPECT_NEAR(distance.load() - d0, 5.0, 2.5);
    board_media::scene_set_speed_kmh(0);
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    EXPECT_DOUBLE_EQ(speed.load(), 0.0);
    const double d1 = distance.load();
    bclock::sleep_ms(100);
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    EXPECT_DOUBLE_EQ(distance.load(), d1);  // standing still
}

TEST_F(CaptureStandIn, TheDriftCanBeScriptedAndACameraUnplugged) {
    std::atomic<double> lateral{99};
    StopPipelineFirst stop_first;
    board_media::scene_set_lateral([](double) { return 1.2; });
    board_media::scene_set_frame_hook([&](int, Picture&, const FrameInfo& info) { lateral = info.scene.lateral_m; });
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_capture_start(1), 0);
    auto hub = CaptureHub::current();
    Picture pic;
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    EXPECT_DOUBLE_EQ(lateral.load(), 1.2);
    board_media::scene_set_camera_connected(1, false);
    EXPECT_FALSE(hub->grab(1, 64, 48, pic));
    EXPECT_FALSE(hub->grab(3, 64, 48, pic));  // not streaming
    board_media::scene_set_camera_connected(1, true);
    EXPECT_TRUE(hub->grab(1, 64, 48, pic));
}

}  // namespace
