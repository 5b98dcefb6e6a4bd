/*
 * Renders synthetic front and rear road pictures and tests single brightness samples instead of
 * comparing with stored images. The expected columns come from front_column, which projects a
 * sideways offset in metres onto a picture row, so most front-view checks need projection and
 * renderer to agree. Each test builds its own SceneState and pictures; nothing is shared between
 * them, so their order does not matter.
 */
#include "board/media/road_scene.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

using namespace board_media;

namespace {

// Luma is read as rows of exactly p.width bytes with no bounds check, so callers must keep x and y
// inside the picture.
uint8_t at(const Picture& p, int x, int y) { return p.luma()[static_cast<size_t>(y) * p.width + x]; }

Picture front(const SceneState& s, int w = 640, int h = 360) {
    Picture p;
    p.resize(w, h);
    render_front(s, p);
    return p;
}

TEST(RoadScene, SkyAboveTheHorizonRoadBelowWithBothLaneLines) {
    SceneState s;
    const Picture p = front(s);
    const int horizon = front_horizon(p.height);
    EXPECT_GT(at(p, 320, horizon / 2), 150);  // sky
    // Sixty rows below the horizon; the two ASSERTs on left and right keep the projected columns
    // inside the picture before they are used as indices.
    const int row = horizon + 60;
    double left = 0, right = 0;
    ASSERT_TRUE(front_column(p.width, p.height, row, -1.75, 0.0, &left));
    ASSERT_TRUE(front_column(p.width, p.height, row, 3.0, 0.0, &right));
    ASSERT_GE(left, 0.0);
    ASSERT_LT(right, p.width);
    EXPECT_GT(at(p, static_cast<int>(left), row), 190);   // solid line
    EXPECT_GT(at(p, static_cast<int>(right), row), 190);  // shoulder line
    EXPECT_LT(at(p, p.width / 2, row), 110);              // asphalt
    EXPECT_LT(left, p.width / 2.0);
    EXPECT_GT(right, p.width / 2.0);
    // Lines converge towards the horizon.
    double left_far = 0;
    ASSERT_TRUE(front_column(p.width, p.height, horizon + 10, -1.75, 0.0, &left_far));
    EXPECT_GT(left_far, left);
    // Above the horizon no road point exists, so the projection must report false; left_far is not
    // read after this.
    EXPECT_FALSE(front_column(p.width, p.height, horizon - 1, -1.75, 0.0, &left_far));
}

TEST(RoadScene, DriftMovesTheLinesTheOtherWay) {
    SceneState s;
    s.lateral_m = 0.5;  // the car moves right: the lines move left
    const Picture p = front(s);
    const int row = p.height - 30;
    double centred = 0, moved = 0;
    front_column(p.width, p.height, row, -1.75, 0.0, &centred);
    front_column(p.width, p.height, row, -1.75, 0.5, &moved);
    // Both columns are projected on the same row. The ten-pixel gap ensures that the asphalt
    // sample near the old position is not taken from the moved line.
    EXPECT_LT(moved, centred - 10);
    EXPECT_GT(at(p, static_cast<int>(moved), row), 190);
    EXPECT_LT(at(p, static_cast<int>(centred) + 3, row), 120);
}

TEST(RoadScene, DashesMoveWithTheDistanceDriven) {
    // Along the dashed line, which rows are marked depends on the distance.
    auto marked_rows = [](double distance) {
        SceneState s;
        s.distance_m = distance;
        const Picture p = front(s);
        std::vector<int> rows;
        // Starts five rows under the horizon, where front_column has a road point to project; its
        // return value is not looked at here.
        for (int y = front_horizon(p.height) + 5; y < p.height; ++y) {
            double c = 0;
            front_column(p.width, p.height, y, 1.75, 0.0, &c);
            if (at(p, static_cast<int>(c), y) > 190) rows.push_back(y);
        }
        return rows;
    };
    const auto a = marked_rows(0.0), b = marked_rows(2.0), c = marked_rows(12.0);
    EXPECT_FALSE(a.empty());
    EXPECT_NE(a, b);
    EXPECT_EQ(a, c);  // one dash period further on, the same picture
}

TEST(RoadScene, NoiseIsSmallAndChangesFromFrameToFrame) {
    SceneState s1, s2;
    s2.frame = 1;
    const Picture a = front(s1), b = front(s2);
    const int y = a.height - 40;
    double sum = 0, sum2 = 0;
    int n = 0, changed = 0;
    for (int x = a.width / 2 - 40; x < a.width / 2 + 40; ++x) {
        const double v = at(a, x, y);
        sum += v;
        sum2 += v * v;
        ++n;
        if (at(a, x, y) != at(b, x, y)) ++changed;
        EXPECT_LT(std::abs(int(at(a, x, y)) - int(at(b, x, y))), 12);
    }
    // Standard deviation from running sums: the mean of the squares minus the square of the mean.
    // The loop covers 80 columns around the centre, so more than 20 of them must change between
    // the frames.
    const double mean = sum / n;
    EXPECT_LT(std::sqrt(sum2 / n - mean * mean), 6.0);
    EXPECT_GT(changed, n / 4);
}

TEST(RoadScene, DefaultDriftStaysInsideTheLaneAndSwings) {
    double lo = 1, hi = -1;
    for (double t = 0; t < 120; t += 0.5) {
        const double v = default_lateral_m(t);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    EXPECT_LT(hi, 0.6);
    EXPECT_GT(lo, -0.6);
    // With both extremes within 0.6 of the centre, a span above 0.6 forces lo below zero and hi
    // above it, so the car must swing to both sides.
    EXPECT_GT(hi - lo, 0.6);
}

TEST(RoadScene, RearCameraHasItsOwnPictureWithAFollowingCar) {
    SceneState s;
    Picture f = front(s, 320, 240), r;
    r.resize(320, 240);
    render_rear(s, r);
    size_t differ = 0;
    for (size_t i = 0; i < static_cast<size_t>(320 * 240); ++i)
        if (std::abs(int(f.data[i]) - int(r.data[i])) > 20) ++differ;
    // A tenth of 76800 samples: more than 7680 must differ by over 20 levels.
    EXPECT_GT(differ, static_cast<size_t>(320 * 240 / 10));
    // The car: a dark block in the middle a little below the horizon.
    int dark = 0;
    for (int y = 100; y < 140; ++y)
        for (int x = 150; x < 170; ++x)
            if (at(r, x, y) < 60) ++dark;
    // The window holds 40 rows of 20 columns, 800 pixels, so just over an eighth being dark is
    // enough.
    EXPECT_GT(dark, 100);
}

TEST(RoadScene, EverySizeIsDrawnWholly) {
    for (auto [w, h] : {std::pair{1920, 1080}, {720, 576}, {400, 240}, {160, 120}, {2, 2}}) {
        Picture p;
        p.resize(w, h);
        // Filled after resize, so that a chroma sample the renderer skips still holds 0x5A; a
        // drawn sample of that same value would also fail the counts.
        std::fill(p.data.begin(), p.data.end(), 0x5A);
        render_front(SceneState{}, p);
        // One full luma plane and two chroma planes halved both ways: 400x240 gives 96000 + 2 *
        // 200 * 120 = 144000 bytes, and 2x2 gives 6.
        EXPECT_EQ(p.size(), static_cast<size_t>(w) * h + 2 * static_cast<size_t>(w / 2) * (h / 2));
        // Chroma is written everywhere (no leftover fill byte in the planes).
        const size_t c = p.chroma_size();
        EXPECT_EQ(std::count(p.chroma0(), p.chroma0() + c, 0x5A), 0) << w;
        EXPECT_EQ(std::count(p.chroma1(), p.chroma1() + c, 0x5A), 0) << w;
    }
}

}  // namespace
