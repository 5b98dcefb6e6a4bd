// The display and camera pages driven by taps as a user drives them: their
// option steps and wrap, what "save" stores, sends and shows, where the
// stored values act (the display timer, the LED attributes, the capture
// restart), the pages they open and their skins.
#include "frontend/core/SysUtils.h"
#include "frontend/menus/MenuCamCtrl.h"
#include "frontend/menus/MenuCalCtrl.h"
#include "frontend/menus/MenuDisplayCtrl.h"
#include "frontend/menus/MenuTimeZoneCtrl.h"
#include "frontend/menus/MenuFbrightCtrl.h"
#include "frontend/menus/MenuRbrightCtrl.h"
#include "framework/image_manager.h"
#include "frontend/menus/MenuMainCtrl.h"
#include "frontend/menus/MenuSystemCtrl.h"
#include "tests/frontend/menus/page_screen.h"

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace page_screen;

// Both prefixes end in a slash because attribute names are appended directly, as in kGpio +
// "mode". The front LED calls write below the first and the rear LED calls below the second.
const std::string kGpio = "/sys/devices/platform/vorn-gpio/";
const std::string kRear = "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0060/";

using Messages = std::vector<std::pair<int32_t, int32_t>>;

// Fixture for both pages. A test puts values into g_sysInfo, opens a page, taps its widgets and
// then looks at four outcomes: the record in memory, the settings file on the board's root, the
// messages sent and the popups shown. Because g_sysInfo and g_sysStat are globals and the pages
// are kept between tests, a test has to close what it opened.
class SettingsPageTest : public ::testing::Test, protected page_screen::Screen {
protected:
    void SetUp() override {
        attach(board);
        // These status values outlive a test, so they start from a known state here. With
        // rearRecording at 1 a saved change of the rear rate raises captureRestart; with 0 only
        // the message is sent.
        g_sysStat.captureRestart = 0;
        g_sysStat.rearRecording = 1;
        g_sysStat.debugIntegrate = 0;
        // The attributes exist but are empty, so reading "" later shows that nothing has been
        // written to them yet.
        for (const char* f : {"swing", "mode", "backlight"}) board.write(kGpio + f, "");
        board.write(kRear + "mode", "");
        board.write("/proc/tcc_ts", "");
    }
    void TearDown() override {
        // A test may have restarted the timer with a long interval, such as 180000 for lcd_off 1.
        // Stopped here, it cannot run on into the next test.
        displayTimer()->stop();
        detach();
    }
    std::string sysenv() { return settingsFile(board); }
    // Reads one field out of a settings file image. The file is a 4-byte head followed by the
    // SysInfo bytes, so offset counts from the start of SysInfo: offset 92 reads bytes 96 to 99
    // and needs a file of at least 100 bytes. A shorter or empty file gives -1, which matches none
    // of the values the tests expect.
    int32_t stored(const std::string& file, size_t offset) {
        int32_t v = -1;
        if (file.size() >= 4 + offset + 4) std::memcpy(&v, file.data() + 4 + offset, 4);
        return v;
    }
    // One option button stepped from a stored value: the position it ends
    // at and the image it then shows ("share/images/<folder>/<stem>_%02d_n.png").
    struct StepCase {
        const char* widget;
        // A pointer to member lets one loop set and check a different field for each row, through
        // g_sysInfo.*c.field.
        int32_t SysInfo::*field;
        int32_t stored;
        int taps;
        int32_t expect;
        const char* stem;
    };
    // Each row starts from the default record with one field replaced, so rows do not depend on
    // each other. With lcd_off stored as 3 and one tap, the button must end at position 0 and show
    // btn_setting_lcd_00_n.png, while g_sysInfo still holds 3. The page is closed after each row
    // because the next row needs a fresh open to take up its stored value.
    void expectSteps(MenuPage& page, const char* folder, const std::vector<StepCase>& cases) {
        for (const StepCase& c : cases) {
            SCOPED_TRACE(std::string(c.widget) + " from " + std::to_string(c.stored));
            g_sysInfo = *BaseCtrl::getDefaultSysInfo();
            g_sysInfo.*c.field = c.stored;
            ASSERT_TRUE(page.open());
            for (int i = 0; i < c.taps; ++i) tap(page, c.widget);
            EXPECT_EQ(page.getButtonsConnItemPos(c.widget), c.expect);
            char img[160];
            std::snprintf(img, sizeof img, "share/images/%s/%s_%02d_n.png", folder, c.stem, c.expect);
            EXPECT_EQ(button_image(page.window(), c.widget), img);
            EXPECT_EQ(g_sysInfo.*c.field, c.stored) << "a step alone stores nothing";
            page.show(false);
        }
    }
    // Drops one trailing newline, so a value written by a shell echo and one written without a
    // line end compare alike.
    std::string attr(const std::string& path) const {
        std::string s = board.read(path);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // Taps "save" and returns every popup shown until the page has closed
    // and the popup is gone, with the number of "settings saved" lines.
    std::vector<std::string> saveAndWatch(MenuPage& page, int* savedLines = nullptr) {
        // The capture has to begin before the tap, since the line is counted from what the save
        // prints. It is ended below on every path, because GoogleTest allows only one stderr
        // capture at a time.
        testing::internal::CaptureStderr();
        const std::vector<std::string> seen = popups_during(popup, [&] {
            tap(page, "save");
            // The page can stay loaded for a while after the tap, so the watch lasts until it has
            // closed; otherwise a popup shown late in the save would be missed.
            EXPECT_TRUE(wait_for([&] { return !page.isLoaded(); }, 8000));
        });
        const std::string err = testing::internal::GetCapturedStderr();
        if (savedLines) {
            *savedLines = 0;
            // Searching again from at + 1 moves past the match just counted. Without the step the
            // loop would find the same line forever.
            for (size_t at = err.find("settings saved"); at != std::string::npos;
                 at = err.find("settings saved", at + 1))
                ++*savedLines;
        }
        std::vector<std::string> shown;
        // An entry has the form "window name|background", and an empty one stands for a moment
        // with no popup. Only the names are returned, in the order they were seen.
        for (const std::string& s : seen)
            if (!s.empty()) shown.push_back(s.substr(0, s.find('|')));
        return shown;
    }
    // A save that changed something wrote the file once and showed "saved"
    // once; one that changed nothing wrote and showed nothing. The file.
    std::string expectSavedOnce(bool changed, const std::vector<std::string>& shown, int savedLines) {
        if (!changed) {
            EXPECT_FALSE(board.exists(SYSINFO_PATH));
            EXPECT_TRUE(shown.empty());
            EXPECT_EQ(savedLines, 0);
            return "";
        }
        const std::string file = sysenv();
        EXPECT_EQ(file.size(), 4 + sizeof(SysInfo));
        EXPECT_EQ(shown, std::vector<std::string>{"popup_save_set_window"});
        EXPECT_EQ(savedLines, 1);
        return file;
    }

    // As a member of the fixture, the board is destroyed only after TearDown has run, so detach()
    // still finds it there.
    testing_board::BoardRoot board{{"amixer"}};
};

// A page and the pages it creates live for the program's life, as in the
// device's controller list (the pages own the pages they open and are never
// destroyed): the pages under test are kept the same way, one for each
// skin, made while that skin is in force.
template <class T>
T& kept(int silver = 0) {
    static T* pages[2] = {};
    if (!pages[silver]) {
        const int skin = g_sysStat.silverSkin;
        g_sysStat.silverSkin = silver;
        pages[silver] = new T();
        g_sysStat.silverSkin = skin;
    }
    return *pages[silver];
}

// ---- the display page ----------------------------------------------------------------

TEST_F(SettingsPageTest, DisplayOptionsStepFromTheStoredValuesAndWrap) {
    // The rows show the number of positions through the wrap. From 1, four taps on lcd_off go 2,
    // 3, 0, 1, so it has four; f_led goes from 2 to 0 and has three; menu_hide goes from 1 to 0
    // and has two.
    MenuDisplayCtrl& page = kept<MenuDisplayCtrl>();
    expectSteps(page, "menu_display",
                {
                    {"lcd_off", &SysInfo::lcd_off, 3, 1, 0, "btn_setting_lcd"},
                    {"lcd_off", &SysInfo::lcd_off, 1, 4, 1, "btn_setting_lcd"},
                    {"menu_hide", &SysInfo::menu_hide, 1, 1, 0, "btn_setting_menu_type"},
                    {"f_led", &SysInfo::f_led, 2, 1, 0, "btn_setting_led_front"},
                    {"r_led", &SysInfo::r_led, 0, 2, 2, "btn_setting_led_rear"},
                    // A stored value beyond the range shows and steps from position 0.
                    {"lcd_off", &SysInfo::lcd_off, 7, 0, 0, "btn_setting_lcd"},
                });
}

// Whether a save writes depends on the final positions compared with the record, not on whether a
// button was tapped: four taps on lcd_off end where they began and write nothing. In the row "all
// four" the defaults of 1 become f_led 2, menu_hide 0, lcd_off 2 and r_led 0, the last after two
// taps.
TEST_F(SettingsPageTest, DisplaySaveWritesOnlyAChangeSendsNothingAndShowsSavedOnce) {
    struct Case {
        const char* what;
        int32_t lcdOff;
        std::vector<const char*> taps;
        bool writes;
        int32_t lcdOffAfter, menuHide, fLed, rLed;
    } cases[] = {
        {"lcd_off round", 1, {"lcd_off", "lcd_off", "lcd_off", "lcd_off"}, false, 1, 1, 1, 1},
        {"only r_led", 1, {"r_led"}, true, 1, 1, 1, 2},
        {"all four", 1, {"f_led", "menu_hide", "lcd_off", "r_led", "r_led"}, true, 2, 0, 2, 0},
        // Out of range: the page shows 0 and "save" stores it untouched.
        {"lcd_off 7", 7, {}, true, 0, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.lcd_off = c.lcdOff;
        // With the old file gone, a file found after the save can only come from this row.
        fs::remove(board.host(SYSINFO_PATH));
        MenuDisplayCtrl& page = kept<MenuDisplayCtrl>();
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        int saved = -1;
        const std::vector<std::string> shown = saveAndWatch(page, &saved);
        EXPECT_TRUE(sent().empty()) << "the display page sends nothing to the recorder";
        EXPECT_EQ(g_sysInfo.lcd_off, c.lcdOffAfter);
        EXPECT_EQ(g_sysInfo.menu_hide, c.menuHide);
        EXPECT_EQ(g_sysInfo.f_led, c.fLed);
        EXPECT_EQ(g_sysInfo.r_led, c.rLed);
        const std::string file = expectSavedOnce(c.writes, shown, saved);
        if (c.writes) {
            // The numbers are byte offsets within SysInfo, written out here so that a moved or
            // resized field fails the test even though the code still builds.
            EXPECT_EQ(stored(file, 92), c.lcdOffAfter);
            EXPECT_EQ(stored(file, 100), c.menuHide);
            EXPECT_EQ(stored(file, 104), c.fLed);
            EXPECT_EQ(stored(file, 108), c.rLed);
        }
        // Emptying the list does not destroy the page; the next call of kept() returns the same
        // object.
        g_ctrlList.clear();
    }
}

// The page drives no device itself; what it stored is what the display
// timer and the LED services use the next time they act.
TEST_F(SettingsPageTest, DisplayValuesActWhereTheirReadersNextAct) {
    g_sysInfo.lcd_off = 0;
    MenuDisplayCtrl& page = kept<MenuDisplayCtrl>();
    ASSERT_TRUE(page.open());
    tap(page, "lcd_off");  // 0 -> 1: 60 s -> 180 s
    tap(page, "f_led");    // 1 -> 2: off
    tap(page, "r_led");    // 1 -> 2
    tap(page, "r_led");    // 2 -> 0
    BaseCtrl::restartDisplayTimer();
    // The timer is restarted on purpose before the save: it still takes the stored lcd_off of 0,
    // which gives 60000, although the button already stands at 1.
    EXPECT_EQ(displayTimer()->getInterval(), 60000u) << "a step alone changes nothing";
    BaseCtrl::setFrontLedMode(true);
    EXPECT_EQ(attr(kGpio + "mode"), "1500");
    saveAndWatch(page);
    EXPECT_EQ(attr(kGpio + "mode"), "1500") << "saving touches no device";
    EXPECT_EQ(attr(kRear + "mode"), "");
    BaseCtrl::restartDisplayTimer();
    EXPECT_EQ(displayTimer()->getInterval(), 180000u);
    EXPECT_TRUE(displayTimer()->isRunning());
    // The stored f_led is now 2, so even a call that asks for the LED to be on writes "0", both to
    // mode and to swing. Before the save the same call wrote "1500".
    BaseCtrl::setFrontLedMode(true);
    EXPECT_EQ(attr(kGpio + "mode"), "0");
    BaseCtrl::setFrontLedSwing(true);
    EXPECT_EQ(attr(kGpio + "swing"), "0");
    // Both rear calls write the same mode attribute, so each value has to be read before the next
    // call replaces it. The front LED has separate files for the two.
    BaseCtrl::setRearLedSwing(true);
    EXPECT_EQ(attr(kRear + "mode"), "350");
    BaseCtrl::setRearLedMode(true);
    EXPECT_EQ(attr(kRear + "mode"), "800");
}

TEST_F(SettingsPageTest, DisplayOpensItsPagesAboveItAndKeepsItsUnsavedSteps) {
    MenuDisplayCtrl& page = kept<MenuDisplayCtrl>();
    // The page holds its children by a base pointer. The cast gives null for a child that is
    // missing or of another type, and the assertions stop the test before it is used.
    auto* time = dynamic_cast<MenuTimeZoneCtrl*>(page.timeCtrl);
    auto* cal = dynamic_cast<MenuCalCtrl*>(page.calCtrl);
    ASSERT_NE(time, nullptr);
    ASSERT_NE(cal, nullptr);
    ASSERT_TRUE(page.open());
    tap(page, "lcd_off");  // 1 -> 2, not saved
    // Run after each child page has closed: the display page must be the only layer on the stack
    // and visible again, with its button still at the unsaved position 2.
    auto expectStepKept = [&] {
        EXPECT_TRUE(wait_for([&] { return page.window()->isShown(); }));
        EXPECT_EQ(g_windowStack.size(), 1u);
        EXPECT_EQ(page.getButtonsConnItemPos("lcd_off"), 2);
        EXPECT_EQ(button_image(page.window(), "lcd_off"), "share/images/menu_display/btn_setting_lcd_02_n.png");
    };

    tap(page, "time");
    ASSERT_TRUE(time->isLoaded());
    EXPECT_FALSE(page.window()->isShown());
    // The display page stays on the stack below its child and is only hidden, which is how its
    // unsaved step survives.
    EXPECT_EQ(g_windowStack.size(), 2u);
    tap(*time, "home");
    EXPECT_FALSE(time->isLoaded());
    expectStepKept();

    tap(page, "touch");
    ASSERT_TRUE(cal->isLoaded());
    EXPECT_FALSE(page.window()->isShown());
    cal->show(false);  // as a mode change closes it
    EXPECT_FALSE(cal->isLoaded());
    expectStepKept();

    // "home" drops the step: the next opening shows the stored value.
    tap(page, "home");
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    ASSERT_TRUE(page.open());
    EXPECT_EQ(page.getButtonsConnItemPos("lcd_off"), 1);
    page.show(false);
}

// ---- the camera page -----------------------------------------------------------------

TEST_F(SettingsPageTest, CameraRatesStepAndWrapWithEachSkinsImages) {
    struct Case {
        int silver;
        const char* widget;
        int32_t SysInfo::*field;
        int32_t stored;
        int taps;
        int32_t expect;
        const char* image;
    } cases[] = {
        {0, "f_frame", &SysInfo::f_frame, 1, 1, 0, "share/images/menu_cam/btn_setting_f_fps_00_n.png"},
        {0, "r_frame", &SysInfo::r_frame, 0, 1, 1, "share/images/menu_cam/btn_setting_r_fps_01_n.png"},
        {0, "f_frame", &SysInfo::f_frame, 1, 2, 1, "share/images/menu_cam/btn_setting_f_fps_01_n.png"},
        {0, "r_frame", &SysInfo::r_frame, 5, 0, 0, "share/images/menu_cam/btn_setting_r_fps_00_n.png"},
        // The silver skin draws both rates from one family.
        {1, "f_frame", &SysInfo::f_frame, 1, 1, 0, "share/silver_images/menu_cam/btn_setting_fps_00_n.png"},
        {1, "r_frame", &SysInfo::r_frame, 1, 0, 1, "share/silver_images/menu_cam/btn_setting_fps_01_n.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.widget) + (c.silver ? " silver" : "") + " from " + std::to_string(c.stored));
        // Set for the whole row, since kept() changes the skin only while it builds a page and
        // then puts the old value back.
        g_sysStat.silverSkin = c.silver;
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.*c.field = c.stored;
        MenuCamCtrl& page = kept<MenuCamCtrl>(c.silver);
        EXPECT_EQ(page.dialogPath(), c.silver ? "share/silver_script/menu_fcam.xml" : "share/script/menu_cam.xml");
        ASSERT_TRUE(page.open());
        for (int i = 0; i < c.taps; ++i) tap(page, c.widget);
        EXPECT_EQ(page.getButtonsConnItemPos(c.widget), c.expect);
        EXPECT_EQ(button_image(page.window(), c.widget), c.image);
        EXPECT_EQ(g_sysInfo.*c.field, c.stored);
        page.show(false);
        g_ctrlList.clear();
    }
}

// Position 0 is sent as 15 and position 1 as 30. In "both" the rear button is tapped first, yet
// the front message must come first: the order is the page's own. A front change raises
// captureRestart whether or not a rear camera is in use; a rear change raises it only when
// rearRecording is set, though its message goes out either way.
TEST_F(SettingsPageTest, CameraSaveSendsTheChangedRatesInOrderAndRaisesTheCaptureRestart) {
    struct Case {
        const char* what;
        int32_t front, rear;
        int rearInUse;
        std::vector<const char*> taps;
        Messages messages;
        int captureRestart;
    } cases[] = {
        {"no change", 1, 1, 1, {"f_frame", "f_frame"}, {}, 0},
        {"both", 1, 1, 1, {"r_frame", "f_frame"}, {{MSG_UI_SET_FRONT_FPS, 15}, {MSG_UI_SET_REAR_FPS, 15}}, 1},
        {"front up", 0, 1, 0, {"f_frame"}, {{MSG_UI_SET_FRONT_FPS, 30}}, 1},
        {"rear, no rear camera", 1, 1, 0, {"r_frame"}, {{MSG_UI_SET_REAR_FPS, 15}}, 0},
        {"rear, rear camera", 1, 0, 1, {"r_frame"}, {{MSG_UI_SET_REAR_FPS, 30}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        g_sysInfo.f_frame = c.front;
        g_sysInfo.r_frame = c.rear;
        g_sysStat.rearRecording = c.rearInUse;
        g_sysStat.captureRestart = 0;
        fs::remove(board.host(SYSINFO_PATH));
        MenuCamCtrl& page = kept<MenuCamCtrl>();
        ASSERT_TRUE(page.open());
        for (const char* t : c.taps) tap(page, t);
        int saved = -1;
        const std::vector<std::string> shown = saveAndWatch(page, &saved);
        EXPECT_EQ(sent(), c.messages);
        EXPECT_EQ(g_sysStat.captureRestart.load(), c.captureRestart);
        // A row with no messages is also a row with no change, so the message list decides whether
        // a file is expected.
        const std::string file = expectSavedOnce(!c.messages.empty(), shown, saved);
        if (!c.messages.empty()) {
            EXPECT_EQ(stored(file, 28), g_sysInfo.f_frame);
            EXPECT_EQ(stored(file, 44), g_sysInfo.r_frame);
        }
        g_ctrlList.clear();
    }
}

TEST_F(SettingsPageTest, CameraOpensTheImagePagesAboveItAndHomeDropsTheStep) {
    MenuCamCtrl& page = kept<MenuCamCtrl>();
    ASSERT_TRUE(page.open());
    tap(page, "r_frame");  // 1 -> 0, not saved
    for (auto [button, child] : {std::pair<const char*, MenuPage*>{"f_brightness", dynamic_cast<MenuFbrightCtrl*>(page.fbrightCtrl)},
                                 std::pair<const char*, MenuPage*>{"r_brightness", dynamic_cast<MenuRbrightCtrl*>(page.rbrightCtrl)}}) {
        SCOPED_TRACE(button);
        ASSERT_NE(child, nullptr);
        tap(page, button);
        ASSERT_TRUE(child->isLoaded());
        EXPECT_FALSE(page.window()->isShown());
        EXPECT_EQ(g_windowStack.size(), 2u);
        tap(*child, "home");
        EXPECT_FALSE(child->isLoaded());
        EXPECT_TRUE(page.window()->isShown());
        EXPECT_EQ(page.getButtonsConnItemPos("r_frame"), 0) << "the unsaved step stays while the page is loaded";
    }
    tap(page, "home");
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(board.exists(SYSINFO_PATH));
    // The flag was cleared in SetUp, so 0 here means that leaving by "home" asked for no restart.
    EXPECT_EQ(g_sysStat.captureRestart.load(), 0);
    ASSERT_TRUE(page.open());
    EXPECT_EQ(page.getButtonsConnItemPos("r_frame"), 1);
    page.show(false);
}

// ---- what both pages share -------------------------------------------------------------

struct PageCase {
    const char* name;
    // A function rather than a page, because kPages is filled before main runs: the page is built
    // only when a test calls this.
    std::function<MenuPage&(int silver)> page;
    const char* dialog;
    const char* silverDialog;
    const char* folder;
    size_t tableSize;
    const char* change;  // a button whose one step changes a stored value
};

// The sums follow the option buttons, with two images for each position, plus five more files.
// Display: 4 * 2 for lcd_off, 2 * 2 for menu_hide, 3 * 2 for each of the two LEDs and 5, which is
// 29. Camera: two rates with two positions each give 8, and 5 makes 13. A new option position
// changes these numbers.
const PageCase kPages[] = {
    {"display", [](int silver) -> MenuPage& { return kept<MenuDisplayCtrl>(silver); }, "menu_display.xml", "menu_display.xml", "menu_display",
     4u * 2 + 2u * 2 + 3u * 2 * 2 + 5u, "menu_hide"},
    {"camera", [](int silver) -> MenuPage& { return kept<MenuCamCtrl>(silver); }, "menu_cam.xml", "menu_fcam.xml", "menu_cam", 2u * 2 * 2 + 5u,
     "f_frame"},
};

TEST_F(SettingsPageTest, EachSkinTakesItsOwnDialogAndImagesAndReleasesWhatItHeld) {
    for (const PageCase& pc : kPages) {
        for (int silver : {0, 1}) {
            SCOPED_TRACE(std::string(pc.name) + (silver ? " silver" : ""));
            g_sysStat.silverSkin = silver;
            const std::string images = silver ? "share/silver_images/" : "share/images/";
            MenuPage* page = &pc.page(silver);
            EXPECT_EQ(page->dialogPath(),
                      std::string(silver ? "share/silver_script/" : "share/script/") +
                          (silver ? pc.silverDialog : pc.dialog));
            ASSERT_TRUE(page->open());
            const auto table = page->imageTable();
            EXPECT_EQ(table.size(), pc.tableSize);
            EXPECT_EQ(page->heldImages(), table) << "every table file exists in the skin's folder";
            for (const auto& f : table) {
                // rfind with start 0 can match only at the beginning, so this tests that the path
                // starts with the skin's folder.
                EXPECT_EQ(f.rfind(images + pc.folder + "/", 0), 0u) << f;
                EXPECT_GE(gui::ImageManager::instance().references(f), 1) << f;
            }
            page->show(false);
            page->show(false);  // a second close releases nothing more
            for (const auto& f : table) EXPECT_EQ(gui::ImageManager::instance().references(f), 0) << f;
            EXPECT_TRUE(g_windowStack.empty());
            EXPECT_EQ(page->timeOutEventMark.load(), 0);
            g_ctrlList.clear();
        }
    }
}

TEST_F(SettingsPageTest, AFailedWriteShowsTheErrorAndKeepsTheOldFile) {
    // The old content has the size of a real settings file, so only its bytes can tell whether it
    // was replaced.
    const std::string old = std::string(4, 'x') + std::string(sizeof(SysInfo), 'o');
    // The temporary file cannot be made: a folder stands in its place.
    fs::create_directories(board.host(std::string(SYSINFO_PATH) + ".tmp." + std::to_string(::getpid())));
    for (const PageCase& pc : kPages) {
        SCOPED_TRACE(pc.name);
        g_sysInfo = *BaseCtrl::getDefaultSysInfo();
        // Written afresh for each page, so the second page is not judged by what the first one
        // left.
        board.write(SYSINFO_PATH, old);
        MenuPage* page = &pc.page(0);
        ASSERT_TRUE(page->open());
        tap(*page, pc.change);
        int saved = -1;
        const std::vector<std::string> shown = saveAndWatch(*page, &saved);
        EXPECT_EQ(sysenv(), old);
        EXPECT_EQ(saved, 0);
        ASSERT_FALSE(shown.empty());
        EXPECT_NE(shown.front(), "popup_save_set_window");
        g_ctrlList.clear();
    }
}

TEST_F(SettingsPageTest, APageThatFailsToLoadIsNotPushed) {
    // Dialog paths such as share/script/menu_cam.xml are relative, so changing the working
    // directory is enough to make the load fail.
    fs::current_path(board.path());  // no dialog files here
    for (const PageCase& pc : kPages) {
        SCOPED_TRACE(pc.name);
        MenuPage* page = &pc.page(0);
        EXPECT_FALSE(page->open());
        EXPECT_FALSE(page->isLoaded());
        EXPECT_TRUE(g_windowStack.empty());
        EXPECT_EQ(page->timeOutEventMark.load(), 0);
        g_ctrlList.clear();
    }
}

// ---- reached from the menus ------------------------------------------------------------

TEST_F(SettingsPageTest, TheMainMenuOpensTheCameraAndTheSystemMenuTheDisplay) {
    MenuMainCtrl& menu = kept<MenuMainCtrl>();
    ASSERT_TRUE(menu.open());
    tap(menu, "camera");
    MenuPage* cam = dynamic_cast<MenuCamCtrl*>(menu.camCtrl);
    ASSERT_NE(cam, nullptr);
    ASSERT_TRUE(cam->isLoaded());
    EXPECT_EQ(g_sysStat.pageSwitchPending.load(), 0) << "the camera page clears the switch once shown";
    tap(*cam, "home");
    EXPECT_TRUE(menu.window()->isShown());

    tap(menu, "system");
    MenuPage* display = dynamic_cast<MenuDisplayCtrl*>(menu.systemCtrl->displayCtrl);
    ASSERT_NE(display, nullptr);
    tap(*menu.systemCtrl, "display");
    ASSERT_TRUE(display->isLoaded());
    // Main menu, system menu and display page: each page opened from another adds a layer, and
    // each "home" takes one off.
    EXPECT_EQ(g_windowStack.size(), 3u);
    tap(*display, "home");
    EXPECT_TRUE(menu.systemCtrl->window()->isShown());
    tap(*menu.systemCtrl, "home");
    menu.show(false);
    EXPECT_TRUE(g_windowStack.empty());
}

}  // namespace
