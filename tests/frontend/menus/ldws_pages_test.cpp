// The lane-departure page and the lane calibration screen: the edit model's
// clamps and round trips as tables, and the screens on the framework's
// screen driven by touches: the page's enabling rules and save, the
// calibration's steps and save with its messages in order, the automatic
// calibration against a lane result in memory, leaving and loading faults.
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "framework/dialog_manager.h"
#include "framework/image_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/ModeCtrl.h"
#include "frontend/core/PowerSupervisor.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/CalibLdwsCtrl.h"
#include "frontend/menus/CalibLdwsModel.h"
#include "frontend/menus/MenuLdwsCtrl.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/frontend/menus/page_screen.h"
#include "tests/support/board_root.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Msgs = std::vector<std::pair<int32_t, int32_t>>;

namespace {

// ---- the edit model -----------------------------------------------------------------

SysInfo stored(int top, int bottom, int left, int right, int lo = 5, int ro = 5, int calibrated = 1) {
    // Stored values are lane-frame units, half the scale the model edits in: a stored top of 136
    // loads as y 272. Fields not passed in keep their defaults, so a case differs from a default
    // device only in what it names.
    SysInfo s = defaultSysInfo();
    s.TopHLineYPoint = top;
    s.BottomHLineYPoint = bottom;
    s.lTireXPoint = left;
    s.rTireXPoint = right;
    s.lOffset = lo;
    s.rOffset = ro;
    s.ldwsCalibrated = calibrated;
    return s;
}

// One step is 10. The clamp against the other line wins over the plain range: a bottom line at 250
// moved up would reach 240, but with the top line at 272 it lands on 282, which keeps the 10
// between them.
TEST(CalibLdwsModel, LinesStayInTheirRanges) {
    struct Case {
        int top, bottom;
        bool moveTop, moveBottom, up;
        int expectTop, expectBottom;
    } cases[] = {
        {120, 412, true, false, true, 110, 412},   // the top line stops at 110
        {110, 412, true, false, true, 110, 412},
        {405, 412, true, false, false, 402, 412},  // and stays 10 above the bottom line
        {272, 240, false, true, true, 272, 240},   // the bottom line: at least 240 first
        {272, 460, false, true, false, 272, 460},  // at most 460
        {272, 250, false, true, true, 272, 282},
        {300, 320, false, true, true, 300, 310},
        {272, 412, false, false, true, 272, 412},  // hidden lines do not move
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.top << "/" << c.bottom << (c.up ? " up" : " down"));
        CalibLdwsModel m;
        m.topY = c.top;
        m.bottomY = c.bottom;
        // Taking 405/412 with the top line going down: 405 + 10 = 415 passes the bottom line, so
        // the top is set to 412 - 10 = 402. The line that is not being moved keeps its value.
        m.moveLines(c.moveTop, c.moveBottom, c.up, true);
        EXPECT_EQ(m.topY, c.expectTop);
        EXPECT_EQ(m.bottomY, c.expectBottom);
    }
}

// Both marks move by 10 or neither does; a step stopped at one bound leaves the other mark alone
// too. Mode 0 shifts the pair, mode 1 widens for "left" and narrows for "right". Narrowing is
// judged on the gap before the step: 200/290 is 90 apart and goes to 210/280, while 200/280 is 80
// apart and stays.
TEST(CalibLdwsModel, TireMarksMoveWidenAndNarrowWithinTheirBounds) {
    struct Case {
        int mode, left, right;
        bool toLeft;
        int expectLeft, expectRight;
    } cases[] = {
        {0, 200, 540, true, 190, 530},  {0, 20, 540, true, 20, 540},    // left only while left x > 20
        {0, 200, 540, false, 210, 550}, {0, 200, 730, false, 200, 730},  // right only while right x < 730
        {1, 200, 540, true, 190, 550},  {1, 20, 540, true, 20, 540},     // wide: both bounds
        {1, 200, 730, true, 200, 730},  {1, 200, 540, false, 210, 530},  // narrow
        {1, 200, 280, false, 200, 280}, {1, 200, 290, false, 210, 280},  // not to 80 apart or less
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " " << c.left << "/" << c.right);
        CalibLdwsModel m;
        m.arrowMode = c.mode;
        m.leftX = c.left;
        m.rightX = c.right;
        m.moveBothMarks(c.toLeft, true);
        EXPECT_EQ(m.leftX, c.expectLeft);
        EXPECT_EQ(m.rightX, c.expectRight);
    }
}

// The offset is drawn as a shift of the mark's window by 10 per step away from 5: left x 200 with
// offset 6 shows at 190, right x 540 with offset 6 at 550. A higher offset moves a mark outwards,
// so the touch direction that raises it differs between left and right.
TEST(CalibLdwsModel, WidthOffsetsStepWithinZeroToTenAndRefuseTheEdges) {
    struct Case {
        bool leftMark;
        int x, offset;
        bool toLeft;
        bool accepted;
        int expectOffset, expectWindowX;
    } cases[] = {
        {true, 200, 5, true, true, 6, 190},   {true, 200, 5, false, true, 4, 210},
        {true, 200, 10, true, true, 10, 150}, {true, 200, 0, false, true, 0, 250},
        {true, 20, 5, true, false, 5, 20},    // would put the window below x 20
        {false, 540, 5, false, true, 6, 550}, {false, 540, 5, true, true, 4, 530},
        {false, 700, 8, false, false, 8, 730},  // would put it beyond x 730
        {false, 540, 0, true, true, 0, 490},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.leftMark ? "left " : "right ") << c.x << " offset " << c.offset);
        CalibLdwsModel m;
        (c.leftMark ? m.leftX : m.rightX) = c.x;
        (c.leftMark ? m.leftOffset : m.rightOffset) = c.offset;
        // False comes back only when the window would leave its bounds: right x 700 at offset 8
        // shows at 730, and 9 would need 740. At the ends of the offset range, 0 and 10, the step
        // returns true and the offset just stays.
        EXPECT_EQ(c.leftMark ? m.stepLeftOffset(c.toLeft) : m.stepRightOffset(c.toLeft), c.accepted);
        EXPECT_EQ(c.leftMark ? m.leftOffset : m.rightOffset, c.expectOffset);
        EXPECT_EQ(c.leftMark ? m.leftMarkX(true) : m.rightMarkX(true), c.expectWindowX);
    }
}

// Left x is stored halved, but right x has 60 added first: 540 + 60 = 600 gives 300, and 738 + 60
// = 798 gives 399. A change to one direction of the conversion needs the same change in the other,
// or an untouched screen would read as edited.
TEST(CalibLdwsModel, LoadingAndStoringRoundTrip) {
    struct Case {
        const char* what;
        SysInfo in;
        int topY, bottomY, leftX, rightX;
        CalibLdwsModel::Stored out;
        bool changed;
    } cases[] = {
        {"defaults", stored(136, 206, 100, 300), 272, 412, 200, 540, {136, 206, 100, 300}, false},
        {"a low bonnet line opens at 240", stored(100, 110, 100, 300), 200, 240, 200, 540, {100, 120, 100, 300}, true},
        {"a high one at 460", stored(136, 235, 100, 300), 272, 460, 200, 540, {136, 230, 100, 300}, true},
        {"right edge", stored(136, 206, 100, 399), 272, 412, 200, 738, {136, 206, 100, 399}, false},
        // What cannot stand is stored as the defaults, once something changed.
        {"top below bottom", stored(220, 206, 100, 300), 440, 412, 200, 540, {136, 206, 100, 300}, false},
        {"marks crossed", stored(136, 206, 300, 100), 272, 412, 600, 140, {136, 206, 100, 300}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CalibLdwsModel m;
        m.load(c.in);
        EXPECT_EQ(m.topY, c.topY);
        EXPECT_EQ(m.bottomY, c.bottomY);
        EXPECT_EQ(m.leftX, c.leftX);
        EXPECT_EQ(m.rightX, c.rightX);
        EXPECT_EQ(m.toStored(), c.out);
        // Being different is not the same as toStored() giving other values. A bonnet line of 110
        // is raised to 120 on loading and counts as a change, while crossed marks come out of
        // toStored() as the defaults and still count as unchanged, so opening and leaving alone
        // does not rewrite them.
        EXPECT_EQ(m.differs(c.in), c.changed);
    }
}

// A right mark just past the edge is clipped, one well past it is replaced: 740 gives (740 + 60) /
// 2 = 400 and is stored as 399, while 800 would give 430 and falls back to the default 300.
TEST(CalibLdwsModel, StoredValuesStayInsideTheLaneFrame) {
    struct Case {
        int topY, bottomY, leftX, rightX;
        CalibLdwsModel::Stored out;
    } cases[] = {
        {-4, 412, 200, 540, {136, 206, 100, 300}},  // a negative top counts as 272
        {272, 412, 740, 740, {100, 300, 100, 300}},
        {272, 412, 200, 740, {136, 206, 100, 399}},  // 740 + 60 would be x 400, past the frame
        {272, 412, 200, 800, {136, 206, 100, 300}},
        {272, 412, -10, 540, {136, 206, 100, 300}},
        {272, 500, 200, 540, {136, 206, 100, 300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.topY << "/" << c.bottomY << "/" << c.leftX << "/" << c.rightX);
        CalibLdwsModel m;
        m.topY = c.topY;
        m.bottomY = c.bottomY;
        m.leftX = c.leftX;
        m.rightX = c.rightX;
        const CalibLdwsModel::Stored s = m.toStored();
        EXPECT_EQ(s.right, c.out.right);
        EXPECT_EQ(s.left, c.out.left);
        EXPECT_GE(s.right, 0);
        EXPECT_LE(s.right, 399);
    }
}

// The message list is compared whole, so order counts as well as content: offsets first, then the
// four edges, and the axis reset last, after the values it follows. The stored right edge of 400
// is sent as 399, the last x of the frame.
TEST(CalibLdwsModel, TheRegionGoesOutInItsOrderWithXInsideTheFrame) {
    SysInfo s = stored(130, 210, 104, 400, 3, 7);
    const auto msgs = ldwsRegionMessages(s);
    EXPECT_EQ(Msgs(msgs.begin(), msgs.end()), (Msgs{{MSG_LDWS_SET_LEFT_OFFSET, 3},
                                                     {MSG_LDWS_SET_RIGHT_OFFSET, 7},
                                                     {MSG_LDWS_SET_ROI_TOP, 130},
                                                     {MSG_LDWS_SET_ROI_BOTTOM, 210},
                                                     {MSG_LDWS_SET_ROI_LEFT, 104},
                                                     {MSG_LDWS_SET_ROI_RIGHT, 399},
                                                     {MSG_LDWS_RESET_AXIS, 0}}));
}

// Recorder values are in lane-frame units and go through the same conversion as stored ones: 110 *
// 2 = 220 and 290 * 2 - 60 = 520. Values far outside are pulled to the frame's ends, so the marks
// end at 0 and 399 * 2 - 60 = 738.
TEST(CalibLdwsModel, LaneValuesFromTheRecorderAreBroughtIntoTheFrame) {
    CalibLdwsModel m;
    m.marksFromLane(110, 290);
    EXPECT_EQ(m.leftX, 220);
    EXPECT_EQ(m.rightX, 520);
    m.marksFromLane(-500, 100000);
    EXPECT_EQ(m.leftX, 0);
    EXPECT_EQ(m.rightX, 399 * 2 - 60);
}

// ---- the screens --------------------------------------------------------------------

using namespace page_screen;

// Runs both screens on the test screen, with a plain array in place of the recorder's shared lane
// result. The page and its calibration screen outlive a single test, as do the global settings and
// state, so SetUp and TearDown have to bring them back to a known condition.
class LdwsScreens : public ::testing::Test, protected page_screen::Screen {
protected:
    void SetUp() override {
        attach(board);
        g_sysStat.viewMode = 2;
        g_sysStat.plannedStop = 0;
        g_sysStat.alphaBlendCache = 0;
        // From here on the calibration's poll reads this fixture's own array. TearDown takes the
        // pointer back before the array goes away with the fixture.
        g_ldwsShm = lane;
        std::memset(lane, 0, sizeof lane);
        // One page with its calibration screen for the program's life, as
        // on the device.
        static MenuLdwsCtrl* kept = new MenuLdwsCtrl();
        // The static is built on the first SetUp only, so whatever a test changes on the page or
        // the calibration screen is still there for the next one unless it is set again here.
        page = kept;
        page->recordWaitChecks = 1;
        calib = page->calibCtrl();
        // A short poll keeps the tests quick, and their fixed sleeps are measured against it: 200
        // ms covers about four polls, 100 ms about two.
        calib->pollPeriodMs = 50;
    }
    void TearDown() override {
        // An action still running on a timer's thread ends before the
        // screen it draws on goes.
        EXPECT_TRUE(wait_for([&] { return !page->isBusy() && !calib->isBusy(); }, 8000));
        // A test that failed half way can leave a screen open. As the objects are kept, it would
        // still be open in the next test, so both are closed here while the screen they draw on is
        // attached.
        if (calib->isLoaded()) calib->show(false);
        if (page->isLoaded()) page->show(false);
        g_ldwsShm = nullptr;
        detach();
    }

    void tapAt(int x, int y) {
        touch(MMSINPUT_BUTTONPRESS, x, y);
        touch(MMSINPUT_BUTTONRELEASE, x, y);
    }
    // A tap at the centre of a widget of a window, then the wait until the
    // screen has acted on it.
    void tap(gui::Window* w, const std::string& widget) {
        // An ASSERT in a helper ends the helper, not the test that called it. After a missing
        // window or widget the test goes on with its next line and may report further failures
        // that follow from this one.
        ASSERT_NE(w, nullptr);
        gui::Widget* b = w->findWidget(widget);
        ASSERT_NE(b, nullptr) << widget;
        const gui::Rect r = b->getGeometry();
        tapAt(r.x + r.w / 2, r.y + r.h / 2);
        // The touch is taken up on another thread, so right after it neither screen need be busy
        // yet and the wait below could end at once. The pause gives the action time to start; it
        // makes that likely, not certain, so tests that depend on the result wait for it
        // themselves.
        std::this_thread::sleep_for(30ms);
        ASSERT_TRUE(wait_for([&] { return !page->isBusy() && !calib->isBusy(); }, 8000)) << widget;
    }
    void tapPage(const std::string& widget) { tap(page->window(), widget); }
    void tapCalib(CalibLdwsCtrl::WindowId id, const std::string& widget) { tap(calib->window(id), widget); }

    // Only the lane messages, in their order.
    Msgs laneSent() {
        // Reading the queue also empties it: a second call returns just what was sent since the
        // first. The filter takes a range of ids, so a new lane message has to be numbered between
        // these two to be seen here.
        Msgs out;
        for (auto& m : sent(MSGQ_SYSTEM))
            if (m.first >= MSG_LDWS_SET_ENABLE && m.first <= MSG_LDWS_SET_RIGHT_OFFSET) out.push_back(m);
        return out;
    }
    std::string sysenv() { return board.exists(SYSINFO_PATH) ? board.read(SYSINFO_PATH) : ""; }
    // The settings file starts with 4 bytes ahead of the record, so offset 148 is read from byte
    // 152. A missing or too short file gives -1, which the save test uses to mean that nothing was
    // written.
    int32_t storedWord(size_t offset) {
        const std::string f = sysenv();
        int32_t v = -1;
        if (f.size() >= 4 + offset + 4) std::memcpy(&v, f.data() + 4 + offset, 4);
        return v;
    }
    void openCalib(bool automatic) {
        // The mode has to be chosen before the screen is shown, since opening in automatic mode on
        // a calibrated device already starts the calibration.
        calib->setCalibMode(automatic);
        calib->show(true);
        ASSERT_TRUE(calib->isLoaded());
    }
    void setLane(int32_t type, int32_t state, int32_t w5, int32_t w9, int32_t w37 = 0, int32_t w38 = 0) {
        // Clearing first keeps words of an earlier result from surviving into this one. Words 5
        // and 9 carry the provisional tire x values, 37 and 38 the final ones; in these tests type
        // 4 stands for two lines found, 2 for one, and state 240 for completion.
        std::memset(lane, 0, sizeof lane);
        lane[1] = type;
        lane[2] = state;
        lane[5] = w5;
        lane[9] = w9;
        lane[37] = w37;
        lane[38] = w38;
    }

    testing_board::BoardRoot board{{"amixer"}};
    // Neither pointer is owned here: the page lives on as the static in SetUp, and the calibration
    // screen is obtained from it.
    MenuLdwsCtrl* page = nullptr;
    CalibLdwsCtrl* calib = nullptr;
    int32_t lane[93]{};
};

// ---- the settings page ----------------------------------------------------------------

TEST_F(LdwsScreens, WithTheWarningOffOnlyOnOffSaveAndHomeReact) {
    g_sysInfo.ldwsOnOff = 0;
    g_sysInfo.ldwsSpeed = 1;
    ASSERT_TRUE(page->open());
    // An image name without "_n" is the disabled look, so the pictures are checked along with the
    // behaviour: a button may refuse touches and still be drawn as if it worked.
    EXPECT_EQ(button_image(page->window(), "speed"), "share/images/menu_ldws/btn_setting_ldws_speed_01.png");
    EXPECT_EQ(button_image(page->window(), "auto"), "share/images/menu_ldws/btn_setting_ldws_auto.png");
    for (const char* w : {"speed", "auto", "man"}) {
        SCOPED_TRACE(w);
        gui::Widget* b = page->window()->findWidget(w);
        const gui::Rect r = b->getGeometry();
        touch(MMSINPUT_BUTTONPRESS, r.x + r.w / 2, r.y + r.h / 2);
        // The button is looked at while the finger is still down, as a release would clear the
        // pressed state and hide a button that had reacted.
        std::this_thread::sleep_for(20ms);
        EXPECT_FALSE(b->isPressed());
        touch(MMSINPUT_BUTTONRELEASE, r.x + r.w / 2, r.y + r.h / 2);
        std::this_thread::sleep_for(30ms);
    }
    // The position is still the stored speed of 1, and no calibration was opened by "auto" or
    // "man": the three touches above had no effect at all.
    EXPECT_EQ(page->getButtonsConnItemPos("speed"), 1);
    EXPECT_FALSE(calib->isLoaded());
    // Switching it on enables "speed" and "auto"; "man" waits for a calibration.
    tapPage("on_off");
    EXPECT_EQ(page->warningOn(), 1);
    EXPECT_EQ(button_image(page->window(), "auto"), "share/images/menu_ldws/btn_setting_ldws_auto_n.png");
    EXPECT_EQ(button_image(page->window(), "man"), "share/images/menu_ldws/btn_setting_ldws_manual.png");
    tapPage("speed");
    EXPECT_EQ(page->getButtonsConnItemPos("speed"), 2);
    EXPECT_EQ(button_image(page->window(), "speed"), "share/images/menu_ldws/btn_setting_ldws_speed_02_n.png");
    // The warning is on by now, but the device has no calibration, so there is nothing to edit by
    // hand and the touch must not open the screen.
    tapPage("man");
    EXPECT_FALSE(calib->isLoaded());
}

// The value sent is 0 when off, otherwise the speed class plus one: class 2 with the warning on
// gives 3. In the last case three taps take the speed 0, 1, 2 and back to 0, so the save finds no
// change, sends nothing and writes no file.
TEST_F(LdwsScreens, SaveSendsTheEnableValueOnlyForAChange) {
    struct Case {
        int32_t on, speed;
        int onTaps, speedTaps;
        Msgs expect;
        int32_t enable;
    } cases[] = {
        {0, 1, 1, 1, {{MSG_LDWS_SET_ENABLE, 3}}, 3},  // on with speed class 2
        {1, 2, 1, 0, {{MSG_LDWS_SET_ENABLE, 0}}, 0},  // off whatever the class
        {1, 0, 0, 3, {}, -1},                         // stepped round: no change
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.on << "/" << c.speed);
        // The file's existence is part of what is checked, so one left by the previous case would
        // make the unchanged case fail.
        fs::remove(board.host(SYSINFO_PATH));
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.ldwsOnOff = c.on;
        g_sysInfo.ldwsSpeed = c.speed;
        ASSERT_TRUE(page->open());
        for (int i = 0; i < c.onTaps; ++i) tapPage("on_off");
        for (int i = 0; i < c.speedTaps; ++i) tapPage("speed");
        tapPage("save");
        // Saving shows a popup and closes the page; both have to be over before the messages and
        // the file are read.
        ASSERT_TRUE(wait_for([&] { return !page->isLoaded() && !popup->isShown(); }));
        EXPECT_EQ(laneSent(), c.expect);
        EXPECT_EQ(storedWord(148), c.enable);
        EXPECT_EQ(board.exists(SYSINFO_PATH), c.enable >= 0);
    }
}

TEST_F(LdwsScreens, RecorderEventsAreTakenOverAndReplayedOnATimeOut) {
    ASSERT_TRUE(page->open());
    EXPECT_EQ(page->recordEventMark, 4);
    // The events are handed straight to the page, without a recorder. Besides updating the global
    // state the page remembers them, because while it is open it takes them in place of the screen
    // that normally would.
    page->runRecordEvent("ready", "");
    page->runRecordEvent("drive", "");
    EXPECT_EQ(g_sysStat.recorderReady, 1);
    EXPECT_EQ(g_sysStat.recordMode, 1);
    EXPECT_EQ(sent(MSGQ_SYSTEM), (Msgs{{MSG_UI_SWITCH_NOR_CFM, 0}}));
    // The time-out closes the page and puts the remembered events on the UI queue in the order
    // they came, so that whoever reads that queue next learns of the recorder being ready and in
    // normal mode.
    page->runTimeOutEvent();
    EXPECT_FALSE(page->isLoaded());
    EXPECT_EQ(page->recordEventMark, 0);
    EXPECT_EQ(sent(MSGQ_UI), (Msgs{{MSG_UI_REC_READY, 0}, {MSG_UI_SWITCH_NOR_CFM, 0}}));
    // "stopcfm" forgets what was seen.
    ASSERT_TRUE(page->open());
    page->runRecordEvent("parking", "");
    page->runRecordEvent("stopcfm", "");
    EXPECT_FALSE(page->sawParking());
    EXPECT_EQ(g_sysStat.timeoutStage, 0);
    // The stage sits in the global state, which outlives this test; the 0 that "stopcfm" left must
    // not carry over into the next one.
    g_sysStat.timeoutStage = 1;
}

TEST_F(LdwsScreens, IgnitionChangesKeepActingWhileTheLaneScreensAreOpen) {
    g_sysInfo.ldwsCalibrated = 1;
    page->show(true);
    ASSERT_TRUE(page->isLoaded());
    openCalib(false);
    // An open lane screen keeps this flag at 1. The rest of the test shows that the supervisor
    // still acts on the ignition while it is set.
    EXPECT_EQ(g_sysStat.screenChanging, 1);
    std::vector<int32_t> requested;
    PowerSupervisor::Actions a;
    // The request is recorded and not carried out, so the mode stays as it is and the test can
    // count what was asked for.
    a.requestMode = [&](int32_t m) { requested.push_back(m); };
    PowerSupervisor power(g_sysStat, g_sysInfo, a);
    g_sysStat.acc = 1;
    g_sysStat.modeChangePending = 0;
    // The supervisor needs several checks spaced in time before it may ask, so up to five are
    // made, under five seconds in all. The loop ends with the first request, and the comparison
    // below wants exactly that one.
    for (int i = 0; i < 5 && requested.empty(); ++i) {
        power.checkAccState(0);
        std::this_thread::sleep_for(960ms);
    }
    EXPECT_EQ(requested, (std::vector<int32_t>{MODE_ACCLO}));
    g_sysStat.acc = 1;
    g_sysStat.modeChangePending = 0;
}

// ---- the calibration screen -----------------------------------------------------------

TEST_F(LdwsScreens, ManualEditsSaveWithTheirMessagesInOrder) {
    g_sysInfo = stored(136, 206, 100, 300);
    g_sysInfo.ldwsSpeed = 1;
    openCalib(false);
    EXPECT_EQ(calib->window(CalibLdwsCtrl::Top)->getBackgroundImage(), "share/images/calibration/top_man.png");
    tapCalib(CalibLdwsCtrl::Selection, "vanish");
    EXPECT_TRUE(calib->window(CalibLdwsCtrl::TopLine)->isShown());
    EXPECT_FALSE(calib->window(CalibLdwsCtrl::Selection)->isShown());
    // From 272 in steps of 10 the 17th tap would reach 102 and is held at 110; the last three taps
    // check that it stays there. The 110 is what is later stored as 55.
    for (int i = 0; i < 20; ++i) tapCalib(CalibLdwsCtrl::Body, "up");
    EXPECT_EQ(calib->model().topY, 110);
    // The window is placed in display coordinates, not the model's, hence the conversion. This
    // ties the drawn line to the value that will be saved.
    EXPECT_EQ(calib->window(CalibLdwsCtrl::TopLine)->getRelativeGeometry().y, CalibLdwsCtrl::toLcdY(110));
    tapCalib(CalibLdwsCtrl::Top, "common_back");  // back to the selection
    EXPECT_TRUE(calib->window(CalibLdwsCtrl::Selection)->isShown());
    tapCalib(CalibLdwsCtrl::Selection, "rtire");
    tapCalib(CalibLdwsCtrl::Body, "right");
    EXPECT_EQ(calib->model().rightOffset, 6);
    EXPECT_EQ(calib->window(CalibLdwsCtrl::RightTire)->getBackgroundImage(), "share/images/calibration/tire06_n.png");
    tapCalib(CalibLdwsCtrl::Top, "common_back");
    // Drops what opening and editing have sent, so that the list read after the save holds the
    // save's messages alone.
    sent();
    // The popup is up only while the save runs, and the tap does not return until the screen is
    // idle again. The tap therefore goes on its own thread while this one watches for the popup.
    std::thread saving([&] { tapCalib(CalibLdwsCtrl::Top, "common_back"); });  // leave: save
    std::string saw;
    wait_for([&] { return !(saw = popupShown()).empty(); });
    // The join comes before any ASSERT: returning from the test with the thread still joinable
    // would end the whole program.
    saving.join();
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }));
    EXPECT_EQ(saw, "popup_save_set_window");
    // The right mark was stepped through its offset, so the right edge goes out as the stored 300
    // and the edit appears as offset 6. The enable value 2 is speed class 1 plus one.
    EXPECT_EQ(laneSent(), (Msgs{{MSG_LDWS_SET_ENABLE, 2},
                                {MSG_LDWS_SET_LEFT_OFFSET, 5},
                                {MSG_LDWS_SET_RIGHT_OFFSET, 6},
                                {MSG_LDWS_SET_ROI_TOP, 55},
                                {MSG_LDWS_SET_ROI_BOTTOM, 206},
                                {MSG_LDWS_SET_ROI_LEFT, 100},
                                {MSG_LDWS_SET_ROI_RIGHT, 300},
                                {MSG_LDWS_RESET_AXIS, 0}}));
    EXPECT_EQ(storedWord(152), 55);
    EXPECT_EQ(storedWord(172), 6);
    EXPECT_EQ(storedWord(124), 1);
    EXPECT_TRUE(calib->savedSinceLoad());
    // Leaving the page copies the calibration into the tiny storage, once.
    const int saves = page->tinySaves();
    // The calibration was opened without its page, so the copy is still due and the first closing
    // of the page makes it.
    ASSERT_TRUE(page->open());
    page->show(false);
    ASSERT_TRUE(wait_for([&] { return page->tinySaves() == saves + 1; }));
    EXPECT_EQ(BaseCtrl::getTinyStoragePtr()->ldwsCalibrated, 1);
    EXPECT_EQ(BaseCtrl::getTinyStoragePtr()->TopHLineYPoint, 55);
    ASSERT_TRUE(page->open());
    page->show(false);
    // An absent copy cannot be waited for, so a short pause gives a wrong second one time to show
    // in the counter.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(page->tinySaves(), saves + 1);
}

TEST_F(LdwsScreens, NoChangeNoPopupNoMessages) {
    g_sysInfo = stored(136, 206, 100, 300);
    openCalib(false);
    tapCalib(CalibLdwsCtrl::Selection, "vanish");
    // One step up and one down bring the top line from 272 to 262 and back. Leaving compares
    // values, not touches, so this counts as no change.
    tapCalib(CalibLdwsCtrl::Body, "up");
    tapCalib(CalibLdwsCtrl::Body, "down");
    tapCalib(CalibLdwsCtrl::Top, "common_back");
    sent();
    tapCalib(CalibLdwsCtrl::Top, "common_back");
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }));
    EXPECT_TRUE(laneSent().empty());
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    EXPECT_FALSE(popup->isShown());
    EXPECT_FALSE(calib->savedSinceLoad());
}

TEST_F(LdwsScreens, AFailedSettingsWriteShowsTheError) {
    g_sysInfo = stored(136, 206, 100, 300);
    // The settings are written to a temporary name ending in the process id. A directory of that
    // name makes the write fail without touching the settings file itself.
    fs::create_directories(board.host(std::string(SYSINFO_PATH) + ".tmp." + std::to_string(::getpid())));
    openCalib(false);
    tapCalib(CalibLdwsCtrl::Selection, "bonnet");
    tapCalib(CalibLdwsCtrl::Body, "down");
    tapCalib(CalibLdwsCtrl::Top, "common_back");
    std::string background;
    // As with the save popup, the error is visible only while the leaving action runs, so the
    // touch and the watching need two threads.
    std::thread leaving([&] { tapCalib(CalibLdwsCtrl::Top, "common_back"); });
    wait_for([&] { return !popupShown(&background).empty(); });
    leaving.join();
    // The tap's wait may end before the action has begun: the screen is
    // left once the action has closed it and ended.
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }, 8000));
    EXPECT_EQ(background, "share/images/popup/save_error.png");
    // The screen closes even though the write failed, but it must not report a save, since the
    // page relies on that when it decides about copying the calibration.
    EXPECT_FALSE(calib->savedSinceLoad());
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
}

TEST_F(LdwsScreens, AutomaticCalibrationFollowsTheLaneResultAndStoresTheMeasuredMarks) {
    g_sysInfo = stored(136, 206, 100, 300);
    openCalib(true);
    EXPECT_TRUE(calib->isRunning());
    EXPECT_EQ(laneSent(), (Msgs{{MSG_LDWS_SET_CALIBRATION, 1}}));
    // Two lines found: the marks follow the provisional tire x.
    setLane(4, 176, 110, 290);
    ASSERT_TRUE(wait_for([&] { return calib->model().leftX == 220; }));
    EXPECT_EQ(calib->model().rightX, 520);
    // The model is updated before the window is moved, so seeing 220 in the model does not mean
    // the mark has been drawn there yet; the window gets its own wait.
    ASSERT_TRUE(wait_for([&] {
        return calib->window(CalibLdwsCtrl::LeftTire)->getRelativeGeometry().x == CalibLdwsCtrl::toLcdX(220);
    }));
    // One line only: nothing moves.
    setLane(2, 176, 150, 250);
    // Four poll periods or so: long enough for the values 150 and 250 to be taken over if the
    // one-line result were not ignored.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calib->model().leftX, 220);
    // Completion.
    setLane(4, 240, 0, 0, 104, 296);
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }, 10000));
    EXPECT_FALSE(calib->isRunning());
    EXPECT_EQ(g_sysInfo.lTireXPoint, 104);
    EXPECT_EQ(g_sysInfo.rTireXPoint, 296);
    EXPECT_EQ(storedWord(160), 104);
    EXPECT_EQ(storedWord(164), 296);
    const Msgs lanes = laneSent();
    ASSERT_FALSE(lanes.empty());
    // The recorder is taken out of calibration first, then gets the new region. The top and bottom
    // edges go out unchanged, as the calibration measured only the marks.
    EXPECT_EQ(lanes.front(), (std::pair<int32_t, int32_t>{MSG_LDWS_SET_CALIBRATION, 0}));
    EXPECT_EQ(Msgs(lanes.begin() + 1, lanes.end()), (Msgs{{MSG_LDWS_SET_ENABLE, 2},
                                                          {MSG_LDWS_SET_LEFT_OFFSET, 5},
                                                          {MSG_LDWS_SET_RIGHT_OFFSET, 5},
                                                          {MSG_LDWS_SET_ROI_TOP, 136},
                                                          {MSG_LDWS_SET_ROI_BOTTOM, 206},
                                                          {MSG_LDWS_SET_ROI_LEFT, 104},
                                                          {MSG_LDWS_SET_ROI_RIGHT, 296},
                                                          {MSG_LDWS_RESET_AXIS, 0}}));
}

TEST_F(LdwsScreens, ACompletionThatFindsTheScreenBusyIsTakenAtTheNextTick) {
    g_sysInfo = stored(136, 206, 100, 300);
    openCalib(true);
    sent();
    // The screen is busy with an action that waits for the UI thread, which
    // is held for a while: the completion's posts find it busy.
    gui::post([] { std::this_thread::sleep_for(900ms); });
    ASSERT_TRUE(calib->postInput(CalibLdwsCtrl::Bonnet));
    // The finished result appears while the screen is still occupied, so the poll's first attempts
    // to post the completion are turned away and have to be repeated.
    setLane(4, 240, 0, 0, 104, 296);
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }, 10000));
    EXPECT_EQ(g_sysInfo.lTireXPoint, 104);
    EXPECT_EQ(g_sysInfo.rTireXPoint, 296);
    EXPECT_EQ(storedWord(164), 296);
    const Msgs lanes = laneSent();
    ASSERT_FALSE(lanes.empty());
    EXPECT_EQ(lanes.front(), (std::pair<int32_t, int32_t>{MSG_LDWS_SET_CALIBRATION, 0}));
    // Repeating must not mean doing it twice: however many ticks it took, the recorder is told
    // once that the calibration is over.
    EXPECT_EQ(std::count(lanes.begin(), lanes.end(), std::pair<int32_t, int32_t>{MSG_LDWS_SET_CALIBRATION, 0}), 1);
}

// The calibration screen reads as closed only once every one of its windows
// is gone; it is closed from another thread while this one watches.
TEST_F(LdwsScreens, TheCalibrationScreenReadsAsClosedOnlyOnceAllItsWindowsAreGone) {
    for (bool automatic : {false, true}) {
        SCOPED_TRACE(automatic ? "automatic" : "manual");
        g_sysInfo = stored(136, 206, 100, 300);
        openCalib(automatic);
        std::thread closer([&] { calib->show(false); });
        // Spins without a pause on purpose: the windows are to be looked at in the very moment the
        // screen first reads as closed, and a sleep would let the closing finish unseen.
        while (calib->isLoaded()) {
        }
        // Collected before the join. Afterwards show(false) has returned and the windows would be
        // gone in any case, so the check would prove nothing.
        std::vector<int> left;
        for (int id = 0; id < CalibLdwsCtrl::WindowCount; ++id)
            if (calib->window(static_cast<CalibLdwsCtrl::WindowId>(id))) left.push_back(id);
        closer.join();
        // The message is put together only when the expectation fails, that is when the list has
        // entries; front() is never called on an empty one.
        EXPECT_TRUE(left.empty()) << left.size() << " windows left, the first " << left.front();
        ASSERT_TRUE(wait_for([&] { return !calib->isBusy(); }));
    }
}

TEST_F(LdwsScreens, ClosingWhileCalibratingTakesTheRecorderOutOfCalibration) {
    struct Case {
        const char* how;
    } cases[] = {{"time-out"}, {"back"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        g_sysInfo = stored(136, 206, 100, 300);
        fs::remove(board.host(SYSINFO_PATH));
        openCalib(true);
        setLane(4, 176, 110, 290);
        ASSERT_TRUE(wait_for([&] { return calib->model().leftX == 220; }));
        // One line only from now on: the poll posts no redraw that would
        // take the touch's turn.
        setLane(2, 176, 110, 290);
        // Two polls or so, enough for a redraw already under way from the two-line result to
        // finish before the touch.
        std::this_thread::sleep_for(100ms);
        sent();
        if (std::string(c.how) == "time-out")
            calib->runTimeOutEvent();
        else
            tapCalib(CalibLdwsCtrl::Top, "common_back");
        ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }));
        // Taking the recorder out of calibration is all that is sent: no region and no enable
        // value, because the provisional marks were shown in the model but never stored. The
        // settings keep 100 and no file appears.
        EXPECT_EQ(laneSent(), (Msgs{{MSG_LDWS_SET_CALIBRATION, 0}}));
        EXPECT_FALSE(calib->isRunning());
        EXPECT_EQ(g_sysInfo.lTireXPoint, 100);
        EXPECT_FALSE(board.exists(SYSINFO_PATH));
    }
}

TEST_F(LdwsScreens, AnUncalibratedDeviceIsMarkedCalibratedOnlyAtCompletion) {
    g_sysInfo = stored(136, 206, 100, 300, 5, 5, 0);
    g_sysInfo.ldwsOnOff = 0;
    // On an uncalibrated device the opening does not return until the guide popup is closed, so
    // the touch that closes it has to come from a thread started beforehand.
    std::thread guide([&] {
        // The guide popup is up while the screen opens: a touch closes it.
        wait_for([&] { return popup->isShown(); }, 5000);
        std::this_thread::sleep_for(100ms);
        tapAt(240, 136);
    });
    openCalib(true);
    guide.join();
    // An uncalibrated device in automatic mode opens on the selection without "vanish", and waits
    // for the user to leave it before it starts measuring.
    EXPECT_FALSE(calib->window(CalibLdwsCtrl::Selection)->findWidget("vanish")->isVisible());
    tapCalib(CalibLdwsCtrl::Selection, "bonnet");
    tapCalib(CalibLdwsCtrl::Body, "up");
    sent();
    tapCalib(CalibLdwsCtrl::Top, "common_back");  // the calibration starts
    EXPECT_TRUE(calib->isRunning());
    // Starting is not completing: the edited line has been sent to the recorder, but the settings
    // and the file stay as they were, so a cancel has nothing to undo there.
    EXPECT_EQ(g_sysInfo.ldwsCalibrated, 0);
    EXPECT_EQ(g_sysInfo.ldwsOnOff, 0);
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    // The recorder measures against the lines as they stand.
    EXPECT_EQ(laneSent(), (Msgs{{MSG_LDWS_SET_LEFT_OFFSET, 5},
                                {MSG_LDWS_SET_RIGHT_OFFSET, 5},
                                {MSG_LDWS_SET_ROI_TOP, 136},
                                {MSG_LDWS_SET_ROI_BOTTOM, 201},
                                {MSG_LDWS_SET_ROI_LEFT, 100},
                                {MSG_LDWS_SET_ROI_RIGHT, 300},
                                {MSG_LDWS_RESET_AXIS, 0},
                                {MSG_LDWS_SET_CALIBRATION, 1}}));
    // Cancelled: still uncalibrated, and the recorder has its stored region back.
    tapCalib(CalibLdwsCtrl::Top, "common_back");
    ASSERT_TRUE(wait_for([&] { return !calib->isLoaded() && !calib->isBusy(); }));
    EXPECT_EQ(g_sysInfo.ldwsCalibrated, 0);
    const Msgs after = laneSent();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), (std::pair<int32_t, int32_t>{MSG_LDWS_SET_CALIBRATION, 0}));
    // Calibration off plus the seven region messages. Index 4 is the bottom edge: off, two offsets
    // and the top come before it. It is 206 again, in place of the 201 that was sent for
    // measuring.
    EXPECT_EQ(after.size(), 8u);
    EXPECT_EQ(after[4], (std::pair<int32_t, int32_t>{MSG_LDWS_SET_ROI_BOTTOM, 206}));
}

TEST_F(LdwsScreens, AMissingDialogRefusesTheOpeningAndASecondOpenLeaksNothing) {
    g_sysInfo = stored(136, 206, 100, 300);
    const std::string probe = "share/images/calibration/tire05_n.png";
    // The count of references to one mark's image stands for all that opening loads; it has to
    // return to this starting value after both rounds, including the repeated show(true).
    const int refs = gui::ImageManager::instance().references(probe);
    for (int i = 0; i < 2; ++i) {
        openCalib(false);
        calib->show(true);  // already open: nothing more is loaded
        EXPECT_GT(gui::ImageManager::instance().references(probe), refs);
        calib->show(false);
        EXPECT_FALSE(calib->isLoaded());
    }
    EXPECT_EQ(gui::ImageManager::instance().references(probe), refs);

    // A folder where one dialog is missing.
    const fs::path here = fs::current_path();
    const fs::path copy = board.host("/install-copy");
    fs::create_directories(copy / "share" / "script");
    // Everything is linked as it is except the script folder, which is filled entry by entry so
    // that a single dialog can be left out without changing the real folder.
    for (const auto& e : fs::directory_iterator(here / "share"))
        if (e.path().filename() != "script") fs::create_symlink(e.path(), copy / "share" / e.path().filename());
    for (const auto& e : fs::directory_iterator(here / "share" / "script"))
        if (e.path().filename() != "ldws_rtire.xml") fs::create_symlink(e.path(), copy / "share" / "script" / e.path().filename());
    // The program finds its files by relative paths, so changing the current directory is enough
    // to swap the dialogs. It applies to the whole process and is set back before the checks, so a
    // failure cannot leave later tests in the copy.
    fs::current_path(copy);
    const size_t stack = g_windowStack.size();
    calib->setCalibMode(false);
    calib->show(true);
    fs::current_path(here);
    EXPECT_FALSE(calib->isLoaded());
    // Dialogs loaded ahead of the missing one must have been taken off the window stack again; a
    // refused opening leaves no windows and no time-out mark behind.
    EXPECT_EQ(g_windowStack.size(), stack);
    for (int i = 0; i < CalibLdwsCtrl::WindowCount; ++i) EXPECT_EQ(calib->window(CalibLdwsCtrl::WindowId(i)), nullptr);
    EXPECT_EQ(calib->timeOutEventMark, 0);
}

}  // namespace
