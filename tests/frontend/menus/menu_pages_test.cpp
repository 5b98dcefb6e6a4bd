// The settings pages on the framework's screen, driven by touches as a user
// drives them: the option steps and their wrap, what "save" stores, sends and
// shows, the skins, and what a page holds and releases.
#include "common/msg_ids.h"
#include "common/msgq.h"
#include "framework/dialog_manager.h"
#include "framework/image_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "framework/window.h"
#include "framework/mms_event.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/EventDispatcher.h"
#include "frontend/core/SysCtrl.h"
#include "frontend/core/SysInfo.h"
#include "frontend/core/SysStat.h"
#include "frontend/core/SystemMsgQ.h"
#include "frontend/menus/MenuInfoCtrl.h"
#include "frontend/menus/MenuMainCtrl.h"
#include "frontend/menus/MenuMmcCtrl.h"
#include "frontend/menus/MenuProtectCtrl.h"
#include "frontend/menus/MenuSndCtrl.h"
#include "frontend/core/AudioPlayCtrl.h"
#include "frontend/menus/MenuSensCtrl.h"
#include "frontend/menus/MenuSystemCtrl.h"
#include "frontend/menus/MenuFbrightCtrl.h"
#include "frontend/menus/MenuRbrightCtrl.h"
#include "board/sensor/sensor_regs.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/frontend/menus/page_screen.h"
#include "tests/support/board_root.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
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

namespace {

using namespace page_screen;

// Fixture for the sensitivity, protection, sound, image, card and information pages and the two
// menus. Most tests build their page as a local object; menus that create other pages are kept for
// the whole run instead. Settings and status are globals, so a test that loops over cases resets
// the record for each one and puts back any status value it changed.
class MenuTest : public ::testing::Test, protected page_screen::Screen {
protected:
    void SetUp() override { attach(board); }
    void TearDown() override { detach(); }
    std::string sysenv() { return settingsFile(board); }
    // The offset is that of the field in SysInfo; the 4 added to it skips the head of the file.
    // Offset 112 reads bytes 116 to 119, so at least 120 bytes are needed, and a shorter file
    // yields -1.
    int32_t stored(const std::string& file, size_t offset) {
        int32_t v = -1;
        if (file.size() >= 4 + offset + 4) std::memcpy(&v, file.data() + 4 + offset, 4);
        return v;
    }
    testing_board::BoardRoot board{{"amixer"}};
};

// ---- option steps -------------------------------------------------------------

TEST_F(MenuTest, OptionButtonsStepFromTheStoredValueAndWrap) {
    // Six positions for motion and drive_sensitive, five for park_sensitive. From 5, two taps on
    // drive_sensitive go to 0 and then 1; from 3, six taps on motion come back to 3.
    struct Case {
        const char* widget;
        int32_t SysInfo::*field;
        int32_t stored;
        int taps;
        int32_t expect;
        const char* stem;
    } cases[] = {
        {"park_sensitive", &SysInfo::park_sensitive, 4, 1, 0, "btn_setting_parking"},
        {"motion", &SysInfo::motion, 5, 1, 0, "btn_setting_motion"},
        {"drive_sensitive", &SysInfo::drive_sensitive, 5, 2, 1, "btn_sub03_03"},
        {"motion", &SysInfo::motion, 3, 6, 3, "btn_setting_motion"},
        // A stored value beyond the range shows and steps from position 0.
        {"motion", &SysInfo::motion, 7, 0, 0, "btn_setting_motion"},
    };
    MenuSensCtrl page;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + " from " + std::to_string(c.stored));
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.*c.field = c.stored;
        ASSERT_TRUE(page.open());
        for (int i = 0; i < c.taps; ++i) tap(page, c.widget);
        EXPECT_EQ(page.getButtonsConnItemPos(c.widget), c.expect);
        char img[128];
        // The stem may itself end in digits: btn_sub03_03 at position 1 gives
        // btn_sub03_03_01_n.png.
        std::snprintf(img, sizeof img, "share/images/menu_sensitive/%s_%02d_n.png", c.stem, c.expect);
        EXPECT_EQ(button_image(page.window(), c.widget), img);
        EXPECT_EQ(g_sysInfo.*c.field, c.stored) << "a step alone stores nothing";
        // One page object serves all rows, so it has to be closed here; opening a page that is
        // still loaded returns false.
        page.show(false);
    }
}

TEST_F(MenuTest, HomeDropsTheStepsAndReopeningShowsTheStoredValues) {
    MenuSensCtrl page;
    ASSERT_TRUE(page.open());
    tap(page, "motion");
    tap(page, "home");
    EXPECT_FALSE(page.isLoaded());
    EXPECT_EQ(sysenv(), "");
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(page.open());
    // The default motion is 3. The tap had moved the button to 4, and because "home" stored
    // nothing, the new opening reads 3 again.
    EXPECT_EQ(page.getButtonsConnItemPos("motion"), 3);
    EXPECT_EQ(button_image(page.window(), "motion"), "share/images/menu_sensitive/btn_setting_motion_03_n.png");
}

// ---- save ------------------------------------------------------------------------

TEST_F(MenuTest, SaveWithoutChangeWritesSendsAndShowsNothing) {
    MenuSensCtrl page;
    ASSERT_TRUE(page.open());
    for (int i = 0; i < 6; ++i) tap(page, "motion");  // round to where it was
    tap(page, "save");
    EXPECT_FALSE(page.isLoaded());
    // The button was tapped six times, yet the save compares its final position with the record
    // and finds no difference.
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(popup->isShown());
}

// The taps go drive, park, motion, while the messages must come as motion, park, drive, so the
// page sets the order. Each carries the new position: motion goes from 3 to 4, and park and drive
// from 2 to 3. The second row shows that values left alone are not sent.
TEST_F(MenuTest, SaveSendsEachChangeInOrderWritesOnceAndShowsSaved) {
    struct Case {
        std::vector<const char*> taps;
        std::vector<std::pair<int32_t, int32_t>> messages;
    } cases[] = {
        {{"drive_sensitive", "park_sensitive", "motion"},
         {{MSG_UI_SET_MOTION_SENS, 4}, {MSG_UI_GSENSOR_SENSORTIVITY_PARK, 3}, {MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 3}}},
        {{"drive_sensitive"}, {{MSG_UI_GSENSOR_SENSORTIVITY_DRIVE, 3}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taps.size());
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        board.write(SYSINFO_PATH, "");
        fs::remove(board.host(SYSINFO_PATH));
        MenuSensCtrl page;
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        // The popup is watched while the tap runs, because it closes by itself and could be gone
        // by the time the tap returns.
        const std::string saw = popupOf([&] { tap(page, "save"); });
        EXPECT_EQ(sent(), c.messages);
        const std::string file = sysenv();
        ASSERT_EQ(file.size(), 4 + sizeof(SysInfo));
        uint32_t magic = 0;
        std::memcpy(&magic, file.data(), 4);
        // The first four bytes are the mark of a settings file; the record follows directly, which
        // is why stored() skips them.
        EXPECT_EQ(magic, SYSINFO_MAGIC);
        EXPECT_EQ(stored(file, 112), g_sysInfo.motion);
        EXPECT_EQ(stored(file, 116), g_sysInfo.park_sensitive);
        EXPECT_EQ(stored(file, 120), g_sysInfo.drive_sensitive);
        EXPECT_EQ(g_sysInfo.drive_sensitive, 3);
        EXPECT_EQ(saw, "popup_save_set_window");
        EXPECT_FALSE(page.isLoaded());
        // The next case must not begin with this popup still up, or it could take it for its own.
        wait_for([&] { return !popup->isShown(); });
        g_ctrlList.clear();
    }
}

// The failure is forced at the temporary file, whose name ends in this process's id. The settings
// file itself must keep its bytes, which shows that a save does not touch it before the new
// content has been written elsewhere.
TEST_F(MenuTest, AFailedWriteShowsTheErrorAndKeepsTheOldFile) {
    const std::string old = std::string(4, 'x') + std::string(sizeof(SysInfo), 'o');
    board.write(SYSINFO_PATH, old);
    // The temporary file cannot be made: a folder stands in its place.
    fs::create_directories(board.host(std::string(SYSINFO_PATH) + ".tmp." + std::to_string(::getpid())));
    MenuSensCtrl page;
    ASSERT_TRUE(page.open());
    tap(page, "motion");
    const std::vector<std::string> shown = popupsDuring([&] { tap(page, "save"); }, 3000);
    EXPECT_EQ(sysenv(), old);
    ASSERT_FALSE(shown.empty());
    // The first popup seen is split at the bar into the window's name and its background, since
    // the error is told apart by its image.
    const std::string saw = shown.front().substr(0, shown.front().find('|'));
    const std::string background = shown.front().substr(shown.front().find('|') + 1);
    EXPECT_NE(saw, "popup_save_set_window");
    EXPECT_EQ(background, "share/images/popup/save_error.png");
    // The motion change is still sent to the recorder when the file cannot be written; the
    // messages do not wait for a successful write.
    EXPECT_EQ(sent(), (std::vector<std::pair<int32_t, int32_t>>{{MSG_UI_SET_MOTION_SENS, 4}}));
}

// ---- skins, loading and release ------------------------------------------------------

TEST_F(MenuTest, EachSkinTakesItsOwnDialogAndImagesAndReleasesWhatItHeld) {
    for (int silver : {0, 1}) {
        SCOPED_TRACE(silver);
        g_sysStat.silverSkin = silver;
        const std::string images = silver ? "share/silver_images/" : "share/images/";
        MenuSensCtrl page;
        EXPECT_EQ(page.dialogPath(), silver ? "share/silver_script/menu_sensitive.xml" : "share/script/menu_sensitive.xml");
        ASSERT_TRUE(page.open());
        const auto table = page.imageTable();
        // Two images for each position: six for motion, five for park_sensitive, six for
        // drive_sensitive, and one more file, which makes 35.
        ASSERT_EQ(table.size(), 6u * 2 + 5u * 2 + 6u * 2 + 1u);
        EXPECT_EQ(page.heldImages(), table) << "every table file exists in the skin's folder";
        for (const auto& f : table) {
            EXPECT_EQ(f.rfind(images + "menu_sensitive/", 0), 0u) << f;
            // At least one reference rather than exactly one, since a widget showing the image may
            // hold it as well. After the close the count must be exactly 0.
            EXPECT_GE(gui::ImageManager::instance().references(f), 1) << f;
        }
        EXPECT_EQ(button_image(page.window(), "park_sensitive"),
                  images + "menu_sensitive/btn_setting_parking_02_n.png");
        page.show(false);
        page.show(false);  // a second close releases nothing more
        for (const auto& f : table) EXPECT_EQ(gui::ImageManager::instance().references(f), 0) << f;
        EXPECT_TRUE(page.heldImages().empty());
        EXPECT_TRUE(g_windowStack.empty());
        EXPECT_EQ(page.timeOutEventMark.load(), 0);
        g_ctrlList.clear();
    }
}

TEST_F(MenuTest, APageThatFailsToLoadIsNotPushed) {
    fs::current_path(board.path());  // no dialog files here
    MenuSensCtrl page;
    EXPECT_FALSE(page.open());
    EXPECT_FALSE(page.isLoaded());
    EXPECT_TRUE(g_windowStack.empty());
    EXPECT_EQ(page.timeOutEventMark.load(), 0);
    // An open that fails must leave nothing behind: no layer on the stack, no pending time-out and
    // no input timer.
    EXPECT_EQ(page.inputTimer, nullptr);
}

// The second open must return false and keep the same window. A second window or layer would be
// left over after one close.
TEST_F(MenuTest, OpeningALoadedPageDoesNothing) {
    MenuSensCtrl page;
    ASSERT_TRUE(page.open());
    gui::Window* w = page.window();
    EXPECT_FALSE(page.open());
    EXPECT_EQ(page.window(), w);
    EXPECT_EQ(g_windowStack.size(), 1u);
}

// ---- a page closed beside its action ------------------------------------------------

// A page whose action waits on the timer's thread until the test lets it go,
// as when its time-out or a mode change closes it between the release of a
// button and the action. Its buttons are plain ones, which reach onButton.
class HeldPage : public MenuPage {
public:
    // Reuses the sensitivity dialog but declares its three option buttons without options, so a
    // release on one of them is reported through onButton instead of stepping. The flag is passed
    // on to MenuPage, and the test runs with both values.
    explicit HeldPage(bool indexPattern)
        : MenuPage({"HeldPage", "menu_sensitive.xml", nullptr, "menu_sensitive",
                    {{"home"}, {"save"}, {"motion"}, {"park_sensitive"}, {"drive_sensitive"}}, {}, indexPattern}) {}
    ~HeldPage() { go = true; }
    // Raises entered first, so the test knows the action has started, and then waits for go. The
    // wait ends after 5000 sleeps of 1 ms at the latest, so a test that stops early does not hang.
    // The real handling runs only after that, and ran is raised last: once it is seen, pressed no
    // longer changes for this action.
    void runHandleInput() override {
        entered = true;
        for (int i = 0; !go && i < 5000; ++i) std::this_thread::sleep_for(1ms);
        MenuPage::runHandleInput();
        ran = true;
    }
    // Atomic because the timer's thread and the test's thread both use them.
    std::atomic<bool> entered{false}, go{false}, ran{false};
    std::mutex pressedMutex;
    std::vector<std::string> pressed;

protected:
    // Called on the timer's thread while the test reads the same vector, hence the lock here and
    // around each read.
    void onButton(const std::string& widget) override {
        std::lock_guard lock(pressedMutex);
        pressed.push_back(widget);
    }
};

// Four cases: both values of indexPattern, each with the page left open and with it closed during
// the wait. An open page must report "motion" once; a closed one must report nothing, although the
// action was already on its way when the window went.
TEST_F(MenuTest, AnActionFindingItsPageClosedDoesNothing) {
    struct Case {
        bool indexPattern;
        bool closedBeside;
        std::vector<std::string> pressed;
    };
    const Case cases[] = {
        {false, false, {"motion"}},
        {true, false, {"motion"}},
        {false, true, {}},
        {true, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.indexPattern ? "index" : "widget") + (c.closedBeside ? ", closed" : ", open"));
        HeldPage page(c.indexPattern);
        // A press and release on a button of the open page; its action
        // then starts on the timer's thread.
        auto press = [&](const char* name) {
            // Looked up again for each press, because closing the page destroys its widgets and a
            // pointer from before would be stale. A failed assertion leaves only this lambda, and
            // the wait that follows then fails the test.
            gui::Widget* b = page.window() ? page.window()->findWidget(name) : nullptr;
            ASSERT_NE(b, nullptr) << name;
            const gui::Rect r = b->getGeometry();
            // Press and release both fall on the centre of the button, so they count as one tap on
            // it.
            touch(MMSINPUT_BUTTONPRESS, r.x + r.w / 2, r.y + r.h / 2);
            touch(MMSINPUT_BUTTONRELEASE, r.x + r.w / 2, r.y + r.h / 2);
        };
        ASSERT_TRUE(page.open());
        press("motion");
        // The page may be closed only after the action has begun; closing it earlier would test a
        // touch that never started one.
        ASSERT_TRUE(wait_for([&] { return page.entered.load(); }));
        // The page's window and widgets are destroyed while the action
        // waits on the timer's thread.
        if (c.closedBeside) page.show(false);
        EXPECT_EQ(page.isLoaded(), !c.closedBeside);
        page.go = true;
        ASSERT_TRUE(wait_for([&] { return page.ran.load(); }));
        {
            std::lock_guard lock(page.pressedMutex);
            EXPECT_EQ(page.pressed, c.pressed);
        }
        // The page must not stay marked busy after an action that found it closed, or it would
        // take no more touches when opened again.
        EXPECT_FALSE(page.isBusy());
        // Opened again, the page takes touches as before.
        if (c.closedBeside) {
            // Only entered and ran are reset. go stays true, so the second action passes straight
            // through the wait.
            page.entered = page.ran = false;
            ASSERT_TRUE(page.open());
            press("park_sensitive");
            ASSERT_TRUE(wait_for([&] { return page.ran.load(); }));
            std::lock_guard lock(page.pressedMutex);
            EXPECT_EQ(page.pressed, std::vector<std::string>{"park_sensitive"});
        }
        page.show(false);
        g_ctrlList.clear();
    }
}

// ---- the menus ---------------------------------------------------------------------------

// A menu and the pages it creates live for the program's life, as in the
// device's controller list: the menus under test are kept the same way, so
// the pages they made stay reachable to the end.
template <class T>
T& keptForTheProgram() {
    // One object for each type, built on the first call. Tests that share a menu also share its
    // state, so one may find pages left open by another.
    static T* kept = new T();
    return *kept;
}

TEST_F(MenuTest, SystemMenuOpensSensitivityAndHomeReturnsToIt) {
    MenuSystemCtrl& system = keptForTheProgram<MenuSystemCtrl>();
    ASSERT_TRUE(system.open());
    tap(system, "sensitivity");
    ASSERT_TRUE(system.sensCtrl->isLoaded());
    EXPECT_FALSE(system.window()->isShown());
    EXPECT_EQ(g_windowStack.size(), 2u);
    tap(*system.sensCtrl, "home");
    EXPECT_FALSE(system.sensCtrl->isLoaded());
    EXPECT_TRUE(system.window()->isShown());
    EXPECT_EQ(g_windowStack.size(), 1u);
    // "save" closes like "home" and writes nothing.
    tap(system, "save");
    EXPECT_FALSE(system.isLoaded());
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    EXPECT_FALSE(popup->isShown());
    // A page that does not open leaves the menu live.
    MenuPage broken({"BrokenCtrl", "no_such_page.xml", nullptr, "none", {{"home"}}, {}});
    // The real page is put back right after the tap. The menu lives on after this test, while
    // broken is a local object and would leave the menu with a dangling pointer.
    BaseCtrl* display = system.displayCtrl;
    system.displayCtrl = &broken;
    ASSERT_TRUE(system.open());
    tap(system, "display");
    system.displayCtrl = display;
    EXPECT_FALSE(broken.isLoaded());
    tap(system, "sensitivity");
    EXPECT_TRUE(system.sensCtrl->isLoaded());
}

TEST_F(MenuTest, AModeChangeClosesAPageOpenOverItsMenuAndThenTheMenu) {
    // The ignition going off while a page is open over the system menu: the
    // mode event closes every loaded screen. Each closing takes the top
    // window layer off the stack and frees its own window, so the page above
    // must go first; the menu going first would leave the page's closing a
    // freed window to hide.
    MenuSystemCtrl& system = keptForTheProgram<MenuSystemCtrl>();
    // The pages an earlier test left open go first, outside the stack.
    system.sensCtrl->show(false);
    system.show(false);
    // Both stacks are emptied by hand, since an earlier test may have left layers that the
    // closings above do not account for. The counts below need to start from none.
    g_windowStack.clear();
    g_screenStack.clear();
    ASSERT_TRUE(system.open());
    tap(system, "sensitivity");
    ASSERT_TRUE(system.sensCtrl->isLoaded());
    ASSERT_EQ(g_windowStack.size(), 2u);
    // The screens in the order they registered: the menu, then the pages it
    // created.
    const std::vector<BaseCtrl*> registered = {&system, system.sensCtrl};
    // The dispatcher works through a pointer to registered, so that vector has to outlive it. The
    // callback brackets the closing with enter and leave, which must balance: g_screenTransition
    // is expected back at 0.
    EventDispatcher::Targets t;
    t.list = &registered;
    t.screenTransition = [](bool closing) {
        if (closing)
            BaseCtrl::enterScreenTransition();
        else
            BaseCtrl::leaveScreenTransition();
    };
    EventDispatcher dispatcher(std::move(t));
    MMSEvent mode("VORNINPUTEVENT.MODE");
    mode.setData("MODE", "CHANGE");
    dispatcher.dispatch(&mode);
    EXPECT_FALSE(system.sensCtrl->isLoaded());
    EXPECT_FALSE(system.isLoaded());
    EXPECT_TRUE(g_windowStack.empty());
    EXPECT_EQ(g_screenTransition, 0);
    // The menu opens again on its own, with one layer.
    ASSERT_TRUE(system.open());
    EXPECT_EQ(g_windowStack.size(), 1u);
    EXPECT_TRUE(system.window()->isShown());
    system.show(false);
    EXPECT_TRUE(g_windowStack.empty());
}

TEST_F(MenuTest, MainMenuWaitsForTheStopAndStaysLiveWhenAPageDoesNotOpen) {
    MenuMainCtrl& menu = keptForTheProgram<MenuMainCtrl>();
    // Shortens the wait for someone to take up "live", which nobody does in this test.
    menu.liveWaitPolls = 3;
    ASSERT_TRUE(menu.open());
    EXPECT_EQ(g_windowStack.size(), 1u);
    // Still recording: nothing opens.
    g_sysStat.recorderReady = 1;
    tap(menu, "system");
    EXPECT_FALSE(menu.systemCtrl->isLoaded());
    // Must be back at 0 whenever an opening was refused or failed. The test checks it after each
    // attempt, because a flag left set would hold up the next page.
    EXPECT_EQ(g_sysStat.pageSwitchPending.load(), 0);
    g_sysStat.recorderReady = 0;
    // A page that cannot open leaves every button working.
    MenuPage broken({"BrokenCtrl", "no_such_page.xml", nullptr, "none", {{"home"}}, {}});
    // Swapped for one tap only and restored before the checks, so that the kept menu never holds a
    // pointer to the local page after this test.
    BaseCtrl* camera = menu.camCtrl;
    menu.camCtrl = &broken;
    tap(menu, "camera");
    menu.camCtrl = camera;
    EXPECT_FALSE(broken.isLoaded());
    EXPECT_EQ(g_sysStat.pageSwitchPending.load(), 0);
    // "live" that nobody takes up does not lock the menu.
    tap(menu, "live");
    // A "live" that nobody takes up has to be withdrawn. The next lines prove it by opening the
    // system menu with the same buttons.
    EXPECT_EQ(g_sysStat.leavingMenus.load(), 0);
    tap(menu, "system");
    ASSERT_TRUE(menu.systemCtrl->isLoaded());
    EXPECT_EQ(g_sysStat.pageSwitchPending.load(), 0);
    EXPECT_EQ(g_windowStack.size(), 2u);
    EXPECT_FALSE(menu.window()->isShown());
    tap(*menu.systemCtrl, "home");
    EXPECT_TRUE(menu.window()->isShown());
    // A release while an ignition change is pending clicks but opens nothing.
    g_sysStat.modeChangePending = 1;
    tap(menu, "system");
    EXPECT_FALSE(menu.systemCtrl->isLoaded());
    g_sysStat.modeChangePending = 0;
    menu.show(false);
    EXPECT_TRUE(g_windowStack.empty());
    // All of the menu's images must be released after the close, including the ones used while its
    // child page was open above it.
    for (const auto& f : menu.imageTable()) EXPECT_EQ(gui::ImageManager::instance().references(f), 0) << f;
}

// ---- parking protection ------------------------------------------------------------------

TEST_F(MenuTest, ProtectOptionsWrapAndTheCutOffShowsTheSupplysImages) {
    // The cut-off has five positions, and volt24 chooses the image family: from 1 with volt24 set,
    // one tap shows lowvolt24_02_n.png. The position is stepped in the same way for both supplies.
    struct Case {
        const char* widget;
        int32_t SysInfo::*field;
        int32_t stored;
        int volt24;
        int32_t expect;
        const char* image;
    } cases[] = {
        {"voltage", &SysInfo::voltage, 4, 0, 0, "lowvolt_00_n.png"},
        {"voltage", &SysInfo::voltage, 1, 1, 2, "lowvolt24_02_n.png"},
        {"time", &SysInfo::parkTime, 4, 0, 0, "clock_00_n.png"},
        {"park_r_rec", &SysInfo::park_r_rec, 1, 0, 0, "btn_setting_rear_00_n.png"},
        {"park_r_rec", &SysInfo::park_r_rec, 0, 0, 1, "btn_setting_rear_01_n.png"},
    };
    MenuProtectCtrl page;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + " from " + std::to_string(c.stored));
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.*c.field = c.stored;
        // Set before the opening, because the button's images must match the supply from the first
        // one shown.
        g_sysStat.volt24 = c.volt24;
        ASSERT_TRUE(page.open());
        tap(page, c.widget);
        EXPECT_EQ(page.getButtonsConnItemPos(c.widget), c.expect);
        EXPECT_EQ(button_image(page.window(), c.widget), std::string("share/images/menu_protect/") + c.image);
        page.show(false);
    }
    g_sysStat.volt24 = 0;
    // Two positions for park_r_rec and three families of five, lowvolt, lowvolt24 and clock, at
    // two images each, plus one file: 4 + 30 + 1 = 35. The table names both supplies' images
    // whichever is in use.
    EXPECT_EQ(page.imageTable().size(), 2u * 2 + 5u * 2 * 3 + 1u);
    for (const auto& f : page.imageTable()) EXPECT_EQ(gui::ImageManager::instance().references(f), 0) << f;
}

// Position 4 of the voltage means no cut-off. Going from 3 to 4 shows the notice before the
// "saved" popup; going from 4 round to 0 does not. The time and the voltage are written to the
// file only, while the rear choice is also sent, here as 0 after one tap from its default of 1.
TEST_F(MenuTest, ProtectSaveSendsOnlyTheRearChoiceAndWarnsWhenTheCutOffGoes) {
    struct Case {
        std::vector<const char*> taps;
        int32_t voltage;
        std::vector<std::pair<int32_t, int32_t>> messages;
        bool notice;
    } cases[] = {
        {{"time"}, 3, {}, false},
        {{"park_r_rec"}, 3, {{MSG_UI_SET_PARK_2CH, 0}}, false},
        {{"voltage", "park_r_rec"}, 3, {{MSG_UI_SET_PARK_2CH, 0}}, true},  // 3 -> 4: no cut-off
        {{"voltage"}, 4, {}, false},                                   // 4 -> 0: a level again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.taps.front());
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.voltage = c.voltage;
        fs::remove(board.host(SYSINFO_PATH));
        MenuProtectCtrl page;
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        std::vector<std::string> seen;
        // The popups are gathered until the page has closed, since a save with the notice shows
        // two in a row and takes longer than one without.
        for (const std::string& n : popupsDuring([&] {
                 tap(page, "save");
                 EXPECT_TRUE(wait_for([&] { return !page.isLoaded(); }, 8000));
             }))
            if (!n.empty()) seen.push_back(n);
        EXPECT_FALSE(page.isLoaded());
        EXPECT_EQ(sent(), c.messages);
        EXPECT_EQ(sysenv().size(), 4 + sizeof(SysInfo));
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().substr(0, seen.back().find('|')), "popup_save_set_window");
        // The check works both ways: the notice must be the first popup when it is expected, and
        // must not be there in the other rows.
        EXPECT_EQ(seen.front().find("popup_volt.png") != std::string::npos, c.notice) << seen.front();
        wait_for([&] { return !popup->isShown(); });
        g_ctrlList.clear();
    }
}

// ---- sound ---------------------------------------------------------------------------------

TEST_F(MenuTest, SoundVolumeIsHeardAtOnceAndPutBackWithoutSaving) {
    MenuSndCtrl page;
    ASSERT_TRUE(page.open());
    tap(page, "speaker");  // 2 -> 3
    auto lines = board.log_lines("standins.log");
    ASSERT_FALSE(lines.empty());
    // The first command in the log comes from the tap, before any save. Level 3 sets 22, level 2
    // sets 19 and level 0 sets 0.
    EXPECT_EQ(lines.front(), "amixer -q cset numid=17 22");
    tap(page, "speaker");  // 3 -> 4
    tap(page, "speaker");  // 4 -> 0: wraps to the speaker off
    lines = board.log_lines("standins.log");
    ASSERT_GE(lines.size(), 3u);
    // Each change of the level ends with this command and two more, so the volume is third from
    // the end of the log.
    EXPECT_EQ(lines[lines.size() - 3], "amixer -q cset numid=17 0");
    tap(page, "home");
    lines = board.log_lines("standins.log");
    // Leaving without a save sets the mixer back to the stored level 2, which is 19, after the
    // taps had gone as far as 0.
    EXPECT_EQ(lines[lines.size() - 3], "amixer -q cset numid=17 19");
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    // A mode event puts the stored level back too, only when it was changed.
    ASSERT_TRUE(page.open());
    const size_t before = board.log_lines("standins.log").size();
    page.runTimeOutEvent();
    // No button was stepped since this opening, so closing the page must run no mixer command at
    // all. The length of the log is the proof.
    EXPECT_EQ(board.log_lines("standins.log").size(), before);
    EXPECT_FALSE(page.isLoaded());
}

TEST_F(MenuTest, SavedVolumeReachesThePromptPlayerAndSoundRecordingTheMixer) {
    AudioPlayCtrl player;
    player.setVolumeLevel(2);
    // The page reaches the player through this global. It is set back to null right after the
    // save, before the local player goes out of scope.
    g_audioPlayCtrl = &player;
    MenuSndCtrl page;
    ASSERT_TRUE(page.open());
    tap(page, "speaker");  // 2 -> 3
    tap(page, "sound");    // on -> off
    tap(page, "alarm");
    tap(page, "save");
    g_audioPlayCtrl = nullptr;
    EXPECT_EQ(player.volumeLevel(), 3);
    EXPECT_EQ(g_sysInfo.speaker, 3);
    // The record holds the opposite of what the button says: turning the sound from on to off
    // stores micOff as 1.
    EXPECT_EQ(g_sysInfo.micOff, 1);
    EXPECT_EQ(g_sysInfo.alarm, 1);
    auto lines = board.log_lines("standins.log");
    ASSERT_GE(lines.size(), 2u);
    // The sound setting reaches the mixer last, so its two commands are read from the end of the
    // log, behind those of the volume.
    EXPECT_EQ(lines[lines.size() - 2], "amixer -q cset numid=59 0");
    EXPECT_EQ(lines.back(), "amixer -q cset numid=66 0");
    const std::string file = sysenv();
    EXPECT_EQ(stored(file, 68), 3);
    EXPECT_EQ(stored(file, 24), 1);
    EXPECT_EQ(stored(file, 72), 1);
    EXPECT_TRUE(sent().empty()) << "the sound page sends nothing to the recorder";
}

// ---- camera images -----------------------------------------------------------------------

// What a save showed: the popup's window name and background, or "".
std::string saveOutcome(PopupCtrl* popup, MenuPage& page, const std::function<void()>& save) {
    std::string seen;
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        while (!stop && seen.empty()) {
            // On the UI thread, which deletes the popup's dialog when it closes.
            gui::invoke([&] {
                gui::Window* w = popup->childWindow;
                if (w && popup->isShown()) seen = w->getName() + "|" + w->getBackgroundImage();
            });
            std::this_thread::sleep_for(5ms);
        }
    });
    save();
    wait_for([&] { return !page.isLoaded(); }, 8000);
    // The popup may appear just as the page closes. This pause gives the watcher, which looks
    // about every 5 ms, several more chances to see it before it is stopped.
    std::this_thread::sleep_for(50ms);
    stop = true;
    // The watcher uses seen, stop and the popup by reference, so it has to end before the function
    // returns. Joining it also makes seen final.
    watch.join();
    wait_for([&] { return !popup->isShown(); });
    return seen;
}

// The levels have three positions and r_location two: f_bright goes from 0 through 1 and 2 back to
// 0 in three taps, and r_location goes from 1 to 0 in one. Both skins run through the same rows,
// which differ only in the images folder.
TEST_F(MenuTest, ImageLevelsStepWrapAndShowEachSkinsImages) {
    struct Case {
        bool rear;
        const char* widget;
        int32_t SysInfo::*field;
        int32_t stored;
        int taps;
        int32_t expect;
        const char* image;  // under the skin's images folder
    } cases[] = {
        {false, "f_sharp", &SysInfo::f_sharp, 2, 1, 0, "menu_cam/f_bright/btn_setting_sharp_00_n.png"},
        {false, "f_shade", &SysInfo::f_shade, 1, 1, 2, "menu_cam/f_bright/btn_setting_bright_02_n.png"},
        {false, "f_bright", &SysInfo::f_bright, 0, 3, 0, "menu_cam/f_bright/btn_setting_night_bright_00_n.png"},
        {true, "r_sharp", &SysInfo::r_sharp, 2, 1, 0, "menu_cam/r_bright/btn_setting_sharp_00_n.png"},
        {true, "r_shade", &SysInfo::r_shade, 0, 2, 2, "menu_cam/r_bright/btn_setting_bright_02_n.png"},
        {true, "r_bright", &SysInfo::r_bright, 1, 1, 2, "menu_cam/r_bright/btn_setting_night_bright_02_n.png"},
        {true, "r_location", &SysInfo::r_location, 1, 1, 0, "menu_cam/r_bright/btn_setting_location_00_n.png"},
        {true, "r_location", &SysInfo::r_location, 1, 2, 1, "menu_cam/r_bright/btn_setting_location_01_n.png"},
        // A stored level beyond the range shows position 0.
        {false, "f_bright", &SysInfo::f_bright, 5, 0, 0, "menu_cam/f_bright/btn_setting_night_bright_00_n.png"},
    };
    for (int silver : {0, 1}) {
        g_sysStat.silverSkin = silver;
        const std::string images = silver ? "share/silver_images/" : "share/images/";
        MenuFbrightCtrl front;
        MenuRbrightCtrl rear;
        EXPECT_EQ(front.dialogPath(), std::string(silver ? "share/silver_script/" : "share/script/") + "menu_fbright.xml");
        EXPECT_EQ(rear.dialogPath(), std::string(silver ? "share/silver_script/" : "share/script/") + "menu_rbright.xml");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.widget) + " from " + std::to_string(c.stored) + (silver ? " silver" : ""));
            // The two pages have different types, so one side is cast to the common base; without
            // it the conditional has no type to settle on.
            MenuPage& page = c.rear ? static_cast<MenuPage&>(rear) : front;
            g_sysInfo = *BaseCtrl::getDefaultSysInfo();
            g_sysInfo.*c.field = c.stored;
            ASSERT_TRUE(page.open());
            EXPECT_EQ(page.heldImages(), page.imageTable()) << "every table file exists in the skin's folder";
            for (int i = 0; i < c.taps; ++i) tap(page, c.widget);
            EXPECT_EQ(page.getButtonsConnItemPos(c.widget), c.expect);
            EXPECT_EQ(button_image(page.window(), c.widget), images + c.image);
            EXPECT_EQ(g_sysInfo.*c.field, c.stored) << "a step alone stores nothing";
            page.show(false);
        }
        // Three levels with three positions and two images each make 18, and one more file gives
        // 19. The rear page adds two positions for r_location at two images each, which makes 23.
        EXPECT_EQ(front.imageTable().size(), 3u * 3 * 2 + 1u);
        EXPECT_EQ(rear.imageTable().size(), 3u * 3 * 2 + 2u * 2 + 1u);
        for (MenuPage* p : {static_cast<MenuPage*>(&front), static_cast<MenuPage*>(&rear)})
            for (const auto& f : p->imageTable()) {
                EXPECT_EQ(f.rfind(images + "menu_cam/", 0), 0u) << f;
                EXPECT_EQ(gui::ImageManager::instance().references(f), 0) << f;
            }
        g_ctrlList.clear();
    }
    // The skin is a global that later tests read, so the default is put back.
    g_sysStat.silverSkin = 0;
}

// A save with any change writes six registers in a fixed order, even when only f_bright moved,
// because the values for the levels are set together. A save that ends at the stored levels writes
// none, shows no popup and makes no file.
TEST_F(MenuTest, FrontImageSaveWritesAllThreeLevelsIntoTheSensor) {
    using Writes = std::vector<board_sensor::Write>;
    struct Case {
        const char* what;
        std::vector<const char*> taps;
        bool tuningFile;  // HM1375.cfg on the card
        Writes writes;
        bool saved;
    } cases[] = {
        {"nothing changed", {}, false, {}, false},
        {"round to where it was", {"f_sharp", "f_sharp", "f_sharp"}, false, {}, false},
        {"only the night brightness",
         {"f_bright"},
         false,
         {{0x0374, 91}, {0x05B0, 5}, {0x04B0, 83}, {0x04B6, 34}, {0x04BD, 49}, {0x04C0, 7}},
         true},
        {"all three, with a tuning file on the card",
         {"f_sharp", "f_sharp", "f_shade", "f_shade", "f_bright", "f_bright"},
         true,
         {{0x0374, 40}, {0x05B0, 0}, {0x04B0, 62}, {0x04B6, 64}, {0x04BD, 204}, {0x04C0, 135}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        fs::remove(board.host(SYSINFO_PATH));
        // Nothing here removes the tuning file again, so the row that needs it comes last and the
        // others run without it.
        if (c.tuningFile) board.write("/mnt/SD0/HM1375.cfg", "# front tuning\n");
        // The list of writes belongs to the device path and not to the page, so it is emptied
        // before each row to leave only this save's writes.
        board_sensor::clear("/dev/fio");
        MenuFbrightCtrl page;
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        const std::string seen = saveOutcome(popup, page, [&] { tap(page, "save"); });
        EXPECT_FALSE(page.isLoaded());
        EXPECT_EQ(board_sensor::writes("/dev/fio"), c.writes);
        // The rear sensor must stay untouched by a save of the front page.
        EXPECT_TRUE(board_sensor::writes("/dev/rio").empty());
        EXPECT_TRUE(sent().empty()) << "the image levels are not the recorder's";
        if (c.saved) {
            EXPECT_EQ(seen.substr(0, seen.find('|')), "popup_save_set_window");
            const std::string file = sysenv();
            ASSERT_EQ(file.size(), 4 + sizeof(SysInfo));
            EXPECT_EQ(stored(file, 32), g_sysInfo.f_sharp);
            EXPECT_EQ(stored(file, 36), g_sysInfo.f_shade);
            EXPECT_EQ(stored(file, 40), g_sysInfo.f_bright);
        } else {
            EXPECT_EQ(seen, "");
            EXPECT_FALSE(board.exists(SYSINFO_PATH));
        }
        g_ctrlList.clear();
    }
}

TEST_F(MenuTest, ASensorThatRefusesTheLevelsShowsTheErrorAndKeepsThem) {
    const std::string old = std::string(4, 'x') + std::string(sizeof(SysInfo), 'o');
    board.write(SYSINFO_PATH, old);
    board_sensor::clear("/dev/fio");
    // From here on the front sensor refuses writes, so the save fails at the device before the
    // file is reached.
    board_sensor::set_present("/dev/fio", false);
    MenuFbrightCtrl page;
    ASSERT_TRUE(page.open());
    tap(page, "f_shade");
    const std::string seen = saveOutcome(popup, page, [&] { tap(page, "save"); });
    // Put back right after the save, so that the reopened page and later tests find the sensor
    // present.
    board_sensor::set_present("/dev/fio", true);
    EXPECT_EQ(seen, "popup_general_window|share/images/popup/camera_error.png");
    // The tap had moved the level on from 1. After the refusal the record must still hold 1, and
    // the old file its old bytes, so that memory, file and sensor agree.
    EXPECT_EQ(g_sysInfo.f_shade, 1) << "the record keeps what the sensor still has";
    EXPECT_EQ(sysenv(), old);
    EXPECT_TRUE(board_sensor::writes("/dev/fio").empty());
    // Opened again, the page shows the level the sensor has.
    ASSERT_TRUE(page.open());
    EXPECT_EQ(page.getButtonsConnItemPos("f_shade"), 1);
}

// Any change writes brightness, contrast and sharpness in that order, even if only one level or
// just r_location moved. The mirror is written first, and only if r_location changed while a
// camera is in use. A link that cannot be written is an error only with a camera in use; without
// one the values are still saved and "saved" is shown.
TEST_F(MenuTest, RearImageSaveWritesTheLinkAndTheMirrorOnlyToACameraInUse) {
    const std::string link = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/";
    struct Case {
        const char* what;
        std::vector<const char*> taps;
        int rearInUse;
        bool brokenLink;  // the link's brightness attribute cannot be written
        std::vector<std::string> commands;
        const char* popup;  // background of the popup shown, "" for "saved", nullptr for none
    } cases[] = {
        {"nothing changed", {"r_location", "r_location"}, 1, false, {}, nullptr},
        {"only the mirror, camera in use",
         {"r_location"},
         1,
         false,
         {"/bin/echo 1 > " + link + "mirror", "/bin/echo 1 > " + link + "brightness", "/bin/echo 1 > " + link + "contrast",
          "/bin/echo 1 > " + link + "sharpness"},
         ""},
        {"only the mirror, no camera",
         {"r_location"},
         0,
         false,
         {"/bin/echo 1 > " + link + "brightness", "/bin/echo 1 > " + link + "contrast",
          "/bin/echo 1 > " + link + "sharpness"},
         ""},
        {"levels in brightness, contrast, sharpness order",
         {"r_sharp", "r_shade", "r_shade", "r_bright", "r_bright"},
         1,
         false,
         {"/bin/echo 0 > " + link + "brightness", "/bin/echo 0 > " + link + "contrast",
          "/bin/echo 2 > " + link + "sharpness"},
         ""},
        {"a link that refuses, camera in use",
         {"r_sharp"},
         1,
         true,
         {"/bin/echo 1 > " + link + "brightness", "/bin/echo 1 > " + link + "contrast",
          "/bin/echo 2 > " + link + "sharpness"},
         "share/images/popup/camera_error.png"},
        {"a link that refuses, no camera: set at its next set-up",
         {"r_sharp"},
         0,
         true,
         {"/bin/echo 1 > " + link + "brightness", "/bin/echo 1 > " + link + "contrast",
          "/bin/echo 2 > " + link + "sharpness"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysStat.rearRecording = c.rearInUse;
        fs::remove(board.host(SYSINFO_PATH));
        fs::create_directories(board.host(link));
        // An earlier row may have left a folder in place of the attribute. It is removed first,
        // then made again only where the row wants the write to fail, since a shell cannot
        // redirect into a folder.
        fs::remove_all(board.host(link + "brightness"));
        if (c.brokenLink) fs::create_directories(board.host(link + "brightness"));
        // The log is removed for each row, so the commands compared below belong to this save
        // alone.
        fs::remove(board.host("/log/commands.log"));
        MenuRbrightCtrl page;
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        const std::string seen = saveOutcome(popup, page, [&] { tap(page, "save"); });
        std::vector<std::string> commands;
        // Only the commands that name the link are kept, so any other command run during the save
        // does not disturb the comparison.
        for (const std::string& l : board.log_lines("commands.log"))
            if (l.find(link) != std::string::npos) commands.push_back(l);
        EXPECT_EQ(commands, c.commands);
        // A null pointer and an empty string mean different things here, so the pointer is tested
        // before its first character is read.
        if (!c.popup) {
            EXPECT_EQ(seen, "");
            EXPECT_FALSE(board.exists(SYSINFO_PATH));
        } else if (*c.popup) {
            EXPECT_EQ(seen, std::string("popup_general_window|") + c.popup);
            EXPECT_FALSE(board.exists(SYSINFO_PATH));
            // The tap had moved r_sharp from 1 to 2; after the error the record is expected to
            // hold 1 again.
            EXPECT_EQ(g_sysInfo.r_sharp, 1);
        } else {
            EXPECT_EQ(seen.substr(0, seen.find('|')), "popup_save_set_window");
            const std::string file = sysenv();
            EXPECT_EQ(stored(file, 48), g_sysInfo.r_sharp);
            EXPECT_EQ(stored(file, 52), g_sysInfo.r_shade);
            EXPECT_EQ(stored(file, 56), g_sysInfo.r_bright);
            EXPECT_EQ(stored(file, 60), g_sysInfo.r_location);
            if (!c.brokenLink) {
                EXPECT_EQ(board.read(link + "sharpness"), std::to_string(g_sysInfo.r_sharp) + "\n");
            }
        }
        EXPECT_TRUE(sent().empty()) << "the image levels are not the recorder's";
        g_ctrlList.clear();
    }
    // Leaves no folder in the attribute's place and sets the camera back to in use, as the test
    // found things at its start.
    fs::remove_all(board.host(link + "brightness"));
    g_sysStat.rearRecording = 1;
}

// ---- memory card and information ---------------------------------------------------------

// A release of the page's widget whose action asks a question, and the
// question's "no" (the popups sit in the frame at 60,36; "no" at 200,136
// of the question). The name of the question's window.
std::string answerNo(PopupCtrl* popup, MenuPage& page, const std::string& widget) {
    gui::Widget* b = page.window() ? page.window()->findWidget(widget) : nullptr;
    // Returned as text rather than asserted, so the caller's comparison fails and prints which
    // widget was missing.
    if (!b) return "no widget " + widget;
    const gui::Rect r = b->getGeometry();
    touch(MMSINPUT_BUTTONPRESS, r.x + r.w / 2, r.y + r.h / 2);
    touch(MMSINPUT_BUTTONRELEASE, r.x + r.w / 2, r.y + r.h / 2);
    std::string asked;
    // Ends as soon as a question is up or the page has finished its action, so an action that asks
    // nothing does not use up the whole wait. An empty result then means that no question came.
    wait_for([&] {
        gui::Window* c = popup->childWindow.load();
        if (c && popup->isShown()) asked = c->getName();
        return !asked.empty() || !page.isBusy();
    });
    if (asked.empty()) return "";
    // The point is 320,194 on the screen. The "no" button starts at 260,172 there, so the touch
    // falls 60 to the right of its corner and 22 below it, inside the button.
    touch(MMSINPUT_BUTTONPRESS, 60 + 260, 36 + 158);
    touch(MMSINPUT_BUTTONRELEASE, 60 + 260, 36 + 158);
    // The "no" is handled by the action that asked, so the result can be checked only when the
    // page is no longer busy.
    wait_for([&] { return !page.isBusy(); }, 8000);
    return asked;
}

TEST_F(MenuTest, MemoryCardPresetStepsAndANoToEitherQuestionStoresNothing) {
    MenuMmcCtrl& mmc = keptForTheProgram<MenuMmcCtrl>();
    // The preset is kept in two records, and both are set to the same value so that the page
    // starts with no change pending.
    g_sysInfo.mmc_ratio = 4;
    g_tinyStorage.mmc_ratio = 4;
    ASSERT_TRUE(mmc.open());
    const std::string base = "share/images/menu_mmc/btn_setting_memory_alloc";
    EXPECT_EQ(button_image(mmc.window(), "mmc_ratio"), base + "_04_n.png");
    tap(mmc, "mmc_ratio");
    EXPECT_EQ(mmc.getButtonsConnItemPos("mmc_ratio"), 0);  // 4 wraps to 0
    EXPECT_EQ(button_image(mmc.window(), "mmc_ratio"), base + "_00_n.png");
    // A change asks first; "no" stores nothing and "save" closes the page.
    EXPECT_EQ(answerNo(popup, mmc, "save"), "popup_mmc_ratio_window");
    EXPECT_TRUE(wait_for([&] { return !mmc.isLoaded(); }));
    EXPECT_EQ(g_sysInfo.mmc_ratio, 4);
    EXPECT_EQ(sysenv(), "");
    EXPECT_EQ(g_sysStat.plannedStop.load(), 0);
    ASSERT_TRUE(mmc.open());
    EXPECT_EQ(mmc.getButtonsConnItemPos("mmc_ratio"), 4);
    tap(mmc, "mmc_ratio");
    // The format button asks too; "no" puts the stored preset back.
    EXPECT_EQ(answerNo(popup, mmc, "mmc_format"), "popup_mmc_data_window");
    EXPECT_EQ(g_sysStat.plannedStop.load(), 0);
    ASSERT_TRUE(mmc.isLoaded());
    // Unlike "save", the format button leaves the page open after a "no", so the step made before
    // it has to be taken back on the screen as well.
    EXPECT_EQ(mmc.getButtonsConnItemPos("mmc_ratio"), 4);
    EXPECT_EQ(button_image(mmc.window(), "mmc_ratio"), base + "_04_n.png");
    // Saving the stored preset asks nothing and closes the page.
    tap(mmc, "save");
    EXPECT_FALSE(mmc.isLoaded());
    EXPECT_EQ(popupShown(), "");
    EXPECT_EQ(sysenv(), "");
    // Neither question was answered with yes, so no formatter may have been started during the
    // whole test.
    EXPECT_TRUE(board.log_lines("formatter.log").empty());
    EXPECT_TRUE(sent().empty());
    g_ctrlList.clear();
}

TEST_F(MenuTest, InformationShowsTheSettingsAndANoToTheResetChangesNothing) {
    MenuInfoCtrl& info = keptForTheProgram<MenuInfoCtrl>();
    struct Case {
        // The preset picks three texts at once: 0 shows 50, 10 and 30, and 4 shows 30, 20 and 40.
        // For the frames, 1 shows 30 and 0 shows 15; speaker 0 shows OFF instead of a volume. In
        // the last row preset 5 and speaker 7 have no text of their own.
        int32_t preset, speaker, fFrame, rFrame, led;
        const char *normal, *event, *parking, *speakerText, *fps, *rfps;
    } cases[] = {
        {0, 0, 1, 0, 0, "50", "10", "30", "OFF", "30", "15"},
        {1, 1, 0, 1, 1, "40", "10", "40", "Volume 1", "15", "30"},
        {3, 4, 1, 1, 2, "20", "10", "60", "Volume 4", "30", "30"},
        {4, 2, 1, 1, 1, "30", "20", "40", "Volume 2", "30", "30"},
        // Out of range: the dialog's own texts stay.
        {5, 7, 1, 1, 1, "50", "10", "30", "Volume 2", "30", "30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.preset);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.mmc_ratio = c.preset;
        g_sysInfo.speaker = c.speaker;
        g_sysInfo.f_frame = c.fFrame;
        g_sysInfo.r_frame = c.rFrame;
        g_sysInfo.f_led = c.led;
        ASSERT_TRUE(info.open());
        auto text = [&](const char* n) {
            auto* l = info.window()->find<gui::Label>(n);
            // A label that is missing gives "none", which fails the comparison with a readable
            // value instead of using a null pointer.
            return l ? l->getText() : std::string("none");
        };
        EXPECT_EQ(text("m_drv_nor"), c.normal);
        EXPECT_EQ(text("m_drv_evt"), c.event);
        EXPECT_EQ(text("m_prk_mot"), c.parking);
        EXPECT_EQ(text("speaker"), c.speakerText);
        EXPECT_EQ(text("f_cam_frame"), c.fps);
        EXPECT_EQ(text("r_cam_frame"), c.rfps);
        EXPECT_EQ(text("f_cam_res"), "1280x720p");
        EXPECT_EQ(text("version"), "ver 1.125");
        auto* led = info.window()->find<gui::Image>("led");
        ASSERT_NE(led, nullptr);
        char want[96];
        std::snprintf(want, sizeof want, "share/images/menu_info/img_setting_informationbg_%02d.png", c.led);
        EXPECT_EQ(led->getImage(), want);
        tap(info, "save");
        EXPECT_FALSE(info.isLoaded());
    }
    // "no" to the factory reset: the settings, their file and the tiny
    // storage stay as they are.
    g_sysInfo.speaker = 3;
    const SysInfo before = g_sysInfo;
    const TinyStorage tinyBefore = g_tinyStorage;
    ASSERT_TRUE(info.open());
    EXPECT_EQ(answerNo(popup, info, "factory"), "popup_factory_reset_window");
    // The whole records are compared byte by byte, so a change to any field is found without
    // naming it here.
    EXPECT_EQ(std::memcmp(&before, &g_sysInfo, sizeof before), 0);
    EXPECT_EQ(std::memcmp(&tinyBefore, &g_tinyStorage, sizeof tinyBefore), 0);
    EXPECT_EQ(sysenv(), "");
    EXPECT_EQ(g_sysStat.plannedStop.load(), 0);
    // Read from the window after the "no", so this also shows that the page is still open and
    // still shows the stored level.
    EXPECT_EQ(info.window()->find<gui::Label>("speaker")->getText(), "Volume 3");
    tap(info, "save");
    g_ctrlList.clear();
}

}  // namespace
