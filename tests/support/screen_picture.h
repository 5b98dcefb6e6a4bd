// What the board's screen shows, and what a dialog file says it should show.
//
// A Picture is the board viewer's PNG (or any PNG) as 0xRRGGBB words
// (viewer_picture.h). A DialogPicture draws dialog files of the install folder off-screen with the
// framework, as the program would draw them; the test sets the texts,
// colours and visibility the screen should have reached and compares.
#pragma once

#include "framework/window.h"
#include "tests/support/viewer_picture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testing_board {

struct Area {
    int x = 0, y = 0, w = 0, h = 0;
};

// Pixels in the area (the whole picture when w is 0) whose colour differs by
// more than tolerance in a channel; pictures of other sizes differ wholly.
int differing(const Picture& a, const Picture& b, Area area = {}, int tolerance = 24);

// Pixels in the area within tolerance of the colour.
int countColour(const Picture& p, Area area, uint32_t rgb, int tolerance = 40);

class DialogPicture {
public:
    // Draws from the install folder (dialog, image and font paths are
    // relative to it) with the theme and translator language given.
    DialogPicture(const std::string& installDir, const std::string& theme = "default", int language = 2);
    ~DialogPicture();
    DialogPicture(const DialogPicture&) = delete;
    DialogPicture& operator=(const DialogPicture&) = delete;

    // Loads a dialog ("share/script/...") and shows it, as a child of parent
    // when given.
    gui::Window* load(const std::string& dialog, gui::Window* parent = nullptr);
    // The widget of a loaded window; fails the test when missing.
    gui::Widget* widget(const std::string& name) const;
    gui::Label* label(const std::string& name) const;
    void setText(const std::string& name, const std::string& text);
    void setColour(const std::string& name, gui::Color c);
    void setVisible(const std::string& name, bool visible);
    // The screen as drawn now.
    Picture draw();
    // A widget's place on the screen.
    Area area(const std::string& name) const;

private:
    std::string oldDir_;
    std::vector<gui::Window*> windows_;
};

}  // namespace testing_board
