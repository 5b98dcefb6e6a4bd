// The lane thread t_lanefind_check: frames from the display multiplexer's
// frame memory into the lane finder.
#include "common/board_clock.h"
#include "common/device.h"
#include "common/log.h"
#include "common/msg_ids.h"
#include "common/shm.h"
#include "hal/korin/korin_ioctl.h"
#include "hal/korin/rsc.h"
#include "recorder/lanefind/lanefind.h"
#include "recorder/record/record.manager.h"
#include "recorder/system/system.config.h"

#include <cstdio>
#include <exception>
#include <thread>

namespace {

// Feeds the lane finder from the display multiplexer. A detached thread waits for the device, its
// frame memory and a first reset request, initialises the finder once, then repeats single passes.
// A pass takes at most one held frame, processes it in place and gives it back; a pass without a
// frame sleeps before it returns 0, which keeps the endless loop from spinning.
constexpr const char* kModule = "lanefind/lanefind.c";
constexpr double kDistanceStep = 2.0;
constexpr double kAngleStep = 3.14159 / 180;
// Pause between two frame requests while the multiplexer holds no frame.
constexpr int kNoFrameSleepMs = 10;

}  // namespace

void t_lanefind_check() {
    dlog::thread_start(kModule, "t_lanefind_check");
    lanefind_set_segment(get_shm(SHM_KEY_LDWS, LDWS_RESULT_SIZE, false));

    while (hal_mux_fd() < 1) bclock::sleep_ms(1000);
    while (hal_mux_frame_memory() == nullptr) bclock::sleep_ms(1000);
    while (config_get_ldws_reset_axis() == 0) bclock::sleep_ms(1000);

    lanefind_init(kDistanceStep, kAngleStep);
    for (;;) lanefind_check_once();
}

int lanefind_check_once() {
    while (config_get_ldws_reset_axis() != 0) VORN_ResetAxis(0);
    // Calibration alone keeps the pass going, so the lane can be calibrated while the warning is
    // off.
    if (config_get_ldws_enable() == 0 && config_get_ldws_calibration() == 0) {
        bclock::sleep_ms(1000);
        return 0;
    }
    if (record_is_mode_changing() || (record_manager_get_mode() & START_PARKING)) {
        bclock::sleep_ms(1000);
        return 0;
    }
    int fd = hal_mux_fd();
    const uint8_t* memory = hal_mux_frame_memory();
    int32_t held = 0;
    // held starts at 0, so a call that succeeds without handing over a frame also ends here, with
    // nothing to release.
    if (fd < 0 || memory == nullptr || dev::ioctl(fd, korin::MUX_LANE_HOLD, &held) < 0 || held == 0) {
        // No frame yet: wait a little instead of spinning on the driver.
        bclock::sleep_ms(kNoFrameSleepMs);
        return 0;
    }
    lanefind_process_frame(std::span<const uint8_t>(memory, LANE_FRAME_SIZE), kDistanceStep, kAngleStep);
    // The span points straight into the multiplexer's memory, so the frame is given back only
    // after processing has finished reading it.
    dev::ioctl(fd, korin::MUX_LANE_RELEASE, nullptr);
    return 1;
}

int lanefind_thread_start() {
    try {
        // Detached because nothing joins it: destroying a joinable std::thread would terminate the
        // program.
        std::thread(t_lanefind_check).detach();
    } catch (const std::exception&) {
        VPRINT("Error. Create Lanefind Check Thread~!!\n");
        return -1;
    }
    VPRINT("=========================================\n");
    VPRINT("|   Create LaneFind Check Thread.       |\n");
    VPRINT("=========================================\n");
    return 0;
}
