/*
 * Drives a PopupCtrl against a frame buffer held in a board file and checks what is drawn, which
 * answer comes back and when a popup ends. The fixture enters an install folder, attaches the
 * screen, starts input and then builds the controller; TearDown stops input before deleting it.
 * Touches go straight to the screen's dispatcher, except in one test that sends kernel input
 * events through a FIFO. Popup state changes on other threads, so the tests poll with wait_for,
 * read UI-thread data through gui::invoke and guard answers from the popup's thread with a mutex.
 */
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "frontend/core/AppRecord.h"
#include "frontend/core/SysInfo.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/support/board_root.h"
#include "tests/support/virtual_clock.h"

#include <cairo.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <gtest/gtest.h>
#include <mutex>
#include <linux/input.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The panel size fixes the frame buffer layout used below: 480 * 272 pixels of 4 bytes make
// 522,240 bytes.
constexpr int W = 480, H = 272;
// The yes and no buttons of a yes/no popup on the screen (frame at 60,36).
constexpr int kYesX = 160, kYesY = 194, kNoX = 320, kNoY = 194;

// What a handler on the UI thread collected, read there.
template <class T>
T on_ui(const T& value) {
    // T must be default-constructible and copy-assignable. The lambda writes through a reference
    // to this local, so the helper depends on invoke having finished the copy when it returns.
    T copy;
    gui::invoke([&] { copy = value; });
    return copy;
}

template <class F>
bool wait_for(F done, int ms = 5000) {
    // Looks every 10 ms, so the default 5000 ms gives 500 looks. The time spent in done() is not
    // counted, which makes ms a lower limit on the wait before failure.
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    // One more look after the last sleep catches a change that came during it; with ms below 10
    // this is the sole look.
    return done();
}

// Dispatches on the calling test thread, bypassing the input devices. Coordinates are narrowed to
// 16 bits, which is ample for a 480x272 panel.
void touch(MMSInputEventType type, int x, int y) {
    MMSINPUTEVENT e;
    e.type = type;
    e.posx = static_cast<int16_t>(x);
    e.posy = static_cast<int16_t>(y);
    gui::Screen::instance().dispatchInput(e);
}

void tap(int x, int y) {
    touch(MMSINPUT_BUTTONPRESS, x, y);
    touch(MMSINPUT_BUTTONRELEASE, x, y);
}

// Answers of a popup, given on the popup's own thread and read by the test.
struct Answers {
    std::mutex m;
    std::vector<bool> v;
    void add(bool yes) {
        std::lock_guard l(m);
        v.push_back(yes);
    }
    // Returns a copy made under the lock, so the test can compare it while the popup's thread goes
    // on adding answers.
    std::vector<bool> get() {
        std::lock_guard l(m);
        return v;
    }
};

class PopupTest : public ::testing::Test {
protected:
    void SetUp() override { start(DASHCAM_INSTALL_DIR); }
    // The folder is entered first because dialogs and images are named by relative paths such as
    // share/script/popup_booting.xml. The frame buffer file must exist at full size before attach.
    // A failed ASSERT leaves just this method, with popup still null, which TearDown allows for.
    void start(const std::string& installFolder) {
        old_cwd = fs::current_path();
        fs::current_path(installFolder);
        board.write("/dev/fb0", std::string(W * H * 4, '\0'));
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", W, H));
        g_rootWindow = gui::Screen::instance().rootWindow();
        manager = std::make_unique<gui::DialogManager>();
        // The UI thread owns the windows from here on, as in the program.
        gui::InputManager::instance().start();
        popup = new PopupCtrl(manager.get(), g_rootWindow);
        g_popupCtrl = popup;
    }
    void TearDown() override {
        // Input stops first, so that no touch reaches the popup while it is being taken down.
        gui::InputManager::instance().stop();
        if (popup) {
            popup->showWindow(false, true);
            // The frame is deleted separately from its controller, so its pointer has to be saved
            // before the controller that holds it is gone.
            gui::Window* frame = popup->popupWindow;
            delete popup;
            delete frame;
        }
        g_popupCtrl = nullptr;
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        fs::current_path(old_cwd);
    }
    // Puts four bytes, lowest address first, together as blue, green, red and alpha, giving
    // 0xAARRGGBB. For (10, 10) the offset is (10 * 480 + 10) * 4 = 19240. A shift by 24 leaves the
    // alpha. Coordinates are not range-checked.
    uint32_t fb(int x, int y) {
        std::string mem = board.read("/dev/fb0");
        size_t at = (static_cast<size_t>(y) * W + x) * 4;
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(mem[at + i])); };
        return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
    }
    // The loaded dialog's name, read on the UI thread, which deletes dialogs.
    std::string dialogName() {
        std::string n;
        gui::invoke([&] {
            // The pointer is taken once, so the null check and the getName call use the same
            // window. With no dialog loaded the result is an empty string.
            gui::Window* c = popup->childWindow;
            if (c) n = c->getName();
        });
        return n;
    }
    // The frame buffer as a PNG a person can look at.
    void screenshot(const std::string& name) {
        std::string mem = board.read("/dev/fb0");
        // The surface draws from mem's own bytes without copying them, so mem has to stay alive
        // and unresized until s is destroyed.
        cairo_surface_t* s = cairo_image_surface_create_for_data(reinterpret_cast<unsigned char*>(mem.data()),
                                                                 CAIRO_FORMAT_ARGB32, W, H, W * 4);
        // Composed over black, as the panel shows an empty video layer.
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
        cairo_t* cr = cairo_create(out);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        cairo_set_source_surface(cr, s, 0, 0);
        cairo_paint(cr);
        cairo_destroy(cr);
        std::string path = board.host("/" + name);
        EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS);
        // The board's copy is the one that is checked. The extra copy goes to a directory named by
        // the environment, and a failure to write it does not fail the test.
        if (const char* dir = std::getenv("DASHCAM_SCREENSHOT_DIR"))
            cairo_surface_write_to_png(out, (std::string(dir) + "/" + name).c_str());
        cairo_surface_destroy(out);
        cairo_surface_destroy(s);
    }

    testing_board::BoardRoot board;
    // Working directory from before start(); it is process-wide, so leaving it changed would
    // affect later tests.
    fs::path old_cwd;
    std::unique_ptr<gui::DialogManager> manager;
    // Owned by the fixture and deleted in TearDown, which does not clear it. Whoever calls
    // TearDown early must set it to null.
    PopupCtrl* popup = nullptr;
};

}  // namespace

TEST_F(PopupTest, ConstructionLoadsTheFrameAndTheLoadingWindow) {
    // These two are ASSERTs because the lines below go through both pointers.
    ASSERT_NE(popup->popupWindow, nullptr);
    ASSERT_NE(popup->loadingWindow, nullptr);
    EXPECT_EQ(popup->loadingWindow->getParent(), popup->popupWindow);
    EXPECT_NE(popup->loadingImage, nullptr);
    EXPECT_FALSE(popup->isShown());
    EXPECT_FALSE(popup->isPopupActive());
    EXPECT_EQ(popup->name, "PopupCtrl");
}

TEST_F(PopupTest, NoticeClosesByItselfAfterItsDuration) {
    // The argument is the duration in seconds: 1 here, with up to 4 seconds allowed below for the
    // popup to end.
    ASSERT_TRUE(popup->popup_booting(1));
    EXPECT_TRUE(popup->isShown());
    EXPECT_TRUE(popup->active);
    EXPECT_EQ(dialogName(), "popup_booting_window");
    EXPECT_NE(fb(240, 136) >> 24, 0u);  // something is drawn where the frame is
    EXPECT_EQ(fb(10, 10), 0u);          // and nothing outside it
    ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 4000));
    EXPECT_FALSE(popup->isShown());
    // The dialog is deleted on the UI thread and may still be there when the popup already counts
    // as inactive, hence a second wait before the pixels are checked.
    EXPECT_TRUE(wait_for([&] { return popup->childWindow == nullptr; }, 1000));
    EXPECT_EQ(fb(240, 136), 0u);
}

TEST_F(PopupTest, YesFromTheTouchFifoAndAPictureOfIt) {
    ::mkdir(board.host("/dev/input").c_str(), 0755);
    // The FIFO has to be in place before addDevice names it. Opening it for writing further down
    // blocks until a reader has it open, so the input side must be running by then.
    ASSERT_EQ(::mkfifo(board.host("/dev/input/event0").c_str(), 0600), 0);
    auto& in = gui::InputManager::instance();
    in.addDevice("/dev/input/event0", "touch");
    in.start();

    ASSERT_TRUE(popup->popup_in_mmc(1));
    screenshot("popup_notice.png");
    ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 4000));

    ASSERT_TRUE(popup->show_format_Window(10));
    EXPECT_EQ(dialogName(), "popup_mmc_format_window");
    screenshot("popup_yesno.png");
    // The yes button is drawn where the dialog places it.
    EXPECT_NE(fb(kYesX, kYesY), fb(kYesX, kYesY - 60));

    int fd = ::open(board.host("/dev/input/event0").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // An ASSERT inside the lambda returns from the lambda alone, so a failed write is recorded but
    // the following events are still sent.
    auto put = [&](int type, int code, int value) {
        struct input_event ev {};
        ev.type = static_cast<__u16>(type);
        ev.code = static_cast<__u16>(code);
        ev.value = value;
        ASSERT_EQ(::write(fd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    };
    // The position goes first and SYN_REPORT closes the group, so the press is delivered at the
    // yes button. The release group carries no position and counts on the last one being kept.
    put(EV_ABS, ABS_X, kYesX);
    put(EV_ABS, ABS_Y, kYesY);
    put(EV_KEY, BTN_TOUCH, 1);
    put(EV_SYN, SYN_REPORT, 0);
    put(EV_KEY, BTN_TOUCH, 0);
    put(EV_SYN, SYN_REPORT, 0);
    ::close(fd);
    // The caller's wait: poll until the answer is in, then read it.
    ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 4000));
    EXPECT_TRUE(popup->isYesReleased());
    EXPECT_FALSE(popup->isNoReleased());
    EXPECT_TRUE(popup->isShown());  // the frame stays until the caller hides it
    popup->showWindow(false, true);
    EXPECT_FALSE(popup->isShown());
    EXPECT_EQ(popup->childWindow, nullptr);
    in.stop();
}

TEST_F(PopupTest, UnansweredQuestionReadsAsNo) {
    // Nobody touches the screen, so the one-second duration runs out. Both flags stay false: a
    // caller that tests just isYesReleased() takes a timeout for a refusal.
    ASSERT_TRUE(popup->popup_mmc_data(1));
    ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 4000));
    EXPECT_FALSE(popup->isYesReleased());
    EXPECT_FALSE(popup->isNoReleased());
}

TEST_F(PopupTest, NoButtonAnswers) {
    ASSERT_TRUE(popup->popup_factory_reset(10));
    tap(kNoX, kNoY);
    ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }));
    EXPECT_FALSE(popup->isYesReleased());
    EXPECT_TRUE(popup->isNoReleased());
}

TEST_F(PopupTest, ANewPopupReplacesTheOneThatIsUp) {
    std::vector<bool> parking;
    // The handler is connected on the UI thread, where it also runs; the plain vector therefore
    // needs no lock as long as the test reads it through on_ui.
    gui::invoke([&] { popup->onParking.connect([&](bool on) { parking.push_back(on); }); });
    ASSERT_TRUE(popup->popup_parking(10));
    EXPECT_EQ(dialogName(), "popup_parking_window");
    EXPECT_EQ(on_ui(parking), std::vector<bool>{true});
    ASSERT_TRUE(popup->popup_booting(10));
    EXPECT_EQ(dialogName(), "popup_booting_window");
    // Replacing the parking popup reports false for it, so a listener sees its end even though
    // another popup is already up.
    EXPECT_EQ(on_ui(parking), (std::vector<bool>{true, false}));
    EXPECT_TRUE(popup->active);
}

TEST_F(PopupTest, LoadingAnimationHoldsOffOtherPopups) {
    ASSERT_TRUE(popup->showloadingWindow(0));
    EXPECT_TRUE(popup->active);
    EXPECT_TRUE(popup->loadingWindow->isShown());
    // Waiting for a later picture shows that the animation advances and is not just drawn once.
    ASSERT_TRUE(wait_for([&] { return popup->loadingImage->getImage().find("loading03") != std::string::npos; }));
    auto t0 = std::chrono::steady_clock::now();
    // The call blocks while the animation is up and then gives up with false; the clock check
    // shows it held on for at least 4 seconds. No dialog is left loaded after the refusal.
    EXPECT_FALSE(popup->popup_booting(3));  // nobody hides the animation
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 4s);
    EXPECT_EQ(popup->childWindow, nullptr);
    popup->showWindow(false, false);
    EXPECT_FALSE(popup->active);
    EXPECT_FALSE(popup->loadingWindow->isShown());
    // A later animation goes on where this one stopped.
    int frame = g_loadingFrame;
    EXPECT_GE(frame, 1);
    EXPECT_LE(frame, 8);
}

TEST_F(PopupTest, EventCountYesThenClose) {
    Answers answers;
    gui::invoke([&] { popup->onEventCount.connect([&](bool yes) { answers.add(yes); }); });
    ASSERT_TRUE(popup->show_event_Window(10, 3));
    EXPECT_EQ(dialogName(), "popup_event_count_window");
    EXPECT_EQ(popup->childWindow.load()->find<gui::Label>("evt_cnt")->getText(), "3");
    ::testing::internal::CaptureStderr();
    tap(kYesX, kYesY);
    // Yes produces two answers: true for the button, then false when the window closes. Waiting
    // for both also ensures that the log is collected after the release was handled.
    ASSERT_TRUE(wait_for([&] { return answers.get().size() == 2; }));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers.get(), (std::vector<bool>{true, false}));
    EXPECT_NE(log.find("release yes:1, no:0"), std::string::npos);
    EXPECT_FALSE(popup->isShown());
}

TEST_F(PopupTest, EventCountNoGivesFalseOnly) {
    Answers answers;
    gui::invoke([&] { popup->onEventCount.connect([&](bool yes) { answers.add(yes); }); });
    ASSERT_TRUE(popup->show_event_Window(10, 1));
    ::testing::internal::CaptureStderr();
    tap(kNoX, kNoY);
    ASSERT_TRUE(wait_for([&] { return !answers.get().empty() && !popup->isShown(); }));
    // The wait above is met by the first answer, so this pause gives a wrong second one time to
    // arrive before the count is compared.
    std::this_thread::sleep_for(50ms);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answers.get(), std::vector<bool>{false});
    EXPECT_NE(log.find("release yes:0, no:1"), std::string::npos);
}

TEST_F(PopupTest, GuideClosesOnAnyPress) {
    std::vector<bool> parking;
    gui::invoke([&] { popup->onParking.connect([&](bool on) { parking.push_back(on); }); });
    ASSERT_TRUE(popup->popup_mycar_guide(30));
    // The point lies just inside the frame, which starts at (60, 36), and away from the yes and no
    // positions. No release is sent: the press alone has to close the guide.
    touch(MMSINPUT_BUTTONPRESS, 70, 50);
    // The frame's hide finishes on the UI thread after the press.
    EXPECT_TRUE(wait_for([&] { return !popup->isShown(); }));
    EXPECT_TRUE(wait_for([&] { return !popup->isPopupActive(); }));
    EXPECT_EQ(on_ui(parking), std::vector<bool>{true});  // every press on a popup
}

TEST_F(PopupTest, SkinsAndBackgrounds) {
    popup->setSilverTheme(true);
    ASSERT_TRUE(popup->popup_booting(10));
    EXPECT_EQ(popup->childWindow.load()->getBackgroundImage(), "share/silver_images/popup/popup_booting.png");
    // Called while the silver theme is still set, so the path under share/images shows that this
    // popup ignores the theme.
    ASSERT_TRUE(popup->popup_check_mmc_empty(10));  // the standard skin only
    EXPECT_EQ(popup->childWindow.load()->getBackgroundImage(), "share/images/popup/popup_check_mmc_empty.png");
    popup->setSilverTheme(false);
    struct Case {
        int kind;
        const char* image;
    } cases[] = {{0, "popup_shutdown.png"},       {1, "popup_parking_shutdown.png"},
                 {2, "popup_rcam_in_restart.png"}, {3, "popup_rcam_in_restart.png"},
                 {4, "popup_shutdown.png"}};
    // Kinds 2 and 3 share one picture, and kind 4 gets the same one as kind 0.
    for (const auto& c : cases) {
        ASSERT_TRUE(popup->popup_shutdown(10, c.kind));
        EXPECT_EQ(popup->childWindow.load()->getBackgroundImage(), std::string("share/images/popup/") + c.image);
    }
    ASSERT_TRUE(popup->popup_parking_mode(10, 1));
    EXPECT_EQ(popup->childWindow.load()->getBackgroundImage(), "share/images/popup/popup_parking_cutvoltoff.png");
    ASSERT_TRUE(popup->popup_rcam_in(10));
    EXPECT_TRUE(popup->isRearCameraPopup());
    popup->showWindow(false, true);
    EXPECT_FALSE(popup->isRearCameraPopup());
}

TEST_F(PopupTest, HidingWithNothingUpReturnsAtOnce) {
    // Every wait of the popup service (its polls, its bounds) runs on the
    // board clock: on virtual time, which only its sleeps move, the hide
    // takes a look whether a popup is up, never its one-second bound.
    testing_board::VirtualClock clock;
    bclock::set_source(&clock);
    const int64_t t0 = clock.mono_ns();
    popup->showWindow(false, true);
    const int64_t waited_ns = clock.mono_ns() - t0;
    // The clock is a local object, so the source is reset before it goes out of scope, and before
    // the EXPECTs.
    bclock::set_source(nullptr);
    EXPECT_LT(waited_ns, 1000000000) << "the hide waited its bound for a popup that was not up";
    EXPECT_FALSE(popup->isShown());
}

TEST_F(PopupTest, BrokenDialogFilesAreReportedNotShown) {
    // A private install folder with one broken popup dialog.
    std::string inst = board.host("/install");
    fs::create_directories(inst + "/share/script");
    fs::copy(std::string(DASHCAM_INSTALL_DIR) + "/share/script", inst + "/share/script",
             fs::copy_options::overwrite_existing);
    // The temporary stream is destroyed at the end of this statement, so the cut-off XML is on
    // disk before the controller is started again.
    std::ofstream(inst + "/share/script/popup_booting.xml") << "<dialog><window name='x'";
    TearDown();
    // TearDown has deleted the controller but kept the pointer. If start() fails before making a
    // new one, the fixture's final TearDown would otherwise delete it twice.
    popup = nullptr;
    start(inst);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(popup->popup_booting(3));
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("(share/script/popup_booting.xml) loading XML Error"), std::string::npos);
    EXPECT_NE(log.find("Popup Error"), std::string::npos);
    EXPECT_FALSE(popup->active);
    EXPECT_FALSE(popup->isShown());
    // A missing frame is reported by the constructor.
    fs::remove(inst + "/share/script/popup_main.xml");
    ::testing::internal::CaptureStderr();
    // Declared before the controller that uses it, and so destroyed after it.
    gui::DialogManager other;
    PopupCtrl broken(&other, g_rootWindow);
    log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("PopupCtrl loadDialog() Error"), std::string::npos);
    EXPECT_FALSE(broken.isShown());
    broken.showWindow(true, false);  // without a frame only the panel is refreshed
    EXPECT_FALSE(broken.isShown());
}
