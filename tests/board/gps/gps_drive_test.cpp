/*
 * Feeds the sentences that board_gps makes back through the NMEA decoder and compares the decoded
 * fix with the drive point they came from. The first test keeps one gps_info over all cycles, so
 * each sentence adds to what earlier ones set, and it steps the drive after a cycle is checked.
 * The others look at the loss cycle, the state a scenario gives at a time, and how a log is cut
 * into cycles.
 */
#include "board/gps/gps_drive.h"
#include "common/nmea/nmea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

// Cuts at the first CR, since the checksum and the decoder are given sentences without the line
// ending.
std::string strip(const std::string& s) { return s.substr(0, s.find('\r')); }

TEST(GpsDrive, CyclesAreIntactSentencesOfAMovingCar) {
    board_gps::Drive drive;
    gps_info g{};
    const time_t start = 1779006600;  // 2026-05-17 08:30:00 UTC
    double last_fix = 0, distance = 0, max_speed = 0;
    double lat = drive.point().latitude, lon = drive.point().longitude;
    for (int s = 0; s < 300; ++s) {
        const auto cycle = board_gps::fix_cycle(drive.point(), start + s);
        ASSERT_EQ(cycle.size(), 3u);
        // Overwritten by each sentence, so after the loop it holds the mask of the last one,
        // cycle[2].
        gps_mask_t rmc = 0;
        for (const auto& line : cycle) {
            ASSERT_EQ(line.substr(line.size() - 2), "\r\n");
            ASSERT_TRUE(nmea_checksum_ok(strip(line))) << line;
            rmc = nmea_decode_sentence(strip(line), &g);
        }
        ASSERT_NE(rmc & NMEA_TIME, 0u) << cycle[2];
        EXPECT_DOUBLE_EQ(g.fix_time, static_cast<double>(start + s));
        if (s > 0) {
            EXPECT_DOUBLE_EQ(g.fix_time - last_fix, 1.0);
        }
        last_fix = g.fix_time;
        EXPECT_EQ(g.status, GPS_STATUS_FIX);
        EXPECT_EQ(g.mode, GPS_MODE_3D);
        EXPECT_NEAR(g.speed, drive.point().speed_kmh, 0.01);
        EXPECT_NEAR(g.latitude, drive.point().latitude, 1e-6);
        EXPECT_NEAR(g.longitude, drive.point().longitude, 1e-6);
        max_speed = std::max(max_speed, g.speed);
        // A degree of latitude is about 111320 m; a degree of longitude shrinks by cos(lat), to
        // half at 60 degrees.
        distance += std::hypot(g.latitude - lat, (g.longitude - lon) * std::cos(lat * M_PI / 180)) * 111320;
        lat = g.latitude;
        lon = g.longitude;
        drive.step();
    }
    EXPECT_GT(max_speed, 70);
    EXPECT_GT(distance, 2000);  // metres in five minutes
}

TEST(GpsDrive, LossCycleHasNoFix) {
    gps_info g{};
    // Starts from a 3D fix, so the no-fix values below can only come from decoding.
    g.status = GPS_STATUS_FIX;
    g.mode = GPS_MODE_3D;
    for (const auto& line : board_gps::loss_cycle(1779006600)) {
        ASSERT_TRUE(nmea_checksum_ok(strip(line))) << line;
        nmea_decode_sentence(strip(line), &g);
    }
    EXPECT_EQ(g.status, GPS_STATUS_NO_FIX);
    EXPECT_EQ(g.mode, GPS_MODE_NO_FIX);
    EXPECT_EQ(g.latitude, 0);
}

TEST(GpsDrive, ScenarioSwitchesTheState) {
    // An event counts from its own second, and "acc off" at 9 leaves the GPS state at fix.
    const auto events = board_scenario::parse("2 gps loss\n5 gps silence\n7.5 gps fix\n9 acc off\n");
    EXPECT_EQ(board_gps::state_at(events, 0), board_gps::State::fix);
    EXPECT_EQ(board_gps::state_at(events, 2), board_gps::State::loss);
    EXPECT_EQ(board_gps::state_at(events, 6), board_gps::State::silence);
    EXPECT_EQ(board_gps::state_at(events, 8), board_gps::State::fix);
    EXPECT_EQ(board_gps::state_at(events, 10), board_gps::State::fix);
}

TEST(GpsDrive, LogPlayerGivesOneCycleUpToEachRmcAndStartsAgain) {
    board_gps::LogPlayer p("# a receiver\n$GPGGA,1*00\n$GPRMC,1*00\r\n\n$GPGSA,2*00\n$GPRMC,2*00\n");
    EXPECT_EQ(p.next_cycle(), (std::vector<std::string>{"$GPGGA,1*00\r\n", "$GPRMC,1*00\r\n"}));
    EXPECT_EQ(p.next_cycle(), (std::vector<std::string>{"$GPGSA,2*00\r\n", "$GPRMC,2*00\r\n"}));
    EXPECT_EQ(p.next_cycle(), (std::vector<std::string>{"$GPGGA,1*00\r\n", "$GPRMC,1*00\r\n"}));
    EXPECT_TRUE(board_gps::LogPlayer("# nothing\n").empty());
}

}  // namespace
