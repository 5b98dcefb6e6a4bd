// The lane calibration on the whole simulated board, as a driver meets it:
// touches through the touch FIFO open the lane-departure page from the
// system menu and its automatic calibration on an uncalibrated device; the
// bonnet line is moved one step and the calibration started. The real lane
// finder measures the tire track on the board's road scene; the screen then
// stores it, and the recorder takes the region in order and rebuilds its
// lane region from it. board-viewer's picture of the bonnet step is checked
// against the calibration dialogs. Every wait is on what the board's
// programs logged, with a bound.
#include "board/media/display_files.h"
#include "board/media/road_scene.h"
#include "tests/support/dialog_screen.h"
#include "tests/support/touch_board.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

using namespace testing_board;
using namespace testing_screen;

class LdwsBoard : public TouchBoard {
protected:
    LdwsBoard() : TouchBoard("frontend-ldws") {}

    size_t laneFrames() {
        const std::string text = readFile(root / "log/lane_frames.log");
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // Waits for a log line, and notes how many lane frames the scene had
    // drawn by then.
    size_t waitLogNoting(const std::string& what, size_t from, int boundSeconds, size_t* frames) {
        for (int i = 0; i < boundSeconds * 10; ++i) {
            const size_t n = laneFrames();
            const size_t at = log().find(what, from);
            if (at != std::string::npos) {
                *frames = n;
                return at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ADD_FAILURE() << "not logged within " << boundSeconds << " s: " << what;
        return std::string::npos;
    }
    // The columns a lane line takes at a row of the lane finder's frame over
    // the lane frames first..last, widened by widths times the painted
    // line's width on each side.
    std::pair<double, double> lineColumns(double x_m, int row, size_t first, size_t last, double widths) {
        std::istringstream in(readFile(root / "log/lane_frames.log"));
        double lo = 1e9, hi = -1e9, t = 0, lateral = 0;
        for (size_t i = 0; in >> t >> lateral; ++i) {
            if (i < first || i > last) continue;
            double a = 0, b = 0;
            if (!board_media::front_column(400, 240, row, x_m - 0.075, lateral, &a) ||
                !board_media::front_column(400, 240, row, x_m + 0.075, lateral, &b))
                continue;
            const double width = std::fabs(b - a);
            lo = std::min(lo, std::min(a, b) - widths * width);
            hi = std::max(hi, std::max(a, b) + widths * width);
        }
        return {lo, hi};
    }
    // The screen's pixels inside the pieces, against what the dialogs place
    // there: each drawn image seen through the board's alpha blending over
    // whatever video lies beneath. Corners (rounded buttons) are left out.
    int wrongPixels(const std::vector<Piece>& pieces, std::string* where) {
        board_media::FbStateFile state{};
        const std::string s = readFile(root / "dev/fb0.state");
        if (s.size() >= sizeof state) std::memcpy(&state, s.data(), sizeof state);
        const uint32_t a = state.alpha_on ? std::min<uint32_t>(state.alpha_level, 255) : 255;
        const Picture want = expected_screen(0, pieces);
        std::string error;
        const Picture got = viewScreen(BOARD_VIEWER_PROGRAM, root.string(), (dir / "calib.png").string(), &error);
        if (got.w != W || got.h != H) {
            *where = error.empty() ? "no picture" : error;
            return -1;
        }
        int wrong = 0;
        for (const Piece& p : pieces) {
            const int in = p.rect.w >= 20 && p.rect.h >= 20 ? 4 : 0;
            for (int y = p.rect.y + in; y < p.rect.y + p.rect.h - in; ++y)
                for (int x = p.rect.x + in; x < p.rect.x + p.rect.w - in; ++x) {
                    if (x < 0 || y < 0 || x >= W || y >= H) continue;
                    bool ok = true;
                    for (int shift = 0; shift <= 16; shift += 8) {
                        const int u = static_cast<int>((want.at(x, y) >> shift) & 0xFF);
                        const int g = static_cast<int>((got.at(x, y) >> shift) & 0xFF);
                        const int least = (u * static_cast<int>(a)) / 255 - 2;
                        const int most = (u * static_cast<int>(a) + 255 * (255 - static_cast<int>(a))) / 255 + 2;
                        if (g < least || g > most) ok = false;
                    }
                    if (!ok && ++wrong <= 5) {
                        char line[96];
                        std::snprintf(line, sizeof line, " %s (%d,%d) %06x from %06x;", p.name.c_str(), x, y,
                                      got.at(x, y), want.at(x, y));
                        *where += line;
                    }
                }
        }
        return wrong;
    }
    Dialog dialog(const std::string& file) {
        Dialog d;
        EXPECT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/share/script/" + file, 0, 0, &d)) << file;
        for (Piece& p : d.widgets) p.image = std::string(INSTALL_DIR) + "/" + p.image;
        d.window.image = d.window.image.empty() ? "" : std::string(INSTALL_DIR) + "/" + d.window.image;
        return d;
    }
};

int intAfter(const std::string& text, size_t at, const std::string& key) {
    const size_t k = text.find(key, at);
    if (k == std::string::npos) return -1;
    return std::atoi(text.c_str() + k + key.size());
}

TEST_F(LdwsBoard, AutomaticCalibrationOnTheRoadSceneIsStoredAndTheRecorderFollowsIt) {
    auto live = buttons("live.xml"), menu = buttons("menu_main.xml"), system = buttons("menu_system.xml"),
         page = buttons("menu_ldws.xml"), top = buttons("ldws_top.xml"), body = buttons("ldws_body.xml"),
         bar = buttons("ldws_bottom.xml");
    // The scene's lane is scripted, so each frame's place of the car is logged.
    start("0 lane center 1\n", 280);
    ASSERT_NE(waitLog("[NOR FILE  OPEN] /mnt/SD0/NORMAL/", 0, 120), std::string::npos);
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    ASSERT_EQ(stored(144), 0);  // not calibrated

    touch(live["bottom_system"]);
    const size_t stop = waitLog("MSG_UI_REC_STOP", 0, 30);
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    touch(menu["system"]);
    touch(system["ldws"]);
    touch(page["on_off"]);
    size_t at = log().size();
    touch(page["auto"]);
    // Recording runs again for the live image, then the screen opens with
    // the guide; a touch closes the guide.
    ASSERT_NE(waitLog("MODE_START", at, 30), std::string::npos);
    const size_t opened = waitLog("CalibLdwsCtrl", at, 60);
    ASSERT_NE(opened, std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    touch({240, 136});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    touch(bar["bonnet"]);
    touch(body["up"]);  // the bonnet line from 412 to 402: lane row 201

    // The bonnet step as board-viewer shows it.
    {
        const Dialog t = dialog("ldws_top.xml"), b = dialog("ldws_body.xml"), line = dialog("ldws_bonnet.xml");
        std::vector<Piece> pieces{t.window};
        for (const Piece& p : t.widgets) pieces.push_back(p);
        for (const char* n : {"up", "down"}) pieces.push_back(*b.find(n));
        Piece bonnet = line.window;
        bonnet.rect.y = 402 * 272 / 480;
        pieces.push_back(bonnet);
        std::string where;
        int wrong = -1;
        for (int i = 0; i < 40 && wrong != 0; ++i) {
            where.clear();
            wrong = wrongPixels(pieces, &where);
            if (wrong != 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        EXPECT_EQ(wrong, 0) << where;
    }

    at = log().size();
    touch(top["common_back"]);  // the calibration starts
    size_t startFrames = 0, doneFrames = 0;
    const size_t bottom = waitLog("MSG_LDWS_SET_ROI_BOTTOM : 201", at, 30);
    const size_t calib = waitLog("MSG_LDWS_SET_CALIBRATION : 1", at, 30);
    const size_t started = waitLogNoting("Calibration Start", at, 60, &startFrames);
    const size_t done = waitLogNoting("Calibration Complete: lpoint = ", at, 120, &doneFrames);
    ASSERT_NE(bottom, std::string::npos);
    ASSERT_NE(calib, std::string::npos);
    ASSERT_NE(started, std::string::npos);
    ASSERT_NE(done, std::string::npos);
    EXPECT_LT(bottom, calib);
    const std::string text = log();
    const int lpoint = intAfter(text, done, "lpoint = ");
    const int rpoint = intAfter(text, done, "rPoint = ");

    // The screen ends the calibration and stores what was measured: the
    // recorder gets the region in its order and rebuilds its lane region.
    const char* order[] = {"MSG_LDWS_SET_CALIBRATION : 0", "----- MSG_LDWS_SET_ENABLE", "MSG_LDWS_SET_ENABLE : 2",
                           "MSG_LDWS_SET_LEFT_OFFSET : 5", "MSG_LDWS_SET_RIGHT_OFFSET : 5",
                           "MSG_LDWS_SET_ROI_TOP : 136", "MSG_LDWS_SET_ROI_BOTTOM : 201"};
    size_t prev = done;
    for (const char* line : order) {
        const size_t here = waitLog(line, prev, 30);
        ASSERT_NE(here, std::string::npos) << line;
        prev = here;
    }
    char left[64], right[64], axis[96];
    std::snprintf(left, sizeof left, "MSG_LDWS_SET_ROI_LEFT : %d ", lpoint);
    std::snprintf(right, sizeof right, "MSG_LDWS_SET_ROI_RIGHT : %d ", rpoint);
    std::snprintf(axis, sizeof axis, "VORN_ResetAxis: (T:136/B:201/LT:%3d/RT:%3d)", lpoint + 15, rpoint - 15);
    for (const char* line : {static_cast<const char*>(left), static_cast<const char*>(right), "MSG_LDWS_RESET_AXIS : 0",
                             static_cast<const char*>(axis)}) {
        const size_t here = waitLog(line, prev, 30);
        ASSERT_NE(here, std::string::npos) << line;
        prev = here;
    }
    EXPECT_NE(waitLog("Calibration End", done, 30), std::string::npos);

    EXPECT_EQ(stored(144), 1);  // calibrated, and only now
    EXPECT_EQ(stored(124), 1);  // the warning is on
    EXPECT_EQ(stored(148), 2);
    EXPECT_EQ(stored(156), 201);
    EXPECT_EQ(stored(160), lpoint);
    EXPECT_EQ(stored(164), rpoint);
    // Where the scene drew the lines at the bonnet row while the lane
    // finder measured them.
    const size_t first = startFrames > 30 ? startFrames - 30 : 0;
    // The solid left line is found down to the bonnet row; the dashed right
    // line only from the dashes above it, extended down to the row, so its
    // place there may stray a little further.
    const auto [l0, l1] = lineColumns(-board_media::kLaneWidthM / 2, 201, first, doneFrames, 1);
    const auto [r0, r1] = lineColumns(board_media::kLaneWidthM / 2, 201, first, doneFrames, 2);
    EXPECT_GE(lpoint, l0);
    EXPECT_LE(lpoint, l1);
    EXPECT_GE(rpoint, r0);
    EXPECT_LE(rpoint, r1);
    std::printf("calibrated tire x %d and %d; the scene's lines at row 201: %.1f..%.1f and %.1f..%.1f (frames %zu..%zu)\n",
                lpoint, rpoint, l0, l1, r0, r1, first, doneFrames);
}

}  // namespace
