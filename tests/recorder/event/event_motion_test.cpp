/*
 * Feeds synthetic grey images to motion_detect_image() and checks its result, which is 2 when
 * nothing moved and 2 plus the number of regions found otherwise. The detector keeps a background
 * per camera between calls, so a test first settles it on a flat scene and then shows an image
 * with bright blocks.
 */
#include "common/msgq.h"
#include "fake_recorder.h"
#include "recorder/event/event.motion.vorn.h"
#include "recorder/system/system.config.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <cstring>
#include <gtest/gtest.h>
#include <vector>

namespace {

using Image = std::vector<uint8_t>;

Image flat(uint8_t v = 100) { return Image(MOTION_IMAGE_SIZE, v); }

// Pixels are stored row by row and nothing is clipped, so the block must lie inside the image; one
// that is too wide would run into the next row.
Image with_block(int x, int y, int w, int h, uint8_t v = 200) {
    Image img = flat();
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i) img[static_cast<size_t>(j) * MOTION_W + static_cast<size_t>(i)] = v;
    return img;
}

class Motion : public ::testing::Test {
protected:
    void SetUp() override {
        motion_clear_backgrounds();
        // Let the background settle on a flat scene.
        Image f = flat();
        for (int i = 0; i < 8; ++i) motion_detect_image(0, f.data(), 5);
        // Confirms that the scene has settled, since otherwise leftover differences would count as
        // motion in the tests.
        ASSERT_EQ(motion_detect_image(0, f.data(), 5), 2);
    }
};

}  // namespace

// A region counts only when its area is larger than the level: 3x2 = 6 pixels passes level 5,
// while 5x1 = 5 does not.
TEST_F(Motion, RegionSizeAgainstTheLevel) {
    struct Case {
        int w, h, level;
        bool found;
    } cases[] = {
        {3, 2, 5, true},  {5, 1, 5, false}, {5, 2, 10, false},
        {11, 1, 10, true}, {4, 4, 15, true}, {5, 5, 25, false}, {13, 2, 25, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
        motion_clear_backgrounds();
        Image f = flat();
        for (int i = 0; i < 8; ++i) motion_detect_image(0, f.data(), c.level);
        Image m = with_block(40, 40, c.w, c.h);
        EXPECT_EQ(motion_detect_image(0, m.data(), c.level) > 2, c.found);
    }
}

TEST_F(Motion, TwoRegionsCountSeparately) {
    Image m = with_block(10, 10, 4, 4);
    for (int j = 60; j < 64; ++j)
        for (int i = 100; i < 104; ++i) m[static_cast<size_t>(j) * MOTION_W + static_cast<size_t>(i)] = 220;
    // Each block has 16 pixels, above level 10, so the result is 2 + 2.
    EXPECT_EQ(motion_detect_image(0, m.data(), 10), 4);
}

TEST_F(Motion, RegionsOnlyInTheLastRowsOrColumnAreNeverSeeded) {
    Image rows = with_block(20, 115, 20, 5);
    EXPECT_EQ(motion_detect_image(0, rows.data(), 5), 2);
    // The detector has just seen the bright rows, so the background is cleared and settled again
    // before the column is tried.
    motion_clear_backgrounds();
    Image f = flat();
    for (int i = 0; i < 8; ++i) motion_detect_image(0, f.data(), 5);
    Image col = with_block(159, 10, 1, 40);
    EXPECT_EQ(motion_detect_image(0, col.data(), 5), 2);
}

TEST_F(Motion, CamerasKeepTheirOwnBackground) {
    // Camera 1 has seen nothing yet: everything differs from its empty
    // background, while camera 0 has settled.
    Image f = flat();
    EXPECT_GT(motion_detect_image(1, f.data(), 5), 2);
    EXPECT_EQ(motion_detect_image(0, f.data(), 5), 2);
}

TEST_F(Motion, SensitivityOutsideTheTableIsRefused) {
    testing_board::BoardRoot board;
    config_set_default(config_get_record(), 0, 0);
    EXPECT_EQ(motion_set_sensitivity(3), 3);
    // A refused value returns the setting still in force, here 3.
    EXPECT_EQ(motion_set_sensitivity(6), 3);
    EXPECT_EQ(motion_set_sensitivity(-2), 3);
    EXPECT_EQ(motion_get_sensitivity(), 3);
}
