// The popup service on the simulated board's screen, seen from outside: the
// frame-buffer stand-in holds what the popups draw, a touch on "yes" comes
// through the input FIFO, and the PNG that board-viewer composes from the
// board files is checked against the dialog files: the popup frame where
// popup_main.xml places it, the popup's own picture and its buttons where
// their dialog places them, and the background everywhere else.
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/screen.h"
#include "framework/ui_thread.h"
#include "frontend/core/AppRecord.h"
#include "frontend/screens/PopupCtrl.h"
#include "tests/support/board_root.h"
#include "tests/support/dialog_screen.h"
#include "common/board_clock.h"

#include <cairo.h>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <linux/input.h>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>


using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using namespace testing_screen;
constexpr const char* kTouchFifo = "/dev/input/event0";

template <class F>
bool wait_for(F done, int ms) {
    for (int i = 0; i < ms / 10; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class PopupOnTheBoardScreen : public ::testing::Test {
protected:
    void SetUp() override {
        old_cwd = fs::current_path();
        fs::current_path(DASHCAM_INSTALL_DIR);
        // The panel refreshes itself from the frame buffer, as the stand-in's does.
        board.write("/sys/devices/platform/tccxxx-lcd/refresh", "1\n");
        // A fresh board: the frame buffer comes from its stand-in driver.
        ASSERT_FALSE(board.exists("/dev/fb0"));
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", W, H));
        ASSERT_TRUE(board.exists("/dev/fb0"));
        ASSERT_EQ(fs::file_size(board.host("/dev/fb0")), static_cast<uintmax_t>(W) * H * 4);
        g_rootWindow = gui::Screen::instance().rootWindow();
        manager = std::make_unique<gui::DialogManager>();
        popup = new PopupCtrl(manager.get(), g_rootWindow);
        g_popupCtrl = popup;

        ASSERT_EQ(::mkdir(board.host("/dev/input").c_str(), 0755), 0);
        ASSERT_EQ(::mkfifo(board.host(kTouchFifo).c_str(), 0600), 0);
        auto& in = gui::InputManager::instance();
        // Once per program: the board path is opened afresh under each
        // test's board root when the input thread starts.
        static const bool added = (in.addDevice(kTouchFifo, "touch"), true);
        (void)added;
        in.start();
    }
    void TearDown() override {
        if (touchFd >= 0) ::close(touchFd);
        gui::InputManager::instance().stop();
        if (popup) {
            popup->showWindow(false, true);
            gui::Window* frame = popup->popupWindow;
            delete popup;
            delete frame;
        }
        g_popupCtrl = nullptr;
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
        fs::current_path(old_cwd);
    }

    // board-viewer's picture of the screen now; kept in DASHCAM_SCREENSHOT_DIR
    // when that is set.
    Picture view(const std::string& name) {
        const std::string png = board.host("/" + name);
        std::string error;
        Picture p = viewScreen(BOARD_VIEWER_PROGRAM, board.path(), png, &error);
        EXPECT_EQ(error, "");
        if (const char* dir = std::getenv("DASHCAM_SCREENSHOT_DIR"); dir && error.empty())
            fs::copy_file(png, fs::path(dir) / name, fs::copy_options::overwrite_existing);
        EXPECT_EQ(p.w, W) << name;
        EXPECT_EQ(p.h, H) << name;
        return p;
    }

    // The popup frame and the child dialog that PopupCtrl shows inside it.
    void read_popup(const std::string& stem, Dialog* frame, Dialog* child) {
        ASSERT_TRUE(read_dialog("share/script/popup_main.xml", 0, 0, frame));
        ASSERT_TRUE(read_dialog("share/script/" + stem + ".xml", frame->window.rect.x, frame->window.rect.y, child));
    }

    // The screen shows the frame and the dialog where the files place them
    // and the background everywhere outside the frame.
    void expect_popup_on_screen(const Picture& shot, uint32_t background, const Dialog& frame, const Dialog& child) {
        ASSERT_EQ(shot.px.size(), static_cast<size_t>(W) * H);
        const Rect f = frame.window.rect;
        ASSERT_GT(f.w, 0);
        ASSERT_GT(f.h, 0);
        int outside_off = 0, inside_on = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const bool bg = shot.at(x, y) == background;
                if (!f.contains(x, y) && !bg) ++outside_off;
                if (f.contains(x, y) && !bg) ++inside_on;
            }
        EXPECT_EQ(outside_off, 0) << "drawing outside the popup frame";
        EXPECT_GT(inside_on, f.w * f.h * 9 / 10) << "the popup frame is mostly background";
        // The frame's edges lie on the rectangle's edges.
        EXPECT_NE(shot.at(f.x + 2, f.cy()), background);
        EXPECT_EQ(shot.at(f.x - 1, f.cy()), background);
        EXPECT_NE(shot.at(f.x + f.w - 3, f.cy()), background);
        EXPECT_EQ(shot.at(f.x + f.w, f.cy()), background);
        EXPECT_NE(shot.at(f.cx(), f.y + 2), background);
        EXPECT_EQ(shot.at(f.cx(), f.y - 1), background);
        EXPECT_NE(shot.at(f.cx(), f.y + f.h - 3), background);
        EXPECT_EQ(shot.at(f.cx(), f.y + f.h), background);

        std::vector<Piece> pieces{frame.window, child.window};
        pieces.insert(pieces.end(), child.widgets.begin(), child.widgets.end());
        std::string where;
        EXPECT_EQ(mismatches(shot, expected_screen(background, pieces), &where), 0)
            << "pixels not as the dialog files place their images:" << where;
    }

    // Where the image of a piece is opaque the screen shows exactly it.
    void expect_image_at(const Picture& shot, const Piece& p) {
        int iw = 0, ih = 0;
        const std::vector<uint8_t> alpha = image_alpha(p.image, &iw, &ih);
        const Picture img = readPng(p.image);
        ASSERT_EQ(iw, p.rect.w) << p.image << " is not drawn at its own size";
        ASSERT_EQ(ih, p.rect.h) << p.image;
        int opaque = 0, equal = 0;
        for (int y = 0; y < ih; ++y)
            for (int x = 0; x < iw; ++x)
                if (alpha[static_cast<size_t>(y) * iw + x] == 255) {
                    ++opaque;
                    if (near(shot.at(p.rect.x + x, p.rect.y + y), img.at(x, y))) ++equal;
                }
        EXPECT_GT(opaque, iw * ih / 2) << p.image;
        EXPECT_EQ(equal, opaque) << p.image << " not at " << p.rect.x << "," << p.rect.y;
    }

    // Writes touch records to the input FIFO: a press at (x, y), a release,
    // or both.
    enum Finger { Down = 1, Up = 2, Tap = 3 };
    void touch_fifo(int x, int y, Finger what = Tap) {
        if (touchFd < 0) touchFd = ::open(board.host(kTouchFifo).c_str(), O_WRONLY);
        ASSERT_GE(touchFd, 0);
        auto put = [&](int type, int code, int value) {
            struct input_event ev {};
            ev.type = static_cast<__u16>(type);
            ev.code = static_cast<__u16>(code);
            ev.value = value;
            EXPECT_EQ(::write(touchFd, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
        };
        put(EV_ABS, ABS_X, x);
        put(EV_ABS, ABS_Y, y);
        if (what & Down) {
            put(EV_KEY, BTN_TOUCH, 1);
            put(EV_SYN, SYN_REPORT, 0);
        }
        if (what & Up) {
            put(EV_KEY, BTN_TOUCH, 0);
            put(EV_SYN, SYN_REPORT, 0);
        }
    }

    // A yes/no popup is shown and a tap on its yes is answered within a
    // second of the program's own clock.
    void expect_next_tap_answered(const char* what) {
        SCOPED_TRACE(what);
        Dialog frame, question;
        read_popup("popup_mmc_format", &frame, &question);
        const Piece* yes = question.find("popup_yes");
        ASSERT_NE(yes, nullptr);
        const int64_t shown_at = bclock::mono_ms();
        ASSERT_TRUE(popup->show_format_Window(10)) << "the screen is wedged by the last popup";
        EXPECT_LT(bclock::mono_ms() - shown_at, 1000) << "the new popup waited for the old one";
        EXPECT_FALSE(popup->isYesReleased());
        const int64_t tapped_at = bclock::mono_ms();
        touch_fifo(yes->rect.cx(), yes->rect.cy());
        ASSERT_TRUE(wait_for([&] { return popup->isYesReleased(); }, 5000)) << "the tap was not taken";
        EXPECT_LT(bclock::mono_ms() - tapped_at, 1000);
        EXPECT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 1000));
        popup->showWindow(false, true);
        EXPECT_FALSE(popup->isShown());
    }

    int touchFd = -1;

    // The loaded dialog's name, read on the UI thread, which deletes dialogs.
    std::string dialogName() {
        std::string n;
        gui::invoke([&] {
            gui::Window* c = popup->childWindow;
            if (c) n = c->getName();
        });
        return n;
    }

    testing_board::BoardRoot board;
    fs::path old_cwd;
    std::unique_ptr<gui::DialogManager> manager;
    PopupCtrl* popup = nullptr;
};

}  // namespace

TEST_F(PopupOnTheBoardScreen, NoticeThenYesAnsweredByTouchAsTheViewerShowsThem) {
    // Nothing up: one colour over the whole screen.
    const Picture empty = view("popup_screen_empty.png");
    ASSERT_EQ(empty.px.size(), static_cast<size_t>(W) * H);
    const uint32_t background = empty.at(0, 0);
    for (uint32_t p : empty.px) ASSERT_EQ(p, background);

    {
        SCOPED_TRACE("notice with a duration");
        Dialog frame, notice;
        read_popup("popup_in_mmc", &frame, &notice);
        ASSERT_TRUE(popup->popup_in_mmc(3));
        EXPECT_EQ(dialogName(), notice.window.name);
        const Picture shot = view("popup_screen_notice.png");
        EXPECT_TRUE(popup->isShown()) << "the notice closed before the picture was taken";
        expect_popup_on_screen(shot, background, frame, notice);
        // It closes by itself and the screen is empty again.
        ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive() && !popup->isShown(); }, 6000));
        const Picture after = view("popup_screen_closed.png");
        std::string where;
        EXPECT_EQ(mismatches(after, empty, &where), 0) << "left on the screen:" << where;
    }
    {
        SCOPED_TRACE("yes/no question");
        Dialog frame, question;
        read_popup("popup_mmc_format", &frame, &question);
        const Piece* yes = question.find("popup_yes");
        const Piece* no = question.find("popup_no");
        ASSERT_NE(yes, nullptr);
        ASSERT_NE(no, nullptr);
        ASSERT_TRUE(popup->show_format_Window(10));
        EXPECT_EQ(dialogName(), question.window.name);
        const Picture shot = view("popup_screen_yesno.png");
        expect_popup_on_screen(shot, background, frame, question);
        expect_image_at(shot, *yes);
        expect_image_at(shot, *no);

        touch_fifo(yes->rect.cx(), yes->rect.cy());
        ASSERT_TRUE(wait_for([&] { return !popup->isPopupActive(); }, 4000)) << "the touch was not taken";
        EXPECT_TRUE(popup->isYesReleased());
        EXPECT_FALSE(popup->isNoReleased());
        popup->showWindow(false, true);
        EXPECT_FALSE(popup->isShown());
        const Picture after = view("popup_screen_answered.png");
        std::string where;
        EXPECT_EQ(mismatches(after, empty, &where), 0) << "left on the screen:" << where;
    }
}

TEST_F(PopupOnTheBoardScreen, FingerHeldOnYesWhileThePopupTimesOutLeavesTheScreenAnswering) {
    Dialog frame, question;
    read_popup("popup_mmc_format", &frame, &question);
    const Piece* yes = question.find("popup_yes");
    ASSERT_NE(yes, nullptr);
    ASSERT_TRUE(popup->show_format_Window(1));
    // The finger goes down on yes and stays while the popup times out and
    // its dialog is deleted under it.
    touch_fifo(yes->rect.cx(), yes->rect.cy(), Down);
    ASSERT_TRUE(wait_for([&] { return !popup->isShown() && dialogName().empty() && !popup->active; }, 5000))
        << "the popup did not close by its time-out";
    // Lifting it afterwards answers nothing.
    touch_fifo(yes->rect.cx(), yes->rect.cy(), Up);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(popup->isYesReleased());
    EXPECT_FALSE(popup->isNoReleased());
    expect_next_tap_answered("after the held press");
}

TEST_F(PopupOnTheBoardScreen, AHideWhileTheClosingRunsIsNotLost) {
    // The hide timer's handler is held up (as by a busy machine) while the
    // next popup comes and times out: that popup's hide arrives while the
    // handler still runs.
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    popup->hideTimer->timeOut.connect([&] {
        if (!hold) return;
        inside = true;
        for (int i = 0; i < 1000 && hold; ++i) std::this_thread::sleep_for(10ms);
        inside = false;
    });
    ASSERT_TRUE(popup->popup_in_mmc(10));
    hold = true;
    popup->showWindow(false, true);  // the closing chain starts; its handler stays inside
    ASSERT_TRUE(wait_for([&] { return inside.load(); }, 2000));
    EXPECT_FALSE(popup->active) << "the first popup was not closed";
    ASSERT_TRUE(popup->popup_check_mmc(1));
    EXPECT_EQ(dialogName(), "popup_check_mmc_window");
    ASSERT_TRUE(wait_for([&] { return !popup->isShown(); }, 5000)) << "no time-out";
    EXPECT_TRUE(inside.load()) << "the handler was let go too early for this test";
    hold = false;
    // The hide that came while the handler ran still closes that popup.
    const int64_t released_at = bclock::mono_ms();
    ASSERT_TRUE(wait_for([&] { return !popup->active && dialogName().empty(); }, 5000))
        << "the popup stays active for good";
    EXPECT_LT(bclock::mono_ms() - released_at, 1000);
    expect_next_tap_answered("after the lost hide");
}
