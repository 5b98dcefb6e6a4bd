/*
 * Takes the GUI framework from dialog XML down to pixels, with the frame buffer kept as a plain
 * file so that drawing checks can read back what was painted. The fixture attaches the screen to
 * that file and starts the input manager; a test then writes XML and PNG files to the board, loads
 * them through the dialog manager, shows windows and samples single pixels. Screen, input, image,
 * theme and translator are singletons shared between tests, so state set in them has to be put
 * back. The last test does without the fixture, because framework start-up opens the frame buffer
 * and starts input itself.
 */
#include "framework/dialog_manager.h"
#include "framework/input.h"
#include "framework/ui_thread.h"
#include "framework/framework.h"
#include "framework/image_manager.h"
#include "framework/screen.h"
#include "framework/theme.h"
#include "tests/support/board_root.h"

#include <cairo.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

// The geometry in the XML and the sampled points are written for this size. A full frame takes 480
// * 272 * 4 = 522240 bytes.
constexpr int W = 480, H = 272;

class GuiTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The file has to exist at full size before attach. Its zero bytes are also the value that
        // tests expect of a pixel nobody has drawn.
        board.write("/dev/fb0", std::string(W * H * 4, '\0'));
        ASSERT_TRUE(gui::Screen::instance().attach("/dev/fb0", W, H));
        // The UI thread owns the windows, as in the programs.
        gui::InputManager::instance().start();
    }
    // The order matters: the UI thread stops first, so nothing it runs can touch a window while it
    // is deleted. The windows then go while the screen is still attached, and the detach comes
    // last.
    void TearDown() override {
        gui::InputManager::instance().stop();
        for (gui::Window* w : owned) delete w;
        gui::Screen::instance().setToplevel(nullptr);
        gui::Screen::instance().detach();
    }
    // Each call overwrites the same XML file, so a dialog must be fully read by the time
    // loadDialog returns. Windows without a parent are recorded for TearDown to delete; one loaded
    // under a parent is not recorded. A failed load passes its exception on to the test.
    gui::Window* load(const std::string& xml, gui::Window* parent = nullptr) {
        board.write("/dlg/d.xml", xml);
        gui::Window* w = manager.loadDialog("/dlg/d.xml", parent);
        if (w && !parent) owned.push_back(w);
        return w;
    }
    // The frame buffer's pixel as 0xAARRGGBB.
    uint32_t fb(int x, int y) {
        std::string mem = board.read("/dev/fb0");
        // Rows follow each other without padding, four bytes a pixel: (5, 5) starts at (5 * 480 +
        // 5) * 4 = 9620.
        size_t at = (static_cast<size_t>(y) * W + x) * 4;
        // Plain char may be signed. Without the step through unsigned char, a byte of 0xFF would
        // widen to 0xFFFFFFFF and spill over the other channels.
        auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(mem[at + i])); };
        // Memory order is blue, green, red, alpha: the background #102030 lies in the file as 30
        // 20 10 FF and comes back as 0xFF102030.
        return b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
    }
    // A solid PNG of one colour.
    std::string png(const std::string& board_path, int w, int h, double r, double g, double b) {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
        cairo_t* cr = cairo_create(s);
        cairo_set_source_rgb(cr, r, g, b);
        cairo_paint(cr);
        cairo_destroy(cr);
        // Cairo opens the host path itself and creates no folders, so the file is first put in
        // place through the board and then overwritten with the picture.
        board.write(board_path, "");
        cairo_surface_write_to_png(s, board.host(board_path).c_str());
        cairo_surface_destroy(s);
        return board_path;
    }

    // Declared first and therefore destroyed last, after the manager that loads its files.
    testing_board::BoardRoot board;
    gui::DialogManager manager;
    // Raw pointers that the fixture must delete. A test that deletes a window itself has to take
    // it out of here, or TearDown would delete it twice.
    std::vector<gui::Window*> owned;
};

// Each part has its own colour, so one pixel tells which part drew it. The button has no
// selpressimage on purpose, for the fallback check. The inner window sits at (240, 100) and its
// button at (0, 0) within it, so the button's screen position is also (240, 100). The bar spans x
// 10 to 210 and at 50 percent is green up to x = 110.
const char* kDialog = R"(<?xml version="1.0"?>
<dialog>
  <window name="main_window" x="0" y="0" w="480" h="272" bgcolor="#102030">
    <button name="ok" x="10" y="20" w="100" h="40" image="/img/red.png" pressimage="/img/green.png"
            selimage="/img/blue.png"/>
    <label name="title" x="120" y="20" w="200" h="40" text="Hello" size="20" color="#FFFFFF"/>
    <image name="icon" x="330" y="20" w="40" h="40" image="/img/green.png"/>
    <progressbar name="bar" x="10" y="200" w="200" h="20" progress="50" color="#00FF00" bgcolor="#000000"/>
    <window name="inner" x="240" y="100" w="100" h="60" bgcolor="#FF0000">
      <button name="inner_button" x="0" y="0" w="50" h="30" image="/img/blue.png"/>
    </window>
  </window>
</dialog>)";

}  // namespace

TEST_F(GuiTest, DialogBuildsWidgetsFoundByName) {
    png("/img/red.png", 10, 10, 1, 0, 0);
    png("/img/green.png", 10, 10, 0, 1, 0);
    png("/img/blue.png", 10, 10, 0, 0, 1);
    gui::Window* w = load(kDialog);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->getName(), "main_window");
    // Loading builds the widgets but does not show the window; that takes a call to show.
    EXPECT_FALSE(w->isShown());
    auto* ok = w->find<gui::Button>("ok");
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->getGeometry().x, 10);
    EXPECT_EQ(ok->getImage(gui::Button::Pressed), "/img/green.png");
    ASSERT_NE(w->find<gui::Label>("title"), nullptr);
    EXPECT_EQ(w->find<gui::Label>("title")->getText(), "Hello");
    EXPECT_NE(w->find<gui::Image>("icon"), nullptr);
    EXPECT_EQ(w->find<gui::ProgressBar>("bar")->getProgress(), 50);
    // The name exists, but find also checks the type, so asking for a Label where a Button has
    // that name gives null instead of a wrongly cast pointer.
    EXPECT_EQ(w->find<gui::Label>("ok"), nullptr);  // wrong kind
    EXPECT_EQ(w->findWidget("missing"), nullptr);
    // Widgets of child windows are found too, in screen coordinates.
    gui::Widget* inner = w->findWidget("inner_button");
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->getGeometry().x, 240);
    EXPECT_EQ(inner->getGeometry().y, 100);
    EXPECT_TRUE(w->contains(inner));
    EXPECT_EQ(w->findWindow("inner")->getParent(), w);
}

// Covers syntax errors, wrong structure and bad attribute values. They must end in the same
// exception type, so a caller needs one handler for a dialog that can't be used.
TEST_F(GuiTest, BadDialogFilesRaiseTheDialogError) {
    struct Case {
        const char* what;
        const char* xml;
    } cases[] = {
        {"not XML", "<dialog><window name='a'>"},
        {"wrong root", "<screen><window name='a'/></screen>"},
        {"bad number", "<dialog><window name='a' x='ten'/></dialog>"},
        {"bad colour", "<dialog><window name='a' bgcolor='red'/></dialog>"},
        {"unknown widget", "<dialog><window name='a'><slider name='s'/></window></dialog>"},
        {"two windows", "<dialog><window name='a'/><window name='b'/></dialog>"},
        {"unknown kind", "<dialog><window name='a' kind='floating'/></dialog>"},
        {"negative size", "<dialog><window name='a' w='-5'/></dialog>"},
    };
    for (const auto& c : cases) {
        board.write("/dlg/bad.xml", c.xml);
        EXPECT_THROW(manager.loadDialog("/dlg/bad.xml"), MMSDialogManagerError) << c.what;
    }
    // A file that does not exist is reported the same way as one that can't be parsed.
    EXPECT_THROW(manager.loadDialog("/dlg/missing.xml"), MMSDialogManagerError);
    try {
        manager.loadDialog("/dlg/missing.xml");
    } catch (const MMSError& e) {  // the dialog error is an MMSError
        // The message has to name the file, or a log would not tell which dialog failed.
        EXPECT_NE(std::string(e.what()).find("missing.xml"), std::string::npos);
    }
    // A valid dialog without a window gives no window.
    board.write("/dlg/empty.xml", "<dialog/>");
    EXPECT_EQ(manager.loadDialog("/dlg/empty.xml"), nullptr);
    // Also shows that the failed loads above left no first window behind, although some of them,
    // such as the one with two windows, start with a valid window.
    EXPECT_EQ(manager.firstWindow(), nullptr);
}

// loadChildDialog takes no parent argument: it uses the first window its manager loaded. The frame
// is loaded through the same manager for that reason.
TEST_F(GuiTest, ChildDialogsBelongToTheFirstWindow) {
    gui::Window* frame = load("<dialog><window name='frame' kind='popup' x='60' y='36' w='360' h='200'/></dialog>");
    ASSERT_NE(frame, nullptr);
    board.write("/dlg/child.xml", "<dialog><window name='c' kind='child' x='10' y='10' w='50' h='50'/></dialog>");
    gui::Window* child = manager.loadChildDialog("/dlg/child.xml");
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->getParent(), frame);
    // Child positions are relative to the parent: 60 from the frame plus 10 from the child gives
    // 70.
    EXPECT_EQ(child->getGeometry().x, 70);
    // A manager that has loaded nothing has no first window to attach the child to, so the same
    // file now raises the error.
    gui::DialogManager fresh;
    EXPECT_THROW(fresh.loadChildDialog("/dlg/child.xml"), MMSDialogManagerError);
}

TEST_F(GuiTest, DrawsWindowsAndWidgetsIntoTheFrameBuffer) {
    png("/img/red.png", 10, 10, 1, 0, 0);
    png("/img/green.png", 10, 10, 0, 1, 0);
    png("/img/blue.png", 10, 10, 0, 0, 1);
    gui::Window* w = load(kDialog);
    ASSERT_NE(w, nullptr);
    // The window is loaded but not shown, so the buffer must still hold the zeros from SetUp.
    EXPECT_EQ(fb(5, 5), 0u);  // nothing shown yet
    w->show();
    EXPECT_TRUE(w->waitUntilShown(100));
    EXPECT_EQ(fb(5, 5), 0xFF102030u);          // window background
    // The point lies well inside the button's box, x 10 to 110 and y 20 to 60. The PNG is 10 by
    // 10, so unscaled it would end at (20, 30) and leave this pixel to the background.
    EXPECT_EQ(fb(50, 40), 0xFFFF0000u);        // button, normal image scaled to its size
    EXPECT_EQ(fb(350, 40), 0xFF00FF00u);       // image widget
    EXPECT_EQ(fb(50, 210), 0xFF00FF00u);       // progress bar, filled half
    EXPECT_EQ(fb(150, 210), 0xFF000000u);      // the empty half
    // The inner window covers x 240 to 340 and y 100 to 160, its button just 50 by 30 of that.
    // (300, 140) is therefore bare window, and (250, 110) below is button.
    EXPECT_EQ(fb(300, 140), 0xFFFF0000u);      // child window
    EXPECT_EQ(fb(250, 110), 0xFF0000FFu);      // its button
    // The label draws white text somewhere in its box.
    bool text = false;
    // Glyph shapes depend on the font, so the whole box is searched instead of one fixed pixel.
    // Glyph edges blend with the background; an exact white match needs a pixel the text covers
    // fully. Both loops stop at the first hit, since each fb call reads the whole frame again.
    for (int x = 120; x < 320 && !text; ++x)
        for (int y = 20; y < 60 && !text; ++y) text = fb(x, y) == 0xFFFFFFFFu;
    EXPECT_TRUE(text);

    auto* ok = w->find<gui::Button>("ok");
    // The setters redraw at once: the pixel is read straight after each call, with no wait. The
    // states are combined step by step, from pressed to selected and pressed, then selected alone.
    ok->setPressed(true);
    EXPECT_EQ(fb(50, 40), 0xFF00FF00u);
    ok->setSelected(true);  // selected-pressed falls back to pressed
    EXPECT_EQ(fb(50, 40), 0xFF00FF00u);
    ok->setPressed(false);
    EXPECT_EQ(fb(50, 40), 0xFF0000FFu);
    ok->setVisible(false);
    // A hidden widget has to be painted over with the window's background, not just skipped in the
    // next drawing.
    EXPECT_EQ(fb(50, 40), 0xFF102030u);
    w->find<gui::ProgressBar>("bar")->setProgress(100);
    // At 100 percent the fill reaches x = 210, so the pixel that was in the empty half is now
    // green.
    EXPECT_EQ(fb(150, 210), 0xFF00FF00u);

    w->hide();
    EXPECT_TRUE(w->waitUntilHidden(100));
    // With the window gone its pixels go back to zero, the same value as before it was shown.
    EXPECT_EQ(fb(5, 5), 0u);
}

// An item element is a template: addItem makes a set of widgets from it for each entry. The type
// button has a different picture for pressed (green) and for selected and pressed (blue), so one
// pixel shows which state an item is in.
TEST_F(GuiTest, MenuItemsComeFromTheTemplateWithDataAndStates) {
    png("/img/red.png", 10, 10, 1, 0, 0);
    png("/img/green.png", 10, 10, 0, 1, 0);
    png("/img/blue.png", 10, 10, 0, 0, 1);
    gui::Window* w = load(R"(<dialog><window name='m' x='0' y='0' w='480' h='272' bgcolor='#000000'>
        <menu name='list' x='20' y='50' w='200' h='160' itemheight='40'>
          <item>
            <button name='type' x='0' y='0' w='30' h='30' image='/img/red.png' selimage='/img/red.png'
                    pressimage='/img/green.png' selpressimage='/img/blue.png'/>
            <label name='prefix' x='40' y='0' w='150' h='30' text='-'/>
          </item>
        </menu></window></dialog>)");
    ASSERT_NE(w, nullptr);
    auto* m = w->find<gui::Menu>("list");
    ASSERT_NE(m, nullptr);
    w->show();
    ASSERT_TRUE(w->waitUntilShown(100));
    EXPECT_EQ(m->getSize(), 0);
    EXPECT_EQ(fb(25, 55), 0xFF000000u);  // the template itself is never drawn
    for (int i = 0; i < 3; ++i) {
        // The index returned is the one that the other item calls take, counted from 0 in the
        // order of adding.
        EXPECT_EQ(m->addItem(), i);
        m->setItemData(i, std::to_string(10 + i));
        static_cast<gui::Label*>(m->getItemWidget(i, "prefix"))->setText("item " + std::to_string(i));
    }
    EXPECT_EQ(m->getSize(), 3);
    EXPECT_EQ(m->getItemData(2), "12");
    // Items stack by the item height; each one's widgets are its own.
    EXPECT_EQ(m->getItemGeometry(1).y, 90);
    EXPECT_TRUE(m->getItemGeometry(1).contains(25, 95));
    EXPECT_EQ(fb(25, 55), 0xFFFF0000u);
    EXPECT_EQ(fb(25, 135), 0xFFFF0000u);
    // Checked after the later items got their text: if items shared the template's label, this
    // would read "item 2".
    EXPECT_EQ(static_cast<gui::Label*>(m->getItemWidget(0, "prefix"))->getText(), "item 0");
    m->setItemPressed(1, true);
    EXPECT_EQ(fb(25, 95), 0xFF00FF00u);
    m->setItemSelected(1, true);
    EXPECT_TRUE(m->isItemSelected(1));
    // Item 1 is still pressed from before, so selecting it brings up the selpressimage and not the
    // red selimage.
    EXPECT_EQ(fb(25, 95), 0xFF0000FFu);
    EXPECT_EQ(fb(25, 55), 0xFFFF0000u);  // the others keep their state
    // Out-of-range indexes are ignored and read empty.
    m->setItemSelected(7, true);
    m->setItemData(-1, "x");
    EXPECT_EQ(m->getItemData(7), "");
    EXPECT_EQ(m->getItemWidget(3, "type"), nullptr);
    EXPECT_EQ(m->getItemGeometry(3).w, 0);
    EXPECT_FALSE(m->isItemSelected(7));
    m->clear();
    EXPECT_EQ(m->getSize(), 0);
    // After clear the place of item 1 shows the window's black again, so the items are erased from
    // the picture as well as from the list.
    EXPECT_EQ(fb(25, 95), 0xFF000000u);

    // An item height of zero would put the items on top of each other, two templates leave it open
    // which one to copy, and a menu can't be nested in an item.
    const char* bad[] = {
        "<dialog><window><menu name='l' itemheight='0'><item/></menu></window></dialog>",
        "<dialog><window><menu name='l'><item/><item/></menu></window></dialog>",
        "<dialog><window><menu name='l'><item><menu name='n'/></item></menu></window></dialog>",
    };
    for (const char* xml : bad) {
        board.write("/dlg/bad.xml", xml);
        EXPECT_THROW(manager.loadDialog("/dlg/bad.xml"), MMSDialogManagerError) << xml;
    }
}

TEST_F(GuiTest, PopupWindowsDrawAboveAndHideAfterTheirTimeOut) {
    gui::Window* main = load("<dialog><window name='m' bgcolor='#0000FF'/></dialog>");
    gui::Window* popup =
        load("<dialog><window name='p' kind='popup' x='100' y='100' w='50' h='50' bgcolor='#00FF00'/></dialog>");
    // Atomic because the handler counts on the UI thread while this thread polls.
    std::atomic<int> hides{0};
    gui::invoke([&] { popup->onHide.connect([&](gui::Window*) { ++hides; }); });
    popup->setTimeOut(1);
    popup->show();
    main->show();  // shown later, still below the popup
    EXPECT_EQ(fb(120, 120), 0xFF00FF00u);
    EXPECT_EQ(gui::Screen::instance().inputWindow(), popup);
    // The hide signal comes after the picture without the popup was drawn.
    for (int i = 0; i < 300 && hides.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(popup->isShown());
    EXPECT_EQ(hides, 1);
    EXPECT_EQ(fb(120, 120), 0xFF0000FFu);
    // Input follows the picture: it went to the popup while that was up, and goes back to the main
    // window after the time-out.
    EXPECT_EQ(gui::Screen::instance().inputWindow(), main);
}

TEST_F(GuiTest, InputReachesTheFilterThenTheButton) {
    gui::Window* w = load(R"(<dialog><window name='m'>
        <button name='a' x='10' y='10' w='50' h='50'/>
        <button name='b' x='100' y='10' w='50' h='50'/></window></dialog>)");
    w->show();
    // Needs no lock although the handlers run on the UI thread: a touch returns after it has been
    // handled, so the two threads do not use these at the same time.
    std::vector<int> seen;
    bool consume = false;
    std::vector<std::string> released;
    // Connected on the UI thread, where they are emitted; the touches below
    // are handed to it and return once handled.
    gui::invoke([&] {
        w->onBeforeHandleInput.connect([&](gui::Window* win, MMSINPUTEVENT* e) {
            EXPECT_EQ(win, w);
            seen.push_back(e->type);
            // Returning true consumes the event. The filter reads the flag at each event, so the
            // test can switch it between touches.
            return consume;
        });
        for (auto* n : {"a", "b"})
            w->findWidget(n)->onReleased.connect([&](gui::Widget* b) { released.push_back(b->getName()); });
    });
    auto touch = [](MMSInputEventType t, int x, int y) {
        MMSINPUTEVENT e;
        e.type = t;
        e.posx = static_cast<int16_t>(x);
        e.posy = static_cast<int16_t>(y);
        gui::Screen::instance().dispatchInput(e);
    };
    touch(MMSINPUT_BUTTONPRESS, 20, 20);
    EXPECT_TRUE(w->findWidget("a")->isPressed());
    // The release is at another point than the press but still inside a, which spans 10 to 60 both
    // ways. That counts as a release of the button.
    touch(MMSINPUT_BUTTONRELEASE, 25, 25);
    EXPECT_FALSE(w->findWidget("a")->isPressed());
    // Pressed on a, released on b: no button is released.
    touch(MMSINPUT_BUTTONPRESS, 20, 20);
    touch(MMSINPUT_BUTTONRELEASE, 120, 20);
    // A consumed event never reaches the buttons.
    consume = true;
    touch(MMSINPUT_BUTTONPRESS, 120, 20);
    touch(MMSINPUT_BUTTONRELEASE, 120, 20);
    // Of three press and release pairs just the first counts: the second ends on b and the third
    // is consumed. The filter still saw all six events.
    EXPECT_EQ(released, std::vector<std::string>{"a"});
    EXPECT_EQ(seen.size(), 6u);
}

// Follows one picture's count: 1 from the direct acquire, 2 with the window's background, 1 after
// the window is deleted and 0 after the release.
TEST_F(GuiTest, ImagesAreSharedByReference) {
    png("/img/red.png", 4, 4, 1, 0, 0);
    auto& im = gui::ImageManager::instance();
    EXPECT_NE(im.acquire("/img/red.png"), nullptr);
    {
        gui::Window* w = load("<dialog><window name='m' bgimage='/img/red.png'/></dialog>");
        EXPECT_EQ(im.references("/img/red.png"), 2);
        delete w;
        // The window was deleted by hand, so TearDown must not find it in the list.
        owned.clear();
    }
    EXPECT_EQ(im.references("/img/red.png"), 1);
    // Folder and file name are passed apart here, yet have to lead to the same entry as the joined
    // path used for acquire.
    im.release("/img", "red.png");
    EXPECT_EQ(im.references("/img/red.png"), 0);
    EXPECT_EQ(im.acquire("/img/none.png"), nullptr);
    board.write("/img/bad.png", "not a png");
    EXPECT_EQ(im.acquire("/img/bad.png"), nullptr);
}

TEST_F(GuiTest, TranslatorAndThemes) {
    board.write("/dummy", "");
    auto& tr = gui::Translator::instance();
    // Relative resource folders are looked up from the working folder.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // From here until the folder is restored only EXPECT checks are used. A failing ASSERT would
    // leave the test at once, with the process still in the board's folder.
    ASSERT_EQ(chdir(board.path().c_str()), 0);
    board.write("/share/translations/lang_3.xml",
                "<translations><text from='Hello' to='Konnichiwa'/></translations>");
    board.write("/share/themes/Japan/theme.xml", "<theme><label color='#FF0000'/></theme>");
    tr.setTargetLang(3);
    gui::ThemeManager::instance().setTheme("Japan");
    EXPECT_EQ(tr.getTargetLang(), 3);
    EXPECT_EQ(tr.translate("Hello"), "Konnichiwa");
    // A text without an entry comes back unchanged, so a missing translation shows the original.
    EXPECT_EQ(tr.translate("Other"), "Other");
    EXPECT_EQ(gui::ThemeManager::instance().folder(), "share/themes/Japan");
    EXPECT_EQ(gui::ThemeManager::instance().defaultTextColor().r, 255);
    EXPECT_EQ(gui::ThemeManager::instance().defaultTextColor().g, 0);
    tr.setTargetLang(2);
    gui::ThemeManager::instance().setTheme("default");
    // The board has no file for language 2, so switching to it must also drop the entries loaded
    // for language 3.
    EXPECT_EQ(tr.entries(), 0u);
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(FrameworkInit, ReadsItsConfigurationAndOpensTheFrameBuffer) {
    testing_board::BoardRoot board;
    board.write("/cfg/bad.xml", "<framework><graphics");
    gui::Config cfg;
    EXPECT_FALSE(gui::readConfig("/cfg/bad.xml", cfg));
    // The file breaks off in the middle of a tag. The read fails, and the configuration keeps
    // usable defaults.
    EXPECT_EQ(cfg.fbDevice, "/dev/fb0");  // defaults
    EXPECT_FALSE(gui::readConfig("/cfg/none.xml", cfg));
    board.write("/cfg/diskorc.xml", R"(<framework>
        <graphics device="/dev/fb1" width="480" height="272"/>
        <input device="/dev/input/event3" kind="touch" maxx="4095" maxy="4095"/>
        <input device="/dev/input/event4" kind="keys"/>
        <theme name="Korea"/><language code="1"/></framework>)");
    ASSERT_TRUE(gui::readConfig("/cfg/diskorc.xml", cfg));
    EXPECT_EQ(cfg.fbDevice, "/dev/fb1");
    ASSERT_EQ(cfg.inputs.size(), 2u);
    EXPECT_EQ(cfg.inputs[0].path, "/dev/input/event3");
    EXPECT_EQ(cfg.inputs[0].maxX, 4095);
    EXPECT_EQ(cfg.inputs[1].kind, "keys");
    EXPECT_EQ(cfg.theme, "Korea");
    EXPECT_EQ(cfg.language, 1);

    char* argv[] = {const_cast<char*>("frontend"), nullptr};
    // Without the frame buffer the framework does not start.
    EXPECT_FALSE(gui::init(0x33D, 1, argv, "/cfg/diskorc.xml", "TarVelin", "test"));
    EXPECT_FALSE(gui::isInitialized());
    // The same call failed just above; only the frame buffer file is new, so a failed init must
    // leave things in a state where it can be tried again.
    board.write("/dev/fb1", std::string(W * H * 4, '\0'));
    ASSERT_TRUE(gui::init(0x33D, 1, argv, "/cfg/diskorc.xml", "TarVelin", "test"));
    EXPECT_TRUE(gui::isInitialized());
    EXPECT_EQ(gui::applicationName(), "TarVelin");
    // These checks show that init passes the values from the file on to the singletons: theme
    // Korea and language 1.
    EXPECT_TRUE(gui::InputManager::instance().isRunning());
    EXPECT_EQ(gui::ThemeManager::instance().getTheme(), "Korea");
    EXPECT_EQ(gui::Translator::instance().getTargetLang(), 1);
    ASSERT_NE(gui::Screen::instance().frameBuffer(), nullptr);
    EXPECT_GE(gui::Screen::instance().frameBuffer()->fd(), 0);
    EXPECT_TRUE(gui::Screen::instance().rootWindow()->isShown());
    gui::shutdown();
    EXPECT_FALSE(gui::isInitialized());
    EXPECT_FALSE(gui::InputManager::instance().isRunning());
    // Both settings live in singletons, so they are put back to the values that the translator
    // test leaves too.
    gui::ThemeManager::instance().setTheme("default");
    gui::Translator::instance().setTargetLang(2);
}
