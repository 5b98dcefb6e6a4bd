/*
 * Checks the scene pictures behind the capture and encoder calls: what the frame hook sees, how
 * speed, distance and lateral position reach it, and where the overlay is drawn. A test starts
 * channels from small_table() and either lets the threads run or asks the current CaptureHub for
 * one picture with grab(). Values stored by the hook are read right after grab(), which relies on
 * the hook having run by then. The hooks use test locals, so StopPipelineFirst ends the threads
 * before those locals go.
 */
#include "tests/hal/korin/media_board.h"

#include "common/board_clock.h"
#include "common/device.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

using namespace media_test;
using board_media::CaptureHub;
using board_media::FrameInfo;
using board_media::Picture;

namespace {

class CaptureStandIn : public MediaBoard {};

// Stops the encoder and capture threads, which call the frame hook, before
// the test's locals that the hook uses go away. Declare it after them.
struct StopPipelineFirst {
    // The hook is cleared before the two shutdown calls. As a destructor this also runs when an
    // ASSERT leaves the test early.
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
    // The hook wrote 1 into the first luma byte of display pictures, so finding it here shows that
    // its changes reach the frame memory.
    EXPECT_EQ(hal_mux_frame_memory()[0], 1);
    // Declared after stop_first, so it is released before the pipeline is stopped; otherwise a
    // hook waiting for m could hold up the teardown.
    std::lock_guard lock(m);
    EXPECT_TRUE(seen.count({0, 320, 240, false}));
    EXPECT_TRUE(seen.count({2, 160, 120, false}));
    EXPECT_TRUE(seen.count({2, korin::MUX_LANE_WIDTH, korin::MUX_LANE_HEIGHT, true}));
}

TEST_F(CaptureStandIn, SpeedComesFromTheGpsStampUnlessTheSceneSetsIt) {
    // Starts at -1, so a hook that never ran cannot pass for a real speed such as 0.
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
    // The margin below allows for a sleep that runs long or short: 2.5 to 7.5 m is 0.1 to 0.3 s at
    // 25 m/s.
    const double d0 = distance.load();
    bclock::sleep_ms(200);
    ASSERT_TRUE(hub->grab(0, 64, 48, pic));
    // 90 km/h is 25 m/s: about 5 m in 0.2 s.
    EXPECT_NEAR(distance.load() - d0, 5.0, 2.5);
    // The stamp of 90 is still set, so reading 0 shows that the scripted speed wins.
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
    // Channel 1 was started and fails because its camera is unplugged; plugging it in again is
    // enough, with no new start.
    EXPECT_FALSE(hub->grab(1, 64, 48, pic));
    EXPECT_FALSE(hub->grab(3, 64, 48, pic));  // not streaming
    board_media::scene_set_camera_connected(1, true);
    EXPECT_TRUE(hub->grab(1, 64, 48, pic));
}

}  // namespace

namespace {

TEST_F(CaptureStandIn, OverlayStripIsBurntIntoTheFrontMainStreamOnly) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_capture_start(2), 0);
    auto hub = CaptureHub::current();
    int w = 0, h = 0;
    ASSERT_TRUE(hub->format(0, &w, &h));

    // A 64 x 16 strip: background 0, a lit 8 x 8 block at (16, 4).
    const int sw = 64, sh = 16, sx = 20, sy = h - 40;
    // 4:2:0 layout: 64 * 16 = 1024 luma bytes, then 512 chroma bytes left at the neutral 128. The
    // fill clears the luma alone.
    std::vector<uint8_t> strip(sw * sh * 3 / 2, 128);
    std::fill(strip.begin(), strip.begin() + sw * sh, 0);
    for (int y = 4; y < 12; ++y)
        for (int x = 16; x < 24; ++x) strip[static_cast<size_t>(y) * sw + x] = 255;
    Picture before;
    ASSERT_TRUE(hub->grab(0, w, h, before));
    ASSERT_EQ(hal_capture_osd_blend(1, 3, sx, sy, sw, sh, strip.data()), 0);

    Picture pic;
    ASSERT_TRUE(hub->grab(0, w, h, pic));
    auto at = [&](const Picture& p, int x, int y) { return p.luma()[static_cast<size_t>(y) * p.width + x]; };
    for (int y = 4; y < 12; ++y)
        for (int x = 16; x < 24; ++x) ASSERT_EQ(at(pic, sx + x, sy + y), 255) << x << "," << y;
    // The strip's background keeps the scene: the asphalt under it is not
    // blanked (scene noise aside).
    int close = 0;
    // Row 1 and columns 0 to 11 lie outside the lit block. Two of the 12 points may differ by 40
    // or more, since the two pictures are grabbed at different moments.
    for (int x = 0; x < 12; ++x) close += std::abs(at(pic, sx + x, sy + 1) - at(before, sx + x, sy + 1)) < 40;
    EXPECT_GE(close, 10);

    // The sub-stream and the display pictures are not stamped.
    Picture sub;
    ASSERT_TRUE(hub->grab(2, 160, 120, sub));
    int lit = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 160; ++x) lit += at(sub, x, y) == 255;
    EXPECT_LT(lit, 20);

    // Switching the blend off removes the text again.
    ASSERT_EQ(hal_capture_osd_blend(0, 3, sx, sy, sw, sh, strip.data()), 0);
    ASSERT_TRUE(hub->grab(0, w, h, pic));
    // This point is inside the block, which covers x 16 to 23 and y 4 to 11 of the strip.
    EXPECT_NE(at(pic, sx + 20, sy + 8), 255);
}

}  // namespace
