// A private board with the media stand-ins, and the platform layer put back
// to its start state after each test.
#pragma once

#include "board/media/capture_driver.h"
#include "board/media/display_drivers.h"
#include "board/media/encoder_driver.h"
#include "board/media/mux_driver.h"
#include "hal/korin/hal_capture.h"
#include "hal/korin/hal_encoder.h"
#include "hal/korin/rsc.h"
#include "tests/support/board_root.h"

#include <array>
#include <gtest/gtest.h>
#include <memory>

namespace media_test {

class MediaBoard : public ::testing::Test {
protected:
    void SetUp() override { root_ = std::make_unique<testing_board::BoardRoot>(); }
    void TearDown() override {
        hal_capture_teardown();
        hal_encoder_close();
        board_media::scene_reset();
        board_media::display_reset();
        // Registering again undoes any driver a test put on one of these paths, which would
        // otherwise serve the next test and may refer to locals that are gone.
        board_media::register_capture_drivers();
        board_media::register_encoder_drivers();
        board_media::register_mux_driver();
        board_media::register_display_drivers();
        root_.reset();
    }
    // Valid only between SetUp and TearDown; outside them the pointer is null.
    testing_board::BoardRoot& root() { return *root_; }

private:
    std::unique_ptr<testing_board::BoardRoot> root_;
};

inline hal_encoder_param entry(uint16_t w, uint16_t h, uint32_t fps, uint32_t kbps, uint32_t sub = 1,
                               uint32_t pal = 0) {
    hal_encoder_param e{};
    e.fps = e.fps2 = fps;
    e.pal = pal;
    e.substream = sub;
    e.bitrate = kbps;
    e.width = e.width2 = w;
    e.height = e.height2 = h;
    e.init_quant = 20;
    e.min_quant = 20;
    e.max_quant = 50;
    return e;
}

// Small streams that encode quickly: two main streams and two sub-streams.
inline std::array<hal_encoder_param, 4> small_table(uint32_t sub = 1) {
    // Entry i + 2 is the sub-stream of main entry i. Size separates main from sub and rate
    // separates the cameras (30 and 15), so no two entries are alike.
    return {entry(320, 240, 30, 512, sub), entry(320, 240, 15, 512, sub), entry(160, 120, 30, 256, sub),
            entry(160, 120, 15, 256, sub)};
}

}  // namespace media_test
