// The date and time page and the touch calibration screen on the whole
// simulated board, driven by touches through the touch FIFO. The date and the
// zone set on the page move the board's clock, which the recorder shares, so
// the next recording is named by the new time, while the host's clock goes
// on as it went. A panel whose raw positions are skewed is calibrated by
// touching the targets where the screen draws them, and later touches land
// on the buttons meant. board-viewer's picture of each screen is compared
// with where its dialog files place their images.
#include "tests/support/dialog_screen.h"
#include "tests/support/touch_board.h"

#include <cmath>
#include <ctime>
#include <set>

namespace {

using namespace testing_board;
using namespace testing_screen;

// A panel worn or replaced: its raw position of a screen point.
struct Panel {
    double a, b, c, d, e, f;
    Centre raw(Centre s) const {
        return {static_cast<int>(std::lround(a * s.x + b * s.y + c)), static_cast<int>(std::lround(d * s.x + e * s.y + f))};
    }
};
constexpr Panel kSkewed{1.08, 0.05, -12, -0.03, 0.94, 9};

class TimeTouchBoard : public TouchBoard {
protected:
    TimeTouchBoard() : TouchBoard("frontend-time-touch") {}

    // The board's wall clock: the host's plus the offset the board keeps.
    int64_t boardOffsetNs(int which) {
        const std::string f = readFile(root / "var/clock/offsets");
        int64_t v = 0;
        if (f.size() >= 16) std::memcpy(&v, f.data() + 8 * which, 8);
        return v;
    }
    static double hostNow() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }
    static double monoNow() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }
    time_t boardNow() { return static_cast<time_t>(hostNow() + boardOffsetNs(0) / 1e9); }

    // The time a recording's name carries ("YYYYMMDD-HHMMSS", the board's
    // zone being UTC), or -1.
    static time_t nameTime(const std::string& name) {
        struct tm tm {};
        if (name.size() < 15 || !strptime(name.substr(0, 15).c_str(), "%Y%m%d-%H%M%S", &tm)) return -1;
        return timegm(&tm);
    }
    // The name of the first normal recording opened after the offset.
    std::string recordingAfter(size_t from, int bound) {
        const std::string open = "[NOR FILE  OPEN] /mnt/SD0/NORMAL/";
        const size_t at = waitLog(open, from, bound);
        if (at == std::string::npos) return "";
        const std::string l = log();
        return l.substr(at + open.size(), 15);
    }

    void enterMenus() {
        // The first drive's start logs "Report Enable" before its code has
        // ended: a touch then may be dropped and is touched again.
        testing_board::tapUntilTaken([this] { return log(); }, [this] { touch(buttons("live.xml")["bottom_system"]); },
                                     "MSG_UI_REC_STOP");
        const size_t stop = waitLog("MSG_UI_REC_STOP", 0, 30);
        ASSERT_NE(stop, std::string::npos);
        ASSERT_NE(waitLog("========> END", stop, 30), std::string::npos);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        touch(buttons("menu_main.xml")["system"]);
        touch(buttons("menu_system.xml")["display"]);
    }

    // Waits (bounded) until board-viewer shows the pieces of the dialog
    // files as they draw: names in `hidden` are not drawn, `drawn` names the
    // file a widget shows instead of its dialog's, labels (texts) are left
    // out of the comparison.
    void expectScreen(const std::string& what, const std::vector<std::string>& dialogs, uint32_t background,
                      const std::set<std::string>& hidden, const std::map<std::string, std::string>& drawn) {
        SCOPED_TRACE(what);
        std::vector<Piece> pieces;
        std::vector<Rect> masked;
        for (const std::string& file : dialogs) {
            Dialog d;
            ASSERT_TRUE(read_dialog(std::string(INSTALL_DIR) + "/share/script/" + file, 0, 0, &d)) << file;
            if (!d.window.image.empty()) pieces.push_back(d.window);
            for (Piece p : d.widgets) {
                if (hidden.count(p.name)) continue;
                if (p.element == "label") {
                    masked.push_back(p.rect);
                    continue;
                }
                if (auto it = drawn.find(p.name); it != drawn.end())
                    p.image.replace(p.image.rfind('/') + 1, std::string::npos, it->second);
                pieces.push_back(p);
            }
        }
        for (Piece& p : pieces) p.image = std::string(INSTALL_DIR) + "/" + p.image;
        const Picture want = expected_screen(background, pieces);
        const std::string png = (dir / ("screen_" + what + ".png")).string();
        std::string where = "no picture";
        int wrong = -1;
        for (int i = 0; i < 60; ++i) {
            std::string error;
            const Picture got = viewScreen(BOARD_VIEWER_PROGRAM, root.string(), png, &error);
            if (!error.empty()) {
                where = error;
            } else if (got.w == W && got.h == H) {
                where.clear();
                wrong = 0;
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        bool skip = false;
                        for (const Rect& r : masked) skip = skip || r.contains(x, y);
                        if (skip || near(got.at(x, y), want.at(x, y))) continue;
                        if (++wrong <= 5) {
                            char line[96];
                            std::snprintf(line, sizeof line, " (%d,%d) %06x want %06x;", x, y, got.at(x, y),
                                          want.at(x, y));
                            where += line;
                        }
                    }
                if (wrong == 0) return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        ADD_FAILURE() << wrong << " pixels not as the dialogs place them:" << where << " (see " << png << ")";
    }
};

TEST_F(TimeTouchBoard, DateAndZoneSetOnThePageNameTheNextRecordingAndLeaveTheHostClock) {
    start("", 200);
    const std::string first = recordingAfter(0, 120);
    ASSERT_FALSE(first.empty());
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    const double host0 = hostNow(), mono0 = monoNow();
    const int year0 = std::stoi(first.substr(0, 4));
    const int year = std::min(year0 + 4, 2037);

    enterMenus();
    auto display = buttons("menu_display.xml"), page = buttons("menu_timezone.xml");
    touch(display["time"]);
    expectScreen("menu_timezone", {"menu_timezone.xml"}, 0, {}, {{"year", "2014_p.png"}});

    // The year is the field on show: four steps up; then the zone one down
    // (83 to 84: half an hour on).
    // A touch the page takes while its last action still runs is dropped,
    // as on the device: each step is touched until the board clock shows it
    // (bounded).
    auto boardYear = [&] {
        struct tm now {};
        const time_t t = boardNow();
        gmtime_r(&t, &now);
        return now.tm_year + 1900;
    };
    for (int i = 0; i < 12 && boardYear() < year; ++i) touch(page["up"]);
    EXPECT_EQ(boardYear(), year);
    touch(page["utc"]);
    const double beforeZone = boardOffsetNs(0) / 1e9;
    for (int i = 0; i < 3 && boardOffsetNs(0) / 1e9 - beforeZone < 1790; ++i) touch(page["down"]);
    EXPECT_NEAR(boardOffsetNs(0) / 1e9 - beforeZone, 1800, 5) << "zone 83 to 84 moves the clock half an hour on";
    const size_t home = log().size();
    touch(page["home"]);
    ASSERT_NE(waitLog("MSG_UI_SET_TIMEZONE : 84", home, 20), std::string::npos);
    EXPECT_NE(readFile(root / "log/standins.log").find("hwclock -wu"), std::string::npos);
    EXPECT_NEAR(boardOffsetNs(1) / 1e9, boardOffsetNs(0) / 1e9, 5) << "the hardware clock took the board's time";

    // Back to the live view: the next recording carries the new time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    touch(display["home"]);
    touch(buttons("menu_system.xml")["home"]);
    const size_t leave = log().size();
    touch(buttons("menu_main.xml")["live"]);
    ASSERT_NE(waitLog("MODE_START", leave, 30), std::string::npos);
    const std::string next = recordingAfter(leave, 60);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(std::stoi(next.substr(0, 4)), year) << next;
    const time_t named = nameTime(next), board = boardNow();
    EXPECT_LE(named, board + 1) << next;
    EXPECT_GE(named, board - 60) << next;

    // The host's clock went on as it goes.
    EXPECT_NEAR(hostNow() - host0, monoNow() - mono0, 2.0);
}

TEST_F(TimeTouchBoard, ASkewedPanelIsCalibratedByItsTargetsAndLaterTouchesLandOnTheirButtons) {
    start("", 150);
    ASSERT_FALSE(recordingAfter(0, 120).empty());
    ASSERT_NE(waitLog("Report Enable", 0, 60), std::string::npos);
    enterMenus();
    auto display = buttons("menu_display.xml");
    touch(display["touch"]);
    const std::set<std::string> points = {"point00", "point01", "point10", "point11", "point20", "point21"};
    expectScreen("menu_cal_start", {"menu_cal.xml", "menu_cal_bottom.xml"}, 0, points, {});

    // From here the panel is skewed: every touch is where it reports.
    auto touchAt = [&](Centre screen) { touch(kSkewed.raw(screen)); };
    touchAt({240, 100});  // hides the bar
    touchAt({240, 100});  // shows the first target
    const Centre cal[3] = {{W / 8, H / 2}, {7 * W / 8, H / 8}, {7 * W / 8, 7 * H / 8}};
    const Centre check[3] = {{W / 8, H / 8}, {7 * W / 8, H / 2}, {W / 8, 7 * H / 8}};
    const size_t run = log().size();
    for (Centre c : cal) touchAt(c);
    for (Centre c : check) touchAt(c);
    ASSERT_NE(waitLog("touch calibration passed", run, 20), std::string::npos);
    ASSERT_NE(waitLog("settings saved", run, 20), std::string::npos);
    EXPECT_EQ(stored(180), 1);
    expectScreen("menu_cal_complete", {"menu_cal.xml", "menu_cal_bottom.xml"}, 0, points,
                 {{"touch", "complete.png"}});

    // The stored mapping takes the skewed panel back onto the screen.
    const std::string file = readFile(root / "mnt/SD0/SYSTEM/sysenv.cfg");
    ASSERT_GE(file.size(), 4u + 232u);
    double coef[6];
    std::memcpy(coef, file.data() + 4 + 184, sizeof coef);
    for (Centre s : {Centre{30, 20}, Centre{240, 136}, Centre{450, 250}}) {
        const Centre r = kSkewed.raw(s);
        EXPECT_NEAR(coef[0] * r.x + coef[1] * r.y + coef[2], s.x, 1.0);
        EXPECT_NEAR(coef[3] * r.x + coef[4] * r.y + coef[5], s.y, 1.0);
    }

    // Later touches land on the buttons meant: "save" closes the screen,
    // "home" of the display page returns to the system menu.
    touchAt(buttons("menu_cal_bottom.xml")["save"]);
    touchAt(display["home"]);
    expectScreen("menu_system", {"menu_system.xml"}, 0, {}, {});
}

}  // namespace
