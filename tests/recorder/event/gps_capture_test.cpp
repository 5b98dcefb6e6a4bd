// The GPS block handed to the capture stand-in through the platform layer:
// the frame headers carry the fix's true date.
#include "recorder/event/event.gps.h"
#include "tests/hal/korin/media_board.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

class GpsCapture : public media_test::MediaBoard {};

TEST_F(GpsCapture, StampCarriesTheTrueMonthAndTheHemispheres) {
    ::setenv("TZ", "UTC", 1);  // the platform layer converts the fields as local time
    ::tzset();
    auto table = media_test::small_table();
    ASSERT_EQ(hal_capture_init(1, table.data()), 0);
    gps_capture_info c{};
    c.hour = 23;
    c.minute = 59;
    c.second = 58;
    c.day = 31;
    c.month = 11;  // December, 0 to 11 in the receiver's record
    c.year = 26;
    c.latitude = -37.78f;
    c.north = 0;
    c.longitude = 175.31f;
    c.east = 1;
    c.speed = 42.5f;
    ASSERT_EQ(gps_capture_to_hal(c), 0);

    const auto s = board_media::CaptureHub::current()->stamps(0);
    ASSERT_TRUE(s.has_gps);
    struct tm t {};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 31;
    t.tm_hour = 23;
    t.tm_min = 59;
    t.tm_sec = 58;
    EXPECT_EQ(s.gps.time, static_cast<uint32_t>(timegm(&t)));
    EXPECT_EQ(s.gps.dir_status & 0x3, 0);         // south
    EXPECT_EQ((s.gps.dir_status >> 2) & 0x3, 1);  // east
    EXPECT_FLOAT_EQ(s.gps.speed, 42.5f);
    EXPECT_FLOAT_EQ(s.gps.lati, -37.78f);
    EXPECT_FLOAT_EQ(s.gps.longi, 175.31f);
}

}  // namespace
