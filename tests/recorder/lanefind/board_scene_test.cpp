// The lane finder on the simulated board's own front camera: calibration on
// the road scene, then a drift across the left line.
#include "board/media/road_scene.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/system/system_config.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr double kDist = 2.0;
constexpr double kAngle = 3.14159 / 180;
constexpr int kBottom = 230;

class BoardScene : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    void SetUp() override {
        msgq_flush(MSGQ_UI);
        msgq_flush(MSGQ_PROMPT);
        config_reset_ldws();
        top_ = board_media::front_horizon(LANE_HEIGHT) + 25;
        region(135, 265);
        lanefind_set_segment(&segment_);
        lanefind_init(kDist, kAngle);
        VORN_ResetAxis(0);
    }
    void region(int left, int right) {
        ASSERT_EQ(config_store_ldws_roi_top(top_), 0);
        ASSERT_EQ(config_store_ldws_roi_bottom(kBottom), 0);
        ASSERT_EQ(config_store_ldws_roi_left(left), 0);
        ASSERT_EQ(config_store_ldws_roi_right(right), 0);
        ASSERT_EQ(config_store_ldws_left_offset(5), 0);
        ASSERT_EQ(config_store_ldws_right_offset(5), 0);
    }
    // One frame of the front camera at 15 frames a second and 80 km/h.
    void frame(double lateral_m) {
        board_media::SceneState s;
        s.t_s = n_ / 15.0;
        s.speed_kmh = 80;
        s.distance_m = s.t_s * 80 / 3.6;
        s.lateral_m = lateral_m;
        s.frame = static_cast<uint32_t>(n_++);
        board_media::Picture p;
        p.resize(LANE_WIDTH, LANE_HEIGHT);
        board_media::render_front(s, p);
        ASSERT_EQ(p.size(), LANE_FRAME_SIZE);
        lanefind_process_frame(p.data, kDist, kAngle);
        clock_.advance_ms(66);
    }
    double line_column(double x_m, double lateral_m, int row) {
        double c = -1;
        EXPECT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, row, x_m, lateral_m, &c));
        return c;
    }

    testing_board::BoardRoot root_;
    testing_board::VirtualClock clock_;
    ldws_result segment_{};
    int top_ = 0;
    int n_ = 0;
};

TEST_F(BoardScene, CalibrateThenWarnOnADriftAcrossTheLeftLine) {
    // Calibration with the warning off, as the calibration screen runs it.
    ASSERT_EQ(config_store_ldws_enable(0), 0);
    ASSERT_EQ(config_store_ldws_calibration(1), 0);
    for (int i = 0; i < 60 && segment_.calibState != LANE_CALIB_COMPLETE; ++i) frame(0);
    ASSERT_EQ(segment_.calibState, LANE_CALIB_COMPLETE);
    const double left = line_column(-board_media::kLaneWidthM / 2, 0, kBottom);
    const double right = line_column(board_media::kLaneWidthM / 2, 0, kBottom);
    // The right line is dashed: its segments are short, so its mark is
    // less exact than the solid left line's.
    EXPECT_NEAR(segment_.calibLeft, left, 8);
    EXPECT_NEAR(segment_.calibRight, right, 20);

    // The screen stores the tyre marks and ends the calibration.
    ASSERT_EQ(config_store_ldws_calibration(0), 0);
    region(segment_.calibLeft, segment_.calibRight);
    ASSERT_EQ(config_store_ldws_enable(1), 0);
    VORN_ResetAxis(0);
    config_set_gps_fixed(1);
    config_set_gps_speed(80);

    int both = 0;
    for (int i = 0; i < 60; ++i) {
        frame(0);
        if (segment_.laneType == LANE_TYPE_BOTH) {
            ++both;
            EXPECT_NEAR(segment_.right.xBottom, right, 20);
        }
        // An edge of the painted line, which is about 10 pixels wide here.
        if (segment_.laneType & (LANE_TYPE_LEFT | LANE_TYPE_BOTH)) EXPECT_NEAR(segment_.left.xBottom, left, 12);
    }
    // Both lines in a good part of the frames (the dashes leave gaps).
    EXPECT_GT(both, 15);
    ASSERT_EQ(lanefind_get_departure_state().disarmed, 0);
    msgq_message m;
    EXPECT_LT(msgq_recv(&m, MSGQ_UI, 1), 0);

    // Drift left at 0.5 m/s until the warning.
    int warned_at = -1;
    for (int i = 1; i <= 60 && warned_at < 0; ++i) {
        frame(-0.5 * i / 15.0);
        if (msgq_recv(&m, MSGQ_UI, 1) > 0) {
            EXPECT_EQ(m.id, MSG_LDWS_WARNING);
            EXPECT_EQ(m.value, 1);
            warned_at = i;
        }
    }
    ASSERT_GT(warned_at, 0);
    // Before the left wheel reaches the line (about 0.8 m of drift).
    EXPECT_LT(-0.5 * warned_at / 15.0, -0.1);
    EXPECT_GT(-0.5 * warned_at / 15.0, -1.2);
    ASSERT_GT(msgq_recv(&m, MSGQ_PROMPT, 1), 0);
    EXPECT_EQ(m.id, MSG_PROMPT_PLAY);
}

}  // namespace
