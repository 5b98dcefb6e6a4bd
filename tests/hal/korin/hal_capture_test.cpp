/*
 * Exercises the capture HAL against simulated drivers and checks the result from the driver side
 * through CaptureHub. Tests normally fill a channel table, call hal_capture_init, make requests on
 * the channels and compare what the hub recorded. Two cameras give four channels, numbered 0 to 3;
 * the GPS and g-sensor stamps go to channels 0 and 1. The last two tests check that a device that
 * fails to open ends the process.
 */
#include "tests/hal/korin/media_board.h"

#include "common/device.h"
#include "hal/korin/korin_addr.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <vector>

using namespace media_test;
using board_media::CaptureHub;

namespace {

class HalCapture : public MediaBoard {};

TEST_F(HalCapture, InitOpensEveryChannelAndTheDisplayDevicesOnce) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    int fds[4];
    // Init opens the devices without starting them: the descriptors are valid while the state is
    // still HAL_CAPTURE_CLOSED.
    for (int i = 0; i < 4; ++i) {
        fds[i] = hal_capture_fd(i);
        EXPECT_GE(fds[i], 0) << i;
        EXPECT_EQ(hal_capture_state(i), HAL_CAPTURE_CLOSED);
    }
    EXPECT_GE(hal_display_fb_fd(), 0);
    EXPECT_GE(hal_mux_fd(), 0);
    EXPECT_NE(hal_mux_frame_memory(), nullptr);
    int w = 0, h = 0;
    hal_display_get_lcd_size(&w, &h);
    EXPECT_EQ(w, 480);
    EXPECT_EQ(h, 272);

    // A second call only takes the new count and table.
    table[0].width = 640;
    table[0].height = 480;
    ASSERT_EQ(hal_capture_init(1, table.data()), 0);
    EXPECT_EQ(hal_capture_camera_count(), 1);
    // Unchanged descriptors show that nothing was opened again, channels beyond the new camera
    // count included. The new size takes effect when the channel is started.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hal_capture_fd(i), fds[i]);
    ASSERT_EQ(hal_capture_start(0), 0);
    int fw = 0, fh = 0;
    ASSERT_TRUE(CaptureHub::current()->format(0, &fw, &fh));
    EXPECT_EQ(fw, 640);
    EXPECT_EQ(fh, 480);
}

TEST_F(HalCapture, StartStopAndCloseFollowTheChannelStates) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    auto hub = CaptureHub::current();
    for (int ch = 0; ch < 4; ++ch) {
        ASSERT_EQ(hal_capture_start(ch), 0) << ch;
        EXPECT_EQ(hal_capture_is_streaming(ch), 1);
        EXPECT_TRUE(hub->streaming(ch));
    }
    // Stopping one channel keeps its device open, which is why it can start again. After
    // hal_capture_close_all the descriptors are -1 and a start fails.
    EXPECT_EQ(hal_capture_stop(1), 0);
    EXPECT_EQ(hal_capture_state(1), HAL_CAPTURE_STOPPED);
    EXPECT_FALSE(hub->streaming(1));
    EXPECT_EQ(hal_capture_start(1), 0);  // a stopped channel starts again
    EXPECT_TRUE(hub->streaming(1));
    EXPECT_EQ(hal_capture_stop_all(), 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_FALSE(hub->streaming(ch));
    EXPECT_EQ(hal_capture_close_all(), 0);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(hal_capture_fd(ch), -1);
    EXPECT_EQ(hal_display_fb_fd(), -1);
    EXPECT_GE(hal_mux_fd(), 0);  // the multiplexer stays open
    EXPECT_EQ(hal_capture_start(0), -1);
}

TEST_F(HalCapture, AFormatTheDriverRefusesLeavesTheChannelNotStreaming) {
    auto table = small_table();
    table[2].width = 161;  // odd width: no 4:2:0 format
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    // The bad size passes init and is refused at start. The state stays as init left it, so a
    // caller cannot mistake the channel for a running one.
    EXPECT_EQ(hal_capture_start(2), -1);
    EXPECT_EQ(hal_capture_is_streaming(2), 0);
    EXPECT_EQ(hal_capture_state(2), HAL_CAPTURE_CLOSED);
}

TEST_F(HalCapture, TheCameraWindowIsCentredWhetherTheDeviceIsOpenOrNot) {
    // Not open yet: opened for the request and closed again.
    EXPECT_EQ(hal_capture_set_camera_frame(1, 1280, 720, 1280, 720), 0);
    EXPECT_EQ(CaptureHub::current(), nullptr);
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    // Centring gives x = (1920 - 1280) / 2 = 320 and y = (1080 - 720) / 2 = 180.
    EXPECT_EQ(hal_capture_set_camera_frame(0, 1920, 1080, 1280, 720), 0);
    const auto w = CaptureHub::current()->window(0);
    EXPECT_EQ(w.x, 320);
    EXPECT_EQ(w.y, 180);
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 720);
}

TEST_F(HalCapture, ConnectionTestReportsTheSensorSize) {
    int w = 0, h = 0;
    EXPECT_EQ(hal_capture_isconnected_camera(0, &w, &h), 0);
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
    board_media::scene_set_camera_connected(1, false);
    // w and h still hold 1920 and 1080 from the first call, so the zeros show that a failed test
    // clears them. Camera number 7 is refused as well.
    EXPECT_EQ(hal_capture_isconnected_camera(1, &w, &h), -1);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(hal_capture_isconnected_camera(7, &w, &h), -1);
}

TEST_F(HalCapture, StampsReachTheMainChannels) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    hal_gps_fix fix{};
    fix.dir_lati = 1;
    fix.dir_long = 2;
    fix.status = 0xA5;
    fix.speed = 87.5f;
    fix.lati = 37.5f;
    fix.longi = 127.25f;
    fix.year = 26;
    fix.month = 12;
    fix.day = 21;
    fix.hour = 20;
    fix.min = 15;
    fix.sec = 30;
    EXPECT_EQ(hal_capture_set_gps_info(fix), 0);
    EXPECT_EQ(hal_capture_set_gsensor_info(0.5f, -1.0f, 0.25f), -1);  // the stamp's own result
    struct tm tm{};
    // struct tm counts years from 1900 and months from 0, so the fix's year 26 and month 12 become
    // 126 and 11. mktime reads the fields as local time, and -1 lets it work out daylight saving.
    tm.tm_year = 126;
    tm.tm_mon = 11;
    tm.tm_mday = 21;
    tm.tm_hour = 20;
    tm.tm_min = 15;
    tm.tm_sec = 30;
    tm.tm_isdst = -1;
    const uint32_t expect_time = static_cast<uint32_t>(mktime(&tm));
    auto hub = CaptureHub::current();
    for (int ch = 0; ch < 2; ++ch) {
        const auto s = hub->stamps(ch);
        ASSERT_TRUE(s.has_gps) << ch;
        // The three fields are packed into one number: 1 + (2 << 2) + (0xA5 << 4) = 1 + 8 + 2640 =
        // 2649.
        EXPECT_EQ(s.gps.dir_status, 1 | (2 << 2) | (0xA5 << 4));
        EXPECT_FLOAT_EQ(s.gps.speed, 87.5f);
        EXPECT_FLOAT_EQ(s.gps.lati, 37.5f);
        EXPECT_FLOAT_EQ(s.gps.longi, 127.25f);
        EXPECT_EQ(s.gps.time, expect_time);
        EXPECT_FLOAT_EQ(s.gsensor.x, 0.5f);
        EXPECT_FLOAT_EQ(s.gsensor.y, -1.0f);
        EXPECT_FLOAT_EQ(s.gsensor.z, 0.25f);
    }
    // Channel 2 is outside the stamped pair and must have received nothing.
    EXPECT_FALSE(hub->stamps(2).has_gps);
}

TEST_F(HalCapture, AStampDescriptorThatNamesNothingIsRefused) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    // The cases start from this one valid block and spoil the marker, length or address in turn,
    // so that a refusal points to that field. In the last one the handle covers 4 bytes of a
    // larger block.
    korin::cam_gps_block block{};
    struct Case {
        uint32_t one, length, addr;
    } cases[] = {
        {1, sizeof block, 0},                                        // no address
        {1, sizeof block, 0xFFFFFFF0u},                              // unknown handle
        {0, sizeof block, korin::addr32(&block, sizeof block)},      // bad marker
        {1, 8, korin::addr32(&block, sizeof block)},                 // wrong length
        {1, sizeof block, korin::addr32(&block, 4)},                 // buffer too short
    };
    for (const auto& c : cases) {
        korin::cam_stamp_desc d{c.one, c.length, c.addr};
        // Cleared for each case, so an EINVAL left by the one before cannot make this one pass.
        errno = 0;
        EXPECT_EQ(dev::ioctl(hal_capture_fd(0), korin::CAM_SET_GPS, &d), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_FALSE(CaptureHub::current()->stamps(0).has_gps);
}

TEST_F(HalCapture, OverlayTypesZeroToThreeAreSentOthersRefused) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    // A 4:2:0 strip: 1280 * 30 = 38,400 luma bytes followed by 19,200 chroma bytes, 57,600 in
    // total. Luma is 0 and chroma the neutral 128, so the single 255 at index 5 is easy to find in
    // the driver's copy.
    std::vector<uint8_t> strip(1280 * 30 * 3 / 2, 128);
    std::fill(strip.begin(), strip.begin() + 1280 * 30, 0);
    strip[5] = 255;
    EXPECT_EQ(hal_capture_osd_blend(1, 4, 60, 200, 1280, 30, strip.data()), -1);
    EXPECT_EQ(hal_capture_osd_blend(1, -1, 60, 200, 1280, 30, strip.data()), -1);
    for (int type = 0; type < 4; ++type)
        EXPECT_EQ(hal_capture_osd_blend(1, type, 60, 200 + type, 1280, 30, strip.data()), 0) << type;
    // The type selects the overlay slot. Type 3 was sent with y = 200 + 3, so 203 shows that this
    // slot holds its own request and not another type's.
    const auto o = CaptureHub::current()->overlay(3);
    ASSERT_TRUE(o.set);
    EXPECT_EQ(o.record.mode, 1u);
    EXPECT_EQ(o.record.x, 60u);
    EXPECT_EQ(o.record.y, 203u);
    EXPECT_EQ(o.record.width, 1280u);
    EXPECT_EQ(o.record.height, 30u);
    ASSERT_EQ(o.pixels.size(), strip.size());
    EXPECT_EQ(o.pixels[5], 255);
    // The strip was copied: later changes of the buffer do not reach it.
    strip[5] = 0;
    EXPECT_EQ(CaptureHub::current()->overlay(3).pixels[5], 255);
    // A strip larger than the buffer behind its address is refused.
    korin::cam_overlay_record r{1, 0, 0, 1280, 30, korin::addr32(strip.data(), 100)};
    errno = 0;
    EXPECT_EQ(dev::ioctl(hal_capture_fd(0), korin::CAM_OVERLAY_3, &r), -1);
    EXPECT_EQ(errno, EFAULT);
}

TEST_F(HalCapture, DebugAndRestartRequests) {
    auto table = small_table();
    ASSERT_EQ(hal_capture_init(2, table.data()), 0);
    EXPECT_EQ(hal_capture_set_debug(1), 0);
    // One debug call reaches the four channels, though it names none.
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(CaptureHub::current()->debug(ch), 1u);
    hal_capture_set_debug(0);
    EXPECT_EQ(CaptureHub::current()->debug(3), 0u);
    EXPECT_EQ(hal_capture_prepare_restart(), 0);
    EXPECT_EQ(CaptureHub::current()->restart_requests(), 1);
}

using HalCaptureDeathTest = HalCapture;

// The threadsafe style runs the test again from the start in a new process, so the failing driver
// is registered there too. That driver returns null with errno set, and the child must exit with
// code 1 and print the expected text on stderr. GoogleTest runs suites whose names end in
// DeathTest before the others.
TEST_F(HalCaptureDeathTest, ACaptureDeviceThatDoesNotOpenEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    dev::register_driver("/dev/video3", [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        errno = ENODEV;
        return nullptr;
    });
    auto table = small_table();
    EXPECT_EXIT(hal_capture_init(2, table.data()), ::testing::ExitedWithCode(1), "CAMERA Driver Open");
}

TEST_F(HalCaptureDeathTest, AMultiplexerThatDoesNotOpenEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The capture devices keep their working drivers here, so the exit has to come from the
    // multiplexer, as the expected message confirms.
    dev::register_driver(korin::MUX_PATH, [](const std::string&, int) -> std::unique_ptr<dev::Driver> {
        errno = ENODEV;
        return nullptr;
    });
    auto table = small_table();
    EXPECT_EXIT(hal_capture_init(2, table.data()), ::testing::ExitedWithCode(1), "NC_MUX Driver Open");
}

}  // namespace
