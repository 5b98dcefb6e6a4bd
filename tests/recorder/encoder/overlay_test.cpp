/*
 * Follows the overlay from a formatted text line, through glyphs in a strip of pixels, to the
 * blend request. Line, font and render tests call one stage each; the pass tests run a whole
 * overlay_pass() with a recording sink in place of the capture driver. Two more tests start the
 * overlay thread and let ffmpeg read a rendered strip back. The sink and the attached segment stay
 * set between calls, so the tests that set them clear both at the end.
 */
#include "recorder/encoder/encoder.overlay.h"
#include "recorder/encoder/encoder.video.h"
#include "recorder/system/system.config.h"
#include "recorder/system/system.device.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <cstdlib>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <string>
#include <vector>

// posix_spawnp takes the environment as an argument, and POSIX leaves the declaration of environ
// to the program.
extern char** environ;

namespace {

// Takes calendar numbers and shifts them to the bases of struct tm, years from 1900 and months
// from 0: 2026 and 5 become 126 and 4. The remaining fields stay zero.
struct tm at(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

// The date and time are fixed, so only segment, fix and speed vary. Each call also checks that the
// returned count is the length of the string.
std::string format(const overlay_info* seg, int valid, double speed) {
    char line[OVERLAY_LINE_MAX + 1];
    const int n = overlay_format_line(line, sizeof line, seg, at(2026, 5, 17, 8, 30, 5), valid, speed);
    EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
    return line;
}

// The struct starts zeroed and strncpy stops one byte short of the end, so the text stays
// terminated however long the input is.
overlay_info segment(const char* text) {
    overlay_info s{};
    std::strncpy(s.text, text, sizeof(s.text) - 1);
    return s;
}

TEST(OverlayLine, WithAndWithoutAFix) {
    const overlay_info seg = segment("V1.125   12.0V MIC ON");
    EXPECT_EQ(format(&seg, 1, 63.4), "  V1.125   12.0V MIC ON   2026/05/17    08:30:05   63km/h    QM4170");
    // Three spaces, 63km/h and four spaces make 13 characters, and so do three spaces, ---km/h and
    // three spaces: QM4170 starts in the same column with or without a fix.
    EXPECT_EQ(format(&seg, 0, 63.4), "  V1.125   12.0V MIC ON   2026/05/17    08:30:05   ---km/h   QM4170");
}

TEST(OverlayLine, SpeedIsTruncatedRightAlignedAndBounded) {
    const overlay_info seg = segment("X");
    // The fraction is cut, not rounded: 7.9 shows 7 and 120.99 shows 120. Three columns hold 0 to
    // 999, so values outside are clamped, and NaN, which has no integer value, shows as 0.
    const std::vector<std::pair<double, std::string>> cases = {
        {7.9, "  7km/h"}, {0.0, "  0km/h"}, {120.99, "120km/h"}, {-3.0, "  0km/h"},
        {NAN, "  0km/h"}, {1e12, "999km/h"}, {INFINITY, "999km/h"},
    };
    for (const auto& [speed, shown] : cases) {
        const std::string line = format(&seg, 1, speed);
        EXPECT_NE(line.find(" " + shown + "    QM4170"), std::string::npos) << speed << ": " << line;
    }
    EXPECT_EQ(overlay_speed_value(7.9), 7);
    EXPECT_EQ(overlay_speed_value(NAN), 0);
}

TEST(OverlayLine, UnterminatedSegmentTextIsCut) {
    overlay_info seg{};
    std::memset(seg.text, 'A', sizeof(seg.text));  // no terminator at all
    seg.speed = 0x42424242;
    const std::string line = format(&seg, 0, 0);
    // Two leading spaces, 31 characters of text, then three spaces: the cut comes at 31 even
    // though the array holds no terminator.
    EXPECT_EQ(line.substr(0, 2 + 31 + 3), "  " + std::string(31, 'A') + "   ");
    EXPECT_LE(line.size(), OVERLAY_LINE_MAX);
    // Without a segment the two leading and three following spaces meet, so the first digit of the
    // year comes sixth.
    EXPECT_EQ(format(nullptr, 0, 0).substr(0, 6), "     2");  // no segment: no text
}

// A slot is the ASCII code minus 32: '0' is 48 and gets 16, '_' is 95 and gets 63. The letters k,
// m, h and u borrow the slots of > ? @ and _, so those four signs come out as letters.
TEST(OverlayFont, SlotsAndSubstitutions) {
    EXPECT_EQ(overlay_glyph_slot(' '), 0);
    EXPECT_EQ(overlay_glyph_slot('0'), 16);
    EXPECT_EQ(overlay_glyph_slot('A'), 33);
    EXPECT_EQ(overlay_glyph_slot('_'), 63);
    EXPECT_EQ(overlay_glyph_slot('k'), overlay_glyph_slot('>'));
    EXPECT_EQ(overlay_glyph_slot('m'), overlay_glyph_slot('?'));
    EXPECT_EQ(overlay_glyph_slot('h'), overlay_glyph_slot('@'));
    EXPECT_EQ(overlay_glyph_slot('u'), overlay_glyph_slot('_'));
    // These codes lie outside 32 to 95 and have no substitute. '\x1f' is just below the first slot
    // and '`', 96, just above the last.
    for (char c : {'a', 'z', '~', '\x7f', '\x1f', '`'}) EXPECT_EQ(overlay_glyph_slot(c), -1) << int(c);
}

// Counts pixels of value 255 in a box whose x1 and y1 are exclusive. Rows are OVERLAY_STRIP_WIDTH
// bytes long and cells 16 pixels wide, so character n starts at x = 16 * n.
int lit(const uint8_t* strip, int x0, int x1, int y0, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += strip[y * OVERLAY_STRIP_WIDTH + x] == 255;
    return n;
}

TEST(OverlayRender, GlyphsInTheirCellsAndNothingElse) {
    // Neither plane may hold a 7 afterwards, so any byte the renderer leaves alone fails the loops
    // below.
    std::vector<uint8_t> strip(OVERLAY_BUFFER_SIZE, 7);
    overlay_render_line(" 8 a@h", strip.data());
    for (size_t i = 0; i < OVERLAY_LUMA_SIZE; ++i)
        ASSERT_TRUE(strip[i] == 0 || strip[i] == 255) << i;
    // Behind the luma come the chroma bytes, where 128 is neutral and gives no colour.
    for (size_t i = OVERLAY_LUMA_SIZE; i < OVERLAY_STRIP_SIZE; ++i) ASSERT_EQ(strip[i], 128) << i;
    EXPECT_EQ(lit(strip.data(), 0, 16, 0, 30), 0);          // space
    EXPECT_GT(lit(strip.data(), 16, 32, 0, 16), 20);        // '8'
    EXPECT_EQ(lit(strip.data(), 48, 64, 0, 30), 0);         // 'a' is outside the table
    const int at_sign = lit(strip.data(), 64, 80, 0, 16);   // '@' is drawn as h
    EXPECT_GT(at_sign, 10);
    EXPECT_EQ(at_sign, lit(strip.data(), 80, 96, 0, 16));
    EXPECT_EQ(lit(strip.data(), 96, OVERLAY_STRIP_WIDTH, 0, 30), 0);  // after the line
    EXPECT_EQ(lit(strip.data(), 0, OVERLAY_STRIP_WIDTH, 16, 30), 0);  // bottom rows stay dark
}

TEST(OverlayRender, ALineLongerThanTheStripNeverWraps) {
    std::vector<uint8_t> one(OVERLAY_BUFFER_SIZE), many(OVERLAY_BUFFER_SIZE);
    overlay_render_line("8", one.data());
    const int per_cell = lit(one.data(), 0, 16, 0, 16);
    overlay_render_line(std::string(127, '8').c_str(), many.data());
    // A width of 1280 holds 1280 / 16 = 80 cells, so 47 of the 127 characters are dropped. The
    // total must be exactly that of the cells that fit.
    EXPECT_EQ(lit(many.data(), 0, OVERLAY_STRIP_WIDTH, 0, 16), per_cell * OVERLAY_CELLS);
    EXPECT_EQ(lit(many.data(), 0, OVERLAY_STRIP_WIDTH, 16, 30), 0);
}

// Holds what the last blend request carried. The sink is a plain function without a context
// argument, so the record has to be global.
struct Blend {
    int calls = 0, x = 0, y = 0;
    std::vector<uint8_t> strip;
};
Blend g_blend;
int record_blend(const uint8_t* strip, int x, int y) {
    ++g_blend.calls;
    g_blend.x = x;
    g_blend.y = y;
    // Copied, because the caller's buffer is drawn over by the next pass.
    g_blend.strip.assign(strip, strip + OVERLAY_STRIP_SIZE);
    return 0;
}

class OverlayPass : public ::testing::Test {
protected:
    testing_board::BoardRoot board;
    testing_board::VirtualClock clock{1779006605};  // 2026-05-17 08:30:05
    overlay_info seg = segment("V1.125   12.0V MIC ON");
    std::vector<uint8_t> draw = std::vector<uint8_t>(OVERLAY_BUFFER_SIZE),
                         out = std::vector<uint8_t>(OVERLAY_BUFFER_SIZE);

    void SetUp() override {
        g_blend = Blend{};
        overlay_set_blend_sink(record_blend);
        overlay_attach(&seg);
        device_get_info()->frontCamera.enable = 1;
        config_set_resolution(0, 2);
    }
    void TearDown() override {
        // The sink and the segment pointer outlive the fixture while seg is one of its members, so
        // seg must be detached before the fixture is destroyed.
        overlay_set_blend_sink(nullptr);
        overlay_attach(nullptr);
        config_set_gps_fixed(0);
        config_set_gps_speed(0);
    }
};

TEST_F(OverlayPass, PublishesTheSpeedOnlyWithAFixAndBlendsAboveTheBottom) {
    seg.speed = 41;
    config_set_gps_fixed(0);
    config_set_gps_speed(77.7);
    overlay_pass(draw.data(), out.data());
    EXPECT_EQ(seg.speed, 41);  // without a fix the last speed stays
    ASSERT_EQ(g_blend.calls, 1);
    EXPECT_EQ(g_blend.x, 60);
    int w = 0, h = 0;
    ASSERT_EQ(encoder_resolution_size(2, config_get_pal(), &w, &h), 1);
    // The strip starts 40 rows above the bottom edge; being 30 high, it ends 10 rows above it.
    EXPECT_EQ(g_blend.y, h - 40);
    EXPECT_EQ(std::memcmp(g_blend.strip.data(), draw.data(), OVERLAY_STRIP_SIZE), 0);

    // With a fix the same 77.7 is now published, cut to 77.
    config_set_gps_fixed(1);
    overlay_pass(draw.data(), out.data());
    EXPECT_EQ(seg.speed, 77);
}

TEST_F(OverlayPass, PalResolutionTwoPutsTheStripAt536) {
    // TearDown() does not restore this flag, so it is saved here and written back at the end.
    const uint8_t pal = config_get_record()->System.bPAL;
    config_get_record()->System.bPAL = 1;
    // 576 - 40 = 536 for PAL and 480 - 40 = 440 otherwise. A code without a size gives -1.
    EXPECT_EQ(overlay_strip_y(), 536);
    config_get_record()->System.bPAL = 0;
    EXPECT_EQ(overlay_strip_y(), 440);
    config_set_resolution(0, 200);  // not a resolution code
    EXPECT_EQ(overlay_strip_y(), -1);
    config_get_record()->System.bPAL = pal;
}

TEST_F(OverlayPass, MissingFrontCameraOnlySuppressesTheBlend) {
    device_get_info()->frontCamera.enable = 0;
    config_set_gps_fixed(1);
    config_set_gps_speed(33);
    overlay_pass(draw.data(), out.data());
    EXPECT_EQ(g_blend.calls, 0);
    // The speed in the segment is updated even when there is no picture to blend into.
    EXPECT_EQ(seg.speed, 33);
}

TEST_F(OverlayPass, TheLineShowsTheBoardClock) {
    std::vector<uint8_t> expected(OVERLAY_BUFFER_SIZE);
    overlay_render_line("  V1.125   12.0V MIC ON   2026/05/17    08:30:05   ---km/h   QM4170", expected.data());
    overlay_pass(draw.data(), out.data());
    EXPECT_EQ(std::memcmp(draw.data(), expected.data(), OVERLAY_STRIP_SIZE), 0);
}

TEST_F(OverlayPass, TheLineShowsLocalTimeLikeTheFileNames) {
    // A zone nine hours east: the burnt-in time and a recording's name
    // agree on 17:30:05.
    const char* was = std::getenv("TZ");
    // The pointer from getenv may go stale once TZ is changed, so the value is copied. The pointer
    // itself then only tells whether TZ was set at all.
    const std::string saved = was ? was : "";
    ::setenv("TZ", "XST-9", 1);
    ::tzset();
    std::vector<uint8_t> expected(OVERLAY_BUFFER_SIZE);
    overlay_render_line("  V1.125   12.0V MIC ON   2026/05/17    17:30:05   ---km/h   QM4170", expected.data());
    overlay_pass(draw.data(), out.data());
    // The result is kept and TZ put back before it is checked, so the changed zone does not reach
    // other tests.
    const bool same = std::memcmp(draw.data(), expected.data(), OVERLAY_STRIP_SIZE) == 0;
    if (was) ::setenv("TZ", saved.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
    EXPECT_TRUE(same);
}

}  // namespace

namespace {

TEST(OverlayThread, WaitsForTheEncoderAndEndsOnRequest) {
    testing_board::BoardRoot board;
    overlay_info seg = segment("T");
    g_blend = Blend{};
    overlay_set_blend_sink(record_blend);
    overlay_attach(&seg);
    device_get_info()->frontCamera.enable = 1;
    ASSERT_EQ(EncoderVideoIsRunning(), 0);
    ASSERT_EQ(init_overlay_manager(), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    EXPECT_EQ(g_blend.calls, 0);  // nothing is drawn before encoding runs
    // The request to end must come before the join, which would otherwise wait for a thread nobody
    // told to stop. Sink and segment are cleared only after it, because the thread may use both
    // until then and seg lives on this stack.
    deinit_overlay_manager();
    overlay_manager_join();
    overlay_set_blend_sink(nullptr);
    overlay_attach(nullptr);
}

}  // namespace

namespace {

// Runs a program with its output thrown away; its exit status.
int run_quiet(std::vector<std::string> args) {
    // The pointers lead into args, which is taken by value: the strings are writable and last
    // until the child has ended. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns an error number; there is no child to wait for then.
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The strip as a picture (overlay_strip.png in the test's build folder, for
// a person to look at), read back by ffmpeg: the text is where it was drawn.
TEST(OverlayPicture, FfmpegReadsTheStripAsDrawn) {
    std::vector<uint8_t> strip(OVERLAY_BUFFER_SIZE);
    overlay_render_line("  V1.125   12.0V MIC ON   2026/05/17    08:30:05   63km/h    QM4170", strip.data());
    const std::string dir = OVERLAY_OUTPUT_DIR;
    const std::string raw = dir + "/overlay_strip.yuv", png = dir + "/overlay_strip.png",
                      back = dir + "/overlay_strip.gray";
    {
        // The inner block closes and so flushes the stream before ffmpeg opens the file.
        std::ofstream out(raw, std::ios::binary);
        // One 1280 x 30 yuv420p frame takes 38400 luma and 2 x 9600 chroma bytes, 57600 in all;
        // anything behind the strip in the buffer stays out.
        out.write(reinterpret_cast<const char*>(strip.data()), OVERLAY_STRIP_SIZE);
    }
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-v", "error", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-s", "1280x30",
                         "-i", raw, "-frames:v", "1", "-update", "1", png}),
              0);
    ASSERT_EQ(run_quiet({"ffmpeg", "-y", "-v", "error", "-i", png, "-f", "rawvideo", "-pix_fmt", "gray", back}), 0);
    std::ifstream in(back, std::ios::binary);
    const std::string gray((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(gray.size(), OVERLAY_LUMA_SIZE);
    int lit_pixels = 0, mismatches = 0;
    for (size_t i = 0; i < OVERLAY_LUMA_SIZE; ++i) {
        const bool drawn = strip[i] == 255;
        // Conversion to PNG and back can shift grey levels a little, so pixels are compared as lit
        // or dark, not by value.
        const bool seen = static_cast<uint8_t>(gray[i]) > 128;
        lit_pixels += drawn;
        mismatches += drawn != seen;
    }
    // A blank strip would match its copy too, so the text must have lit a fair number of pixels.
    EXPECT_GT(lit_pixels, 1000);
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
