// The scenario's lane, motion, rear-camera and ignition lines as the cameras
// show them: parsed events, then the pictures the capture stand-in draws at
// the scripted moments on virtual time.
#include "board/media/capture_driver.h"
#include "board/media/scene_script.h"
#include "board/scenario/board_scenario.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <unistd.h>

using board_media::CaptureHub;
using board_media::FrameInfo;
using board_media::Picture;
using board_media::SceneScript;

namespace {

SceneScript script_of(const std::string& text) {
    return SceneScript::from_events(board_scenario::parse(text, "test"));
}

TEST(SceneScriptParse, TakesTheWellFormedLinesOfItsSubjects) {
    const SceneScript s = script_of(
        "10 lane drift left\n"
        "12.5 lane drift right 1.5\n"
        "14 lane center\n"
        "15 lane center 4\n"
        "3 motion front\n"
        "4 motion rear 2\n"
        "5 rearcam out\n"
        "6 rearcam in\n"
        "1 micom acc off\n"
        "2 micom acc on\n"
        "2 micom voltage 12.0\n"   // another subject's business
        "7 gps fix\n");
    ASSERT_EQ(s.lane.size(), 4u);
    EXPECT_EQ(s.lane[0].side, -1);
    EXPECT_DOUBLE_EQ(s.lane[0].seconds, board_media::kDriftSeconds);
    EXPECT_EQ(s.lane[1].side, 1);
    EXPECT_DOUBLE_EQ(s.lane[1].seconds, 1.5);
    EXPECT_EQ(s.lane[2].side, 0);
    EXPECT_DOUBLE_EQ(s.lane[2].seconds, board_media::kCenterSeconds);
    EXPECT_DOUBLE_EQ(s.lane[3].seconds, 4);
    ASSERT_EQ(s.motion.size(), 2u);
    EXPECT_EQ(s.motion[0].camera, 0);
    EXPECT_DOUBLE_EQ(s.motion[0].seconds, board_media::kMotionSeconds);
    EXPECT_EQ(s.motion[1].camera, 1);
    EXPECT_DOUBLE_EQ(s.motion[1].seconds, 2);
    ASSERT_EQ(s.rearcam.size(), 2u);
    EXPECT_FALSE(s.rearcam[0].on);
    EXPECT_TRUE(s.rearcam[1].on);
    ASSERT_EQ(s.acc.size(), 2u);
    EXPECT_FALSE(s.acc[0].on);
}

TEST(SceneScriptParse, SkipsMalformedLines) {
    const char* bad[] = {
        "1 lane drift",          "1 lane drift up",     "1 lane drift left 0", "1 lane drift left -2",
        "1 lane drift left x",   "1 lane drift left 2 3", "1 lane swerve",      "1 lane",
        "1 motion",              "1 motion side",       "1 motion front 0",    "1 motion rear 1 2",
        "1 rearcam",             "1 rearcam maybe",     "1 rearcam out now",   "1 micom acc",
        "1 micom acc sideways",
    };
    for (const char* line : bad) {
        const SceneScript s = script_of(line);
        EXPECT_TRUE(s.lane.empty() && s.motion.empty() && s.rearcam.empty() && s.acc.empty()) << line;
    }
}

TEST(SceneScriptLateral, DriftsAcrossTheLineAndReturns) {
    const SceneScript s = script_of("10 lane drift left 2\n20 lane center 2\n30 lane drift right\n");
    auto free = [](double t) { return 0.01 * t; };
    EXPECT_DOUBLE_EQ(s.lateral_m(9.9, free), free(9.9));
    EXPECT_FALSE(s.lane_scripted(9.9));
    // Half way through the drift, from where the car was to its aim.
    EXPECT_NEAR(s.lateral_m(11, free), (free(10) - board_media::kDriftLateralM) / 2, 1e-9);
    for (double t : {12.0, 15.0, 19.99}) EXPECT_DOUBLE_EQ(s.lateral_m(t, free), -board_media::kDriftLateralM) << t;
    EXPECT_TRUE(s.lane_scripted(19.99));
    // Steering back, then weaving on its own again.
    const double mid = s.lateral_m(21, free);
    EXPECT_GT(mid, -board_media::kDriftLateralM);
    EXPECT_LT(mid, free(21));
    EXPECT_TRUE(s.lane_scripted(21));
    EXPECT_NEAR(s.lateral_m(22, free), free(22), 1e-9);
    EXPECT_FALSE(s.lane_scripted(25));
    EXPECT_DOUBLE_EQ(s.lateral_m(29, free), free(29));
    EXPECT_DOUBLE_EQ(s.lateral_m(30 + board_media::kDriftSeconds, free), board_media::kDriftLateralM);
    // Each step moves continuously: no jump at an event.
    double last = s.lateral_m(0, free);
    for (double t = 0; t < 40; t += 0.05) {
        const double v = s.lateral_m(t, free);
        EXPECT_LT(std::fabs(v - last), 0.12) << t;
        last = v;
    }
}

TEST(LanePacer, FollowsTheScriptAtFullRateAndStepsOnABusyBoard) {
    const SceneScript s = script_of("10 lane drift left\n20 lane center\n");
    auto zero = [](double) { return 0.0; };
    for (const double fps : {30.0, 15.0, 4.0, 1.0}) {
        SCOPED_TRACE(std::to_string(fps) + " frames a second");
        board_media::LanePacer pacer;
        double last_lateral = 0, last_distance = 0, reached = -1, most = 0;
        for (int i = 0; i <= 60 * fps; ++i) {
            const double t = i / fps, aim = s.lateral_m(t, zero);
            double lateral = 0, distance = 0;
            pacer.next(t, aim, 90, &lateral, &distance);
            // Each frame: at most one step across, at most one full-rate
            // frame's way along the road, never past the script's place.
            EXPECT_LE(std::fabs(lateral - last_lateral), board_media::kLaneStepM + 1e-12) << t;
            const double along = distance - last_distance;
            EXPECT_GE(along, 0) << t;
            EXPECT_LE(along, 90 / 3.6 * board_media::kLaneFrameS + 1e-9) << t;
            if (i > 0) {
                EXPECT_NEAR(along, 90 / 3.6 * std::min(1 / fps, board_media::kLaneFrameS), 1e-9) << t;
            }
            EXPECT_LE(std::fabs(lateral), std::max(std::fabs(aim), std::fabs(last_lateral)) + 1e-12) << t;
            // At full rate the drift and the steering back are drawn whole,
            // a little slower than the script has them.
            if (fps >= 30 && t >= 27) {
                EXPECT_DOUBLE_EQ(lateral, 0) << t;
            }
            if (reached < 0 && lateral <= -board_media::kDriftLateralM + 1e-9) reached = t;
            most = std::min(most, lateral);
            last_lateral = lateral;
            last_distance = distance;
        }
        // Slower frames draw the same drive more slowly: at one frame a
        // second a drift of ten seconds only starts before the script
        // steers back. Back to the centre in the end.
        EXPECT_LT(most, -std::min(1.0, 0.5 * board_media::kLaneStepM * 10 * fps));
        if (fps >= 15) {
            EXPECT_LT(most, -board_media::kLaneWidthM / 2 + 0.9) << "the wheel over the line";
        }
        EXPECT_DOUBLE_EQ(last_lateral, 0);
        if (fps >= 30) {
            EXPECT_GT(reached, 0) << "the drift drawn to its end";
        }
    }
}

TEST(SceneScriptWalkers, CrossTheirCameraDuringTheirInterval) {
    const SceneScript s = script_of("5 motion front 4\n20 motion rear\n");
    EXPECT_TRUE(s.walkers(0, 4.99).empty());
    ASSERT_EQ(s.walkers(0, 5).size(), 1u);
    EXPECT_DOUBLE_EQ(s.walkers(0, 5)[0].x_m, -board_media::kWalkerSpanM);
    EXPECT_NEAR(s.walkers(0, 7)[0].x_m, 0, 1e-9);
    EXPECT_GT(s.walkers(0, 8.9)[0].x_m, s.walkers(0, 8)[0].x_m);
    EXPECT_TRUE(s.walkers(0, 9).empty());
    EXPECT_TRUE(s.walkers(1, 7).empty());
    EXPECT_EQ(s.walkers(1, 25.9).size(), 1u);
    EXPECT_TRUE(s.walkers(1, 26).empty());
    EXPECT_TRUE(s.walkers(0, 23).empty());
}

// The capture stand-in on virtual time with the board's own scenario file.
class ScriptedScene : public ::testing::Test {
protected:
    void start(const std::string& scenario) {
        root_.write("/scenario", scenario);
        ASSERT_EQ(board_scenario::mark_board_start(), 0);
        hub_ = CaptureHub::acquire();
        for (int ch = 0; ch < 2; ++ch) {
            v4l2_format f{};
            f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            f.fmt.pix.width = 320;
            f.fmt.pix.height = 240;
            f.fmt.pix.pixelformat = V4L2_PIX_FMT_YVU420;
            ASSERT_EQ(hub_->ioctl(ch, VIDIOC_S_FMT, &f), 0);
            v4l2_requestbuffers r{};
            r.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            r.memory = V4L2_MEMORY_MMAP;
            r.count = 2;
            ASSERT_EQ(hub_->ioctl(ch, VIDIOC_REQBUFS, &r), 0);
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            ASSERT_EQ(hub_->ioctl(ch, VIDIOC_STREAMON, &type), 0);
        }
    }
    void TearDown() override {
        hub_.reset();
        board_media::scene_reset();
    }
    // Moves the board's clock to t seconds since its start.
    void at(double t) {
        const int64_t target = board_scenario::board_start_ns() + static_cast<int64_t>(t * 1e9);
        ASSERT_GE(target, clock_.mono_ns());
        clock_.advance_ns(target - clock_.mono_ns());
    }
    bool grab(int ch, double t, Picture& pic, FrameInfo* info = nullptr) {
        at(t);
        return hub_->grab(ch, 320, 240, pic, info);
    }
    // Centre of the bright lane mark nearest to a column in a picture row.
    static double mark_centre(const Picture& p, int row, double near) {
        const uint8_t* y = p.luma() + static_cast<size_t>(row) * p.width;
        double best = -1e9;
        for (int x = 0; x < p.width;) {
            if (y[x] < 170) {
                ++x;
                continue;
            }
            int end = x;
            while (end < p.width && y[end] >= 170) ++end;
            const double c = (x + end) / 2.0;
            if (std::fabs(c - near) < std::fabs(best - near)) best = c;
            x = end;
        }
        return best;
    }
    static int count_luma(const Picture& p, uint8_t v, const board_media::Box* inside = nullptr) {
        int n = 0;
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) {
                if (inside && (x < inside->left || x > inside->right || y < inside->top || y > inside->bottom))
                    continue;
                n += p.luma()[static_cast<size_t>(y) * p.width + x] == v;
            }
        return n;
    }

    testing_board::VirtualClock clock_;
    testing_board::BoardRoot root_;
    std::shared_ptr<CaptureHub> hub_;
};

TEST_F(ScriptedScene, TheLeftLineCrossesThePictureCentreWhenTheScenarioSaysSo) {
    start("8 lane drift left 2\n16 lane center 2\n");
    const int row = 230;
    Picture pic;
    FrameInfo info;
    struct Check {
        double t;
        bool scripted;     // the lateral is the scenario's aim
        bool left_of_mid;  // the left line is left of the picture centre
    };
    const Check checks[] = {{1, false, true},  {7.9, false, true},  {10.5, true, false},
                            {15, true, false}, {18.5, false, true}, {25, false, true}};
    for (const Check& c : checks) {
        ASSERT_TRUE(grab(0, c.t, pic, &info)) << c.t;
        if (c.scripted) EXPECT_DOUBLE_EQ(info.scene.lateral_m, -board_media::kDriftLateralM) << c.t;
        else EXPECT_DOUBLE_EQ(info.scene.lateral_m, 0) << c.t;  // a scripted lane: the centre between drifts
        double expect = 0;
        ASSERT_TRUE(board_media::front_column(320, 240, row, -board_media::kLaneWidthM / 2, info.scene.lateral_m,
                                              &expect));
        const double seen = mark_centre(pic, row, expect);
        EXPECT_NEAR(seen, expect, 2.0) << c.t;
        EXPECT_EQ(seen < 160, c.left_of_mid) << c.t << " column " << seen;
    }
}

TEST_F(ScriptedScene, APersonWalksThroughTheNamedCameraOnlyDuringTheInterval) {
    start("0 micom acc off\n4 motion front 4\n10 motion rear 2\n");
    Picture pic;
    FrameInfo info;
    struct Check {
        double t;
        int camera;
        bool seen;
    };
    const Check checks[] = {{3.9, 0, false}, {3.9, 1, false}, {5, 0, true},   {6, 0, true},  {6, 1, false},
                            {7.5, 0, true},  {8.1, 0, false}, {10.5, 1, true}, {11, 1, true}, {11, 0, false},
                            {12.2, 1, false}};
    double last_left[2] = {-1, -1};
    for (const Check& c : checks) {
        ASSERT_TRUE(grab(c.camera, c.t, pic, &info)) << c.t;
        const int body = count_luma(pic, board_media::kWalkerBodyLuma);
        if (!c.seen) {
            EXPECT_TRUE(info.scene.walkers.empty()) << c.t;
            EXPECT_EQ(body, 0) << c.t;  // the road and sky never take the body's grey
            continue;
        }
        ASSERT_EQ(info.scene.walkers.size(), 1u) << c.t;
        board_media::Box box;
        ASSERT_TRUE(board_media::walker_box(c.camera == 0, 320, 240, info.scene.walkers[0], &box)) << c.t;
        // Person-sized: about 1.7 m by 0.5 m at 6 m.
        EXPECT_GT(box.bottom - box.top, 50) << c.t;
        EXPECT_GT(box.right - box.left, 10) << c.t;
        const int in_box = count_luma(pic, board_media::kWalkerBodyLuma, &box);
        EXPECT_EQ(in_box, body) << c.t;  // nowhere else
        EXPECT_GT(body, (box.right - box.left + 1) * (box.bottom - box.top + 1) * 3 / 4) << c.t;
        EXPECT_GT(count_luma(pic, board_media::kWalkerHeadLuma, &box), 0) << c.t;
        // Walking from left to right.
        EXPECT_GT(box.left, last_left[c.camera]) << c.t;
        last_left[c.camera] = box.left;
    }
}

TEST_F(ScriptedScene, AParkedCarStandsStill) {
    start("0 micom acc off\n5 micom acc on\n20 micom acc off\n");
    Picture a[2], b[2];
    FrameInfo ia[2], ib[2];
    for (int camera = 0; camera < 2; ++camera) ASSERT_TRUE(grab(camera, 1, a[camera], &ia[camera]));
    for (int camera = 0; camera < 2; ++camera) ASSERT_TRUE(grab(camera, 3, b[camera], &ib[camera]));
    for (int camera = 0; camera < 2; ++camera) {
        EXPECT_DOUBLE_EQ(ia[camera].scene.speed_kmh, 0);
        EXPECT_DOUBLE_EQ(ib[camera].scene.distance_m, ia[camera].scene.distance_m);
        EXPECT_DOUBLE_EQ(ib[camera].scene.lateral_m, ia[camera].scene.lateral_m);
        EXPECT_DOUBLE_EQ(ib[camera].scene.drive_s, ia[camera].scene.drive_s);
        // Only the sensor noise differs between the two pictures.
        int most = 0;
        for (size_t i = 0; i < static_cast<size_t>(a[camera].width) * a[camera].height; ++i)
            most = std::max(most, std::abs(a[camera].luma()[i] - b[camera].luma()[i]));
        EXPECT_LE(most, 10) << camera;
    }
    // Ignition on: the car drives and, with no lane lines in the scenario,
    // weaves inside its lane.
    ASSERT_TRUE(grab(0, 6, a[0], &ia[0]));
    ASSERT_TRUE(grab(0, 8, b[0], &ib[0]));
    EXPECT_GT(ia[0].scene.speed_kmh, 0);
    EXPECT_GT(ib[0].scene.distance_m, ia[0].scene.distance_m + 10);
    EXPECT_NE(ib[0].scene.lateral_m, ia[0].scene.lateral_m);
    // A speed set by a test wins over the parked car.
    board_media::scene_set_speed_kmh(30);
    ASSERT_TRUE(grab(0, 21, a[0], &ia[0]));
    EXPECT_DOUBLE_EQ(ia[0].scene.speed_kmh, 30);
}

TEST_F(ScriptedScene, TheRearCameraIsUnpluggedAndPluggedInAtItsMoments) {
    start("3 rearcam out\n6 rearcam in\n");
    Picture pic;
    auto width = [&] {
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        EXPECT_EQ(hub_->ioctl(1, VIDIOC_G_FMT, &f), 0);
        return f.fmt.pix.width;
    };
    EXPECT_TRUE(grab(1, 2.9, pic));
    EXPECT_EQ(width(), 320u);
    EXPECT_FALSE(grab(1, 3.1, pic));
    EXPECT_EQ(width(), 0u);  // no camera: size 0 x 0
    EXPECT_TRUE(grab(0, 4, pic));  // the front camera stays
    EXPECT_FALSE(grab(1, 5.9, pic));
    EXPECT_TRUE(grab(1, 6.1, pic));
    EXPECT_EQ(width(), 320u);
    // Unplugged by hand, it stays out whatever the scenario says.
    board_media::scene_set_camera_connected(1, false);
    EXPECT_FALSE(grab(1, 7, pic));
}

}  // namespace

namespace {

TEST_F(ScriptedScene, AChangedScenarioFileIsReadAgain) {
    start("# nothing yet\n");
    Picture pic;
    FrameInfo info;
    ASSERT_TRUE(grab(0, 1, pic, &info));
    EXPECT_TRUE(info.scene.walkers.empty());
    root_.write("/scenario", "0 micom acc off\n1.5 motion front 4\n");
    ASSERT_TRUE(grab(0, 2, pic, &info));
    EXPECT_EQ(info.scene.walkers.size(), 1u);
    EXPECT_DOUBLE_EQ(info.scene.speed_kmh, 0);
    // Without a scenario file nothing is scripted.
    ::unlink(root_.host("/scenario").c_str());
    ASSERT_TRUE(grab(0, 3, pic, &info));
    EXPECT_TRUE(info.scene.walkers.empty());
    EXPECT_GT(info.scene.speed_kmh, 0);
}

}  // namespace
