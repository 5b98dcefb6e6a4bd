// The lane finder on the simulated board's own front camera: calibration on
// the road scene, then a drift across the left line.
#include "board/media/road_scene.h"
#include "board/media/scene_script.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/system/system.config.h"
#include "tests/recorder/lanefind/painted_line.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>

#include <cmath>
#include <cstdio>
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
        if (segment_.laneType & (LANE_TYPE_LEFT | LANE_TYPE_BOTH)) {
            EXPECT_NEAR(segment_.left.xBottom, left, 12);
        }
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

// The drive of the board's lane warning test, its lane frames paced as the
// board paces them: town speed, a drift across the left line at 12 s and
// back to the centre at 17 s, the open road from 30 s and a drift across
// the left line at 44 s. However few frames a second the lane finder is
// given, the drift on the open road warns once, on the left, and the drift
// in town does not; and the left line it reports while the car is centred
// lies on the paint. Where that line's ends fall on the region's rows
// depends on which segments the tracking held on the way back, and so on
// the frame rate.
TEST_F(BoardScene, PacedFramesWarnOnTheDriftAtAnyFrameRate) {
    board_media::SceneScript script;
    script.lane = {{12, -1, board_media::kDriftSeconds},
                   {17, 0, board_media::kCenterSeconds},
                   {44, -1, board_media::kDriftSeconds}};
    constexpr double kSettleS = 5, kRoadFrom = 30, kRoadDrift = 44;
    const double left = line_column(-board_media::kLaneWidthM / 2, 0, kBottom);
    const double right = line_column(board_media::kLaneWidthM / 2, 0, kBottom);
    for (const double fps : {30.0, 15.0, 8.0, 4.0, 2.0}) {
        SCOPED_TRACE(std::to_string(fps) + " frames a second");
        region(static_cast<int>(left), static_cast<int>(right));
        ASSERT_EQ(config_store_ldws_enable(1), 0);
        lanefind_init(kDist, kAngle);
        VORN_ResetAxis(0);
        config_set_gps_fixed(1);
        board_media::LanePacer pacer;
        int centred = 0, seen = 0, off = 0, lowest = LANE_WIDTH, highest = 0;
        std::vector<std::pair<double, int>> warnings;
        double crossed_at = -1, last_off = -1;
        for (int i = 0;; ++i) {
            const double t = 2 + i / fps;
            ASSERT_LT(t, 200) << "the drift drawn to its end";
            board_media::SceneState s;
            s.t_s = t;
            s.speed_kmh = t < kRoadFrom ? 40 : 90;
            pacer.next(t, script.lateral_m(t, [](double) { return 0.0; }), s.speed_kmh, &s.lateral_m,
                       &s.distance_m);
            s.frame = static_cast<uint32_t>(i);
            config_set_gps_speed(s.speed_kmh);
            board_media::Picture p;
            p.resize(LANE_WIDTH, LANE_HEIGHT);
            board_media::render_front(s, p);
            lanefind_process_frame(p.data, kDist, kAngle);
            clock_.advance_ms(static_cast<int>(1000 / fps));
            msgq_message m;
            while (msgq_recv(&m, MSGQ_UI, 1) > 0)
                if (m.id == MSG_LDWS_WARNING) warnings.emplace_back(t, m.value);
            msgq_flush(MSGQ_PROMPT);
            // The left wheel over the paint's inner edge.
            if (t >= kRoadDrift && crossed_at < 0 && s.lateral_m < -(board_media::kLaneWidthM / 2 - 0.9 - 0.075))
                crossed_at = t;
            if (t >= kRoadDrift && s.lateral_m <= -board_media::kDriftLateralM + 0.01) break;
            // Centred: five seconds after the last frame of the town drift.
            if (t < kRoadDrift && std::fabs(s.lateral_m) > 0.01) last_off = t;
            if (last_off < 0 || t < last_off + kSettleS || t >= kRoadDrift) continue;
            ASSERT_LE(std::fabs(s.lateral_m), 0.01) << t;
            ++centred;
            const ldws_result& r = lanefind_result();
            if (r.laneType != LANE_TYPE_LEFT && r.laneType != LANE_TYPE_BOTH) continue;
            ++seen;
            const lane_test::PaintFit fit = lane_test::fit_to_paint(r.left, -board_media::kLaneWidthM / 2, 0);
            if (!fit.on_paint()) {
                ++off;
                ADD_FAILURE() << "at " << t << " s the left line " << r.left.xTop << "/" << r.left.xBottom
                              << " is off the paint by " << fit.top_off << "/" << fit.bottom_off << " pixels at "
                              << fit.angle_deg << " degrees";
            }
            lowest = std::min(lowest, r.left.xBottom);
            highest = std::max(highest, r.left.xBottom);
        }
        std::printf("%4.0f frames a second: left line in %d of %d centred frames, bottom x %d to %d (paint %.1f); ",
                    fps, seen, centred, lowest, highest, left);
        for (const auto& [t, side] : warnings) std::printf("warning %d at %.2f s ", side, t);
        std::printf("\n");
        // The solid left line is found in every centred frame.
        EXPECT_GT(last_off, 12) << "the town drift drawn";
        EXPECT_GE(centred, fps * 5) << "five seconds of the car centred";
        EXPECT_EQ(seen, centred);
        EXPECT_EQ(off, 0);
        // One warning, on the left, in the drift on the open road, before the
        // car is half across the line.
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].second, 1);
        EXPECT_GT(warnings[0].first, kRoadDrift);
        ASSERT_GT(crossed_at, 0);
        EXPECT_LT(warnings[0].first, crossed_at);
    }
}

// The judge of the tests above and of the board's lane warning test: lines
// that run over the left paint pass, lines beside it or across it at
// another angle do not.
TEST(PaintFit, TellsALineOnThePaintFromOneBesideIt) {
    const int top = board_media::front_horizon(LANE_HEIGHT) + 25;
    auto at = [&](double x_m, int row) {
        double c = 0;
        EXPECT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, row, x_m, 0, &c));
        return static_cast<int>(std::lround(c));
    };
    const double paint = -board_media::kLaneWidthM / 2;
    const int t = at(paint, top), b = at(paint, kBottom);
    struct Case {
        const char* what;
        int xTop, xBottom;
        bool on;
    } cases[] = {
        {"the paint's centre", t, b, true},
        {"the finder's line at 5 degrees more, as it settles", 192, 31, true},
        {"one end on the paint, the other off it", t, b - 20, true},
        {"beside the paint", t - 30, b - 30, false},
        {"beside the paint on the other side", t + 12, b + 25, false},
        {"the right line's place", at(-paint, top), at(-paint, kBottom), false},
        {"across the paint, steeper by more than two angle steps", t + 40, b - 40, false},
    };
    for (const Case& c : cases) {
        const lane_line l{c.xTop, top, c.xBottom, kBottom};
        const lane_test::PaintFit f = lane_test::fit_to_paint(l, paint, 0);
        EXPECT_EQ(f.on_paint(), c.on) << c.what << ": " << f.top_off << "/" << f.bottom_off << " at " << f.angle_deg;
    }
}

}  // namespace
