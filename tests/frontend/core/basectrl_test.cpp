/*
 * Drives BaseCtrl through a bare derived screen on a simulated board: touches that step button
 * options, button image names, the window and screen stacks, language choice and the marks and
 * timer of a screen. The fixture writes two small dialogs, loads each into a window and resets the
 * process-wide stacks, control list and system info, because those globals outlive a single test.
 * A test then builds its control over a fixture window, calls the base methods directly and reads
 * the outcome from widgets, globals, captured stderr or the board's command log. Windows belong to
 * the fixture, controls to the test body, so controls are gone before their windows are deleted.
 */
#include "framework/dialog_manager.h"
#include "framework/screen.h"
#include "framework/theme.h"
#include "frontend/core/BaseCtrl.h"
#include "tests/support/board_root.h"

#include <gtest/gtest.h>

namespace {

// A screen with one window, as the derived screens are written.
class TestCtrl : public BaseCtrl {
public:
    // Borrows the window and never deletes it. The fixed name is what findCtrlByName later looks
    // up.
    explicit TestCtrl(gui::Window* w) : window(w) { name = "TestCtrl"; }
    ~TestCtrl() = default;
    void createTimer() override {}
    void runHandleInput() override {}
    void restartInputTimer() override {}
    void reservedSlot3() override {}
    void reservedSlot4() override {}
    void runRecordEvent(std::string, std::string) override {}
    bool init() override { return true; }
    bool loadDialog() override { return window != nullptr; }
    // Counts hiding as well as showing, so a test can tell that closeAllScreens reached this
    // screen even though it calls with no new window to look at.
    void show(bool on) override {
        ++shows;
        if (on)
            showWindows(window, nullptr, nullptr, nullptr, nullptr, true, false, false, false, false);
        else
            hideWindows(true);
    }
    bool release() override { return true; }
    bool loadingCurrentWindows() override { return true; }
    gui::Window* window;
    int shows = 0;
};

// Kept outside the fixture because count_click is a free function with no object to hold a count;
// SetUp zeroes it for each test.
int g_clicks = 0;
void count_click(const char*) { ++g_clicks; }

class BaseCtrlTest : public ::testing::Test {
protected:
    // Globals are reset before the dialogs load, and the XML is written before loadDialog reads
    // it. The board is a member, so it already exists when the files are written.
    void SetUp() override {
        g_sysInfo = defaultSysInfo();
        g_windowStack.clear();
        g_screenStack.clear();
        g_ctrlList.clear();
        g_screenTransition = 0;
        g_clicks = 0;
        setClickSoundHook(count_click);
        // The tests' coordinates depend on this layout: "opt" spans 10 to 60 on both axes, "other"
        // starts at x 100, and 300,200 lies in neither. The label "opt-value" is tied to the
        // button "opt" by its name, which is how the labelled connection finds where to put its
        // text.
        board.write("/dlg/a.xml", R"(<dialog><window name='wa'>
            <button name='opt' x='10' y='10' w='50' h='50'/>
            <button name='other' x='100' y='10' w='50' h='50'/>
            <label name='opt-value' x='200' y='10' w='50' h='20'/></window></dialog>)");
        board.write("/dlg/b.xml", "<dialog><window name='wb'/></dialog>");
        wa = manager.loadDialog("/dlg/a.xml");
        wb = manager.loadDialog("/dlg/b.xml");
    }
    // The stacks may still refer to the windows and g_ctrlList to controls of the finished test,
    // so all are emptied here and no later test follows a dead pointer.
    void TearDown() override {
        setClickSoundHook(nullptr);
        delete wa;
        delete wb;
        g_windowStack.clear();
        g_screenStack.clear();
        g_ctrlList.clear();
    }
    // Fills in just the type and the position, the latter narrowed to 16 bits; the tests read
    // nothing else from the event.
    MMSINPUTEVENT touch(MMSInputEventType t, int x, int y) {
        MMSINPUTEVENT e;
        e.type = t;
        e.posx = static_cast<int16_t>(x);
        e.posy = static_cast<int16_t>(y);
        return e;
    }
    testing_board::BoardRoot board;
    gui::DialogManager manager;
    gui::Window* wa = nullptr;
    gui::Window* wb = nullptr;
};

}  // namespace

TEST_F(BaseCtrlTest, ReleaseStepsTheOptionOfThePressedButton) {
    TestCtrl c(wa);
    // Three positions, 0 to 2, starting at 0; the loop below relies on that count to see the wrap.
    ASSERT_TRUE(c.setButtonsConn(wa, "opt", 3));
    ASSERT_TRUE(c.setButtonsConn(wa, "other", 2));
    gui::Widget* opt = wa->findWidget("opt");

    auto press = touch(MMSINPUT_BUTTONPRESS, 20, 20);
    EXPECT_EQ(c.handleTouchInput(wa, &press), nullptr);
    EXPECT_TRUE(opt->isPressed());
    EXPECT_FALSE(wa->findWidget("other")->isPressed());

    // Released outside every button: nothing, no click.
    auto outside = touch(MMSINPUT_BUTTONRELEASE, 300, 200);
    EXPECT_EQ(c.handleTouchInput(wa, &outside), nullptr);
    EXPECT_FALSE(opt->isPressed());
    EXPECT_FALSE(opt->isSelected());
    EXPECT_EQ(g_clicks, 0);

    // Released on a button whose press happened elsewhere: nothing.
    auto onOther = touch(MMSINPUT_BUTTONRELEASE, 110, 20);
    // The release outside has already ended the press on "opt", so this one has no pressed button
    // to match and returns null.
    EXPECT_EQ(c.handleTouchInput(wa, &onOther), nullptr);

    // With three positions each tap moves one on and the last wraps: 0 to 1, 1 to 2, 2 to 0. Press
    // at 20,20 and release at 30,30 differ, which shows that the button has to match, not the
    // point.
    for (int expected : {1, 2, 0}) {
        c.handleTouchInput(wa, &press);
        auto rel = touch(MMSINPUT_BUTTONRELEASE, 30, 30);
        EXPECT_EQ(c.handleTouchInput(wa, &rel), opt);
        EXPECT_EQ(c.lastReleased, opt);
        EXPECT_EQ(c.getButtonsConnItemPos("opt"), expected);
        EXPECT_FALSE(opt->isPressed());
        EXPECT_FALSE(opt->isSelected());
    }
    // One click for each accepted release in the loop; the two refused releases above added none.
    EXPECT_EQ(g_clicks, 3);
    auto motion = touch(MMSINPUT_AXISMOTION, 30, 30);
    EXPECT_EQ(c.handleTouchInput(wa, &motion), nullptr);
    // Buttons of another window are left alone.
    c.handleTouchInput(wa, &press);
    auto rel = touch(MMSINPUT_BUTTONRELEASE, 30, 30);
    // The point lies on "opt" in wa, but the release is handed in for wb, so the press held in wa
    // must not be completed.
    EXPECT_EQ(c.handleTouchInput(wb, &rel), nullptr);
}

TEST_F(BaseCtrlTest, ConnectionsAndPositions) {
    TestCtrl c(wa);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(c.setButtonsConn(wa, "missing", 2));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Not Exist Current Widget"), std::string::npos);
    EXPECT_FALSE(c.setButtonsConnWidthLabel(wa, "missing", 2));
    // Labels are indexed by position: 0 "Off", 1 "On", 2 "Auto". Setting position 2 below
    // therefore writes "Auto" to the label.
    ASSERT_TRUE(c.setButtonsConnWidthLabel(wa, "opt", 3, {{"Off", ""}, {"On", ""}, {"Auto", ""}}));
    EXPECT_EQ(c.buttonsConn.back()->labels.size(), 3u);
    c.setButtonsConnItemPos("opt", 2);
    EXPECT_EQ(c.getButtonsConnItemPos("opt"), 2);
    EXPECT_EQ(wa->find<gui::Label>("opt-value")->getText(), "Auto");
    ::testing::internal::CaptureStderr();
    // Position 5 is past the last valid one, 2. It is logged and falls back to 0, and the label
    // follows to "Off" rather than keeping "Auto".
    c.setButtonsConnItemPos("opt", 5);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Over the Max Item Pos"), std::string::npos);
    EXPECT_EQ(c.getButtonsConnItemPos("opt"), 0);
    EXPECT_EQ(wa->find<gui::Label>("opt-value")->getText(), "Off");
    // An unknown name also reads as 0, so a 0 alone does not tell a caller that the connection
    // exists.
    EXPECT_EQ(c.getButtonsConnItemPos("nothing"), 0);
    c.setButtonsDisConn("opt");
    EXPECT_TRUE(c.buttonsConn.empty());
    c.setButtonsDisConn("opt");  // nothing left to remove
}

TEST_F(BaseCtrlTest, ButtonImageNames) {
    TestCtrl c(wa);
    auto* b = wa->find<gui::Button>("opt");
    // The number is padded to two digits and followed by _n or _p: 3 gives speaker_03_n.png for
    // the normal and selected states and speaker_03_p.png for both pressed ones.
    c.setButtonImgNP(b, 3, "share/images/menu/speaker");
    EXPECT_EQ(b->getImage(gui::Button::Normal), "share/images/menu/speaker_03_n.png");
    EXPECT_EQ(b->getImage(gui::Button::Selected), "share/images/menu/speaker_03_n.png");
    EXPECT_EQ(b->getImage(gui::Button::Pressed), "share/images/menu/speaker_03_p.png");
    EXPECT_EQ(b->getImage(gui::Button::SelectedPressed), "share/images/menu/speaker_03_p.png");
    c.setButtonImgFixed(b, "share/images/menu/home", false);
    EXPECT_EQ(b->getImage(gui::Button::Pressed), "share/images/menu/home.png");
    c.setButtonImgFixed(b, "share/images/menu/home", true);
    EXPECT_EQ(b->getImage(gui::Button::Normal), "share/images/menu/home_n.png");
    // The ByConn variants take their number from the connection's position, so the button has to
    // be connected and set first; position 2 becomes _02 in the names below.
    c.setButtonsConn(wa, "opt", 4);
    c.setButtonsConnItemPos("opt", 2);
    c.setButtonImgByConn(b, "share/images/x", false);
    EXPECT_EQ(b->getImage(gui::Button::SelectedPressed), "share/images/x_02.png");
    c.setButtonImgNPByConn(b, "share/images/x");
    EXPECT_EQ(b->getImage(gui::Button::Pressed), "share/images/x_02_p.png");
    c.setButtonImg(b, "share/images/y", 7);
    EXPECT_EQ(b->getImage(gui::Button::Normal), "share/images/y_07.png");
}

TEST_F(BaseCtrlTest, WindowAndScreenStacks) {
    TestCtrl a(wa), b(wb);
    a.show(true);
    EXPECT_TRUE(wa->isShown());
    ASSERT_EQ(g_windowStack.size(), 1u);
    b.show(true);
    // Showing b hides the window of a but leaves its entry on the stack, which is what lets hiding
    // b bring it back.
    EXPECT_FALSE(wa->isShown());
    EXPECT_TRUE(wb->isShown());
    EXPECT_EQ(g_windowStack.size(), 2u);
    EXPECT_EQ(g_screenStack.size(), 2u);
    b.show(false);
    EXPECT_TRUE(wa->isShown());  // the layer below comes back first
    EXPECT_FALSE(wb->isShown());
    EXPECT_EQ(g_windowStack.size(), 1u);
    EXPECT_EQ(g_screenStack.size(), 1u);
    a.show(false);  // the only layer: both stacks empty, nothing shown
    EXPECT_FALSE(wa->isShown());
    EXPECT_TRUE(g_windowStack.empty());
    EXPECT_TRUE(g_screenStack.empty());
    a.hideWindows(true);  // nothing to do on an empty stack
    // Touch power went off and on around every change.
    auto cmds = board.log_lines("commands.log");
    ASSERT_FALSE(cmds.empty());
    EXPECT_EQ(cmds.back(), "/bin/echo i > /proc/tcc_ts");
}

TEST_F(BaseCtrlTest, CloseAllScreensCallsEveryLoadedScreen) {
    TestCtrl a(wa), b(wb);
    // The list holds addresses of locals; nothing may walk it after this test body ends until
    // TearDown clears it.
    g_ctrlList = {&a, &b};
    a.show(true);
    b.show(true);
    a.enableTimeOutEvent();
    b.enableTimeOutEvent();
    a.closeAllScreens();
    // One call from show(true) and one from closeAllScreens.
    EXPECT_EQ(a.shows, 2);
    EXPECT_EQ(b.shows, 2);
    EXPECT_TRUE(g_windowStack.empty());
    // During the transition the screen stack keeps its entries.
    EXPECT_EQ(g_screenStack.size(), 2u);
    EXPECT_EQ(g_screenTransition, 0);
    // With its time-out event disabled, b is passed over by the next close, so its count stays at
    // 2.
    b.disableTimeOutEvent();
    a.closeAllScreens();
    EXPECT_EQ(b.shows, 2);
    // Both controls carry the same name; the first in the list is returned.
    EXPECT_EQ(a.findCtrlByName("TestCtrl"), &a);
    EXPECT_EQ(a.findCtrlByName("None"), nullptr);
}

TEST_F(BaseCtrlTest, LanguageByRegion) {
    TestCtrl c(wa);
    struct Case {
        int code;
        const char* theme;
        int lang;
    } cases[] = {{1, "Korea", 1}, {2, "default", 2}, {3, "Japan", 3}, {12, "China", 12}, {16, "Russia", 16},
                 {7, "default", 2}};
    for (const auto& k : cases) {
        c.setLanguage(k.code);
        EXPECT_EQ(gui::ThemeManager::instance().getTheme(), k.theme);
        EXPECT_EQ(gui::Translator::instance().getTargetLang(), k.lang);
    }
    // The last case left the target language at 2. A stored 3 would select Japan if it were
    // applied, so the 2 read below proves that it was not.
    g_tinyStorage.language = 3;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(c.tinyStorageToLanguage());
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("language = 3"), std::string::npos);
    EXPECT_EQ(gui::Translator::instance().getTargetLang(), 2);  // logged, not applied
}

TEST_F(BaseCtrlTest, MarksAndInputTimer) {
    TestCtrl c(wa);
    EXPECT_EQ(c.recordEventMark, 0);
    c.enableRecordEvent();
    c.enablePlayerEvent();
    c.enableInputTimer();
    // Each mark is a field with its own set value, so enabling one must not disturb the other two.
    EXPECT_EQ(c.recordEventMark, 4);
    EXPECT_EQ(c.playerEventMark, 6);
    EXPECT_EQ(c.inputTimerMark, 7);
    c.inputTimer = new MMSTimer(true);
    int fired = 0;
    // The slot captures a local by reference, so the connection has to be dropped before this test
    // returns; releaseTimer does that by emptying the tracker as it clears the timer pointer.
    c.tracker.add(c.inputTimer->timeOut.connect([&] { ++fired; }));
    c.releaseTimer();
    EXPECT_EQ(c.inputTimer, nullptr);
    EXPECT_EQ(c.tracker.size(), 0u);
    c.releaseTimer();  // no timer: nothing
    EXPECT_EQ(fired, 0);
}
