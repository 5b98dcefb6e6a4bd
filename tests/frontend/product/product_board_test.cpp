// The production-test screen on the whole simulated board: the card holds
// PRODUCT.cfg and the front sensor's trigger attribute holds what the sensor
// answered at start. The board viewer's picture is checked against the
// screen's dialog file drawn with the texts the checklist must reach: the
// front-sensor row by the trigger value, both versions, the acceleration
// sensor, the ACC line and temperature from the microcontroller's status
// frames, and the GPS time once the receiver had a fix (the board's clock,
// in the user's zone). The drive row also runs the audio test (the board
// microphone's tone recorded, sox) and every row ends with the exit button's
// power-off. Every wait is bounded and takes its truth from the board.
#include "common/board_clock.h"
#include "common/board_fs.h"
#include "tests/support/process.h"
#include "tests/support/screen_picture.h"
#include "tests/support/touch_board.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

namespace {

using namespace testing_board;

struct Row {
    const char* trigger;       // the attribute's content
    const char* camText;       // what "cam_label" shows
    std::optional<gui::Color> camColour;  // set by the screen; none: the dialog's own
    bool drive;                // GPS fix, ACC off and 41.5 degC, and the audio test
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << "trigger " << std::string(r.trigger, std::strcspn(r.trigger, "\n"));
}

const Row kRows[] = {
    {"ff\n", "PRODUCT_FCAM_BLACK1", gui::Color{0, 0, 255, 255}, true},
    {"1\n", "PRODUCT_FCAM_BLACK0", std::nullopt, false},
    {"0\n", "PRODUCT_FCAM_BLACK2", gui::Color{255, 0, 0, 255}, false},
};

// Pixels two drawings of the same screen may differ by (edge smoothing).
constexpr int kNoise = 12;
// The default tiny storage's zone (index 83): UTC+9.
constexpr long kZoneSeconds = 9 * 3600;

std::string clockText(time_t t) {
    struct tm tm {};
    gmtime_r(&t, &tm);  // the board's clock keeps local time
    char s[32];
    std::snprintf(s, sizeof s, "%4d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                  tm.tm_min, tm.tm_sec);
    return s;
}

class ProductBoard : public TouchBoard, public ::testing::WithParamInterface<Row> {
protected:
    ProductBoard() : TouchBoard("frontend-product") {}

    // Waits (bounded) for the launcher to end by itself.
    bool waitLauncher(int boundSeconds) { return waitLauncherEnd(boundSeconds); }
};

TEST_P(ProductBoard, ChecklistShowsTheBoardAndExitPowersOff) {
    const Row& row = GetParam();
    fs::create_directories(root / "mnt/SD0");
    fs::create_directories(root / "sys/devices/platform/i2c-gpio.2/i2c-2/2-0024");
    std::ofstream(root / "mnt/SD0/PRODUCT.cfg") << "";
    std::ofstream(root / "sys/devices/platform/i2c-gpio.2/i2c-2/2-0024/trigger") << row.trigger;
    start(row.drive ? "0 micom acc 0\n0 micom temperature 41.5\n" : "0 gps silence\n", 90);
    ASSERT_NE(waitLog("production test mode (/mnt/SD0/PRODUCT.cfg)", 0, 60), std::string::npos);
    // The board's clock, as the board's programs read it.
    ::setenv("BOARD_ROOT", root.c_str(), 1);
    bfs::reload_root();

    DialogPicture want(INSTALL_DIR, "Korea", 1);
    gui::Window* main = want.load("share/script/main.xml");
    ASSERT_NE(want.load("share/script/product/main_menu.xml", main), nullptr);
    want.setText("cam_label", row.camText);
    if (row.camColour) want.setColour("cam_label", *row.camColour);
    want.setText("version_label", "V1.125");
    want.setText("m3version_label", "V1.07");  // the microcontroller peer's firmware
    want.setText("volt_label", row.drive ? "LOW" : "HI");
    want.setText("temp_label", row.drive ? "T:41.5" : "T:30.0");
    for (const char* shown : {"cam", "version", "gsensor", "volt", "temp"}) want.setVisible(shown, true);
    want.setVisible("time", row.drive);
    const Area timeArea = want.area("time_label");

    // The screen reaches the checklist's state: the viewer's picture equals
    // the dialog drawn so, the GPS time one of the last seconds of the
    // board's clock.
    const fs::path png = dir / "product.png";
    Picture shot, expected;
    int off = -1;
    std::string shownTime;
    for (int i = 0; i < 120 && off != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        shot = viewScreen(VIEWER_PATH, root.string(), png.string());
        // Set, the board's clock runs in the user's zone, hours off the
        // receiver's UTC. Read once the picture is taken: a clock still not
        // set then was not set while the screen was drawn.
        const bool clockSet = std::labs(static_cast<long>(bclock::now() - std::time(nullptr))) > 3600;
        const time_t now = bclock::now();
        ASSERT_FALSE(shot.empty()) << "the viewer made no picture";
        int best = -1;
        for (int back = row.drive ? -1 : 0; back <= (row.drive ? 3 : 0); ++back) {
            if (row.drive) want.setText("time_label", clockText(now - back));
            Picture p = want.draw();
            int n = differing(p, shot);
            if (best < 0 || n < best) {
                best = n, expected = p;
                if (row.drive) shownTime = clockText(now - back);
            }
        }
        off = best <= kNoise ? 0 : best;
        // Before the GPS set the clock no time is shown.
        if (!clockSet) {
            want.setVisible("time", false);
            want.setText("time_label", "");
            const Picture none = want.draw();
            want.setVisible("time", row.drive);
            const int inTime = differing(shot, none, want.area("time")) + differing(shot, none, timeArea);
            // Judged once the checklist is drawn: a screen not yet drawn
            // differs everywhere, the time's place included.
            if (differing(shot, none) - inTime <= kNoise) {
                EXPECT_LE(inTime, kNoise) << "a time shown before the clock was set";
            }
        }
    }
    if (off != 0) {
        std::string rows;
        for (const char* name : {"cam_label", "version_label", "m3version_label", "gsensor", "volt_label",
                                 "temp_label", "time", "time_label"})
            rows += std::string(" ") + name + " " + std::to_string(differing(expected, shot, want.area(name)));
        FAIL() << "the screen never matched the dialog (kept " << png << "); pixels off by widget:" << rows;
    }
    if (row.drive) {
        // The clock was set to the receiver's UTC in the user's zone, on the
        // board only.
        const long ahead = static_cast<long>(bclock::now() - std::time(nullptr));
        EXPECT_NEAR(ahead, kZoneSeconds, 120) << shownTime;
        // The text colour of the blue row is the screen's own choice, not
        // the dialog's green.
        EXPECT_GT(countColour(shot, want.area("cam_label"), 0x0000FF), 20);
        EXPECT_EQ(countColour(shot, want.area("cam_label"), 0x00FF00), 0);
    }

    const auto b = buttons("product/main_menu.xml");
    if (row.drive) {
        // The audio test: recorded while the clip played, then played back;
        // the button's label says which step runs and comes back at the end.
        touch(b.at("audio"));
        const Area audioArea = want.area("audio_label");
        auto labelIs = [&](const Picture& p, const char* text) {
            want.setText("audio_label", text);
            return differing(want.draw(), p, audioArea) <= kNoise;
        };
        bool stepShown = false, back = false;
        for (int i = 0; i < 200 && !back; ++i) {
            const Picture p = viewScreen(VIEWER_PATH, root.string(), png.string());
            if (labelIs(p, "PRODUCT_AUDIO_RECORD") || labelIs(p, "PRODUCT_AUDIO_PLAY")) stepShown = true;
            else if (stepShown && labelIs(p, "PRODUCT_AUDIO")) back = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(stepShown) << "the audio test's steps never shown";
        ASSERT_TRUE(back) << "the audio test never ended on screen";
        const std::string cmds = readFile(root / "log/commands.log");
        const auto clip = cmds.find("aplay -Dplug:tcc -t raw -r 22050 -f S16_LE ./share/sound/002.pcm");
        ASSERT_NE(clip, std::string::npos) << cmds;
        EXPECT_NE(cmds.find("arecord -Dplug:tcc -d2 -traw -r22050 -fS16_LE"), std::string::npos) << cmds;
        // The commands name the device's file; the board keeps it under its root.
        EXPECT_NE(cmds.find("arecord -Dplug:tcc -d2 -traw -r22050 -fS16_LE /tmp/test.pcm\n"), std::string::npos)
            << cmds;
        EXPECT_NE(cmds.find("aplay -Dplug:tcc -t raw -r 22050 -f S16_LE /tmp/test.pcm\n", clip), std::string::npos)
            << cmds;
        EXPECT_EQ(cmds.find(root.string()), std::string::npos) << cmds;
        const fs::path rec = root / "tmp/test.pcm";
        ASSERT_TRUE(fs::exists(rec));
        EXPECT_EQ(fs::file_size(rec), 2u * 22050 * 2);
        // The board microphone's tone is in the recording (sox's own analysis).
        const std::string stat = run_capture("sox -t raw -r 22050 -e signed -b 16 -c 1 '" + rec.string() +
                                             "' -n stat 2>&1");
        auto at = stat.find("RMS     amplitude:");
        ASSERT_NE(at, std::string::npos) << stat;
        EXPECT_GT(std::atof(stat.c_str() + at + 18), 0.05);
        at = stat.find("Rough   frequency:");
        ASSERT_NE(at, std::string::npos);
        EXPECT_GT(std::atof(stat.c_str() + at + 18), 200);
    }

    // The exit button's power-off frame reaches the microcontroller, which
    // cuts the power; the launcher sees the board off.
    touch(b.at("exit"));
    ASSERT_TRUE(waitLauncher(60)) << log();
    const std::string micom = readFile(root / "log/micom.log");
    EXPECT_NE(micom.find("poweroff"), std::string::npos) << micom;
    EXPECT_EQ(micom.find("unknown command"), std::string::npos) << micom;
    EXPECT_NE(readFile(root / "var/power").find("off"), std::string::npos);
    EXPECT_NE(log().find("GPS OPEN SUCCESS"), std::string::npos);
    // No system controller runs in this mode: the link's lines carry the
    // production screen's tag.
    EXPECT_NE(log().find("ProductCtrl:serial_m3poweroff"), std::string::npos) << log();
    EXPECT_EQ(log().find(" SysCtrl:"), std::string::npos) << log();
}

std::string rowName(const ::testing::TestParamInfo<Row>& info) {
    static const char* const names[] = {"ff", "one", "zero"};
    return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(Trigger, ProductBoard, ::testing::ValuesIn(kRows), rowName);

}  // namespace
