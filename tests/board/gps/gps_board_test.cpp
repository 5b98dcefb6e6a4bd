// The whole device on the simulated board with the GPS peer driving: the
// launcher runs the recorder for a while, then the board root is examined.
#include "common/board_clock.h"
#include "common/fsh.h"
#include "recorder/event/event.gps.h"
#include "tests/support/board_root.h"
#include "tests/support/media_probe.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Stamp {
    float speed, lat, lon;
    uint32_t time;
    uint8_t dir;
};

// The GPS parts of the frame headers in a recording.
std::vector<Stamp> stamps_of(const fs::path& avi) {
    std::vector<Stamp> out;
    for (const FSH& h : testing_board::frame_headers(avi)) out.push_back({h.gps.speed, h.gps.lati, h.gps.longi, h.gps.time, h.gps.dir});
    return out;
}

TEST(GpsOnTheBoard, ClockSetOnceAndRecordingsCarryTheFix) {
    testing_board::BoardRoot board;
    const time_t host_before = std::time(nullptr);
    struct timespec mono_before {};
    clock_gettime(CLOCK_MONOTONIC, &mono_before);
    ASSERT_EQ(testing_board::run_program(
                  {BOARD_LAUNCHER, "--install", DASHCAM_INSTALL, "--recorder-only", "--root", board.path(), "--duration", "22"},
                  "/dev/null", "", 300000),
              0);

    // The board's clock moved by the receiver's time and the zone; the
    // host's clock went on as before.
    struct timespec mono_after {};
    clock_gettime(CLOCK_MONOTONIC, &mono_after);
    const double host_step = std::difftime(std::time(nullptr), host_before);
    EXPECT_NEAR(host_step, mono_after.tv_sec - mono_before.tv_sec, 2);
    const auto commands = board.log_lines("commands.log");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "hwclock -w"), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "/bin/echo 0 > /sys/devices/platform/report/gps"), 1);
    bclock::set_source(nullptr);
    const long offset = static_cast<long>(bclock::now() - std::time(nullptr));
    bool a_zone = false;
    for (int i = 0; i < GPS_TIMEZONES; ++i) a_zone = a_zone || std::labs(offset - gps_timezone_offset(i)) <= 2;
    EXPECT_TRUE(a_zone) << "board clock off the host's by " << offset << " s";
    EXPECT_NE(offset, 0);

    // Recordings after the fix: headers with the drive's position and UTC
    // time (true month), and a speed once the car moves.
    std::vector<Stamp> stamps;
    for (const auto& e : fs::directory_iterator(board.host("/mnt/SD0/NORMAL"))) {
        auto s = stamps_of(e.path());
        stamps.insert(stamps.end(), s.begin(), s.end());
    }
    ASSERT_GT(stamps.size(), 100u);
    int positioned = 0, moving = 0;
    for (const auto& s : stamps) {
        if (std::fabs(s.lat - 37.5665f) > 0.05f || std::fabs(s.lon - 126.978f) > 0.05f) continue;
        ++positioned;
        EXPECT_EQ(s.dir & 0x0F, 0x05) << "north and east";
        EXPECT_NEAR(static_cast<double>(s.time), static_cast<double>(host_before), 40);
        if (s.speed > 1) ++moving;
    }
    EXPECT_GT(positioned, 100);
    EXPECT_GT(moving, 10);

    // The text overlay is part of the front video: a decoded frame has the
    // strip's lit glyph pixels where the line is drawn (x 60, 40 rows above
    // the bottom, 16 rows of glyphs) and the picture elsewhere.
    fs::path newest;
    for (const auto& e : fs::directory_iterator(board.host("/mnt/SD0/NORMAL")))
        if (e.path().extension() == ".avi" && (newest.empty() || fs::file_size(e.path()) > fs::file_size(newest)))
            newest = e.path();
    ASSERT_FALSE(newest.empty());
    const std::string size = testing_board::run_capture("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                                     newest.string() + "'");
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(size.c_str(), "%d,%d", &w, &h), 2) << size;
    const std::string png = board.host("/front_frame.png");
    const std::string gray = testing_board::run_capture("ffmpeg -nostdin -v error -i '" + newest.string() +
                                     "' -map 0:v:0 -vf \"select=gte(n\\,45)\" -frames:v 1 -f rawvideo -pix_fmt gray -");
    testing_board::run_capture("ffmpeg -nostdin -v error -y -i '" + newest.string() + "' -map 0:v:0 -vf \"select=gte(n\\,45)\" -frames:v 1 '" +
            png + "'");
    ASSERT_EQ(gray.size(), static_cast<size_t>(w) * h);
    // DASHCAM_SCREENSHOT_DIR keeps the frame for a person to look at.
    if (const char* dir = std::getenv("DASHCAM_SCREENSHOT_DIR")) {
        std::error_code ec;
        fs::copy_file(png, fs::path(dir) / "front_frame_with_overlay.png", fs::copy_options::overwrite_existing, ec);
    }
    auto lit_in = [&](int x0, int y0, int width, int rows) {
        int lit = 0;
        for (int y = y0; y < y0 + rows; ++y)
            for (int x = x0; x < x0 + width; ++x) lit += static_cast<uint8_t>(gray[static_cast<size_t>(y) * w + x]) > 235;
        return lit;
    };
    const int text = lit_in(60, h - 40, 16 * 30, 16);
    const int above = lit_in(60, h - 120, 16 * 30, 16);  // asphalt, same width
    EXPECT_GT(text, 300) << "no overlay text in " << newest << " (see " << png << ")";
    EXPECT_LT(above, text / 4);
}

}  // namespace
