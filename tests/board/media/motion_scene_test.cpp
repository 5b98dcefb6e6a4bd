// The recorder's parking motion detector on the multiplexer's motion images
// while the scenario walks a person through each camera's view.
#include "tests/hal/korin/media_board.h"

#include "board/media/scene_script.h"
#include "board/scenario/board_scenario.h"
#include "common/board_clock.h"
#include "common/device.h"
#include "hal/korin/korin_ioctl.h"
#include "recorder/event/event.motion.vorn.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace media_test;

namespace {

struct Pass {
    double t;
    int camera;
    int result;      // regions + 2
    int body_pixels; // pixels of the walker's body grey in the image
};

class MotionScene : public MediaBoard {
protected:
    // Takes one camera's motion image from the multiplexer as the detector
    // does (hold, copy, release).
    bool take(int camera, std::vector<uint8_t>& image) {
        int32_t held = 0;
        const unsigned long hold = camera ? korin::MUX_MOTION_REAR_HOLD : korin::MUX_MOTION_FRONT_HOLD;
        const unsigned long release = camera ? korin::MUX_MOTION_REAR_RELEASE : korin::MUX_MOTION_FRONT_RELEASE;
        if (dev::ioctl(hal_mux_fd(), hold, &held) != 0 || !held) return false;
        const uint8_t* src =
            hal_mux_frame_memory() + (camera ? korin::MUX_MOTION_REAR_OFFSET : korin::MUX_MOTION_FRONT_OFFSET);
        image.assign(src, src + MOTION_IMAGE_SIZE);
        dev::ioctl(hal_mux_fd(), release, nullptr);
        return true;
    }
};

TEST_F(MotionScene, TheDetectorFindsThePersonOnlyWhileTheScenarioWalksIt) {
    constexpr double kFrontAt = 1.0, kFrontFor = 3.0, kRearAt = 4.5, kRearFor = 2.5, kEnd = 8.2;
    root().write("/scenario",
                 "0 micom acc off\n"
                 "1 motion front 3\n"
                 "4.5 motion rear 2.5\n");
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(0), 0);
    ASSERT_EQ(hal_capture_start(1), 0);
    ASSERT_EQ(board_scenario::mark_board_start(), 0);
    motion_clear_backgrounds();

    std::vector<Pass> passes;
    std::vector<uint8_t> image;
    while (board_scenario::elapsed_s() < kEnd) {
        for (int camera = 0; camera < 2; ++camera) {
            // The multiplexer draws the image at the end of the hold.
            ASSERT_TRUE(take(camera, image));
            const double t = board_scenario::elapsed_s();
            const int body = static_cast<int>(std::count(image.begin(), image.end(), board_media::kWalkerBodyLuma));
            passes.push_back({t, camera, motion_detect_image(camera, image.data(), MOTION_LEVELS[5]), body});
        }
    }

    // The background needs a few passes to learn the still scene first.
    constexpr double kWarmUp = 0.7;
    // A person leaves a short trace in the background after leaving a pixel.
    constexpr double kSettle = 0.5;
    const double at[2] = {kFrontAt, kRearAt}, until[2] = {kFrontAt + kFrontFor, kRearAt + kRearFor};
    for (int camera = 0; camera < 2; ++camera) {
        int inside = 0, found = 0, quiet = 0;
        for (const Pass& p : passes) {
            if (p.camera != camera || p.t < kWarmUp) continue;
            const bool walking = p.t >= at[camera] && p.t < until[camera];
            // The person is in the multiplexer's image exactly while walking
            // (allowing for the moment between the clock read and the hold).
            if (p.t < at[camera] - 0.1 || p.t > until[camera] + 0.1) {
                EXPECT_EQ(p.body_pixels, 0) << "camera " << camera << " at " << p.t;
            }
            if (p.t > at[camera] + 0.3 && p.t < until[camera] - 0.3) {
                EXPECT_GT(p.body_pixels, 100) << "camera " << camera << " at " << p.t;
                ++inside;
                found += p.result > 2;
            }
            if (!walking && (p.t < at[camera] || p.t > until[camera] + kSettle)) {
                ++quiet;
                EXPECT_EQ(p.result, 2) << "motion outside the interval: camera " << camera << " at " << p.t;
            }
        }
        EXPECT_GT(inside, 10) << camera;
        EXPECT_GT(quiet, 10) << camera;
        EXPECT_GE(found * 10, inside * 9) << "camera " << camera << ": " << found << " of " << inside;
    }
}

}  // namespace
