/*
 * Renders dialogs through the GUI framework without a display and compares the resulting pictures
 * pixel by pixel. A DialogPicture changes into the install folder, sets up the shared theme,
 * translator and screen singletons, and then loads windows that later lookups by name search.
 * Changes to text, colour and visibility are made on those widgets, and draw() then updates the
 * screen and takes a snapshot. The destructor removes the windows and returns to the old working
 * folder.
 */
#include "tests/support/screen_picture.h"

#include "framework/dialog_manager.h"
#include "framework/font.h"
#include "framework/screen.h"
#include "framework/theme.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <unistd.h>

namespace testing_board {

namespace {
// Returns the largest difference in any one of the three colour channels: 0x102030 against
// 0x122031 gives 2.
int channelGap(uint32_t a, uint32_t b) {
    int gap = 0;
    for (int shift : {0, 8, 16})
        gap = std::max(gap, std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF)));
    return gap;
}
// A width of 0 selects the whole picture.
Area whole(const Picture& p, Area a) { return a.w == 0 ? Area{0, 0, p.w, p.h} : a; }
}  // namespace

int differing(const Picture& a, const Picture& b, Area area, int tolerance) {
    area = whole(a, area);
    // Pictures that cannot be compared count as differing in every pixel of the area, so a size
    // mismatch never looks like a match.
    if (a.w != b.w || a.h != b.h || a.empty()) return area.w * area.h;
    int n = 0;
    // The bounds are clipped to the picture: x = -5 with w = 20 visits columns 0 to 14.
    for (int y = std::max(0, area.y); y < std::min(a.h, area.y + area.h); ++y)
        for (int x = std::max(0, area.x); x < std::min(a.w, area.x + area.w); ++x)
            if (channelGap(a.at(x, y), b.at(x, y)) > tolerance) ++n;
    return n;
}

int countColour(const Picture& p, Area area, uint32_t rgb, int tolerance) {
    area = whole(p, area);
    int n = 0;
    for (int y = std::max(0, area.y); y < std::min(p.h, area.y + area.h); ++y)
        for (int x = std::max(0, area.x); x < std::min(p.w, area.x + area.w); ++x)
            if (channelGap(p.at(x, y), rgb) <= tolerance) ++n;
    return n;
}

DialogPicture::DialogPicture(const std::string& installDir, const std::string& theme, int language) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) oldDir_ = cwd;
    // Comes before the font folder is set, since that path is relative to the install folder.
    EXPECT_EQ(::chdir(installDir.c_str()), 0) << installDir;
    gui::setFontFolder("share/fonts");
    gui::ThemeManager::instance().setTheme(theme);
    gui::Translator::instance().setTargetLang(language);
    // Off-screen: nothing reaches a frame buffer.
    EXPECT_TRUE(gui::Screen::instance().attach("", 480, 272));
}

DialogPicture::~DialogPicture() {
    // Goes from newest to oldest, so a window loaded into an earlier one is asked for its parent
    // while that parent still exists. Windows nested in another window are not deleted here.
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it)
        if (!(*it)->getParent() || (*it)->getParent() == gui::Screen::instance().rootWindow()) delete *it;
    gui::Screen::instance().setToplevel(nullptr);
    if (!oldDir_.empty() && ::chdir(oldDir_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldDir_;
}

gui::Window* DialogPicture::load(const std::string& dialog, gui::Window* parent) {
    gui::DialogManager manager;
    gui::Window* w = nullptr;
    try {
        w = manager.loadDialog(dialog, parent);
    } catch (const MMSError& e) {
        ADD_FAILURE() << dialog << ": " << e.what();
        return nullptr;
    }
    if (!w) {
        ADD_FAILURE() << dialog << " holds no window";
        return nullptr;
    }
    w->show();
    windows_.push_back(w);
    return w;
}

gui::Widget* DialogPicture::widget(const std::string& name) const {
    // Searches in load order, so when two dialogs share a widget name the one loaded first wins.
    for (gui::Window* w : windows_)
        if (gui::Widget* found = w->findWidget(name)) return found;
    ADD_FAILURE() << "no widget " << name << " in the dialogs";
    return nullptr;
}

gui::Label* DialogPicture::label(const std::string& name) const {
    // The cast of a null widget is null too, so a missing name records both failures.
    auto* l = dynamic_cast<gui::Label*>(widget(name));
    if (!l) ADD_FAILURE() << name << " is not a label";
    return l;
}

void DialogPicture::setText(const std::string& name, const std::string& text) {
    if (gui::Label* l = label(name)) l->setText(text, false);
}

void DialogPicture::setColour(const std::string& name, gui::Color c) {
    if (gui::Label* l = label(name)) l->setColor(c, false);
}

void DialogPicture::setVisible(const std::string& name, bool visible) {
    if (gui::Widget* w = widget(name)) w->setVisible(visible, false);
}

Picture DialogPicture::draw() {
    gui::Screen& s = gui::Screen::instance();
    s.update();
    Picture p;
    p.w = s.width();
    p.h = s.height();
    p.px = s.snapshot();
    // Clears the top byte, leaving plain 0xRRGGBB values.
    for (uint32_t& v : p.px) v &= 0xFFFFFF;
    return p;
}

Area DialogPicture::area(const std::string& name) const {
    gui::Widget* w = widget(name);
    if (!w) return {};
    gui::Rect r = w->getGeometry();
    return {r.x, r.y, r.w, r.h};
}

}  // namespace testing_board
