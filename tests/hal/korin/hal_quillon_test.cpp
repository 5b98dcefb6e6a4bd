// The streaming test program's forms of the platform layer: its settings
// records mapped to the parameter table, and its two-argument view layout
// with the output's window.
#include "tests/hal/korin/media_board.h"

#include "hal/korin/hal_quillon.h"

using namespace media_test;
using board_media::MuxHub;

namespace {

bitstream_settings record(uint16_t w, uint16_t h, int fps, int kbps, int code) {
    bitstream_settings b{};
    b.frameRate = fps;
    b.bitRate = kbps;
    b.resolution = code;
    b.src = bs_rect{0, 0, w, h};
    b.dest = b.src;
    b.init_quant = 20;
    b.min_quant = 20;
    b.max_quant = 50;
    return b;
}

class HalQuillon : public MediaBoard {};

TEST_F(HalQuillon, SettingsRecordsBecomeTheParameterTable) {
    const bitstream_settings bs[4] = {record(1280, 720, 30, 6000, 1), record(1280, 720, 30, 6000, 1),
                                      record(800, 480, 30, 1024, 0), record(800, 480, 30, 1024, 0)};
    hal_encoder_param t[4];
    // One pair: the sub-stream of the pair is record 1 (pair count + 0).
    hal_bitstream_to_params(1, bs, t);
    EXPECT_EQ(t[0].width, 1280);
    EXPECT_EQ(t[0].bitrate, 6000u);
    EXPECT_EQ(t[0].init_quant, 20u);
    EXPECT_EQ(t[2].width, 1280);
    EXPECT_EQ(t[1].width, 0);
    // Two pairs: sub-streams from records 2 and 3.
    hal_bitstream_to_params(2, bs, t);
    EXPECT_EQ(t[1].width, 1280);
    EXPECT_EQ(t[2].width, 800);
    EXPECT_EQ(t[3].height, 480);
    EXPECT_EQ(t[3].bitrate, 1024u);
    hal_bitstream_to_params(3, bs, t);
    EXPECT_EQ(t[0].width, 0);
}

TEST_F(HalQuillon, ViewLayoutOfAnOutput) {
    const bitstream_settings bs[4] = {record(1280, 720, 30, 6000, 1), record(1280, 720, 30, 6000, 1),
                                      record(800, 480, 30, 1024, 0), record(800, 480, 30, 1024, 0)};
    ASSERT_EQ(hal_capture_init(1, bs), 0);
    auto hub = MuxHub::current();
    ASSERT_TRUE(hub);
    struct Case {
        int layout;
        uint8_t flag, first, second;
    } cases[] = {{0, 0, 2, 3}, {1, 0, 3, 2}, {2, 1, 2, 3}, {3, 1, 3, 2}};
    int lcd_w = 0, lcd_h = 0;
    hal_display_get_lcd_size(&lcd_w, &lcd_h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        EXPECT_EQ(hal_mux_set_view_mode(0, c.layout), 0);
        const auto l = hub->state().layout;
        EXPECT_EQ(l.show_sub, c.flag);
        EXPECT_EQ(l.first, c.first);
        EXPECT_EQ(l.second, c.second);
        EXPECT_EQ(hub->state().sub_window.width, lcd_w);
        EXPECT_EQ(hub->state().sub_window.height, lcd_h);
    }
    // The composite output's window follows the standard last set.
    EXPECT_EQ(hal_capture_set_cvbs(1), 0);
    EXPECT_EQ(hal_mux_set_view_mode(1, 2), 0);
    EXPECT_EQ(hub->state().sub_window.width, 720);
    EXPECT_EQ(hub->state().sub_window.height, 576);
    EXPECT_EQ(hal_mux_set_view_mode(0, 4), -1);
}

}  // namespace
