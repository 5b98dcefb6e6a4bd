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

extern char** environ;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr int W = 480, H = 272;
constexpr const char* kTouchFifo = "/dev/input/event0";

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    int cx() const { return x + w / 2; }
    int cy() const { return y + h / 2; }
};

// One element of a dialog file as it lands on the screen.
struct Piece {
    std::string element;  // "window", "button", "image", "label", ...
    std::string name;
    Rect rect;            // screen coordinates
    std::string image;    // what is drawn there ("" when nothing is drawn from a file)
};

// A dialog file's window and its widgets, the window placed at (ox, oy) on
// the screen plus its own x and y.
struct Dialog {
    Piece window;
    std::vector<Piece> widgets;
    const Piece* find(const std::string& name) const {
        for (const auto& p : widgets)
            if (p.name == name) return &p;
        return nullptr;
    }
};

std::string attr(xmlNodePtr n, const char* key) {
    xmlChar* v = xmlGetProp(n, reinterpret_cast<const xmlChar*>(key));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    xmlFree(v);
    return s;
}

int int_attr(xmlNodePtr n, const char* key) {
    std::string s = attr(n, key);
    return s.empty() ? 0 : std::stoi(s);
}

Piece piece(xmlNodePtr n, int ox, int oy, const char* image_key) {
    Piece p;
    p.element = reinterpret_cast<const char*>(n->name);
    p.name = attr(n, "name");
    p.rect = {ox + int_attr(n, "x"), oy + int_attr(n, "y"), int_attr(n, "w"), int_attr(n, "h")};
    p.image = attr(n, image_key);
    return p;
}

// Reads a dialog file (relative to the install folder, the working folder).
bool read_dialog(const std::string& file, int ox, int oy, Dialog* out) {
    xmlDocPtr doc = xmlReadFile(file.c_str(), nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlNodePtr root = xmlDocGetRootElement(doc);
    xmlNodePtr win = nullptr;
    for (xmlNodePtr n = root ? root->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, reinterpret_cast<const xmlChar*>("window")) == 0) {
            win = n;
            break;
        }
    if (win) {
        out->window = piece(win, ox, oy, "bgimage");
        for (xmlNodePtr n = win->children; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE)
                out->widgets.push_back(piece(n, out->window.rect.x, out->window.rect.y, "image"));
    }
    xmlFreeDoc(doc);
    return win != nullptr;
}

// A picture as 0xRRGGBB words, row by row.
struct Picture {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

Picture from_surface(cairo_surface_t* s) {
    Picture p;
    cairo_surface_flush(s);
    p.w = cairo_image_surface_get_width(s);
    p.h = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    p.px.resize(static_cast<size_t>(p.w) * p.h);
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x)
            p.px[static_cast<size_t>(y) * p.w + x] =
                *reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride + x * 4) & 0xFFFFFFu;
    return p;
}

// A PNG file read back with libpng (through cairo); empty when unreadable.
Picture read_png(const std::string& path) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    Picture p;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) p = from_surface(s);
    cairo_surface_destroy(s);
    return p;
}

// The alpha bytes of a PNG image (1 word per pixel, 0..255).
std::vector<uint8_t> image_alpha(const std::string& path, int* w, int* h) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    std::vector<uint8_t> a;
    *w = *h = 0;
    if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
        *w = cairo_image_surface_get_width(s);
        *h = cairo_image_surface_get_height(s);
        const int stride = cairo_image_surface_get_stride(s);
        const unsigned char* data = cairo_image_surface_get_data(s);
        const bool has_alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
        for (int y = 0; y < *h; ++y)
            for (int x = 0; x < *w; ++x)
                a.push_back(has_alpha ? data[static_cast<size_t>(y) * stride + x * 4 + 3] : 255);
    }
    cairo_surface_destroy(s);
    return a;
}

// The screen as the dialogs describe it: each piece's image scaled into its
// rectangle, in order, over the background colour.
Picture expected_screen(uint32_t background, const std::vector<Piece>& pieces) {
    cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, W, H);
    cairo_t* cr = cairo_create(out);
    cairo_set_source_rgb(cr, ((background >> 16) & 0xFF) / 255.0, ((background >> 8) & 0xFF) / 255.0,
                         (background & 0xFF) / 255.0);
    cairo_paint(cr);
    for (const Piece& p : pieces) {
        if (p.image.empty()) {
            ADD_FAILURE() << p.element << " '" << p.name << "' draws nothing from a file; this check cannot model it";
            continue;
        }
        cairo_surface_t* img = cairo_image_surface_create_from_png(p.image.c_str());
        EXPECT_EQ(cairo_surface_status(img), CAIRO_STATUS_SUCCESS) << p.image;
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            cairo_save(cr);
            cairo_rectangle(cr, p.rect.x, p.rect.y, p.rect.w, p.rect.h);
            cairo_clip(cr);
            cairo_translate(cr, p.rect.x, p.rect.y);
            cairo_scale(cr, static_cast<double>(p.rect.w) / cairo_image_surface_get_width(img),
                        static_cast<double>(p.rect.h) / cairo_image_surface_get_height(img));
            cairo_set_source_surface(cr, img, 0, 0);
            cairo_paint(cr);
            cairo_restore(cr);
        }
        cairo_surface_destroy(img);
    }
    cairo_destroy(cr);
    Picture p = from_surface(out);
    cairo_surface_destroy(out);
    return p;
}

bool near(uint32_t a, uint32_t b, int tolerance = 2) {
    for (int shift = 0; shift <= 16; shift += 8) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

// Pixels of `got` that are not near `want`; the first few are described.
int mismatches(const Picture& got, const Picture& want, std::string* where) {
    int n = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (!near(got.at(x, y), want.at(x, y))) {
                if (++n <= 5) {
                    char line[96];
                    std::snprintf(line, sizeof line, " (%d,%d) %06x want %06x;", x, y, got.at(x, y), want.at(x, y));
                    *where += line;
                }
            }
    return n;
}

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
        const std::string err = board.host("/viewer.err");
        std::vector<std::string> args{BOARD_VIEWER_PROGRAM, "--root", board.path(), "--png", png};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        EXPECT_EQ(rc, 0) << "board-viewer did not start";
        if (rc != 0) return {};
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream e(err);
        const std::string text((std::istreambuf_iterator<char>(e)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "board-viewer: " << text;
        if (const char* dir = std::getenv("DASHCAM_SCREENSHOT_DIR"))
            fs::copy_file(png, fs::path(dir) / name, fs::copy_options::overwrite_existing);
        Picture p = read_png(png);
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
        const Picture img = read_png(p.image);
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
