// One pass of the lane thread at a time, on the simulated board's display
// multiplexer and front camera.
#include "recorder/lanefind/lanefind.h"

#include "board/media/capture_driver.h"
#include "common/board_clock.h"
#include "common/device.h"
#include "common/msgq.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/rsc.h"
#include "recorder/system/system.config.h"
#include "tests/hal/korin/media_board.h"
#include "tests/support/sleep_ledger.h"

#include <sys/ipc.h>

#include <atomic>
#include <cstring>

// The record manager as the lane thread sees it.
static std::atomic<int> g_mode{0x10000000};
// Both functions below read these atomics, so a test changes the mode or the changing flag by
// plain assignment and the next pass sees it.
static std::atomic<int> g_changing{0};
int record_manager_get_mode() { return g_mode.load(); }
int record_is_mode_changing() { return g_changing.load(); }

namespace {

// Every test starts from the same stored region, mode and zeroed result, with capture set up but
// not yet started. A test calls hal_capture_start(2) itself when it wants frames, which is how the
// first test can also check a pass without one.
class LaneThread : public media_test::MediaBoard {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(msgq_open_keys(IPC_PRIVATE, IPC_PRIVATE), 1); }
    void SetUp() override {
        media_test::MediaBoard::SetUp();
        g_mode = 0x10000000;
        g_changing = 0;
        config_reset_ldws();
        ASSERT_EQ(config_store_ldws_roi_top(135), 0);
        ASSERT_EQ(config_store_ldws_roi_bottom(230), 0);
        ASSERT_EQ(config_store_ldws_roi_left(40), 0);
        ASSERT_EQ(config_store_ldws_roi_right(360), 0);
        ASSERT_EQ(config_store_ldws_enable(1), 0);
        // Zeroed before each test, so that a nonzero field afterwards was filled in by a pass.
        std::memset(&segment_, 0, sizeof segment_);
        lanefind_set_segment(&segment_);
        lanefind_init();
        table_ = media_test::small_table();
        ASSERT_EQ(hal_capture_init(2, table_.data()), 0);
        ASSERT_NE(hal_mux_frame_memory(), nullptr);
        board_media::scene_set_lateral([](double) { return 0.0; });
    }
    // Runs one pass and gives the milliseconds it slept on the board clock.
    int64_t pass(int expected) {
        testing_board::SleepLedger ledger;
        bclock::set_source(&ledger);
        const int64_t t0 = ledger.mono_ns();
        // A non-fatal check, because ASSERT cannot be used in a function that returns a value, and
        // an early exit would skip putting the clock source back.
        EXPECT_EQ(lanefind_check_once(), expected);
        const int64_t slept = ledger.slept_here_ms(t0, ledger.mono_ns());
        // The ledger is a local, so the clock must let go of it before this function returns.
        bclock::set_source(nullptr);
        return slept;
    }

    std::array<hal_encoder_param, 4> table_{};
    ldws_result segment_{};
};

TEST_F(LaneThread, ResetRequestThenFramesFromTheFrontCamera) {
    config_set_ldws_reset_axis(1);
    // The front camera does not stream yet: no frame, a short pause.
    int64_t waited = pass(0);
    EXPECT_GE(waited, 10);
    EXPECT_LT(waited, 1000);
    // The reset request is used up even by a pass that gets no frame, and the region is already
    // published: roiTop is the stored 135, while leftBound is 55, 15 to the right of the stored
    // left edge 40.
    EXPECT_EQ(config_get_ldws_reset_axis(), 0);
    EXPECT_EQ(segment_.roiTop, 135);
    EXPECT_EQ(segment_.leftBound, 55);

    ASSERT_EQ(hal_capture_start(2), 0);
    int processed = 0;
    for (int i = 0; i < 20; ++i) processed += lanefind_check_once();
    EXPECT_GT(processed, 10);
    EXPECT_NE(segment_.laneType, LANE_TYPE_NONE);
    EXPECT_GT(segment_.candidates, 0);
    // Each frame was given back: the motion detector can hold offset 0.
    int32_t motion = 0;
    ASSERT_EQ(dev::ioctl(hal_mux_fd(), korin::MUX_MOTION_FRONT_HOLD, &motion), 0);
    EXPECT_EQ(motion, 1);
    dev::ioctl(hal_mux_fd(), korin::MUX_MOTION_FRONT_RELEASE, nullptr);
}

TEST_F(LaneThread, IdlesWhileOffParkedOrChangingMode) {
    ASSERT_EQ(hal_capture_start(2), 0);
    config_set_ldws_reset_axis(1);
    pass(1);

    // Calibration keeps the finder working with the warning off, and an enable value of 2 counts
    // as on just as 1 does.
    struct Case {
        const char* name;
        int enable, calibration, mode, changing, processed;
    } cases[] = {
        {"warning off", 0, 0, 0x10000000, 0, 0},
        {"calibrating with the warning off", 0, 1, 0x10000000, 0, 1},
        {"parking", 1, 0, 0x20000000, 0, 0},
        {"mode change", 1, 0, 0x10000000, 1, 0},
        {"driving", 2, 0, 0x10000000, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_get_record()->ldwsEnable = c.enable;
        config_get_record()->ldwsCalibration = c.calibration;
        g_mode = c.mode;
        g_changing = c.changing;
        int64_t t = pass(c.processed);
        // An idle pass has to sleep for about a second, so a stopped finder does not spin. A pass
        // that handled a frame has no bound on its sleep.
        if (!c.processed) {
            EXPECT_GE(t, 990);
        }
    }
}

}  // namespace
