// The overlay strip handed to the capture stand-in through the platform
// layer's blending request.
#include "recorder/encoder/encoder.overlay.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.device.h"
#include "tests/hal/korin/media_board.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

class OverlayCapture : public media_test::MediaBoard {};

TEST_F(OverlayCapture, TheStripReachesTheFrontCaptureAsBlendType3) {
    auto table = media_test::small_table();
    ASSERT_EQ(hal_capture_init(1, table.data()), 0);
    overlay_info seg{};
    std::strcpy(seg.text, "V1.125   12.0V MIC ON");
    overlay_attach(&seg);
    overlay_set_blend_sink(nullptr);  // the capture driver's request
    device_get_info()->frontCamera.enable = 1;
    // Code 1 is 1280 x 720, which puts the strip at the height overlay_strip_y() works out for 720
    // lines.
    config_set_resolution(0, 1);
    config_get_record()->System.bPAL = 0;
    std::vector<uint8_t> draw(OVERLAY_BUFFER_SIZE), out(OVERLAY_BUFFER_SIZE);
    overlay_pass(draw.data(), out.data());
    // Detached ahead of the assertions: seg is a local, and a failed ASSERT returns at once, which
    // would leave the overlay code holding a pointer to a dead object.
    overlay_attach(nullptr);

    const auto strip = board_media::CaptureHub::current()->overlay(OVERLAY_BLEND_TYPE);
    ASSERT_TRUE(strip.set);
    EXPECT_EQ(strip.record.mode, 1u);
    EXPECT_EQ(strip.record.x, 60u);
    EXPECT_EQ(strip.record.y, static_cast<uint32_t>(overlay_strip_y()));
    EXPECT_EQ(strip.record.width, 1280u);
    EXPECT_EQ(strip.record.height, 30u);
    ASSERT_EQ(strip.pixels.size(), OVERLAY_STRIP_SIZE);
    // The record alone could be right with wrong pixels, so the strip is also compared byte for
    // byte with what the pass left in out.
    EXPECT_EQ(std::memcmp(strip.pixels.data(), out.data(), OVERLAY_STRIP_SIZE), 0);
    // Blend type 0 must stay unset, which shows that the request reached its own slot only.
    EXPECT_FALSE(board_media::CaptureHub::current()->overlay(0).set);
}

}  // namespace
