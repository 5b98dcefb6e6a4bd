// The upgrade popups on the screen: the progress bar over the flashing
// steps (run on the test's own ticks, each one 100 ms of the popup's time),
// the images by language, the power-off popup's own end, and the tear-down
// while the bar's timer runs.
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "tests/support/board_root.h"
#include "updater/BaseCtrl.h"
#include "updater/PopupCtrl.h"

#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

TEST(ProgressWidth, FollowsTheStepsDoneAndIsFullOnlyAtTheEnd) {
    struct Case {
        int count, done, stepStart, width;
    };
    // 1200 ticks for a full bar over three steps: 400 ticks a step.
    const Case cases[] = {
        {0, 0, 0, 2},          // the first ticks show the bar's stub
        {3, 0, 0, 2},
        {100, 0, 0, 48},       // a quarter of the first step's share
        {400, 0, 0, 174},      // a step that takes longer creeps to 90 % of its share
        {5000, 0, 0, 174},     // and stays there: time alone never fills the bar
        {400, 1, 400, 193},    // one step done: a third
        {900, 2, 800, 435},
        {100000, 2, 800, 560},
        {0, 3, 0, 583},        // every step done: full at once
        {5000, 3, 4000, 583},
    };
    for (const auto& c : cases)
        EXPECT_EQ(upd::progressWidth(c.count, 1200, c.done, 3, c.stepStart), c.width)
            << "count " << c.count << " done " << c.done;
    EXPECT_EQ(upd::progressWidth(10, 0, 0, 3, 0), 2);  // no length: the stub
}

TEST(UpgradeImage, LanguageWordChoosesTheFolder) {
    EXPECT_EQ(upd::upgradeImage("sysup", 1), "share/images/popup/upgrade/English/sysup.png");
    EXPECT_EQ(upd::upgradeImage("sysdown", 2), "share/images/popup/upgrade/Japan/sysdown.png");
    for (int other : {0, 3, -1, 99})
        EXPECT_EQ(upd::upgradeImage("sysfail", other), "share/images/popup/upgrade/Korea/sysfail.png") << other;
}

class UpgradePopup : public ::testing::Test {
protected:
    void SetUp() override {
        oldCwd = fs::current_path();
        fs::current_path(DASHCAM_INSTALL_DIR);
        board.write("/dev/fb0", std::string(480 * 272 * 4, '\0'));
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", 480, 272));
        manager = std::make_unique<gui::DialogManager>(gui::Screen::instance().rootWindow());
        // The UI thread owns the windows from here on, as in the program.
        gui::InputManager::instance().start();
        popup = std::make_unique<upd::PopupCtrl>(manager.get());
        ASSERT_NE(popup->rootWindow(), nullptr);
    }
    void TearDown() override {
        if (popup) popup->showWindow(false);
        gui::Window* root = popup ? popup->rootWindow() : nullptr;
        popup.reset();
        gui::InputManager::instance().stop();
        delete root;
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        fs::current_path(oldCwd);
    }
    int barWidgetWidth() {
        gui::Window* p = popup->progressWindow();
        if (!p) return -1;
        gui::Widget* w = p->findWidget("upgrade_progress_bar");
        return w ? w->getRelativeGeometry().w : -1;
    }

    testing_board::BoardRoot board;
    fs::path oldCwd;
    std::unique_ptr<gui::DialogManager> manager;
    std::unique_ptr<upd::PopupCtrl> popup;
};

TEST_F(UpgradePopup, BarGrowsWithTheStepsAndStaysUpUntilHidden) {
    popup->setProgressPeriod(3600 * 1000);  // the test gives the ticks
    ASSERT_TRUE(popup->popup_firmware_upgrade(120, 1, 3));
    ASSERT_TRUE(popup->isShown());
    ASSERT_NE(popup->childWindow(), nullptr);
    EXPECT_EQ(popup->childWindow()->getBackgroundImage(), "share/images/popup/upgrade/English/sysup.png");
    EXPECT_EQ(popup->progressWidthText(), "2px");
    EXPECT_FALSE(popup->progressBarTimeOut());

    for (int i = 0; i < 200; ++i) popup->show_progress_bar();  // 20 s
    EXPECT_EQ(popup->progressWidthText(), "96px");
    popup->progressStepDone();
    EXPECT_EQ(popup->progressWidthText(), "193px");
    // A long second step: 400 s of ticks, the bar stops short of two thirds.
    for (int i = 0; i < 4000; ++i) popup->show_progress_bar();
    EXPECT_EQ(popup->progressWidthText(), "367px");
    EXPECT_FALSE(popup->progressBarTimeOut());
    EXPECT_TRUE(popup->isShown()) << "the popup stays up while flashing lasts";
    popup->progressStepDone();
    popup->progressStepDone();
    EXPECT_EQ(popup->progressWidthText(), "583px");
    EXPECT_TRUE(popup->progressBarTimeOut());
    // The strip spans the whole track when full.
    EXPECT_EQ(barWidgetWidth(), popup->progressWindow()->getRelativeGeometry().w);

    EXPECT_TRUE(popup->isPopupActive());
    ASSERT_TRUE(popup->showWindow(false));
    EXPECT_FALSE(popup->isShown());
    EXPECT_EQ(popup->childWindow(), nullptr);
    EXPECT_EQ(popup->progressWindow(), nullptr);
    EXPECT_FALSE(popup->isPopupActive());
}

TEST_F(UpgradePopup, FailureReplacesTheUpgradePopupAndStays) {
    popup->setProgressPeriod(3600 * 1000);
    ASSERT_TRUE(popup->popup_firmware_upgrade(120, 0, 3));
    ASSERT_TRUE(popup->popup_upgrade_fail(0));
    ASSERT_NE(popup->childWindow(), nullptr);
    EXPECT_EQ(popup->childWindow()->getBackgroundImage(), "share/images/popup/upgrade/Korea/sysfail.png");
    EXPECT_EQ(popup->progressWindow(), nullptr);
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(popup->isShown());
    EXPECT_TRUE(popup->isPopupActive());
}

TEST_F(UpgradePopup, PowerOffPopupEndsByItself) {
    ASSERT_TRUE(popup->popup_sys_off(1, 2));
    EXPECT_EQ(popup->childWindow()->getBackgroundImage(), "share/images/popup/upgrade/Japan/sysdown.png");
    bool ended = false;
    for (int i = 0; i < 100 && !ended; ++i) ended = !popup->isPopupActive();  // at most 10 s
    EXPECT_TRUE(ended);
    EXPECT_FALSE(popup->isShown());
    EXPECT_EQ(popup->childWindow(), nullptr);
}

TEST_F(UpgradePopup, TearDownWhileTheBarTimerDraws) {
    popup->setProgressPeriod(1);
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(popup->popup_firmware_upgrade(1, 1, 3));
        std::this_thread::sleep_for(5ms);
        const int count = popup->progressCount();
        ASSERT_TRUE(popup->showWindow(false));
        EXPECT_EQ(popup->progressWindow(), nullptr);
        EXPECT_GE(popup->progressCount(), count);
    }
}

// A controller that records what the dispatcher hands it.
class RecordingCtrl : public upd::BaseCtrl {
public:
    void runMicomEvent() override { calls.push_back("micom"); }
    void runRecordEvent(const std::string& s, const std::string& v) override { calls.push_back("rec " + s + " " + v); }
    void runTimeOutEvent(int a) override { calls.push_back("timeout " + std::to_string(a)); }
    void runShutDownEvent() override { calls.push_back("shutdown"); }
    bool init() override { return true; }
    bool loadDialog() override { return true; }
    std::vector<std::string> calls;

protected:
    void runTimeOutHook(bool, int) override {}
};

TEST_F(UpgradePopup, DispatcherHandsEventsToTheMarkedControllers) {
    board.write("/proc/ak4184", "");
    RecordingCtrl marked, unmarked;
    marked.micomMark = 1;
    marked.recorderMark = 3;
    marked.shutdownMark = 5;
    upd::BaseCtrl::registerCtrl(&marked);
    upd::BaseCtrl::registerCtrl(&unmarked);
    upd::g_popupCtrl = popup.get();
    ASSERT_TRUE(popup->popup_sys_off(60, 1));

    auto post = [](const char* name, std::map<std::string, std::string> data = {}) {
        MMSEvent e(name);
        for (const auto& [k, v] : data) e.setData(k, v);
        upd::BaseCtrl::onInputEvent(&e);
    };
    // No controller has the time-out mark: the popup still goes and touch comes on.
    post("VORNINPUTEVENT.TIMEOUT", {{"TIMEOUT", "DISPLAY"}});
    EXPECT_FALSE(popup->isShown());
    EXPECT_EQ(board.read("/proc/ak4184"), "i\n");
    post("VORNINPUTEVENT.MICOM");
    post("VORNINPUTEVENT.RECORDER", {{"status", "rec"}, {"value", "evt"}});
    post("VORNINPUTEVENT.SHUTDOWN");
    post("VORNINPUTEVENT.OTHER");
    EXPECT_EQ(marked.calls, (std::vector<std::string>{"micom", "rec rec evt", "shutdown"}));
    EXPECT_TRUE(unmarked.calls.empty());
    upd::g_popupCtrl = nullptr;
}

TEST(UpgradePopupMissing, DialogsThatDoNotLoadAreFailures) {
    testing_board::BoardRoot board;
    fs::path old = fs::current_path();
    fs::current_path(board.path());  // no share/ here
    gui::DialogManager manager(gui::Screen::instance().rootWindow());
    {
        upd::PopupCtrl popup(&manager);
        EXPECT_EQ(popup.rootWindow(), nullptr);
        EXPECT_FALSE(popup.popup_firmware_upgrade(120, 1));
        EXPECT_FALSE(popup.popup_sys_off(1, 1));
        EXPECT_FALSE(popup.popup_upgrade_fail(1));
        EXPECT_FALSE(popup.showWindow(true));
        EXPECT_FALSE(popup.isShown());
        EXPECT_FALSE(popup.progressBarTimeOut());
    }
    fs::current_path(old);
}

}  // namespace
