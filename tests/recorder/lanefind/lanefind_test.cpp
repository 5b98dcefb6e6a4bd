#include "recorder/lanefind/lanefind.h"

#include "common/msg_ids.h"
#include "common/msgq.h"
#include "recorder/system/system.config.h"
#include "tests/recorder/lanefind/lane_frames.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sys/ipc.h>

#include <cstring>
#include <vector>

using lane_test::Line;
using lane_test::Scene;

namespace {

constexpr double kDist = 2.0;
constexpr double kAngle = 3.14159 / 180;

// The standard scene: region rows 110..230, tyre bounds 150 and 250 (user
// values 135 and 265), lines meeting the bottom row at 60 and 340.
Line left_line(double shift = 0) { return {60 + shift, 180 + shift * 0.3}; }
Line right_line(double shift = 0) { return {340 + shift, 220 + shift * 0.3}; }

double x_at(const Line& l, int y) { return lane_test::line_x(l, y); }

class LaneFinder : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }

    void SetUp() override {
        msgq_flush(MSGQ_UI);
        msgq_flush(MSGQ_PROMPT);
        config_reset_ldws();
        config_set_gps_speed(0);
        config_set_gps_fixed(0);
        configure(110, 230, 135, 265);
    }

    void configure(int top, int bottom, int left, int right) {
        ASSERT_EQ(config_store_ldws_roi_top(top), 0);
        ASSERT_EQ(config_store_ldws_roi_bottom(bottom), 0);
        ASSERT_EQ(config_store_ldws_roi_left(left), 0);
        ASSERT_EQ(config_store_ldws_roi_right(right), 0);
        ASSERT_EQ(config_store_ldws_left_offset(5), 0);
        ASSERT_EQ(config_store_ldws_right_offset(5), 0);
        ASSERT_EQ(config_store_ldws_enable(1), 0);
        ASSERT_EQ(config_store_ldws_calibration(0), 0);
        std::memset(&segment_, 0, sizeof segment_);
        lanefind_set_segment(&segment_);
        lanefind_init(kDist, kAngle);
        config_set_ldws_reset_axis(1);
        VORN_ResetAxis(0);
        EXPECT_EQ(config_get_ldws_reset_axis(), 0);
    }

    void process(const Scene& s) {
        auto f = lane_test::render(s);
        EXPECT_EQ(lanefind_process_frame(f, kDist, kAngle), 1);
    }

    static Scene road(std::vector<Line> lines) {
        Scene s;
        s.lines = std::move(lines);
        return s;
    }

    static std::vector<msgq_message> drain(long mailbox) {
        std::vector<msgq_message> out;
        msgq_message m;
        while (msgq_recv(&m, mailbox, 1) > 0) out.push_back(m);
        return out;
    }

    testing_board::BoardRoot root_;
    ldws_result segment_{};
};

TEST_F(LaneFinder, RegionFromTheConfiguration) {
    const ldws_result& r = lanefind_result();
    EXPECT_EQ(r.roiTop, 110);
    EXPECT_EQ(r.roiBottom, 230);
    EXPECT_EQ(r.leftBound, 150);
    EXPECT_EQ(r.rightBound, 250);
    EXPECT_EQ(r.savedLeftBound, 150);
    EXPECT_EQ(r.savedRightBound, 250);
    EXPECT_EQ(r.leftOffsetTerm, 0);
    EXPECT_EQ(r.roiMiddle, 200);
    // The published copy is the record.
    EXPECT_EQ(std::memcmp(&segment_, &r, sizeof r), 0);
    // A triangle: apex at the middle of the top row, base the bottom row.
    const lane_row_bounds* rows = lanefind_rows();
    EXPECT_EQ(rows[110].left, 200);
    EXPECT_EQ(rows[110].right, 200);
    EXPECT_EQ(rows[230].left, 0);
    EXPECT_EQ(rows[230].right, 400);
    EXPECT_EQ(rows[170].left, 100);
    EXPECT_EQ(rows[170].right, 300);
}

TEST_F(LaneFinder, OffsetsMoveTheBounds) {
    ASSERT_EQ(config_store_ldws_left_offset(8), 0);
    ASSERT_EQ(config_store_ldws_right_offset(2), 0);
    VORN_ResetAxis(0);
    EXPECT_EQ(lanefind_result().leftOffsetTerm, 15);
    EXPECT_EQ(lanefind_result().rightOffsetTerm, -15);
    EXPECT_EQ(lanefind_result().leftBound, 165);
    EXPECT_EQ(lanefind_result().rightBound, 235);
}

TEST_F(LaneFinder, TheRegionsBoundsStayInsideTheFrame) {
    struct Case {
        int left, right, leftOffset, rightOffset, expectLeft, expectRight;
    } cases[] = {
        {100, 300, 5, 5, 115, 285},
        {0, 399, 0, 10, 0, 399},     // x 0 - 25 and 399 - 15 + 25 would leave the frame
        {-15, 400, 0, 10, 0, 399},   // the widest values the control loop takes
        {370, 399, 10, 0, 399, 359},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "/" << c.right);
        ASSERT_EQ(config_store_ldws_roi_left(c.left), 0);
        ASSERT_EQ(config_store_ldws_roi_right(c.right), 0);
        ASSERT_EQ(config_store_ldws_left_offset(c.leftOffset), 0);
        ASSERT_EQ(config_store_ldws_right_offset(c.rightOffset), 0);
        VORN_ResetAxis(0);
        EXPECT_EQ(lanefind_result().leftBound, c.expectLeft);
        EXPECT_EQ(lanefind_result().rightBound, c.expectRight);
        EXPECT_EQ(lanefind_result().savedRightBound, c.expectRight);
    }
}

TEST_F(LaneFinder, OutOfRangeRegionValuesStayInsideTheTables) {
    // Values that bypassed the range-checked setters (a damaged config.dat).
    system_config* c = config_get_record();
    c->ldwsRoiTop = -50;
    c->ldwsRoiBottom = 100000;
    c->ldwsRoiLeft = -2000000000;
    c->ldwsRoiRight = 2000000000;
    c->ldwsLeftOffset = 99;
    c->ldwsRightOffset = -7;
    VORN_ResetAxis(0);
    const ldws_result& r = lanefind_result();
    EXPECT_EQ(r.roiTop, 0);
    EXPECT_EQ(r.roiBottom, LANE_HEIGHT);
    EXPECT_EQ(r.leftOffsetTerm, 25);
    EXPECT_EQ(r.rightOffsetTerm, -25);
    EXPECT_LT(r.leftBound, r.rightBound);
    // The whole image as region: every 3 x 3 step reaches the border (the
    // sanitizer build checks that no plane is left).
    process(road({left_line(), right_line()}));
    process(road({}));
    Scene noisy = road({left_line(), right_line()});
    noisy.noise = 40;
    process(noisy);
}

TEST_F(LaneFinder, ChromaEmphasisSaturates) {
    struct Case {
        uint8_t luma, c1, c2, out;
    } cases[] = {
        {250, 140, 128, 255},  // would wrap to 18
        {100, 140, 200, 124},  // the first chroma wins
        {100, 128, 140, 124},  // the second chroma when the first is not above 128
        {100, 100, 100, 100},
        {255, 255, 255, 255},
        {0, 129, 0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lanefind_emphasis(c.luma, c.c1, c.c2), c.out) << int(c.luma) << " " << int(c.c1) << " " << int(c.c2);
}

TEST_F(LaneFinder, FlatImageHasNoEdges) {
    process(road({}));
    const ldws_result& r = lanefind_result();
    EXPECT_EQ(r.points1, 0);
    EXPECT_EQ(r.points2, 0);
    EXPECT_EQ(r.laneType, LANE_TYPE_NONE);
    EXPECT_EQ(lanefind_candidate_count(), 0);
}

// Found lines against the rendered ones, on the region's top and bottom rows.
void expect_line(const lane_line& found, const Line& drawn, int top, int bottom, int tol_bottom, int tol_top) {
    EXPECT_EQ(found.yTop, top);
    EXPECT_EQ(found.yBottom, bottom);
    EXPECT_NEAR(found.xBottom, x_at(drawn, bottom), tol_bottom);
    EXPECT_NEAR(found.xTop, x_at(drawn, top), tol_top);
}

struct SceneCase {
    const char* name;
    Scene scene;
    int type;
    int tolBottom;
    int tolTop;
};

TEST_F(LaneFinder, FindsTheLinesOfRenderedScenes) {
    Scene night = road({left_line(), right_line()});
    night.road = 15;
    night.paint = 60;
    Scene noisy = road({left_line(), right_line()});
    noisy.noise = 12;
    Line lc = left_line(), rc = right_line();
    lc.bend = 12;
    rc.bend = 12;
    SceneCase cases[] = {
        // The picked segment is one edge of a painted line, found on the
        // lower part of the region and extended to the top row.
        {"straight", road({left_line(), right_line()}), LANE_TYPE_BOTH, 6, 12},
        {"night contrast", night, LANE_TYPE_BOTH, 6, 12},
        {"noise", noisy, LANE_TYPE_BOTH, 6, 12},
        {"curved", road({lc, rc}), LANE_TYPE_BOTH, 8, 16},
        {"left only", road({left_line()}), LANE_TYPE_LEFT, 6, 12},
        {"right only", road({right_line()}), LANE_TYPE_RIGHT, 6, 12},
        {"shifted", road({left_line(20), right_line(20)}), LANE_TYPE_BOTH, 6, 12},
    };
    for (const SceneCase& c : cases) {
        SCOPED_TRACE(c.name);
        configure(110, 230, 135, 265);
        process(c.scene);
        const ldws_result& r = lanefind_result();
        ASSERT_EQ(r.laneType, c.type);
        EXPECT_GT(r.candidates, 0);
        EXPECT_GT(r.points1 + r.points2, 0);
        if (c.type == LANE_TYPE_BOTH || c.type == LANE_TYPE_LEFT)
            expect_line(r.left, c.scene.lines.front(), 110, 230, c.tolBottom, c.tolTop);
        if (c.type == LANE_TYPE_BOTH || c.type == LANE_TYPE_RIGHT)
            expect_line(r.right, c.scene.lines.back(), 110, 230, c.tolBottom, c.tolTop);
        // The frame had candidates, so the segment holds this frame's lines.
        EXPECT_EQ(segment_.laneType, r.laneType);
        EXPECT_EQ(segment_.candidates, r.candidates);
        EXPECT_EQ(std::memcmp(&segment_.left, &r.left, sizeof r.left), 0);
        EXPECT_EQ(std::memcmp(&segment_.right, &r.right, sizeof r.right), 0);
    }
}

// Steps whose tables would overflow the vote or grow without bound are
// refused; the finder then works with the thread's steps and still finds
// the lines.
TEST_F(LaneFinder, StepsTheTablesCannotHoldAreRefused) {
    struct Case {
        double distance, angle;
        int result;
    } cases[] = {
        {kDist, kAngle, 0},          {0.05, kAngle, 0},   {0.5, kAngle / 2, 0},  {0.001, kAngle, -1},
        {0.0, kAngle, -1},           {-2.0, kAngle, -1},  {std::nan(""), kAngle, -1},
        {INFINITY, kAngle, -1},      {kDist, 1e-12, -1},  {kDist, 0.0, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.distance) + " " + std::to_string(c.angle));
        EXPECT_EQ(lanefind_init(c.distance, c.angle), c.result);
        if (c.result != 0) {
            config_set_ldws_reset_axis(1);
            VORN_ResetAxis(0);
            const auto f = lane_test::render(road({left_line(), right_line()}));
            EXPECT_EQ(lanefind_process_frame(f, c.distance, c.angle), 1);
            const ldws_result& r = lanefind_result();
            EXPECT_EQ(r.laneType, LANE_TYPE_BOTH);
            expect_line(r.left, left_line(), 110, 230, 6, 12);
            expect_line(r.right, right_line(), 110, 230, 6, 12);
        }
    }
    lanefind_init(kDist, kAngle);
}

TEST_F(LaneFinder, FrameWithoutSegmentsLeavesTheSegmentAlone) {
    process(road({left_line(), right_line()}));
    ASSERT_EQ(lanefind_result().laneType, LANE_TYPE_BOTH);
    ldws_result before = segment_;
    process(road({}));
    EXPECT_EQ(lanefind_result().laneType, LANE_TYPE_NONE);
    EXPECT_EQ(std::memcmp(&segment_, &before, sizeof before), 0);
    EXPECT_EQ(segment_.laneType, LANE_TYPE_BOTH);
}

TEST_F(LaneFinder, EmptyRegionYieldsNoPoints) {
    configure(150, 150, 135, 265);
    process(road({left_line(), right_line()}));
    EXPECT_EQ(lanefind_result().points1, 0);
    EXPECT_EQ(lanefind_result().points2, 0);
    EXPECT_EQ(lanefind_result().laneType, LANE_TYPE_NONE);
}

TEST_F(LaneFinder, HistoryAverageLeavesOutTheExtremes) {
    lane_history h{};
    int xs[5] = {100, 104, 96, 102, 98};
    for (int i = 0; i < 5; ++i) h.bottom[2 * i] = xs[i];
    // The first value is the running minimum until 96; 104 is the maximum.
    EXPECT_EQ(lanefind_history_average(h, false), (100 + 102 + 98) / 3);
    lane_history empty{};
    EXPECT_EQ(lanefind_history_average(empty, true), 0);
}

TEST_F(LaneFinder, HistoryOutlierIsForgotten) {
    lane_history h{};
    // Falling values: each one is a new minimum and no maximum is found, so
    // four values are averaged and the far minimum entry is cleared.
    int xs[5] = {103, 102, 101, 100, 40};
    for (int i = 0; i < 5; ++i) {
        h.top[2 * i] = xs[i] + 50;
        h.bottom[2 * i] = xs[i];
    }
    EXPECT_EQ(lanefind_history_average(h, false), (103 + 102 + 101 + 100) / 4);
    EXPECT_EQ(h.bottom[8], 0);
    EXPECT_EQ(h.top[8], 0);
    EXPECT_EQ(h.bottom[6], 100);
}

// --- Calibration ------------------------------------------------------------

TEST_F(LaneFinder, CalibrationOverSixFrames) {
    process(road({left_line(), right_line()}));  // lines known before the calibration
    ASSERT_EQ(config_store_ldws_calibration(1), 0);

    // Start: the frame is not processed; the bounds become 160/320.
    process(road({}));
    EXPECT_EQ(lanefind_result().calibState, LANE_CALIB_RUNNING);
    EXPECT_EQ(segment_.calibState, LANE_CALIB_RUNNING);
    EXPECT_EQ(lanefind_result().leftBound, LANE_CALIB_LEFT_BOUND);
    EXPECT_EQ(lanefind_result().rightBound, LANE_CALIB_RIGHT_BOUND);

    // The car stands elsewhere now: the calibration must measure these
    // lines, not the ones from before it started.
    const Line l = left_line(-12), r = right_line(-12);
    const Scene moved = road({l, r});
    for (int i = 0; i < 3; ++i) process(moved);
    // A frame without both lines starts the count again.
    process(road({l}));
    for (int i = 0; i < LANE_CALIB_FRAMES; ++i) {
        process(moved);
        EXPECT_EQ(segment_.calibState, LANE_CALIB_RUNNING) << i;
        // Provisional tyre marks follow the lines of the frame.
        EXPECT_NEAR(segment_.refLeft.xBottom, x_at(l, 230), 4) << i;
        EXPECT_NEAR(segment_.refRight.xBottom, x_at(r, 230), 4) << i;
    }
    // Completion comes with the frame after the sixth.
    process(moved);
    EXPECT_EQ(lanefind_result().calibState, LANE_CALIB_COMPLETE);
    EXPECT_EQ(segment_.calibState, LANE_CALIB_COMPLETE);
    EXPECT_NEAR(segment_.calibLeft, x_at(l, 230), 4);
    EXPECT_NEAR(segment_.calibRight, x_at(r, 230), 4);
    // Not the lines from before the calibration.
    EXPECT_GT(std::abs(segment_.calibLeft - x_at(left_line(), 230)), 6);

    // End of the calibration.
    ASSERT_EQ(config_store_ldws_calibration(0), 0);
    process(moved);
    EXPECT_EQ(lanefind_result().calibState, LANE_CALIB_IDLE);
    EXPECT_EQ(segment_.calibState, LANE_CALIB_IDLE);
}

TEST_F(LaneFinder, CalibrationNeedsSixConsecutiveFrames) {
    ASSERT_EQ(config_store_ldws_calibration(1), 0);
    process(road({}));
    const Scene both = road({left_line(), right_line()});
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 5; ++i) process(both);
        process(road({right_line()}));
    }
    process(both);
    EXPECT_EQ(lanefind_result().calibState, LANE_CALIB_RUNNING);
}

TEST_F(LaneFinder, CalibrationStateStaysWhileFramesAreNotProcessed) {
    ASSERT_EQ(config_store_ldws_calibration(1), 0);
    process(road({}));
    ASSERT_EQ(segment_.calibState, LANE_CALIB_RUNNING);
    ASSERT_EQ(config_store_ldws_calibration(0), 0);
    // No frame: the state stays as published.
    EXPECT_EQ(segment_.calibState, LANE_CALIB_RUNNING);
}

TEST_F(LaneFinder, ResetRequestDuringCalibrationRestoresTheRegion) {
    ASSERT_EQ(config_store_ldws_calibration(1), 0);
    process(road({}));
    ASSERT_EQ(lanefind_result().leftBound, LANE_CALIB_LEFT_BOUND);
    VORN_ResetAxis(0);
    EXPECT_EQ(lanefind_result().leftBound, 150);
    EXPECT_EQ(lanefind_result().rightBound, 250);
}

// --- Departure warning ------------------------------------------------------

TEST_F(LaneFinder, SpeedGate) {
    struct Case {
        int enable;
        double kmh;
        int flag;
    } cases[] = {{1, 60.0, 0}, {1, 60.1, 1}, {2, 70.0, 0}, {2, 70.1, 1}, {3, 80.0, 0},
                 {3, 80.1, 1}, {0, 300.0, 0}, {7, 300.0, 0}, {-1, 300.0, 0}};
    for (const Case& c : cases) {
        config_get_record()->ldwsEnable = c.enable;  // out-of-range values too
        config_set_gps_speed(c.kmh);
        EXPECT_EQ(lanefind_check_speed(), c.flag) << c.enable << " " << c.kmh;
        EXPECT_EQ(lanefind_get_departure_state().speedFlag, c.flag);
    }
}

class LaneDeparture : public LaneFinder {
protected:
    // Centred frames until the check is armed and the lane locked.
    void arm() {
        for (int i = 0; i < 40 && !(armed() && lanefind_result().lockFlag == 1); ++i)
            process(road({left_line(), right_line()}));
        ASSERT_TRUE(armed());
        ASSERT_EQ(lanefind_result().lockFlag, 1);
    }
    static bool armed() { return lanefind_get_departure_state().disarmed == 0; }

    // Drifts left (the lines move right on the image) until the check
    // disarms. Returns the number of frames, or -1.
    int drift_left(int max_frames = 60) {
        double shift = 0;
        for (int i = 1; i <= max_frames; ++i) {
            shift += 2;
            process(road({left_line(shift), right_line(shift)}));
            if (!armed()) return i;
        }
        return -1;
    }

    testing_board::VirtualClock clock_;
};

TEST_F(LaneDeparture, DriftAcrossTheLeftLineWarnsAboveTheGate) {
    config_set_gps_fixed(1);
    config_set_gps_speed(90);
    arm();
    EXPECT_TRUE(drain(MSGQ_UI).empty());
    ASSERT_GT(drift_left(), 0);
    EXPECT_EQ(lanefind_get_departure_state().side, 1);
    EXPECT_EQ(config_get_ldws_side(), 1);

    auto prompt = drain(MSGQ_PROMPT);
    ASSERT_EQ(prompt.size(), 1u);
    EXPECT_EQ(prompt[0].id, MSG_PROMPT_PLAY);
    EXPECT_EQ(prompt[0].value, 0);
    EXPECT_EQ(prompt[0].text[0], '\0');
    auto ui = drain(MSGQ_UI);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0].id, MSG_LDWS_WARNING);
    EXPECT_EQ(ui[0].value, 1);

    // The warning ends with the first frame more than 3000 ms later.
    const Scene centred = road({left_line(), right_line()});
    clock_.advance_ms(2990);
    process(centred);
    EXPECT_TRUE(drain(MSGQ_UI).empty());
    EXPECT_EQ(config_get_ldws_side(), 1);
    clock_.advance_ms(20);
    process(centred);
    ui = drain(MSGQ_UI);
    ASSERT_EQ(ui.size(), 1u);
    EXPECT_EQ(ui[0].id, MSG_LDWS_STATE);
    EXPECT_EQ(ui[0].value, 1);  // the speed flag
    EXPECT_EQ(config_get_ldws_side(), 0);
    clock_.advance_ms(5000);
    process(centred);
    EXPECT_TRUE(drain(MSGQ_UI).empty());
}

TEST_F(LaneDeparture, NoWarningAtTheGateOrWithoutAFix) {
    struct Case {
        const char* name;
        int fixed;
        double kmh;
    } cases[] = {{"at the gate", 1, 60.0}, {"no fix", 0, 120.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        configure(110, 230, 135, 265);
        config_set_gps_fixed(c.fixed);
        config_set_gps_speed(c.kmh);
        arm();
        // The departure is seen (the check disarms) but nothing is sent.
        ASSERT_GT(drift_left(), 0);
        EXPECT_EQ(lanefind_get_departure_state().side, 1);
        EXPECT_TRUE(drain(MSGQ_PROMPT).empty());
        EXPECT_TRUE(drain(MSGQ_UI).empty());
        EXPECT_EQ(config_get_ldws_side(), 0);
        clock_.advance_ms(4000);
        process(road({left_line(), right_line()}));
        EXPECT_TRUE(drain(MSGQ_UI).empty());
    }
}

TEST_F(LaneDeparture, CentredDrivingNeverWarns) {
    config_set_gps_fixed(1);
    config_set_gps_speed(100);
    arm();
    Scene s = road({left_line(), right_line()});
    s.noise = 6;
    for (int i = 0; i < 40; ++i) {
        s.seed = static_cast<uint32_t>(i + 1);
        process(s);
    }
    EXPECT_TRUE(armed());
    EXPECT_TRUE(drain(MSGQ_PROMPT).empty());
    EXPECT_TRUE(drain(MSGQ_UI).empty());
}

}  // namespace
