// The recorder's lane thread on the multiplexer's lane picture while the
// scenario drifts the car across the left line at a known moment.
#include "tests/hal/korin/media_board.h"

#include "board/media/road_scene.h"
#include "board/media/scene_script.h"
#include "board/scenario/board_scenario.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/system/system.config.h"

#include <sys/ipc.h>

#include <cstdio>
#include <cstring>
#include <vector>

// The record manager as the lane thread sees it: driving, no mode change.
int record_manager_get_mode() { return 0x10000000; }
int record_is_mode_changing() { return 0; }

namespace {

class LaneScene : public media_test::MediaBoard {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
};

TEST_F(LaneScene, TheWarningComesWithTheScriptedDriftAndNotBefore) {
    constexpr double kDriftAt = 4.0, kDriftFor = board_media::kDriftSeconds, kEnd = 10.0;
    constexpr int kBottom = 230;
    root().write("/scenario", "4 lane drift left\n");
    msgq_flush(MSGQ_UI);
    msgq_flush(MSGQ_PROMPT);
    config_reset_ldws();
    // The lane region with the tyre marks where the lines are while the car
    // keeps the lane centre, as a finished calibration leaves them.
    double left = 0, right = 0;
    ASSERT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, kBottom, -board_media::kLaneWidthM / 2, 0, &left));
    ASSERT_TRUE(board_media::front_column(LANE_WIDTH, LANE_HEIGHT, kBottom, board_media::kLaneWidthM / 2, 0, &right));
    ASSERT_EQ(config_store_ldws_roi_top(board_media::front_horizon(LANE_HEIGHT) + 25), 0);
    ASSERT_EQ(config_store_ldws_roi_bottom(kBottom), 0);
    ASSERT_EQ(config_store_ldws_roi_left(static_cast<int>(left)), 0);
    ASSERT_EQ(config_store_ldws_roi_right(static_cast<int>(right)), 0);
    ASSERT_EQ(config_store_ldws_left_offset(5), 0);
    ASSERT_EQ(config_store_ldws_right_offset(5), 0);
    ASSERT_EQ(config_store_ldws_enable(1), 0);
    config_set_gps_fixed(1);
    config_set_gps_speed(80);
    ldws_result segment{};
    lanefind_set_segment(&segment);
    lanefind_init(2.0, 3.14159 / 180);
    config_set_ldws_reset_axis(1);

    auto table = media_test::small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    ASSERT_EQ(hal_capture_start(2), 0);
    ASSERT_EQ(board_scenario::mark_board_start(), 0);

    std::vector<double> warnings;
    std::vector<int> sides;
    int processed_before = 0;
    while (board_scenario::elapsed_s() < kEnd) {
        const int done = lanefind_check_once();
        const double t = board_scenario::elapsed_s();
        if (t < kDriftAt) processed_before += done;
        msgq_message m;
        while (msgq_recv(&m, MSGQ_UI, 1) > 0) {
            if (m.id == MSG_LDWS_WARNING) {
                warnings.push_back(t);
                sides.push_back(m.value);
            }
        }
    }
    EXPECT_GT(processed_before, 20);  // the lane finder saw the road before the drift
    ASSERT_FALSE(warnings.empty());
    std::printf("first warning %.2f s after the board start, side %d, %zu in all\n", warnings.front(), sides.front(),
                warnings.size());
    EXPECT_GT(warnings.front(), kDriftAt) << "a warning before the scripted drift";
    // Within the drift: the car is across the line when it ends.
    EXPECT_LT(warnings.front(), kDriftAt + kDriftFor);
    EXPECT_EQ(sides.front(), 1);  // the left line
    msgq_message m;
    EXPECT_GT(msgq_recv(&m, MSGQ_PROMPT, 1), 0);
}

}  // namespace
