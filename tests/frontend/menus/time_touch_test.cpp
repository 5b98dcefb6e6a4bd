// The date and time page and the touch calibration screen: their rules as
// tables (date steps at month ends and leap years, the zone table, the
// coefficients of a known mapping and of degenerate touches), and both
// screens on the framework's screen driven by touches, the calibration
// through the input path so the mapping it stores is the one applied.
#include "common/board_clock.h"
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/theme.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuCalCtrl.h"
#include "frontend/menus/MenuTimeZoneCtrl.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/frontend/core/wait_until.h"
#include "tests/frontend/menus/page_screen.h"
#include "tests/support/board_root.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using timepage::Fields;

namespace {

// The expected targets below are worked out from this size: they sit an eighth in from the edges,
// so 480 / 8 = 60 and 480 - 60 = 420 across, 272 / 8 = 34 and 272 - 34 = 238 down. Changing W or H
// means changing those literals too.
constexpr int W = 480, H = 272;

using frontend_test::waitUntil;

// A new page that lives for the rest of the program, as pages do on the
// device: a page's action may still be finishing on its timer's thread after
// the page has closed, so a test never destroys one.
template <class Page>
Page& keptPage() {
    // There is one vector per page type, held through a pointer that is never deleted, so neither
    // the pages nor the vector are destroyed at program exit, when a timer thread could still be
    // running.
    static auto* pages = new std::vector<Page*>;
    pages->push_back(new Page);
    return *pages->back();
}

// ---- the date rules ----------------------------------------------------------------

TEST(TimeFields, StepsKeepToTheCalendarAndTheYearRange) {
    using timepage::Field;
    // `taken` is what step() must return and `to` what the fields must hold afterwards. Rows that
    // are refused repeat `from` in `to`, so a step that returns false must also leave the fields
    // untouched.
    struct Case {
        Fields from;
        Field field;
        bool up;
        bool taken;
        Fields to;
    };
    const Case cases[] = {
        // year: 2013..2037, a February 29 that stops existing becomes the 1st
        {{2037, 5, 10, 8, 0}, Field::Year, true, true, {2037, 5, 10, 8, 0}},
        {{2013, 5, 10, 8, 0}, Field::Year, false, true, {2013, 5, 10, 8, 0}},
        {{2024, 2, 29, 8, 0}, Field::Year, true, true, {2025, 2, 1, 8, 0}},
        {{2023, 2, 28, 8, 0}, Field::Year, true, true, {2024, 2, 28, 8, 0}},
        {{2025, 2, 29, 8, 0}, Field::Year, false, true, {2024, 2, 29, 8, 0}},
        {{2024, 3, 31, 8, 0}, Field::Year, true, true, {2025, 3, 31, 8, 0}},
        // beyond 2037 only "down" on the year is taken
        {{2038, 1, 5, 8, 0}, Field::Year, true, false, {2038, 1, 5, 8, 0}},
        {{2038, 1, 5, 8, 0}, Field::Day, true, false, {2038, 1, 5, 8, 0}},
        {{2038, 1, 5, 8, 0}, Field::Minute, false, false, {2038, 1, 5, 8, 0}},
        {{2040, 1, 5, 8, 0}, Field::Year, false, true, {2039, 1, 5, 8, 0}},
        // month: wraps, a 31st becomes the 1st in a 30-day month, February fixes
        {{2024, 12, 15, 8, 0}, Field::Month, true, true, {2024, 1, 15, 8, 0}},
        {{2024, 1, 15, 8, 0}, Field::Month, false, true, {2024, 12, 15, 8, 0}},
        {{2024, 3, 31, 8, 0}, Field::Month, true, true, {2024, 4, 1, 8, 0}},
        {{2024, 10, 31, 8, 0}, Field::Month, true, true, {2024, 11, 1, 8, 0}},
        {{2024, 7, 31, 8, 0}, Field::Month, true, true, {2024, 8, 31, 8, 0}},
        {{2024, 4, 30, 8, 0}, Field::Month, true, true, {2024, 5, 30, 8, 0}},
        {{2024, 1, 30, 8, 0}, Field::Month, true, true, {2024, 2, 1, 8, 0}},
        {{2024, 1, 29, 8, 0}, Field::Month, true, true, {2024, 2, 29, 8, 0}},
        {{2023, 1, 29, 8, 0}, Field::Month, true, true, {2023, 2, 1, 8, 0}},
        {{2023, 3, 28, 8, 0}, Field::Month, false, true, {2023, 2, 28, 8, 0}},
        // day: month ends wrap to the 1st, the 1st goes back to the month's end
        {{2023, 2, 28, 8, 0}, Field::Day, true, true, {2023, 2, 1, 8, 0}},
        {{2024, 2, 28, 8, 0}, Field::Day, true, true, {2024, 2, 29, 8, 0}},
        {{2024, 2, 29, 8, 0}, Field::Day, true, true, {2024, 2, 1, 8, 0}},
        {{2024, 4, 30, 8, 0}, Field::Day, true, true, {2024, 4, 1, 8, 0}},
        {{2024, 5, 30, 8, 0}, Field::Day, true, true, {2024, 5, 31, 8, 0}},
        {{2024, 5, 31, 8, 0}, Field::Day, true, true, {2024, 5, 1, 8, 0}},
        {{2024, 2, 1, 8, 0}, Field::Day, false, true, {2024, 2, 29, 8, 0}},
        {{2023, 2, 1, 8, 0}, Field::Day, false, true, {2023, 2, 28, 8, 0}},
        {{2024, 9, 1, 8, 0}, Field::Day, false, true, {2024, 9, 30, 8, 0}},
        {{2024, 12, 1, 8, 0}, Field::Day, false, true, {2024, 12, 31, 8, 0}},
        {{2024, 12, 2, 8, 0}, Field::Day, false, true, {2024, 12, 1, 8, 0}},
        // hour and minute wrap
        {{2024, 6, 1, 23, 0}, Field::Hour, true, true, {2024, 6, 1, 0, 0}},
        {{2024, 6, 1, 0, 0}, Field::Hour, false, true, {2024, 6, 1, 23, 0}},
        {{2024, 6, 1, 8, 59}, Field::Minute, true, true, {2024, 6, 1, 8, 0}},
        {{2024, 6, 1, 8, 0}, Field::Minute, false, true, {2024, 6, 1, 8, 59}},
        // the zone and AM/PM are not date steps
        {{2024, 6, 1, 8, 0}, Field::Afternoon, true, false, {2024, 6, 1, 8, 0}},
        {{2024, 6, 1, 8, 0}, Field::Utc, true, false, {2024, 6, 1, 8, 0}},
    };
    for (const Case& c : cases) {
        // step() changes its argument in place, so it works on a copy and the table row stays
        // intact for the trace message.
        Fields f = c.from;
        const bool taken = timepage::step(f, c.field, c.up);
        SCOPED_TRACE(testing::Message() << c.from.year << "-" << c.from.month << "-" << c.from.day << " "
                                        << c.from.hour << ":" << c.from.minute << " field " << c.field
                                        << (c.up ? " up" : " down"));
        EXPECT_EQ(taken, c.taken);
        EXPECT_EQ(f, c.to);
    }
}

// "Up" lowers the index and "down" raises it, wrapping between 0 and 96. An index outside the
// table is first replaced by the default 83 and then stepped, so -1, 97 and 1000 all go up to 82
// and down to 84. Offsets are seconds east of UTC: 32400 is +9:00.
TEST(TimeFields, ZoneTableWrapAndIndexesOutsideIt) {
    const struct {
        int index, up, down, checked;
        int32_t offset;
    } cases[] = {
        {0, 96, 1, 0, -39600},   {96, 95, 0, 96, 43200},  {83, 82, 84, 83, 32400}, {84, 83, 85, 84, 34200},
        {68, 67, 69, 68, 20700}, {15, 14, 16, 15, -16200}, {31, 30, 32, 31, 0},
        {-1, 82, 84, 83, 32400}, {97, 82, 84, 83, 32400}, {1000, 82, 84, 83, 32400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_EQ(timepage::steppedZone(c.index, true), c.up);
        EXPECT_EQ(timepage::steppedZone(c.index, false), c.down);
        EXPECT_EQ(timepage::checkedZone(c.index), c.checked);
        EXPECT_EQ(timepage::zoneOffset(c.index), c.offset);
    }
    EXPECT_TRUE(timepage::isLeapYear(2024));
    EXPECT_FALSE(timepage::isLeapYear(2023));
}

// ---- the calibration's arithmetic ----------------------------------------------------

// A panel whose raw position of a screen point is known.
struct Panel {
    double a, b, c, d, e, f;  // raw = (a*x + b*y + c, d*x + e*y + f)
    // The result is rounded because a panel reports whole units. With the sheared panel {1.1,
    // 0.06, -15, -0.04, 0.92, 10}, the point (60, 136) gives 66 + 8.16 - 15 = 59.16 and -2.4 +
    // 125.12 + 10 = 132.72, so the raw position is (59, 133).
    touchcal::Point raw(touchcal::Point s) const {
        return {static_cast<int>(std::lround(a * s.x + b * s.y + c)),
                static_cast<int>(std::lround(d * s.x + e * s.y + f))};
    }
};

// The coefficients map raw to screen, the inverse of Panel::raw. They are computed from the three
// calibration targets and judged on three other points, so a mapping that fits just its own inputs
// would not pass.
TEST(TouchCalibrationMath, RecoversTheMappingOfAPanel) {
    const touchcal::Targets t = touchcal::targetsFor(W, H);
    EXPECT_EQ(t.cal[0], (touchcal::Point{60, 136}));
    EXPECT_EQ(t.cal[1], (touchcal::Point{420, 34}));
    EXPECT_EQ(t.cal[2], (touchcal::Point{420, 238}));
    EXPECT_EQ(t.verify[0], (touchcal::Point{60, 34}));
    EXPECT_EQ(t.verify[1], (touchcal::Point{420, 136}));
    EXPECT_EQ(t.verify[2], (touchcal::Point{60, 238}));
    const Panel panels[] = {
        {1, 0, 0, 0, 1, 0},                     // raw is the screen
        {1.25, 0, 30, 0, 0.8, -12},            // scale and offset
        {1.1, 0.06, -15, -0.04, 0.92, 10},     // with a small shear
        {7.5, 0.2, 200, 0.3, 13.0, 150},       // a 12-bit panel
    };
    for (const Panel& p : panels) {
        SCOPED_TRACE(p.a);
        touchcal::Point raw[3], check[3];
        // One pass fills both sets of touches: `raw` feeds calculate(), `check` feeds verify().
        for (int k = 0; k < 3; ++k) raw[k] = p.raw(t.cal[k]), check[k] = p.raw(t.verify[k]);
        touchcal::Coef coef{};
        ASSERT_EQ(touchcal::calculate(raw, t.cal, coef), touchcal::Result::Ok);
        EXPECT_TRUE(touchcal::verify(coef, check, t.verify));
        // The recovered mapping takes the panel's exact raw position of
        // every screen point back to within a pixel of it.
        for (int x = 0; x < W; x += 37)
            for (int y = 0; y < H; y += 29) {
                // The raw position is left unrounded here, so the one-pixel tolerance covers just
                // the error that came into the coefficients through the three rounded calibration
                // touches.
                const double rx = p.a * x + p.b * y + p.c, ry = p.d * x + p.e * y + p.f;
                EXPECT_NEAR(coef[0] * rx + coef[1] * ry + coef[2], x, 1.0) << x << "," << y;
                EXPECT_NEAR(coef[3] * rx + coef[4] * ry + coef[5], y, 1.0) << x << "," << y;
            }
    }
    // The identity comes out as the identity.
    touchcal::Coef coef{};
    // Using the targets as their own raw touches describes a panel that already reports screen
    // positions.
    ASSERT_EQ(touchcal::calculate(t.cal, t.cal, coef), touchcal::Result::Ok);
    const double want[6] = {1, 0, 0, 0, 1, 0};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(coef[i], want[i], 1e-4) << i;
}

TEST(TouchCalibrationMath, DegenerateTouchesLeaveTheCoefficients) {
    const touchcal::Targets t = touchcal::targetsFor(W, H);
    // Doubling is neither the identity nor all zeros, so a calculation that failed but still wrote
    // a default or a partial result would show up in the final comparison.
    const touchcal::Coef before{2, 0, 0, 0, 2, 0};
    const struct {
        const char* what;
        touchcal::Point raw[3];
        touchcal::Result result;
        const char* printed;
    } cases[] = {
        {"on one line", {{10, 10}, {100, 100}, {200, 200}}, touchcal::Result::Collinear, "Error D==0"},
        {"one point", {{50, 50}, {50, 50}, {50, 50}}, touchcal::Result::Collinear, "Error D==0"},
        {"a zero pivot", {{0, 136}, {420, 34}, {420, 238}}, touchcal::Result::NotFinite, "not finite"},
    };
    // The first two rows have no area between the touches, so no mapping can be solved from them.
    // The third is a real triangle, with the determinant (0 - 420) * (34 - 238) - (420 - 420) *
    // (136 - 238) = 85680, and so is not collinear; its first raw x of 0 is what leads to the
    // separate NotFinite result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        touchcal::Coef coef = before;
        // calculate() names the reason for a failure on standard output. Each capture has to be
        // ended by GetCapturedStdout() before the next begins, since googletest allows one stdout
        // capture at a time.
        testing::internal::CaptureStdout();
        EXPECT_EQ(touchcal::calculate(c.raw, t.cal, coef), c.result);
        EXPECT_NE(testing::internal::GetCapturedStdout().find(c.printed), std::string::npos);
        EXPECT_EQ(coef, before);
    }
}

// The limit is inclusive and applies to each axis by itself: (20, 20) passes although it is about
// 28 pixels away in a straight line, while (21, 0) fails.
TEST(TouchCalibrationMath, AChecksTwentyPixelsOffPassesAndTwentyOneFails) {
    const struct {
        int dx, dy;
        bool near;
    } cases[] = {{0, 0, true},    {20, 20, true},  {-20, -20, true}, {20, -20, true}, {21, 0, false},
                 {0, 21, false},  {-21, 0, false}, {0, -21, false},  {21, 21, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(touchcal::isNear({100 + c.dx, 50 + c.dy}, {100, 50}), c.near) << c.dx << "," << c.dy;
        // The same through a whole check on the identity.
        const touchcal::Targets t = touchcal::targetsFor(W, H);
        // Two checks are exact and just the third is moved, so one check outside the limit is
        // enough to fail the whole verification.
        touchcal::Point raw[3] = {t.verify[0], t.verify[1], {t.verify[2].x + c.dx, t.verify[2].y + c.dy}};
        EXPECT_EQ(touchcal::verify({1, 0, 0, 0, 1, 0}, raw, t.verify), c.near) << c.dx << "," << c.dy;
    }
    // The touches match their targets exactly here, so the refusal comes from the NaN coefficient
    // alone.
    EXPECT_FALSE(touchcal::verify({NAN, 0, 0, 0, 1, 0}, touchcal::targetsFor(W, H).verify,
                                  touchcal::targetsFor(W, H).verify));
}

// ---- the screens ---------------------------------------------------------------------

class ScreenTest : public ::testing::Test {
protected:
    // The order matters: the files have to exist before the screen attaches to the framebuffer,
    // and the root window comes from the attached screen, so the dialog managers and the popup are
    // made after it. The working directory is changed because images are named relative to it, as
    // in "share/images/...".
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(DASHCAM_INSTALL_DIR);
        // Four bytes per pixel: 480 * 272 * 4 = 522240 bytes.
        board.write("/dev/fb0", std::string(W * H * 4, '\0'));
        board.write("/mnt/SD0/SYSTEM/.keep", "");
        board.write("/tmp/.keep", "");
        board.write(TINYSTORAGE_DEVICE, "");
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", W, H));
        g_rootWindow = gui::Screen::instance().rootWindow();
        manager = std::make_unique<gui::DialogManager>(g_rootWindow);
        g_dialogManager = manager.get();
        // The input manager is a singleton that outlives each test. Its device is therefore added
        // once, while the calibration is put back to the identity and switched off every time,
        // because a calibration test leaves its own mapping in force.
        gui::InputManager& in = gui::InputManager::instance();
        // The touches of these tests go through the input path.
        if (in.deviceCount() == 0) in.addDevice("/dev/input/event7", "touch");
        in.setTouchCalibration({1, 0, 0, 0, 1, 0});
        in.setTouchCalibrationEnable(false);
        in.start();
        popupManager = std::make_unique<gui::DialogManager>();
        popup = new PopupCtrl(popupManager.get(), g_rootWindow);
        g_popupCtrl = popup;
        // IPC_PRIVATE for both keys creates two fresh queues, so no message from another test or
        // process can turn up in sent().
        ASSERT_EQ(queue.open(IPC_PRIVATE, IPC_PRIVATE), 1);
        g_systemMsgQ = &queue;
        // The settings are globals that earlier tests have changed. The defaults put the zone at
        // index 83, which the time page tests count on as their starting point.
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_tinyStorage = defaultTinyStorage();
        g_sysStat.silverSkin = 0;
        g_windowStack.clear();
        g_screenStack.clear();
        // The two clocks are read together so that TearDown can compare how far each has moved.
        hostBefore = host_now();
        monoBefore = bclock::mono_ns();
    }
    // Input is stopped before the popup, its window and the screen are taken down, so that no
    // touch is delivered to widgets that are being deleted.
    void TearDown() override {
        // The host's clock went on as it goes: none of this set it.
        const double elapsed = (bclock::mono_ns() - monoBefore) / 1e9;
        EXPECT_NEAR(host_now() - hostBefore, elapsed, 2.0);
        gui::InputManager::instance().setTouchCalibrationEnable(false);
        gui::InputManager::instance().stop();
        popup->showWindow(false, true);
        // The window pointer has to be read before the controller holding it is deleted. The
        // window is then deleted separately, after its controller.
        gui::Window* frame = popup->popupWindow;
        delete popup;
        delete frame;
        g_popupCtrl = nullptr;
        g_systemMsgQ = nullptr;
        queue.removeQueue();
        // System V queues live on after the process ends, so queue B is removed explicitly here; a
        // leftover would count against the system's limit.
        msgctl(queue.queueB(), IPC_RMID, nullptr);
        g_dialogManager = nullptr;
        // Pages made with keptPage() survive the test, so the list is emptied to keep them out of
        // the next one.
        g_ctrlList.clear();
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        fs::current_path(old_cwd);
    }
    // Reads the host's real-time clock directly and not through bclock, since it serves to show
    // that bclock leaves that clock alone.
    static double host_now() {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    }

    // A press and a release at a raw panel position, through the input path.
    static void touchRaw(int x, int y) {
        gui::InputManager& in = gui::InputManager::instance();
        auto put = [&](int type, int code, int value) {
            struct input_event ev {};
            ev.type = static_cast<uint16_t>(type);
            ev.code = static_cast<uint16_t>(code);
            ev.value = value;
            // Index 0 is the touch device added in SetUp.
            in.feed(0, ev);
        };
        // The position comes before the press and SYN_REPORT closes the group, so the press is
        // taken at the new position and not at the previous one. The release sends no position and
        // so happens at the same place.
        put(EV_ABS, ABS_X, x);
        put(EV_ABS, ABS_Y, y);
        put(EV_KEY, BTN_TOUCH, 1);
        put(EV_SYN, SYN_REPORT, 0);
        put(EV_KEY, BTN_TOUCH, 0);
        put(EV_SYN, SYN_REPORT, 0);
    }
    // Touches the middle of the widget in screen coordinates, which lands correctly while raw and
    // screen positions are the same, that is with the calibration off or the identity. The
    // assertion returns from this helper alone; the calling test goes on.
    static void touchWidget(gui::Window* w, const std::string& name) {
        gui::Widget* b = w ? w->findWidget(name) : nullptr;
        ASSERT_NE(b, nullptr) << name;
        const gui::Rect r = b->getGeometry();
        touchRaw(r.x + r.w / 2, r.y + r.h / 2);
    }
    // Takes every waiting message off queue A in the order sent, and IPC_NOWAIT ends the loop once
    // the queue is empty. Reading consumes: a second call returns just what was sent since, and a
    // bare call serves to discard messages.
    std::vector<std::pair<int32_t, int32_t>> sent() {
        std::vector<std::pair<int32_t, int32_t>> out;
        msgq_message m{};
        while (msgrcv(queue.queueA(), &m, MSGQ_BODY_SIZE, 0, IPC_NOWAIT) >= 0) out.emplace_back(m.id, m.value);
        return out;
    }
    // Read on the UI thread, which deletes the popup's dialog when it closes.
    std::string popupShown(std::string* background = nullptr) { return page_screen::popup_shown(popup, background); }
    // Runs an action that shows a popup and returns the popup's window name.
    template <class F>
    std::string popupOf(F action) {
        return page_screen::popup_of(popup, action);
    }

    // Board paths such as /dev/fb0 are files under this root, and host() gives their real
    // location. Runs of hwclock are recorded in standins.log, which the tests read to see whether
    // the hardware clock was written.
    testing_board::BoardRoot board{{"hwclock"}};
    fs::path old_cwd;
    std::unique_ptr<gui::DialogManager> manager, popupManager;
    PopupCtrl* popup = nullptr;
    SystemMsgQ queue;
    double hostBefore = 0;
    int64_t monoBefore = 0;
};

class TimePageTest : public ScreenTest {
protected:
    // Waits for the widget's action after the touch, because the action runs on another thread and
    // the tests check its effects right after tap().
    void tap(MenuTimeZoneCtrl& page, const std::string& widget) {
        touchWidget(page.window(), widget);
        page_screen::await_action(page, widget);
    }
    // An empty string stands for a closed page or a missing label, so polling with this while a
    // page changes is possible without a null check.
    std::string label(MenuTimeZoneCtrl& page, const char* name) {
        auto* l = page.window() ? page.window()->find<gui::Label>(name) : nullptr;
        return l ? l->getText() : "";
    }
    // Builds a local time. The default of 30 seconds puts the clock in the middle of a minute,
    // which gives a test about half a minute before the minute field rolls over by itself. A
    // tm_isdst of -1 lets mktime work out daylight saving.
    static time_t at(int y, int mo, int d, int h, int mi, int s = 30) {
        struct tm tm {};
        tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
        tm.tm_isdst = -1;
        return mktime(&tm);
    }
    std::string tiny() { return board.exists(TINYSTORAGE_FILE) ? board.read(TINYSTORAGE_FILE) : ""; }
};

TEST_F(TimePageTest, StepsSetTheBoardClockAndTheLabelsFollowIt) {
    // The start is one day before a leap day and one minute before midnight, so the steps below
    // meet the month end, the leap year and the hour wrap.
    ASSERT_EQ(bclock::set_time(at(2024, 2, 28, 23, 59)), 0);
    MenuTimeZoneCtrl& page = keptPage<MenuTimeZoneCtrl>();
    page.show(true);
    ASSERT_TRUE(page.isLoaded());
    EXPECT_EQ(page.currentField(), timepage::Year);
    EXPECT_EQ(label(page, "year_label"), "2024");
    EXPECT_EQ(label(page, "month_label"), "02");
    EXPECT_EQ(label(page, "utc_label"), "UTC_TIMEZONE_083_STR");
    EXPECT_EQ(label(page, "afternoon_label"), "PM");

    const struct {
        const char* field;  // touched first (nullptr: the field stays)
        const char* button;
        Fields want;
    } steps[] = {
        {"day", "up", {2024, 2, 29, 23, 59}},
        {nullptr, "up", {2024, 2, 1, 23, 59}},
        {nullptr, "down", {2024, 2, 29, 23, 59}},
        {"year", "up", {2025, 2, 1, 23, 59}},
        {"afternoon", "down", {2024, 2, 1, 23, 59}},  // AM/PM is never selected: the year steps
        {"hour", "up", {2024, 2, 1, 0, 59}},
        {"minute", "down", {2024, 2, 1, 0, 58}},
        {"month", "down", {2024, 1, 1, 0, 58}},
    };
    // The rows form a chain in which each starts from the result of the one before, so they cannot
    // be reordered. Stepping the hour from 23 to 0 leaves the day alone, which is why "hour up"
    // stays on February 1.
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.field ? s.field : "-") + " " + s.button);
        if (s.field) tap(page, s.field);
        tap(page, s.button);
        EXPECT_EQ(page.shown(), s.want);
        // The step is checked in two places: the fields the page shows and the board clock read
        // back through local time. Seconds are not part of Fields, so the clock running on does
        // not disturb the comparison.
        const time_t now = bclock::now();
        struct tm tm {};
        localtime_r(&now, &tm);
        EXPECT_EQ(timepage::fieldsOf(tm), s.want);
    }
    EXPECT_EQ(label(page, "afternoon_label"), "AM");
    EXPECT_EQ(label(page, "minute_label"), "58");
    // A date step tells nobody: the recorder learns only of the zone.
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(board.log_lines("standins.log").empty());

    // The labels follow the clock once a second.
    ASSERT_EQ(bclock::set_time(at(2030, 7, 4, 12, 5)), 0);
    // The update sets the labels one after another: wait for the last one too.
    EXPECT_TRUE(waitUntil(
        [&] { return label(page, "year_label") == "2030" && label(page, "day_label") == "04"; }, 3000));
    EXPECT_EQ(label(page, "day_label"), "04");

    EXPECT_EQ(popupOf([&] { tap(page, "home"); }), "popup_save_set_window");
    EXPECT_FALSE(page.isLoaded());
    // The zone is sent on leaving even though it was never changed; 83 is the default.
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_TIMEZONE, 83}}));
    // The steps write the system clock alone. Leaving the page copies it to the hardware clock
    // once, with -w for the direction and -u for UTC.
    EXPECT_EQ(board.log_lines("standins.log"), (std::vector<std::string>{"hwclock -wu"}));
}

TEST_F(TimePageTest, ZoneStepsMoveTheClockAndAreStoredOnceOnLeaving) {
    const time_t start = at(2026, 3, 10, 9, 0);
    ASSERT_EQ(bclock::set_time(start), 0);
    // Writes the block once before the page opens, so that there is a stored file to compare with
    // while stepping.
    BaseCtrl::saveTinyStorage();
    const std::string storedBefore = tiny();
    MenuTimeZoneCtrl& page = keptPage<MenuTimeZoneCtrl>();
    page.show(true);
    ASSERT_TRUE(page.isLoaded());
    // The clock keeps running during the test, so the monotonic start is needed to tell its normal
    // progress from the jumps made by zone steps.
    const int64_t t0 = bclock::mono_ns();
    tap(page, "utc");
    tap(page, "down");  // 83 -> 84: +9:30, half an hour on
    EXPECT_EQ(page.zone(), 84);
    EXPECT_EQ(label(page, "utc_label"), "UTC_TIMEZONE_084_STR");
    // Seconds the clock has jumped since the start, with the time really spent taken off. From
    // zone 83 to 84 the offset goes from 32400 to 34200, so this reads about 1800. The tolerance
    // of 2 covers the whole-second rounding.
    auto moved = [&] { return bclock::now() - start - (bclock::mono_ns() - t0) / 1000000000; };
    EXPECT_NEAR(static_cast<double>(moved()), 1800, 2);
    tap(page, "down");  // 84 -> 85: the same offset
    // Each step moves the clock by the difference between the two offsets. Going out to 85 and
    // back to 82 must therefore cancel out to zero, where an error per step would add up.
    tap(page, "up");    // back to 84
    tap(page, "up");    // 83
    tap(page, "up");    // 82: +9:00 as well
    EXPECT_EQ(page.zone(), 82);
    EXPECT_NEAR(static_cast<double>(moved()), 0, 2);
    tap(page, "up");  // 81
    tap(page, "up");  // 80: +8:00
    EXPECT_NEAR(static_cast<double>(moved()), -3600, 2);
    // Nothing stored, sent or written to the hardware clock while stepping.
    EXPECT_EQ(tiny(), storedBefore);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(board.log_lines("standins.log").empty());

    EXPECT_EQ(popupOf([&] { tap(page, "home"); }), "popup_save_set_window");
    EXPECT_EQ(g_tinyStorage.utcOffset, 80);
    const std::string file = tiny();
    // The file is the plain memory image of TinyStorage, so its size must match before the field
    // is read at its offset. memcpy is used because the bytes in the string need not be aligned
    // for an int32_t.
    ASSERT_EQ(file.size(), sizeof(TinyStorage));
    int32_t stored = 0;
    std::memcpy(&stored, file.data() + offsetof(TinyStorage, utcOffset), 4);
    EXPECT_EQ(stored, 80);
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_TIMEZONE, 80}}));
    EXPECT_EQ(board.log_lines("standins.log"), (std::vector<std::string>{"hwclock -wu"}));
}

// Ties the translated zone texts to the offset table, entry by entry, so that the zone a user
// reads is the one the clock is moved by.
TEST_F(TimePageTest, EveryZoneKeyReadsAsItsOffset) {
    gui::Translator::instance().setTargetLang(2);
    for (int i = 0; i < timepage::kZoneCount; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "UTC_TIMEZONE_%03d_STR", i);
        const std::string text = gui::Translator::instance().translate(key);
        int h = 0, m = 0;
        char sign = 0;
        // The sign is read as a character of its own, because a zero hour would lose it if it were
        // read as part of the number. A text of "UTC-4:30" gives -(4 * 3600 + 30 * 60) = -16200,
        // the offset of index 15.
        ASSERT_EQ(std::sscanf(text.c_str(), "UTC%c%d:%d", &sign, &h, &m), 3) << key << " reads " << text;
        EXPECT_EQ((sign == '-' ? -1 : 1) * (h * 3600 + m * 60), timepage::zoneOffset(i)) << key << " reads " << text;
    }
}

TEST_F(TimePageTest, ZoneWrapsAtBothEndsAndAStoredIndexOutsideTheTableIsTheDefault) {
    g_tinyStorage.utcOffset = 0;
    MenuTimeZoneCtrl& page = keptPage<MenuTimeZoneCtrl>();
    page.show(true);
    tap(page, "utc");
    tap(page, "up");
    EXPECT_EQ(page.zone(), 96);
    tap(page, "down");
    EXPECT_EQ(page.zone(), 0);
    popupOf([&] { tap(page, "home"); });
    // Drops the zone message of the first page so that the last check sees just the second page's.
    sent();

    // 140 is beyond the last index, 96. The page opens on the default 83, and leaving writes that
    // back, so the stored value is repaired as well.
    g_tinyStorage.utcOffset = 140;
    MenuTimeZoneCtrl& again = keptPage<MenuTimeZoneCtrl>();
    again.show(true);
    EXPECT_EQ(again.zone(), 83);
    EXPECT_EQ(label(again, "utc_label"), "UTC_TIMEZONE_083_STR");
    popupOf([&] { tap(again, "home"); });
    EXPECT_EQ(g_tinyStorage.utcOffset, 83);
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_TIMEZONE, 83}}));
}

TEST_F(TimePageTest, AZoneThatCouldNotBeStoredIsNotReportedAsSaved) {
    MenuTimeZoneCtrl& page = keptPage<MenuTimeZoneCtrl>();
    page.show(true);
    tap(page, "utc");
    tap(page, "down");
    // A directory now stands where the temporary file of the save would go, and a directory cannot
    // be opened for writing, so storing fails. The process id is part of the name, which makes it
    // fit this process alone.
    fs::create_directories(board.host(std::string(TINYSTORAGE_FILE) + ".tmp." + std::to_string(::getpid())));
    std::string background;
    std::string saw = popupOf([&] {
        // The popup's background has to be read while the popup is up, and this thread is busy
        // with the tap and its wait. A second thread polls for it meanwhile; its limit of 4000 ms
        // makes sure join() returns even if no popup appears.
        std::thread bg([&] {
            waitUntil([&] {
                popupShown(&background);
                return !background.empty();
            }, 4000);
        });
        tap(page, "home");
        bg.join();
    });
    EXPECT_NE(saw, "popup_save_set_window");
    EXPECT_EQ(background, "share/images/popup/save_error.png");
    // The recorder still follows the clock's zone.
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_TIMEZONE, 84}}));
}

// runTimeOutEvent() closes the page without a touch on "home". The zone is stored, sent and
// written to the hardware clock just as on leaving by hand, but no popup is shown.
TEST_F(TimePageTest, AModeChangeClosingThePageKeepsTheZone) {
    MenuTimeZoneCtrl& page = keptPage<MenuTimeZoneCtrl>();
    page.show(true);
    tap(page, "utc");
    tap(page, "down");
    page.runTimeOutEvent();
    EXPECT_FALSE(page.isLoaded());
    EXPECT_EQ(g_tinyStorage.utcOffset, 84);
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_TIMEZONE, 84}}));
    EXPECT_EQ(board.log_lines("standins.log"), (std::vector<std::string>{"hwclock -wu"}));
    EXPECT_TRUE(popupShown().empty());
}

// ---- the calibration screen ---------------------------------------------------------

class CalScreenTest : public ScreenTest {
protected:
    // Touches raw positions one by one, each taken before the next.
    void press(MenuCalCtrl& cal, touchcal::Point raw) {
        // The step is noted before the touch because the press is handled on another thread. The
        // result of the wait is not checked: a press that changes nothing costs 500 ms and leaves
        // it to the caller's own checks to notice.
        const int before = cal.step();
        touchRaw(raw.x, raw.y);
        waitUntil([&] { return cal.step() != before; }, 500);
    }
    // The whole run: the press that hides the bar, the one that shows the
    // first target, then the three targets and the three checks.
    void run(MenuCalCtrl& cal, const Panel& p, touchcal::Point checkOffset = {}) {
        // The steps are 0 while the bar is up, 1 at the first target and 5 at the first check. The
        // assertions return from this helper alone, so callers still have to check the outcome
        // themselves.
        const touchcal::Targets t = cal.targets();
        touchRaw(240, 100);  // hides the bar
        ASSERT_TRUE(waitUntil([&] { return !cal.window()->isShown(); }));
        EXPECT_EQ(cal.step(), 0);  // a press on the bar records nothing
        press(cal, {240, 100});
        EXPECT_EQ(cal.step(), 1);
        for (int k = 0; k < 3; ++k) press(cal, p.raw(t.cal[k]));
        // The step is not a count of touches: three of them lead from 1 to 5.
        EXPECT_EQ(cal.step(), 5);
        EXPECT_EQ(cal.guide(), "share/images/menu_touch/verify.png");
        press(cal, p.raw(t.verify[0]));
        press(cal, p.raw(t.verify[1]));
        // The offset is added in screen pixels before the panel mapping, so it is a miss as the
        // user would see it: {20, 20} on the check at (60, 238) means touching (80, 258).
        touchRaw(p.raw({t.verify[2].x + checkOffset.x, t.verify[2].y + checkOffset.y}).x,
                 p.raw({t.verify[2].x + checkOffset.x, t.verify[2].y + checkOffset.y}).y);
        // A run that passes and one that fails end alike, at step 0 with the bar shown again. The
        // guide image and the popup tell them apart.
        ASSERT_TRUE(waitUntil([&] { return cal.step() == 0 && cal.window()->isShown(); }));
    }
    // Reads the flag from the settings file, where SysInfo begins after four leading bytes. It
    // returns -1 for a file that is missing or too short, which keeps "not stored" apart from a
    // stored 0.
    int32_t storedFlag() {
        if (!board.exists(SYSINFO_PATH)) return -1;
        const std::string f = board.read(SYSINFO_PATH);
        int32_t v = -1;
        if (f.size() >= 4 + sizeof(SysInfo)) std::memcpy(&v, f.data() + 4 + offsetof(SysInfo, touchCalibrated), 4);
        return v;
    }
    // Where a raw touch lands now, as a screen sees it.
    touchcal::Point landing(touchcal::Point raw) {
        // Stays at (-1, -1) if no press arrives. The sink holds a reference to this local
        // variable, so it has to be removed before returning; removing it also lets later touches
        // reach the screen again.
        touchcal::Point got{-1, -1};
        gui::InputManager::instance().setSink([&](const MMSINPUTEVENT& e) {
            if (e.type == MMSINPUT_BUTTONPRESS) got = {e.posx, e.posy};
        });
        touchRaw(raw.x, raw.y);
        gui::InputManager::instance().setSink(nullptr);
        return got;
    }
};

TEST_F(CalScreenTest, ASkewedPanelIsCalibratedStoredAndApplied) {
    const Panel skewed{1.1, 0.06, -15, -0.04, 0.92, 10};
    MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
    cal.show(true);
    ASSERT_TRUE(cal.isLoaded());
    ASSERT_NE(cal.calibrationWindow(), nullptr);
    // The old mapping is switched off while the page is open, so that the touches it records are
    // raw positions and the new mapping is not built on top of the old one.
    EXPECT_FALSE(gui::InputManager::instance().isTouchCalibrationEnabled());
    std::string saw = popupOf([&] { run(cal, skewed); });
    EXPECT_EQ(cal.guide(), "share/images/menu_touch/complete.png");
    EXPECT_EQ(saw, "popup_save_set_window");
    // The popup can be seen before the page has finished its work, so the mapping in force and the
    // files are read after the page is idle.
    ASSERT_TRUE(waitUntil([&] { return !cal.isBusy(); }));
    EXPECT_TRUE(gui::InputManager::instance().isTouchCalibrationEnabled());

    // Stored in the settings file and the tiny storage, flag first.
    EXPECT_EQ(storedFlag(), 1);
    const std::string file = board.read(SYSINFO_PATH), block = board.read(TINYSTORAGE_FILE);
    ASSERT_EQ(block.size(), sizeof(TinyStorage));
    double fileCoef[6], blockCoef[6];
    std::memcpy(fileCoef, file.data() + 4 + offsetof(SysInfo, touchCoef), sizeof fileCoef);
    std::memcpy(blockCoef, block.data() + offsetof(TinyStorage, touchCoef), sizeof blockCoef);
    const gui::TouchCalibration inForce = gui::InputManager::instance().getTouchCalibration();
    // The comparison is exact on purpose: the doubles are stored in binary, so both files must
    // hold the very values that are applied to touches.
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(fileCoef[i], inForce.coef[i]) << i;
        EXPECT_EQ(blockCoef[i], inForce.coef[i]) << i;
    }
    // Later touches land where they were meant, within a pixel.
    for (touchcal::Point s : {touchcal::Point{240, 136}, {30, 20}, {450, 250}, {100, 200}, {400, 60}}) {
        const touchcal::Point got = landing(skewed.raw(s));
        EXPECT_NEAR(got.x, s.x, 1) << s.x << "," << s.y;
        EXPECT_NEAR(got.y, s.y, 1) << s.x << "," << s.y;
    }
    // "save" on the bar leaves, the mapping stays in force.
    const gui::Widget* save = cal.window()->findWidget("save");
    ASSERT_NE(save, nullptr);
    const gui::Rect r = save->getGeometry();
    // The new mapping is now applied to every touch, so the button has to be pressed at the raw
    // position the skewed panel would report for its centre; its screen position would land
    // elsewhere.
    const touchcal::Point rawSave = skewed.raw({r.x + r.w / 2, r.y + r.h / 2});
    touchRaw(rawSave.x, rawSave.y);
    ASSERT_TRUE(waitUntil([&] { return !cal.isLoaded() && !cal.isBusy(); }));
    EXPECT_EQ(cal.calibrationWindow(), nullptr);
    EXPECT_TRUE(gui::InputManager::instance().isTouchCalibrationEnabled());
}

// A page reads as closed only once all its windows are gone: whoever waits
// for the page to close (the test above, a page that opens it again) finds no
// calibration window left. The page is closed from another thread while this
// one watches for the moment it reads as closed.
TEST_F(CalScreenTest, ThePageReadsAsClosedOnlyOnceTheCalibrationWindowIsGone) {
    MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
    int left = 0;
    // The moment between reading as closed and losing the window would be very short, so the
    // closing is repeated to give a wrong order a chance to show.
    for (int i = 0; i < 30; ++i) {
        cal.show(true);
        ASSERT_TRUE(cal.isLoaded());
        ASSERT_NE(cal.calibrationWindow(), nullptr);
        std::thread closer([&] { cal.show(false); });
        // Spins without sleeping, because a pause could let the closing thread finish and hide a
        // window that was still there.
        while (cal.isLoaded()) {
        }
        // Counted and not asserted: a fatal assertion would return while `closer` is still
        // joinable, and destroying a joinable std::thread ends the program.
        if (cal.calibrationWindow() != nullptr) ++left;
        closer.join();
        ASSERT_EQ(cal.calibrationWindow(), nullptr);
    }
    EXPECT_EQ(left, 0) << "closings that read as closed with the calibration window still there";
}

TEST_F(CalScreenTest, FailedRunsStoreNothingAndLeavingKeepsTheOldCalibration) {
    const Panel straight{1, 0, 0, 0, 1, 0};
    const struct {
        const char* what;
        bool collinear;
        touchcal::Point checkOffset;
    } cases[] = {
        {"a check 21 px off", false, {21, 0}},
        {"a check 21 px off in y", false, {0, -21}},
        {"the targets touched on one line", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A calibration in force before the screen opens.
        const std::array<double, 6> old{1.0, 0, 3, 0, 1.0, -2};
        // This mapping differs from the identity set in SetUp, so finding it again at the end
        // shows that it was kept and not replaced by a default.
        ASSERT_TRUE(gui::InputManager::instance().setTouchCalibration(old));
        gui::InputManager::instance().setTouchCalibrationEnable(true);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        // A file left from the previous case would make the later check for a missing file
        // meaningless.
        fs::remove(board.host(SYSINFO_PATH));
        MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
        cal.show(true);
        ASSERT_TRUE(cal.isLoaded());
        EXPECT_FALSE(gui::InputManager::instance().isTouchCalibrationEnabled());
        testing::internal::CaptureStdout();
        // The steps are done by hand here because run() touches the real targets. Touches on one
        // line are not refused at once: the three checks still follow, and the retry image comes
        // after the last of them.
        if (c.collinear) {
            const touchcal::Targets t = cal.targets();
            touchRaw(240, 100);
            ASSERT_TRUE(waitUntil([&] { return !cal.window()->isShown(); }));
            press(cal, {240, 100});
            press(cal, {10, 10});
            press(cal, {100, 100});
            press(cal, {200, 200});
            for (const touchcal::Point& v : t.verify) press(cal, v);
            ASSERT_TRUE(waitUntil([&] { return cal.step() == 0 && cal.window()->isShown(); }));
        } else {
            run(cal, straight, c.checkOffset);
        }
        const std::string out = testing::internal::GetCapturedStdout();
        // The message must appear for the collinear case and be absent for the others, whose
        // mapping is computed properly and fails on the check alone.
        EXPECT_EQ(out.find("Error D==0") != std::string::npos, c.collinear);
        EXPECT_EQ(cal.guide(), "share/images/menu_touch/retry.png");
        EXPECT_FALSE(gui::InputManager::instance().isTouchCalibrationEnabled());
        EXPECT_EQ(g_sysInfo.touchCalibrated, 0);
        EXPECT_FALSE(board.exists(SYSINFO_PATH));
        // "save" after the failed run: the calibration of before is back.
        touchWidget(cal.window(), "save");
        ASSERT_TRUE(waitUntil([&] { return !cal.isLoaded() && !cal.isBusy(); }));
        EXPECT_TRUE(gui::InputManager::instance().isTouchCalibrationEnabled());
        EXPECT_EQ(gui::InputManager::instance().getTouchCalibration().coef, old);
        EXPECT_TRUE(popupShown().empty());
        // The page object is kept, so the list is emptied before the next case opens another one.
        g_ctrlList.clear();
    }
}

TEST_F(CalScreenTest, ACheckTwentyPixelsOffPasses) {
    MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
    cal.show(true);
    std::string saw = popupOf([&] { run(cal, Panel{1, 0, 0, 0, 1, 0}, {20, 20}); });
    EXPECT_EQ(saw, "popup_save_set_window");
    EXPECT_EQ(cal.guide(), "share/images/menu_touch/complete.png");
    EXPECT_EQ(storedFlag(), 1);
    // The page is closed once it is idle, so that closing does not overlap with the end of the
    // save.
    ASSERT_TRUE(waitUntil([&] { return !cal.isBusy(); }));
    cal.show(false);
}

TEST_F(CalScreenTest, AFailedWriteIsNotReportedAsSaved) {
    // As with the tiny storage above, a directory in place of the temporary file makes writing the
    // settings file fail.
    fs::create_directories(board.host(std::string(SYSINFO_PATH) + ".tmp." + std::to_string(::getpid())));
    MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
    cal.show(true);
    std::string saw = popupOf([&] { run(cal, Panel{1, 0, 0, 0, 1, 0}); });
    // A popup has to appear, so the failure is not silent, but it must not be the one that reports
    // success.
    EXPECT_FALSE(saw.empty());
    EXPECT_NE(saw, "popup_save_set_window");
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    ASSERT_TRUE(waitUntil([&] { return !cal.isBusy(); }));
    cal.show(false);
}

TEST_F(CalScreenTest, EachSkinTakesItsOwnDialogsAndImages) {
    for (int silver : {0, 1}) {
        SCOPED_TRACE(silver);
        // The skin is set before the pages are created and shown, and each round uses new ones, so
        // no image from the other skin can carry over.
        g_sysStat.silverSkin = silver;
        const std::string images = silver ? "share/silver_images/" : "share/images/";
        MenuTimeZoneCtrl& time = keptPage<MenuTimeZoneCtrl>();
        time.show(true);
        ASSERT_TRUE(time.isLoaded());
        EXPECT_EQ(time.window()->getBackgroundImage(), images + "common/background.png");
        auto* year = time.window()->find<gui::Button>("year");
        ASSERT_NE(year, nullptr);
        EXPECT_EQ(year->getImage(gui::Button::Selected), images + "menu_timezone/2014_p.png");
        time.show(false);

        MenuCalCtrl& cal = keptPage<MenuCalCtrl>();
        cal.show(true);
        ASSERT_TRUE(cal.isLoaded());
        auto* guide = cal.calibrationWindow()->find<gui::Image>("touch");
        ASSERT_NE(guide, nullptr);
        EXPECT_EQ(guide->getImage(), images + "menu_touch/start.png");
        auto* save = cal.window()->find<gui::Button>("save");
        ASSERT_NE(save, nullptr);
        EXPECT_EQ(save->getImage(gui::Button::Normal), images + "common/btn_save_n.png");
        // The first touch hides the bar and leaves the start image in place. Closing the page at
        // that point, in the middle of a run, must still remove the calibration window.
        touchRaw(240, 100);
        ASSERT_TRUE(waitUntil([&] { return !cal.window()->isShown(); }));
        EXPECT_EQ(cal.guide(), images + "menu_touch/start.png");
        cal.show(false);
        EXPECT_FALSE(cal.isLoaded());
        EXPECT_EQ(cal.calibrationWindow(), nullptr);
        g_ctrlList.clear();
    }
    g_sysStat.silverSkin = 0;
}

}  // namespace
